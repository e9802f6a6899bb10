"""Demo: Pauli terms and observables, then the low spectrum of a 12-qubit transverse-field Ising chain."""
import time

import numpy as np
import scipy.sparse.linalg

from tolva.core.wrappers.observable import Observable, Term


def show_terms():
    print("Terms drop their identity letters:")
    for t in (Term(2.0, "XIZ", [0, 1, 2]), Term(1j, "YY", [3, 5]), Term(0.5, "II", [0, 1])):
        print(f"  coeff={t.coeff!r:6} op={t.op!r:6} qbits={t.qbits}")
    p = Term(1.0, "X", [0]) * Term(1.0, "Y", [0])
    print(f"\nThe product of two terms carries the Pauli phase: X0 * Y0 = {p.coeff} * {p.op}{p.qbits}")
    print(f"The commutator [X0, Y0]:\n  {Observable.sigma_x(0) | Observable.sigma_y(0)}")


def ising_chain(n, field):
    """H = -sum Z_q Z_{q+1} - field * sum X_q on an open chain of n qubits."""
    h = Observable(n, pauli_terms=[Term(-1.0, "ZZ", [q, q + 1]) for q in range(n - 1)])
    for q in range(n):
        h += -field * Observable.sigma_x(q, n)
    return h


def main():
    show_terms()
    n, field = 12, 0.5
    h = ising_chain(n, field)
    print(f"\nTransverse-field Ising chain, {n} qubits, field {field}: {len(h.terms)} terms")
    print("\n".join(str(h).splitlines()[:3]) + "\n  ...")
    start = time.perf_counter()
    matrix = h.to_matrix()
    built = time.perf_counter() - start
    print(f"sparse matrix {matrix.shape[0]}x{matrix.shape[1]}, {matrix.nnz} stored entries, built in {built * 1e3:.1f} ms")
    values = scipy.sparse.linalg.eigsh(matrix, k=4, which="SA", return_eigenvectors=False)
    print("lowest eigenvalues:", np.array2string(np.sort(values), precision=6))
    print(f"ground energy per site: {np.min(values) / n:.6f}")


if __name__ == "__main__":
    main()

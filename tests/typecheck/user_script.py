"""A small user program: the suite runs it and type-checks it with mypy (tests/test_typing.py).

The assert_type lines fail the mypy check when a stub gives a vaguer (or a wrong) type.
"""
import os
import sys
import tempfile
from typing import Literal

import numpy as np
import numpy.typing as npt
from typing_extensions import assert_type

from tolva.core.variables import Variable
from tolva.core.wrappers.observable import Observable, Term


def transverse_ising(n: int, field: float) -> Observable:
    """H = -sum Z_q Z_{q+1} - field * sum X_q on an open chain."""
    h = Observable(n, pauli_terms=[Term(-1.0, "ZZ", [q, q + 1]) for q in range(n - 1)])
    for q in range(n):
        h += -field * Observable.sigma_x(q, n)
    return h


def energy(h: Observable, psi: npt.NDArray[np.complex128]) -> float:
    dense = h.to_matrix(sparse=False)
    assert_type(dense, npt.NDArray[np.complex128])
    return float(np.vdot(psi, dense @ psi).real)


def main() -> None:
    h = transverse_ising(3, 0.5)
    terms = h.terms
    assert terms is not None                       # None only for an Ising observable
    assert_type(terms, list[Term])
    letters: list[str] = [t.op for t in terms]
    qubits: list[list[int]] = [t.qbits for t in terms]
    kind = h.type
    assert_type(kind, Literal["terms", "ising", "unknown"])
    print(len(letters), len(qubits), kind, h.nbqbits)

    psi = np.zeros(2 ** h.nbqbits, dtype=complex)
    psi[0] = 1.0
    print(f"<000|H|000> = {energy(h, psi):.3f}")
    sparse = h.to_matrix()
    print((sparse @ psi)[:2])

    commutator = Observable.sigma_x(0) | Observable.sigma_y(0)
    product = Term(1.0, "X", [0]) * Term(1.0, "Y", [0])
    assert_type(commutator, Observable)
    assert_type(product, Term)
    same: bool = product.commute(Term(2.0, "Z", [0]))
    sign = Term(1.0, "XY", [0, 1]).compare_operators(Term(1.0, "YX", [1, 0]))
    print(commutator, product.coeff, same, sign)

    a = Variable("a")
    p = a * Observable.sigma_z(0) + 1.0
    assert_type(p, Observable)
    names: list[str] = p.get_variables()
    print(names, p(a=2.0), (h ^ p).nbqbits, h.dag() == h)

    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "chain")
        h.dump(path)                               # writes chain.obs
        back = Observable.load(path)
        assert_type(back, Observable)
        assert back == h


if __name__ == "__main__":
    main()
    sys.exit(0)

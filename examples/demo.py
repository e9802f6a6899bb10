"""Demo: build Pauli terms and observables and show them."""
from tolva.core.wrappers.observable import Observable, Term


def main():
    print("Terms drop their identity letters:")
    for t in (Term(2.0, "XIZ", [0, 1, 2]), Term(1j, "YY", [3, 5]), Term(0.5, "II", [0, 1])):
        print(f"  coeff={t.coeff!r:6} op={t.op!r:6} qbits={t.qbits}")

    print("\nThe product of two terms carries the Pauli phases:")
    x, y = Term(1.0, "X", [0]), Term(1.0, "Y", [0])
    p = x * y
    print(f"  X0 * Y0 = {p.coeff} * {p.op}{p.qbits}")

    print("\nA small transverse-field Ising Hamiltonian on 3 qubits:")
    n = 3
    h = Observable(n, pauli_terms=[Term(-1.0, "ZZ", [q, q + 1]) for q in range(n - 1)])
    for q in range(n):
        h += -0.5 * Observable.sigma_x(q, n)
    print(h)


if __name__ == "__main__":
    main()

"""Observables drawn as plain data, built twice: as an Observable and as an independent dense matrix;
and the switch that turns the product's fast path off."""
import contextlib
import functools

import numpy as np
from hypothesis import strategies as st

import tolva.core.wrappers.observable as mod
from tolva.core.wrappers.observable import Observable, Term

PAULI = {"I": np.eye(2), "X": np.array([[0, 1], [1, 0]]), "Y": np.array([[0, -1j], [1j, 0]]),
         "Z": np.array([[1, 0], [0, -1]])}

numbers = st.one_of(st.integers(-3, 3),
                    st.complex_numbers(max_magnitude=3, allow_nan=False, allow_infinity=False))


@st.composite
def recipes(draw, max_qubits=3):
    """(nbqbits, constant, [(coeff, op, qbits)]): small registers, so operators repeat and merge."""
    n = draw(st.integers(1, max_qubits))
    terms = []
    for _ in range(draw(st.integers(0, 4))):
        qbits = draw(st.lists(st.integers(0, n - 1), max_size=n, unique=True))
        op = "".join(draw(st.sampled_from("IXYZ")) for _ in qbits)  # "I" letters and identity terms too
        terms.append((draw(numbers), op, qbits))
    return n, draw(numbers), terms


def build(recipe):
    n, constant, terms = recipe
    return Observable(n, pauli_terms=[Term(c, op, list(q)) for c, op, q in terms], constant_coeff=constant)


def dense(recipe, n=None):
    """constant * I + sum of coeff * (kron of 2x2 factors), qubit 0 leftmost, on n qubits."""
    size, constant, terms = recipe
    n = size if n is None else n
    mat = constant * np.eye(2 ** n, dtype=complex)
    for c, op, qbits in terms:
        letters = dict(zip(qbits, op))
        mat = mat + c * functools.reduce(np.kron, [PAULI[letters.get(q, "I")] for q in range(n)])
    return mat


@contextlib.contextmanager
def literal_product():
    """A pauli_mult that is not the loaded object turns the product's fast path off (same table, same answers)."""
    loaded = mod.pauli_mult
    mod.pauli_mult = lambda with_strings=True: loaded(with_strings=with_strings)
    try:
        yield
    finally:
        mod.pauli_mult = loaded

"""The product's fast path against the literal add_term sequence: the very same pool, value for value."""
import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import tolva.core.wrappers.observable as mod
from tolva.core.wrappers.observable import Observable, Term

from observable_recipes import literal_product as literal_path


def snapshot(obs, *operands):
    """Everything the pool shows: order, letters, qubits, coefficient values with their types and signs,
    each term's attributes in order with their types, and which qubit lists are an operand's own."""
    shared = {id(t.qbits): k for k, t in enumerate(t for o in operands for t in o.terms)}
    return (obs.nbqbits, repr(obs.constant_coeff), type(obs.constant_coeff),
            [(t.op, list(t.qbits), repr(t.coeff), type(t.coeff), shared.get(id(t.qbits)),
              type(t._term), [(k, type(v)) for k, v in vars(t._term).items()], t._term._do_validity_check)
             for t in obs.terms])


parts = st.sampled_from([0.0, -0.0, 1.0, -0.5, 2.0])
coefficients = st.one_of(
    st.integers(-2, 2),
    st.sampled_from([0.5, -0.5, 1.0, -1.0, 0.0, -0.0, 0.25]),
    st.builds(complex, parts, parts),
    # What numpy and openfermion code hands over: their types survive the arithmetic as numpy's do.
    st.builds(np.float64, parts),
    st.builds(np.complex128, st.builds(complex, parts, parts)),
)


@st.composite
def observables(draw, n=4, most=None):
    obs = Observable(n, constant_coeff=draw(coefficients))
    for _ in range(draw(st.integers(0, 6))):
        qbits = draw(st.lists(st.integers(0, n - 1), min_size=1, max_size=most or n, unique=True))
        op = "".join(draw(st.sampled_from("XYZ")) for _ in qbits)
        obs.add_term(Term(draw(coefficients), op, qbits))
    return obs


@settings(max_examples=300, deadline=None)
@given(observables(), observables())
def test_fast_product_equals_literal(a, b):
    before = snapshot(a), snapshot(b)
    fast = a * b
    with literal_path():
        literal = a * b
    assert snapshot(fast, a, b) == snapshot(literal, a, b)
    assert (snapshot(a), snapshot(b)) == before


spread = st.one_of(observables(n=40, most=6), observables(n=60, most=24))


@settings(max_examples=300, deadline=None)
@given(spread, spread)
def test_fast_product_on_spread_qubits_equals_literal(a, b):
    # Letters on large qubit numbers: set unions that do not iterate in ascending order, beside those that
    # do, phases met in either order, and left sets of up to 24 qubits that a union's table resizes.
    fast = a * b
    with literal_path():
        literal = a * b
    assert snapshot(fast, a, b) == snapshot(literal, a, b)


def test_fast_product_of_long_terms_equals_literal():
    # Terms of 17 letters and more: their sets' tables are larger than the shortcut for left sets takes.
    rng = np.random.default_rng(5)
    sides = []
    for sizes in ((20, 3, 40), (17, 2, 9, 60)):
        obs = Observable(64)
        for size in sizes:
            qbits = [int(q) for q in rng.choice(64, size, replace=False)]
            obs.add_term(Term(complex(rng.normal(), 1.0), "".join(rng.choice(list("XYZ"), size)), qbits))
        sides.append(obs)
    for a, b in (sides, sides[::-1]):
        fast = a * b
        with literal_path():
            literal = a * b
        assert snapshot(fast, a, b) == snapshot(literal, a, b)


@settings(max_examples=200, deadline=None)
@given(observables(), observables(), observables())
def test_products_of_products_equal_literal(a, b, c):
    # A product's terms stay packed in its pool until someone reaches for them, and a product reads
    # packed operands from their pools: chains of products give the literal pools all the same.
    def chain():
        ab, bc = a * b, b * c
        return (ab * bc, c * ab, ab * ab, ab)

    fast = chain()
    with literal_path():
        literal = chain()
    assert [snapshot(o) for o in fast] == [snapshot(o) for o in literal]


def edits(p):
    """Reaches for a product's terms, changes one through the pool and one through its Term, adds more."""
    terms = p.terms
    held = [t._term for t in terms]
    assert all(x._term is y for x, y in zip(p.terms, held))  # one Term per entry, from now on
    if held:
        terms[0].coeff = 7.5
        held[-1].coeff *= -1
        p.add_term(Term(0.25, held[-1].op, list(held[-1].qbits)))
    p.add_term(Term(1.0, "XZ", [0, 3]))
    return p, held


@settings(max_examples=100, deadline=None)
@given(observables(), observables())
def test_packed_terms_become_the_pool_terms(a, b):
    fast, held = edits(a * b)
    with literal_path():
        literal, literal_held = edits(a * b)
    assert snapshot(fast) == snapshot(literal)
    # the Terms reached for before the merges are still the caller's, unchanged by them
    assert [(t.op, t.qbits, repr(t.coeff)) for t in held] == [(t.op, t.qbits, repr(t.coeff)) for t in literal_held]
    assert snapshot(fast * a) == snapshot(literal * a)


def test_packed_products_against_matrices():
    rng = np.random.default_rng(7)

    def random_observable(n, count):
        obs = Observable(n, constant_coeff=0.5)
        for _ in range(count):
            qbits = [int(q) for q in rng.choice(n, size=int(rng.integers(1, n + 1)), replace=False)]
            obs.add_term(Term(complex(*rng.normal(size=2)), "".join(rng.choice(list("XYZ"), size=len(qbits))), qbits))
        return obs

    a, b = random_observable(5, 12), random_observable(5, 9)
    m = lambda o: o.to_matrix(sparse=False)  # noqa: E731
    ab = a * b
    abba = ab * (b * a)
    assert np.allclose(m(abba), m(a) @ m(b) @ m(b) @ m(a))
    assert np.allclose(m(ab), m(a) @ m(b))


def test_merges_cancellations_and_folds():
    x0, y0, z0 = (Observable.sigma_x(0, 2), Observable.sigma_y(0, 2), Observable.sigma_z(0, 2))
    a = x0 + y0 + 2 * z0 + 1
    b = x0 - y0 + 0.5
    for left, right in ((a, b), (b, a), (a, a), (x0 + y0, x0 - y0)):
        fast = left * right
        with literal_path():
            literal = left * right
        assert snapshot(fast, left, right) == snapshot(literal, left, right)
        m = lambda o: o.to_matrix(sparse=False)  # noqa: E731
        assert np.allclose(m(fast), m(left) @ m(right))


def test_fast_product_hands_terms_to_add_term():
    # A subclass sees every add_term: the literal sequence runs for it.
    class Spy(Observable):
        calls = 0

        def add_term(self, term):
            Spy.calls += 1
            super().add_term(term)

    a = Observable(2, pauli_terms=[Term(1.0, "X", [0]), Term(1.0, "Z", [1])])
    saved = mod.Observable
    mod.Observable = Spy
    try:
        a * a
    finally:
        mod.Observable = saved
    assert Spy.calls == 2 + 2 + 4


def test_terms_of_the_operands_are_not_shared_when_merged():
    a = Observable(2, pauli_terms=[Term(2.0, "X", [0])])
    b = Observable(2, pauli_terms=[Term(1.0, "Z", [1])], constant_coeff=1.0)
    product = a * b
    held = [t._term for t in product.terms]
    assert all(t is not a.terms[0]._term for t in held)
    # A term installed without the bound test fails the product as add_term says.
    wide = Observable(1)
    wide.set_terms([Term(1.0, "X", [3])])
    with pytest.raises(ValueError, match="qubit 3 is out of bound"):
        Observable(1, pauli_terms=[Term(1.0, "X", [0])]) * wide


def test_terms_are_built_through_the_names_bound_now():
    # The product builds its terms without the constructor only while TNumber and the record
    # initialiser are the loaded ones; replaced, every term is built through them, as the literal
    # product builds them.
    from tolva.comm.observable.ttypes import Term as TTerm

    a = Observable(2, pauli_terms=[Term(1.0, "X", [0]), Term(2.0, "Z", [1])], constant_coeff=1.0)
    expected = snapshot(a * a, a)

    class Holder(mod.TNumber):
        pass

    saved_number, saved_init = mod.TNumber, TTerm.__init__
    seen = []

    def init(self, _coeff=None, op=None, qbits=None):
        seen.append(op)
        saved_init(self, _coeff=_coeff, op=op, qbits=qbits)

    mod.TNumber = Holder
    try:
        assert all(type(t._term._coeff) is Holder for t in (a * a).terms)
    finally:
        mod.TNumber = saved_number
    TTerm.__init__ = init
    try:
        product = a * a
    finally:
        TTerm.__init__ = saved_init
    assert {t.op for t in product.terms} <= set(seen) and snapshot(product, a) == expected


def test_numpy_coefficients_keep_numpy_arithmetic():
    # Python's dispatch decides the type: complex * float64 stays a Python complex, float * float64 and
    # float64 * complex become numpy's.
    a = Observable(2, pauli_terms=[Term(np.float64(0.5), "X", [0]), Term(np.complex128(1 - 2j), "Y", [1])],
                   constant_coeff=np.float64(-0.0))
    b = Observable(2, pauli_terms=[Term(np.float64(2.0), "Y", [0]), Term(1j, "Z", [1])], constant_coeff=1.5)
    for left, right in ((a, b), (b, a), (a, a)):
        fast = left * right
        with literal_path():
            literal = left * right
        assert snapshot(fast, left, right) == snapshot(literal, left, right)
        m = lambda o: o.to_matrix(sparse=False)  # noqa: E731
        assert np.allclose(m(fast), m(left) @ m(right))
    assert {type(t.coeff) for t in (a * b).terms} >= {np.complex128, complex}


def test_product_of_many_long_numpy_terms_that_may_overflow_equals_literal():
    # One huge coefficient on each side keeps every product on numpy's own steps (one of them overflows),
    # and 1,600 products of some twenty letters each outgrow the room first made for their letters.
    rng = np.random.default_rng(11)

    def operand(huge):
        terms = []
        for k in range(40):
            qubits = [int(q) for q in rng.choice(30, size=10, replace=False)]
            value = np.float64(1e160 if k == 0 and huge else rng.normal())
            terms.append(Term(value, "".join(rng.choice(list("XYZ"), size=10)), qubits))
        return Observable(30, pauli_terms=terms)

    a, b = operand(True), operand(True)
    with np.errstate(over="ignore"):
        fast = a * b
        with literal_path():
            literal = a * b
    assert snapshot(fast, a, b) == snapshot(literal, a, b)
    assert sum(np.isinf(t.coeff) for t in fast.terms) == 1


def test_numpy_error_state_is_numpy_own():
    # Overflow warns and an underflow under a raising error state raises, as numpy's arithmetic does.
    huge = Observable(1, pauli_terms=[Term(np.float64(1e200), "X", [0])])
    with pytest.warns(RuntimeWarning, match="overflow"):
        product = huge * huge
    assert product.constant_coeff == np.inf
    tiny = Observable(1, pauli_terms=[Term(np.float64(1e-200), "Z", [0])])
    assert (tiny * tiny).terms == [] and (tiny * tiny).constant_coeff == 0.0
    with np.errstate(under="raise"), pytest.raises(FloatingPointError):
        tiny * tiny

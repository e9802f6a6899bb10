"""Observable arithmetic: sums, differences, negation, scaling, products and division."""
import operator

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

import tolva.core.wrappers.observable as mod
from tolva.core.variables import Variable
from tolva.core.wrappers.observable import Observable, Term
from tolva.opt import Ising

from observable_recipes import PAULI, build, dense, numbers, recipes  # noqa: F401

NOT_ISING = "Please provide an Ising object created with the class tolva.opt.Ising."


def state(obs):
    """Everything an operation could change on an operand."""
    return (obs.type, obs.nbqbits, obs.constant_coeff,
            [(t._term, t.coeff, t.op, list(t.qbits)) for t in obs.terms])


def close(obs, expected):
    assert obs.type == "terms" and obs.nbqbits == int(np.log2(expected.shape[0]))
    np.testing.assert_allclose(obs.to_matrix(sparse=False), expected, atol=1e-9)


# --- matrices against numpy ----------------------------------------------------------------

BINARY = {
    "a + b": (lambda a, b: a + b, lambda A, B: A + B),
    "a - b": (lambda a, b: a - b, lambda A, B: A - B),
    "b - a": (lambda a, b: b - a, lambda A, B: B - A),
    "reflected a + b": (lambda a, b: b.__radd__(a), lambda A, B: A + B),
    "reflected a - b": (lambda a, b: b.__rsub__(a), lambda A, B: A - B),
    "a * b": (lambda a, b: a * b, lambda A, B: A @ B),
    "b * a": (lambda a, b: b * a, lambda A, B: B @ A),
    "reflected a * b": (lambda a, b: b.__rmul__(a), lambda A, B: A @ B),
    "sum": (lambda a, b: sum([a, b, a]), lambda A, B: A + B + A),
    "a + a - b": (lambda a, b: a + a - b, lambda A, B: 2 * A - B),
    "a - a + b": (lambda a, b: a - a + b, lambda A, B: B),
    "commutator": (lambda a, b: a * b - b * a, lambda A, B: A @ B - B @ A),
}


@settings(max_examples=60, deadline=None)
@given(recipes(), recipes(), st.sampled_from(sorted(BINARY)))
def test_binary_operations_match_numpy(recipe_a, recipe_b, name):
    operation, expected = BINARY[name]
    a, b = build(recipe_a), build(recipe_b)
    before = state(a), state(b)
    result = operation(a, b)
    n = max(recipe_a[0], recipe_b[0])
    close(result, expected(dense(recipe_a, n), dense(recipe_b, n)))
    assert result is not a and result is not b
    # Using the result further never reaches back into the operands.
    result += b
    result -= a
    result *= 2
    assert (state(a), state(b)) == before


@settings(max_examples=60, deadline=None)
@given(recipes(), recipes(), st.sampled_from(["+=", "-="]))
def test_in_place_sums_keep_the_object(recipe_a, recipe_b, op):
    a, b = build(recipe_a), build(recipe_b)
    before = state(b)
    target = a
    if op == "+=":
        target += b
    else:
        target -= b
    assert target is a
    n = max(recipe_a[0], recipe_b[0])
    sign = 1 if op == "+=" else -1
    close(a, dense(recipe_a, n) + sign * dense(recipe_b, n))
    assert state(b) == before


SCALAR = {
    "a + s": (lambda a, s: a + s, lambda A, s: A + s * np.eye(len(A))),
    "s + a": (lambda a, s: s + a, lambda A, s: A + s * np.eye(len(A))),
    "a - s": (lambda a, s: a - s, lambda A, s: A - s * np.eye(len(A))),
    "s - a": (lambda a, s: s - a, lambda A, s: s * np.eye(len(A)) - A),
    "a * s": (lambda a, s: a * s, lambda A, s: A * s),
    "s * a": (lambda a, s: s * a, lambda A, s: s * A),
    "a / s": (lambda a, s: a / s, lambda A, s: A / s),
    "-a": (lambda a, s: -a, lambda A, s: -A),
}


@settings(max_examples=60, deadline=None)
@given(recipes(), numbers.filter(lambda s: abs(s) >= 0.5), st.sampled_from(sorted(SCALAR)))
def test_scalar_operations_match_numpy(recipe, scalar, name):
    operation, expected = SCALAR[name]
    a = build(recipe)
    before = state(a)
    result = operation(a, scalar)
    close(result, expected(dense(recipe), scalar))
    assert result is not a and state(a) == before
    # Scaling and negation deep-copy the terms: the result shares no term object with a.
    if name in ("a * s", "s * a", "a / s", "-a", "s - a"):
        mine = {id(t._term) for t in a.terms}
        assert not mine & {id(t._term) for t in result.terms}


@settings(max_examples=40, deadline=None)
@given(recipes(), numbers.filter(lambda s: abs(s) >= 0.5))
def test_in_place_scalar_operations(recipe, scalar):
    A, one_ = dense(recipe), np.eye(2 ** recipe[0])
    # += and -= change the observable itself.
    a = build(recipe)
    target = a
    target += scalar
    assert target is a
    close(a, A + scalar * one_)
    target -= scalar
    assert target is a
    close(a, A)
    # No in-place product: *= and /= bind a new observable and leave the old one alone.
    target = a
    target *= scalar
    assert target is not a
    close(target, A * scalar)
    target = a
    target /= scalar
    assert target is not a
    close(target, A / scalar)
    close(a, A)


# --- exact results ---------------------------------------------------------------------------

def one(c=1, constant=0.0, op="X", qbits=(0,), n=1):
    return Observable(n, pauli_terms=[Term(c, op, list(qbits))], constant_coeff=constant)


@pytest.mark.parametrize("operation, constant, kind", [
    # Scalar branches start from 0.0: an int constant comes back as a float.
    (lambda a: a + 1, 2.0, float),
    (lambda a: 1 + a, 2.0, float),
    (lambda a: a - 1, 0.0, float),
    (lambda a: 1 - a, 0.0, float),
    (lambda a: sum([a]), 1.0, float),
    # The observable branches and negation assign the combined constant directly.
    (lambda a: a + one(constant=2), 3, int),
    (lambda a: a - one(constant=2), -1, int),
    (lambda a: -a, -1, int),
    (lambda a: a * 2, 2, int),
])
def test_constant_coefficient_types(operation, constant, kind):
    result = operation(one(constant=1))
    assert result.constant_coeff == constant and type(result.constant_coeff) is kind


def test_in_place_scalar_sum_adds_no_float():
    a = one(constant=1)
    b = a
    b += 2
    assert b is a and a.constant_coeff == 3 and type(a.constant_coeff) is int
    b -= 1
    assert b is a and a.constant_coeff == 2


@pytest.mark.parametrize("left, right", [(2, 3), (3, 2), (2, 2)])
def test_register_size_is_the_larger_one(left, right):
    a, b = Observable(left, pauli_terms=[Term(1.0, "Z", [1])]), Observable(right)
    for result in (a + b, b + a, a - b, b - a, a * b, b * a):
        assert result.nbqbits == max(left, right)
    a += b
    assert a.nbqbits == max(left, right)


def test_register_size_tie_keeps_the_left_operand():
    a, b = Observable(2), Observable(2)
    b.nbqbits = 2.0  # equal, but tells the two apart
    for result in (a + b, a - b, a * b):
        assert type(result.nbqbits) is int
    for result in (b + a, b - a, b * a):
        assert type(result.nbqbits) is float


def test_in_place_sum_raises_the_size_before_adding():
    a, b = Observable(1), Observable(4, pauli_terms=[Term(1.0, "Z", [3])])
    before = a
    a += b
    assert a is before and a.nbqbits == 4 and [(t.op, t.qbits) for t in a.terms] == [("Z", [3])]
    a -= Observable(5, pauli_terms=[Term(1.0, "X", [4])])
    assert a.nbqbits == 5 and len(a.terms) == 2


def test_terms_installed_without_bound_check():
    """Only the paths that go through add_term test the qubits against nbqbits."""
    a = Observable(1)
    a.terms = [Term(1.0, "Z", [3])]
    for operation in (lambda: a + 1, lambda: 1 + a, lambda: a - 1):
        with pytest.raises(ValueError, match=r"^qubit 3 is out of bound \(nbqbits=1\)$"):
            operation()
    for result in (1 - a, -a, a * 2):
        assert [(t.op, t.qbits) for t in result.terms] == [("Z", [3])]
    # An in-place sum stops at the failing term, with its size and constant already combined.
    other = Observable(2, pauli_terms=[Term(1.0, "X", [1])], constant_coeff=2)
    other.set_terms([Term(1.0, "X", [1]), Term(1.0, "Z", [3]), Term(1.0, "Y", [0])])
    target = Observable(1, constant_coeff=1)
    with pytest.raises(ValueError, match=r"^qubit 3 is out of bound \(nbqbits=2\)$"):
        target += other
    assert target.nbqbits == 2 and target.constant_coeff == 3
    assert [(t.op, t.qbits) for t in target.terms] == [("X", [1])]


def test_expression_scalars():
    e = Variable("e")
    a = Observable(1, pauli_terms=[Term(3, "X", [0])], constant_coeff=2)
    for result in (a + e, e + a):
        assert result.constant_coeff == 2 + e
        assert [t._term for t in result.terms] == [t._term for t in a.terms]
    assert (a - e).constant_coeff == 2 - e
    assert (e - a).constant_coeff == e - 2 and (e - a).terms[0].coeff == -3
    for result in (a * e, e * a):
        assert result.constant_coeff == 2 * e and result.terms[0].coeff == 3 * e
        close(result(e=1.5), 1.5 * dense((1, 2, [(3, "X", [0])])))
    assert a.constant_coeff == 2 and a.terms[0].coeff == 3


def test_coefficient_sides_with_expressions():
    """Products of expressions keep their order, so each coefficient shows which side it came from."""
    p, q, c1, c2 = (Variable(name) for name in ("p", "q", "c1", "c2"))
    obs1 = Observable(1, pauli_terms=[Term(p, "X", [0])], constant_coeff=c1)
    obs2 = Observable(2, pauli_terms=[Term(q, "Z", [1])], constant_coeff=c2)
    # Scaling: the observable's value on the left, whichever side the scalar is written.
    for result in (obs1 * q, q * obs1):
        assert result.constant_coeff == c1 * q and result.terms[0].coeff == p * q
        assert result.terms[0].coeff != q * p
    # Product: each of obs1's coefficients on the left.
    product = obs1 * obs2
    assert product.constant_coeff == c1 * c2
    assert [t.coeff for t in product.terms] == [p * c2, c1 * q, p * q]
    assert [t.coeff for t in (obs2 * obs1).terms] == [q * c1, c2 * p, q * p]
    # Negation multiplies by -1; the differences and the reflected scalar difference use unary minus.
    neg = -obs1
    assert neg.terms[0].coeff == p * -1 and neg.terms[0].coeff != -p and neg.constant_coeff == -c1
    assert (obs2 - obs1).terms[1].coeff == -p and (obs1.__rsub__(obs2)).terms[1].coeff == -p
    assert (1 - obs1).terms[0].coeff == -p
    target = Observable(1)
    target -= obs1
    assert target.terms[0].coeff == -p


def test_division():
    e = Variable("e")
    a = Observable(1, pauli_terms=[Term(2, "Z", [0])], constant_coeff=1)
    close(a / 4, dense((1, 0.25, [(0.5, "Z", [0])])))
    assert (a / 4) == (a * 0.25)
    # / uses the reciprocal 1.0 / x, /= the reciprocal 1 / x: visible with an expression.
    assert (a / e).terms[0].coeff == 2 * (1.0 / e)
    b = a
    b /= e
    assert b is not a and b.terms[0].coeff == 2 * (1 / e) and b.terms[0].coeff != 2 * (1.0 / e)
    assert a.terms[0].coeff == 2 and a.constant_coeff == 1
    for bad in ("x", [1], None):
        with pytest.raises(ValueError) as info:
            a / bad
        assert str(info.value) == f"{bad} is not a number"
        with pytest.raises(ValueError):
            b = a
            b /= bad
    with pytest.raises(ZeroDivisionError):
        a / 0
    with pytest.raises(ZeroDivisionError):
        b = a
        b /= 0


def test_duck_typed_operand_is_summed_like_an_observable():
    class Duck:
        nbqbits, constant_coeff, terms = 3, 1, [Term(2.0, "Z", [2])]

    a = Observable(1, pauli_terms=[Term(1.0, "X", [0])])
    result = a + Duck()
    assert result.nbqbits == 3 and result.constant_coeff == 1
    assert sorted((t.op, t.qbits) for t in result.terms) == [("X", [0]), ("Z", [2])]
    with pytest.raises(AttributeError):
        a + "x"
    with pytest.raises(TypeError):
        a * "x"
    with pytest.raises(TypeError):
        "x" * a


# --- order and values of the add_term calls ---------------------------------------------------

@pytest.fixture
def spy(monkeypatch):
    """Results are built through the module's Observable: record what their add_term receives."""
    seen = []

    class Spy(Observable):
        def add_term(self, term):
            seen.append((term, term.coeff, term.op, list(term.qbits)))
            super().add_term(term)

    monkeypatch.setattr(mod, "Observable", Spy)
    return Spy, seen


def pool_terms(obs):
    return [t._term for t in obs.terms]


def test_sum_and_difference_call_order(spy):
    Spy, calls = spy
    a = Spy(2, pauli_terms=[Term(1.0, "X", [0]), Term(2.0, "Z", [1])])
    b = Spy(2, pauli_terms=[Term(3.0, "Y", [1]), Term(4.0, "X", [0])])
    ta, tb = pool_terms(a), pool_terms(b)

    def record(operation):
        calls.clear()
        operation()
        return [(getattr(t, "_term", t), c, op, q) for t, c, op, q in calls]

    uncopied = lambda ts: [(t, t.coeff, t.op, t.qbits) for t in ts]
    assert record(lambda: a + b) == uncopied(ta + tb)
    assert record(lambda: b.__radd__(a)) == uncopied(tb + ta)
    got = record(lambda: a - b)
    assert got[:2] == uncopied(ta)
    assert [(c, op, q) for _, c, op, q in got[2:]] == [(-3.0, "Y", [1]), (-4.0, "X", [0])]
    assert all(t not in tb for t, *_ in got[2:])  # negated copies, not b's own terms
    got = record(lambda: b.__rsub__(a))
    assert got[:2] == uncopied(ta) and [c for _, c, _, _ in got[2:]] == [-3.0, -4.0]
    assert record(lambda: a + 1) == uncopied(ta)  # rebuilt through the constructor
    assert record(lambda: 1 - a) == [] and record(lambda: -a) == [] and record(lambda: a * 2) == []

    target = a
    got = record(lambda: target.__iadd__(b))
    assert got == uncopied(tb)
    got = record(lambda: target.__isub__(b))
    assert [(c, op) for _, c, op, _ in got] == [(-3.0, "Y"), (-4.0, "X")]
    assert pool_terms(b) == tb and [t.coeff for t in tb] == [3.0, 4.0]


@pytest.mark.parametrize("operation, copies", [
    (lambda a: a * 2, 2), (lambda a: -a, 2), (lambda a: 1 - a, 2), (lambda a: a - a, 2),
    (lambda a: a.dag(), 2), (lambda a: a ^ a, 4),
])
def test_copies_go_through_copy_deepcopy_as_bound_now(monkeypatch, operation, copies):
    # Term copies are copy.deepcopy's, looked up when the operation runs: a replacement sees each one.
    import copy

    a = Observable(2, pauli_terms=[Term(1.0, "X", [0]), Term(2.0, "Z", [1])], constant_coeff=1.0)
    expected = operation(a).to_matrix(sparse=False)
    loaded, seen = copy.deepcopy, []

    def deepcopy(x, memo=None):
        seen.append(type(x).__name__)
        return loaded(x, memo)

    monkeypatch.setattr(copy, "deepcopy", deepcopy)
    np.testing.assert_allclose(operation(a).to_matrix(sparse=False), expected)
    assert len([name for name in seen if name != "Term"]) == copies


def test_product_call_order(spy):
    Spy, calls = spy
    obs1 = Spy(1, pauli_terms=[Term(1, "X", [0])], constant_coeff=2)
    obs2 = Spy(2, pauli_terms=[Term(1, "Z", [1])], constant_coeff=3)
    calls.clear()
    result = obs1 * obs2
    assert [(c, op, q) for _, c, op, q in calls] == [(3, "X", [0]), (2, "Z", [1]), (1.0, "XZ", [0, 1])]
    assert result.constant_coeff == 6.0 and result.nbqbits == 2

    # Zero constants: every copy is still handed over (with coefficient zero) before the products.
    obs1 = Spy(2, pauli_terms=[Term(1.0, "X", [0]), Term(2.0, "Y", [1])])
    obs2 = Spy(2, pauli_terms=[Term(1.0, "Y", [0]), Term(1.0, "Z", [1]), Term(1.0, "X", [1])])
    calls.clear()
    obs1 * obs2
    assert len(calls) == 2 + 3 + 2 * 3
    assert [c for _, c, _, _ in calls[:5]] == [0] * 5
    assert [(c, op, q) for _, c, op, q in calls[5:8]] == [(1j, "Z", [0]), (1.0, "XZ", [0, 1]), (1.0, "XX", [0, 1])]
    assert [c for _, c, _, _ in calls[8:]] == [2.0, 2j, -2j]  # Y*Y on qubit 1 is the identity


def test_product_sides_and_phases():
    x, y = Observable.sigma_x(0), Observable.sigma_y(0)
    assert [(t.coeff, t.op) for t in (x * y).terms] == [(1j, "Z")]
    assert [(t.coeff, t.op) for t in (y * x).terms] == [(-1j, "Z")]
    assert (x * x).terms == [] and (x * x).constant_coeff == 1.0


# --- Ising observables and kinds that do not mix ---------------------------------------------

def problem(n=3, offset=0.0):
    return Ising(np.arange(n * n, dtype=float).reshape(n, n), np.arange(n, dtype=float), offset)


@pytest.mark.parametrize("operation, expected", [
    (lambda a, b: a + b, lambda A, B: A + B),
    (lambda a, b: a - b, lambda A, B: A - B),
    (lambda a, b: a + 1.5, lambda A, B: A + 1.5),
    (lambda a, b: 1.5 + a, lambda A, B: 1.5 + A),
    (lambda a, b: a - 1.5, lambda A, B: A - 1.5),
    (lambda a, b: 1.5 - a, lambda A, B: 1.5 - A),
    (lambda a, b: -a, lambda A, B: -A),
    (lambda a, b: a * 2, lambda A, B: A * 2),
    (lambda a, b: 2 * a, lambda A, B: 2 * A),
    (lambda a, b: a / 4, lambda A, B: A * 0.25),
])
def test_ising_branch(operation, expected):
    a, b = Observable(3, ising=problem()), Observable(3, ising=problem(offset=1.0))
    a.nbqbits = 9  # the result's size comes from its Ising object
    result = operation(a, b)
    assert result.type == "ising" and result.nbqbits == 3 and result.terms is None
    assert result.ising == expected(problem(), problem(offset=1.0))
    assert a.ising == problem() and b.ising == problem(offset=1.0) and a.nbqbits == 9


def test_ising_in_place():
    a, b = Observable(3, ising=problem()), Observable(3, ising=problem(offset=1.0))
    target = a
    target += b
    assert target is a and a.ising == problem() + problem(offset=1.0)
    target -= 0.5
    assert target is a and a.ising == problem() + problem(offset=1.0) - 0.5
    assert b.ising == problem(offset=1.0)


def test_ising_operand_order():
    seen = []

    def recorder(name):
        def method(self, other):
            seen.append((name, other))
            return getattr(Ising, name)(self, other)
        return method

    names = ("__add__", "__radd__", "__sub__", "__rsub__", "__mul__", "__rmul__")
    Recording = type("Recording", (Ising,), {name: recorder(name) for name in names})
    a, b = (Observable(2, ising=Recording([[0, 1], [0, 0]], [0.5, 0])) for _ in range(2))
    for operation, name in [
        (lambda: a + 1, "__add__"), (lambda: 1 + a, "__radd__"), (lambda: a - 1, "__sub__"),
        (lambda: 1 - a, "__rsub__"), (lambda: a * 2, "__mul__"), (lambda: 2 * a, "__rmul__"),
        (lambda: b.__radd__(a), "__add__"), (lambda: b.__rsub__(a), "__sub__"),
    ]:
        seen.clear()
        operation()
        assert seen[0][0] == name
    seen.clear()
    b.__rsub__(a)
    assert seen == [("__sub__", b.ising)]  # a's Ising object on the left


def test_ising_results_must_be_ising():
    class Weird:
        def __radd__(self, other):
            return 42

    a = Observable(2, ising=problem(2))
    with pytest.raises(TypeError) as info:
        a + Weird()
    assert str(info.value) == NOT_ISING
    target = a
    with pytest.raises(TypeError):
        target += Weird()
    assert a.ising == problem(2) and a.type == "ising"
    for operation in (lambda: a * Variable("e"), lambda: a * a, lambda: a / Variable("e")):
        with pytest.raises(TypeError):
            operation()


def unknown():
    obs = Observable(2, ising=problem(2))
    obs.ising = None
    return obs


def snapshot(obs):
    terms = None if obs.terms is None else [(t._term, t.coeff, t.op, list(t.qbits)) for t in obs.terms]
    return obs.type, obs.nbqbits, obs.constant_coeff, terms, obs.ising


@pytest.mark.parametrize("left, right", [
    (lambda: one(), lambda: Observable(1, ising=problem(1))),
    (lambda: Observable(1, ising=problem(1)), lambda: one()),
    (lambda: one(), unknown),
    (unknown, lambda: one()),
])
def test_kinds_that_do_not_mix(left, right):
    a, b = left(), right()
    before = snapshot(a), snapshot(b)
    for operation in (operator.add, operator.sub, operator.mul, operator.iadd, operator.isub):
        with pytest.raises(TypeError):
            operation(a, b)
    for name in ("__add__", "__radd__", "__iadd__", "__sub__", "__rsub__", "__isub__", "__mul__", "__rmul__"):
        assert getattr(a, name)(b) is NotImplemented, name
    assert (snapshot(a), snapshot(b)) == before


def test_unknown_kind_fails_on_none():
    for operation in (lambda u: -u, lambda u: u + 1, lambda u: u - unknown(), lambda u: u + unknown()):
        with pytest.raises(TypeError):
            operation(unknown())

"""Observable: repr, str, equality, hashing, and the coefficient comparison _isclose."""
import numpy as np
import pytest

import tolva.core.wrappers.observable as mod
from tolva.core.variables import Variable
from tolva.core.wrappers.observable import Observable, Term
from tolva.opt import Ising

a, b = Variable("a"), Variable("b")


def problem():
    return Ising([[0, 1], [0, 0]], [0.5, 0])


def unknown():
    obs = Observable(2, ising=problem())
    obs.ising = None
    return obs


def test_repr():
    t1, t2 = Term(1.0, "X", [0]), Term(2.0, "ZZ", [0, 1])
    obs = Observable(2, pauli_terms=[t1, t2], constant_coeff=0.5)
    assert repr(obs) == f"Observable(terms=[{t1!r}, {t2!r}], nbqbits=2, constant_coeff=0.5, ising=None)"
    # The constant is formatted as text, the Ising object with repr.
    obs = Observable(1, constant_coeff=np.float64(0.25))
    assert repr(obs) == "Observable(terms=[], nbqbits=1, constant_coeff=0.25, ising=None)"

    class Shown(Ising):
        def __str__(self):
            return "not the repr"

    ising = Shown([[0, 1], [0, 0]], [0.5, 0])
    assert repr(Observable(2, ising=ising)) == f"Observable(terms=None, nbqbits=2, constant_coeff=0.0, ising={ising!r})"


@pytest.mark.parametrize("obs, text", [
    (Observable(2, pauli_terms=[Term(1.0, "X", [0]), Term(2.0, "ZZ", [0, 1])], constant_coeff=0.5),
     "0.5 * I^2 +\n1.0 * (X|[0]) +\n2.0 * (ZZ|[0, 1])"),
    (Observable(3), ""),
    (Observable(3, constant_coeff=0j), ""),
    (Observable(1, pauli_terms=[Term(1.0, "X", [0])]), "1.0 * (X|[0])"),
    (Observable(1, constant_coeff=np.float64(0.5)), "0.5 * I^1"),
    (Observable(2, pauli_terms=[Term(-2 * a, "X", [1]), Term(1 - 2j, "YZ", [1, 0])], constant_coeff=a),
     "a * I^2 +\n-2*a * (X|[1]) +\n(1-2j) * (YZ|[1, 0])"),
    (Observable(4, pauli_terms=[Term(-3, "Z", [3])]), "-3 * (Z|[3])"),
    (Observable(2, ising=problem()), ""),
])
def test_str(obs, text):
    assert str(obs) == text


def test_str_of_ising_shows_its_constant():
    obs = Observable(2, ising=problem())
    obs.constant_coeff = 2
    assert str(obs) == "2 * I^2"


def terms_obs(*terms, n=2, constant=0.0):
    return Observable(n, pauli_terms=[Term(*t) for t in terms], constant_coeff=constant)


@pytest.mark.parametrize("left, right, equal", [
    (terms_obs(constant=0.5), 0.5, True),
    (terms_obs(constant=0.5), 0.5 + 1e-12, False),  # numbers compare exactly
    (terms_obs(constant=0.5), 0.4, False),
    (terms_obs((1.0, "X", [0])), 0.0, False),
    (terms_obs((1.0, "X", [0]), constant=2), 2, False),
    (Observable(1, constant_coeff=a), a, True),
    (Observable(1, constant_coeff=a), b, False),
    (terms_obs((1.0, "X", [0])), Term(1.0, "X", [0]), False),
    (terms_obs(), "x", False),
    (terms_obs(), None, False),
    (terms_obs((1.0, "X", [0]), (2.0, "Z", [1])), terms_obs((2.0, "Z", [1]), (1.0, "X", [0])), True),
    (terms_obs((1.0, "X", [0]), n=2), terms_obs((1.0, "X", [0]), n=5), True),  # sizes are not compared
    (terms_obs((1.0, "X", [0])), terms_obs((1.0, "X", [1])), False),
    (terms_obs((1.0, "X", [0])), terms_obs((1.0, "X", [0]), constant=1), False),
    (Observable(2, ising=problem()), Observable(2, ising=problem()), True),
    (Observable(2, ising=problem()), Observable(2, ising=problem() * 2), False),
    (Observable(2, ising=problem()), terms_obs(), False),
    (terms_obs(), Observable(2, ising=problem()), False),
    (Observable(2, ising=problem()), 0.0, False),
    (Observable(2, ising=problem()), problem(), False),
    (unknown(), unknown(), True),
    (unknown(), Observable(2, ising=problem()), False),
    (unknown(), 0.0, False),
])
def test_equality(left, right, equal):
    assert (left == right) == equal
    assert (left != right) == (not equal)


def test_equality_returns_the_comparison_unchanged():
    result = Observable(1, constant_coeff=np.float64(0.5)) == 0.5
    assert type(result) is np.bool_ and result


def test_unhashable():
    assert Observable.__hash__ is None
    with pytest.raises(TypeError, match="unhashable"):
        hash(Observable(1))
    with pytest.raises(TypeError):
        {Observable(1)}


@pytest.mark.parametrize("first, second, close", [
    (1.0, 1.0 + 1e-9, True),
    (0.0, 1e-7, False),
    (1, 1, True),
    (1j, 1j + 1e-10, True),
    (1 + 1j, 1 - 1j, False),
    (float("nan"), float("nan"), False),
    # The relative tolerance is measured against the second argument.
    (0.0, 1.000005e-8, True),
    (1.000005e-8, 0.0, False),
    (np.float32(0.5), 0.5, True),
])
def test_isclose_numbers(first, second, close):
    result = mod._isclose(first, second)
    assert type(result) is np.bool_ and bool(result) is close


@pytest.mark.parametrize("first, second, close", [
    (a, a, True),
    (2 * a + b, 2 * a + b, True),
    (2 * a, 2.0 * a, False),  # structural: an int and a float constant differ
    (a, b, False),
    (1.0, a, False),
    (a, 1.0, False),
])
def test_isclose_expressions(first, second, close):
    assert bool(mod._isclose(first, second)) is close
    assert mod._isclose(second=second, first=first) == mod._isclose(first, second)


@pytest.mark.parametrize("first, second, message", [
    (1, "x", "(not <class 'int'> and <class 'str'>)"),
    ("x", 1, "(not <class 'str'> and <class 'int'>)"),
    (None, a, "(not <class 'NoneType'> and <class 'tolva.core.variables.Variable'>)"),
    (Term(1.0, "X", [0]), 1.0, "(not <class 'tolva.core.wrappers.observable.Term'> and <class 'float'>)"),
])
def test_isclose_refuses_other_types(first, second, message):
    with pytest.raises(TypeError) as info:
        mod._isclose(first, second)
    assert str(info.value) == "Function 'isclose' takes numbers or arith-expressions " + message

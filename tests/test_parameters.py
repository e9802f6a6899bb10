"""Observable: substituting variables (calling), get_variables and as_pulse."""
import numpy as np
import pytest

from tolva.core import Schedule
from tolva.core.variables import Variable, heaviside
from tolva.core.wrappers.observable import Observable, Term
from tolva.opt import Ising

a, b, c = Variable("a"), Variable("b"), Variable("c")


def terms_of(obs):
    return [(t.coeff, t.op, list(t.qbits)) for t in obs.terms]


def test_numeric_observable_calls_give_an_independent_copy():
    obs = Observable(2, pauli_terms=[Term(1.0, "X", [0]), Term(2j, "ZZ", [0, 1])], constant_coeff=0.5)
    for copy in (obs(), obs(x=1)):
        assert copy is not obs and copy == obs and copy.nbqbits == 2
        assert not {id(t._term) for t in copy.terms} & {id(t._term) for t in obs.terms}
        assert copy._term_pool is not obs._term_pool
        copy.add_term(Term(1.0, "Y", [1]))
        copy.terms[0].coeff = 7
        assert terms_of(obs) == [(1.0, "X", [0]), (2j, "ZZ", [0, 1])]
    with pytest.raises(TypeError):
        obs(1)


def test_substitution():
    obs = Observable(2, pauli_terms=[Term(2 * a, "X", [0]), Term(a * b, "Z", [1]), Term(1.5, "Y", [1])],
                     constant_coeff=a)
    full = obs(a=3, b=2)
    assert full.constant_coeff == 3 and terms_of(full) == [(6, "X", [0]), (6, "Z", [1]), (1.5, "Y", [1])]
    assert full.get_variables() == []
    np.testing.assert_allclose(full.to_matrix(sparse=False), obs(a=3)(b=2).to_matrix(sparse=False))
    # The observable called still holds its expressions.
    assert obs.constant_coeff == a and [t.coeff for t in obs.terms][:2] == [2 * a, a * b]
    partial = obs(b=2)
    assert partial.get_variables() == ["a"] and partial.constant_coeff == a
    renamed = obs(a=c)
    assert renamed.get_variables() == ["b", "c"]


def test_substituted_terms_go_back_through_the_pool():
    obs = Observable(1, pauli_terms=[Term(a - 1, "Z", [0]), Term(1.0, "X", [0])])
    assert terms_of(obs(a=1)) == [(1.0, "X", [0])]  # a zero coefficient leaves the pool
    obs = Observable(2, pauli_terms=[Term(a, "Z", [0]), Term(b, "Z", [1])], constant_coeff=2)
    assert terms_of(obs(a=0, b=0)) == [] and obs(a=0, b=0) == 2


def test_get_variables():
    obs = Observable(2, pauli_terms=[Term(b, "X", [0]), Term(a + b, "Z", [1])], constant_coeff=b * c)
    assert obs.get_variables() == ["a", "b", "c"]
    assert Observable(2, pauli_terms=[Term(1.0, "X", [0])], constant_coeff=1).get_variables() == []
    assert Observable(1).get_variables() == []


def test_ising_observables():
    problem = Ising([[0, 1], [0, 0]], [0.5, 0])
    obs = Observable(2, ising=problem)
    obs.constant_coeff = 2 * a
    assert obs.get_variables() == ["a"]
    result = obs(a=2)
    assert result.type == "ising" and result.terms is None and result.constant_coeff == 4
    assert result.ising == problem and result.ising is not problem
    assert obs.constant_coeff == 2 * a and obs.ising is problem


def test_as_pulse_default_square_pulse():
    obs = Observable(1, pauli_terms=[Term(1.0, "X", [0])])
    schedule = obs.as_pulse(10)
    assert isinstance(schedule, Schedule)
    assert schedule.tname == "t" and schedule.tmax == 10 and len(schedule.drive) == 1
    coefficient, held = schedule.drive[0]
    assert held is obs  # not a copy: later changes are seen through the schedule
    assert coefficient == heaviside(Variable("t"), 0, 10)
    assert [coefficient(t=t) for t in (-1, 0, 5, 9.99, 10)] == [0, 1, 1, 1, 0]
    obs.add_term(Term(1.0, "Z", [0]))
    assert len(schedule.drive[0][1].terms) == 2


@pytest.mark.parametrize("t_var, name", [(None, "t"), ("", "t"), ("s", "s")])
def test_as_pulse_time_variable(t_var, name):
    schedule = Observable.sigma_z(0).as_pulse(2.5, t_var=t_var)
    assert schedule.tname == name and schedule.tmax == 2.5
    assert schedule.drive[0][0].get_variables() == [name]


def test_as_pulse_custom_shape_and_symbolic_width():
    seen = []
    marker = object()

    def shape(*args):
        seen.append(args)
        return marker

    width = Variable("w")
    obs = Observable.sigma_y(0)
    schedule = obs.as_pulse(width, pulse_shape=shape, t_var="tau")
    (t, start, got_width), = seen
    assert isinstance(t, Variable) and t.name == "tau"
    assert start == 0 and type(start) is int and got_width is width
    assert schedule.drive == [(marker, obs)] and schedule.tmax is width and schedule.tname == "tau"
    with pytest.raises(ZeroDivisionError):
        obs.as_pulse(1, pulse_shape=lambda t, s, w: 1 / 0)

    class Falsy:
        """Only None selects the square pulse, not any false value."""

        def __bool__(self):
            return False

        def __call__(self, t, start, width):
            return marker

    assert obs.as_pulse(3, pulse_shape=Falsy()).drive[0][0] is marker

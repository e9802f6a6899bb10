"""Observable: the single-qubit factories sigma_x/y/z (and x, y, z) and shift_qbits."""
import functools
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from tolva.core.wrappers.observable import Observable, Term
from tolva.opt import Ising

PAULI = {"I": np.eye(2), "X": np.array([[0, 1], [1, 0]]), "Y": np.array([[0, -1j], [1j, 0]]),
         "Z": np.array([[1, 0], [0, -1]])}


def terms_of(obs):
    return [(t.coeff, t.op, list(t.qbits)) for t in obs.terms]


@pytest.mark.parametrize("factory, letter", [
    (Observable.sigma_x, "X"), (Observable.sigma_y, "Y"), (Observable.sigma_z, "Z"),
    (Observable.x, "X"), (Observable.y, "Y"), (Observable.z, "Z"),
])
@pytest.mark.parametrize("args, nbqbits", [((3,), 4), ((3, 6), 6), ((0,), 1), ((1, None), 2), ((0, 0), 1)])
def test_factories(factory, letter, args, nbqbits):
    obs = factory(*args)
    assert type(obs) is Observable and obs.type == "terms" and obs.nbqbits == nbqbits
    assert terms_of(obs) == [(1.0, letter, [args[0]])] and type(obs.terms[0].coeff) is float
    assert obs.constant_coeff == 0.0
    factors = [PAULI[letter] if q == args[0] else np.eye(2) for q in range(nbqbits)]
    np.testing.assert_array_equal(obs.to_matrix(sparse=False), functools.reduce(np.kron, factors))


def test_aliases_static_and_subclasses():
    for alias, full in (("x", "sigma_x"), ("y", "sigma_y"), ("z", "sigma_z")):
        assert Observable.__dict__[alias] is Observable.__dict__[full]
        assert getattr(Observable, alias) is getattr(Observable, full)

    class Sub(Observable):
        pass

    # Static: no implicit self, and the module's Observable builds the result.
    assert type(Sub.sigma_x(1)) is Observable
    assert terms_of(Observable(5).sigma_y(2, 3)) == [(1.0, "Y", [2])]
    assert terms_of(Observable._sigma("Z", 1, 0)) == [(1.0, "Z", [1])]
    assert Observable._sigma("X", 0, 4).nbqbits == 4
    assert Observable.x(1) == Observable.sigma_x(1)


@pytest.mark.parametrize("call, message", [
    (lambda: Observable.sigma_z(2, 2), "Qubits index 2 is out of range (2 qubits)"),
    (lambda: Observable.sigma_x(5, 3), "Qubits index 5 is out of range (3 qubits)"),
    (lambda: Observable._sigma("Y", 1, 1), "Qubits index 1 is out of range (1 qubits)"),
])
def test_factory_index_out_of_range(call, message):
    with pytest.raises(AssertionError) as info:
        call()
    assert str(info.value) == message


def test_factory_under_optimisation_falls_back_to_the_bound_check():
    if sys.flags.optimize:
        pytest.skip("already optimised")
    script = textwrap.dedent("""
        from tolva.core.wrappers.observable import Observable
        try:
            Observable.sigma_z(2, 2)
        except ValueError as e:
            print(e)
    """)
    result = subprocess.run([sys.executable, "-O", "-c", script], capture_output=True, text=True,
                            env={**os.environ, "PYTHONPATH": ""})
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "qubit 2 is out of bound (nbqbits=2)"


def sample():
    return Observable(3, pauli_terms=[Term(1.0, "Z", [0]), Term(2.0, "XX", [1, 2])], constant_coeff=0.5)


def test_shift_qbits():
    obs = sample()
    matrix = obs.to_matrix(sparse=False)
    assert obs.shift_qbits(2) is None
    assert obs.nbqbits == 5 and obs.constant_coeff == 0.5
    assert terms_of(obs) == [(1.0, "Z", [2]), (2.0, "XX", [3, 4])]
    # Shifting up by k puts k idle qubits in front (qubit 0 is the leftmost factor).
    np.testing.assert_allclose(obs.to_matrix(sparse=False), np.kron(np.eye(4), matrix))
    obs.shift_qbits(-2)
    assert obs.nbqbits == 3 and terms_of(obs) == terms_of(sample())
    obs.shift_qbits(0)
    assert obs.nbqbits == 3 and terms_of(obs) == terms_of(sample())
    # The size moves by exactly the offset, whatever qubits the terms use, down to zero.
    obs = Observable(6, pauli_terms=[Term(1.0, "Z", [4])])
    obs.shift_qbits(-3)
    assert obs.nbqbits == 3 and terms_of(obs) == [(1.0, "Z", [1])]


def test_shift_then_keep_using_the_pool():
    obs = sample()
    obs.shift_qbits(1)
    obs.add_term(Term(-1.0, "Z", [1]))  # the shifted Z on qubit 1 cancels
    assert terms_of(obs) == [(2.0, "XX", [2, 3])]
    obs.add_term(Term(1.0, "XX", [3, 2]))
    assert terms_of(obs) == [(3.0, "XX", [2, 3])]
    assert obs == Observable(4, pauli_terms=[Term(3.0, "XX", [2, 3])], constant_coeff=0.5)


def test_shift_leaves_shared_terms_alone():
    t = Term(1.0, "Z", [0])
    a = Observable(3, pauli_terms=[t, Term(2.0, "XX", [1, 2])])
    b = Observable(3, pauli_terms=[Term(1.0, "Y", [0])])
    c = a + b  # c's pool holds a's term objects
    c_before = terms_of(c)
    c_matrix = c.to_matrix(sparse=False)
    elements = a.terms
    a.shift_qbits(2)
    assert terms_of(a) == [(1.0, "Z", [2]), (2.0, "XX", [3, 4])]
    assert terms_of(c) == c_before and t.qbits == [0]
    assert [list(e.qbits) for e in elements] == [[0], [1, 2]]
    np.testing.assert_allclose(c.to_matrix(sparse=False), c_matrix)
    # c still works as before, and shifting c in turn leaves a alone.
    c.add_term(Term(-1.0, "Z", [0]))
    assert [(op, q) for _, op, q in terms_of(c)] == [("XX", [1, 2]), ("Y", [0])]
    c.shift_qbits(1)
    assert terms_of(a) == [(1.0, "Z", [2]), (2.0, "XX", [3, 4])]


def test_shift_errors_leave_the_observable_unchanged():
    obs = Observable(2, ising=Ising(np.zeros((2, 2)), [1.0, 0.0]))
    with pytest.raises(TypeError) as info:
        obs.shift_qbits(1)
    assert str(info.value) == "Operation does not apply to Ising Observables."
    assert obs.nbqbits == 2 and obs.type == "ising"

    class Flaky(int):
        """An offset whose additions start failing after a few calls."""
        left = 3

        def __radd__(self, other):
            Flaky.left -= 1
            if Flaky.left < 0:
                raise RuntimeError("no more")
            return other + int(self)

    obs = sample()
    with pytest.raises((RuntimeError, TypeError)):
        obs.shift_qbits(Flaky(1))
    assert obs.nbqbits == 3 and terms_of(obs) == terms_of(sample())
    with pytest.raises(TypeError):
        obs.shift_qbits("x")
    assert obs.nbqbits == 3 and terms_of(obs) == terms_of(sample())

"""Observable: kinds, constructor checks, add_term, properties and their transitions, set_terms."""
import functools
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import tolva.core.wrappers.observable as mod
from tolva.core.wrappers.observable import Observable, Term
from tolva.opt import Ising

PAULI = {"I": np.eye(2), "X": np.array([[0, 1], [1, 0]]), "Y": np.array([[0, -1j], [1j, 0]]),
         "Z": np.array([[1, 0], [0, -1]])}

EXCLUSIVE = "Specification via a matrix, via a list of terms or via an ising are all mutually exclusive"
NOT_ISING = "Please provide an Ising object created with the class tolva.opt.Ising."
ISING_ADD = "Could not add a term to an Ising observable"
KIND_CHECK = "Could not create the observable: an observable is either term based or ising based (not both)"


def ising(n, offset=0.0):
    return Ising(np.zeros((n, n)), np.arange(n, dtype=float), offset)


def kron(letters):
    return functools.reduce(np.kron, [PAULI[c] for c in letters])


def summary(obs):
    terms = None if obs.terms is None else [(t.coeff, t.op, list(t.qbits)) for t in obs.terms]
    return obs.type, obs.nbqbits, obs.constant_coeff, terms, obs.ising


def test_fresh_observables():
    empty = Observable(2)
    assert summary(empty) == ("terms", 2, 0.0, [], None)
    assert empty.terms == [] and not empty.terms
    assert Observable(2, constant_coeff=1.5).constant_coeff == 1.5
    # The pool's zero plus the argument: 0.0 by default, an int stays an int.
    assert type(empty.constant_coeff) is float and type(Observable(1, constant_coeff=3).constant_coeff) is int

    problem = ising(5)
    obs = Observable(0, ising=problem)
    assert obs.ising is problem and obs.nbqbits == 5 and obs.terms is None and obs.type == "ising"

    for built in (empty, obs, Observable(1, pauli_terms=[Term(1.0, "X", [0])])):
        assert built._terms is None and built._constant_coeff is None


def test_terms_are_handed_on_uncopied_in_order():
    t1, t2 = Term(1.0, "X", [0]), Term(2.0, "ZZ", [0, 1])
    obs = Observable(2, pauli_terms=iter([t1, t2]))  # any iterable
    assert [e._term for e in obs.terms] == [t1, t2]
    assert obs.terms[0]._term is t1 and obs.terms[1]._term is t2


@pytest.mark.parametrize("kwargs, exc, message", [
    (dict(matrix=np.eye(2), pauli_terms=[]), AssertionError, EXCLUSIVE),
    (dict(matrix=np.eye(2), ising="x"), AssertionError, EXCLUSIVE),
    (dict(pauli_terms=[], ising="x"), AssertionError, EXCLUSIVE),
    (dict(matrix=np.eye(2), pauli_terms=[], ising="x"), AssertionError, EXCLUSIVE),
    (dict(ising="x"), TypeError, NOT_ISING),
    (dict(ising=0), TypeError, NOT_ISING),
    (dict(pauli_terms=[Term(1.0, "Z", [2])]), ValueError, "qubit 2 is out of bound (nbqbits=2)"),
    # The first offending qubit in the term's own order is reported.
    (dict(pauli_terms=[Term(1.0, "X", [0]), Term(1.0, "ZX", [7, 3])]), ValueError,
     "qubit 7 is out of bound (nbqbits=2)"),
])
def test_constructor_errors(kwargs, exc, message):
    with pytest.raises(exc) as info:
        Observable(2, **kwargs)
    assert str(info.value) == message


def test_exclusivity_is_checked_before_anything_is_built():
    obs = Observable.__new__(Observable)
    with pytest.raises(AssertionError):
        obs.__init__(2, matrix=np.eye(4), pauli_terms=[Term(1.0, "X", [0])])
    assert "_term_pool" not in vars(obs) and "nbqbits" not in vars(obs)


def test_final_kind_check_reads_type():
    class Odd(Observable):
        type = property(lambda self: "unknown")

    with pytest.raises(AssertionError) as info:
        Odd(1)
    assert str(info.value) == KIND_CHECK


def test_matrix_form():
    rng = np.random.default_rng(3)
    n = 3
    h = rng.normal(size=(8, 8)) + 1j * rng.normal(size=(8, 8))
    h = h + h.conj().T
    obs = Observable(n, matrix=h)
    assert obs.type == "terms" and obs.nbqbits == n
    assert np.allclose(obs.to_matrix(sparse=False), h)

    # 0.5 + Z on qubit 0 + a component within numpy's allclose tolerance of zero (dropped).
    m = 0.5 * np.eye(4) + kron("ZI") + 1e-9 * kron("IX") + 0.25 * kron("XY")
    obs = Observable(2, matrix=m)
    got = sorted((t.op, list(t.qbits), complex(t.coeff)) for t in obs.terms)
    assert got == [("XY", [0, 1], 0.25), ("Z", [0], 1.0)]
    assert np.isclose(obs.constant_coeff, 0.5)
    assert np.allclose(Observable(2, matrix=np.zeros((4, 4))).to_matrix(sparse=False), 0)
    assert Observable(2, matrix=np.zeros((4, 4))).terms == []


def test_add_term():
    obs = Observable(2)
    obs.add_term(Term(1.0, "X", [1]))
    with pytest.raises(ValueError, match=r"^qubit 5 is out of bound \(nbqbits=2\)$"):
        obs.add_term(Term(3.0, "ZZ", [1, 5]))
    # A negative qubit would count from the end: refused like one above the register.
    with pytest.raises(ValueError, match=r"^qubit -1 is out of bound \(nbqbits=2\)$"):
        obs.add_term(Term(1.0, "X", [-1]))
    assert [(t.op, t.qbits) for t in obs.terms] == [("X", [1])]
    obs.nbqbits = "two"
    with pytest.raises(TypeError):
        obs.add_term(Term(1.0, "Z", [0]))

    frozen = Observable(0, ising=ising(2))
    for term in (Term(1.0, "Z", [0]), Term(1.0, "", [])):
        with pytest.raises(ValueError) as info:
            frozen.add_term(term)
        assert str(info.value) == ISING_ADD
    assert frozen.type == "ising" and frozen.terms is None


def make(kind):
    if kind == "terms":
        return Observable(2, pauli_terms=[Term(1.0, "X", [0])], constant_coeff=0.5)
    return Observable(2, ising=ising(3))


@pytest.mark.parametrize("start, operation, kind", [
    ("ising", lambda o: setattr(o, "ising", None), "unknown"),
    ("terms", lambda o: setattr(o, "ising", None), "terms"),
    ("terms", lambda o: setattr(o, "terms", None), "unknown"),
    ("ising", lambda o: setattr(o, "terms", None), "ising"),
    ("ising", lambda o: setattr(o, "terms", [Term(1.0, "Z", [9])]), "terms"),
    ("ising", lambda o: o.set_terms([]), "terms"),
    ("terms", lambda o: o.set_terms([Term(2.0, "Y", [1])]), "terms"),
    ("terms", lambda o: setattr(o, "ising", ising(4)), "ising"),
    ("ising", lambda o: setattr(o, "ising", ising(1)), "ising"),
])
def test_kind_transitions(start, operation, kind):
    obs = make(start)
    nbqbits, constant = obs.nbqbits, obs.constant_coeff
    assert operation(obs) is None
    assert obs.type == kind
    if obs.ising is not None:
        assert obs.nbqbits == len(obs.ising.magnetic_field_h) and obs.terms is None
    else:
        assert obs.nbqbits == nbqbits
    assert obs.constant_coeff == constant


def test_what_each_transition_leaves_behind():
    obs = make("ising")
    obs.ising = None
    assert obs.ising is None and obs.terms is None
    obs.add_term(Term(1.0, "Z", [0]))  # "unknown" is not refused
    obs = make("ising")
    obs.terms = [Term(1.0, "Z", [9]), Term(2.0, "X", [0])]  # no bound check here
    assert obs.ising is None and obs.nbqbits == 3
    assert [(t.op, t.qbits) for t in obs.terms] == [("Z", [9]), ("X", [0])]
    obs = make("terms")
    obs.ising = ising(4)
    assert obs.terms is None


def test_bad_ising_leaves_the_observable_unchanged():
    for start in ("terms", "ising"):
        obs = make(start)
        before = summary(obs)
        with pytest.raises(TypeError) as info:
            obs.ising = "x"
        assert str(info.value) == NOT_ISING
        assert summary(obs) == before


def test_set_terms_keeps_the_constant_and_replaces_the_pool():
    obs = Observable(2, pauli_terms=[Term(1.0, "X", [0])])
    obs.constant_coeff = 3
    pool = obs._term_pool
    t = Term(2.0, "Z", [1])
    assert obs.set_terms([t]) is None
    assert obs.constant_coeff == 3 and obs._term_pool is not pool
    assert [e._term for e in obs.terms] == [t]
    obs.set_terms([])
    assert obs.constant_coeff == 3 and obs.terms == []


def test_is_ising_type():
    assert mod._is_ising_type(None) is False
    assert mod._is_ising_type(ising(2)) is True
    assert mod._is_ising_type(mod.Observable(1)) is False


def test_assertions_are_skipped_under_optimisation():
    if sys.flags.optimize:
        pytest.skip("already optimised")
    script = textwrap.dedent("""
        import numpy as np
        from tolva.core.wrappers.observable import Observable, Term
        from tolva.opt import Ising

        z = np.diag([1.0, -1.0])
        # The matrix wins over the term list.
        obs = Observable(1, matrix=z, pauli_terms=[Term(5.0, "X", [0])])
        assert [(t.op, complex(t.coeff)) for t in obs.terms] == [("Z", 1)], obs
        # An Ising object with terms: add_term refuses them instead.
        for kwargs in (dict(pauli_terms=[Term(1.0, "Z", [0])]), dict(matrix=z)):
            try:
                Observable(1, ising=Ising([[0.0]], [1.0]), **kwargs)
            except ValueError as e:
                assert str(e) == "Could not add a term to an Ising observable", e
            else:
                raise SystemExit("no error for " + str(kwargs))
        # An empty term list with an Ising object is accepted.
        assert Observable(1, ising=Ising([[0.0]], [1.0]), pauli_terms=[]).type == "ising"

        # The final kind check does not even read type.
        class Odd(Observable):
            @property
            def type(self):
                raise RuntimeError("read")
        Odd(1)
        print("ok")
    """)
    result = subprocess.run([sys.executable, "-O", "-c", script], capture_output=True, text=True,
                            env={**os.environ, "PYTHONPATH": ""})
    assert result.returncode == 0, result.stderr + result.stdout
    assert result.stdout.strip() == "ok"

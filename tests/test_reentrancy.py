"""Python code that runs in the middle of an operation: coefficients, qubits and subclasses whose methods
re-enter the module and change the operands while it works on them.

Where an algorithm is documented the result must be the one it gives (computed here by hand, with numpy,
or by the same operation with its fast path turned off); elsewhere the operation must end in a Python
exception or a result, never a crash.
"""
import contextlib
import copy
import functools
import gc
import weakref

import dill
import numpy as np
import pytest
import scipy.sparse as sp

import tolva.core.wrappers.observable as mod
from tolva.core.wrappers import fast_paths
from tolva.core.wrappers.number import TNumber
from tolva.core.wrappers.observable import Observable, Term

from observable_recipes import literal_product

I2 = np.eye(2)
X = np.array([[0, 1], [1, 0]], dtype=complex)
Y = np.array([[0, -1j], [1j, 0]])
Z = np.diag([1.0, -1.0]).astype(complex)


@contextlib.contextmanager
def literal_matrix():
    """A Term.to_matrix that is not the loaded one turns the matrix kernel off (same answers)."""
    loaded = Term.to_matrix
    Term.to_matrix = lambda self, nbqbits, sparse=True: loaded(self, nbqbits, sparse=sparse)
    try:
        yield
    finally:
        Term.to_matrix = loaded


class Hook(TNumber):
    """A coefficient holder whose get_value first runs `action` (a few times at most, so that an action
    re-entering the operation that called it comes to an end)."""

    def __init__(self, value, action, budget=3):
        super().__init__(value)
        self.action, self.budget = action, budget

    def get_value(self):
        if self.budget > 0:
            self.budget -= 1
            self.action()
        return super().get_value()


def hooked(coeff, op, qbits, action, budget=3):
    term = Term(coeff, op, qbits)
    term._coeff = Hook(coeff, action, budget)
    return term


class Kept(Observable):
    """An observable whose `terms` is a list it keeps and hands out itself."""

    @property
    def terms(self):
        return self.kept


def kept_with_clearing_term():
    """Kept on 2 qubits, constant 0.5: 2.0 X0 (whose coefficient, once read, empties the list), then 3.0 Z1."""
    s = Kept(2, constant_coeff=0.5)
    s.kept = []
    s.kept += [hooked(2.0, "X", [0], s.kept.clear), Term(3.0, "Z", [1])]
    return s


def dense(obs):
    m = obs.to_matrix(sparse=False)
    assert isinstance(m, np.ndarray)
    return m


# --- the two crashes: a list emptied while its terms are read ---------------------------------------------

@pytest.mark.parametrize("sparse", [True, False])
def test_matrix_of_a_list_emptied_by_a_coefficient(sparse):
    # The literal sum reads 2.0 X0's coefficient, adds its matrix, and finds the list empty: Z1 is never read.
    expected = 0.5 * np.eye(4) + 2.0 * np.kron(X, I2)
    got = kept_with_clearing_term().to_matrix(sparse=sparse)
    with literal_matrix():
        literal = kept_with_clearing_term().to_matrix(sparse=sparse)
    for m in (got, literal):
        m = m.toarray() if hasattr(m, "toarray") else m
        assert np.allclose(m, expected)
    assert type(got) is type(literal)


@pytest.mark.parametrize("sparse", [True, False])
def test_matrix_of_a_list_grown_by_a_coefficient(sparse):
    s = Kept(2)
    s.kept = []
    s.kept.append(hooked(1.0, "Z", [0], lambda: s.kept.append(Term(1.0, "Y", [1]))))
    m = s.to_matrix(sparse=sparse)
    # Z0's coefficient is read once, and the term it appended is summed too, as the list's iterator finds it.
    assert len(s.kept) == 2
    assert np.allclose(m.toarray() if sparse else m, np.kron(Z, I2) + np.kron(I2, Y))


@pytest.mark.parametrize("order", ["plain * s", "s * plain"])
def test_product_with_a_list_emptied_by_a_coefficient(order):
    def run():
        plain = Observable(2, pauli_terms=[Term(1.0, "Y", [1])], constant_coeff=2.0)
        s = kept_with_clearing_term()
        return plain * s if order == "plain * s" else s * plain

    got = run()
    with literal_product():
        literal = run()
    # Reading 2.0 X0's coefficient empties s's list: neither Z1 nor any pair product is ever made.
    if order == "plain * s":
        expected = Observable(2, pauli_terms=[Term(0.5, "Y", [1]), Term(4.0, "X", [0])], constant_coeff=1.0)
    else:
        expected = Observable(2, pauli_terms=[Term(4.0, "X", [0]), Term(0.5, "Y", [1])], constant_coeff=1.0)
    for obs in (got, literal):
        assert [(t.op, t.qbits, t.coeff) for t in obs.terms] == [(t.op, t.qbits, t.coeff) for t in expected.terms]
        assert obs.constant_coeff == 1.0


def test_product_of_plain_terms_stays_exact_after_such_a_product():
    # Nothing was left behind by the operations above: the fast product agrees with numpy.
    a = Observable(2, pauli_terms=[Term(1.0, "X", [0]), Term(0.5, "ZY", [0, 1])], constant_coeff=0.25)
    kept_with_clearing_term() * a
    assert np.allclose(dense(a * a), dense(a) @ dense(a))


# --- a phase too large for a machine word -----------------------------------------------------------------

@pytest.mark.parametrize("scale", [10 ** 30, -(10 ** 30), 2 ** 63, 2 ** 64 + 1])
@pytest.mark.parametrize("right, result", [("XZ", ("", [])), ("XY", ("X", [1]))])
def test_term_product_with_a_huge_int_phase(monkeypatch, scale, right, result):
    loaded = mod.pauli_mult(with_strings=True)

    def scaled(with_strings=True):
        def table(a, b):
            phase, letter = loaded(a, b)
            return phase * scale, letter
        return table

    monkeypatch.setattr(mod, "pauli_mult", scaled)
    product = Term(2.0, "XZ", [0, 1]) * Term(3, right, [0, 1])
    # The literal running phase: 1.0 times each scaled phase in turn (ints, or a complex for Z·Y), then
    # times 2.0 and 3.
    phase = 1.0
    for a, b in zip("XZ", right):
        phase *= loaded(a, b)[0] * scale
    assert (product.op, product.qbits) == result
    assert product.coeff == phase * 2.0 * 3 and type(product.coeff) is type(phase * 2.0 * 3)


# --- __init__ run again on an existing term --------------------------------------------------------------

class SubTerm(Term):
    pass


@pytest.mark.parametrize("cls", [Term, SubTerm])
def test_init_again_starts_with_the_placeholders(cls):
    t = cls(1.0, "XZ", [0, 1])
    old_holder = t._coeff
    with pytest.raises(TypeError):
        t.__init__("not a number", "Y", [2])
    assert (t._coeff, t.op, t.qbits) == (None, None, None)
    qs = [3, 4]
    t.__init__(2.5, "YI", qs, False)
    assert (t.coeff, t.op, t.qbits, t._do_validity_check) == (2.5, "YI", qs, False)
    assert t.qbits is qs and t._coeff is not old_holder
    assert list(vars(t)) == ["_coeff", "op", "qbits", "_do_validity_check"]


def test_init_again_is_the_same_for_a_term_and_a_subclass():
    import numbers

    def run(cls):
        t = cls(1.0, "XZ", [0, 1])
        seen = []

        class Probe(numbers.Number):
            """A number whose type check (the ABC reads its __class__) shows what the term holds meanwhile."""

            @property
            def __class__(self):
                seen.append((t._coeff, t.op, t.qbits))
                return Probe

        t.__init__(Probe(), "Z", [5])
        return seen, (t.op, t.qbits)

    seen, fields = run(Term)
    assert seen and set(seen) == {(None, None, None)} and fields == ("Z", [5])
    assert run(SubTerm) == (seen, fields)


# --- a replaced Term.to_matrix ----------------------------------------------------------------------------

@pytest.mark.parametrize("owner, name", [
    (Term, "to_matrix"), (Term, "is_spin"), (np, "kron"), (np, "eye"), (sp, "kron"), (sp, "identity"),
    (functools, "reduce"),
], ids=lambda v: getattr(v, "__name__", v))
def test_what_the_matrix_kernel_stands_in_for_is_called_when_replaced(monkeypatch, owner, name):
    obs = Observable(2, pauli_terms=[Term(1.0, "X", [0]), Term(0.5, "ZZ", [0, 1])], constant_coeff=0.25)
    expected = 0.25 * np.eye(4) + np.kron(X, I2) + 0.5 * np.kron(Z, Z)
    calls = []
    loaded = getattr(owner, name)

    def spy(*args, **kwargs):
        calls.append(name)
        return loaded(*args, **kwargs)

    monkeypatch.setattr(owner, name, spy)
    for sparse in (True, False):
        calls.clear()
        m = obs.to_matrix(sparse=sparse)
        assert np.allclose(m.toarray() if sparse else m, expected)
        if owner is Term:
            assert len(calls) == 2      # once per term
        elif sparse == (owner is sp) or owner is functools:
            assert calls, sparse
    monkeypatch.undo()
    calls.clear()
    obs.to_matrix(), obs.to_matrix(sparse=False)
    assert calls == []          # the loaded ones are back, and so is the kernel


# --- a sum whose reads run ahead of its additions -----------------------------------------------------------

def terms_changed_by_a_coefficient(position):
    """a + b, where a's term at `position` has a coefficient that, when the sum reads it, gives each later
    term of a other letters, a fresh qubit list and a fresh holder (the old ones kept alive, unchanged: a
    read of them would give a valid, wrong term); the sum."""
    later = [Term(float(k + 1), ("XY", "YX", "ZZ")[k % 3], [k % 4, (k + 1) % 4]) for k in range(12)]  # 12 keys
    retired = []

    def change():
        for k, t in enumerate(later[position:]):
            retired.append((t.qbits, t._coeff))
            t.op, t.qbits, t._coeff = "ZX", [3, k % 3], TNumber(-0.5 * k)   # the first is -0.0: dropped

    hook = hooked(0.25, "X", [0], change, budget=0)
    a = Observable(4, pauli_terms=later[:position] + [hook] + later[position:])
    b = Observable(4, pauli_terms=[Term(2.0, "ZX", [3, 0]), Term(1.0, "XY", [0, 1])])
    hook._coeff.budget = 1
    return a + b


@pytest.mark.parametrize("position", [0, 3, 6])
def test_sum_reads_terms_as_a_coefficient_left_them(position):
    def shown(obs):
        return [(t.op, list(t.qbits), repr(t.coeff)) for t in obs.terms], repr(obs.constant_coeff)

    got = shown(terms_changed_by_a_coefficient(position))
    with fast_paths.literal():
        expected = shown(terms_changed_by_a_coefficient(position))
    assert got == expected
    assert ("ZX", [3, 0]) in [(op, qbits) for op, qbits, _ in got[0]]   # the changed terms, merged with b's


# --- qubits and letters whose comparisons change the lists -------------------------------------------------

class Q(int):
    """A qubit index whose comparison `hooked` (a method name) first runs Q.action (once)."""

    action = None
    hooked = "__gt__"

    def _run(self, name):
        if name == Q.hooked and Q.action:
            action, Q.action = Q.action, None
            action()

    def __gt__(self, other):
        self._run("__gt__")
        return int(self) > int(other)

    def __eq__(self, other):
        self._run("__eq__")
        return int(self) == int(other)

    __hash__ = int.__hash__


def test_perm_sign_reads_each_item_afresh():
    # compare_operators of terms with letters outside I, X, Y, Z counts inversions with >: emptying the
    # list midway makes the literal loop's next read fail.
    qs = [Q(2), Q(0), Q(1)]
    a = Term(1, "ABC", qs, False)
    b = Term(1, "BCA", [Q(0), Q(1), Q(2)], False)
    assert a.compare_operators(b) == 1          # two inversions on each side
    Q.hooked, Q.action = "__gt__", qs.clear
    with pytest.raises(IndexError):
        a.compare_operators(b)


def test_commute_with_a_list_emptied_midway():
    qs = [Q(0), Q(1)]
    a = Term(1.0, "XZ", qs)
    Q.hooked, Q.action = "__eq__", qs.clear
    # Whatever the point at which the list empties, the answer is a bool or a Python error.
    try:
        result = a.commute(Term(1.0, "XZ", [0, 1]))
    except (ValueError, IndexError):
        pass
    else:
        assert result in (True, False)


# --- anything else: no crash, a Python exception or a result ------------------------------------------------

def pool_terms(obs):
    """The Terms an observable's pool holds, whatever its `terms` says."""
    return [element._term for element in Observable.terms.fget(obs)]


def actions(obs, plain):
    """What a coefficient does when read, given the observable that holds it."""
    def term():
        held = pool_terms(obs)
        return held[0] if held else Term(1.0, "X", [0])

    return {
        "clear the list": lambda: obs.kept.clear(),
        "grow the list": lambda: obs.kept.append(Term(1.0, "Y", [1])),
        "add a term": lambda: obs.add_term(Term(1.0, "Y", [1])),
        "replace the terms": lambda: obs.set_terms([Term(2.0, "Z", [0])]),
        "shift the qubits": lambda: obs.shift_qbits(0),
        "empty a qubit list": lambda: term().qbits.clear(),
        "lengthen a qubit list": lambda: term().qbits.append(1),
        "change the letters": lambda: setattr(term(), "op", "ZZZ"),
        "read the matrix": lambda: obs.to_matrix(),
        "multiply": lambda: obs * plain,
        "collect": gc.collect,
    }


def operations(obs, plain, term):
    other = Term(0.5, "ZX", [0, 1])
    return [
        lambda: obs.to_matrix(), lambda: obs.to_matrix(sparse=False), lambda: obs.get_diag_term(),
        lambda: plain * obs, lambda: obs * plain, lambda: obs * obs, lambda: obs * 2, lambda: 2j * obs,
        lambda: obs / 4, lambda: obs + plain, lambda: plain + obs, lambda: obs - plain, lambda: plain - obs,
        lambda: obs + 1, lambda: 1 - obs, lambda: -obs, lambda: obs ^ plain, lambda: plain ^ obs,
        lambda: obs | plain, lambda: obs.dag(), lambda: obs.conj(), lambda: obs.transpose(),
        lambda: str(obs), lambda: repr(obs), lambda: obs == plain, lambda: copy.deepcopy(obs),
        lambda: obs.get_variables(), lambda: obs(), lambda: obs.shift_qbits(1),
        lambda: dill.loads(dill.dumps(obs)), lambda: obs.to_thrift(),
        lambda: plain.__iadd__(obs), lambda: plain.__isub__(obs),
        lambda: term * other, lambda: other * term, lambda: term.commute(other),
        lambda: term.compare_operators(other), lambda: term.to_matrix(3), lambda: copy.deepcopy(term),
        lambda: hash(term), lambda: term == other,
    ]


class Bomb:
    """Cyclic garbage whose finalizer runs `action` and leaves another such bomb, `fuse` times in all: with
    the collector run at every allocation, the action runs at any allocation of an operation, inside its
    fast paths too."""

    def __init__(self, action, fuse):
        self.action, self.fuse, self.me = action, fuse, self

    def __del__(self):
        if self.fuse > 0:
            Bomb(self.action, self.fuse - 1)
            self.action()


@contextlib.contextmanager
def collector_at_every_allocation():
    thresholds = gc.get_threshold()
    gc.set_threshold(1, 1, 1)
    try:
        yield
    finally:
        gc.set_threshold(*thresholds)


@pytest.mark.parametrize("action", list(actions(None, None)))
@pytest.mark.parametrize("kind", ["Observable", "Kept"])
@pytest.mark.parametrize("via", ["coefficient", "finalizer"])
def test_operations_survive_meddling(via, kind, action):
    for k in range(len(operations(None, None, None))):
        plain = Observable(2, pauli_terms=[Term(1.0, "Y", [1]), Term(-0.5, "XZ", [0, 1])], constant_coeff=2.0)
        obs = Observable(2, constant_coeff=0.5) if kind == "Observable" else Kept(2, constant_coeff=0.5)
        obs.kept = []
        hook = actions(obs, plain)[action]
        if via == "coefficient":
            term = hooked(2.0, "XY", [0, 1], hook, budget=0)
            held = (term, Term(3.0, "Z", [1]), hooked(1j, "Y", [0], hook, budget=0))
        else:
            term = Term(2.0, "XY", [0, 1])
            held = (term, Term(3.0, "Z", [1]), Term(1j, "Y", [0]))
        for t in held:
            obs.kept.append(t)
            obs.add_term(t)
        try:
            if via == "coefficient":
                for t in held[::2]:
                    t._coeff.budget = 3     # armed once the observable is made
                operations(obs, plain, term)[k]()
            else:
                with collector_at_every_allocation():
                    Bomb(hook, 6)
                    operations(obs, plain, term)[k]()
        except Exception:
            pass
    gc.collect()
    a = Observable(2, pauli_terms=[Term(1.0, "X", [0]), Term(0.5, "ZY", [0, 1])], constant_coeff=0.25)
    assert np.allclose(dense(a * a), dense(a) @ dense(a))


# --- cycles through terms and holders ----------------------------------------------------------------------

class Marker:
    pass


class Marked(float):
    """A plain number otherwise, but it can hold a reference."""


def cycle_through_qubit_list(obs):
    t = pool_terms(obs)[0]
    m = Marker()
    t.qbits.append(m)
    m.obs = obs


def cycle_through_holder(obs):
    t = pool_terms(obs)[0]
    v = Marked(1.0)
    t.coeff = v
    v.obs = obs


def cycle_through_holder_dict(obs):
    t = pool_terms(obs)[0]
    t._coeff.note = obs


@pytest.mark.parametrize("make", [
    lambda: Observable(2, pauli_terms=[Term(1.0, "X", [0]), Term(2.0, "Z", [1])]),
    lambda: Observable(2, pauli_terms=[Term(1.0, "X", [0])]) * Observable(2, pauli_terms=[Term(2.0, "Z", [1])]),
    lambda: Observable(2, pauli_terms=[Term(1.0, "X", [0])]) + Observable(2, pauli_terms=[Term(2.0, "Z", [1])]),
    lambda: dill.loads(dill.dumps(Observable(2, pauli_terms=[Term(1.0, "X", [0])]))),
    lambda: Observable(1, matrix=np.array([[0, 1], [1, 0]])),
], ids=["constructed", "product", "sum", "loaded", "from a matrix"])
@pytest.mark.parametrize("close", [cycle_through_qubit_list, cycle_through_holder, cycle_through_holder_dict],
                         ids=["qubit list", "holder value", "holder attribute"])
def test_cycles_through_terms_and_holders_are_collected(make, close):
    obs = make()
    close(obs)
    probe = weakref.ref(obs)
    del obs
    gc.collect()
    assert probe() is None

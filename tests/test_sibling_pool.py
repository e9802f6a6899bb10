"""The term pool, pool elements, hash_term and term_equality, on a stand-in Term.

Every test runs twice: on the pure-Python pool of term_utils (the reference) and on the
C++ pool of tolva.core.wrappers._term_pool, which term_utils exports when it imports.
The stand-in behaves as the extension's Term does where the pool can tell: a Thrift
Term record holding a TNumber, the coeff property, __deepcopy__ keeping the class,
hash and == through term_utils, shift_qbits replacing the qubit list.
"""

import copy
import gc
import numbers
import pickle
import weakref
from types import SimpleNamespace

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from tolva.comm.observable.ttypes import Term as TTerm
from tolva.core.variables import Variable
from tolva.core.wrappers import _term_pool, term_utils
from tolva.core.wrappers.number import TNumber

from leakcheck import assert_no_leak


class StandInTerm(TTerm):
    def __init__(self, coeff, op, qbits):
        super().__init__(_coeff=TNumber(coeff), op=op, qbits=qbits)

    @property
    def coeff(self):
        return self._coeff.get_value()

    @coeff.setter
    def coeff(self, value):
        self._coeff.update_value(value)

    def __deepcopy__(self, memo=None):
        new = TTerm(_coeff=TNumber(self.coeff), op=self.op[:], qbits=self.qbits.copy())
        new.__class__ = self.__class__
        if memo is not None:
            memo[id(self)] = new
        return new

    def __hash__(self):
        return term_utils.hash_term(self)

    def __eq__(self, other):
        return term_utils.term_equality(self, other)

    def shift_qbits(self, offset):
        self.qbits = [q + offset for q in self.qbits]

    def is_diag(self):
        return set(self.op) <= {"I", "Z"}


T = StandInTerm
a, b = Variable("a"), Variable("b")


class ReadAsZZ(str):
    """Letters whose iteration (what joining them reads) is not their characters."""

    def __iter__(self):
        return iter("ZZ")

PYTHON = SimpleNamespace(name="python", TermPool=term_utils._PyTermPool, PoolTerm=term_utils._PyPoolTerm,
                         TermDict=term_utils._PyTermDict, hash_term=term_utils._py_hash_term,
                         term_equality=term_utils._py_term_equality)
NATIVE = SimpleNamespace(name="native", TermPool=_term_pool.TermPool, PoolTerm=_term_pool.PoolTerm,
                         TermDict=_term_pool.TermDict, hash_term=_term_pool.hash_term,
                         term_equality=_term_pool.term_equality)


@pytest.fixture(params=[PYTHON, NATIVE], ids=lambda impl: impl.name)
def impl(request):
    return request.param


def content(pool):
    """[(op, qbits, coeff)] of the stored terms, in pool order."""
    return [(t.op, list(t.qbits), t.coeff) for t in pool.get_dict()]


def test_public_names_are_the_native_ones():
    assert term_utils.TermPool is _term_pool.TermPool and term_utils.PoolTerm is _term_pool.PoolTerm
    assert term_utils.TermDict is _term_pool.TermDict
    assert term_utils.hash_term is _term_pool.hash_term and term_utils.term_equality is _term_pool.term_equality
    assert {"TermPool", "TermDict", "PoolTerm", "hash_term", "term_equality"} <= set(term_utils.__all__)


# --- operator keys: what merges ------------------------------------------------------

@pytest.mark.parametrize("first, second, merged", [
    (T(1, "XZ", [0, 2]), T(2, "ZX", [2, 0]), True),           # spin: any qubit order
    (T(1, "XZ", [0, 2]), T(2, "XIZ", [0, 1, 2]), True),       # identity letters ignored
    (T(1, "XYZ", [4, 1, 2]), T(2, "YZX", [1, 2, 4]), True),
    (T(1, "XZ", [0, 2]), T(2, "ZX", [0, 2]), False),          # other letters on the qubits
    (T(1, "XZ", [0, 2]), T(2, "XZ", [0, 3]), False),
    (T(1, "AX", [0, 1]), T(2, "XA", [1, 0]), False),          # not spin: exact operator
    (T(1, "AX", [0, 1]), T(2, "AX", [0, 1]), True),
    (T(1, "AI", [0, 1]), T(2, "A", [0]), False),
    (T(1, "ZX", [1, 1]), T(2, "XZ", [1, 1]), False),          # repeated qubit keeps letter order
    (T(1, "XZ", [0, 2]), T(2, list("ZX"), (2, 0)), True),     # letters as a list, qubits as a tuple
    (T(1, "X", [np.int64(3)]), T(2, "X", [3]), True),         # integer types alike
    (T(1, "XIZ", [0, 1]), T(2, "X", [0]), True),              # unequal lengths: the key truncates
    (T(1, "XY", ["a", "b"]), T(2, "YX", ["b", "a"]), True),   # qubits that are not integers
    (T(1, "X", [2 ** 50]), T(2, "X", [2 ** 50]), True),       # beyond the native range
    (T(1, "X", [-3]), T(2, "X", [-3]), True),
    (T(1, ReadAsZZ("XY"), [0, 1]), T(2, "ZZ", [0, 1]), True),  # a str subclass is joined, as any iterable
])
def test_merging_follows_operator(impl, first, second, merged):
    pool = impl.TermPool.from_terms([first, second])
    assert len(pool.view()) == (1 if merged else 2)
    if merged:
        assert pool.view()[0].coeff == 3
    assert (impl.hash_term(first) == impl.hash_term(second)) if merged else True
    assert bool(impl.term_equality(first, T(first.coeff, second.op, second.qbits))) is merged


def test_integer_and_float_qubits():
    """A documented difference: the C++ keys are integers, so 1.0 is not qubit 1 there."""
    terms = [T(1, "X", [1]), T(2, "X", [1.0])]
    assert len(PYTHON.TermPool.from_terms(terms).view()) == 1
    assert len(NATIVE.TermPool.from_terms(terms).view()) == 2


letters = st.sampled_from("IXYZA")
qubit = st.one_of(st.integers(-3, 8), st.just(2 ** 45), st.just(-(2 ** 45)), st.booleans(),
                  st.integers(0, 5).map(np.int64), st.sampled_from([0.5, 2.0, "q"]))


@settings(max_examples=400, deadline=None, database=None)
@given(st.lists(letters, max_size=7), st.lists(qubit, max_size=7), st.booleans())
def test_native_keys_are_the_reference_keys(ops, qubits, as_list):
    op = ops if as_list else "".join(ops)
    if len(qubits) > len(ops):
        qubits = qubits[:len(ops) + 1]                     # some unequal lengths, not only those
    try:
        expected = term_utils._operator_key(op, qubits)
    except TypeError:                                      # mixed qubit types that do not order
        with pytest.raises(TypeError):
            _term_pool.operator_key(op, qubits)
        return
    assert _term_pool.operator_key(op, qubits) == expected
    assert _term_pool.operator_key(op, tuple(qubits)) == expected


# --- pool rules ------------------------------------------------------------------------

def test_merge_stores_new_term_in_place_and_leaves_given_terms_alone(impl):
    x0, z1, x0b, y2 = T(1.0, "X", [0]), T(2.0, "Z", [1]), T(0.5, "X", [0]), T(1j, "Y", [2])
    pool = impl.TermPool.from_terms([x0, z1, x0b, y2])
    assert content(pool) == [("X", [0], 1.5), ("Z", [1], 2.0), ("Y", [2], 1j)]
    stored = list(pool.get_dict())
    assert stored[0] is not x0 and stored[0] is not x0b and type(stored[0]) is T
    assert stored[1] is z1 and stored[2] is y2            # unmerged terms are stored as given
    assert (x0.coeff, x0b.coeff) == (1.0, 0.5)


def test_zero_coefficients_and_identity_terms(impl):
    pool = impl.TermPool.from_terms([T(1, "X", [0]), T(0, "Y", [1]), T(0.0j, "Z", [2]),
                                     T(2, "", []), T(0.5, "II", [0, 3]), T(3, "Z", [4])])
    assert content(pool) == [("X", [0], 1), ("Z", [4], 3)]
    assert pool.coeff == 2.5
    pool.add_term(T(-1, "X", [0]))                      # sums to exact zero: removed
    assert content(pool) == [("Z", [4], 3)]
    pool.add_term(T(4, "X", [0]))                       # comes back at the end
    assert content(pool) == [("Z", [4], 3), ("X", [0], 4)]
    pool.add_term(T(a, "Y", [1]))
    pool.add_term(T(b, "Y", [1]))                       # a + b is not a number: kept
    assert content(pool) == [("Z", [4], 3), ("X", [0], 4), ("Y", [1], a + b)]
    pool.add_term(T(-(a + b), "Y", [1]))                # cancels to the number 0
    assert [t.op for t in pool.get_dict()] == ["Z", "X"]
    pool.add_term(T(a, "Y", [1]))
    pool.add_term(T(1e-300, "Z", [4]))
    assert len(pool.view()) == 3
    pool.add_term(T(np.float64(0.0), "X", [5]))         # a numpy zero is a zero too
    pool.add_term(T(True, "X", [6]))                    # True is not 0
    assert [t.qbits for t in pool.get_dict()][-1] == [6]


def test_constant_and_none_state(impl):
    pool = impl.TermPool()
    assert pool.coeff == 0 and type(pool.coeff) is int and not pool.is_none() and pool.view() == []
    pool.set_coeff(a)
    assert pool.coeff is a
    pool.coeff = 2
    assert pool.coeff == 2
    assert impl.TermPool(is_none=True).is_none() and impl.TermPool(is_none=True).view() is None
    assert impl.TermPool(True).is_none() and not impl.TermPool(is_none=0).is_none()
    pool = impl.TermPool.from_terms(iter([T(1, "X", [0])]))
    pool.set_to_none()
    assert pool.is_none() and pool._is_none is True and pool.view() is None and list(pool.get_dict()) == []
    pool.add_term(T(2, "Z", [1]))                       # a term list again
    assert not pool.is_none() and content(pool) == [("Z", [1], 2)]
    pool._is_none = True                                # the extension assigns it directly
    assert pool.view() is None


@pytest.mark.parametrize("call, error", [
    (lambda P: P.TermPool(1, 2), TypeError),
    (lambda P: P.TermPool(nothing=1), TypeError),
    (lambda P: P.PoolTerm(), TypeError),
    (lambda P: P.TermPool().add_term(object()), AttributeError),
    (lambda P: P.TermPool().add_term(SimpleNamespace(op="X", qbits=5, coeff=1)), TypeError),
    (lambda P: P.TermPool.from_terms(5), TypeError),
])
def test_errors(impl, call, error):
    with pytest.raises(error):
        call(impl)


def test_subclass_keeps_its_own_add_term(impl):
    class Counting(impl.TermPool):
        def add_term(self, term):
            self.calls = getattr(self, "calls", 0) + 1
            super().add_term(term)

    pool = Counting.from_terms([T(1, "X", [0]), T(1, "X", [0]), T(1, "Y", [0])])
    assert type(pool) is Counting and pool.calls == 3 and content(pool) == [("X", [0], 2), ("Y", [0], 1)]
    assert type(copy.deepcopy(pool)) is Counting and copy.deepcopy(pool) == pool


# --- pool elements and the TermDict ---------------------------------------------------

def test_elements_forward_to_stored_terms(impl):
    x = T(1.0, "X", [0])
    pool = impl.TermPool.from_terms([x, T(2.0, "ZZ", [1, 2])])
    view = pool.view()
    el = view[0]
    assert type(el) is impl.PoolTerm and el._term is x and type(view) is list and view is not pool.view()
    assert (el.coeff, el.op, el.qbits) == (1.0, "X", [0])
    assert el.is_diag() is False and view[1].is_diag() is True
    assert str(el) == str(x) and repr(el) == repr(x)
    assert el == T(1.0, "X", [0]) and el != T(2.0, "X", [0]) and hash(el) == hash(x)
    el.coeff = 5
    assert x.coeff == 5 and x._coeff is el._term._coeff
    el.qbits = [3]
    assert x.qbits == [3]
    dup = copy.deepcopy(el)
    assert type(dup) is T and dup is not x and dup == x
    assert pickle.loads(pickle.dumps(el))._term == x
    with pytest.raises(AttributeError):
        el.no_such_member
    with pytest.raises(AttributeError):
        el.__no_such_special__


@pytest.mark.parametrize("wrapped", [False, True], ids=["loaded deepcopy", "replaced deepcopy"])
def test_element_deep_copies_share_the_callers_memo(impl, wrapped, monkeypatch):
    # An element copies as its term does, through the caller's memo: one copy per original, and the
    # memo keeps the originals alive, whether copy.deepcopy is the standard function or a wrapper.
    if wrapped:
        loaded = copy.deepcopy
        monkeypatch.setattr(copy, "deepcopy", lambda x, memo=None: loaded(x, memo))
    x = T(1.0, "X", [0])
    el = impl.TermPool.from_terms([x]).view()[0]
    memo = {}
    first, second, third = copy.deepcopy([el, x, el], memo)
    assert first is second is third and type(first) is T and first == x and first is not x
    assert memo[id(x)] is first and x in memo[id(memo)]
    assert copy.deepcopy(el, {id(x): "held"}) == "held"


def test_element_products_unwrap_both_sides(impl):
    class Factor:
        def __init__(self, name):
            self.name = name

        def __mul__(self, other):
            return (self.name, getattr(other, "name", other))

        def __rmul__(self, other):
            return (getattr(other, "name", other), self.name)

    left, right = impl.PoolTerm(Factor("l")), impl.PoolTerm(Factor("r"))
    assert left * right == ("l", "r") and left * 3 == ("l", 3) and 3 * right == (3, "r")


def test_view_stays_valid_while_pools_change(impl):
    first = T(1, "X", [0])
    pool = impl.TermPool.from_terms([first])
    view = pool.view()
    other = impl.TermPool.from_terms(view)              # elements are accepted like terms
    assert next(iter(other.get_dict())) is first
    pool.add_term(T(2, "X", [0]))
    pool.add_term(T(1, "Z", [1]))
    assert view[0]._term is first and first.coeff == 1 and len(view) == 1
    assert [el.coeff for el in pool.view()] == [3, 1]


def test_dict_is_a_mapping_from_keys_to_elements(impl):
    terms = [T(k + 1, "Z", [k]) for k in range(4)] + [T(1, "XY", [5, 4])]
    pool = impl.TermPool.from_terms(terms)
    d = pool.get_dict()
    assert list(pool._dict) == terms and list(d) == terms and d is pool._dict
    keys = [("Z", (0,)), ("Z", (1,)), ("Z", (2,)), ("Z", (3,)), ("YX", (4, 5))]
    assert list(d.keys()) == keys and len(d) == 5
    assert [el._term for el in d.values()] == terms and [k for k, _ in d.items()] == keys
    assert d[("YX", (4, 5))]._term is terms[4] and d.get(("Z", (2,)))._term is terms[2]
    assert ("Z", (9,)) not in d and ("Z", (0,)) in d and d.get(("Z", (9,)), 7) == 7
    with pytest.raises(KeyError):
        d[("Z", (9,))]
    assert isinstance(d, impl.TermDict) and len(impl.TermDict()) == 0


def test_changing_the_dict_while_iterating_it(impl):
    pool = impl.TermPool.from_terms([T(1, "X", [0]), T(1, "X", [1])])
    with pytest.raises(RuntimeError):
        for term in pool.get_dict():
            pool.add_term(T(1, "Z", [term.qbits[0] + 5]))


def test_shifted_terms_are_found_again(impl):
    pool = impl.TermPool.from_terms([T(1, "XZ", [0, 1]), T(2, "Y", [2])])
    for term in pool.get_dict():                        # as Observable.shift_qbits once did
        term.shift_qbits(3)
    pool.add_term(T(1, "XZ", [3, 4]))
    pool.add_term(T(1, "XZ", [0, 1]))
    assert content(pool) == [("XZ", [3, 4], 2), ("Y", [5], 2), ("XZ", [0, 1], 1)]


def test_term_shifted_through_another_pool(impl):
    shared = T(1, "X", [0])
    mine, theirs = impl.TermPool.from_terms([shared]), impl.TermPool.from_terms([shared])
    for term in theirs.get_dict():
        term.shift_qbits(1)
    mine.add_term(T(5, "X", [0]))                       # must not merge into X on qubit 1
    mine.add_term(T(7, "X", [1]))
    assert sorted(content(mine), key=str) == sorted([("X", [0], 5), ("X", [1], 8)], key=str)
    assert shared.coeff == 1


def test_changes_made_through_elements_are_seen_after_iteration(impl):
    pool = impl.TermPool.from_terms([T(1, "X", [0]), T(2, "Y", [1]), T(3, "Z", [2])])
    for term in pool.get_dict():
        if term.op == "Y":
            term.coeff = 0                              # dropped by the next add_term
        if term.op == "Z":
            term.op, term.qbits = "X", [0]              # now shares the first term's key
    pool.add_term(T(1, "Y", [7]))
    assert content(pool) == [("X", [0], 4), ("Y", [7], 1)]


# --- what the pool hands out -----------------------------------------------------------

def kept_by_deepcopy(pool):
    """The originals a deep copy's memo keeps alive."""
    memo = {}
    copy.deepcopy(pool, memo)
    return [t for t in memo[id(memo)] if isinstance(t, T)]


def reduced(pool):
    """The terms in what pickling the pool takes from it."""
    state = pool.__reduce_ex__(2)[2]
    return list(state[1]) if isinstance(state, tuple) else [el._term for el in dict.values(state["_dict"])]


HAND_OUTS = {
    "view": lambda pool: [el._term for el in pool.view()],
    "iteration": lambda pool: list(pool.get_dict()),
    "values": lambda pool: [el._term for el in pool.get_dict().values()],
    "items": lambda pool: [el._term for _, el in pool.get_dict().items()],
    "getitem": lambda pool: [pool.get_dict()[k]._term for k in list(pool.get_dict().keys())],
    "get": lambda pool: [pool.get_dict().get(k)._term for k in list(pool.get_dict().keys())],
    "deepcopy memo": kept_by_deepcopy,
    "pickling": reduced,
}


@pytest.mark.parametrize("route", HAND_OUTS)
def test_terms_handed_out_hold_their_value(impl, route):
    """Merges never change a term once anything outside the pool can reach it, and what is handed
    out carries every merge made before."""
    pool = impl.TermPool.from_terms([T(1, "X", [0]), T(2, "X", [0]), T(4, "X", [0]), T(1, "Y", [1]),
                                     T(1.5, "Y", [1]), T(a, "Z", [2]), T(1, "Z", [2])])
    handed = HAND_OUTS[route](pool)
    assert [(t.op, t.coeff) for t in handed][:3] == [("X", 7), ("Y", 2.5), ("Z", a + 1)]
    pool.add_term(T(8, "X", [0]))
    pool.add_term(T(1, "Y", [1]))
    pool.add_term(T(1, "Z", [2]))
    assert [(t.op, t.coeff) for t in handed][:3] == [("X", 7), ("Y", 2.5), ("Z", a + 1)]
    assert content(pool) == [("X", [0], 15), ("Y", [1], 3.5), ("Z", [2], a + 1 + 1)]


def test_every_read_sees_the_merged_coefficients(impl):
    terms = [T(1, "X", [0]), T(2, "X", [0]), T(0.5, "Y", [1]), T(0.25, "Y", [1])]
    pool = impl.TermPool.from_terms(terms)
    expected = impl.TermPool()
    for term in (T(3, "X", [0]), T(0.75, "Y", [1])):
        expected.add_term(term)
    assert pool == expected and expected == pool
    assert pool != impl.TermPool.from_terms(terms[:3])
    assert "TNumber(3)" in repr(pool) and "TNumber(0.75)" in repr(pool)
    assert pickle.loads(pickle.dumps(impl.TermPool.from_terms(terms))) == expected
    assert copy.deepcopy(impl.TermPool.from_terms(terms)) == expected
    assert [el.coeff for el in impl.TermPool.from_terms(terms).get_dict().values()] == [3, 0.75]


# --- equality, copies, hashing ----------------------------------------------------------

def pool_of(impl, *terms, coeff=0):
    pool = impl.TermPool.from_terms(terms)
    pool.set_coeff(coeff)
    return pool


@pytest.mark.parametrize("left, right, equal", [
    (lambda P: pool_of(P, T(1, "X", [0]), T(2, "Z", [1])), lambda P: pool_of(P, T(2, "Z", [1]), T(1, "X", [0])), True),
    (lambda P: pool_of(P, T(1, "XZ", [0, 1])), lambda P: pool_of(P, T(1, "ZX", [1, 0])), True),
    (lambda P: pool_of(P, T(1, "X", [0])), lambda P: pool_of(P, T(1 + 1e-9, "X", [0])), True),
    (lambda P: pool_of(P, T(1, "X", [0])), lambda P: pool_of(P, T(1 + 1e-3, "X", [0])), False),
    (lambda P: pool_of(P, T(1e-9, "X", [0])), lambda P: pool_of(P), False),
    (lambda P: pool_of(P, T(1, "X", [0])), lambda P: pool_of(P, T(1, "Y", [0])), False),
    (lambda P: pool_of(P, coeff=0.5), lambda P: pool_of(P, coeff=0.5 + 1e-12), True),
    (lambda P: pool_of(P, coeff=0.5), lambda P: pool_of(P, coeff=0.6), False),
    (lambda P: pool_of(P, T(2 * a, "X", [0])), lambda P: pool_of(P, T(a * 2, "X", [0])), True),
    (lambda P: pool_of(P, T(2 * a, "X", [0])), lambda P: pool_of(P, T(2.0 * a, "X", [0])), False),
    (lambda P: pool_of(P, T(a, "X", [0])), lambda P: pool_of(P, T(1, "X", [0])), False),
    (lambda P: pool_of(P, coeff=a), lambda P: pool_of(P, coeff=a), True),
    (lambda P: pool_of(P, coeff=a), lambda P: pool_of(P, coeff=0), False),
    (lambda P: pool_of(P, T(2 ** 70, "X", [0])), lambda P: pool_of(P, T(2 ** 70, "X", [0])), True),
    (lambda P: P.TermPool(is_none=True), lambda P: P.TermPool(is_none=True), True),
    (lambda P: P.TermPool(is_none=True), lambda P: P.TermPool(), False),
])
def test_pool_equality(impl, left, right, equal):
    assert (left(impl) == right(impl)) is equal and (right(impl) == left(impl)) is equal
    assert (left(impl) != right(impl)) is not equal


def test_pool_is_not_equal_to_other_objects(impl):
    assert impl.TermPool().__eq__(0) is NotImplemented and impl.TermPool() != 0
    with pytest.raises(TypeError):
        hash(impl.TermPool())


def test_deep_copy_is_independent_and_equal(impl):
    pool = pool_of(impl, T(1, "X", [0]), T(a, "ZZ", [1, 2]), coeff=2)
    dup = copy.deepcopy(pool)
    assert dup == pool and type(dup) is impl.TermPool
    originals, copies = list(pool.get_dict()), list(dup.get_dict())
    assert all(c is not o and c == o for c, o in zip(originals, copies))
    dup.add_term(T(1, "X", [0]))
    dup.view()[1].coeff = 3
    assert content(pool) == [("X", [0], 1), ("ZZ", [1, 2], a)]


def test_pickle_round_trip(impl):
    pool = pool_of(impl, T(1, "X", [0]), T(a, "ZY", [2, 1]), coeff=0.5)
    back = pickle.loads(pickle.dumps(pool))
    assert type(back) is impl.TermPool and back == pool and content(back) == content(pool)
    none = pickle.loads(pickle.dumps(impl.TermPool(is_none=True)))
    assert none.is_none() and none.view() is None


def test_term_equality_and_hash(impl):
    t = T(2, "XZ", [0, 1])
    assert impl.term_equality(t, T(2.0, "ZX", [1, 0])) is True
    assert impl.term_equality(t, T(3, "XZ", [0, 1])) is False
    assert impl.term_equality(t, object()) is NotImplemented
    assert impl.term_equality(T(float("nan"), "X", [0]), T(float("nan"), "X", [0])) is False
    assert impl.hash_term(t) == impl.hash_term(T(9, "ZIX", [1, 5, 0])) and isinstance(impl.hash_term(t), int)
    assert len({t, T(2, "ZX", [1, 0]), T(2, "XZ", [0, 2])}) == 2


# --- properties: the pool is the sum of its terms, and both pools agree ---------------

spin_terms = st.lists(
    st.tuples(st.integers(-2, 2),
              st.dictionaries(st.integers(0, 3), st.sampled_from("IXYZ"), max_size=3)),
    max_size=25)


@settings(max_examples=150, deadline=None, database=None)
@given(spin_terms)
def test_pool_holds_the_sum_of_its_terms(items):
    for impl in (PYTHON, NATIVE):
        expected, constant = {}, 0
        terms = []
        for coeff, letters in items:
            qubits = list(letters)
            terms.append(T(coeff, "".join(letters[q] for q in qubits), qubits))
            support = frozenset((q, l) for q, l in letters.items() if l != "I")
            if support:
                expected[support] = expected.get(support, 0) + coeff
            else:
                constant += coeff
        before = [(t.op, list(t.qbits), t.coeff) for t in terms]
        pool = impl.TermPool.from_terms(terms)
        got = {frozenset((q, l) for q, l in zip(t.qbits, t.op) if l != "I"): t.coeff for t in pool.get_dict()}
        assert got == {k: v for k, v in expected.items() if v != 0}
        assert pool.coeff == constant
        assert [(t.op, list(t.qbits), t.coeff) for t in terms] == before
        assert pool == impl.TermPool.from_terms(reversed(terms))


coefficients = st.one_of(st.integers(-2, 2), st.sampled_from([0.5, -0.5, 1j, -1j, 0.0]),
                         st.sampled_from([a, -a, 2 * b]))
operations = st.lists(st.one_of(
    st.tuples(st.just("add"), coefficients,
              st.lists(st.tuples(st.integers(0, 4), st.sampled_from("IXYZ")), max_size=4)),
    st.tuples(st.just("shift"), st.integers(0, 30), st.integers(1, 3)),   # through the TermDict, in place
    st.tuples(st.just("view"), st.just(0), st.just(0)),
    st.tuples(st.just("none"), st.just(0), st.just(0)),
), max_size=40)


@settings(max_examples=300, deadline=None, database=None)
@given(operations)
def test_both_pools_agree(ops):
    pools = reference, native = [PYTHON.TermPool(), NATIVE.TermPool()]
    for kind, x, y in ops:
        for pool in pools:
            if kind == "add":                           # unsorted and repeated qubits, identity letters
                pool.add_term(T(x, "".join(l for _, l in y), [q for q, _ in y]))
            elif kind == "shift":
                terms = list(pool.get_dict())
                if terms:
                    terms[x % len(terms)].shift_qbits(y)
            elif kind == "view":
                pool.view()
            else:
                pool.set_to_none()
        assert content(native) == content(reference)
        assert native.coeff == reference.coeff and native.is_none() == reference.is_none()
    assert [el.op for el in native.view() or []] == [el.op for el in reference.view() or []]


# --- code that runs inside add_term changes the pool --------------------------------------

class Meddler(numbers.Number):
    """A coefficient whose addition runs `action` on the pool first."""

    def __init__(self, value, action=None):
        self.value, self.action = value, action

    def __add__(self, other):
        if self.action:
            action, self.action = self.action, None
            action()
        return self.value + (other.value if isinstance(other, Meddler) else other)

    __radd__ = __add__

    def __eq__(self, other):
        return self.value == (other.value if isinstance(other, Meddler) else other)

    __hash__ = None


@pytest.mark.parametrize("meddle", [
    lambda pool: pool.set_to_none(),
    lambda pool: pool.add_term(T(1, "Z", [9])),
    lambda pool: pool.add_term(T(-1, "Z", [1])),
    lambda pool: [pool.add_term(T(1, "Y", [q])) for q in range(40)],
    lambda pool: [pool.add_term(T(-1, "Y", [q])) for q in range(40)] and pool.view(),
    lambda pool: list(pool.get_dict()),
])
def test_pool_changed_during_a_merge(meddle):
    outcomes = []
    for impl in (PYTHON, NATIVE):
        pool = impl.TermPool.from_terms([T(1, "X", [0]), T(1, "Z", [1])] + [T(1, "Y", [q]) for q in range(40)])
        pool.add_term(T(Meddler(2, lambda: meddle(pool)), "X", [0]))
        outcomes.append((content(pool), pool.coeff, pool.is_none()))
    assert outcomes[1] == outcomes[0]


# --- memory ---------------------------------------------------------------------------------

def test_cycles_through_the_pool_are_collected(impl):
    pool = impl.TermPool.from_terms([T(1, "X", [0]), T(1, "X", [0]), T(2, "Y", [1])])
    merged, given = list(pool.get_dict())
    merged.pool = pool                                  # term -> pool -> dict -> term
    given.element = pool.view()[1]                      # term -> element -> term
    pool.set_coeff(pool)                                # pool -> pool
    probes = [weakref.ref(merged), weakref.ref(given)]
    del pool, merged, given
    gc.collect()
    assert [p() for p in probes] == [None, None]


def test_no_leaks():
    terms = [T(k % 5 + 1, "XYZ"[k % 3] + "Z", [k % 7, (k + 3) % 7]) for k in range(200)]
    terms += [T(-1, "XZ", [0, 3]), T(1, "", []), T(a, "YI", [2, 5])]

    def work():
        pool = NATIVE.TermPool.from_terms(terms)
        pool.view()
        list(pool.get_dict())
        pool.get_dict().items()
        dup = copy.deepcopy(pool)
        assert dup == pool
        repr(pool)
        pickle.loads(pickle.dumps(pool))
        pool.add_term(T(1, "X", [0]))
        [NATIVE.hash_term(t) for t in terms[:20]]
        pool.set_to_none()

    assert_no_leak(lambda *held: work(), tuple(terms))

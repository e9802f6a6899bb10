"""The term pool, pool elements, hash_term and term_equality, on a stand-in Term.

The stand-in behaves as the extension's Term does where the pool can tell: a
Thrift Term record holding a TNumber, the coeff property, __deepcopy__ keeping the
class, hash and == through term_utils, shift_qbits replacing the qubit list.
"""

import copy

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from tolva.comm.observable.ttypes import Term as TTerm
from tolva.core.variables import Variable
from tolva.core.wrappers import term_utils
from tolva.core.wrappers.number import TNumber
from tolva.core.wrappers.term_utils import PoolTerm, TermPool, hash_term, term_equality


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
        return hash_term(self)

    def __eq__(self, other):
        return term_equality(self, other)

    def shift_qbits(self, offset):
        self.qbits = [q + offset for q in self.qbits]

    def is_diag(self):
        return set(self.op) <= {"I", "Z"}


T = StandInTerm
a, b = Variable("a"), Variable("b")


def content(pool):
    """[(op, qbits, coeff)] of the stored terms, in pool order."""
    return [(t.op, list(t.qbits), t.coeff) for t in pool.get_dict()]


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
])
def test_merging_follows_operator(first, second, merged):
    pool = TermPool.from_terms([first, second])
    assert len(pool.view()) == (1 if merged else 2)
    if merged:
        assert pool.view()[0].coeff == 3
    assert (hash_term(first) == hash_term(second)) if merged else True
    assert bool(first == T(first.coeff, second.op, second.qbits)) is merged


def test_merge_stores_new_term_in_place_and_leaves_given_terms_alone():
    x0, z1, x0b, y2 = T(1.0, "X", [0]), T(2.0, "Z", [1]), T(0.5, "X", [0]), T(1j, "Y", [2])
    pool = TermPool.from_terms([x0, z1, x0b, y2])
    assert content(pool) == [("X", [0], 1.5), ("Z", [1], 2.0), ("Y", [2], 1j)]
    stored = list(pool.get_dict())
    assert stored[0] is not x0 and stored[0] is not x0b and type(stored[0]) is T
    assert stored[1] is z1 and stored[2] is y2            # unmerged terms are stored as given
    assert (x0.coeff, x0b.coeff) == (1.0, 0.5)


def test_zero_coefficients_and_identity_terms():
    pool = TermPool.from_terms([T(1, "X", [0]), T(0, "Y", [1]), T(0.0j, "Z", [2]),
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


def test_constant_and_none_state():
    pool = TermPool()
    assert pool.coeff == 0 and type(pool.coeff) is int and not pool.is_none() and pool.view() == []
    pool.set_coeff(a)
    assert pool.coeff is a
    assert TermPool(is_none=True).is_none() and TermPool(is_none=True).view() is None
    pool = TermPool.from_terms(iter([T(1, "X", [0])]))
    pool.set_to_none()
    assert pool.is_none() and pool._is_none is True and pool.view() is None and list(pool.get_dict()) == []
    pool.add_term(T(2, "Z", [1]))                       # a term list again
    assert not pool.is_none() and content(pool) == [("Z", [1], 2)]
    pool._is_none = True                                # the extension assigns it directly
    assert pool.view() is None


# --- pool elements ---------------------------------------------------------------------

def test_elements_forward_to_stored_terms():
    x = T(1.0, "X", [0])
    pool = TermPool.from_terms([x, T(2.0, "ZZ", [1, 2])])
    view = pool.view()
    el = view[0]
    assert type(el) is PoolTerm and el._term is x and type(view) is list and view is not pool.view()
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
    with pytest.raises(AttributeError):
        el.no_such_member


def test_view_stays_valid_while_pools_change():
    first = T(1, "X", [0])
    pool = TermPool.from_terms([first])
    view = pool.view()
    other = TermPool.from_terms(view)                   # elements are accepted like terms
    assert next(iter(other.get_dict())) is first
    pool.add_term(T(2, "X", [0]))
    pool.add_term(T(1, "Z", [1]))
    assert view[0]._term is first and first.coeff == 1 and len(view) == 1
    assert [el.coeff for el in pool.view()] == [3, 1]


def test_dict_iterates_stored_terms_in_order():
    terms = [T(k + 1, "Z", [k]) for k in range(5)]
    pool = TermPool.from_terms(terms)
    assert list(pool._dict) == terms and list(pool.get_dict()) == terms
    assert pool.get_dict() is pool._dict


def test_shifted_terms_are_found_again():
    pool = TermPool.from_terms([T(1, "XZ", [0, 1]), T(2, "Y", [2])])
    for term in pool.get_dict():                        # as Observable.shift_qbits does
        term.shift_qbits(3)
    pool.add_term(T(1, "XZ", [3, 4]))
    pool.add_term(T(1, "XZ", [0, 1]))
    assert content(pool) == [("XZ", [3, 4], 2), ("Y", [5], 2), ("XZ", [0, 1], 1)]


def test_term_shifted_through_another_pool():
    shared = T(1, "X", [0])
    mine, theirs = TermPool.from_terms([shared]), TermPool.from_terms([shared])
    for term in theirs.get_dict():
        term.shift_qbits(1)
    mine.add_term(T(5, "X", [0]))                       # must not merge into X on qubit 1
    mine.add_term(T(7, "X", [1]))
    assert sorted(content(mine), key=str) == sorted([("X", [0], 5), ("X", [1], 8)], key=str)
    assert shared.coeff == 1


# --- equality, copies, hashing ----------------------------------------------------------

def pool_of(*terms, coeff=0):
    pool = TermPool.from_terms(terms)
    pool.set_coeff(coeff)
    return pool


@pytest.mark.parametrize("left, right, equal", [
    (pool_of(T(1, "X", [0]), T(2, "Z", [1])), pool_of(T(2, "Z", [1]), T(1, "X", [0])), True),
    (pool_of(T(1, "XZ", [0, 1])), pool_of(T(1, "ZX", [1, 0])), True),
    (pool_of(T(1, "X", [0])), pool_of(T(1 + 1e-9, "X", [0])), True),
    (pool_of(T(1, "X", [0])), pool_of(T(1 + 1e-3, "X", [0])), False),
    (pool_of(T(1e-9, "X", [0])), pool_of(), False),
    (pool_of(T(1, "X", [0])), pool_of(T(1, "Y", [0])), False),
    (pool_of(coeff=0.5), pool_of(coeff=0.5 + 1e-12), True),
    (pool_of(coeff=0.5), pool_of(coeff=0.6), False),
    (pool_of(T(2 * a, "X", [0])), pool_of(T(a * 2, "X", [0])), True),
    (pool_of(T(2 * a, "X", [0])), pool_of(T(2.0 * a, "X", [0])), False),
    (pool_of(T(a, "X", [0])), pool_of(T(1, "X", [0])), False),
    (pool_of(coeff=a), pool_of(coeff=a), True),
    (pool_of(coeff=a), pool_of(coeff=0), False),
    (TermPool(is_none=True), TermPool(is_none=True), True),
    (TermPool(is_none=True), TermPool(), False),
])
def test_pool_equality(left, right, equal):
    assert (left == right) is equal and (right == left) is equal


def test_pool_is_not_equal_to_other_objects():
    assert TermPool().__eq__(0) is NotImplemented and TermPool() != 0


def test_deep_copy_is_independent_and_equal():
    pool = pool_of(T(1, "X", [0]), T(a, "ZZ", [1, 2]), coeff=2)
    dup = copy.deepcopy(pool)
    assert dup == pool and type(dup) is TermPool
    originals, copies = list(pool.get_dict()), list(dup.get_dict())
    assert all(c is not o and c == o for c, o in zip(originals, copies))
    dup.add_term(T(1, "X", [0]))
    dup.view()[1].coeff = 3
    assert content(pool) == [("X", [0], 1), ("ZZ", [1, 2], a)]


def test_term_equality_and_hash():
    t = T(2, "XZ", [0, 1])
    assert term_equality(t, T(2.0, "ZX", [1, 0])) is True
    assert term_equality(t, T(3, "XZ", [0, 1])) is False
    assert term_equality(t, object()) is NotImplemented
    assert hash_term(t) == hash_term(T(9, "ZIX", [1, 5, 0])) and isinstance(hash_term(t), int)
    assert len({t, T(2, "ZX", [1, 0]), T(2, "XZ", [0, 2])}) == 2


# --- property: the pool is the sum of its terms ----------------------------------------

spin_terms = st.lists(
    st.tuples(st.integers(-2, 2),
              st.dictionaries(st.integers(0, 3), st.sampled_from("IXYZ"), max_size=3)),
    max_size=25)


@settings(max_examples=150, deadline=None, database=None)
@given(spin_terms)
def test_pool_holds_the_sum_of_its_terms(items):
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
    pool = TermPool.from_terms(terms)
    got = {frozenset((q, l) for q, l in zip(t.qbits, t.op) if l != "I"): t.coeff for t in pool.get_dict()}
    assert got == {k: v for k, v in expected.items() if v != 0}
    assert pool.coeff == constant
    assert [(t.op, list(t.qbits), t.coeff) for t in terms] == before
    assert pool == TermPool.from_terms(reversed(terms))


def test_module_surface():
    assert {"TermPool", "hash_term", "term_equality"} <= set(dir(term_utils))

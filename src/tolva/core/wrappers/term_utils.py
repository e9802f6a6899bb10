# src/tolva/core/wrappers/term_utils.py: the term pool of observables, term hashing and equality.
"""``TermPool`` (the terms and constant of an observable), ``hash_term``, ``term_equality``.

Operator key. Terms are identified by the key of their operator:

- a spin term (letters only I, X, Y, Z) is keyed by its non-identity letters in
  ascending qubit order with those qubits: ``("XZ", (0, 2))`` for X on 0 and Z on 2,
  whether written "XZ" on [0, 2], "ZX" on [2, 0] or "XIZ" on [0, 1, 2]; qubits that
  repeat (possible with the validity check off) keep their letters' order;
- any other term (a letter outside I, X, Y, Z) by its exact ``(op, tuple(qbits))``;
- a term with no letter other than "I" has the key ``("", ())``: the identity.

The common case, no "I" and qubits already strictly ascending, is the key itself
with no sorting. ``hash_term`` hashes the key; ``term_equality`` compares keys and
coefficients with ``==``.

Pool rules. ``add_term`` keeps insertion order. A term whose key is held already is
merged: the pool stores a new term (a deep copy of the held one with the summed
coefficient) in the held term's position; it never modifies a term it was given
or holds, and stores given terms themselves (no copy). A term with a numeric
coefficient exactly zero changes nothing, and a merge that sums to exact zero
removes the entry. An identity term is added to the constant ``coeff``.

None state (an observable in Ising form has no term list): ``view()`` is None and
the pool holds no terms (``set_to_none`` drops them). ``add_term`` leaves the none
state: the pool has a term list again, starting with that term.

Storage. ``_dict`` (also ``get_dict()``) is a ``TermDict``: a mapping from operator key
to pool element whose iteration yields the stored Terms themselves, in pool order.
Code that iterates it may change the yielded terms' qubits in place (an
observable's ``shift_qbits`` does), so iterating marks the keys stale and the next
``add_term`` rebuilds them from the terms. A held term found to have changed its
operator otherwise (for instance when it also sits in another pool that shifted it)
also triggers the rebuild; changes made in place inside a qubit list are not seen.

Implementations. The public names are those of the C++ module
``tolva.core.wrappers._term_pool`` when it imports, else those of the pure-Python
implementation here (``_PyTermPool``, ``_PyTermDict``, ``_PyPoolTerm``, ``_py_hash_term``,
``_py_term_equality``), which is the reference the C++ one is tested against. Where
they differ: the C++ ``TermDict`` is a mapping, not a ``dict`` subclass; its pool
elements' ``_term`` is read-only; its keys use integers natively, so a qubit that is
not an integer (``1.0``) never matches an integer one (``1``); ``hash_term`` values
differ between the two (each is consistent with its own ``term_equality``). It also
makes fewer deep copies: a merged term it made itself and has not handed out yet takes
later merges in place, which no caller can tell from a fresh copy.
"""

import copy
import numbers
import operator

import numpy as np

from tolva.core.variables import BaseArithmetic

__all__ = ["TermPool", "TermDict", "PoolTerm", "hash_term", "term_equality"]

_lt = operator.lt
_term_of = operator.attrgetter("_term")
_first = operator.itemgetter(0)
_PLAIN_NUMBERS = (int, float, complex)
# Types no expression can be an instance of (their bases are fixed): lists of these alone skip the
# pairwise test of _all_close.
_NUMBER_TYPES = frozenset({int, float, complex, np.float64, np.complex128})


def _operator_key(op, qbits):
    """The key of a term's operator (module doc)."""
    if op.__class__ is not str:
        op = "".join(op)
    qb = tuple(qbits)
    if "I" not in op:
        n = len(qb)
        if n < 3:  # most terms: spelled out, it is twice as fast
            if n < 2 or qb[0] < qb[1]:
                return op, qb
        elif all(map(_lt, qb, qb[1:])):
            return op, qb
    if op.strip("IXYZ"):  # a letter outside the spin alphabet: exact operator
        return op, qb
    if "I" in op:
        pairs = [pair for pair in zip(qb, op) if pair[1] != "I"]
        if not pairs:
            return "", ()
    else:
        pairs = list(zip(qb, op))
    pairs.sort(key=_first)  # stable: letters on a repeated qubit keep their order
    qubits, letters = zip(*pairs)
    return "".join(letters), qubits


def _is_zero(c):
    """True for a number exactly equal to zero (never for an expression)."""
    if c.__class__ in _PLAIN_NUMBERS:
        return c == 0
    return isinstance(c, numbers.Number) and c == 0


def _py_hash_term(term):
    """Hash of the term's operator key (coefficient not included)."""
    return hash(_operator_key(term.op, term.qbits))


def _py_term_equality(term, other):
    """True when ``other`` has the same operator key and an equal (``==``) coefficient.

    NotImplemented when ``other`` has no ``op``, ``qbits`` and ``coeff``.
    """
    try:
        op, qbits, coeff = other.op, other.qbits, other.coeff
    except AttributeError:
        return NotImplemented
    return _operator_key(term.op, term.qbits) == _operator_key(op, qbits) and bool(term.coeff == coeff)


class _PyPoolTerm:
    """A pool element: stands for the stored Term ``_term`` and forwards to it.

    ``coeff``, ``op`` and ``qbits`` read and write the term; other attributes and
    methods are the term's; ``copy.deepcopy`` gives a deep copy of the term itself.
    """

    __slots__ = ("_term",)

    def __init__(self, term):
        self._term = term

    @property
    def coeff(self):
        return self._term.coeff

    @coeff.setter
    def coeff(self, value):
        self._term.coeff = value

    @property
    def op(self):
        return self._term.op

    @op.setter
    def op(self, value):
        self._term.op = value

    @property
    def qbits(self):
        return self._term.qbits

    @qbits.setter
    def qbits(self, value):
        self._term.qbits = value

    def __getattr__(self, name):
        # "_term" is missing only while unpickling; special names are not the term's business.
        if name == "_term" or name.startswith("__"):
            raise AttributeError(name)
        return getattr(self._term, name)

    def __eq__(self, other):
        return self._term == other

    def __hash__(self):
        return hash(self._term)

    def __mul__(self, other):
        return self._term * (other._term if other.__class__ is _PyPoolTerm else other)

    def __rmul__(self, other):
        return other * self._term

    def __deepcopy__(self, memo):
        return copy.deepcopy(self._term, memo)

    def __str__(self):
        return str(self._term)

    def __repr__(self):
        return repr(self._term)


class _PyTermDict(dict):
    """Operator key -> pool element, in pool order; iterating yields the stored Terms."""

    __slots__ = ("stale",)

    def __init__(self):
        super().__init__()
        self.stale = False

    def __iter__(self):
        self.stale = True  # the caller may change the terms it gets
        return map(_term_of, dict.values(self))


class _PyTermPool:
    """The terms, the constant coefficient and the none state of an observable."""

    def __init__(self, is_none=False):
        self._is_none = bool(is_none)
        self.coeff = 0
        self._dict = _PyTermDict()

    @classmethod
    def from_terms(cls, terms):
        """A pool (not none, constant 0) holding ``terms`` added in order."""
        pool = cls()
        for term in terms:
            pool.add_term(term)
        return pool

    def is_none(self):
        return self._is_none

    def set_to_none(self):
        """Enter the none state: no term list (the held terms are dropped)."""
        self._is_none = True
        self._dict.clear()

    def set_coeff(self, value):
        self.coeff = value

    def get_dict(self):
        return self._dict

    def view(self):
        """None in the none state, else a new list of the pool elements in pool order."""
        if self._is_none:
            return None
        return list(dict.values(self._dict))

    def add_term(self, term):
        """Add a Term or a pool element (module doc for merging, zeros and the constant)."""
        if term.__class__ is _PyPoolTerm:
            term = term._term
        entries = self._dict
        if entries.stale:
            self._rebuild()
        self._is_none = False
        key = _operator_key(term.op, term.qbits)
        if not key[0]:
            self.coeff = self.coeff + term.coeff
            return
        c = term.coeff
        if c == 0 if c.__class__ in _PLAIN_NUMBERS else _is_zero(c):
            return
        held = entries.get(key)
        if held is None:
            entries[key] = _PyPoolTerm(term)
            return
        held = held._term
        if _operator_key(held.op, held.qbits) != key:  # changed behind the pool's back
            entries.stale = True
            self.add_term(term)
            return
        c = held.coeff + c
        if _is_zero(c):
            del entries[key]
            return
        merged = copy.deepcopy(held)
        merged.coeff = c
        entries[key] = _PyPoolTerm(merged)

    def _rebuild(self):
        """Key every held term afresh (merging any that now share a key)."""
        entries = self._dict
        elements = list(dict.values(entries))
        is_none = self._is_none
        entries.clear()
        entries.stale = False
        for element in elements:
            self.add_term(element._term)
        self._is_none = is_none

    def _by_key(self):
        """{key: coefficient} from the terms as they are now (duplicates summed)."""
        out = {}
        for element in dict.values(self._dict):
            term = element._term
            key = _operator_key(term.op, term.qbits)
            out[key] = out[key] + term.coeff if key in out else term.coeff
        return out

    def __eq__(self, other):
        if not isinstance(other, _PyTermPool):
            return NotImplemented
        if bool(self._is_none) != bool(other._is_none):
            return False
        mine, theirs = self._by_key(), other._by_key()
        if mine.keys() != theirs.keys():
            return False
        return _all_close([self.coeff, *mine.values()], [other.coeff, *(theirs[k] for k in mine)])

    __hash__ = None

    def __deepcopy__(self, memo):
        new = self.__class__.__new__(self.__class__)
        memo[id(self)] = new
        new._is_none = self._is_none
        new.coeff = copy.deepcopy(self.coeff, memo)
        entries = _PyTermDict()
        for key, element in dict.items(self._dict):
            entries[key] = _PyPoolTerm(copy.deepcopy(element._term, memo))
        entries.stale = self._dict.stale
        new._dict = entries
        return new

    def __repr__(self):
        terms = "None" if self._is_none else repr(list(dict.values(self._dict)))
        return f"TermPool(coeff={self.coeff!r}, terms={terms})"


def _all_close(first, second):
    """Pairwise closeness of coefficients, as the observable module's ``_isclose``.

    Numbers: ``numpy.isclose`` with its default tolerances; expressions: equal Thrift
    records; a number is never close to an expression.
    """
    if len(first) == len(second) and _NUMBER_TYPES.issuperset(map(type, first)) and \
            _NUMBER_TYPES.issuperset(map(type, second)):
        nums_a, nums_b = first, second  # what the loop below would collect: every pair, in order
    else:
        nums_a, nums_b = [], []
        for a, b in zip(first, second):
            a_expr, b_expr = isinstance(a, BaseArithmetic), isinstance(b, BaseArithmetic)
            if a_expr or b_expr:
                if not (a_expr and b_expr and a.to_thrift() == b.to_thrift()):
                    return False
            else:
                nums_a.append(a)
                nums_b.append(b)
    if not nums_a:
        return True
    a, b = np.array(nums_a), np.array(nums_b)
    if a.dtype == object or b.dtype == object:  # ints beyond 64 bits: one at a time
        return all(bool(np.isclose(x, y)) for x, y in zip(nums_a, nums_b))
    return bool(np.isclose(a, b).all())


try:
    from tolva.core.wrappers import _term_pool as _native
except ImportError:  # not built: the pure-Python pool serves
    _native = None
    import warnings

    warnings.warn("tolva.core.wrappers._term_pool could not be imported: the pure-Python term pool serves "
                  "(correct, but much slower)", RuntimeWarning, stacklevel=2)

if _native is not None:
    TermPool, TermDict, PoolTerm = _native.TermPool, _native.TermDict, _native.PoolTerm
    hash_term, term_equality = _native.hash_term, _native.term_equality
else:
    TermPool, TermDict, PoolTerm = _PyTermPool, _PyTermDict, _PyPoolTerm
    hash_term, term_equality = _py_hash_term, _py_term_equality

"""Fuzz campaign: every public entry point of Term and Observable, the module functions and the
operators, called with wrong and odd arguments.

    python tests/fuzz_calls.py SEED COUNT [--mode literal|rebound] [--only CASE] [--show CASE] [--progress PATH]

Case k is drawn from its own generator seeded by (SEED, k) and builds fresh operands, so any case can be
run alone (--only) or printed (--show). Entry points are enumerated from the classes and the module, so
a new member is fuzzed without a change here. A call may raise any ordinary exception; it must never
raise SystemError, end the interpreter or stall; MemoryError is accepted only when the input asks for
something huge. After a call that returns, the receiver and the result must still render, compare, copy
and pickle without anything worse than an ordinary exception, and their matrices, products and
commutators must come out the same through the fast paths and through the literal algorithm. Some
operands re-enter the module mid-operation and change the others (Meddler, MeddlingIndex, a collector
callback). Modes: "literal" rebinds the names the fast paths stand in for, "rebound" swaps late-bound
names for odd or reference stand-ins case by case. Prints COMPLETE and exits 0 when every case
passed; prints each violation and exits 1 otherwise.
"""
import sys

from fuzz_harness import COMPLETE, Progress, child_setup, clearing_subclass_observable

child_setup(gigabytes=3)

import copy  # noqa: E402
import copyreg  # noqa: E402
import gc  # noqa: E402
import inspect  # noqa: E402
import math  # noqa: E402
import numbers  # noqa: E402
import operator  # noqa: E402
import random  # noqa: E402
from decimal import Decimal  # noqa: E402
from fractions import Fraction  # noqa: E402

import dill  # noqa: E402
import numpy as np  # noqa: E402
import scipy.sparse as sps  # noqa: E402

import tolva.core.wrappers.observable as mod  # noqa: E402
from fuzz_compare import fast_and_literal_differ  # noqa: E402
from known_faults import known  # noqa: E402
from tolva.comm.observable.ttypes import Number as TNumberRecord  # noqa: E402
from tolva.comm.observable.ttypes import Observable as TObs  # noqa: E402
from tolva.comm.observable.ttypes import Term as TTerm  # noqa: E402
from tolva.comm.thrift_utils import serialize  # noqa: E402
from tolva.core.variables import Variable, heaviside  # noqa: E402
from tolva.core.wrappers import _number, _term_pool  # noqa: E402
from tolva.core.wrappers.observable import Observable, Term  # noqa: E402
from tolva.opt import Ising  # noqa: E402

FUNCTION_TYPE = type(mod._isclose)
a, b, t = Variable("a"), Variable("b"), Variable("t")


# --- odd objects -----------------------------------------------------------------------------------

class Boom(Exception):
    """What the odd objects raise: an ordinary exception the module must let through."""


class EqRaises:
    def __eq__(self, other):
        raise Boom("__eq__")

    __hash__ = object.__hash__


class HashRaises:
    def __hash__(self):
        raise Boom("__hash__")


class EqLies:
    """Equal to everything, with a hash that changes at every call."""
    count = 0

    def __eq__(self, other):
        return True

    def __hash__(self):
        EqLies.count += 1
        return EqLies.count


class LenRaises:
    def __len__(self):
        raise Boom("__len__")

    def __iter__(self):
        return iter([Term(1.0, "X", [0])])


class LenLies:
    """Says `size`, yields `items`."""

    def __init__(self, size, items=()):
        self.size, self.items = size, list(items)

    def __len__(self):
        return self.size

    def __iter__(self):
        return iter(self.items)


class IterRaises:
    def __len__(self):
        return 2

    def __iter__(self):
        yield Term(1.0, "Z", [0])
        raise Boom("__iter__")


class IterNotIterator:
    def __iter__(self):
        return 5


class IndexRaises:
    def __index__(self):
        raise Boom("__index__")


class IndexIs:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class IndexChanges:
    """A different index at every call."""

    def __init__(self):
        self.calls = 0

    def __index__(self):
        self.calls += 1
        return self.calls % 3


class IntSub(int):
    def __eq__(self, other):
        raise Boom("IntSub.__eq__")

    __hash__ = int.__hash__


class FloatSub(float):
    def __mul__(self, other):
        return None

    __rmul__ = __add__ = __radd__ = __mul__


class ComplexSub(complex):
    pass


class StrSub(str):
    def __iter__(self):
        raise Boom("StrSub.__iter__")


class StrLies(str):
    def __len__(self):
        return 10 ** 6


class ListSub(list):
    def __iter__(self):
        return iter([9, 9, 9])


class ListLies(list):
    def __len__(self):
        return 0


class DictSub(dict):
    def __getitem__(self, key):
        raise Boom("DictSub.__getitem__")


class EvilNumber(numbers.Number):
    """Claims to be a Number; every arithmetic and conversion raises."""

    def _raise(self, *args):
        raise Boom("EvilNumber")

    __add__ = __radd__ = __sub__ = __rsub__ = __mul__ = __rmul__ = __truediv__ = __rtruediv__ = _raise
    __neg__ = __abs__ = __float__ = __complex__ = __int__ = __bool__ = __eq__ = _raise
    __hash__ = object.__hash__


class ReturnsSelfNumber(numbers.Number):
    """A Number whose arithmetic gives back odd types."""

    def __add__(self, other):
        return "text"

    __radd__ = __sub__ = __rsub__ = __mul__ = __rmul__ = __truediv__ = __rtruediv__ = __add__

    def __neg__(self):
        return []

    def __eq__(self, other):
        return np.array([True, False])

    __hash__ = object.__hash__


class SubTerm(Term):
    extra = 1


class SubTermNoCopy(Term):
    def __deepcopy__(self, memo=None):
        raise Boom("__deepcopy__")


class SubObservable(Observable):
    pass


class SubObservableTermsRaise(Observable):
    @property
    def terms(self):
        raise Boom("terms")


class SubObservableTermsOdd(Observable):
    @property
    def terms(self):
        return [1, None, "X"]


class SubNumber(_number.TNumber):
    def get_value(self):
        return 2.5


class SubPool(_term_pool.TermPool):
    pass


# --- objects that re-enter the module and change the case's other operands --------------------------

CURRENT = {"case": None, "depth": 0}


def meddle(budget=6):
    """Changes one operand of the running case in a way a caller could: the module must cope with
    terms, lists and pools that change under it while it calls back into Python."""
    case = CURRENT["case"]
    if case is None or CURRENT["depth"] or case.meddles >= budget:
        return
    case.meddles += 1
    CURRENT["depth"] += 1
    try:
        targets = [v for v in case.values if isinstance(v, (Term, Observable, list))]
        for v in list(targets):
            if isinstance(v, list):
                targets += [x for x in v if isinstance(x, Term)]
            elif isinstance(v, Term) and isinstance(v.__dict__.get("qbits"), list):
                targets.append(v.__dict__["qbits"])
        if not targets:
            return
        target = case.meddle_rng.choice(targets)
        actions = MEDDLE_ACTIONS[type(target) if type(target) in MEDDLE_ACTIONS else
                                 Observable if isinstance(target, Observable) else
                                 Term if isinstance(target, Term) else list]
        case.meddle_rng.choice(actions)(target)
    except Exception:
        pass
    finally:
        CURRENT["depth"] -= 1


MEDDLE_ACTIONS = {
    Observable: [lambda o: o.set_terms([]), lambda o: o.add_term(Term(1.0, "Y", [0])),
                 lambda o: setattr(o, "_term_pool", FakePool([None])),
                 lambda o: setattr(o, "constant_coeff", 2), lambda o: o.shift_qbits(1),
                 lambda o: setattr(o, "_term_pool", _term_pool.TermPool()), lambda o: setattr(o, "terms", None),
                 lambda o: setattr(o, "nbqbits", 1), lambda o: vars(o).clear(), lambda o: o.__init__(1)],
    Term: [lambda t: t.qbits.clear(), lambda t: t.qbits.append(7), lambda t: setattr(t, "op", ""),
           lambda t: setattr(t, "qbits", []), lambda t: setattr(t, "_coeff", _number.TNumber(3)),
           lambda t: t.shift_qbits(1), lambda t: vars(t).clear(), lambda t: t.__init__(2.0, "Z", [0])],
    list: [lambda v: v.clear(), lambda v: v.append(None), lambda v: v.insert(0, Term(1.0, "X", [0])),
           lambda v: v.reverse(), lambda v: v.__setitem__(slice(None), [3, 2, 1])],
}


class Meddler(float):
    """A float that changes the case's operands whenever it is used."""

    def _meddle(op):
        def method(self, *args):
            meddle()
            return getattr(float, op)(self, *args)
        return method

    __mul__, __rmul__, __add__, __radd__, __sub__, __rsub__, __truediv__, __rtruediv__, __neg__, __eq__, \
        __ne__, __bool__, __float__ = map(_meddle, ["__mul__", "__rmul__", "__add__", "__radd__", "__sub__",
                                                     "__rsub__", "__truediv__", "__rtruediv__", "__neg__", "__eq__",
                                                     "__ne__", "__bool__", "__float__"])

    def __hash__(self):
        meddle()
        return float.__hash__(self)

    def __complex__(self):
        meddle()
        return complex(float(self))


class MeddlingIndex:
    """A qubit that changes the case's operands when asked for its value, its hash or its equality."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        meddle()
        return self.value

    def __eq__(self, other):
        meddle()
        return self.value == other

    def __hash__(self):
        meddle()
        return hash(self.value)

    def __lt__(self, other):
        meddle()
        return self.value < other

    def __ge__(self, other):
        meddle()
        return self.value >= other

    def __gt__(self, other):
        meddle()
        return self.value > other

    def __le__(self, other):
        meddle()
        return self.value <= other


class MeddlingList(list):
    def __iter__(self):
        meddle()
        return list.__iter__(self)

    def __len__(self):
        meddle()
        return list.__len__(self)

    def __getitem__(self, key):
        meddle()
        return list.__getitem__(self, key)


def meddle_at_collection(phase, info):
    """A collector callback: Python code that runs at an allocation inside any operation, with plain
    operands that no fast path can refuse."""
    case = CURRENT["case"]
    if phase == "start" and case is not None and case.meddle_rng.random() < 0.2:
        meddle(budget=20)


def many_terms(n, count, seed):
    rng = random.Random(seed)
    coefficients = [1.0, -0.5, 2, 0, 1j, 0.25 - 1j, -0.0, np.float64(0.5), np.complex128(1j), 2 ** 70, 3, 1.5]
    terms = []
    for _ in range(count):
        qbits = rng.sample(range(n), rng.randint(0, min(n, 4)))
        terms.append(Term(rng.choice(coefficients), "".join(rng.choice("IXYZ") for _ in qbits), qbits))
    return Observable(n, pauli_terms=terms, constant_coeff=rng.choice(coefficients))


class MeddlingTerm(Term):
    """A Term whose coefficient, letters and qubits are properties that meddle when read."""

    @property
    def coeff(self):
        meddle()
        return self._coeff.get_value()

    @coeff.setter
    def coeff(self, value):
        meddle()
        self._coeff = _number.TNumber(value)

    @property
    def qbits(self):
        meddle()
        return self.__dict__.get("_qbits", [])

    @qbits.setter
    def qbits(self, value):
        self.__dict__["_qbits"] = value


class FakePool:
    """Stands in for a term pool and answers oddly; the module must not take it for a real one."""

    def __init__(self, answer):
        self.answer = answer
        self.coeff = answer

    def _odd(self, *args, **kwargs):
        if isinstance(self.answer, Exception):
            raise self.answer
        meddle()
        return self.answer

    is_none = set_to_none = set_coeff = get_dict = view = add_term = _odd


def with_pool(answer):
    o = Observable(2, pauli_terms=[Term(1.0, "X", [0])])
    o._term_pool = FakePool(answer)
    return o


def meddling_observable():
    return Observable(3, pauli_terms=[Term(Meddler(1.5), "XY", [0, 1]), Term(2.0, "Z", [2]),
                                      Term(Meddler(-1.0), "YZ", [1, 2])], constant_coeff=Meddler(0.5))


def thrift_term():
    return TTerm(_coeff=TNumberRecord(float_value=0.5), op="XZ", qbits=[0, 1])


def thrift_observable():
    return TObs(nbqbits=2, _terms=[thrift_term()], _constant_coeff=TNumberRecord(int_value=1))


def ising():
    return Ising([[0, 1.5], [0, 0]], [0.5, -1], 0.25)


def sample_observable():
    return Observable(3, pauli_terms=[Term(1, "X", [0]), Term(2.5j, "YZ", [2, 1]), Term(0.5, "Z", [2])],
                      constant_coeff=0.5)


def unknown_observable():
    o = Observable(2)
    o.terms = None
    return o


def self_referencing_observable():
    o = Observable(1)
    o.constant_coeff = o
    return o


def payload():
    return serialize(sample_observable().to_thrift())[0]


def generator_of_terms():
    return (Term(1.0, op, [q]) for q, op in enumerate("XY"))


# Values by category: (name, factory, huge). `huge` means the input asks for something huge, so
# MemoryError is a fair answer.
INTS = [
    ("0", lambda: 0, False), ("1", lambda: 1, False), ("2", lambda: 2, False), ("3", lambda: 3, False),
    ("10", lambda: 10, False), ("-1", lambda: -1, False), ("-3", lambda: -3, False),
    ("40", lambda: 40, True), ("62", lambda: 62, True), ("63", lambda: 63, True), ("64", lambda: 64, True),
    ("2**31", lambda: 2 ** 31, True), ("-2**31-1", lambda: -2 ** 31 - 1, True), ("2**62", lambda: 2 ** 62, True),
    ("2**63", lambda: 2 ** 63, True), ("-2**63-1", lambda: -2 ** 63 - 1, True), ("2**64+1", lambda: 2 ** 64 + 1, True),
    ("10**30", lambda: 10 ** 30, True), ("maxsize", lambda: sys.maxsize, True), ("2**1000", lambda: 2 ** 1000, True),
    ("True", lambda: True, False), ("False", lambda: False, False), ("IntSub(1)", lambda: IntSub(1), False),
    ("np.int64(2)", lambda: np.int64(2), False), ("np.int8(-1)", lambda: np.int8(-1), False),
    ("np.uint64(max)", lambda: np.uint64(2 ** 64 - 1), True), ("np.bool_(True)", lambda: np.bool_(True), False),
    ("IndexIs(1)", lambda: IndexIs(1), False), ("IndexIs(2**70)", lambda: IndexIs(2 ** 70), True),
    ("IndexIs(-2)", lambda: IndexIs(-2), False), ("IndexRaises", IndexRaises, False),
    ("IndexIs('x')", lambda: IndexIs("x"), False), ("IndexChanges", IndexChanges, False),
]
FLOATS = [
    ("0.5", lambda: 0.5, False), ("-0.0", lambda: -0.0, False), ("nan", lambda: math.nan, False),
    ("inf", lambda: math.inf, False), ("-inf", lambda: -math.inf, False), ("1e308", lambda: 1e308, False),
    ("5e-324", lambda: 5e-324, False), ("2.0", lambda: 2.0, False), ("FloatSub(1.5)", lambda: FloatSub(1.5), False),
    ("np.float64(0.25)", lambda: np.float64(0.25), False), ("np.float32(nan)", lambda: np.float32("nan"), False),
    ("np.float16(2)", lambda: np.float16(2), False),
]
COMPLEXES = [
    ("1j", lambda: 1j, False), ("nan+nanj", lambda: complex(math.nan, math.nan), False),
    ("inf-1j", lambda: complex(math.inf, -1), False), ("np.complex128(1-1j)", lambda: np.complex128(1 - 1j), False),
    ("np.complex64(1j)", lambda: np.complex64(1j), False), ("ComplexSub(2j)", lambda: ComplexSub(2j), False),
]
OTHER_NUMBERS = [
    ("Fraction(1,3)", lambda: Fraction(1, 3), False), ("Decimal(1.5)", lambda: Decimal("1.5"), False),
    ("Decimal(nan)", lambda: Decimal("nan"), False), ("10**400", lambda: 10 ** 400, True),
    ("a", lambda: a, False), ("a*b+1j", lambda: a * b + 1j, False), ("heaviside", lambda: heaviside(t, 0, 1), False),
    ("a**2", lambda: a ** 2, False), ("EvilNumber", EvilNumber, False), ("ReturnsSelfNumber", ReturnsSelfNumber, False),
    ("np.array(1.5)", lambda: np.array(1.5), False), ("Meddler(1.5)", lambda: Meddler(1.5), False),
    ("Meddler(0)", lambda: Meddler(0.0), False), ("TNumber(2)", lambda: _number.TNumber(2), False),
]
STRINGS = [
    ("''", lambda: "", False), ("'X'", lambda: "X", False), ("'Z'", lambda: "Z", False),
    ("'XY'", lambda: "XY", False), ("'XYZ'", lambda: "XYZ", False), ("'IXYZ'", lambda: "IXYZ", False),
    ("'II'", lambda: "II", False), ("'AZ'", lambda: "AZ", False), ("'xyz'", lambda: "xyz", False),
    ("'Q'", lambda: "Q", False), ("'Z'*64", lambda: "Z" * 64, False), ("'é'", lambda: "é", False),
    ("'\\x00'", lambda: "\x00", False), ("'😀X'", lambda: "😀X", False), ("surrogate", lambda: "\udcff", False),
    ("'X'*10**5", lambda: "X" * 10 ** 5, True), ("StrSub('XY')", lambda: StrSub("XY"), False),
    ("StrLies('X')", lambda: StrLies("X"), False), ("'a'", lambda: "a", False), ("'t'", lambda: "t", False),
]
QBITS = [
    ("[]", list, False), ("[0]", lambda: [0], False), ("[0,1]", lambda: [0, 1], False),
    ("[1,0]", lambda: [1, 0], False), ("[0,0]", lambda: [0, 0], False), ("[0,1,2]", lambda: [0, 1, 2], False),
    ("[-1]", lambda: [-1], False), ("[63]", lambda: [63], False), ("[64]", lambda: [64], False),
    ("[2**31]", lambda: [2 ** 31], False), ("[2**63]", lambda: [2 ** 63], False), ("[None]", lambda: [None], False),
    ("[0.0]", lambda: [0.0], False), ("[np.int64(1)]", lambda: [np.int64(1)], False), ("[True]", lambda: [True], False),
    ("(0,1)", lambda: (0, 1), False), ("range(3)", lambda: range(3), False), ("range(2**40)", lambda: range(2 ** 40), True),
    ("{0,1}", lambda: {0, 1}, False), ("{0:1}", lambda: {0: 1}, False), ("'01'", lambda: "01", False),
    ("np.array([0,1])", lambda: np.array([0, 1]), False), ("np.array([[0]])", lambda: np.array([[0]]), False),
    ("[IndexRaises]", lambda: [IndexRaises()], False), ("[IndexIs(1)]", lambda: [IndexIs(1)], False),
    ("[IndexChanges]", lambda: [IndexChanges()], False), ("[EqRaises]", lambda: [EqRaises()], False),
    ("[HashRaises]", lambda: [HashRaises()], False), ("[EqLies,EqLies]", lambda: [EqLies(), EqLies()], False),
    ("[IndexIs(0),0]", lambda: [IndexIs(0), 0], False), ("[IntSub(0)]", lambda: [IntSub(0)], False),
    ("ListSub([0])", lambda: ListSub([0]), False), ("ListLies([0,1])", lambda: ListLies([0, 1]), False),
    ("list(range(300))", lambda: list(range(300)), False), ("[MeddlingIndex(0),1]", lambda: [MeddlingIndex(0), 1], False),
    ("MeddlingList([0,1])", lambda: MeddlingList([0, 1]), False), ("iter([0])", lambda: iter([0]), False),
]
MATRICES = [
    ("eye(2)", lambda: np.eye(2), False), ("eye(4)", lambda: np.eye(4), False), ("eye(8)*1j", lambda: np.eye(8) * 1j, False),
    ("eye(3)", lambda: np.eye(3), False), ("zeros(2,3)", lambda: np.zeros((2, 3)), False),
    ("array([])", lambda: np.array([]), False), ("array(1.0)", lambda: np.array(1.0), False),
    ("full(nan)", lambda: np.full((2, 2), np.nan), False), ("object 2x2", lambda: np.array([[1, a], [None, 0]], dtype=object), False),
    ("str 2x2", lambda: np.array([["a", "b"], ["c", "d"]]), False), ("sparse eye(4)", lambda: sps.eye(4), False),
    ("sparse csr 2x2", lambda: sps.csr_array(np.eye(2)), False), ("list 2x2", lambda: [[0, 1], [1, 0]], False),
    ("eye(2,float32)", lambda: np.eye(2, dtype=np.float32), False), ("random 16x16", lambda: np.arange(256.0).reshape(16, 16), False),
    ("eye(4)[::2]", lambda: np.eye(4)[::2, ::2], False), ("3d", lambda: np.zeros((2, 2, 2)), False),
]
TERMS = [
    ("Term(1.0,X,[0])", lambda: Term(1.0, "X", [0]), False), ("Term(2,XYZ,[0,1,2])", lambda: Term(2, "XYZ", [0, 1, 2]), False),
    ("Term(1j,ZZ,[1,3])", lambda: Term(1j, "ZZ", [1, 3]), False), ("Term(a,Y,[0])", lambda: Term(a, "Y", [0]), False),
    ("Term(2**70,X,[1])", lambda: Term(2 ** 70, "X", [1]), False), ("Term(1,AZ,[0,0],False)", lambda: Term(1, "AZ", [0, 0], False), False),
    ("Term(0,X,[0])", lambda: Term(0, "X", [0]), False), ("Term(1,'',[])", lambda: Term(1, "", []), False),
    ("Term(nan,Z,[0])", lambda: Term(math.nan, "Z", [0]), False), ("Term(1,X,[5])", lambda: Term(1, "X", [5]), False),
    ("Term(1,X,[-1])", lambda: Term(1, "X", [-1]), False), ("Term(np.complex128,Y,[0])", lambda: Term(np.complex128(1j), "Y", [0]), False),
    ("SubTerm(1,Z,[0])", lambda: SubTerm(1, "Z", [0]), False), ("SubTermNoCopy(1,X,[0])", lambda: SubTermNoCopy(1, "X", [0]), False),
    ("Term(FloatSub,X,[0])", lambda: Term(FloatSub(2.0), "X", [0]), False),
    ("Term(EvilNumber,X,[0])", lambda: Term(EvilNumber(), "X", [0], False), False),
    ("Term(1,X,[IndexIs(0)])", lambda: Term(1, "X", [IndexIs(0)]), False),
    ("Term with qbits None", lambda: _term_with(qbits=None), False), ("Term with op 5", lambda: _term_with(op=5), False),
    ("Term with _coeff None", lambda: _term_with(_coeff=None), False),
    ("Term with qbits tuple", lambda: _term_with(qbits=(0,)), False),
    ("Term with qbits array", lambda: _term_with(op="XZ", qbits=np.array([0, 1])), False),
    ("Term with qbits range", lambda: _term_with(op="XZ", qbits=range(2)), False),
    ("Term with op bytes", lambda: _term_with(op=b"X"), False), ("Term with op list", lambda: _term_with(op=["X"]), False),
    ("Term with op StrSub", lambda: _term_with(op=StrSub("X")), False),
    ("Term with _coeff 2.0", lambda: _term_with(_coeff=2.0), False),
    ("Term with _coeff record", lambda: _term_with(_coeff=TNumberRecord(float_value=1.0)), False),
    ("Term with _coeff SubNumber", lambda: _term_with(_coeff=SubNumber(1.0)), False),
    ("Term with op longer", lambda: _term_with(op="XYZ"), False), ("Term with qbits longer", lambda: _term_with(qbits=[0, 1, 2]), False),
    ("MeddlingTerm(1,XY,[0,1])", lambda: MeddlingTerm(1.0, "XY", [0, 1]), False),
    ("MeddlingTerm(2j,Z,[1])", lambda: MeddlingTerm(2j, "Z", [1]), False),
    ("thrift Term record", thrift_term, False), ("Term(Meddler,XZ,[0,1])", lambda: Term(Meddler(2.0), "XZ", [0, 1]), False),
    ("Term(1,XY,[MeddlingIndex])", lambda: Term(1.0, "XY", [MeddlingIndex(1), 0]), False),
    ("Term(1,XY,MeddlingList)", lambda: _term_with(qbits=MeddlingList([0, 2])), False), ("TermPool element", lambda: sample_observable().terms[1], False),
]
OBSERVABLES = [
    ("Observable(1)", lambda: Observable(1), False), ("Observable(0)", lambda: Observable(0), False),
    ("sample 3q", sample_observable, False),
    ("symbolic", lambda: Observable(2, pauli_terms=[Term(a * b, "Z", [1]), Term(heaviside(t, 0, 2), "X", [0])], constant_coeff=a), False),
    ("big-int", lambda: Observable(2, pauli_terms=[Term(2 ** 70, "XX", [0, 1])], constant_coeff=-3 ** 50), False),
    ("ising", lambda: Observable(2, ising=ising()), False), ("unknown", unknown_observable, False),
    ("10 qubits", lambda: Observable(10, pauli_terms=[Term(1.0, "XZ", [0, 9])]), False),
    ("numpy coeffs", lambda: Observable(2, pauli_terms=[Term(np.float64(0.5), "X", [0]), Term(np.complex128(1j), "ZY", [0, 1])]), False),
    ("non-spin", lambda: Observable(2, pauli_terms=[Term(1, "AZ", [0, 1], False)]), False),
    ("SubObservable", lambda: SubObservable(2, pauli_terms=[Term(1.0, "Y", [1])]), False),
    ("SubObservableTermsRaise", lambda: SubObservableTermsRaise(1, pauli_terms=[Term(1.0, "X", [0])]), False),
    ("SubObservableTermsOdd", lambda: SubObservableTermsOdd(1), False),
    ("from matrix", lambda: Observable(1, matrix=np.array([[1, 2], [2, -1]])), False),
    ("sigma_z(1,3)", lambda: Observable.sigma_z(1, 3), False), ("meddling", meddling_observable, False),
    ("meddling 2", lambda: Observable(2, pauli_terms=[Term(1.0, "X", [MeddlingIndex(0)], False)]), False), ("thrift Observable record", thrift_observable, False),
    ("nbqbits 40", lambda: Observable(40, pauli_terms=[Term(1.0, "Z", [39])]), True),
    ("many terms 6q", lambda: many_terms(6, 40, 1), False), ("many terms 8q", lambda: many_terms(8, 16, 2), False),
    ("many terms 3q", lambda: many_terms(3, 30, 3), False),
    ("fake pool None", lambda: with_pool(None), False), ("fake pool list", lambda: with_pool([Term(1.0, "X", [0]), 3]), False),
    ("fake pool raising", lambda: with_pool(Boom("pool")), False), ("fake pool int", lambda: with_pool(7), False),
    ("fake pool dict", lambda: with_pool({Term(1.0, "Z", [1]): 1}), False),
    ("meddling terms", lambda: Observable(2, pauli_terms=[MeddlingTerm(1.0, "XY", [0, 1]), MeddlingTerm(0.5, "Z", [1])]), False),
    ("pool of Python pool", lambda: _python_pool_observable(), False),
]
if not known("terms-cleared-mid-operation"):
    OBSERVABLES.append(("clearing subclass", clearing_subclass_observable, False))
if not known("self-recursion"):
    OBSERVABLES.append(("self-referencing", self_referencing_observable, False))
TERM_LISTS = [
    ("[]", list, False), ("[Term X0]", lambda: [Term(1.0, "X", [0])], False),
    ("[Term X0, Term X0]", lambda: [Term(1.0, "X", [0]), Term(-1.0, "X", [0])], False),
    ("[Term Z5]", lambda: [Term(1.0, "Z", [5])], False), ("[Term Z-1]", lambda: [Term(1.0, "Z", [-1])], False),
    ("[None]", lambda: [None], False), ("[1.0]", lambda: [1.0], False), ("['X']", lambda: ["X"], False),
    ("[Observable]", lambda: [Observable(1)], False), ("[thrift Term]", lambda: [thrift_term()], False),
    ("generator", generator_of_terms, False), ("tuple", lambda: (Term(1.0, "X", [0]),), False),
    ("LenRaises", LenRaises, False), ("LenLies(5)", lambda: LenLies(5, [Term(1.0, "Y", [0])]), False),
    ("LenLies(-1)", lambda: LenLies(-1), False), ("IterRaises", IterRaises, False), ("IterNotIterator", IterNotIterator, False),
    ("pool view", lambda: sample_observable().terms, False), ("set of terms", lambda: {Term(1.0, "X", [0])}, False),
    ("dict of terms", lambda: {Term(1.0, "X", [0]): 1}, False), ("[SubTerm]", lambda: [SubTerm(1, "X", [0])], False),
    ("[Term(EvilNumber)]", lambda: [Term(EvilNumber(), "X", [0], False)], False),
    ("[Term(1,X,[IndexRaises])]", lambda: [_term_with(qbits=[IndexRaises()])], False),
    ("[Term EqRaises qbit]", lambda: [_term_with(qbits=[EqRaises()])], False),
    ("[Term HashRaises qbit]", lambda: [_term_with(qbits=[HashRaises()])], False),
    ("[Terms EqLies qbits]", lambda: [_term_with(op="XZ", qbits=[EqLies(), 1]), _term_with(op="XZ", qbits=[EqLies(), 1])], False),
    ("[Term qbits LenLies]", lambda: [_term_with(qbits=ListLies([0, 1]))], False),
    ("[Term(Meddler)]*3", lambda: [Term(Meddler(1.0), "X", [0]), Term(1.0, "Y", [0]), Term(Meddler(2.0), "X", [0])], False),
    ("MeddlingList of terms", lambda: MeddlingList([Term(1.0, "X", [0]), Term(Meddler(1.0), "Z", [1])]), False),
]
if not known("trusted-length-hint"):
    TERM_LISTS.append(("LenLies(10**8)", lambda: LenLies(10 ** 8), True))
if not known("systemerror-not-memoryerror"):
    TERM_LISTS.append(("LenLies(maxsize)", lambda: LenLies(sys.maxsize), True))
ISINGS = [
    ("Ising 2", ising, False), ("Ising 1", lambda: Ising([[0.0]], [1.0]), False),
    ("Ising nan", lambda: Ising([[math.nan]], [math.inf]), False), ("TIsing record", lambda: _ising_record(), False),
]
BYTES = [
    ("b''", lambda: b"", False), ("b'\\x00'*8", lambda: b"\x00" * 8, False), ("payload", payload, False),
    ("payload[:-1]", lambda: payload()[:-1], False), ("bytearray(payload)", lambda: bytearray(payload()), False),
    ("memoryview(payload)", lambda: memoryview(payload()), False), ("term bytes", lambda: serialize(Term(1.0, "X", [0]))[0], False),
    ("b'\\xff'*64", lambda: b"\xff" * 64, False), ("str payload", lambda: "abc", False),
]
MISC = [
    ("None", lambda: None, False), ("object()", object, False), ("EqRaises", EqRaises, False), ("HashRaises", HashRaises, False),
    ("EqLies", EqLies, False), ("lambda", lambda: (lambda *args, **kwargs: None), False), ("raising callable", lambda: _raiser, False),
    ("int type", lambda: int, False), ("Term class", lambda: Term, False), ("Observable class", lambda: Observable, False),
    ("module", lambda: mod, False), ("{}", dict, False), ("DictSub", DictSub, False), ("set()", set, False),
    ("np.array([1,2])", lambda: np.array([1, 2]), False), ("np.zeros(0)", lambda: np.zeros(0), False),
    ("Variable t", lambda: t, False), ("dill pickler", lambda: dill.Pickler(_Sink()), False),
    ("TermPool()", _term_pool.TermPool, False), ("SubPool()", SubPool, False), ("TNumber(1.5)", lambda: _number.TNumber(1.5), False),
    ("SubNumber(1)", lambda: SubNumber(1), False), ("TNumber record", lambda: TNumberRecord(float_value=1.0), False),
    ("Ellipsis", lambda: ..., False), ("NotImplemented", lambda: NotImplemented, False),
]


class _Sink:
    def write(self, data):
        return len(data)


def _raiser(*args, **kwargs):
    raise Boom("callable")


def _term_with(**fields):
    term = Term(1.0, "X", [0])
    for name, value in fields.items():
        setattr(term, name, value)
    return term


def _python_pool_observable():
    from tolva.core.wrappers import term_utils
    o = Observable(2)
    o._term_pool = term_utils._PyTermPool.from_terms([Term(1.0, "X", [0]), Term(0.5j, "ZY", [0, 1])])
    return o


def _ising_record():
    from tolva.comm.observable.ttypes import Ising as TIsing
    return TIsing(j_coupling=[[0.0]], magnetic_field_h=[1.0], offset_i=0.0)


GLOBAL_OBJECTS = {"int type", "Term class", "Observable class", "module"}
NUMBERS = INTS + FLOATS + COMPLEXES + OTHER_NUMBERS
CATEGORIES = {
    "int": INTS, "float": FLOATS, "complex": COMPLEXES, "number": NUMBERS, "str": STRINGS, "qbits": QBITS,
    "matrix": MATRICES, "term": TERMS, "obs": OBSERVABLES, "terms": TERM_LISTS, "ising": ISINGS, "bytes": BYTES,
    "misc": MISC,
}
ANY = [value for values in CATEGORIES.values() for value in values]

# What a parameter of that name is meant to take; anything else is drawn from everything.
HINTS = {
    "coefficient": "number", "some_value": "number", "num_val": "number", "first": "number", "second": "number",
    "width": "number", "pauli_op": "str", "pauli": "str", "t_var": "str", "qbits": "qbits",
    "do_validity_check": "int", "sparse": "int", "nbqbits": "int", "nqbits": "int", "index": "int", "offset": "int",
    "term": "term", "term2": "term", "obs": "obs", "obs1": "obs", "obs2": "obs", "other": "obs", "obj": "obs",
    "matrix": "matrix", "pauli_terms": "terms", "new_terms": "terms", "value": "terms", "ising": "ising",
    "data": "bytes", "tobject": "obs", "memo": "misc", "serializer": "misc", "pulse_shape": "misc",
    "constant_coeff": "number", "path": "str", "terms": "terms", "v": "number",
}
RECEIVERS = {Term: "term", Observable: "obs", _term_pool.TermPool: "misc", _number.TNumber: "number"}


# --- entry points ----------------------------------------------------------------------------------

def parameters(func):
    """The parameter names after self/cls, and how many are required; None when unknown."""
    try:
        sig = inspect.signature(func)
    except (TypeError, ValueError):
        return None
    names, required, var_kw = [], 0, False
    for p in sig.parameters.values():
        if p.kind is p.VAR_KEYWORD:
            var_kw = True
        elif p.kind is not p.VAR_POSITIONAL:
            names.append(p.name)
            required += p.default is p.empty
    return names, required, var_kw


SKIPPED = {"__module__", "__doc__", "__dict__", "__weakref__", "precedence", "thrift_spec", "__new__"}


def entry_points():
    """(label, kind, owner, name, parameters) for every public member and module function."""
    points = []
    for cls in RECEIVERS:
        for name, raw in vars(cls).items():
            if name in SKIPPED or raw is None:
                continue
            label = f"{cls.__name__}.{name}"
            if isinstance(raw, property) or inspect.isdatadescriptor(raw):
                points += [(label, "get", cls, name, None), (label, "set", cls, name, None),
                           (label, "del", cls, name, None)]
            elif isinstance(raw, classmethod):
                points.append((label, "classmethod", cls, name, parameters(getattr(cls, name))))
            elif isinstance(raw, staticmethod):
                points.append((label, "static", cls, name, parameters(getattr(cls, name))))
            elif callable(raw):
                params = parameters(raw)
                if params is not None and params[0][:1] == ["self"]:
                    params = (params[0][1:], max(params[1] - 1, 0), params[2])
                points.append((label, "method", cls, name, params))
    for name, value in vars(mod).items():
        if type(value) is FUNCTION_TYPE:
            points.append((name, "function", mod, name, parameters(value)))
    return points


BINARY = [operator.add, operator.sub, operator.mul, operator.truediv, operator.xor, operator.or_, operator.eq,
          operator.ne, operator.iadd, operator.isub, operator.imul, operator.itruediv, operator.matmul,
          operator.lt]
UNARY = [operator.neg, operator.pos, hash, str, repr, bool, len, abs, copy.copy, copy.deepcopy]
POINTS = entry_points()


# --- one case --------------------------------------------------------------------------------------

class Case:
    """The draws of one case: every value is named, so the case can be printed and run again."""

    def __init__(self, seed, number):
        self.rng = random.Random(f"{seed}:{number}")
        self.parts, self.huge, self.values = [], False, []
        self.meddle_rng, self.meddles = random.Random(f"meddle:{seed}:{number}"), 0

    def value(self, category=None, slot="arg"):
        rng = self.rng
        pool = ANY if category is None or rng.random() < 0.3 else CATEGORIES[category]
        name, make, huge = rng.choice(pool)
        while slot == "self" and name in GLOBAL_OBJECTS:  # a call may change these for every later case
            name, make, huge = rng.choice(pool)
        self.huge |= huge
        self.parts.append(f"{slot}={name}")
        value = make()
        self.values.append(value)
        return value

    def describe(self):
        return " ".join(self.parts)


def refers_to_itself(obj):
    """Whether an observable holds itself (directly) as constant or Ising part."""
    if not isinstance(obj, Observable):
        return False
    try:
        pool = vars(obj).get("_term_pool")
        held = [vars(obj).get("_ising"), getattr(pool, "coeff", None)]
    except Exception:
        return True
    return any(h is obj or isinstance(h, Observable) for h in held)


def draw_call(case):
    """(label, thunk) for the case's call."""
    rng = case.rng
    choice = rng.random()
    if choice < 0.15:
        op = rng.choice(BINARY)
        left = case.value(rng.choice(["term", "obs"]), "left")
        right = case.value(rng.choice(["term", "obs", "number", None]), "right")
        if rng.random() < 0.1:
            right = left
            case.parts.append("right=left")
        if rng.random() < 0.5:
            left, right = right, left
        return op.__name__, lambda: op(left, right)
    if choice < 0.22:
        op = rng.choice(UNARY)
        operand = case.value(rng.choice(["term", "obs"]), "operand")
        return getattr(op, "__name__", str(op)), lambda: op(operand)
    label, kind, owner, name, params = rng.choice(POINTS)
    receiver_category = RECEIVERS.get(owner)
    if kind in ("get", "set", "del"):
        receiver = case.value(receiver_category if rng.random() < 0.9 else None, "self")
        if kind == "get":
            return label + ".get", lambda: getattr(receiver, name)
        if kind == "del":
            return label + ".del", lambda: delattr(receiver, name)
        value = case.value(HINTS.get(name.lstrip("_"), None), "value")
        return label + ".set", lambda: setattr(receiver, name, value)
    if kind == "classmethod":
        owner_cls = owner if rng.random() < 0.8 else {Term: SubTerm, Observable: SubObservable}.get(owner, owner)
        target = getattr(owner_cls, name)
    elif kind == "static":
        target = getattr(owner, name)
    elif kind == "function":
        target = getattr(owner, name)
    else:
        receiver = case.value(receiver_category if rng.random() < 0.85 else None, "self")
        target = getattr(owner, name)
        args, kwargs = draw_arguments(case, params)
        return label, lambda: target(receiver, *args, **kwargs)
    args, kwargs = draw_arguments(case, params)
    return label, lambda: target(*args, **kwargs)


def draw_arguments(case, params):
    rng = case.rng
    if params is None:
        return [case.value(None, f"arg{k}") for k in range(rng.randrange(4))], {}
    names, required, var_kw = params
    if rng.random() < 0.1:
        count = rng.randrange(len(names) + 3)
    else:
        count = rng.randint(required, len(names))
    args, kwargs = [], {}
    for k in range(count):
        name = names[k] if k < len(names) else f"extra{k}"
        value = case.value(HINTS.get(name) if k < len(names) else None, name)
        if k < len(names) and k >= required and rng.random() < 0.5:
            kwargs[name] = value
        elif kwargs:
            kwargs[name] = value
        else:
            args.append(value)
    if var_kw:
        for _ in range(rng.randrange(3)):
            key = rng.choice(["a", "b", "t", "zz", "self", "kwargs", "é"])
            kwargs[key] = case.value("number", key)
    if rng.random() < 0.04:
        kwargs["no_such_parameter"] = case.value(None, "no_such_parameter")
    return args, kwargs


def steer(label, case):
    """Why the case must not run while a known fault stands in its way, or None."""
    if label == "Term.to_matrix" and known("term-matrix-guard"):
        sizes = [v for v in case.values if isinstance(v, (int, np.integer, IndexIs)) and not isinstance(v, bool)]
        if any(_index(v) > 20 for v in sizes):
            return "term-matrix-guard"
    if label == "Observable.__init__" and known("huge-matrix-register"):
        if any(isinstance(v, (int, np.integer, IndexIs)) and _index(v) > 10 for v in case.values):
            return "huge-matrix-register"
    return None


def _index(v):
    try:
        return operator.index(v)
    except Exception:
        return 0


def known_outcome(exc, label, case):
    """The known fault an exception is, or None."""
    if isinstance(exc, SystemError) and known("systemerror-not-memoryerror"):
        if "Could not allocate" in str(exc) or "vector::reserve" in str(exc) or "vector" in str(exc):
            return "systemerror-not-memoryerror"
    return None


def check_exception(exc, label, case):
    """None when the exception is a fair answer; else what is wrong with it."""
    if isinstance(exc, MemoryError):
        return None if case.huge else "MemoryError from a small input"
    if isinstance(exc, SystemError):
        return f"SystemError: {exc}"
    if not isinstance(exc, Exception):
        return f"{type(exc).__name__} is not an ordinary exception"
    return None


def pool_size(obj):
    try:
        return len(vars(obj)["_term_pool"].view())
    except Exception:
        return 0


def follow_ups(obj):
    """What a caller may do next with an object that a call left behind (the quadratic ones only on
    small observables, so a product's product stays cheap)."""
    checks = [str, repr, lambda o: o == o, copy.deepcopy, lambda o: dill.loads(dill.dumps(o))]
    if isinstance(obj, Term):
        checks += [hash, lambda o: o * o, lambda o: o.to_matrix(3)]
    elif isinstance(obj, Observable):
        checks += [lambda o: -o, lambda o: o + 1, lambda o: o - o, lambda o: o.dag(), lambda o: o.get_variables(),
                   lambda o: o.terms]
        size = pool_size(obj)
        if size <= 40:
            checks += [lambda o: o * o, lambda o: o | o]
        nbqbits = getattr(obj, "nbqbits", None)
        if type(nbqbits) is int and 0 <= nbqbits <= 8 and size <= 200:
            checks += [lambda o: o.to_matrix(), lambda o: o.to_matrix(False)]
            if nbqbits <= 4:
                checks.append(lambda o: o ^ o)
    return checks


# Inputs that answer differently from one call to the next, so two computations may rightly differ.
UNSTABLE = ("meddl", "indexchanges", "eqlies", "collector", "rebound", "floatsub", "returnsself", "fake pool",
            "clearing")


SHARED = [Term, Observable, SubTerm, SubObservable, mod, _term_pool.TermPool, _number.TNumber]
for owner in SHARED:  # copy and pickle cache this on a class at first use
    if isinstance(owner, type):
        copyreg._slotnames(owner)
SNAPSHOT = [dict(vars(owner)) for owner in SHARED]


def shared_state_changed():
    """Which shared class or module a case changed (restored at once), or None."""
    for owner, saved in zip(SHARED, SNAPSHOT):
        current = vars(owner)
        if current.keys() != saved.keys() or any(current[k] is not v for k, v in saved.items()):
            for key in set(current) - set(saved):
                delattr(owner, key)
            for key, value in saved.items():
                if current.get(key) is not value:
                    setattr(owner, key, value)
            return owner.__name__
    return None


def run_case(seed, number, show=False):
    """Runs case `number`: returns (violations, known faults met)."""
    case = Case(seed, number)
    try:
        label, thunk = draw_call(case)
    except Exception as exc:  # an odd value that could not be made is the harness's fault, not the module's
        return [f"case {number}: could not build the input: {exc!r} ({case.describe()})"], []
    collector = case.rng.random() < 0.15  # the collector runs at every allocation, and meddles
    rebound = MODE["rebound"] and case.rng.random() < 0.5
    description = f"{label}: {case.describe()}" + (" [huge]" if case.huge else "") + \
        (" [meddling collector]" if collector else "") + (" [rebound]" if rebound else "")
    if show:
        print(description, flush=True)
        if show == "only":
            return [], []
    reason = steer(label, case)
    if reason:
        return [], [reason]
    problems, met = [], []
    result = None
    CURRENT["case"] = case
    undo = rebind(case.meddle_rng) if rebound else None
    if collector:
        thresholds = gc.get_threshold()
        gc.callbacks.append(meddle_at_collection)
        gc.set_threshold(1, 10 ** 6, 10 ** 6)  # young collections only: the old ones walk numpy and scipy
    try:
        result = thunk()
    except BaseException as exc:  # noqa: B036 (judged below)
        fault = known_outcome(exc, label, case)
        if fault:
            return [], [fault]
        problem = check_exception(exc, label, case)
        if problem:
            problems.append(f"case {number}: {description}: {problem}")
    finally:
        if collector:
            gc.callbacks.remove(meddle_at_collection)
            gc.set_threshold(*thresholds)
        if undo:
            undo()
    targets = [v for v in case.values if isinstance(v, (Term, Observable))]
    if isinstance(result, (Term, Observable)):
        targets.append(result)
    for target in targets:
        if refers_to_itself(target) and known("self-recursion"):
            met.append("self-recursion")
            continue
        if not any(word in description.lower() for word in UNSTABLE):
            try:
                differ = fast_and_literal_differ(target)
            except Exception as exc:  # the comparison itself (an odd matrix class)
                differ = f"cannot compare: {exc!r}"
            if differ:
                problems.append(f"case {number}: {description}: {differ}")
        for check in follow_ups(target):
            try:
                check(target)
            except BaseException as exc:  # noqa: B036
                fault = known_outcome(exc, label, case)
                if fault:
                    met.append(fault)
                    continue
                problem = check_exception(exc, label, case)
                if problem:
                    problems.append(f"case {number}: {description}: after the call, {check}: {problem}")
    CURRENT["case"] = None
    return problems, met


class OddTable:
    """A Pauli table that answers oddly: the module must pass its errors on, never trip over them."""

    def __init__(self, answer):
        self.answer = answer

    def __call__(self, left, right):
        if self.answer == "raise":
            raise Boom("pauli table")
        if self.answer == "meddle":
            meddle()
            return 1j, "Y"
        return self.answer


ODD_TABLES = [None, (1,), ("X", 1), (1j, 5), (np.complex128(1j), "Z"), (-1, ""), (1, "XY"), (1.5, "Q"),
              "raise", "meddle", (Meddler(-1.0), "X"), (a, "Z"), ([1], "X")]
if not known("pauli-mult-big-phase"):
    ODD_TABLES += [(10 ** 30, "X"), (2 ** 64, "Z"), (-2 ** 63 - 1, "Y")]


def rebind(rng):
    """Rebinds some of the module's late-bound names to odd or reference stand-ins; returns the undo."""
    from tolva.core.wrappers import number, term_utils
    saved = dict(vars(mod))
    choice = rng.random()
    if choice < 0.5:
        table = OddTable(rng.choice(ODD_TABLES))
        mod.pauli_mult = lambda with_strings=True: table
    elif choice < 0.75:
        mod.TermPool = term_utils._PyTermPool
        mod.hash_term, mod.term_equality = term_utils._py_hash_term, term_utils._py_term_equality
    else:
        mod.TNumber = number._PyTNumber

    def undo():
        for key in set(vars(mod)) - set(saved):
            delattr(mod, key)
        for key, value in saved.items():
            setattr(mod, key, value)
    return undo


MODE = {"rebound": False}


def force_literal():
    """Rebinds the names the fast paths stand in for to equal copies, so the literal algorithm runs."""
    mod._PAULI_MATS = dict(mod._PAULI_MATS)
    mod._PAULI_MATS_SP = dict(mod._PAULI_MATS_SP)
    loaded = mod.pauli_mult
    mod.pauli_mult = lambda with_strings=True: loaded(with_strings)
    SNAPSHOT[SHARED.index(mod)] = dict(vars(mod))


def main(argv):
    seed, count = int(argv[0]), int(argv[1])
    options = dict(zip(argv[2::2], argv[3::2]))
    if "--show" in options:
        run_case(seed, int(options["--show"]), show="only")
        return 0
    if options.get("--mode") == "literal":
        force_literal()
    MODE["rebound"] = options.get("--mode") == "rebound"
    cases = [int(options["--only"])] if "--only" in options else range(count)
    progress = Progress(options.get("--progress"), stall_seconds=60)
    problems, met = [], {}
    for number in cases:
        progress.at(number)
        found, known_here = run_case(seed, number, show="--only" in options)
        changed = shared_state_changed()
        if changed:
            found.append(f"case {number}: the case changed {changed} (a fault of the campaign)")
        problems += found
        for name in known_here:
            met[name] = met.get(name, 0) + 1
        if number % 500 == 499:
            gc.collect()  # the collector walks whatever the cases left behind
    progress.done()
    for line in problems[:50]:
        print(line)
    print(f"{len(problems)} violations; known faults met: {met or 'none'}")
    if problems:
        return 1
    print(COMPLETE, len(cases))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

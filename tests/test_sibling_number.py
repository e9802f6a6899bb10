"""The coefficient holder TNumber: the C++ type against the pure-Python reference, and the collector.

The C++ type of tolva.core.wrappers._number must answer as number._PyTNumber does, member for
member; most tests run on both. The collector tests hold the C++ type to the rule of any object
that may hold a reference: every holder is tracked, however it was made, and every cycle through
a holder is collected.
"""

import copy
import gc
import inspect
import pickle
import pydoc
import sys
import weakref
from decimal import Decimal
from fractions import Fraction

import dill
import numpy as np
import pytest

from tolva.comm.observable.ttypes import Number
from tolva.comm.thrift_utils import deserialize, serialize
from tolva.core.variables import Variable, heaviside
from tolva.core.wrappers import _number, number
from tolva.core.wrappers.observable import Term

from leakcheck import assert_no_leak

a, b, t = Variable("a"), Variable("b"), Variable("t")

Native, Reference = _number.TNumber, number._PyTNumber
FIELDS = ("int_value", "float_value", "complex_value", "expression", "big_int")


@pytest.fixture(params=[Reference, Native], ids=["python", "native"])
def impl(request):
    return request.param


VALUES = [
    0, 7, -7, 2 ** 63 - 1, -2 ** 63, 2 ** 63, -2 ** 63 - 1, 3 ** 90, -(2 ** 200),
    1.5, -0.0, float("inf"), float("nan"), 5e-324,
    1j, -1.5 + 2j, complex(float("nan"), 1), True, False,
    np.int64(-3), np.uint64(2 ** 64 - 1), np.float64(0.25), np.float32(0.5), np.complex128(1 - 1j),
    Fraction(1, 3), Decimal("1.5"),
    2 * a + b, a * (b + 1j), heaviside(t, 0, 10.5), a * 2 ** 70 + 0.5,
]
VALUE_IDS = [repr(v) for v in VALUES]


class Marked(float):
    """A plain number otherwise, but it can hold a reference."""


def same(x, y):
    """Equal and of the same type, nan included."""
    return type(x) is type(y) and (x == y or repr(x) == repr(y))


def test_native_type_is_bound():
    assert number.TNumber is Native
    assert (Native.__module__, Native.__qualname__) == ("tolva.core.wrappers.number", "TNumber")
    assert Native.__mro__[1] is Number and isinstance(Native(1), Number)
    assert Native.__hash__ is None and inspect.getdoc(Native) == inspect.getdoc(Reference)


@pytest.mark.parametrize("value", VALUES, ids=VALUE_IDS)
def test_fields_agree_with_the_reference(value):
    mine, ref = Native(value), Reference(value)
    assert mine.get_value() is value
    for field in FIELDS:
        assert same(getattr(mine, field), getattr(ref, field)), field
    assert repr(mine) == repr(ref)
    for accelerated in (True, False):
        data = serialize(mine, accelerated=accelerated)[0]
        assert data == serialize(ref, accelerated=accelerated)[0]
        for holder in (Native(0), Reference(0)):
            back = deserialize(holder, data, accelerated=accelerated).get_value()
            assert same(back, deserialize(Reference(0), data, accelerated=accelerated).get_value())
        assert same(Native.from_thrift(deserialize(Number(), data)).get_value(),
                    Reference.from_thrift(deserialize(Number(), data)).get_value())


@pytest.mark.parametrize("value", VALUES, ids=VALUE_IDS)
def test_copies_and_pickles(impl, value):
    n = impl(value)
    for dup in (copy.copy(n), copy.deepcopy(n), pickle.loads(pickle.dumps(n)), dill.loads(dill.dumps(n))):
        assert type(dup) is impl and dup is not n and same(dup.get_value(), value)
        if value == value:                  # a nan makes no holder equal to another
            assert dup == n
    assert copy.copy(n).get_value() is value


def test_deepcopy_shares_through_the_memo(impl):
    v = Marked(1.5)
    holder, w = copy.deepcopy([impl(v), v])
    assert holder.get_value() is w and w is not v and w == v


@pytest.mark.parametrize("bad", ["2", [1.0], None, np.array([1.0]), object(), Number(int_value=1), np.bool_(True)])
def test_refusals_say_what_the_reference_says(bad):
    messages = []
    for impl in (Reference, Native):
        with pytest.raises(TypeError) as built:
            impl(bad)
        n = impl(1.5)
        with pytest.raises(TypeError) as updated:
            n.update_value(bad)
        assert n.get_value() == 1.5 and str(built.value) == str(updated.value)
        messages.append(str(built.value))
    assert messages[0] == messages[1] and "number or an arithmetic expression" in messages[0]


@pytest.mark.parametrize("call", [
    lambda cls: cls(),
    lambda cls: cls(1, 2),
    lambda cls: cls(1, value=2),
    lambda cls: cls(other=2),
    lambda cls: cls(1).update_value(),
    lambda cls: cls(1).update_value(1, 2),
    lambda cls: cls.from_thrift(),
    lambda cls: hash(cls(1)),
])
def test_call_errors(call, impl):
    with pytest.raises(TypeError):
        call(impl)


def test_keywords_as_the_reference_takes_them(impl):
    n = impl(value=2)
    n.update_value(value=3)
    assert n.get_value() == 3 and impl.from_thrift(record=Number(float_value=0.5)).get_value() == 0.5
    assert copy.deepcopy(n).get_value() == 3 and n.__deepcopy__(memo={}).get_value() == 3


def test_from_thrift_messages_agree():
    for record in (None, 3.0, "x"):
        with pytest.raises(TypeError) as mine:
            Native.from_thrift(record)
        with pytest.raises(TypeError) as ref:
            Reference.from_thrift(record)
        assert str(mine.value) == str(ref.value)


def test_a_holder_made_by_new_alone_has_no_value(impl):
    n = impl.__new__(impl)
    for read in (n.get_value, lambda: n.int_value, lambda: repr(n), lambda: copy.copy(n), n.__reduce__):
        with pytest.raises(AttributeError):
            read()
    n.__init__(2.5)
    assert n.get_value() == 2.5


@pytest.mark.parametrize("x, y", [
    (2, 2), (2, 2.0), (2, True), (1.5, np.float64(1.5)), (2 ** 70, 2 ** 70), (2 ** 70, 2.0 ** 70),
    (1j, 1j), (1 + 0j, 1), (0.0, -0.0), (a, a), (a, 2 * a), (a + b, b + a), (Fraction(1, 2), 0.5),
])
def test_equality_agrees_with_the_reference(x, y):
    for left in (Native, Reference):
        for right in (Native, Reference):
            assert (left(x) == right(y)) is (Reference(x) == Reference(y))
            assert (left(x) != right(y)) is (Reference(x) != Reference(y))


def test_equality_rules(impl):
    nan = float("nan")
    assert impl(nan) != impl(nan)                 # the fields compare with ==, no identity shortcut
    assert impl(3) == Number(int_value=3) and Number(int_value=3) == impl(3)
    assert impl(3.0) != Number(int_value=3) and Number(int_value=3) != impl(3.0)
    assert impl(1) != 1 and not (impl(1) == 1)
    assert impl(2).__eq__(2) is NotImplemented and impl(2).__ne__(2) is NotImplemented
    assert impl(1).__lt__(impl(2)) is NotImplemented


def test_signatures_and_docstrings():
    assert str(inspect.signature(Native)) == "(value)"
    for name in ("get_value", "update_value", "from_thrift", "read", "__reduce__", "__copy__", "__deepcopy__"):
        mine, ref = getattr(Native, name), getattr(Reference, name)
        assert list(inspect.signature(mine).parameters) == list(inspect.signature(ref).parameters), name
        assert mine.__doc__ == ref.__doc__, name
    for field in FIELDS:
        assert getattr(Native, field).__doc__ == getattr(Reference, field).__doc__
    text = pydoc.render_doc(Native, renderer=pydoc.plaintext)
    assert "TNumber(value)" in text and "update_value(self, /, value)" in text
    assert "Replace the held value in place." in text


# --- subclasses --------------------------------------------------------------------------

def subclasses(base):
    class Plain(base):
        pass

    class Summed(base):
        def __init__(self, x, y):
            super().__init__(x + y)

    class Slotted(base):
        __slots__ = ("tag",)

    class Picky(base):
        def __eq__(self, other):
            return "picky"

    return Plain, Summed, Slotted, Picky


def test_subclasses(impl):
    Plain, Summed, Slotted, Picky = subclasses(impl)
    for n in (Plain(1.5), Summed(1.0, 0.5), Slotted(1.5)):
        assert n.get_value() == 1.5 and n == impl(1.5) and n.float_value == 1.5
    with pytest.raises(TypeError):
        copy.copy(Summed(1.0, 0.5))         # as cls(value) would: its __init__ takes two
    s = Slotted(2)
    s.tag = "x"
    assert s.tag == "x" and Slotted.from_thrift(Number(int_value=4)).get_value() == 4
    assert type(Plain.from_thrift(impl(3))) is Plain
    assert (Picky(1) == Picky(2)) == "picky" and (Picky(1) != Picky(1)) is False    # __ne__ uses the new __eq__
    assert repr(Plain(2)) == "TNumber(2)"


def test_subclass_copies_keep_the_class(impl):
    Plain, _, Slotted, _ = subclasses(impl)
    for n in (Plain(a + 1), Slotted(2.5)):
        for dup in (copy.copy(n), copy.deepcopy(n)):
            assert type(dup) is type(n) and dup == n


def test_fields_are_read_only(impl):
    n = impl(1)
    for field in FIELDS:
        with pytest.raises(AttributeError):
            setattr(n, field, 2)
    assert n.int_value == 1


IMMUTABLE = sys.version_info < (3, 12)       # CPython refuses an immutable type over a mutable base later


def test_class_assignment():
    Plain = subclasses(Native)[0]
    n = Native(1.0)
    if IMMUTABLE:
        with pytest.raises(TypeError):
            n.__class__ = Plain
        with pytest.raises(TypeError):
            Native.get_value = None
        assert type(n) is Native
    else:
        n.__class__ = Plain                     # now a subclass instance: tracked like the others
        assert type(n) is Plain and gc.is_tracked(n)


@pytest.mark.skipif(IMMUTABLE, reason="the class is immutable")
def test_replaced_constructor_is_called(monkeypatch):
    seen = []
    init = Native.__init__

    def spy(self, value):
        seen.append(value)
        init(self, value)

    monkeypatch.setattr(Native, "__init__", spy)
    assert Native(2.5).get_value() == 2.5 and copy.copy(Native(1)).get_value() == 1
    assert seen == [2.5, 1, 1]
    monkeypatch.undo()
    assert Native(1.5).get_value() == 1.5 and seen == [2.5, 1, 1]      # the direct construction is back


# --- the collector -----------------------------------------------------------------------

def updated(value):
    def build():
        n = Native(1.0)
        n.update_value(value)
        return n
    return build


def after(*steps):
    def build():
        n = Native(1.0)
        for step in steps:
            step(n)
        return n
    return build


def set_attribute(n):
    n.note = 1


def data(value):
    return serialize(Reference(value))[0]


@pytest.mark.parametrize("build", [
    lambda: Native(1.5),
    lambda: Native(-3),
    lambda: Native(2 ** 100),
    lambda: Native(1 - 1j),
    lambda: Native(value=0.5),
    lambda: Native(True),
    lambda: Native(np.float64(1.5)),
    lambda: Native(Fraction(1, 3)),
    lambda: Native(2 * a),
    updated(7),
    updated(2 ** 70),
    updated(np.int64(7)),
    updated(a),
    after(lambda n: n.update_value(a), lambda n: n.update_value(1.0)),
    after(set_attribute),
    after(set_attribute, lambda n: delattr(n, "note")),
    after(lambda n: n.__dict__),
    after(vars),
    after(lambda n: object.__getattribute__(n, "__dict__")),
    after(lambda n: setattr(n, "__dict__", {})),
    after(lambda n: n.get_value(), lambda n: n.float_value, lambda n: n == Native(1.0), repr),
    lambda: copy.copy(Native(2.5)),
    lambda: copy.deepcopy(Native(2.5)),
    lambda: pickle.loads(pickle.dumps(Native(2.5))),
    lambda: Native.from_thrift(Number(big_int="ff")),
    lambda: Native.from_thrift(Native(0.5)),
    lambda: deserialize(Native(0), data(1j)),
    lambda: deserialize(Native(0), data(a + b)),
    lambda: Term(1.5, "XZ", [0, 3])._coeff,
    lambda: Term(a, "XZ", [0, 3])._coeff,
    lambda: subclasses(Native)[0](1.5),
    lambda: subclasses(Native)[2](1.5),
])
def test_every_holder_is_tracked(build):
    assert gc.is_tracked(build())


@pytest.mark.parametrize("store", [
    lambda n, v: object.__setattr__(n, "note", v),
    lambda n, v: Number.__setattr__(n, "note", v),
    lambda n, v: setattr(n, "note", v),
])
def test_any_attribute_store_is_seen_by_the_collector(store):
    n = Native(1.0)
    store(n, [n])
    assert n.note[0] is n
    probe = weakref.ref(n)
    del n
    gc.collect()
    assert probe() is None


def test_the_holders_of_terms_are_tracked():
    terms = [Term(float(k), "XZ", [0, 3]) for k in range(1000)]
    holders = {id(term._coeff) for term in terms}
    assert holders <= {id(o) for o in gc.get_objects()}


def test_traverse_visits_each_reference_once():
    # A reference visited twice would make the collector free reachable objects; one not visited
    # would keep the cycles through it.
    Plain, _, Slotted, _ = subclasses(Native)
    for cls in (Native, Plain, Slotted):
        value = np.float64(1.5)
        n = cls(value)
        n.note = "x"
        d = n.__dict__
        refs = gc.get_referents(n)
        assert [sum(r is x for r in refs) for x in (d, value, cls)] == [1, 1, 1], cls


def self_loop(n, name="me"):
    setattr(n, name, n)
    return [n]


def through_the_value(cls):
    v = Marked(1.0)
    n = cls(v)
    v.owner = n
    return [n]


def through_another_holder(cls):
    first, second = cls(1.0), cls(2)
    first.__dict__["other"] = second
    second.other = [first]
    return [first, second]


@pytest.mark.parametrize("make_cycle", [
    lambda cls: self_loop(cls(1.0)),
    through_the_value,
    through_another_holder,
    lambda cls: self_loop(subclasses(cls)[0](1.0)),
    lambda cls: self_loop(subclasses(cls)[2](1.0), "tag"),
], ids=["self", "value", "pair", "subclass", "slot"])
def test_cycles_are_collected(make_cycle, impl):
    holders = make_cycle(impl)
    probes = [weakref.ref(n) for n in holders]
    del holders
    gc.collect()
    assert [p() for p in probes] == [None] * len(probes)


def test_no_leaks():
    values = [1.5, 7, 2 ** 80, 1j, np.float64(0.5), a + 1, Fraction(1, 3)]
    Plain = subclasses(Native)[0]

    def work():
        for v in values:
            n = Native(v)
            n.update_value(v)
            n.update_value(2.0)
            copy.copy(n), copy.deepcopy(n), pickle.loads(pickle.dumps(n))
            [getattr(n, f) for f in FIELDS]
            Native.from_thrift(deserialize(Number(), serialize(n)[0]))
            repr(n), n == Native(v), n != Native(v)
            m = Native(v)
            m.me = m
            Plain(v)
            try:
                Native(v).update_value("x")
            except TypeError:
                pass

    assert_no_leak(lambda *held: work(), (*values, Native, Plain))

"""Thrift records and their byte form: round trips, live objects in fields, bad bytes."""

import copy
import pickle
import random

import numpy as np
import pytest

from tolva.comm import thrift_utils
from tolva.comm.observable.ttypes import Complex, ExprNode, Expression, Number
from tolva.comm.observable.ttypes import Ising as TIsing
from tolva.comm.observable.ttypes import Observable as TObs
from tolva.comm.observable.ttypes import Term as TTerm
from tolva.comm.thrift_utils import deserialize, serialize
from tolva.core.variables import BaseArithmetic, Variable, heaviside
from tolva.core.wrappers import _number, number
from tolva.core.wrappers.number import TNumber
from tolva.opt import Ising

a, b, t = Variable("a"), Variable("b"), Variable("t")

PROTOCOLS = [pytest.param(True, id="fastbinary"), pytest.param(False, id="pure-python")]


@pytest.fixture(params=[number._PyTNumber, _number.TNumber], ids=["python", "native"])
def impl(request):
    """The holder: the pure-Python reference of number.py, then the C++ type it exports."""
    return request.param


def test_fastbinary_is_available():
    # Otherwise the "fastbinary" cases below silently run the pure-Python protocol.
    assert thrift_utils.HAVE_FASTBINARY


def roundtrip(record, empty, accelerated):
    data, protocol = serialize(record, accelerated=accelerated)
    assert protocol == "binary" and isinstance(data, bytes)
    assert serialize(record, accelerated=not accelerated)[0] == data   # both writers agree
    out = deserialize(empty, data, accelerated=accelerated)
    assert out is empty
    return out


# --- numbers -----------------------------------------------------------------------------

@pytest.mark.parametrize("accelerated", PROTOCOLS)
@pytest.mark.parametrize("value, expected", [
    (2, 2), (-7, -7), (0, 0), (2 ** 63 - 1, 2 ** 63 - 1), (-2 ** 63, -2 ** 63),
    (2 ** 100, 2 ** 100), (-3 ** 90, -3 ** 90),
    (2.0, 2.0), (-0.5, -0.5), (float("inf"), float("inf")),
    (1j, 1j), (2 + 0j, 2 + 0j), (-1.5 - 2j, -1.5 - 2j),
    (True, 1), (np.int64(3), 3), (np.float64(0.25), 0.25), (np.float32(0.5), 0.5),
    (np.complex128(1 - 1j), 1 - 1j),
    (2 * a + b, 2 * a + b), (a * (b + 1j), a * (b + 1j)), (heaviside(t, 0, 10.5), heaviside(t, 0, 10.5)),
    (-a / 3 ** b, -a / 3 ** b), (a * 2 ** 70 + 0.5, a * 2 ** 70 + 0.5),
])
def test_number_roundtrip_keeps_type_and_value(value, expected, accelerated, impl):
    record = roundtrip(impl(value), Number(), accelerated)
    back = impl.from_thrift(record).get_value()
    assert type(back) is type(expected) and back == expected
    held = roundtrip(impl(value), impl(0), accelerated).get_value()   # into a holder
    assert type(held) is type(expected) and held == expected


def test_nan_survives(impl):
    back = impl.from_thrift(deserialize(Number(), serialize(impl(float("nan")))[0])).get_value()
    assert np.isnan(back)


# --- terms and observables ---------------------------------------------------------------

class LiveTerm(TTerm):
    """A subclass of the record, as the extension's Term is."""


@pytest.mark.parametrize("accelerated", PROTOCOLS)
def test_term_record_roundtrip(accelerated, impl):
    term = LiveTerm(_coeff=impl(2 * a + 1j), op="XZ", qbits=[np.int64(0), 3])
    out = roundtrip(term, LiveTerm(), accelerated)
    assert type(out) is LiveTerm and type(out._coeff) is Number
    assert (out.op, out.qbits) == ("XZ", [0, 3])
    assert impl.from_thrift(out._coeff).get_value() == 2 * a + 1j


@pytest.mark.parametrize("accelerated", PROTOCOLS)
def test_observable_record_with_terms(accelerated, impl):
    terms = [TTerm(_coeff=impl(c), op=op, qbits=q)
             for c, op, q in [(1.5, "X", [0]), (2, "ZZ", [1, 2]), (a, "Y", [3]), (1j, "", [])]]
    obs = TObs(nbqbits=4, _terms=terms, _constant_coeff=impl(0.25), _ising=None)
    out = roundtrip(obs, TObs(), accelerated)
    assert out.nbqbits == 4 and out._ising is None
    assert [(t.op, t.qbits, impl.from_thrift(t._coeff).get_value()) for t in out._terms] == [
        ("X", [0], 1.5), ("ZZ", [1, 2], 2), ("Y", [3], a), ("", [], 1j)]
    assert impl.from_thrift(out._constant_coeff).get_value() == 0.25


@pytest.mark.parametrize("accelerated", PROTOCOLS)
@pytest.mark.parametrize("n", [0, 1, 3])
def test_observable_record_with_live_ising(n, accelerated):
    rng = np.random.default_rng(n)
    ising = Ising(rng.normal(size=(n, n)), rng.normal(size=n), np.float64(-1.25))
    # fields holding numpy arrays, rows of float32 and numpy scalars must encode as doubles
    ising.magnetic_field_h = ising.magnetic_field_h.astype(np.float32)
    obs = TObs(nbqbits=np.int64(n), _terms=None, _constant_coeff=TNumber(0), _ising=ising)
    out = roundtrip(obs, TObs(), accelerated)
    assert type(out._ising) is TIsing and out._terms is None
    back = Ising.from_thrift(out._ising)
    assert back == ising and back.j_coupling.shape == (n, n)
    assert np.array_equal(back.magnetic_field_h, ising.magnetic_field_h.astype(float))


# --- bad bytes ---------------------------------------------------------------------------

def sample_bytes():
    terms = [TTerm(_coeff=TNumber(c), op=op, qbits=q) for c, op, q in [(2 * a + 1j, "XZ", [0, 3]), (2.5, "Y", [1])]]
    obs = TObs(nbqbits=4, _terms=terms, _constant_coeff=TNumber(3), _ising=Ising([[0.0]], [1.0]))
    return serialize(obs)[0]


@pytest.mark.parametrize("accelerated", PROTOCOLS)
def test_every_truncation_raises_value_error(accelerated):
    data = sample_bytes()
    for cut in range(len(data)):
        with pytest.raises(ValueError, match="cannot decode Observable"):
            deserialize(TObs(), data[:cut], accelerated=accelerated)


@pytest.mark.parametrize("accelerated", PROTOCOLS)
@pytest.mark.parametrize("data, message", [
    (b"\x0f\x00\x02\x0c\x7f\xff\xff\xff", "limit|max allowed"),           # list of 2**31 - 1 terms
    (b"\x0b\x00\x09\x7f\xff\xff\xff", "limit|max allowed|EOF"),           # huge string
    (b"\x0c\x00\x09" * 100000 + b"\x00" * 100001, "depth"),               # deeply nested structs
    (b"\x00", "nbqbits"),                                                  # required field missing
    (b"\x08\x00\x01\x00\x00\x00\x04\x00\x00", "left after"),              # trailing byte
    (b"\x75\x00\x01", "TType"),                                            # unknown field type
])
def test_malformed_bytes_raise_value_error(data, message, accelerated):
    with pytest.raises(ValueError, match=message):
        deserialize(TObs(), data, accelerated=accelerated)
    assert deserialize(TObs(), data[:0] + b"\x08\x00\x01\x00\x00\x00\x04\x00").nbqbits == 4


@pytest.mark.parametrize("accelerated", PROTOCOLS)
def test_random_corruption_only_raises_value_error(accelerated):
    data = sample_bytes()
    rng = random.Random(7)
    for _ in range(3000):
        corrupt = bytearray(data)
        for _ in range(rng.randrange(1, 4)):
            corrupt[rng.randrange(len(corrupt))] = rng.randrange(256)
        try:
            deserialize(TObs(), bytes(corrupt), accelerated=accelerated)
        except ValueError:
            pass


def test_deserialize_takes_bytes_like_only(impl):
    data = serialize(impl(5))[0]
    assert impl.from_thrift(deserialize(Number(), bytearray(data))).get_value() == 5
    assert impl.from_thrift(deserialize(impl(0), memoryview(data))).get_value() == 5
    with pytest.raises(TypeError):
        deserialize(Number(), "not bytes")


def expr(*nodes):
    return Number(expression=Expression(nodes=[ExprNode(**n) for n in nodes]))


@pytest.mark.parametrize("record, message", [
    (Number(), "exactly one"),
    (Number(int_value=1, float_value=2.0), "exactly one"),
    (Number(complex_value=Complex(re=1.0)), "imaginary"),
    (Number(big_int="xyz"), "big integer"),
    (Number(expression=Expression(nodes=[])), "without nodes"),
    (expr(dict(kind="var", name="a"), dict(kind="frobnicate")), "unknown"),
    (expr(dict(kind="var", name="a"), dict(kind="add")), "lacks operands"),
    (expr(dict(kind="var", name="a"), dict(kind="var", name="b")), "single expression"),
    (expr(dict(kind="var")), "name"),
    (expr(dict(kind="num")), "value"),
])
def test_malformed_number_records(record, message, impl):
    with pytest.raises(ValueError, match=message):
        impl.from_thrift(record)


def test_number_from_thrift_rejects_other_objects(impl):
    with pytest.raises(TypeError, match="Number record"):
        impl.from_thrift(None)


# --- the holder itself -----------------------------------------------------------------

def test_holder_identity_and_update(impl):
    value = np.float64(1.5)
    n = impl(value)
    assert n.get_value() is value
    n.update_value(a)
    assert n.get_value() is a
    assert repr(impl(2.0)) == "TNumber(2.0)" and repr(impl(2 * a + b)) == "TNumber(2*a + b)"


@pytest.mark.parametrize("bad", ["2", [1.0], None, np.array([1.0]), object()])
def test_holder_rejects_non_numbers(bad, impl):
    with pytest.raises(TypeError, match="number or an arithmetic expression"):
        impl(bad)
    n = impl(1)
    with pytest.raises(TypeError, match="number or an arithmetic expression"):
        n.update_value(bad)
    assert n.get_value() == 1


def test_holder_equality_copy_and_pickle(impl):
    assert impl(2) == impl(2) and impl(2) != impl(2.0) and impl(a) == impl(a)
    assert impl(3) == Number(int_value=3) and impl(1) != 1
    for value in (2, 1.5, 1j, 2 * a + b):
        n = impl(value)
        for dup in (copy.copy(n), copy.deepcopy(n), pickle.loads(pickle.dumps(n))):
            assert type(dup) is impl and dup is not n and dup == n


def test_expression_record_roundtrip_without_bytes():
    for e in (2 * a + b, a ** 2 - 1 / b, heaviside(t, a, 2), -(a + b)):
        assert BaseArithmetic.from_thrift(e.to_thrift()) == e

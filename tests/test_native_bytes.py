"""Observables read from bytes natively (their terms packed in the pool) against the literal reading
(deserialize, then from_thrift), with every fast path on and then forced off: the same observables, the
same errors, the same bytes written back."""
import functools
import math
import tracemalloc

import dill
import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import tolva.core.wrappers.observable as mod
from tolva.comm.observable import ttypes
from tolva.comm.observable.ttypes import Observable as TObs, Term as TTerm
from tolva.comm.thrift_utils import serialize
from tolva.core.variables import Variable
from tolva.core.wrappers import fast_paths
from tolva.core.wrappers.number import TNumber
from tolva.core.wrappers.observable import Observable, Term
from tolva.opt import Ising

from test_fast_product import observables
from test_native_store import shape


def to_bytes(obs):
    return serialize(obs.to_thrift())[0]


def outcome(load, data):
    """What loading `data` gives: the exception's type and message, or everything the observable shows
    (pools, Terms once reached for, record attributes in order with their types, the bytes it writes)."""
    try:
        obs = load(data)
    except Exception as exc:  # noqa: BLE001 - any error must be the literal one
        return ("error", type(exc), str(exc))
    attributes = [(k, type(v)) for k, v in vars(obs).items()]
    if obs.type != "terms":
        return ("ok", type(obs), obs.type, attributes, to_bytes(obs))
    return ("ok", type(obs), shape(obs), attributes, obs._terms, obs._constant_coeff, to_bytes(obs))


def fast_and_literal(data, load=Observable.from_bytes):
    fast = outcome(load, data)
    with fast_paths.literal():
        literal = outcome(load, data)
    return fast, literal


def held_per_term(make, count):
    """Bytes that Python's allocators hold for the object make() returns, per term: packed terms live in
    the pool's C++ store, which tracemalloc does not see, and made Terms are Python objects, which it does."""
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        obj = make()
        held = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    del obj
    return held / count


def big_observable(count=600, n=24):
    terms = [Term(0.25 * k - 3, "XYZ"[k % 3] + "ZX"[k % 2], [k % n, (k % n + 1 + (k // n) % (n - 1)) % n]) for k in range(count)]
    return Observable(n, pauli_terms=terms, constant_coeff=1.5)


literal_mode = pytest.mark.skipif(fast_paths.literal_forced(), reason="every fast path is forced off")

# ----- live observables ---------------------------------------------------------------------------------


@settings(max_examples=250, deadline=None)
@given(observables(n=5))
def test_bytes_of_observables_load_as_literal(obs):
    data = to_bytes(obs)
    fast, literal = fast_and_literal(data)
    assert fast == literal
    # Reading back what was written: the very same bytes, and the observable it came from.
    assert fast[-1] == data
    assert Observable.from_bytes(data) == obs


@settings(max_examples=100, deadline=None)
@given(observables(n=5), observables(n=5))
def test_dill_and_derived_observables_load_as_literal(a, b):
    for obs in (a * b, a + b, a - b):
        data = to_bytes(obs)
        assert fast_and_literal(data, mod._observable_from_bytes) == fast_and_literal(data)
        fast = dill.loads(dill.dumps(obs))
        with fast_paths.literal():
            literal = dill.loads(dill.dumps(obs))
        assert (shape(fast), to_bytes(fast)) == (shape(literal), to_bytes(literal))


def test_terms_changed_through_terms_and_special_values():
    obs = Observable(4, pauli_terms=[Term(np.float64(-0.0), "XY", [3, 0]), Term(np.complex128(1 - 2j), "Z", [2]),
                                     Term(7, "YY", [1, 2]), Term(float("nan"), "X", [1]), Term(-(2**63), "Z", [0]),
                                     Term(complex(-0.0, float("inf")), "ZZ", [0, 3])],
                     constant_coeff=-0.0)
    by_op = {t.op: t for t in obs.terms}  # the -0.0 term was dropped: exact zeros are
    by_op["Z"].coeff = 3
    by_op["YY"].qbits = [2, 1]
    obs.add_term(Term(2**63 - 1, "Z", [0]))  # merges with -2**63 into -1
    data = to_bytes(obs)
    fast, literal = fast_and_literal(data)
    assert repr(fast) == repr(literal)  # nan != nan: compare the renderings
    assert fast[-1] == data
    # The fresh pool's 0 plus the record's -0.0: a float, positive zero.
    constant = Observable.from_bytes(data).constant_coeff
    assert type(constant) is float and math.copysign(1.0, constant) == 1.0


# ----- records other code built ----------------------------------------------------------------------------

record_coefficients = st.one_of(
    st.integers(-3, 3),
    st.sampled_from([2**63 - 1, -(2**63), 2**64, -(2**70)]),  # the last two as big integers
    st.sampled_from([0.0, -0.0, 0.5, -1.5, float("inf"), float("nan")]),
    st.builds(complex, st.sampled_from([0.0, -0.0, 1.0]), st.sampled_from([0.0, -0.0, -2.0])),
    st.just(Variable("a") * 2),
)


@st.composite
def term_records(draw):
    # Mostly spin terms on distinct qubits; sometimes what from_thrift keeps and a packed term cannot hold
    # (identity letters, other letters, repeated qubits, no letter) or what deserialize refuses (lengths).
    size = draw(st.integers(0, 4))
    op = "".join(draw(st.sampled_from("XYZXYZXYZIA")) for _ in range(size))
    qbits = draw(st.one_of(st.permutations(range(6)).map(lambda p: list(p[:size])),
                           st.lists(st.integers(-2, 5), min_size=size, max_size=size),
                           st.lists(st.integers(0, 5), max_size=5)))
    return TTerm(_coeff=TNumber(draw(record_coefficients)), op=op, qbits=qbits)


@st.composite
def observable_records(draw):
    terms = draw(st.one_of(st.none(), st.lists(term_records(), max_size=6)))
    constant = draw(st.one_of(st.none(), record_coefficients.map(TNumber)))
    return TObs(nbqbits=draw(st.integers(-1, 6)), _terms=terms, _constant_coeff=constant)


@settings(max_examples=400, deadline=None)
@given(observable_records())
def test_records_load_as_literal(record):
    data = serialize(record)[0]
    assert fast_and_literal(data) == fast_and_literal(data, mod._observable_from_bytes)
    fast, literal = fast_and_literal(data)
    assert repr(fast) == repr(literal)


def test_records_that_keep_what_the_constructor_would_change():
    terms = [TTerm(_coeff=TNumber(1.0), op="XIZ", qbits=[0, 1, 2]), TTerm(_coeff=TNumber(2), op="ZX", qbits=[3, 1]),
             TTerm(_coeff=TNumber(1j), op="XX", qbits=[1, 1]), TTerm(_coeff=TNumber(5), op="", qbits=[])]
    data = serialize(TObs(nbqbits=2, _terms=terms, _constant_coeff=TNumber(0)))[0]
    fast, literal = fast_and_literal(data)
    assert fast == literal
    loaded = Observable.from_bytes(data)
    assert [(t.op, t.qbits) for t in loaded.terms] == [("XIZ", [0, 1, 2]), ("ZX", [3, 1]), ("XX", [1, 1])]
    assert loaded.constant_coeff == 5 and type(loaded.constant_coeff) is int


def test_ising_and_subclasses_load_as_literal():
    ising = Observable(2, ising=Ising(np.array([[0.0, 1.0], [1.0, 0.0]]), np.array([0.5, -0.5]), offset=0.25))
    class Sub(Observable):
        pass
    data = to_bytes(big_observable(30))
    for load, payload in ((Observable.from_bytes, to_bytes(ising)), (Sub.from_bytes, data)):
        fast, literal = fast_and_literal(payload, load)
        assert fast == literal
    assert type(Sub.from_bytes(data)) is Sub


# ----- dill's bytes, written natively ----------------------------------------------------------------------


def dumped(make):
    """dill.dumps of a fresh observable, and what it leaves on the observable."""
    obs = make()
    data = dill.dumps(obs)
    if obs.terms is None:
        return data, obs.type, obs._terms, to_bytes(obs)
    return data, shape(obs), [id(t) for t in obs._terms] == [id(t._term) for t in obs.terms], to_bytes(obs)


def dumps_as_literal(make):
    fast = dumped(make)
    with fast_paths.literal():
        literal = dumped(make)
    assert fast == literal
    return fast


@settings(max_examples=200, deadline=None)
@given(observables(n=5), observables(n=5), st.sampled_from([0, 1, 3]))
def test_dill_writes_the_literal_bytes(a, b, k):
    def make():
        obs = a * b  # its terms start packed
        for term in obs.terms[::2]:
            term.coeff = [2**64, True, -0.0, 1j, np.float64(0.5), Variable("v")][k] if k else term.coeff
        return obs
    dumps_as_literal(make)


@settings(max_examples=200, deadline=None)
@given(observable_records())
def test_dill_writes_the_literal_bytes_of_records(record):
    data = serialize(record)[0]
    with fast_paths.literal():
        try:
            Observable.from_bytes(data)
        except Exception:  # noqa: BLE001 - not an observable's bytes
            return
    # Loaded packed where it can be, literally elsewhere, written back through dill: the same pickle.
    dumps_as_literal(lambda: Observable.from_bytes(data))


def test_dill_writes_the_literal_bytes_of_unusual_fields():
    def with_field(name, value):
        def make():
            obs = big_observable(5)
            obs.terms[1]._term.__dict__[name] = value
            return obs
        return make
    for name, value in [("op", "XÉ"), ("op", "X\ud800"), ("qbits", [2**31, 1]), ("qbits", (1, 2)),
                        ("qbits", [np.int64(1), 2]), ("_coeff", TNumber(np.complex128(1j)))]:
        try:
            fast = dumped(with_field(name, value))
        except Exception as exc:  # noqa: BLE001 - the writer's own error, which the literal must give too
            fast = (type(exc), str(exc))
        with fast_paths.literal():
            try:
                literal = dumped(with_field(name, value))
            except Exception as exc:  # noqa: BLE001
                literal = (type(exc), str(exc))
        assert fast == literal, (name, value)


writing_patches = [(mod, "serialize"), (TObs, "write"), (ttypes.Complex, "__init__")]


@pytest.mark.parametrize("owner, name", writing_patches, ids=[p[1] for p in writing_patches])
def test_dill_writing_is_literal_when_a_name_changed(monkeypatch, owner, name):
    obs = big_observable(40)
    obs.add_term(Term(1j, "Y", [3]))
    with fast_paths.literal():
        expected = dill.dumps(obs)
    calls = []
    original = getattr(owner, name) if owner is mod else owner.__dict__[name]

    def wrapper(*args, **kwargs):
        calls.append(name)
        return original(*args, **kwargs)
    monkeypatch.setattr(owner, name, wrapper)
    assert dill.dumps(obs) == expected
    assert calls


# ----- hostile bytes ---------------------------------------------------------------------------------------


def payloads():
    obs = Observable(3, pauli_terms=[Term(1, "XZ", [0, 2]), Term(0.5, "Y", [1]), Term(1 - 1j, "ZZ", [2, 0])],
                     constant_coeff=-2.0)
    data = to_bytes(obs)
    yield from (data[:k] for k in range(len(data)))                     # truncated
    yield data + b"\x00"                                                 # a byte after the record
    for k in range(len(data)):                                           # one byte changed
        for value in {0x00, 0xFF, 0x7F, data[k] ^ 0x01, data[k] ^ 0x80}:
            yield data[:k] + bytes([value]) + data[k + 1:]
    yield data[:1] + b"\x00\x05" + data[3:]                               # an unknown field id
    yield b"\x0f\x00\x02\x0c\x7f\xff\xff\xff\x00"                        # a list longer than the data
    yield b"\x08\x00\x01\x00\x00\x00\x01\x08\x00\x01\x00\x00\x00\x02\x00"  # a field twice
    yield b""


def test_hostile_payloads_fail_as_literal():
    for data in payloads():
        for load in (Observable.from_bytes, mod._observable_from_bytes):
            fast, literal = fast_and_literal(data, load)
            assert fast == literal, data
    for data in (bytearray(b"\x00"), memoryview(to_bytes(big_observable(3))), "text", None):
        assert fast_and_literal(data) == fast_and_literal(data, mod._observable_from_bytes)


# ----- packed, and only where the names are as loaded -----------------------------------------------------


@literal_mode
def test_loaded_terms_stay_packed_until_reached_for():
    obs = big_observable()
    count = len(obs.terms)
    data = to_bytes(obs)
    with fast_paths.literal():
        literal = held_per_term(lambda: Observable.from_bytes(data), count)
    assert literal > 150
    assert held_per_term(lambda: Observable.from_bytes(data), count) < 0.1 * literal
    assert held_per_term(lambda: dill.loads(dill.dumps(obs)), count) < 0.1 * literal
    # Reached for, the Terms are made: as many Python objects as the literal reading holds.
    assert held_per_term(lambda: Observable.from_bytes(data).terms, count) > 0.5 * literal


def counting(original):
    @functools.wraps(original)
    def wrapper(*args, **kwargs):
        return original(*args, **kwargs)
    return wrapper


def counting_member(cls, name):
    member = cls.__dict__[name]
    if isinstance(member, classmethod):
        return classmethod(counting(member.__func__))
    return counting(member)


patches = [
    (mod, "deserialize", lambda: counting(mod.deserialize)),
    (mod, "TermPool", lambda: type("Pool", (), {"from_terms": staticmethod(mod.TermPool.from_terms),
                                                "__new__": lambda cls: mod.TermPool()})),
    (Observable, "from_thrift", lambda: counting_member(Observable, "from_thrift")),
    (Term, "from_thrift", lambda: counting_member(Term, "from_thrift")),
    (TObs, "read", lambda: counting_member(TObs, "read")),
    (TObs, "thrift_spec", lambda: tuple(list(TObs.thrift_spec))),
    (TTerm, "__init__", lambda: counting_member(TTerm, "__init__")),
    (ttypes.Number, "__init__", lambda: counting_member(ttypes.Number, "__init__")),
    (ttypes.Complex, "validate", lambda: counting_member(ttypes.Complex, "validate")),
]


@pytest.mark.parametrize("owner, name, replacement", patches, ids=[p[1] for p in patches])
def test_reading_is_literal_when_a_name_changed(monkeypatch, owner, name, replacement):
    obs = big_observable()
    obs.add_term(Term(1j, "Y", [3]))
    data = to_bytes(obs)
    with fast_paths.literal():
        expected = outcome(Observable.from_bytes, data)
        literal = held_per_term(lambda: Observable.from_bytes(data), len(obs.terms))
    monkeypatch.setattr(owner, name, replacement())
    assert held_per_term(lambda: Observable.from_bytes(data), len(obs.terms)) > 0.5 * literal
    assert outcome(Observable.from_bytes, data) == expected

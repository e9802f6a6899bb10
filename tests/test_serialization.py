"""Terms and observables as Thrift records and bytes, through dill, and through files; a leak loop."""
import pickle

import dill
import pytest
from hypothesis import given, settings, strategies as st

import tolva.core.wrappers.observable as mod
from tolva.comm.observable.ttypes import Observable as TObs, Term as TTerm
from tolva.comm.thrift_utils import deserialize, serialize
from tolva.core.variables import Variable
from tolva.core.wrappers.number import TNumber
from tolva.core.wrappers.observable import Observable, Term
from tolva.opt import Ising


a, b = Variable("a"), Variable("b")


def to_bytes(obs):
    return serialize(obs.to_thrift())[0]


def content(obs):
    """What a round trip must keep, types of the numbers included."""
    terms = None if obs.terms is None else [(t.coeff, type(t.coeff), t.op, list(t.qbits)) for t in obs.terms]
    return type(obs), obs.type, obs.nbqbits, obs.constant_coeff, type(obs.constant_coeff), terms, obs.ising


def problem():
    return Ising([[0, 1.5], [0, 0]], [0.5, -1], 0.25)


def sample():
    return Observable(3, pauli_terms=[Term(1, "X", [0]), Term(2.5j, "YZ", [2, 1]), Term(a * b, "Z", [2])],
                      constant_coeff=0.5)


coefficients = st.one_of(
    st.integers(-2 ** 70, 2 ** 70), st.floats(allow_nan=False), st.complex_numbers(allow_nan=False),
    st.sampled_from([a, 2 * a + b, -b, a * 1j]))


@settings(max_examples=60, deadline=None)
@given(st.integers(1, 4), coefficients, st.lists(st.tuples(coefficients, st.sampled_from("XYZ"),
                                                           st.integers(0, 3)), max_size=4))
def test_round_trips_keep_everything(n, constant, terms):
    obs = Observable(4, pauli_terms=[Term(c, op, [q]) for c, op, q in terms], constant_coeff=constant)
    obs.nbqbits = n
    for back in (Observable.from_bytes(to_bytes(obs)), dill.loads(dill.dumps(obs))):
        assert content(back) == content(obs)
        assert back == obs and back._terms is None and back._constant_coeff is None


def test_ising_round_trip():
    obs = Observable(2, ising=problem())
    obs.constant_coeff = 1.5
    for back in (Observable.from_bytes(to_bytes(obs)), dill.loads(dill.dumps(obs))):
        assert content(back) == content(obs) and isinstance(back.ising, Ising)
    # A record that carries an Ising part and terms as well: the Ising part wins.
    obs.to_thrift()
    obs._terms = [Term(1.0, "Z", [0])]
    back = Observable.from_bytes(serialize(obs)[0])
    assert back.type == "ising" and back.terms is None and back.ising == problem()


def test_term_round_trips():
    for t in (Term(2.0, "XIZ", [0, 1, 2], False), Term(-3, "YX", [4, 1]), Term(a - 1j, "Z", [0])):
        data = serialize(t)[0]
        for back in (Term.from_bytes(data), mod._term_from_bytes(data), dill.loads(dill.dumps(t))):
            assert type(back) is Term and back is not t
            assert (back.coeff, type(back.coeff), back.op, back.qbits) == (t.coeff, type(t.coeff), t.op, t.qbits)
            assert back._do_validity_check is True


def test_term_from_thrift_converts_in_place():
    rec = TTerm()
    deserialize(rec, serialize(Term(2.0, "XIZ", [0, 1, 2], False))[0])
    assert Term.from_thrift(rec) is rec
    assert type(rec) is Term and isinstance(rec._coeff, TNumber)
    assert (rec.coeff, rec.op, rec.qbits, rec._do_validity_check) == (2.0, "XIZ", [0, 1, 2], True)

    class SubTerm(Term):
        pass

    assert type(SubTerm.from_bytes(serialize(Term(1.0, "X", [0]))[0])) is Term
    with pytest.raises(AssertionError):
        Term.from_thrift(object())


def test_observable_from_thrift_converts_in_place():
    class Sub(Observable):
        pass

    rec = TObs()
    deserialize(rec, to_bytes(sample()))
    records = list(rec._terms)
    out = Sub.from_thrift(rec)
    assert out is rec and type(rec) is Sub
    assert rec._terms is None and rec._constant_coeff is None
    assert [e._term for e in rec.terms] == records and all(type(t) is Term for t in records)
    assert all(x._term is y for x, y in zip(rec.terms, records))
    assert rec == sample() and rec.constant_coeff == 0.5 and rec.nbqbits == 3
    assert type(Sub.from_bytes(to_bytes(sample()))) is Sub

    # A live observable is returned untouched, transport fields and all.
    live = sample()
    live.to_thrift()
    fields = live._terms, live._constant_coeff, live._term_pool
    assert Observable.from_thrift(live) is live
    assert (live._terms, live._constant_coeff, live._term_pool) == fields
    with pytest.raises(AssertionError):
        Observable.from_thrift(Term(1.0, "X", [0]))


def test_to_thrift_fills_the_transport_fields():
    obs = sample()
    assert obs.to_thrift() is obs and type(obs) is Observable
    assert obs._terms == [e._term for e in obs.terms]
    assert all(x is e._term for x, e in zip(obs._terms, obs.terms))
    assert isinstance(obs._constant_coeff, TNumber) and obs._constant_coeff.get_value() == 0.5
    # A snapshot: later changes show only after the next to_thrift.
    obs.add_term(Term(1.0, "Y", [0]))
    obs.constant_coeff = 2
    assert len(obs._terms) == 3 and obs._constant_coeff.get_value() == 0.5
    obs.to_thrift()
    assert len(obs._terms) == 4 and obs._constant_coeff.get_value() == 2

    ising = Observable(2, ising=problem())
    assert ising.to_thrift() is ising and ising._terms is None and ising._constant_coeff.get_value() == 0.0


def test_bad_bytes():
    data = to_bytes(sample())
    for bad in (b"", data[:-3], b"\xff" * 12):
        with pytest.raises(ValueError):
            Observable.from_bytes(bad)
        with pytest.raises(ValueError):
            Term.from_bytes(bad)


def test_class_hooks():
    for owner in (Observable, sample()):
        assert owner._get_extension() == ".obs"
        assert owner._get_base_thrift_class() is TObs is mod.TObs


def test_dill_memoises_and_fills_the_transport_fields():
    t = Term(1.0, "X", [0])
    obs = sample()
    first, second = dill.loads(dill.dumps([t, t]))
    assert first is second and first == t
    assert b"_term_from_bytes" in dill.dumps(t) and b"_observable_from_bytes" in dill.dumps(obs)
    assert obs._terms is not None and obs._constant_coeff is not None
    first, second = dill.loads(dill.dumps([obs, obs]))
    assert first is second and content(first) == content(obs)


def test_subclasses_and_plain_pickle_use_ordinary_means():
    class Sub(Observable):
        pass

    sub = Sub(1, pauli_terms=[Term(1.0, "X", [0])])
    back = dill.loads(dill.dumps(sub))
    assert sub._terms is None  # the reducer would have called to_thrift
    assert type(back).__name__ == "Sub" and back == sub
    t = Term(1.0, "X", [0])
    assert b"_term_from_bytes" not in pickle.dumps(t)
    assert pickle.loads(pickle.dumps(t)) == t


def test_dump_and_load_through_files(tmp_path):
    class Sub(Observable):
        pass

    obs = sample()
    obs.dump(tmp_path / "h")
    assert (tmp_path / "h.obs").read_bytes() == to_bytes(sample())
    for path in (tmp_path / "h", tmp_path / "h.obs", str(tmp_path / "h")):
        assert content(Observable.load(path)) == content(obs)
    loaded = Sub.load(tmp_path / "h")
    assert type(loaded) is Sub and loaded == obs
    ising = Observable(2, ising=problem())
    ising.dump(tmp_path / "i.bin")
    assert Observable.load(tmp_path / "i.bin").ising == problem()



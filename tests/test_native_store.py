"""The native term store against the literal algorithms: packed terms, the Terms made when someone
reaches for them, and terms two pools share, with every fast path on and then forced off."""
import copy
import gc
import math
import sys
import warnings
import weakref
from fractions import Fraction

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from tolva.comm.thrift_utils import serialize
from tolva.core.variables import Variable
from tolva.core.wrappers import fast_paths
from tolva.core.wrappers import observable as mod
from tolva.core.wrappers.observable import Observable, TObs, Term

from test_fast_product import coefficients, observables, snapshot


def shape(*observables):
    """Every pool as snapshot shows it, and which Terms are one object across all of them."""
    ids = {}
    return [(snapshot(o), [ids.setdefault(id(t._term), len(ids)) for t in o.terms]) for o in observables]


def script(a, b, c, k):
    """Products, sums, differences and in-place forms over products, whose terms start packed."""
    ab, bc = a * b, b * c
    s = ab + bc
    d = ab - bc
    r = bc.__rsub__(ab)
    e = ab * 1.0
    e += bc
    f = c * a
    f -= ab
    g = (ab * bc) - (bc * ab)  # a commutator
    h = -ab + k
    # negated packed terms merging with caller-made Terms midway, and a made Term after packed ones
    mixed = ab * 1.0
    mixed.add_term(Term(0.25, "X", [0]))
    itself = ab * 1.0
    itself -= itself
    # sums whose first operand is taken whole: a commutator (cancellations leave holes in its store) and
    # one whose terms somebody reached for
    mixed_differences = [a - ab, ab - a, bc - mixed, mixed - mixed, itself, g + ab, mixed + ab, ab + ab, ab + a]
    # caller-made Terms and pool elements merging in turn: into a Term, into the packed sum, to zero
    repeated = [Term(k, "XZ", [0, 2]), Term(k, "ZX", [2, 0]), Term(k, "XZ", [0, 2]), Term(-3 * k, "XZ", [0, 2])]
    built = Observable(a.nbqbits, pauli_terms=[*a.terms, *repeated, *[t._term for t in a.terms], Term(k, "Y", [3])])
    # sums with a scalar: a new pool of the operand's terms, uncopied (with made Terms among them, too)
    scalar_sums = [ab + k, k + bc, g - k, mixed + 1, a - 0.5]
    # copies: scaled, negated, subtracted from a scalar, of packed terms and of caller-made Terms
    copies = [ab * k, 2 * ab, ab / 4, 1 - ab, -a, a * k, k - a, (-s) * 0.5, -g]
    adjoints = [ab.conj(), ab.transpose(), ab.dag(), a.dag(), s.conj(), (ab * 1j).transpose()]
    tensors = [ab ^ bc, a ^ ab, (ab + k) ^ (c * k), a ^ b]
    # deep copies (one memo for pools that share terms: their copies share too) and substitutions, last
    deep = [*copy.deepcopy([ab, s, h]), copy.deepcopy(a), ab(), s(), (a + ab)(t=1)]
    return [ab, bc, s, d, r, e, f, g, h, *mixed_differences, built, *scalar_sums, *copies, *adjoints, *tensors, *deep]


# The last results of script, copies and substitutions without variables: shape compares every value of
# them exactly, and the matrices read from their pools are those the other results check.
COPIES = 7


@settings(max_examples=100, deadline=None)
@given(observables(), observables(), observables(), coefficients)
def test_term_algebra_equals_literal(a, b, c, k):
    fast = script(a, b, c, k)
    with fast_paths.literal():
        literal = script(a, b, c, k)
    # matrices first, read from the packed pools (the snapshot then makes every Term)
    for o, expected in zip(fast[:-COPIES], literal[:-COPIES]):
        with fast_paths.literal():
            reference = expected.to_matrix(sparse=False)
            reference_sparse = expected.to_matrix()
        # Bits, not closeness: the fast matrices promise the literal sum's values, signed zeros included.
        assert o.to_matrix(sparse=False).tobytes() == reference.tobytes()
        assert o.to_matrix().toarray().tobytes() == reference_sparse.toarray().tobytes()
    assert shape(*fast) == shape(*literal)


@st.composite
def observables_of_every_kind(draw):
    """Term observables, Ising ones and "unknown" ones (their `terms` set to None), so that the comparisons
    below meet every branch the kind of an operand takes."""
    from tolva.opt import Ising
    kind = draw(st.sampled_from(["terms", "ising", "unknown"]))
    if kind == "ising":
        return Observable(4, ising=Ising(np.triu(np.full((4, 4), 0.5), 1), [1.0, 0.0, -0.5, 0.25], 0.5))
    obs = draw(observables())
    if kind == "unknown":
        obs.terms = None
    return obs


KIND_OPERATIONS = {
    "conj": lambda a, b: a.conj(), "transpose": lambda a, b: a.transpose(), "dag": lambda a, b: a.dag(),
    "a ^ b": lambda a, b: a ^ b, "b ^ a": lambda a, b: b ^ a, "a * b": lambda a, b: a * b,
    "_observable_mult": lambda a, b: mod._observable_mult(a, b), "a | b": lambda a, b: a | b,
    "a + b": lambda a, b: a + b, "a - b": lambda a, b: a - b, "-a": lambda a, b: -a, "a * 2": lambda a, b: a * 2,
    "a + 1": lambda a, b: a + 1, "a == b": lambda a, b: a == b, "str": lambda a, b: str(a),
    "diag": lambda a, b: a.get_diag_term(), "copy": lambda a, b: copy.deepcopy(a), "a()": lambda a, b: a(),
    "shift": lambda a, b: a.shift_qbits(1, 4), "to_matrix": lambda a, b: a.to_matrix(sparse=False),
}


def kind_outcome(operation, a, b):
    try:
        result = operation(a, b)
    except Exception as exc:
        return "raises", type(exc), str(exc)
    if isinstance(result, Observable):
        return "gives", result.type, str(result), snapshot(result) if result.type == "terms" else None
    if isinstance(result, np.ndarray):
        return "gives", result.tobytes()
    return "gives", repr(result)


@settings(max_examples=150, deadline=None)
@given(observables_of_every_kind(), observables_of_every_kind(), st.sampled_from(sorted(KIND_OPERATIONS)))
def test_operations_on_every_kind_equal_literal(a, b, name):
    # Each side gets operands of its own: shift_qbits changes its operand.
    fast = kind_outcome(KIND_OPERATIONS[name], copy.deepcopy(a), copy.deepcopy(b))
    with fast_paths.literal():
        literal = kind_outcome(KIND_OPERATIONS[name], copy.deepcopy(a), copy.deepcopy(b))
    assert fast == literal


def test_loaded_terms_written_out_of_qubit_order_keep_their_order_on_any_qubits():
    # Loaded terms start packed, each keeping its letters' own order: qubits below 64 and beyond, mixed.
    terms = [(1.5, "XYZ", [90, 3, 70]), (2, "ZX", [99, 64]), (-0.5j, "YXZX", [5, 80, 1, 66]), (0.25, "ZY", [63, 64]),
             (1.0, "XZYX", [7, 2, 5, 0]), (3, "YZXZYXZY", [9, 8, 7, 6, 5, 4, 3, 1])]

    def loaded(scale):
        obs = Observable(100, pauli_terms=[Term(c * scale, op, list(q)) for c, op, q in terms])
        return Observable.from_bytes(serialize(obs.to_thrift())[0])

    def run():
        return script(loaded(1), loaded(-1), loaded(2), 0.5)

    fast = run()
    with fast_paths.literal():
        literal = run()
    assert shape(*fast) == shape(*literal)
    assert [(t.op, t.qbits) for t in loaded(1).terms] == [(op, q) for _, op, q in terms]


def edit(results):
    """Changes made through one pool after the Terms were made: the pools sharing a Term see them."""
    ab, bc, s = results[:3]
    for t in s.terms[::2]:
        t.coeff = 3.0
    if ab.terms:
        ab.terms[-1].qbits = list(ab.terms[-1].qbits)
        ab.add_term(Term(0.5, ab.terms[0].op, list(ab.terms[0].qbits)))
    return results


@settings(max_examples=100, deadline=None)
@given(observables(), observables(), observables())
def test_changes_through_shared_terms_equal_literal(a, b, c):
    fast = edit(script(a, b, c, 1))
    with fast_paths.literal():
        literal = edit(script(a, b, c, 1))
    assert shape(*fast) == shape(*literal)


def test_a_sum_shares_the_product_terms():
    a = Observable(3, pauli_terms=[Term(1.0, "X", [0]), Term(2.0, "Y", [1])])
    p = a * a
    s = p + Observable(3, pauli_terms=[Term(1.0, "Z", [2])])
    # reached for first from the sum, then from the product: one Term
    first = s.terms[0]._term
    assert first is next(t._term for t in p.terms if t.op == first.op and t.qbits == first.qbits)
    first.coeff = 11
    assert 11 in [t.coeff for t in p.terms]
    m = lambda o: o.to_matrix(sparse=False)  # noqa: E731
    assert np.allclose(m(s), m(p) + m(Observable(3, pauli_terms=[Term(1.0, "Z", [2])])))


MERGE_CHANGES = {
    "none": lambda terms: None,
    "check off": lambda terms: setattr(terms[0], "_do_validity_check", False),
    "letters changed": lambda terms: setattr(terms[0], "op", "ZX"),
    "qubits reversed in place": lambda terms: terms[1].qbits.reverse(),
    "coefficient changed": lambda terms: setattr(terms[2], "coeff", -2.0),  # the merge sums to zero
    "coefficient zeroed": lambda terms: setattr(terms[3], "coeff", 0),
    "qubit out of bound": lambda terms: terms[3].qbits.__setitem__(0, 5),
    # rewrites that a check against the letters as first written must not take for no change: the same
    # key written in another order, another qubit, one letter more, an "I" written in, equal objects (a
    # new str, a numpy int)
    "rewritten in another order": lambda terms: (setattr(terms[0], "op", "ZX"), terms[0].qbits.reverse()),
    "qubit moved": lambda terms: terms[1].qbits.__setitem__(1, 2),
    "letter added": lambda terms: (setattr(terms[2], "op", "XZ"), terms[2].qbits.append(2)),
    "identity written in": lambda terms: (setattr(terms[0], "op", "XZI"), terms[0].qbits.append(1)),
    "letters an equal new str": lambda terms: setattr(terms[0], "op", "".join(["X", "Z"])),
    "qubit a numpy int": lambda terms: terms[1].qbits.__setitem__(0, np.int64(0)),
    # the coefficient's holder given a new value in place, the Term's fields all as they were
    "holder updated to zero": lambda terms: terms[3]._coeff.update_value(0.0),
    "holder updated": lambda terms: terms[2]._coeff.update_value(-2.0),
}


@pytest.mark.parametrize("change", MERGE_CHANGES)
@pytest.mark.parametrize("check_property", [False, True])
def test_merges_into_caller_terms_equal_literal(change, check_property, monkeypatch):
    """A sum reads the Terms its operands hold as they are now (a merge into one, or taking them whole),
    as the literal algorithm does."""
    if check_property:  # a data descriptor on the class: it, not the instance dict, gives each Term's flag
        flag = property(lambda self: False, lambda self, value: vars(self).__setitem__("_do_validity_check", value))
        monkeypatch.setattr(Term, "_do_validity_check", flag, raising=False)
    made = lambda: sum(type(o) is Term for o in gc.get_objects())  # noqa: E731

    def run():
        terms = [Term(1.5, "XZ", [2, 0]), Term(1j, "ZY", [0, 1]), Term(2.0, "X", [1]), Term(0.5, "Y", [2])]
        a = Observable(3, pauli_terms=terms)
        MERGE_CHANGES[change](terms)
        b = Observable(3, pauli_terms=[Term(0.25, "ZX", [0, 2]), Term(2, "ZY", [0, 1]), Term(2.0, "X", [1])])
        before = made()
        try:
            results = [a + b, a + a]
        except ValueError as e:
            return repr(e)
        if change == "none" and not check_property and not fast_paths.literal_forced():
            assert made() == before  # the merges' copies stayed packed
        a += b  # into the Terms that a holds under the keys they had when it took them
        for s in results:  # a merge finds each Term under its key as it is now
            s += Observable(3, pauli_terms=[Term(1.0, "ZX", [0, 2]), Term(1.0, "ZY", [1, 0])])
        return shape(*results, a, b)

    fast = run()
    with fast_paths.literal():
        literal = run()
    assert fast == literal


RIGHT_VALUE_CHANGES = {
    "a numpy scalar": lambda t: setattr(t, "coeff", np.float64(0.5)),
    "an expression": lambda t: setattr(t, "coeff", Variable("x") * 2),
    "a fraction": lambda t: setattr(t, "coeff", Fraction(3, 2)),
    "zero": lambda t: setattr(t, "coeff", 0),
    "the holder updated in place": lambda t: t._coeff.update_value(-1.5),
}


@pytest.mark.parametrize("change", RIGHT_VALUE_CHANGES)
def test_right_operand_terms_read_with_a_changed_value_merge_as_the_literal_algorithm_does(change):
    """A right operand's Term is read against the value its entry saw when it was stored; one whose value
    changed since, merging or not, is what the literal algorithm makes of it."""
    def run():
        a = Observable(3, pauli_terms=[Term(1.5, "XZ", [2, 0]), Term(2.0, "X", [1]), Term(1j, "ZY", [0, 1])])
        right = [Term(2.0, "X", [1]), Term(0.25, "Y", [2]), Term(1.0, "ZY", [1, 0])]
        b = Observable(3, pauli_terms=right)
        for t in right[:2]:  # one that merges, one that does not
            RIGHT_VALUE_CHANGES[change](t)
        return shape(a + b, a - b, a, b)

    fast = run()
    with fast_paths.literal():
        assert run() == fast


VIEWED_CHANGES = {
    "none": lambda t: None,
    "a new value": lambda t: setattr(t, "coeff", 0.75),
    "zero": lambda t: setattr(t, "coeff", 0),
    "the holder updated in place": lambda t: t._coeff.update_value(-1.5),
    "new letters": lambda t: setattr(t, "op", "Z" * len(t.op)),
    "a qubit moved": lambda t: t.qbits.__setitem__(0, 11),
    "the qubits reversed": lambda t: t.qbits.reverse(),
}


@pytest.mark.parametrize("change", VIEWED_CHANGES)
def test_sums_of_listed_loaded_terms_read_them_as_the_literal_algorithm_does(change):
    """Loaded terms (packed, some written against qubit order, one longer than eight letters) listed, so
    that each gets its Term, then changed through it: sums read every Term as it is now, merging or not."""
    terms = [(1.5, "XZY", [5, 0, 3]), (2, "ZX", [1, 4]), (-0.5j, "YXZX", [6, 2, 7, 1]), (0.25, "Z", [9]),
             (3.0, "YZXZYXZYX", [9, 8, 7, 6, 5, 4, 3, 1, 0])]

    def run():
        obs = Observable(12, pauli_terms=[Term(c, op, list(q)) for c, op, q in terms])
        a = Observable.from_bytes(serialize(obs.to_thrift())[0])
        listed = [t._term for t in a.terms]
        for t in listed[::2]:
            VIEWED_CHANGES[change](t)
        merging = [Term(1.0, op, list(q)) for _, op, q in terms[1:3]]
        b = Observable(12, pauli_terms=merging + [Term(1.0, "ZZZ", [5, 0, 3])])
        try:
            return shape(a + b, b + a, a + a, a - b)
        except ValueError as e:
            return repr(e)

    fast = run()
    with fast_paths.literal():
        assert run() == fast


@pytest.mark.parametrize("change", MERGE_CHANGES)
def test_sums_read_changed_caller_terms_as_the_literal_algorithm_does(change):
    """Right after a change to one of its Terms, an operand gives a sum what the Term holds now: taken
    whole, added after another operand's terms, and again from a sum that holds it."""
    def run():
        terms = [Term(1.5, "XZ", [2, 0]), Term(1j, "ZY", [0, 1]), Term(2.0, "X", [1]), Term(0.5, "Y", [2])]
        a = Observable(3, pauli_terms=terms)
        b = Observable(3, pauli_terms=[Term(0.25, "ZX", [0, 2]), Term(2, "ZY", [0, 1]), Term(2.0, "X", [1])])
        held = a + Observable(3)
        MERGE_CHANGES[change](terms)
        try:
            return shape(a + b, b + a, a + a, held + b, b + held)
        except ValueError as e:
            return repr(e)

    fast = run()
    with fast_paths.literal():
        assert run() == fast


@pytest.mark.parametrize("field", ["letters", "value"])
def test_sums_read_a_new_object_made_where_the_old_one_was(field):
    """A Term's letters or coefficient replaced by a new object, made just after the old one was let go
    of (so most likely at its address), is read as the new object by the sums that follow."""
    def run():
        t = Term(float("1.5"), "".join(["X", "Z"]), [0, 1])
        a = Observable(2, pauli_terms=[t, Term(1.0, "Y", [1])])
        if field == "letters":
            t.op = "".join(["Y", "Y"])  # the first str is let go of here
            t.op = "".join(["Z", "Z"])
        else:
            t._coeff.update_value(float("2.5"))
            t._coeff.update_value(float("0.0"))
        b = Observable(2, pauli_terms=[Term(1.0, "ZZ", [0, 1]), Term(1.0, "XZ", [0, 1])])
        return shape(a + b, b + a, a + a)

    fast = run()
    with fast_paths.literal():
        assert run() == fast


def test_sums_read_the_last_letter_of_a_long_term_written_out_of_order():
    """Eight letters written against qubit order, the last one changed after the Term was stored (to the
    next term's letter and qubit): the sums that follow read the Term as it is now."""
    def run():
        t = Term(1.0, "XXXXXXXX", [7, 6, 5, 4, 3, 2, 1, 0])
        a = Observable(8, pauli_terms=[t, Term(2.0, "Z", [0])])
        t.op = "XXXXXXXZ"
        b = Observable(8, pauli_terms=[Term(1.0, "Y", [3])])
        return shape(a + b, b + a, a + a)

    fast = run()
    with fast_paths.literal():
        assert run() == fast


class SettingTerm(Term):
    """A Term whose coefficient setter runs Python code: `hook` when the pool gives it a pending sum."""
    hook = None

    @property
    def coeff(self):
        return Term.coeff.__get__(self)

    @coeff.setter
    def coeff(self, value):
        Term.coeff.__set__(self, value)
        if SettingTerm.hook is not None:
            SettingTerm.hook()


def test_a_sum_reads_the_first_operands_terms_after_the_second_ones_view(monkeypatch):
    """The second operand's view gives a merged copy its pending coefficient, whose setter changes a Term of
    the first operand: the sum adds that Term as it is after the view."""
    def run():
        terms = [Term(1.0, "X", [0]), Term(2.0, "Z", [1])]
        a = Observable(2, pauli_terms=terms)
        b = Observable(2, pauli_terms=[SettingTerm(1.0, "Y", [1]), SettingTerm(2.0, "Y", [1]), SettingTerm(4.0, "Y", [1])])
        monkeypatch.setattr(SettingTerm, "hook", lambda: setattr(terms[0], "op", "Y"))
        s = a + b
        monkeypatch.setattr(SettingTerm, "hook", None)
        s += Observable(2, pauli_terms=[Term(0.5, "Y", [0])])  # merges into the changed Term
        return shape(s, a, b)

    fast = run()
    with fast_paths.literal():
        literal = run()
    assert fast == literal


OPERATIONS = {"a + b": lambda a, b: a + b, "b + a": lambda a, b: b + a, "a - b": lambda a, b: a - b,
              "b - a": lambda a, b: b - a, "a * b": lambda a, b: a * b, "b * a": lambda a, b: b * a,
              "a ^ b": lambda a, b: a ^ b, "b ^ a": lambda a, b: b ^ a}


@pytest.mark.parametrize("operation", OPERATIONS)
def test_an_operation_whose_view_gives_the_other_operand_another_pool(operation, monkeypatch):
    """a's view runs code that replaces b's pool: the operation takes what Python's order of steps gives
    (reading the replaced pool as a native one crashed a sum; the literal sum and tensor product read the
    second operand's view first)."""
    def run():
        a = Observable(2, pauli_terms=[SettingTerm(1.0, "Y", [1]), SettingTerm(2.0, "Y", [1]), SettingTerm(4.0, "Y", [1])])
        b = Observable(2, pauli_terms=[Term(1.0, "X", [0])])
        monkeypatch.setattr(SettingTerm, "hook", lambda: (setattr(SettingTerm, "hook", None), setattr(b, "_term_pool", [1])))
        try:
            return snapshot(OPERATIONS[operation](a, b))
        except AttributeError as e:
            return repr(e)

    fast = run()
    with fast_paths.literal():
        literal = run()
    assert fast == literal


def test_cycles_through_shared_terms_are_collected():
    class Marker:
        pass

    a = Observable(2, pauli_terms=[Term(1.0, "X", [0]), Term(1.0, "Z", [1])])
    p = a * a
    s = p + p
    q = p + a
    t = q.terms[0]._term  # made from the sum while the product still holds its Cell
    m = Marker()
    m.t, m.pools = t, (p, q, s)
    t.qbits.append(m)
    alive = weakref.ref(m)
    del a, p, q, s, t, m
    gc.collect()
    assert alive() is None


def test_a_caller_term_merged_away_is_let_go_of_as_the_literal_algorithm_does():
    # The pool holds the Term alone when the merge packs its entry: letting go of it may run its
    # finalizers, which the native merge leaves until the interpreter's next pending calls.
    def run():
        finalized = []

        class Finalizer:
            def __del__(self):
                finalized.append(True)

        t = Term(1.0, "X", [0])
        t.extra = Finalizer()
        alive = weakref.ref(t)
        obs = Observable(2, pauli_terms=[t, Term(2.0, "Z", [1])])
        del t
        obs += Observable(2, pauli_terms=[Term(0.5, "X", [0]), Term(1.0, "Y", [1])])
        gc.collect()
        return alive() is None, finalized, [(x.coeff, x.op, x.qbits) for x in obs.terms]

    fast = run()
    with fast_paths.literal():
        literal = run()
    assert fast == literal
    assert fast[0] and fast[1] == [True]


def test_the_switch():
    assert fast_paths.implementations() == {"term pool": "native", "coefficient holder": "native"}
    before = fast_paths.literal_forced()
    with fast_paths.literal():
        assert fast_paths.literal_forced()
        with fast_paths.literal():
            pass
        assert fast_paths.literal_forced()
    assert fast_paths.literal_forced() == before
    with pytest.raises(RuntimeError), fast_paths.literal():
        raise RuntimeError
    assert fast_paths.literal_forced() == before


@settings(max_examples=60, deadline=None)
@given(st.integers(1, 3), st.integers(0, 2**32 - 1), st.booleans())
def test_construction_from_a_matrix_equals_literal(n, seed, sparse):
    rng = np.random.default_rng(seed)
    side = 2**n
    m = rng.normal(size=(side, side)) + 1j * rng.normal(size=(side, side))
    m[rng.random((side, side)) < 0.5] = 0  # many components close to zero, some exactly zero
    matrix = __import__("scipy.sparse", fromlist=["csr_matrix"]).csr_matrix(m) if sparse else m
    fast = Observable(n, matrix=matrix)
    with fast_paths.literal():
        literal = Observable(n, matrix=matrix)
    assert np.allclose(fast.to_matrix(sparse=False), m)
    assert shape(fast) == shape(literal)
    assert shape(fast * fast) == shape(literal * literal)
    # lookups through the table the construction built, and through its copy in a sum
    assert shape(fast + fast, fast - fast * 0.5) == shape(literal + literal, literal - literal * 0.5)


def nan_blind(obs):
    """shape(obs) with NaN coefficients written as one value: the sign of a NaN is not numpy's to promise."""
    def canonical(c):
        parts = np.array([c], dtype=complex).view(float).copy()
        parts[np.isnan(parts)] = np.nan
        return parts.tobytes()
    return shape(obs), [canonical(t.coeff) for t in obs.terms], canonical(obs.constant_coeff)


SPECIAL = np.array([0.0, -0.0, np.inf, -np.inf, np.nan, 1e308, -1e308, 5e-324, 1.0, -1.0, 1e-9])


@settings(max_examples=200, deadline=None)
@given(st.integers(0, 4), st.integers(0, 2**32 - 1), st.booleans(), st.booleans())
def test_decomposition_of_extreme_matrices_equals_literal(n, seed, real, transposed):
    # Every IEEE step of the decomposition shows here: signed zeros, overflow to infinity, inf - inf.
    rng = np.random.default_rng(seed)
    side = 2**n
    m = rng.choice(SPECIAL, size=(side, side))
    if not real:
        m = m.astype(complex)
        m.imag = rng.choice(SPECIAL, size=(side, side))  # 1j * inf would put a NaN in the real part
    if transposed:
        m = m.T  # a strided view
    with np.errstate(all="ignore"):
        fast = Observable(n, matrix=m)
        with fast_paths.literal():
            literal = Observable(n, matrix=m)
    assert nan_blind(fast) == nan_blind(literal)


@pytest.mark.parametrize("transposed", [False, True])
def test_decomposition_of_a_larger_matrix_is_numpys_bit_for_bit(transposed):
    # 6 qubits: the rows of the transform are gathered from the matrix several at a time, and keys are
    # made from shared leading letters
    rng = np.random.default_rng(11)
    m = rng.normal(size=(64, 64)) + 1j * rng.normal(size=(64, 64))
    special = rng.random((64, 64)) < 0.3
    m[special] = rng.choice(SPECIAL, size=int(special.sum()))
    if transposed:
        m = m.T
    with np.errstate(all="ignore"):
        fast = Observable(6, matrix=m)
        with fast_paths.literal():
            literal = Observable(6, matrix=m)
    assert nan_blind(fast) == nan_blind(literal)


def test_a_replaced_decomposition_is_called(monkeypatch):
    import tolva.core.wrappers.observable as mod

    calls = []

    def decompose(matrix):
        calls.append(matrix)
        return np.array([0.0, 0.5, 0.0, 0.0], dtype=complex)

    monkeypatch.setattr(mod, "pauli_decompose", decompose)
    m = np.eye(2)
    o = Observable(1, matrix=m)
    assert calls == [m] and [(t.op, t.coeff) for t in o.terms] == [("X", 0.5)]


def diag_view(terms):
    return [(type(t), t.op, list(t.qbits), repr(t.coeff), type(t.coeff), t._do_validity_check) for t in terms]


@settings(max_examples=60, deadline=None)
@given(observables(), observables())
def test_diagonal_terms_equal_literal(a, b):
    def diagonal(a, b):
        p = a * b + a  # packed products with the caller's Terms
        return p, p.get_diag_term()

    p, fast = diagonal(a, b)
    with fast_paths.literal():
        q, literal = diagonal(a, b)
    assert diag_view(fast) == diag_view(literal)
    own = {id(t._term) for t in p.terms}
    assert not any(id(t) in own for t in fast)  # copies, never the pool's own terms
    for t in fast:
        t.coeff = 99.0
    assert shape(p) == shape(q)


def test_diagonal_terms_make_no_other_term():
    a = Observable(3, pauli_terms=[Term(1.0, "Z", [0]), Term(2.0, "Z", [1]), Term(0.5, "X", [2]), Term(1.5, "Z", [2])])
    p = a * a * 1.0  # Z0 Z1, Z0 Z2, Z1 Z2 diagonal; Z0 X2, Z1 X2 not
    alive = lambda: sum(type(o) is Term for o in gc.get_objects())  # noqa: E731
    before = alive()
    diagonal = p.get_diag_term()
    if not fast_paths.literal_forced():
        assert alive() == before + len(diagonal)  # the copies alone: p's terms stay packed
    expected = [t for t in p.terms if set(t.op) <= {"Z"}]
    assert len(expected) == 3 and len(p.terms) == 5
    assert [(t.op, t.qbits, t.coeff) for t in diagonal] == [(t.op, t.qbits, t.coeff) for t in expected]


@settings(max_examples=60, deadline=None)
@given(observables(), observables(), st.integers(-3, 3))
def test_shifted_qubits_equal_literal(a, b, offset):
    def shifted(a, b):
        p = a * b  # packed
        s = p + b  # shares p's packed terms: shifting s must leave p's alone
        outcome = []
        for o in (p, s):
            try:
                o.shift_qbits(offset)
                outcome.append(None)
            except ValueError as e:
                outcome.append(str(e))
        return outcome, p, s

    fast_outcome, *fast = shifted(a, b)
    with fast_paths.literal():
        literal_outcome, *literal = shifted(a, b)
    assert fast_outcome == literal_outcome
    assert shape(*fast) == shape(*literal)


def test_copies_and_substitutions_stay_packed():
    t = Variable("t")
    a = Observable(3, pauli_terms=[Term(1.5, "XZ", [2, 0]), Term(np.float64(2), "Y", [1]), Term(1j, "ZZ", [0, 1])])
    p = a * a * 1.0
    alive = lambda: sum(type(o) is Term for o in gc.get_objects())  # noqa: E731
    before = alive()
    shifted = a * a * 1.0
    shifted.shift_qbits(2)
    results = [copy.deepcopy(p), p(), shifted]
    if not fast_paths.literal_forced():
        assert alive() == before  # no Term made, in p, the shifted product or the copies
    results.append((p + a * t)(t=2.0))  # packed terms, made Terms and expressions in one pool
    with fast_paths.literal():
        shifted = a * a * 1.0
        shifted.shift_qbits(2)
        expected = [copy.deepcopy(p), p(), shifted, (p + a * t)(t=2.0)]
    assert shape(*results) == shape(*expected)


def test_substitution_code_that_replaces_add_term_is_seen_by_the_packed_terms():
    # The first term's substitution replaces Observable.add_term: the packed term after it must go
    # through the replacement, as the literal loop sends it.
    def substitute():
        calls, original = [], Observable.add_term

        class Meddling(Variable):
            def __call__(self, **kw):
                def spy(obs, term):
                    calls.append((term.op, term.qbits, term.coeff))
                    return original(obs, term)
                Observable.add_term = spy
                return super().__call__(**kw)

        try:
            o = Observable(2, pauli_terms=[Term(Meddling("t"), "X", [0]), Term(1.0, "Z", [1])])
            o.add_term(Term(0.5, "Z", [1]))  # the merge keeps a packed copy, after the expression's term
            return calls, shape(o(t=2.0))
        finally:
            Observable.add_term = original

    fast = substitute()
    with fast_paths.literal():
        literal = substitute()
    assert fast == literal and fast[0] == [("X", [0], 2.0), ("Z", [1], 1.5)]


def test_merges_made_by_the_collector_while_terms_are_handed_out():
    # A merge stores a packed copy; one made by code the collector runs while a view is being built, or
    # while the pool's dict is iterated, must still be in the view, as its Term.
    a = Observable(2, pauli_terms=[Term(1.0, "X", [0]), Term(1.0, "Z", [1]), Term(2.0, "Y", [0])])
    p = a * 1.0 + a
    merges = []

    def meddle(phase, info):
        if phase == "start" and len(merges) < 200:
            merges.append(phase)
            p.add_term(Term(0.125, "X", [0]))

    threshold = gc.get_threshold()
    gc.callbacks.append(meddle)
    gc.set_threshold(1)
    try:
        views = [p.terms for _ in range(5)]
        iterated = [list(p._term_pool.get_dict()) for _ in range(5)]
    finally:
        gc.callbacks.remove(meddle)
        gc.set_threshold(*threshold)
    for view in views:
        assert len(view) == 3 and all(isinstance(t.coeff, float) for t in view)
    for terms in iterated:
        assert len(terms) == 3 and all(isinstance(t, Term) for t in terms)
    assert merges


def test_a_coefficient_holder_with_its_own_get_value_is_asked():
    # The `coeff` property calls the holder's get_value: an instance attribute of that name is the one
    # called, here saying 5 where the held value is 0 (which add_term would drop).
    def run():
        t = Term(0.0, "X", [0])
        t._coeff.get_value = lambda: 5.0
        u = Term(2.0, "Z", [1])
        built = Observable(2, pauli_terms=[t, u, Term(1.0, "X", [0])])
        return shape(built, Observable(2, pauli_terms=[u]) + Observable(2, pauli_terms=[t]))

    fast = run()
    with fast_paths.literal():
        literal = run()
    assert fast == literal


@pytest.mark.skipif(sys.version_info >= (3, 11), reason="instance dicts are the interpreter's own there (managed): "
                    "the products and matrices of made Terms read their holders' values as the class gives them")
def test_products_and_matrices_call_a_holders_own_get_value_as_the_literal_algorithm_does():
    def run():
        calls = []
        t = Term(1.0, "X", [0])
        t._coeff.get_value = lambda: (calls.append(1), 2.0)[1]
        a = Observable(2, pauli_terms=[t, Term(1.0, "Z", [1])])
        b = Observable(2, pauli_terms=[Term(1.0, "Y", [0]), Term(3.0, "Z", [0])])
        return snapshot(a * b), a.to_matrix(sparse=False).tolist(), len(calls)

    fast = run()
    with fast_paths.literal():
        literal = run()
    assert fast == literal


def test_a_sum_of_an_observable_with_itself_counts_it_twice():
    p = Observable(2, pauli_terms=[Term(1.0, "X", [0]), Term(2.0, "Z", [1])]) * 1.0  # packed terms
    twice = p + p
    assert [(t.coeff, t.op, t.qbits) for t in twice.terms] == [(2.0, "X", [0]), (4.0, "Z", [1])]
    assert [t.coeff for t in p.terms] == [1.0, 2.0]


def test_merges_in_sums_of_products_call_a_replaced_deepcopy_as_the_literal_algorithm_does(monkeypatch):
    def run():
        calls = []
        original = copy.deepcopy

        def spy(x, memo=None):
            calls.append(type(x).__name__)
            return original(x, memo)

        a = Observable(3, pauli_terms=[Term(1.0, "X", [0]), Term(2.0, "Y", [1])])
        b = Observable(3, pauli_terms=[Term(1.0, "X", [1]), Term(2.0, "Z", [1])])
        p, q = a * b, b * a  # the same keys: every term of q merges
        with monkeypatch.context() as m:
            m.setattr(copy, "deepcopy", spy)
            results = [p + q, p - q, q - p + p]
        return calls, shape(p, q, *results)

    fast = run()
    with fast_paths.literal():
        assert fast == run()


def test_merges_into_stored_terms_make_no_term_and_key_a_changed_one_afresh():
    def run():
        held = [Term(1.0, "X", [0]), Term(2, "ZY", [2, 1]), Term(0.5, "Y", [1]), Term(2**62, "Z", [0])]
        obs = Observable(3, pauli_terms=held)
        twin = Observable(3, pauli_terms=[Term(3, "X", [0]), Term(-2, "YZ", [1, 2]), Term(1j, "Z", [2]),
                                          Term(2**62, "Z", [0])])
        before = sum(type(o) is Term for o in gc.get_objects())
        s = obs + twin  # a float and an int sum, a cancellation, an int sum beyond 64 bits
        made = sum(type(o) is Term for o in gc.get_objects()) - before
        held[2].qbits[0] = 0  # changed behind the pool's back: stored as Y on 1, now Y on 0
        obs += Observable(3, pauli_terms=[Term(1.0, "Y", [1])]) * 1.0
        alone = Observable(3, pauli_terms=[Term(1.0, "X", [0])])  # the pool's Term is the only reference
        alone += twin
        return made, [(t.coeff, t.op, t.qbits) for t in held], shape(s, obs, alone, twin)

    made, terms, fast = run()
    if not fast_paths.literal_forced():
        assert made == 1  # the deep copy holding 2**63: that sum is the literal step's
    assert terms == [(1.0, "X", [0]), (2, "ZY", [2, 1]), (0.5, "Y", [0]), (2**62, "Z", [0])]
    with fast_paths.literal():
        assert run()[1:] == (terms, fast)


class EqualKey(str):
    """A field name that equals the interned one but is another object, compared by Python code."""

    def __eq__(self, other):
        return str.__eq__(self, other)

    __hash__ = str.__hash__


def rename_field(name, key):
    def edit(term):
        fields = vars(term)
        fields[key(name)] = fields.pop(name)
    return edit


def unset_holder(term):
    term._coeff = type(term._coeff).__new__(type(term._coeff))


STORED_TERM_EDITS = {
    "a qubit beyond the bound": lambda t: t.qbits.__setitem__(0, 3),
    "a negative qubit": lambda t: t.qbits.__setitem__(0, -1),
    "a bool qubit": lambda t: t.qbits.__setitem__(0, True),
    "an int subclass qubit": lambda t: t.qbits.__setitem__(0, type("Q", (int,), {})(1)),
    "more qubits than letters": lambda t: t.qbits.append(2),
    "op under an equal str made at run time": rename_field("op", lambda n: "".join(list(n))),
    "qbits under a str subclass key": rename_field("qbits", EqualKey),
    "_coeff under a str subclass key": rename_field("_coeff", EqualKey),
    "a holder with no value": unset_holder,
}


@pytest.mark.parametrize("edit", STORED_TERM_EDITS.values(), ids=STORED_TERM_EDITS.keys())
@pytest.mark.parametrize("nbqbits", [3, 2**50])
def test_sums_of_edited_stored_terms_equal_literal(edit, nbqbits):
    def run():
        held = [Term(1.0, "XZ", [0, 2]), Term(2.0, "Y", [1]), Term(0.5, "ZZ", [1, 2])]
        a = Observable(nbqbits, pauli_terms=held)
        b = Observable(3, pauli_terms=[Term(3.0, "Y", [1]), Term(1.0, "XZ", [2, 0])])
        edit(held[1])
        try:
            results = [a + b, b + a]
        except Exception as exc:
            return type(exc), str(exc)
        return [[(t.coeff, t.op, list(t.qbits)) for t in r.terms] for r in results]

    fast = run()
    with fast_paths.literal():
        assert run() == fast


@pytest.mark.parametrize("first", ["empty", "caller-made", "packed"])
def test_a_sum_reads_a_mixed_second_operand_as_the_literal_algorithm_does(first):
    """The second operand's store as its view gives it: caller-made Terms, a packed merge, a hole, shared
    terms one of which somebody reached for, and Terms the pool cannot add without a Python step midway."""
    def run():
        x = Observable(4, pauli_terms=[Term(1.0, "X", [0]), Term(2.0, "Y", [1])])
        p = x * Observable(4, pauli_terms=[Term(1.0, "Z", [2]), Term(0.5, "X", [3])])
        terms = [Term(1.0, "XZ", [0, 2]), Term(2.0, "Y", [1]), Term(0.5, "ZZ", [1, 2]), Term(3, "Z", [0])]
        # the second "Y" merges into a packed sum, the second "ZZ" cancels to a hole
        second = Observable(4, pauli_terms=[*terms, Term(1.0, "Y", [1]), Term(-0.5, "ZZ", [2, 1])])
        second += p
        p.terms[1]._term  # made, for second too
        second.add_term(Term(np.float64(1.5), "X", [3]))
        second.add_term(Term(2.0, "X", [1]))
        second += p * 1.0
        operand = {"empty": Observable(4), "caller-made": Observable(4, pauli_terms=[Term(1.0, "Y", [1]), Term(4.0, "X", [3])]),
                   "packed": p * 1.0}[first]
        return shape(operand + second, operand - second, second + second, second, p)

    fast = run()
    with fast_paths.literal():
        assert run() == fast


@pytest.mark.parametrize("packed_first", [True, False])
def test_a_sum_tests_the_second_operands_packed_terms_against_the_bound(packed_first):
    """A second operand whose nbqbits was lowered below its packed terms' qubits: the sum refuses, as
    add_term does, whether a caller-made Term comes before them or after."""
    def run():
        product = Observable(4, pauli_terms=[Term(1.0, "X", [1])]) * Observable(
            4, pauli_terms=[Term(2.0, "Z", [3]), Term(1.0, "Y", [0])])
        b = product * 1.0 if packed_first else Observable(4, pauli_terms=[Term(3.0, "Z", [1])])
        b += Observable(4, pauli_terms=[Term(3.0, "Z", [1])]) if packed_first else product
        b.nbqbits = 1
        a = Observable(2, pauli_terms=[Term(1.0, "X", [0])])
        try:
            return shape(a + b)
        except ValueError as e:
            return repr(e)

    fast = run()
    assert fast == "ValueError('qubit 3 is out of bound (nbqbits=2)')"
    with fast_paths.literal():
        assert run() == fast


def test_sums_and_differences_of_products_make_no_term_and_share_what_they_do_not_merge():
    a = Observable(4, pauli_terms=[Term(1.0, "X", [0]), Term(2.0, "Y", [1]), Term(0.5, "Z", [3])])
    b = Observable(4, pauli_terms=[Term(1.0, "X", [1]), Term(3, "Z", [2])])
    p, q = a * b, b * a
    r = a * a
    before = sum(type(o) is Term for o in gc.get_objects())
    results = [p - q, p + q, p + r, p - r, p - p]
    if not fast_paths.literal_forced():
        assert sum(type(o) is Term for o in gc.get_objects()) == before
    m = lambda o: o.to_matrix(sparse=False)  # noqa: E731
    for result, expected in zip(results, [m(p) - m(q), m(p) + m(q), m(p) + m(r), m(p) - m(r), 0 * m(p)]):
        assert np.allclose(m(result), expected)
    # the terms of r that p has no key of are r's own Terms in p + r, and negated copies in p - r
    unmatched = [t for t in r.terms if (t.op, tuple(t.qbits)) not in {(u.op, tuple(u.qbits)) for u in p.terms}]
    assert unmatched
    in_sum = {(t.op, tuple(t.qbits)): t._term for t in results[2].terms}
    in_difference = {(t.op, tuple(t.qbits)): t._term for t in results[3].terms}
    for t in unmatched:
        assert in_sum[t.op, tuple(t.qbits)] is t._term
        copied = in_difference[t.op, tuple(t.qbits)]
        assert copied is not t._term and copied.coeff == -t.coeff


def test_a_sum_with_a_scalar_shares_the_terms_unmade():
    p = Observable(3, pauli_terms=[Term(1.0, "XZ", [2, 0]), Term(2.0, "Y", [1])]) * 1.0
    before = sum(type(o) is Term for o in gc.get_objects())
    s, d = p + 0.5, 1 - p + p
    if not fast_paths.literal_forced():
        assert sum(type(o) is Term for o in gc.get_objects()) == before
    assert s.constant_coeff == 0.5 and d.constant_coeff == 1
    assert [t._term for t in s.terms] == [t._term for t in p.terms]  # one Term each, reached from either


def test_a_sum_with_a_scalar_checks_the_bound_and_sees_a_replaced_constructor(monkeypatch):
    def outcomes():
        p = Observable(3, pauli_terms=[Term(1.0, "X", [2])]) * 1.0
        p.nbqbits = 2  # the constructor's add_term refuses qubit 2 now
        with pytest.raises(ValueError, match="out of bound"):
            p + 1
        seen = []
        original = Observable.__init__

        def init(self, nqbits, matrix=None, pauli_terms=None, ising=None, constant_coeff=0.0):
            seen.append(None if pauli_terms is None else [(t.op, t.qbits) for t in pauli_terms])
            original(self, nqbits, matrix, pauli_terms, ising, constant_coeff)

        p.nbqbits = 3
        monkeypatch.setattr(Observable, "__init__", init)
        shape_ = shape(p - 2)
        monkeypatch.undo()
        return seen, shape_

    fast = outcomes()
    with fast_paths.literal():
        literal = outcomes()
    assert fast == literal and fast[0] == [[("X", [2])]]


@pytest.mark.parametrize("change", [
    lambda p: p.add_term(Term(4.0, "X", [0])),  # a term added after the view was read: not in the sum
    lambda p: setattr(p.terms[0], "coeff", 5.0),  # a Term of the view, changed: the sum holds it so
    lambda p: (setattr(p.terms[1], "op", ""), setattr(p.terms[1], "qbits", [])),  # letter-less: folded
    lambda p: p.add_term(Term(-2.0, "Y", [1])),  # a merge that empties an entry of the operand
], ids=["added", "changed", "letterless", "cancelled"])
def test_a_scalar_sum_whose_construction_changes_the_operand(monkeypatch, change):
    # The new observable's record initialiser changes the operand, after its view was read and before
    # the constructor adds the terms of that view.
    def run():
        p = Observable(3, pauli_terms=[Term(1.0, "XZ", [2, 0]), Term(2.0, "Y", [1]), Term(3.0, "Z", [2])]) * 1.0
        original = TObs.__init__

        def init(self, *args, **kwargs):
            original(self, *args, **kwargs)
            change(p)

        monkeypatch.setattr(TObs, "__init__", init)
        try:
            s = p + 0.5
        finally:
            monkeypatch.undo()
        return shape(p, s), s.constant_coeff

    fast = run()
    with fast_paths.literal():
        literal = run()
    assert fast == literal


def test_a_scalar_sum_whose_construction_replaces_add_term(monkeypatch):
    # Replaced while the constructor runs, before its loop: the loop calls the replacement with each
    # Term of the view, made for it.
    def run():
        p = Observable(3, pauli_terms=[Term(1.0, "XZ", [2, 0]), Term(np.float64(2), "Y", [1])]) * 1.0
        calls, original_add, original_init = [], Observable.add_term, TObs.__init__

        def spy(obs, term):
            calls.append((term.coeff, type(term.coeff), term.op, term.qbits))
            return original_add(obs, term)

        def init(self, *args, **kwargs):
            original_init(self, *args, **kwargs)
            monkeypatch.setattr(Observable, "add_term", spy)

        monkeypatch.setattr(TObs, "__init__", init)
        try:
            s = p + 0.5
        finally:
            monkeypatch.undo()
        return calls, shape(p, s)

    fast = run()
    with fast_paths.literal():
        literal = run()
    assert fast == literal and [c[2] for c in fast[0]] == ["XZ", "Y"]


def test_equality_and_variables_read_packed_terms_as_the_literal_algorithm():
    # equal, close, unequal, numpy-typed and int coefficients, a made Term among packed ones, holes
    def compared():
        a = Observable(3, pauli_terms=[Term(1.0, "XZ", [2, 0]), Term(np.float64(2), "Y", [1]), Term(3, "Z", [2])])
        b = Observable(3, pauli_terms=[Term(1.0, "Y", [1]), Term(1.0, "X", [0])])
        p, q = a * b, b * a
        mixed = a * b
        mixed.add_term(Term(1e-12, "X", [1]))
        pairs = [(p, p * 1.0), (p, p * (1 + 1e-9)), (p, q), (p, p + 1e-3 * a), (p - q, q - p), (mixed, p),
                 (p * np.float64(1), p), (a * a, a * a * 1.0), (mixed, mixed)]
        return [x == y for x, y in pairs] + [(x * Variable("t") + p).get_variables() for x in (a, p)]

    a = Observable(3, pauli_terms=[Term(1.0, "XZ", [2, 0]), Term(np.float64(2), "Y", [1])])
    p, q = a * a, a * a * 1.0
    before = sum(type(o) is Term for o in gc.get_objects())
    assert p == q and p.get_variables() == []
    if not fast_paths.literal_forced():
        assert sum(type(o) is Term for o in gc.get_objects()) == before  # none made
    fast = compared()
    with fast_paths.literal():
        literal = compared()
    assert fast == literal
    assert fast[:4] == [True, True, False, False] and fast[-2:] == [["t"], ["t"]]


INF, NAN = float("inf"), float("nan")
# Values that make numpy's arrays int64, float64 or complex128, and that sit on the edges of isclose: its
# tolerances, ints that a double rounds, values that are not finite, large enough to overflow a difference,
# or small enough to underflow its tolerance.
EDGES = [0, 1, -1, 3, 2**53 + 1, 2**62, -2**63, 2**63 - 1, 0.0, -0.0, 1.0, 2.0**53, 1e-8, 2e-8, 1e-300, 5e-324,
         1e301, 1.7e308, -1.7e308, INF, -INF, NAN, 1j, 1 + 1e-8j, complex(INF, 0.0), complex(NAN, 1.0),
         complex(1.7e308, 1.7e308), np.float64(1.0), np.float64(NAN), np.float64(1e-310),
         np.complex128(1 + 1e-9j), np.complex128(complex(0.0, -INF))]


def near(x):
    """x, and values around the edges of its tolerance band, of its type and of others."""
    z = complex(x)
    size = max(abs(z.real), abs(z.imag))
    step = 1e-8 + 1e-5 * size if math.isfinite(size) else 1.0
    around = [z + step, z - step, z + step * (1 - 1e-9), z + step * (1 + 1e-9), z * (1 + 2e-5)]
    ints = [x + 1, x - 1] if isinstance(x, int) else []
    return [x, *around, *(v.real for v in around), z.real, np.float64(z.real), np.complex128(z), *ints]


plain_values = st.one_of(st.sampled_from(EDGES), st.integers(-2**63, 2**63 - 1),
                         st.floats(allow_nan=True, allow_infinity=True),
                         st.complex_numbers(allow_nan=True, allow_infinity=True),
                         st.floats(-1e6, 1e6).map(np.float64), st.complex_numbers(max_magnitude=1e6).map(np.complex128))
value_pairs = st.one_of(st.tuples(plain_values, plain_values),
                        plain_values.flatmap(lambda x: st.tuples(st.just(x), st.sampled_from(near(x)))))


@settings(max_examples=400, deadline=None)
@given(st.lists(value_pairs, min_size=0, max_size=5), value_pairs, st.sampled_from([{}, {"under": "warn"}, {"all": "raise"}]))
def test_equality_of_packed_pools_equals_literal(pairs, constants, errors):
    # Pools of packed terms only (scaled copies), one term per qubit: equality decided by numpy's isclose over
    # the constants and the coefficients, computed natively where the fast paths allow it. The outcome
    # (True, False or the error raised) and numpy's warnings must be the literal ones, both ways round.
    def compare():
        sides = []
        for values, constant in (([a for a, _ in pairs], constants[0]), ([b for _, b in pairs], constants[1])):
            obs = Observable(6, pauli_terms=[Term(v, "Z", [k]) for k, v in enumerate(values)])
            obs.constant_coeff = constant
            with np.errstate(all="ignore"):
                sides.append(obs * 1)
        outcomes = []
        for x, y in (sides, sides[::-1]):
            with warnings.catch_warnings(record=True) as seen, np.errstate(**errors):
                warnings.simplefilter("always")
                try:
                    outcomes.append(x == y)
                except ArithmeticError as e:  # numpy's under an error state, or Python's complex abs
                    outcomes.append(f"{type(e).__name__}: {e}")
            outcomes.append(sorted(str(w.message) for w in seen))
        return outcomes

    fast = compare()
    with fast_paths.literal():
        literal = compare()
    assert fast == literal


@pytest.mark.skipif(fast_paths.literal_forced(), reason="the literal algorithm calls the Python helper throughout")
def test_equality_of_plain_packed_pools_calls_no_python_closeness(monkeypatch):
    from tolva.core.wrappers import term_utils

    calls = []

    def watch(frame, event, arg):
        if event == "call" and frame.f_code is term_utils._all_close.__code__:
            calls.append(frame.f_code.co_name)

    a = Observable(3, pauli_terms=[Term(1.0, "XZ", [2, 0]), Term(np.float64(2), "Y", [1]), Term(3, "Z", [2])])
    p, q = a * 1, a * (1 + 1e-9)

    def equal(x, y):
        sys.setprofile(watch)
        try:
            return x == y
        finally:
            sys.setprofile(None)

    assert equal(p, q) and not equal(p, p * 2) and calls == []
    with np.errstate(under="warn"):  # numpy would report an underflow on the way: it must decide
        assert equal(p, q) and len(calls) == 1
    r = a * 1
    r.constant_coeff = Variable("t")  # an expression is compared structurally, in Python
    assert not equal(r, q) and len(calls) == 2
    seen = []
    monkeypatch.setattr(term_utils, "_all_close", lambda first, second: seen.append(len(first)) or False)
    assert not (p == q) and seen == [4]


def test_equality_of_pools_that_code_run_while_numpy_is_asked_changes():
    # Asking numpy's error state runs Python code: the collector's, here, gives the second pool Terms and
    # changes a coefficient. The comparison must see the pools as they are then.
    a = Observable(2, pauli_terms=[Term(1.0, "X", [0]), Term(2.0, "Z", [1])])
    p, q = a * 1, a * 1
    changed = []

    def meddle(phase, info):
        if phase == "start" and not changed:
            changed.append(phase)
            q.terms[0].coeff = 5.0

    threshold = gc.get_threshold()
    gc.callbacks.append(meddle)
    gc.set_threshold(1)
    try:
        equal = p == q
    finally:
        gc.callbacks.remove(meddle)
        gc.set_threshold(*threshold)
    assert changed and equal is False and [t.coeff for t in q.terms] == [5.0, 2.0]


def test_numpy_scalar_names_bound_to_other_classes_are_not_read_as_numpy_values(monkeypatch):
    # np.float64 rebound to a class that is no float: its instances are not read as a float's memory.
    import numbers

    class Number:
        def __init__(self, v):
            self.v = v

        def __mul__(self, other):
            return Number(self.v * (other.v if isinstance(other, Number) else other))

        __rmul__ = __mul__

        def __eq__(self, other):
            return self.v == (other.v if isinstance(other, Number) else other)

        __hash__ = None

    numbers.Number.register(Number)
    float64 = np.float64
    packed = Observable(2, pauli_terms=[Term(float64(3.0), "X", [0])]) * 2.0
    monkeypatch.setattr(np, "float64", Number)
    a = Observable(2, pauli_terms=[Term(Number(3.0), "X", [0])])
    b = Observable(2, pauli_terms=[Term(2.0, "Z", [1])])
    assert [t.coeff.v for t in (a * b).terms] == [6.0]
    # A value numpy made stays of numpy's type, whatever the name is bound to now.
    assert [(type(t.coeff), t.coeff) for t in (packed * b).terms + packed.terms] == [(float64, 12.0), (float64, 6.0)]


def test_variables_read_a_packed_term_that_code_run_meanwhile_changed():
    # The first term's expression, when asked for its variables, gives the last (packed) term an
    # expression coefficient: the literal loop reads it as it is at its turn.
    def run():
        late = Variable("late")
        holder = []

        class Reaching(Variable):
            def get_variables(self):
                holder[0].terms[-1].coeff = late
                return super().get_variables()

        first = Observable(2, pauli_terms=[Term(Reaching("t"), "Y", [0])])
        s = first + Observable(2, pauli_terms=[Term(1.0, "X", [0]), Term(2.0, "Z", [1])]) * 1.0
        holder.append(s)
        return s.get_variables()

    fast = run()
    with fast_paths.literal():
        literal = run()
    assert fast == literal == ["late", "t"]


def test_large_store_arrays_are_kept_for_reuse_within_a_bound():
    from tolva.core.wrappers import term_utils

    rng = np.random.default_rng(3)
    a, b = (Observable(10, pauli_terms=[Term(float(c), "".join(rng.choice(list("XYZ"), 4)),
                                             [int(q) for q in rng.choice(10, 4, replace=False)])
                                        for c in rng.normal(size=80)]) for _ in range(2))
    expected = [(t.coeff, t.op, t.qbits) for t in (a * b).terms]
    term_utils._native._release_buffers()
    for _ in range(3):
        p = a * b  # a store of thousands of terms, made and dropped
        del p
    kept = term_utils._native._release_buffers()
    assert 0 < kept <= 32 << 20 and term_utils._native._release_buffers() == 0
    assert [(t.coeff, t.op, t.qbits) for t in (a * b).terms] == expected  # a store made of reused arrays


def test_stores_with_holes_are_taken_whole():
    # X0 Y0 and Y0 X0 cancel in the product: its store keeps a hole where their Z0 was
    def run():
        a = Observable(2, pauli_terms=[Term(1.0, "X", [0]), Term(1.0, "Y", [0]), Term(2.0, "Z", [1])])
        b = Observable(2, pauli_terms=[Term(1.0, "Y", [0]), Term(1.0, "X", [0])])
        p = a * b
        s = p + Observable(2, pauli_terms=[Term(3.0, "Z", [0])])
        return p, s, p * 2.0, -s
    fast = run()
    with fast_paths.literal():
        literal = run()
    assert shape(*fast) == shape(*literal)
    p, s = fast[:2]
    assert s.terms[0]._term is p.terms[0]._term


def test_terms_of_a_large_matrix_are_found_again():
    # 4**6 components: the table is filled stretch by stretch; every later lookup must find its term
    rng = np.random.default_rng(5)
    m = rng.normal(size=(64, 64)) + 1j * rng.normal(size=(64, 64))
    o = Observable(6, matrix=m)
    assert len(o.terms) == 4**6 - 1
    twice = o + o
    assert len(twice.terms) == 4**6 - 1
    assert np.allclose(twice.to_matrix(sparse=False), 2 * m)
    assert not (o - Observable(6, matrix=m)).terms


def test_terms_of_a_matrix_whose_table_wraps_around_are_found_again():
    # With today's hash, one of these four 2-qubit strings is laid down past the table's last slot and
    # wraps to its front.
    pauli = {"X": np.array([[0, 1], [1, 0]]), "Y": np.array([[0, -1j], [1j, 0]]), "Z": np.diag([1, -1])}
    strings = {"Z": [1], "YX": [0, 1], "YY": [0, 1], "ZY": [0, 1]}
    m = sum((k + 1) * (np.kron(pauli[s[0]], pauli[s[1]]) if len(s) == 2 else np.kron(np.eye(2), pauli[s]))
            for k, s in enumerate(strings))
    o = Observable(2, matrix=m)
    assert sorted((t.op, list(t.qbits)) for t in o.terms) == sorted((s, q) for s, q in strings.items())
    for k, (s, q) in enumerate(strings.items()):
        rest = o - Observable(2, pauli_terms=[Term(float(k + 1), s, q)])
        assert sorted(t.op for t in rest.terms) == sorted(set(strings) - {s})


class ScaledFloat(float):
    """A coefficient whose own product is not float's."""

    def __mul__(self, other):
        return float.__mul__(self, 2.0) * other

    __rmul__ = __mul__


def product_and_commutator_with_nan():
    o = Observable(1, pauli_terms=[Term(np.complex128(1j), "X", [0]), Term(float("nan"), "Z", [0])])
    return o * o, o | o


def product_of_a_packed_infinite_term():
    o = Observable(1, pauli_terms=[Term(float("inf"), "Z", [0])]) * 1.0  # its term is a packed copy now
    return o * o, o | o


def overflowing_dense_matrix(**errstate):
    o = Observable(1, pauli_terms=[Term(1e308, "Z", [0])], constant_coeff=1e308)
    with np.errstate(**errstate):
        return o.to_matrix(sparse=False)


def overflowing_decomposition(**errstate):
    with np.errstate(**errstate):
        return Observable(1, matrix=np.array([[1e308, 0], [0, -1e308]]))


# Values at the edges of floating point, where numpy's and Python's own arithmetic raise, warn or make
# nan: the fast paths must give what the literal steps give, warnings included.
FLOATING_POINT_EDGES = {
    "a product with nan beside numpy values": product_and_commutator_with_nan,
    "a product of a packed term with an infinite coefficient": product_of_a_packed_infinite_term,
    "a tensor factor whose modulus overflows": lambda: (
        Observable(1, pauli_terms=[Term(1.5, "Z", [0])]) ^ Observable(1, pauli_terms=[Term(complex(1e308, 1e308), "X", [0])])),
    "a tensor constant whose modulus overflows": lambda: (
        Observable(1, pauli_terms=[Term(1.5, "Z", [0])], constant_coeff=complex(1e308, 1e308))
        ^ Observable(1, pauli_terms=[Term(2.0, "X", [0])])),
    "a dense matrix whose sums overflow": overflowing_dense_matrix,
    "the same, overflow raising": lambda: overflowing_dense_matrix(over="raise"),
    "a decomposition whose sums overflow": overflowing_decomposition,
    "the same, every error raising": lambda: overflowing_decomposition(all="raise"),
    "a decomposition of a matrix holding inf": lambda: Observable(1, matrix=np.array([[np.inf, 0], [0, 1.0]])),
    "matrices of float subclass coefficients": lambda: [
        Observable(1, pauli_terms=[Term(ScaledFloat(1.0), "Z", [0])], constant_coeff=ScaledFloat(0.5)).to_matrix(sparse)
        for sparse in (False, True)],
}


def shown(result):
    """What a result holds, as repr shows it (a matrix by its entries, signed zeros and all)."""
    if isinstance(result, (list, tuple)):
        return [shown(r) for r in result]
    if hasattr(result, "toarray"):
        return ("sparse", result.toarray().tolist())
    return result.tolist() if isinstance(result, np.ndarray) else result


@pytest.mark.parametrize("case", FLOATING_POINT_EDGES.values(), ids=FLOATING_POINT_EDGES.keys())
def test_floating_point_edges_equal_literal(case):
    def run():
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                found = repr(shown(case()))
            except Exception as exc:
                found = f"{type(exc).__name__}: {exc}"
        return found, [(w.category, str(w.message)) for w in caught]

    fast = run()
    with fast_paths.literal():
        assert run() == fast

"""Term: construction, identity removal, copies, hashing, predicates, products, matrices."""
import copy
import functools
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import scipy.sparse

import tolva.core.wrappers.observable as mod
from tolva.core.wrappers.observable import Observable, Term


PAULI = {"I": np.eye(2), "X": np.array([[0, 1], [1, 0]]), "Y": np.array([[0, -1j], [1j, 0]]),
         "Z": np.array([[1, 0], [0, -1]])}


def dense(coeff, letters, n):
    """The matrix of coeff * P from a letter per qubit (qubit 0 leftmost), built independently."""
    return coeff * functools.reduce(np.kron, [PAULI[letters.get(q, "I")] for q in range(n)])


@pytest.mark.parametrize("args, op, qbits", [
    ((2.0, "XIZ", [0, 1, 2]), "XZ", [0, 2]),
    ((2.0, "XIZ", [0, 1, 2], False), "XIZ", [0, 1, 2]),
    ((1, "IZ", [3, 3]), "Z", [3]),
    ((1, "ZI", [3, 3]), "Z", [3]),
    ((1, "II", [0, 1]), "", []),
    ((1, "AZ", [0, 0]), "AZ", [0, 0]),
    ((1, "ZA", [0, 0]), "ZA", [0, 0]),
    ((1, "ZAI", [0, 0, 1]), "ZAI", [0, 0, 1]),
    ((1, "ZZ", [1, 1], False), "ZZ", [1, 1]),
    ((1, ["X", "I"], (4, 5)), "X", [4]),
])
def test_construction_and_identity_removal(args, op, qbits):
    t = Term(*args)
    assert (t.op, t.qbits, t.coeff) == (op, qbits, args[0])
    assert t._do_validity_check == (args[3] if len(args) > 3 else True)


def test_fields_are_the_callers_objects_unless_cleaned():
    qs = [0, 1]
    assert Term(1, "XZ", qs).qbits is qs
    assert Term(1, "XI", qs).qbits is not qs and qs == [0, 1]
    op = "XZ"
    assert Term(1, op, [0, 1]).op is op


@pytest.mark.parametrize("args, exc, message, by_assertion", [
    ((1, "XY", [0]), ValueError, "XY and [0] have different length", False),
    ((1, "ZZ", [1, 1]), AssertionError,
     "Only one Pauli operator should be applied to a given qubit in a single term!", True),
    ((1, "XZ", [0, 0]), AssertionError,
     "Only one Pauli operator should be applied to a given qubit in a single term!", True),
    ((1, 5, [0]), TypeError, "object of type 'int' has no len()", False),
    ((1, "X", 3), TypeError, "object of type 'int' has no len()", False),
    ((1, "X", [[0]]), TypeError, "unhashable type: 'list'", True),  # the set is built by the assertion
])
def test_construction_errors(args, exc, message, by_assertion):
    if by_assertion and sys.flags.optimize:
        # Under -O the duplicate test does not run: the term is accepted as given.
        t = Term(*args)
        assert (t.op, t.qbits) == (args[1], args[2])
        return
    with pytest.raises(exc) as info:
        Term(*args)
    assert str(info.value) == message


def test_coefficient_holder_stays_the_same_object():
    t = Term(1.0, "X", [0])
    holder = t._coeff
    assert isinstance(holder, mod.TNumber)
    t.coeff = 3
    assert t.coeff == 3 and t._coeff is holder


def test_check_and_clean_up():
    assert Term(1.0, "X", [0])._check_term_validity() is False
    t = Term(1.0, "III", [0, 1, 2], False)
    assert t.clean_up() is True and (t.op, t.qbits) == ("", [])
    t = Term(1.0, "XIZ", [3, 1, 2], False)
    assert t.clean_up() is False and (t.op, t.qbits) == ("XZ", [3, 2])
    assert Term(1.0, "", []).clean_up() is True
    t = Term(1.0, "XIZ", [0, 1, 2], False)
    t.qbits = [0]
    with pytest.raises(IndexError):
        t.clean_up()
    assert (t.op, t.qbits) == ("XIZ", [0])


def test_deep_copy():
    class Sub(Term):
        pass

    for t in (Term(2.0, "XIZ", [0, 1, 2], False), Sub(1j, "YZ", [2, 0])):
        memo = {}
        u = copy.deepcopy(t, memo)
        assert type(u) is type(t)
        assert (u.op, u.coeff, u.qbits) == (t.op, t.coeff, t.qbits)
        assert u.qbits is not t.qbits and u._coeff is not t._coeff
        assert u._do_validity_check == t._do_validity_check
        assert memo[id(t)] is u
    assert isinstance(Term(1, "X", [0]).__deepcopy__(), Term)
    t = Term(1, "X", (0,), False)
    with pytest.raises(AttributeError):
        copy.deepcopy(t)


def test_record_initialiser_and_class_are_looked_up_at_each_call(monkeypatch):
    # The constructor reaches the record initialiser through super(), the copy calls the record class
    # bound now; replacing either is seen at the next call, and the fields land in the same order.
    from tolva.comm.observable.ttypes import Term as TTerm

    fields = ["_coeff", "op", "qbits", "_do_validity_check"]
    assert list(vars(Term(1.0, "XZ", [0, 1]))) == fields
    assert list(vars(copy.deepcopy(Term(1.0, "XZ", [0, 1])))) == fields

    class Recording(Term):  # a subclass sees every store, the placeholders first
        def __setattr__(self, name, value):
            stores.append((name, value if value is None or isinstance(value, (str, list, bool)) else "holder"))
            super().__setattr__(name, value)

    stores = []
    Recording(2.0, "XZ", [0, 1])
    assert stores == [("_coeff", None), ("op", None), ("qbits", None), ("_coeff", "holder"), ("op", "XZ"),
                      ("qbits", [0, 1]), ("_do_validity_check", True)]

    seen = []
    loaded = TTerm.__init__

    def init(self, _coeff=None, op=None, qbits=None):
        seen.append((type(self).__name__, op))
        loaded(self, _coeff=_coeff, op=op, qbits=qbits)

    monkeypatch.setattr(TTerm, "__init__", init)
    t = Term(2.0, "XZ", [0, 1])
    copy.deepcopy(t)
    assert seen == [("Term", "XZ"), ("Term", "XZ")] and list(vars(t)) == fields

    class Record(TTerm):
        pass

    monkeypatch.setattr(mod, "TTerm", Record)
    assert type(copy.deepcopy(t)) is Term and len(seen) == 3


def test_hash_and_equality_follow_the_term_pool_functions():
    a, b = Term(1.0, "XZ", [0, 1]), Term(1.0, "ZX", [1, 0])
    assert hash(a) == mod.hash_term(a) == hash(b)
    assert a == b and (a == b) == mod.term_equality(a, b)
    assert a != Term(2.0, "XZ", [0, 1])
    assert len({a, b, Term(1.0, "YZ", [0, 1])}) == 2


@pytest.mark.parametrize("op, diag, constant, spin", [
    ("", True, True, True), ("IZI", True, False, True), ("ZX", False, False, True), ("II", True, True, True),
    ("ZA", False, False, False), ("AZ", False, False, False),
])
def test_predicates(op, diag, constant, spin):
    t = Term(1.0, op, list(range(len(op))), False)
    assert (t.is_diag(), t.is_constant(), t.is_spin()) == (diag, constant, spin)


def test_shift_qbits_replaces_the_list():
    t = Term(1.5, "XZ", [0, 3])
    before = t.qbits
    assert t.shift_qbits(2) is None
    assert t.qbits == [2, 5] and before == [0, 3] and (t.op, t.coeff) == ("XZ", 1.5)
    t = Term(1.0, "X", [0])
    t.shift_qbits(-1)
    assert t.qbits == [-1]
    with pytest.raises(TypeError):
        t.shift_qbits("a")
    assert t.qbits == [-1]


@pytest.mark.parametrize("left, right, coeff, op, qbits", [
    ((1, "X", [0]), (1, "X", [0]), 1, "", []),
    ((1, "X", [0]), (1, "Y", [0]), 1j, "Z", [0]),
    ((1, "Y", [0]), (1, "X", [0]), -1j, "Z", [0]),
    ((2, "X", [0]), (3, "Z", [1]), 6.0, "XZ", [0, 1]),
    ((1, "X", [8]), (1, "Z", [1]), 1.0, "XZ", [8, 1]),
    ((1, "XY", [0, 1]), (1, "YZ", [1, 2]), 1.0, "XZ", [0, 2]),
])
def test_product_cases(left, right, coeff, op, qbits):
    p = Term(*left) * Term(*right)
    assert type(p) is Term
    assert (p.coeff, p.op, p.qbits) == (coeff, op, qbits)
    # The running phase starts as the float 1.0: a product's coefficient is never an int.
    assert not isinstance(p.coeff, int)


def random_term(rng, n):
    qbits = sorted(rng.choice(n, size=rng.integers(1, n + 1), replace=False).tolist())
    rng.shuffle(qbits)
    return Term(complex(rng.normal(), rng.normal()), "".join(rng.choice(list("XYZ"), len(qbits))), qbits)


def test_product_matrix_equals_matrix_product():
    rng = np.random.default_rng(7)
    n = 4
    for _ in range(40):
        a, b = random_term(rng, n), random_term(rng, n)
        before = (a.op, list(a.qbits), a.coeff)
        p = a * b
        ma = dense(a.coeff, dict(zip(a.qbits, a.op)), n)
        mb = dense(b.coeff, dict(zip(b.qbits, b.op)), n)
        assert np.allclose(p.to_matrix(n, sparse=False), ma @ mb)
        assert (a.op, a.qbits, a.coeff) == before


def test_product_errors():
    with pytest.raises(AttributeError):
        Term(1, "X", [0]) * 2
    with pytest.raises(ValueError, match="not a pair of Pauli letters"):
        Term(1, "A", [0], False) * Term(1, "X", [0])


def test_commute():
    assert Term(1, "XX", [0, 1]).commute(Term(1, "ZZ", [0, 1])) is False
    assert Term(1, "X", [0]).commute(Term(1, "Z", [1])) is True
    assert Term(1, "XZ", [0, 1]).commute(Term(1, "XY", [0, 2])) is True


def test_compare_operators():
    assert Term(1, "X", [0]).compare_operators(Term(1, "X", [1])) is False
    assert Term(1, "XY", [0, 1]).compare_operators(Term(1, "YX", [1, 0])) == 1
    r = Term(1, "XY", [0, 1]).compare_operators(Term(1, "XY", [1, 0]))
    assert r == 0 and r is not False
    assert Term(2, "XY", [0, 1]).compare_operators(Term(-1, "XY", [0, 1])) == 1
    assert Term(1, "AB", [0, 1], False).compare_operators(Term(1, "BA", [1, 0], False)) == -1
    assert Term(1, "ABC", [0, 1, 2], False).compare_operators(Term(1, "CAB", [2, 0, 1], False)) == 1


def test_to_matrix_against_kronecker_products():
    x0 = Term(1, "X", [0])
    assert np.array_equal(x0.to_matrix(2, sparse=False), np.kron(PAULI["X"], np.eye(2)))
    assert np.array_equal(Term(1, "X", [1]).to_matrix(2, sparse=False), np.kron(np.eye(2), PAULI["X"]))
    assert np.array_equal(Term(2, "", []).to_matrix(3, sparse=False), 2 * np.eye(8))
    sp = Term(1j, "YZ", [2, 0]).to_matrix(3)
    assert isinstance(sp, (scipy.sparse.coo_array, scipy.sparse.coo_matrix)) and sp.format == "coo"
    assert np.allclose(sp.toarray(), dense(1j, {2: "Y", 0: "Z"}, 3))
    # A qubit given twice (check off): the later letter wins.
    assert np.allclose(Term(1, "XZ", [0, 0], False).to_matrix(1, sparse=False), PAULI["Z"])
    tables = {k: v.copy() for k, v in mod._PAULI_MATS.items()}
    x0.to_matrix(2)
    assert all(np.array_equal(mod._PAULI_MATS[k], v) for k, v in tables.items())


@pytest.mark.parametrize("term, nbqbits, exc, message", [
    (Term(1, "Z", [2]), 2, ValueError, "`nbqbits` should be >= the highest qubit acted upon by the term"),
    (Term(1, "Z", [0]), 0, ValueError, "`nbqbits` should be >= the highest qubit acted upon by the term"),
    (Term(1, "", []), 0, TypeError, "reduce() of empty iterable with no initial value"),
    (Term(1, "A", [0], False), 1, NotImplementedError,
     "This feature is not yet implemented for other representation than Pauli chains."),
    (Term(1, "Z", [0]), 1.5, TypeError, "'float' object cannot be interpreted as an integer"),
])
def test_to_matrix_errors(term, nbqbits, exc, message):
    with pytest.raises(exc) as info:
        term.to_matrix(nbqbits)
    assert str(info.value) == message


@pytest.mark.parametrize("term, nbqbits, sparse, exc, message", [
    # A negative qubit would address a factor counted from the end: a different operator.
    (Term(1, "Z", [-3], False), 2, True, ValueError, r"^qubit -3 is out of bound \(nbqbits=2\)$"),
    (Term(1, "XY", [0, -1]), 2, False, ValueError, r"^qubit -1 is out of bound \(nbqbits=2\)$"),
    # Registers beyond memory are refused at once, before anything is allocated.
    (Term(1.0, "X", [0]), 30, True, MemoryError, r"^the sparse matrix of a 30-qubit term needs [\d.]+ GB, more than"),
    (Term(1.0, "Y", [0]), 40, False, MemoryError, r"^the dense matrix of a 40-qubit term needs [\d.e+]+ GB"),
    (Term(1.0, "X", [0]), 10**9, True, MemoryError, "sparse matrix of a 1000000000-qubit term"),
    (Term(1.0, "X", [0]), 2**62, True, MemoryError, "more than this machine has available"),
    (Term(1.0, "X", [0]), 10**30, False, MemoryError, "more than this machine has available"),
])
def test_to_matrix_refusals(term, nbqbits, sparse, exc, message):
    with pytest.raises(exc, match=message):
        term.to_matrix(nbqbits, sparse)


def test_assertions_are_skipped_under_optimisation():
    script = textwrap.dedent("""
        from tolva.core.wrappers.observable import Term
        t = Term(1, "ZZ", [1, 1])
        assert t.op == "ZZ" and t.qbits == [1, 1]
        try:
            Term.from_thrift(object())
        except (TypeError, AttributeError):
            pass
        print("ok")
    """)
    if sys.flags.optimize:
        pytest.skip("already optimised")
    result = subprocess.run([sys.executable, "-O", "-c", script], capture_output=True, text=True,
                            env={**os.environ, "PYTHONPATH": ""})
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


def test_cycles_through_a_term_are_collected():
    # Every term stays in the collector's sight, however it was made: a cycle through any of its attributes,
    # its qubit list changed in place included, is collected.
    import gc
    import weakref

    class Marker:
        pass

    obs = Observable(2, pauli_terms=[Term(1.0, "X", [0]), Term(2j, "Y", [1])])
    made = {
        "constructed": lambda: Term(1.5, "XIZ", [0, 1, 2]),
        "deep copy": lambda: copy.deepcopy(Term(1, "XZ", [0, 1])),
        "product of observables": lambda: (obs * obs).terms[0]._term,
        "product of terms": lambda: Term(1.0, "XZ", [0, 1]) * Term(2.0, "ZY", [1, 2]),
    }

    def through_qubit_list(t):
        m = Marker()
        t.qbits.append(m)
        m.t = t

    stores = {
        "attribute": lambda t: setattr(t, "me", t),
        "qubit list replaced": lambda t: setattr(t, "qbits", [t]),
        "dict item": lambda t: vars(t).__setitem__("me", [t]),
        "qubit list in place": through_qubit_list,
    }
    for how, make in made.items():
        for what, store in stores.items():
            term = make()
            store(term)
            alive = weakref.ref(term)
            del term
            gc.collect()
            assert alive() is None, (how, what)

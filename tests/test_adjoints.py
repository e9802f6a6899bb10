"""Observable: conjugate, transpose, adjoint, tensor product (^) and commutator (|)."""

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

from tolva.core.variables import Variable
from tolva.core.wrappers.observable import Observable, Term
from tolva.opt import Ising

from observable_recipes import PAULI, build, dense, numbers, recipes  # noqa: F401


def state(obs):
    return obs.nbqbits, obs.constant_coeff, [(t._term, t.coeff, t.op, list(t.qbits)) for t in obs.terms]


def terms_of(obs):
    return [(t.coeff, t.op, list(t.qbits)) for t in obs.terms]


@settings(max_examples=60, deadline=None)
@given(recipes(), st.sampled_from(["conj", "transpose", "dag"]))
def test_adjoints_match_numpy(recipe, name):
    a = build(recipe)
    before = state(a)
    result = getattr(a, name)()
    A = dense(recipe)
    expected = {"conj": A.conj(), "transpose": A.T, "dag": A.conj().T}[name]
    assert result is not a and result.nbqbits == a.nbqbits
    np.testing.assert_allclose(result.to_matrix(sparse=False), expected, atol=1e-9)
    assert state(a) == before
    # Only coefficients change, term by term, in the order of a's terms.
    assert [(t.op, t.qbits) for t in result.terms] == [(t.op, t.qbits) for t in a.terms]
    assert not {id(t._term) for t in result.terms} & {id(t._term) for t in a.terms}


@settings(max_examples=60, deadline=None)
@given(recipes(), recipes())
def test_tensor_product_and_commutator_match_numpy(recipe_a, recipe_b):
    a, b = build(recipe_a), build(recipe_b)
    before = state(a), state(b)
    A, B = dense(recipe_a), dense(recipe_b)
    kron = a ^ b
    assert kron.nbqbits == recipe_a[0] + recipe_b[0]
    # The tensor product leaves out what _isclose finds close to 0 (|c| <= 1e-8): a pair's product, or the
    # copies scaled by a constant that small. Each left-out part weighs at most 1e-8 times the other side.
    def weight(recipe):
        return abs(recipe[1]) + sum(abs(c) for c, _, _ in recipe[2])
    left_out = 1e-8 * (1 + weight(recipe_a)) * (1 + weight(recipe_b))
    np.testing.assert_allclose(kron.to_matrix(sparse=False), np.kron(A, B), atol=1e-9 + left_out)
    n = max(recipe_a[0], recipe_b[0])
    A, B = dense(recipe_a, n), dense(recipe_b, n)
    np.testing.assert_allclose((a | b).to_matrix(sparse=False), A @ B - B @ A, atol=1e-9)
    assert (state(a), state(b)) == before


@pytest.mark.parametrize("name, constant, coeff", [
    ("conj", 2, -1 + 2j),
    ("transpose", 2, -1 - 2j),
    ("dag", 2, 1 - 2j),
])
def test_adjoint_coefficients(name, constant, coeff):
    a = Observable(1, pauli_terms=[Term(1 + 2j, "Y", [0])], constant_coeff=2)
    result = getattr(a, name)()
    assert result.constant_coeff == constant and terms_of(result) == [(coeff, "Y", [0])]


@pytest.mark.parametrize("op, qbits, flips", [
    ("YY", [0, 1], False), ("XYZ", [0, 1, 2], True), ("XZ", [0, 2], False), ("YYY", [0, 1, 2], True),
])
def test_sign_follows_the_parity_of_y_letters(op, qbits, flips):
    a = Observable(3, pauli_terms=[Term(1.5, op, qbits)])
    sign = -1 if flips else 1
    assert terms_of(a.conj()) == [(sign * 1.5, op, qbits)]
    assert terms_of(a.transpose()) == [(sign * 1.5, op, qbits)]
    assert terms_of(a.dag()) == [(1.5, op, qbits)]


def test_complex_constant():
    a = Observable(1, constant_coeff=1j)
    assert a.conj().constant_coeff == -1j
    assert a.transpose().constant_coeff == 1j
    assert a.dag().constant_coeff == -1j


@pytest.mark.parametrize("name, message", [
    ("conj", "An Ising Observable does not get conjugated."),
    ("transpose", "An Ising Observable does not get transposed."),
    ("dag", "The dag of an Ising Observable cannot be computed."),
])
def test_adjoints_refuse_ising(name, message):
    obs = Observable(2, ising=Ising(np.zeros((2, 2)), [1.0, 0.0]))
    with pytest.raises(TypeError) as info:
        getattr(obs, name)()
    assert str(info.value) == message


def test_tensor_product_with_zero_constants_keeps_only_products():
    a = Observable(2, pauli_terms=[Term(2.0, "X", [1])], constant_coeff=0)
    b = Observable(3, pauli_terms=[Term(3.0, "Z", [0])], constant_coeff=0)
    result = a ^ b
    assert result.nbqbits == 5 and result.constant_coeff == 0
    assert terms_of(result) == [(6.0, "XZ", [1, 2])]


def test_tensor_product_order_and_skipped_parts():
    a = Observable(2, pauli_terms=[Term(1.0, "X", [0]), Term(1.0, "Y", [1])], constant_coeff=2)
    b = Observable(1, pauli_terms=[Term(3.0, "Z", [0])], constant_coeff=0)
    result = a ^ b
    # b's terms scaled by a's constant and shifted; a's terms not alone (b's constant is zero).
    assert result.constant_coeff == 0
    assert terms_of(result) == [(6.0, "Z", [2]), (3.0, "XZ", [0, 2]), (3.0, "YZ", [1, 2])]
    result = b ^ a
    assert terms_of(result) == [(6.0, "Z", [0]), (3.0, "ZX", [0, 1]), (3.0, "ZY", [0, 2])]

    # Constants and products within numpy's tolerance of zero are skipped; exact zero is not needed.
    tiny = Observable(1, pauli_terms=[Term(1e-5, "X", [0])], constant_coeff=1e-9)
    other = Observable(1, pauli_terms=[Term(1e-5, "Z", [0])], constant_coeff=1e-9)
    result = tiny ^ other
    assert result.terms == [] and result.constant_coeff == 1e-18


def test_expression_constant_always_brings_the_copies():
    e = Variable("e")
    a = Observable(1, constant_coeff=e)
    b = Observable(1, pauli_terms=[Term(2, "Z", [0])], constant_coeff=0)
    result = a ^ b
    assert result.constant_coeff == 0
    assert terms_of(result) == [(2 * e, "Z", [1])]


def test_tensor_product_coefficient_sides():
    """Expression products keep their order: each coefficient shows which operand was on the left."""
    p, q, ca, cb = (Variable(name) for name in ("p", "q", "ca", "cb"))
    a = Observable(1, pauli_terms=[Term(p, "X", [0])], constant_coeff=ca)
    b = Observable(1, pauli_terms=[Term(q, "Z", [0])], constant_coeff=cb)
    result = a ^ b
    assert result.constant_coeff == ca * cb
    assert terms_of(result) == [(q * ca, "Z", [1]), (p * cb, "X", [0]), (p * q, "XZ", [0, 1])]


def test_transpose_multiplies_by_minus_one():
    e = Variable("e")
    result = Observable(1, pauli_terms=[Term(e, "Y", [0])], constant_coeff=e).transpose()
    assert result.terms[0].coeff == e * -1 and result.terms[0].coeff != -e and result.constant_coeff == e


@pytest.mark.parametrize("operation", [
    lambda a, i: a ^ 3, lambda a, i: 3 ^ a, lambda a, i: a ^ i, lambda a, i: i ^ a, lambda a, i: i ^ i,
    lambda a, i: 2 | a, lambda a, i: a | i, lambda a, i: "x" | a,
])
def test_unsupported_operands(operation):
    a = Observable(1, pauli_terms=[Term(1.0, "X", [0])])
    i = Observable(1, ising=Ising([[0.0]], [1.0]))
    with pytest.raises(TypeError):
        operation(a, i)
    assert a.__xor__(3) is NotImplemented and a.__xor__(i) is NotImplemented and i.__xor__(a) is NotImplemented


def test_commutator():
    x, y = Observable.sigma_x(0), Observable.sigma_y(0)
    assert terms_of(x | y) == [(2j, "Z", [0])]
    a = Observable(1, pauli_terms=[Term(1.5, "X", [0])], constant_coeff=1)
    zero = a | 2
    assert zero == a * 2 - 2 * a and zero.terms == [] and zero.constant_coeff == 0

    order = []

    class Recording(Observable):
        def __mul__(self, other):
            order.append("self * other")
            return super().__mul__(other)

        def __rmul__(self, other):
            order.append("other * self")
            return super().__rmul__(other)

    Recording(1, pauli_terms=[Term(1.0, "X", [0])]) | y
    assert order == ["self * other", "other * self"]

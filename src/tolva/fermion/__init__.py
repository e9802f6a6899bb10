"""Fermionic operators and their qubit forms: molecular Hamiltonians from their integrals, hand-built
fermionic operators, and the Jordan-Wigner, Bravyi-Kitaev and parity mappings, computed in C++.

Conventions (openfermion's):

- Modes are spin orbitals 0 .. n-1. From spatial orbitals (``from_integrals``), spatial orbital k gives
  spin orbital 2k (spin up) and 2k + 1 (spin down).
- ``MolecularHamiltonian(constant, one_body, two_body)`` is
  constant + sum h1[p, q] a+_p a_q + sum h2[p, q, r, s] a+_p a+_q a_r a_s, openfermion's
  ``InteractionOperator``.
- A ``FermionOperator`` term is a tuple of ``(mode, action)`` pairs read left to right, action 1 for a
  creation and 0 for an annihilation operator; ``FermionOperator("3^ 1", 0.5)`` is 0.5 a+_3 a_1.
- The mappings give an ``Observable`` on n qubits whose qubit q is mode q (openfermion's qubit labels:
  the matrix of the result is openfermion's ``get_sparse_operator`` of its own mapping).

>>> from tolva.fermion import FermionOperator, jordan_wigner
>>> hop = FermionOperator("0^ 1", -1.0) + FermionOperator("1^ 0", -1.0)
>>> print(jordan_wigner(hop))
-0.5 * (YY|[0, 1]) +
-0.5 * (XX|[0, 1])
"""
from __future__ import annotations

import cmath
import numbers
import operator
from typing import Dict, Tuple

import numpy as np

from tolva.core.wrappers.observable import Observable, Term

from . import _kernels

__all__ = [
    "FermionOperator",
    "MolecularHamiltonian",
    "from_integrals",
    "from_openfermion",
    "jordan_wigner",
    "bravyi_kitaev",
    "parity",
    "number_operator",
    "sz_operator",
    "s2_operator",
    "DEFAULT_ATOL",
]

#: Strings whose coefficient has a magnitude below this are left out of a mapping's result by default:
#: openfermion's own tolerance (``openfermion.config.EQ_TOLERANCE``), below which its sums drop a term.
DEFAULT_ATOL = 1e-8

#: A Hermitian tensor's entries may differ from their conjugate partners by this much, times the
#: largest magnitude in the tensor (at least 1): rounding in integrals, not a different operator.
HERMITIAN_RTOL = 1e-10

_MAX_MODES = _kernels.MAX_MODES

Ladder = Tuple[int, int]
LadderTerm = Tuple[Ladder, ...]


# ---------------------------------------------------------------------------------------------------
# Coefficients and indices.


def _coefficient(value, where):
    """A finite Python int, float or complex equal to ``value``."""
    if isinstance(value, np.ndarray) and value.ndim == 0:
        value = value.item()
    if isinstance(value, bool) or not isinstance(value, numbers.Number):
        raise TypeError(f"{where}: the coefficient {value!r} ({type(value).__name__}) is not a number")
    if isinstance(value, numbers.Integral):
        return int(value)
    if isinstance(value, numbers.Real):
        value = float(value)
    elif isinstance(value, numbers.Complex):
        value = complex(value)
    else:
        raise TypeError(f"{where}: the coefficient {value!r} ({type(value).__name__}) is not a number")
    if not cmath.isfinite(value):
        raise ValueError(f"{where}: the coefficient {value!r} is not finite")
    return value


def _mode(index, where):
    if isinstance(index, bool) or not isinstance(index, numbers.Integral):
        raise TypeError(f"{where}: the mode {index!r} is not an int")
    index = int(index)
    if index < 0:
        raise ValueError(f"{where}: the mode {index} is negative")
    if index >= _MAX_MODES:
        raise ValueError(f"{where}: the mode {index} is beyond the largest register ({_MAX_MODES} modes)")
    return index


def _parse_term(term, where) -> LadderTerm:
    """A term as a tuple of (mode, action) pairs, from a string such as "3^ 1" or from pairs."""
    if isinstance(term, str):
        out = []
        for token in term.split():
            creation = token.endswith("^")
            digits = token[:-1] if creation else token
            if not digits.isdigit():
                raise ValueError(f"{where}: {token!r} in {term!r} is not a mode such as '3' or '3^'")
            out.append((_mode(int(digits), where), 1 if creation else 0))
        return tuple(out)
    try:
        pairs = tuple(term)
    except TypeError:
        raise TypeError(f"{where}: a term is a string such as '1^ 0' or a sequence of (mode, action) pairs, "
                        f"not {type(term).__name__}") from None
    out = []
    for pair in pairs:
        try:
            mode, action = pair
        except (TypeError, ValueError):
            raise ValueError(f"{where}: {pair!r} in the term {term!r} is not a (mode, action) pair") from None
        if isinstance(action, bool) or action not in (0, 1):
            raise ValueError(f"{where}: the action {action!r} in the term {term!r} is neither 1 (creation) "
                             f"nor 0 (annihilation)")
        out.append((_mode(mode, where), int(action)))
    return tuple(out)


def _show(value):
    """repr of a Python number for an array entry (no numpy type around it)."""
    return repr(value.item() if isinstance(value, np.generic) else value)


def _isclose(a, b, rtol=1e-12, atol=1e-12):
    return abs(a - b) <= atol + rtol * max(abs(a), abs(b))


# ---------------------------------------------------------------------------------------------------
# FermionOperator.


class FermionOperator:
    """A sum of products of fermionic creation and annihilation operators with numeric coefficients.

    ``FermionOperator()`` is zero; ``FermionOperator(term, coefficient=1.0)`` is one product, the term
    given as a string (``"3^ 1"``: a+_3 a_1; ``""``: the identity) or as a sequence of
    ``(mode, action)`` pairs (action 1 creates, 0 annihilates), as openfermion writes them.

    Operators add, subtract, multiply (with each other and with numbers) and divide by numbers. Terms
    are kept as written, the products unsimplified: ``normal_ordered()`` rewrites them with creation
    operators first and indices descending, so that two operators are equal exactly when their normal
    orders are. ``==`` compares the terms as written, coefficients to 1e-12 (relative and absolute), as
    openfermion's ``==`` compares (to its own 1e-8).

    >>> op = FermionOperator("0 1^", 2.0)
    >>> op.normal_ordered()
    FermionOperator({((1, 1), (0, 0)): -2.0})
    >>> op.hermitian_conjugate()
    FermionOperator({((1, 0), (0, 1)): 2.0})
    """

    __slots__ = ("_terms",)
    __hash__ = None  # type: ignore[assignment]

    def __init__(self, term=None, coefficient=1.0):
        self._terms: Dict[LadderTerm, complex] = {}
        if term is None:
            return
        coefficient = _coefficient(coefficient, "FermionOperator()")
        if coefficient != 0:
            self._terms[_parse_term(term, "FermionOperator()")] = coefficient

    @classmethod
    def _of(cls, terms):
        op = cls.__new__(cls)
        op._terms = terms
        return op

    @property
    def terms(self) -> Dict[LadderTerm, complex]:
        """A copy of the terms: {term: coefficient}."""
        return dict(self._terms)

    @property
    def n_modes(self) -> int:
        """The highest mode used plus one (0 when no ladder operator is used)."""
        return max((mode for term in self._terms for mode, _ in term), default=-1) + 1

    def __len__(self):
        return len(self._terms)

    def __iter__(self):
        return iter(self._terms.items())

    def _add(self, other, sign):
        terms = dict(self._terms)
        for term, c in other._terms.items():
            value = terms.get(term, 0) + (c if sign > 0 else -c)
            if value == 0:
                terms.pop(term, None)
            else:
                terms[term] = value
        return FermionOperator._of(terms)

    def _operand(self, other):
        if isinstance(other, FermionOperator):
            return other
        if isinstance(other, numbers.Number) and not isinstance(other, bool):
            return FermionOperator((), other)
        return None

    def __add__(self, other):
        other = self._operand(other)
        return NotImplemented if other is None else self._add(other, 1)

    __radd__ = __add__

    def __sub__(self, other):
        other = self._operand(other)
        return NotImplemented if other is None else self._add(other, -1)

    def __rsub__(self, other):
        other = self._operand(other)
        return NotImplemented if other is None else other._add(self, -1)

    def __neg__(self):
        return FermionOperator._of({t: -c for t, c in self._terms.items()})

    def __mul__(self, other):
        if isinstance(other, FermionOperator):
            terms: Dict[LadderTerm, complex] = {}
            for a, ca in self._terms.items():
                for b, cb in other._terms.items():
                    key = a + b
                    value = terms.get(key, 0) + ca * cb
                    if value == 0:
                        terms.pop(key, None)
                    else:
                        terms[key] = value
            return FermionOperator._of(terms)
        if isinstance(other, numbers.Number) and not isinstance(other, bool):
            factor = _coefficient(other, "FermionOperator *")
            if factor == 0:
                return FermionOperator()
            return FermionOperator._of({t: c * factor for t, c in self._terms.items()})
        return NotImplemented

    def __rmul__(self, other):
        if isinstance(other, numbers.Number) and not isinstance(other, bool):
            return self * other
        return NotImplemented

    def __truediv__(self, other):
        if isinstance(other, numbers.Number) and not isinstance(other, bool):
            divisor = _coefficient(other, "FermionOperator /")
            if divisor == 0:
                raise ZeroDivisionError("FermionOperator divided by zero")
            return FermionOperator._of({t: c / divisor for t, c in self._terms.items()})
        return NotImplemented

    def __pow__(self, exponent):
        if isinstance(exponent, bool) or not isinstance(exponent, numbers.Integral) or exponent < 0:
            raise ValueError(f"a FermionOperator's power must be a non-negative int, got {exponent!r}")
        result = FermionOperator((), 1)
        for _ in range(int(exponent)):
            result = result * self
        return result

    def __eq__(self, other):
        if not isinstance(other, FermionOperator):
            return NotImplemented
        for term in self._terms.keys() | other._terms.keys():
            if not _isclose(self._terms.get(term, 0), other._terms.get(term, 0)):
                return False
        return True

    def __repr__(self):
        return f"FermionOperator({self._terms!r})"

    def __str__(self):
        if not self._terms:
            return "0"
        lines = []
        for term, c in self._terms.items():
            word = " ".join(f"{m}^" if a else f"{m}" for m, a in term)
            lines.append(f"{c!r} [{word}]")
        return " +\n".join(lines)

    def hermitian_conjugate(self) -> "FermionOperator":
        """The adjoint: each product reversed, creation and annihilation swapped, coefficients conjugated."""
        return FermionOperator._of({tuple((m, 1 - a) for m, a in reversed(term)): _conj(c)
                                    for term, c in self._terms.items()})

    def is_hermitian(self, atol: float = 1e-12) -> bool:
        """Whether the operator equals its adjoint (normal orders compared, coefficients to ``atol``)."""
        difference = (self - self.hermitian_conjugate()).normal_ordered()
        return all(abs(c) <= atol for c in difference._terms.values())

    def normal_ordered(self) -> "FermionOperator":
        """The same operator with every product in normal order: creation operators left of annihilation
        operators, each group by descending mode, products with a repeated operator dropped (openfermion's
        ``normal_ordered``). Terms that cancel exactly are dropped."""
        terms: Dict[LadderTerm, complex] = {}
        for term, c in self._terms.items():
            for ordered, sign in _normal_order(term):
                value = terms.get(ordered, 0) + sign * c
                if value == 0:
                    terms.pop(ordered, None)
                else:
                    terms[ordered] = value
        return FermionOperator._of(terms)

    def to_openfermion(self):
        """openfermion's ``FermionOperator`` with the same terms and coefficients."""
        of = _openfermion()
        out = of.FermionOperator()
        for term, c in self._terms.items():
            out.terms[term] = c
        return out


def _conj(c):
    return c.conjugate() if isinstance(c, complex) else c


def _normal_order(term):
    """[(ordered term, sign)]: the normal order of one product, as a sum of products with signs +-1."""
    out = []
    pending = [(list(term), 1)]
    while pending:
        ops, sign = pending.pop()
        vanished = False
        # Insertion sort: creation before annihilation, higher mode first; each swap of neighbours costs
        # a sign, and a_j a+_j = 1 - a+_j a_j leaves the product without the pair as a second term.
        for i in range(1, len(ops)):
            j = i
            while j > 0:
                left, right = ops[j - 1], ops[j]
                if left[1] == right[1]:
                    if left[0] == right[0]:
                        vanished = True
                        break
                    if left[0] > right[0]:
                        break
                elif left[1] == 1:  # creation already left of annihilation
                    break
                elif left[0] == right[0]:  # a_j a+_j
                    pending.append((ops[:j - 1] + ops[j + 1:], sign))
                ops[j - 1], ops[j] = right, left
                sign = -sign
                j -= 1
            if vanished:
                break
        if not vanished:
            out.append((tuple(ops), sign))
    return out


# ---------------------------------------------------------------------------------------------------
# MolecularHamiltonian and the integrals.


def _real_or_complex_tensor(value, name, ndim, where):
    try:
        array = np.asarray(value)
    except Exception as exc:  # an object numpy cannot read
        raise TypeError(f"{where}: {name} is not an array ({exc})") from None
    if array.dtype == object or array.dtype.kind not in "biufc" or array.dtype.kind == "b":
        raise TypeError(f"{where}: {name} must hold numbers, got dtype {array.dtype}")
    if array.ndim != ndim or len(set(array.shape)) > 1:
        shape = "(n, n)" if ndim == 2 else "(n, n, n, n)"
        raise ValueError(f"{where}: {name} must have the shape {shape}, got {array.shape}")
    if not np.isfinite(array).all():
        index = tuple(int(i) for i in np.argwhere(~np.isfinite(array))[0])
        raise ValueError(f"{where}: {name}{list(index)} = {_show(array[index])} is not finite")
    return array


def _worst(difference, scale):
    """The index of the largest entry of ``difference`` when it exceeds the Hermitian tolerance."""
    if difference.size == 0:
        return None
    bound = HERMITIAN_RTOL * max(1.0, scale)
    index = np.unravel_index(int(np.argmax(difference)), difference.shape)
    return tuple(int(i) for i in index) if difference[index] > bound else None


class MolecularHamiltonian:
    """constant + sum h1[p, q] a+_p a_q + sum h2[p, q, r, s] a+_p a+_q a_r a_s on n spin orbitals, the
    convention of openfermion's ``InteractionOperator``.

    The operator must be Hermitian: one_body[p, q] = conj(one_body[q, p]) and
    two_body[p, q, r, s] = conj(two_body[s, r, q, p]), each to ``HERMITIAN_RTOL`` times the tensor's
    largest magnitude; a ``ValueError`` names the first pair of entries that breaks it (build a
    ``FermionOperator`` for other operators). The constant must be real. The tensors are copied.

    ``from_integrals`` builds one from pyscf's spatial integrals; ``to_fermion_operator()`` gives the
    same operator as a ``FermionOperator``.
    """

    __slots__ = ("_constant", "_one_body", "_two_body")

    def __init__(self, constant, one_body, two_body):
        where = "MolecularHamiltonian()"
        constant = _coefficient(constant, where)
        if isinstance(constant, complex):
            if constant.imag != 0:
                raise ValueError(f"{where}: the constant {constant!r} of a Hermitian operator must be real")
            constant = constant.real
        h1 = _real_or_complex_tensor(one_body, "one_body", 2, where)
        h2 = _real_or_complex_tensor(two_body, "two_body", 4, where)
        n = h1.shape[0]
        if h2.shape[0] != n:
            raise ValueError(f"{where}: one_body is {n} x {n} but two_body has {h2.shape[0]} modes per index")
        if n > _MAX_MODES:
            raise ValueError(f"{where}: {n} modes is beyond the largest register ({_MAX_MODES} modes)")
        dtype = np.complex128 if h1.dtype.kind == "c" or h2.dtype.kind == "c" else np.float64
        h1 = np.array(h1, dtype=dtype, order="C")
        h2 = np.array(h2, dtype=dtype, order="C")
        bad = _worst(np.abs(h1 - h1.conj().T), float(np.abs(h1).max(initial=0.0)))
        if bad is not None:
            p, q = bad
            raise ValueError(f"{where}: one_body[{p}, {q}] = {_show(h1[p, q])} is not the conjugate of "
                             f"one_body[{q}, {p}] = {_show(h1[q, p])}: the operator must be Hermitian")
        bad = _worst(np.abs(h2 - h2.conj().transpose(3, 2, 1, 0)), float(np.abs(h2).max(initial=0.0)))
        if bad is not None:
            p, q, r, s = bad
            raise ValueError(f"{where}: two_body[{p}, {q}, {r}, {s}] = {_show(h2[p, q, r, s])} is not the conjugate of "
                             f"two_body[{s}, {r}, {q}, {p}] = {_show(h2[s, r, q, p])}: the operator must be Hermitian")
        h1.flags.writeable = False
        h2.flags.writeable = False
        self._constant = float(constant)
        self._one_body = h1
        self._two_body = h2

    @property
    def constant(self) -> float:
        """The constant (for a molecule, the core energy)."""
        return self._constant

    @property
    def one_body(self) -> np.ndarray:
        """h1, an (n, n) read-only array."""
        return self._one_body

    @property
    def two_body(self) -> np.ndarray:
        """h2, an (n, n, n, n) read-only array."""
        return self._two_body

    @property
    def n_modes(self) -> int:
        """The number of spin orbitals n: the qubits of its mappings."""
        return self._one_body.shape[0]

    def __repr__(self):
        return f"MolecularHamiltonian(constant={self._constant!r}, n_modes={self.n_modes})"

    def __eq__(self, other):
        if not isinstance(other, MolecularHamiltonian):
            return NotImplemented
        return (self.n_modes == other.n_modes and _isclose(self._constant, other._constant)
                and np.allclose(self._one_body, other._one_body, rtol=1e-12, atol=1e-12)
                and np.allclose(self._two_body, other._two_body, rtol=1e-12, atol=1e-12))

    __hash__ = None  # type: ignore[assignment]

    def to_fermion_operator(self) -> FermionOperator:
        """The same operator as a ``FermionOperator`` (the non-zero entries, in index order)."""
        terms: Dict[LadderTerm, complex] = {}
        if self._constant != 0:
            terms[()] = self._constant
        for tensor in (self._one_body, self._two_body):
            for index in zip(*np.nonzero(tensor)):
                half = len(index) // 2
                term = tuple((int(m), 1) for m in index[:half]) + tuple((int(m), 0) for m in index[half:])
                terms[term] = tensor[index].item()
        return FermionOperator._of(terms)


def from_integrals(one_body, two_body, constant=0.0) -> MolecularHamiltonian:
    """The molecular Hamiltonian of spatial-orbital integrals as pyscf gives them.

    ``one_body[p, q]`` is the one-electron integral h_pq (``mo.T @ mf.get_hcore() @ mo``);
    ``two_body[p, q, r, s]`` the two-electron integral (pq|rs) in chemists' notation (the 4-index form of
    ``pyscf.ao2mo.restore(1, pyscf.ao2mo.full(mol, mo), norb)``); ``constant`` the core energy
    (``mol.energy_nuc()``). The orbitals must be real: the integrals must be real, h symmetric and (pq|rs)
    have its eight-fold symmetry, each to ``HERMITIAN_RTOL`` of the largest value; a ``ValueError``
    names the first index pair that breaks it.

    Spatial orbital k becomes spin orbitals 2k (up) and 2k + 1 (down), openfermion's order, and
    H = constant + sum h_pq a+_p a_q + 1/2 sum (pq|rs) a+_p a+_r a_s a_q over spin orbitals of equal spin
    for p, q and for r, s: the tensors of openfermion's ``InteractionOperator`` for the same molecule.
    """
    where = "from_integrals()"
    h = _real_or_complex_tensor(one_body, "one_body", 2, where)
    packed = np.ndim(two_body)
    if packed in (1, 2):
        raise ValueError(f"{where}: two_body must be the 4-index (pq|rs), got a {packed}-D array (pyscf's packed "
                         f"form?); unpack it with pyscf.ao2mo.restore(1, eri, {h.shape[0]})")
    eri = _real_or_complex_tensor(two_body, "two_body", 4, where)
    k = h.shape[0]
    if eri.shape[0] != k:
        raise ValueError(f"{where}: one_body has {k} orbitals but two_body has {eri.shape[0]}")
    if 2 * k > _MAX_MODES:
        raise ValueError(f"{where}: {k} orbitals is beyond the largest register ({_MAX_MODES} spin orbitals)")
    for name, array in (("one_body", h), ("two_body", eri)):
        if array.dtype.kind == "c":
            if np.any(array.imag != 0):
                index = tuple(int(i) for i in np.argwhere(array.imag != 0)[0])
                raise ValueError(f"{where}: {name}{list(index)} = {_show(array[index])} is complex; the integrals of "
                                 f"real orbitals are real (for complex orbitals build the spin-orbital tensors "
                                 f"and pass them to MolecularHamiltonian)")
    h = np.ascontiguousarray(h.real, dtype=np.float64)
    eri = np.ascontiguousarray(eri.real, dtype=np.float64)
    bad = _worst(np.abs(h - h.T), float(np.abs(h).max(initial=0.0)))
    if bad is not None:
        p, q = bad
        raise ValueError(f"{where}: one_body[{p}, {q}] = {_show(h[p, q])} differs from one_body[{q}, {p}] = {_show(h[q, p])}: "
                         f"the one-electron integrals must be symmetric")
    scale = float(np.abs(eri).max(initial=0.0))
    for perm, name in (((1, 0, 2, 3), "(qp|rs)"), ((0, 1, 3, 2), "(pq|sr)"), ((2, 3, 0, 1), "(rs|pq)")):
        bad = _worst(np.abs(eri - eri.transpose(perm)), scale)
        if bad is not None:
            p, q, r, s = bad
            other = tuple(bad[i] for i in perm)
            raise ValueError(f"{where}: two_body[{p}, {q}, {r}, {s}] = {_show(eri[bad])} differs from "
                             f"two_body{list(other)} = {_show(eri[other])}: (pq|rs) must equal {name}")
    constant = _coefficient(constant, where)
    if isinstance(constant, complex):
        if constant.imag != 0:
            raise ValueError(f"{where}: the constant {constant!r} must be real")
        constant = constant.real
    n = 2 * k
    h1 = np.zeros((n, n))
    h1[0::2, 0::2] = h
    h1[1::2, 1::2] = h
    # h2[p, q, r, s] = (ps|qr) / 2 for spin(p) = spin(s) and spin(q) = spin(r).
    t = 0.5 * eri.transpose(0, 2, 3, 1)
    h2 = np.zeros((n, n, n, n))
    for a in (0, 1):
        for b in (0, 1):
            h2[a::2, b::2, b::2, a::2] = t
    return MolecularHamiltonian(float(constant), h1, h2)


# ---------------------------------------------------------------------------------------------------
# openfermion.


def _openfermion():
    try:
        import openfermion
    except ImportError:  # pragma: no cover - depends on the environment
        raise ImportError("this needs openfermion: pip install tolva-observable[chem]") from None
    return openfermion


def from_openfermion(op):
    """Our operator for an openfermion ``InteractionOperator`` (a ``MolecularHamiltonian``, which must
    be Hermitian) or ``FermionOperator`` (a ``FermionOperator`` with the same terms)."""
    of = _openfermion()
    if isinstance(op, of.InteractionOperator):
        return MolecularHamiltonian(op.constant, op.one_body_tensor, op.two_body_tensor)
    if isinstance(op, of.FermionOperator):
        terms: Dict[LadderTerm, complex] = {}
        for term, c in op.terms.items():
            c = _coefficient(c, "from_openfermion()")
            if c != 0:
                terms[_parse_term(term, "from_openfermion()")] = c
        return FermionOperator._of(terms)
    raise TypeError(f"from_openfermion() takes an openfermion InteractionOperator or FermionOperator, "
                    f"not {type(op).__name__} (QubitOperators convert with tolva.interop.from_openfermion)")


# ---------------------------------------------------------------------------------------------------
# The mappings.

_ENCODINGS = {"jordan_wigner": 0, "bravyi_kitaev": 1, "parity": 2}


def _register(op, n_qubits, where):
    needed = op.n_modes
    if n_qubits is None:
        return needed
    if isinstance(n_qubits, bool) or not isinstance(n_qubits, numbers.Integral):
        raise TypeError(f"{where}: n_qubits must be an int or None, not {type(n_qubits).__name__}")
    n_qubits = int(n_qubits)
    if n_qubits < needed:
        raise ValueError(f"{where}: the operator acts on mode {needed - 1}, which needs n_qubits >= {needed}, "
                         f"got {n_qubits}")
    if n_qubits > _MAX_MODES:
        raise ValueError(f"{where}: n_qubits = {n_qubits} is beyond the largest register ({_MAX_MODES})")
    return n_qubits


def _atol(atol, where):
    if isinstance(atol, bool) or not isinstance(atol, numbers.Real) or not atol >= 0 or atol == float("inf"):
        raise ValueError(f"{where}: atol must be a finite non-negative number, got {atol!r}")
    return float(atol)


def _map(op, n_qubits, atol, name):
    where = f"{name}()"
    atol = _atol(atol, where)
    if isinstance(op, MolecularHamiltonian):
        if n_qubits is not None and _register(op, n_qubits, where) != op.n_modes:
            raise ValueError(f"{where}: a MolecularHamiltonian maps onto its own {op.n_modes} modes, "
                             f"got n_qubits = {n_qubits}")
        n = op.n_modes
        ops, qbits, coeffs, constant = _kernels.map_hamiltonian(_ENCODINGS[name], op.constant, op.one_body,
                                                                op.two_body, atol)
        values = coeffs.real.tolist()
        constant = constant.real
    elif isinstance(op, FermionOperator):
        n = _register(op, n_qubits, where)
        terms = op._terms
        coefficients = np.array(list(terms.values()), dtype=np.complex128)
        lengths = np.fromiter(map(len, terms), dtype=np.int64, count=len(terms))
        offsets = np.zeros(len(terms) + 1, dtype=np.int64)
        np.cumsum(lengths, out=offsets[1:])
        flat = [pair for term in terms for pair in term]
        indices = np.array([m for m, _ in flat], dtype=np.int64)
        creation = np.array([a == 1 for _, a in flat], dtype=bool)
        ops, qbits, coeffs, constant = _kernels.map_terms(_ENCODINGS[name], n, coefficients, offsets, indices,
                                                          creation, atol)
        if np.any(coeffs.imag != 0) or constant.imag != 0:
            values = coeffs.tolist()
        else:
            values = coeffs.real.tolist()
            constant = constant.real
    elif type(op).__module__.startswith("openfermion"):
        raise TypeError(f"{where} takes a tolva.fermion operator; convert openfermion's with "
                        f"tolva.fermion.from_openfermion first")
    else:
        raise TypeError(f"{where} takes a FermionOperator or a MolecularHamiltonian, not {type(op).__name__}")
    obs = Observable(n, constant_coeff=constant)
    obs.set_terms(list(map(Term, values, ops, qbits)))
    return obs


_MAPPING_DOC = """The {title} form of ``op`` (a ``FermionOperator`` or ``MolecularHamiltonian``): an
``Observable`` on n qubits, qubit q for mode q, computed in C++ with no fermionic product built in Python.

{encoding}

``n_qubits`` defaults to the operator's modes (a ``MolecularHamiltonian``'s size; a
``FermionOperator``'s highest mode plus one, as openfermion's ``count_qubits``){larger}. Strings whose
coefficient has a magnitude below ``atol`` (default 1e-8, where openfermion's sums drop a term) are left
out; ``atol=0`` keeps every string that is not exactly zero. A ``MolecularHamiltonian``'s terms are
mapped with their conjugates, so its coefficients are real floats (those of the tensors' Hermitian
part); a ``FermionOperator``'s are floats when no imaginary part is left, else complex.
"""


def jordan_wigner(op, n_qubits=None, *, atol=DEFAULT_ATOL) -> Observable:
    return _map(op, n_qubits, atol, "jordan_wigner")


def bravyi_kitaev(op, n_qubits=None, *, atol=DEFAULT_ATOL) -> Observable:
    return _map(op, n_qubits, atol, "bravyi_kitaev")


def parity(op, n_qubits=None, *, atol=DEFAULT_ATOL) -> Observable:
    return _map(op, n_qubits, atol, "parity")


jordan_wigner.__doc__ = _MAPPING_DOC.format(
    title="Jordan-Wigner",
    encoding="a+_j = Z_0 .. Z_{j-1} (X_j - i Y_j) / 2 and a_j = Z_0 .. Z_{j-1} (X_j + i Y_j) / 2; the "
             "coefficients are openfermion's ``jordan_wigner`` of the same operator.",
    larger="; a larger register adds idle qubits")
bravyi_kitaev.__doc__ = _MAPPING_DOC.format(
    title="Bravyi-Kitaev",
    encoding="Qubit j holds the parity of a Fenwick-tree block of modes ending at j (arXiv:1208.5986, "
             "openfermion's ``bravyi_kitaev``, not its ``bravyi_kitaev_tree``); the coefficients are "
             "openfermion's for the same operator and register.",
    larger="; the strings depend on the register size, as openfermion's do")
parity.__doc__ = _MAPPING_DOC.format(
    title="parity",
    encoding="Qubit j holds n_0 + .. + n_j mod 2: a+_j = (Z_{j-1} X_j - i Y_j) X_{j+1} .. X_{n-1} / 2 and "
             "a_j = (Z_{j-1} X_j + i Y_j) X_{j+1} .. X_{n-1} / 2.",
    larger="; the strings depend on the register size")


# ---------------------------------------------------------------------------------------------------
# Sector operators.


def _spin_orbitals(n_modes, where):
    if isinstance(n_modes, bool) or not isinstance(n_modes, numbers.Integral):
        raise TypeError(f"{where}: n_modes must be an int, not {type(n_modes).__name__}")
    n_modes = operator.index(n_modes)
    if n_modes < 0 or n_modes > _MAX_MODES:
        raise ValueError(f"{where}: n_modes must be 0 to {_MAX_MODES}, got {n_modes}")
    return n_modes


def number_operator(n_modes: int) -> FermionOperator:
    """N = sum_p a+_p a_p over modes 0 .. n_modes - 1."""
    n_modes = _spin_orbitals(n_modes, "number_operator()")
    return FermionOperator._of({((p, 1), (p, 0)): 1.0 for p in range(n_modes)})


def _even(n_modes, where):
    n_modes = _spin_orbitals(n_modes, where)
    if n_modes % 2:
        raise ValueError(f"{where}: spin orbitals come in pairs (2k up, 2k + 1 down); n_modes = {n_modes} is odd")
    return n_modes


def sz_operator(n_modes: int) -> FermionOperator:
    """S_z = 1/2 sum_k (n_{2k} - n_{2k+1}): spin orbital 2k up, 2k + 1 down."""
    n_modes = _even(n_modes, "sz_operator()")
    return FermionOperator._of({((p, 1), (p, 0)): 0.5 if p % 2 == 0 else -0.5 for p in range(n_modes)})


def s2_operator(n_modes: int) -> FermionOperator:
    """S^2 = S_- S_+ + S_z (S_z + 1), with S_+ = sum_k a+_{2k} a_{2k+1} and S_- its adjoint, normal
    ordered (openfermion's ``s_squared_operator`` of n_modes / 2 spatial orbitals, as an operator)."""
    n_modes = _even(n_modes, "s2_operator()")
    k = n_modes // 2
    s_plus = FermionOperator._of({((2 * j, 1), (2 * j + 1, 0)): 1.0 for j in range(k)})
    s_minus = s_plus.hermitian_conjugate()
    sz = sz_operator(n_modes)
    return (s_minus * s_plus + sz * sz + sz).normal_ordered()

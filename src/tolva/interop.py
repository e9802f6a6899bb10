# src/tolva/interop.py: converters between observables and qiskit's SparsePauliOp / openfermion's QubitOperator.
"""Converters to and from qiskit's ``SparsePauliOp`` and openfermion's ``QubitOperator``.

>>> from tolva.core.wrappers.observable import Observable, Term
>>> from tolva.interop import from_qiskit, to_qiskit
>>> obs = Observable(3, pauli_terms=[Term(0.5, "XZ", [0, 2])])
>>> to_qiskit(obs).paulis[0].to_label()  # qubit 0 is the rightmost character
'ZIX'
>>> from_qiskit(to_qiskit(obs)) == obs
True

Qubit labels. Every converter keeps each Pauli letter on the qubit of the same index: our qubit q is
qiskit's qubit q and openfermion's qubit q. What differs is how each library lays the register out:

- qiskit writes Pauli labels little-endian (the rightmost character is qubit 0) and its ``to_matrix``
  makes qubit 0 the least significant bit of the row index, while ``Observable.to_matrix`` makes qubit 0
  the leftmost Kronecker factor (the most significant bit). So ``to_qiskit(obs).to_matrix()`` is
  ``obs.to_matrix()`` with the qubit order reversed: with ``n = obs.nbqbits``,
  ``A = obs.to_matrix(False).reshape([2] * 2 * n)`` and ``rev = list(range(n))[::-1]``,
  ``A.transpose(rev + [n + q for q in rev]).reshape(2 ** n, 2 ** n)`` is qiskit's matrix;
- openfermion's ``get_sparse_operator(to_openfermion(obs), n)`` equals ``obs.to_matrix()``.

States follow the matrices: a qiskit ``Statevector`` holds its amplitudes with qubit 0 as the lowest bit
of the index, ours (``tolva.linalg``'s) with qubit 0 as the highest. ``to_qiskit_state`` and
``from_qiskit_state`` reorder them; ``tolva.linalg``'s functions also take a ``Statevector`` as it is.

The constant coefficient is the peer's identity term (and back: identity terms are summed into the
constant). qiskit cannot hold an empty sum, so an observable with no term and a zero constant becomes the
identity times 0.

Coefficients keep their values. qiskit holds numbers as complex128, so ``to_qiskit`` makes every number
complex (exact for floats; an int beyond 2**53 rounds as in ``complex(i)``). Coming back, numbers
become Python numbers: ints stay ints (openfermion), and when no coefficient of the operator has a
non-zero imaginary part, complex coefficients become floats of the same value (the observables one builds
by hand hold real floats); otherwise they stay complex. ``to_openfermion`` hands numbers over unchanged.

Symbolic coefficients (``tolva.core.variables`` expressions built with ``+ - * / **`` and unary ``-``)
become qiskit ``ParameterExpression``\\ s over one ``Parameter`` per variable name, and sympy expressions
over one ``Symbol`` per name for openfermion (which accepts sympy coefficients); coming back, parameters
and symbols become ``Variable``\\ s of the same names. Expressions that the other side cannot write (a
``heaviside`` pulse; a sine or an exponential of a qiskit parameter) are refused with a ``ValueError`` that
names the variables involved. Reading qiskit expressions other than a bare parameter needs sympy.

Observables in Ising form, letters other than I, X, Y, Z, a qubit outside ``0 .. nbqbits - 1`` and a
qubit that carries two letters of one term are refused with a ``ValueError``; a wrong type of argument
with a ``TypeError``. qiskit and openfermion are optional: each is imported when one of its converters
is called, and an ``ImportError`` says what to install (``pip install tolva-observable[qiskit]``, or
``[openfermion]``).
"""

from __future__ import annotations

import numbers
import operator
from itertools import chain
from typing import TYPE_CHECKING, Iterable, Optional

import numpy as np

from tolva.core.variables import BaseArithmetic, Variable, scalar_value
from tolva.core.wrappers.observable import Observable, Term

if TYPE_CHECKING:  # the peers are optional: names for the annotations only
    from openfermion import QubitOperator
    from qiskit.circuit import Parameter
    from qiskit.quantum_info import SparsePauliOp

__all__ = ["from_qiskit", "to_qiskit", "from_openfermion", "to_openfermion", "to_qiskit_state", "from_qiskit_state"]

# Letter codes: bit 0 is the X part, bit 1 the Z part (so Y = 3), as in the symplectic form.
_CODE_OF = {"X": 1, "Z": 2, "Y": 3}
_LETTER_OF_CODE = np.frombuffer(b"IXZY", dtype=np.uint8)
_PLAIN_NUMBERS = frozenset((int, float, complex))
# Coefficients numpy converts as the numbers they are (anything else goes through complex() one by one).
_NUMPY_READS_AS_NUMBERS = _PLAIN_NUMBERS | {np.float64, np.complex128}
_FIRST, _SECOND = operator.itemgetter(0), operator.itemgetter(1)
_PHASES = (1, -1j, -1, 1j)  # (-i)^k, exactly

_BINARY_OPS = {
    "add": operator.add,
    "sub": operator.sub,
    "mul": operator.mul,
    "div": operator.truediv,
    "pow": operator.pow,
}


# --- the peers, imported on first use ------------------------------------------------------------

def _qiskit():
    try:
        from qiskit.circuit import Parameter, ParameterExpression
        from qiskit.quantum_info import PauliList, SparsePauliOp
    except ImportError as exc:
        raise ImportError("the qiskit converters need qiskit: pip install tolva-observable[qiskit]") from exc
    return SparsePauliOp, PauliList, Parameter, ParameterExpression


def _openfermion():
    try:
        from openfermion import QubitOperator
    except ImportError as exc:
        raise ImportError("the openfermion converters need openfermion: "
                          "pip install tolva-observable[openfermion]") from exc
    return QubitOperator


def _sympy(why):
    try:
        import sympy
    except ImportError as exc:
        raise ImportError(f"{why} needs sympy: pip install sympy") from exc
    return sympy


# --- reading an observable -------------------------------------------------------------------------

class _Flat:
    """The Pauli letters of a list of terms, validated, as flat arrays.

    ``term[k]``, ``qubit[k]`` and ``code[k]`` describe the k-th letter other than I, letters in term
    order and, within a term, in increasing qubit order; ``highest`` is the highest qubit (-1 if none).
    """

    __slots__ = ("count", "term", "qubit", "code", "highest")


def _read_observable(obs, where):
    """(nbqbits, letters as a ``_Flat``, coefficients, constant) of a term-based observable."""
    if not isinstance(obs, Observable):
        raise TypeError(f"{where}() takes an Observable, not {type(obs).__name__}")
    if obs.type != "terms":
        raise ValueError(f"{where}() needs an observable held as Pauli terms; this one has type "
                         f"{obs.type!r} (an Ising observable has no term list to convert)")
    n = obs.nbqbits
    if isinstance(n, bool) or not isinstance(n, numbers.Integral) or n < 0:
        raise ValueError(f"{where}(): the observable's nbqbits must be a non-negative int, not {n!r}")
    n = int(n)
    ops, qbits, coeffs = [], [], []
    for t in obs.terms:
        ops.append(t.op)
        qbits.append(t.qbits)
        coeffs.append(t.coeff)
    return n, _flatten(ops, qbits, coeffs, n, where), coeffs, obs.constant_coeff


def _flatten(ops, qbits, coeffs, n, where):
    """Checks the letters and qubits of the terms (qubits below ``n``) and packs them (a ``_Flat``)."""
    m = len(ops)

    def describe(i):
        return f"the term {coeffs[i]!r} * {ops[i]!r} on qubits {list(qbits[i])}"

    lengths = np.fromiter(map(len, ops), dtype=np.intp, count=m)
    widths = np.fromiter(map(len, qbits), dtype=np.intp, count=m)
    if not np.array_equal(lengths, widths):
        i = int(np.flatnonzero(lengths != widths)[0])
        raise ValueError(f"{where}(): {describe(i)} has {lengths[i]} letters for {widths[i]} qubits")
    try:
        letters = "".join(ops)
    except TypeError:  # operators given as sequences of letters
        try:
            letters = "".join(chain.from_iterable(ops))
        except TypeError:
            i = next(i for i, op in enumerate(ops) if not all(isinstance(c, str) for c in op))
            raise TypeError(f"{where}(): {describe(i)} has letters that are not strings") from None
    if len(letters) != lengths.sum():
        i = next(i for i, op in enumerate(ops) if len("".join(op)) != len(op))
        raise ValueError(f"{where}(): {describe(i)} has a letter that is not a single character")
    return _check_flat(letters, list(chain.from_iterable(qbits)), lengths, n, where, describe)


def _check_flat(letters, flat, lengths, n, where, describe):
    """The ``_Flat`` of terms given as all their letters in one string (one character each), all their
    qubits in one list and the number of letters of each; qubits must be below ``n`` unless it is None.
    ``describe(i)`` names the i-th term in error messages."""
    m = lengths.size
    total = int(lengths.sum())
    term = np.repeat(np.arange(m, dtype=np.intp), lengths)
    points = np.frombuffer(letters.encode("utf-32-le"), dtype=np.uint32)
    code = np.zeros(total, dtype=np.uint8)
    identity = points == ord("I")
    for letter, c in _CODE_OF.items():
        code[points == ord(letter)] = c
    bad = (code == 0) & ~identity
    if bad.any():
        k = int(np.flatnonzero(bad)[0])
        raise ValueError(f"{where}(): {describe(int(term[k]))} has the letter {letters[k]!r}; "
                         f"only I, X, Y and Z convert")

    bound = n if n is not None else 1 << 62
    qubit = np.array(flat) if flat else np.zeros(0, dtype=np.int64)
    if qubit.dtype.kind not in "iu":
        try:  # ints beyond 64 bits or int-like objects: the range test below reports them
            qubit = np.array([min(max(operator.index(q), -1), bound) for q in flat], dtype=np.int64)
        except TypeError:
            k = next(k for k, q in enumerate(flat) if not isinstance(q, numbers.Integral))
            raise TypeError(f"{where}(): {describe(int(term[k]))} has the qubit {flat[k]!r}, "
                            f"which is not an int") from None
    out = (qubit < 0) | (qubit >= bound)
    if out.any():
        k = int(np.flatnonzero(out)[0])
        where_to = f"the register of the observable (qubits 0 to {n - 1})" if n is not None else "0 and up"
        raise ValueError(f"{where}(): {describe(int(term[k]))} acts on qubit {flat[k]!r}, outside {where_to}")

    keep = ~identity
    term, qubit, code = term[keep], qubit[keep].astype(np.intp), code[keep]
    # Qubits in increasing order within each term, which also exposes a qubit used twice.
    same = term[1:] == term[:-1]
    if not (qubit[1:][same] > qubit[:-1][same]).all():
        order = np.lexsort((qubit, term))
        term, qubit, code = term[order], qubit[order], code[order]
        same = term[1:] == term[:-1]
        twice = same & (qubit[1:] == qubit[:-1])
        if twice.any():
            k = int(np.flatnonzero(twice)[0])
            raise ValueError(f"{where}(): {describe(int(term[k]))} has two letters on qubit {int(qubit[k])}")

    packed = _Flat()
    packed.count, packed.term, packed.qubit, packed.code = m, term, qubit, code
    packed.highest = int(qubit.max()) if qubit.size else -1
    return packed


def _is_symbolic(value):
    return isinstance(value, BaseArithmetic)


def _convert_expression(expr, variable, peer, where):
    """``expr`` rebuilt over the peer's symbols: ``variable(name)`` for each variable, numbers as they are.

    Walks the postfix nodes of the expression's public record, so every node kind is seen.
    """
    stack = []
    for node in expr.to_thrift().nodes:
        kind = node.kind
        if kind == "var":
            stack.append(variable(node.name))
        elif kind == "num":
            stack.append(scalar_value(node))
        elif kind == "neg":
            stack.append(-stack.pop())
        elif kind in _BINARY_OPS:
            right = stack.pop()
            stack.append(_BINARY_OPS[kind](stack.pop(), right))
        else:
            raise ValueError(f"{where}(): the coefficient {expr} (variables {', '.join(expr.get_variables())}) "
                             f"uses {kind}, which {peer} has no counterpart for")
    return stack[0]


# --- numbers and expressions coming back ------------------------------------------------------------

def _plain_number(value, where):
    """A Python int, float or complex of the same value as the number ``value``."""
    if isinstance(value, numbers.Integral):
        return int(value)
    if isinstance(value, numbers.Real):
        return float(value)
    if isinstance(value, numbers.Complex):
        return complex(value)
    raise TypeError(f"{where}(): the coefficient {value!r} ({type(value).__name__}) is not a number")


def _real_if_all_real(values):
    """The values with complex numbers made floats, when no number among them has an imaginary part."""
    if complex not in set(map(type, values)):
        return values
    if any(v.imag != 0 for v in values if v.__class__ is complex):
        return values
    return [v.real if v.__class__ is complex else v for v in values]


def _from_sympy(expr, where):
    """A tolva expression (or a number, when no symbol is left) equal to the sympy expression."""
    if not expr.free_symbols:
        if expr.is_Integer:
            return int(expr)
        if expr.is_Rational:  # p / q rounded once, as Python divides ints
            return int(expr.p) / int(expr.q)
        value = complex(expr)
        return value.real if value.imag == 0 else value
    if expr.is_Symbol:
        return Variable(expr.name)
    if expr.is_Add or expr.is_Mul:
        combine = operator.add if expr.is_Add else operator.mul
        # The numbers of the node as one number (so -1 * I is -1j, not (-1 * 1.0) * 1j).
        constant = expr.func(*(a for a in expr.args if not a.free_symbols))
        result = None
        for a in expr.args:
            if a.free_symbols:
                a = _from_sympy(a, where)
                result = a if result is None else combine(result, a)
        if expr.is_Mul and constant.is_Rational and not constant.is_Integer:
            # a/3 stays a division, not a times a rounded 1/3
            return (result if constant.p == 1 else int(constant.p) * result) / int(constant.q)
        if constant != (1 if expr.is_Mul else 0):
            result = combine(_from_sympy(constant, where), result)
        return result
    if expr.is_Pow:
        base, exponent = expr.args
        return _from_sympy(base, where) ** _from_sympy(exponent, where)
    names = ", ".join(sorted(s.name for s in expr.free_symbols))
    raise ValueError(f"{where}(): the coefficient {expr} (variables {names}) uses {expr.func.__name__}, "
                     f"which tolva expressions have no counterpart for")


def _build(nbqbits, terms, identities):
    """The observable of the terms, its constant the sum of the identity coefficients (in order).

    The terms are checked against the register already, so they go to the pool in one call
    (``set_terms``), which merges them exactly as the constructor's ``add_term`` calls would.
    """
    constant = identities[0] if identities else 0.0
    for c in identities[1:]:
        constant = constant + c
    obs = Observable(nbqbits, constant_coeff=constant)
    obs.set_terms(terms)
    return obs


# --- qiskit ------------------------------------------------------------------------------------------

def to_qiskit(obs: Observable, parameters: Optional[Iterable[Parameter]] = None) -> SparsePauliOp:
    """The qiskit ``SparsePauliOp`` of ``obs``, on the same qubit labels.

    Each letter stays on its qubit: our qubit q is qiskit's qubit q, the character ``n - 1 - q`` of a
    qiskit label (labels are little-endian). qiskit's matrix therefore is ours with the qubit order
    reversed (its qubit 0 is the least significant bit, ours the most significant): ``to_qiskit(obs).to_matrix()``
    equals ``obs.to_matrix(False)`` after reversing the order of the ``n`` qubits.

    The constant coefficient becomes the identity term (kept when it is non-zero, symbolic, or the only
    term). Numbers become complex128 of the same value; symbolic coefficients become
    ``ParameterExpression``\\ s over one ``Parameter`` per variable name, taken from ``parameters``
    (qiskit parameters matched by name, so the operator binds with an existing circuit's parameters) or
    made new. Raises ``ValueError`` for an Ising observable, a letter other than I, X, Y, Z, a qubit
    outside the register, two letters on one qubit, or an expression qiskit cannot write (a pulse).
    """
    SparsePauliOp, PauliList, Parameter, _ = _qiskit()
    by_name = {}
    for p in parameters if parameters is not None else ():
        if not isinstance(p, Parameter):
            raise TypeError(f"to_qiskit(): parameters must be qiskit Parameters, not {type(p).__name__}")
        if by_name.setdefault(p.name, p) is not p:
            raise ValueError(f"to_qiskit(): two parameters are named {p.name!r}")
    n, flat, coeffs, constant = _read_observable(obs, "to_qiskit")
    m = flat.count
    with_identity = m == 0 or _is_symbolic(constant) or constant != 0
    rows = m + 1 if with_identity else m

    x = np.zeros((rows, n), dtype=bool)
    z = np.zeros((rows, n), dtype=bool)
    x[flat.term, flat.qubit] = (flat.code & 1).astype(bool)
    z[flat.term, flat.qubit] = (flat.code & 2).astype(bool)
    if with_identity:
        coeffs = coeffs + [constant]
    if set(map(type, coeffs)) <= _NUMPY_READS_AS_NUMBERS:
        values = np.array(coeffs, dtype=complex)
    else:  # each through complex() (numpy would read a number that is also a sequence as its items)
        values = _qiskit_coefficients(coeffs, by_name, Parameter)
    return SparsePauliOp(PauliList.from_symplectic(z, x), values, copy=False)



def _qiskit_coefficients(coeffs, by_name, Parameter):
    """The object array of coefficients with expressions made ``ParameterExpression``\\ s over the
    parameters of ``by_name`` (name to ``Parameter``), to which new names are added."""

    def parameter(name):
        p = by_name.get(name)
        if p is None:
            p = by_name[name] = Parameter(name)
        return p

    values = np.empty(len(coeffs), dtype=object)
    symbolic = False
    for i, c in enumerate(coeffs):
        if _is_symbolic(c):
            values[i] = _convert_expression(c, parameter, "qiskit", "to_qiskit")
            symbolic = True
            continue
        try:
            values[i] = complex(c)
        except TypeError:
            raise TypeError(f"to_qiskit(): the coefficient {c!r} ({type(c).__name__}) is not a number "
                            f"or an expression") from None
        except (ValueError, ArithmeticError) as exc:
            raise ValueError(f"to_qiskit(): the coefficient {c!r} ({type(c).__name__}) has no complex "
                             f"value: {exc}") from None
    return values if symbolic else values.astype(complex)


def from_qiskit(op: SparsePauliOp) -> Observable:
    """The ``Observable`` of a qiskit ``SparsePauliOp``, on the same qubit labels and ``op.num_qubits``.

    qiskit's qubit q (the character ``n - 1 - q`` of its little-endian label) is our qubit q, so
    ``from_qiskit(op).to_matrix()`` is ``op.to_matrix()`` with the qubit order reversed. Identity terms
    are summed into the constant coefficient; repeated Pauli strings are merged. Numbers become Python
    floats of the same value when no coefficient has a non-zero imaginary part, Python complex numbers
    otherwise; a qiskit ``Parameter`` becomes a ``Variable`` of its name and a ``ParameterExpression``
    the same expression over such variables (read through sympy; functions such as ``sin`` are refused
    with a ``ValueError``, as are two different parameters of one name).
    """
    SparsePauliOp, _, Parameter, ParameterExpression = _qiskit()
    if not isinstance(op, SparsePauliOp):
        raise TypeError(f"from_qiskit() takes a qiskit SparsePauliOp, not {type(op).__name__} "
                        f"(SparsePauliOp(...) or SparsePauliOp.from_operator(...) make one)")
    paulis = op.paulis
    n, m = op.num_qubits, len(paulis)
    phase = paulis.phase
    coeffs = op.coeffs
    if coeffs.dtype == object:
        values = _from_qiskit_coefficients(coeffs, Parameter, ParameterExpression)
        if phase.any():  # a Pauli with its own phase (-i)^phase: folded into the coefficient
            values = [v * _PHASES[p] for v, p in zip(values, phase.tolist())]
        values = _real_if_all_real(values)
    else:
        coeffs = coeffs.astype(complex, copy=False)
        if phase.any():
            coeffs = coeffs * np.array(_PHASES)[phase]
        values = coeffs.tolist() if coeffs.imag.any() else coeffs.real.tolist()

    # Letter codes row by row; the flat positions of the letters give their rows and qubits in order.
    x, z = paulis.x, paulis.z
    codes = (x.view(np.uint8) + z.view(np.uint8) * np.uint8(2)).reshape(-1)
    where = np.flatnonzero(x | z)  # a bool array: numpy's fastest search
    rows = where // n if n else where
    qubits = (where - rows * n).tolist()
    counts = np.bincount(rows, minlength=m)
    ends = np.cumsum(counts).tolist()
    # The letters of each row, then a space: one split makes every row's string.
    text = np.full(where.size + m, ord(" "), dtype=np.uint8)
    text[np.arange(where.size) + rows] = _LETTER_OF_CODE[codes[where]]
    ops = text.tobytes().decode("ascii").split(" ")[:m]
    qubit_lists = [qubits[s:e] for s, e in zip([0] + ends[:-1], ends)]

    blank = np.flatnonzero(counts == 0).tolist()
    identities = [values[i] for i in blank]  # identity terms, usually one or none: to the constant
    if len(blank) < 16:
        for i in reversed(blank):
            del values[i], ops[i], qubit_lists[i]
    else:
        keep = (counts != 0).tolist()
        values, ops, qubit_lists = ([v for v, k in zip(seq, keep) if k] for seq in (values, ops, qubit_lists))
    return _build(n, list(map(Term, values, ops, qubit_lists)), identities)


def _from_qiskit_coefficients(coeffs, Parameter, ParameterExpression):
    names = {}
    values = []
    for c in coeffs:
        if isinstance(c, ParameterExpression):
            for p in c.parameters:
                if names.setdefault(p.name, p) != p:
                    raise ValueError(f"from_qiskit(): two different parameters are named {p.name!r}; "
                                     f"tolva variables are told apart by name only")
            if isinstance(c, Parameter):
                values.append(Variable(c.name))
            elif len(c.parameters) == 1 and getattr(c, "is_symbol", lambda: False)():
                values.append(Variable(next(iter(c.parameters)).name))
            elif not c.parameters:
                values.append(_plain_number(complex(c), "from_qiskit"))
            else:
                _sympy("reading a qiskit ParameterExpression")
                values.append(_from_sympy(c.sympify(), "from_qiskit"))
        else:
            values.append(_plain_number(c, "from_qiskit"))
    return values


# --- openfermion -------------------------------------------------------------------------------------

def to_openfermion(obs: Observable) -> QubitOperator:
    """The openfermion ``QubitOperator`` of ``obs``, on the same qubit labels.

    openfermion's matrix has qubit 0 as its leftmost Kronecker factor, like ours, so
    ``openfermion.get_sparse_operator(to_openfermion(obs), obs.nbqbits)`` equals ``obs.to_matrix()``.
    (openfermion does not store a register size: pass it to ``get_sparse_operator`` and back to
    ``from_openfermion``.) The constant coefficient is the identity term ``()``, left out when it is
    zero. Numbers are handed over unchanged; symbolic coefficients become sympy expressions over one
    ``Symbol`` per variable name. Raises ``ValueError`` for an Ising observable, a letter other than I,
    X, Y, Z, a qubit outside the register, two letters on one qubit, or an expression sympy cannot
    write here (a pulse).
    """
    QubitOperator = _openfermion()
    _, flat, coeffs, constant = _read_observable(obs, "to_openfermion")
    letters = _LETTER_OF_CODE[flat.code].tobytes().decode("ascii")
    qubits = flat.qubit.tolist()
    ends = np.cumsum(np.bincount(flat.term, minlength=flat.count)).tolist()
    starts = [0] + ends[:-1]
    # openfermion's keys: ((qubit, letter), ...) in increasing qubit order, as its own constructor sorts them.
    keys = list(map(tuple, map(zip, [qubits[s:e] for s, e in zip(starts, ends)],
                               [letters[s:e] for s, e in zip(starts, ends)])))
    if _is_symbolic(constant) or constant != 0:
        keys.append(())
        coeffs = coeffs + [constant]
    if any(map(_is_symbolic, coeffs)):
        symbol = _sympy("a symbolic coefficient in openfermion").Symbol
        coeffs = [_convert_expression(c, symbol, "sympy", "to_openfermion") if _is_symbolic(c) else c
                  for c in coeffs]
    result = dict(zip(keys, coeffs))
    if len(result) != len(keys):  # identity letters kept in a term can make two keys equal: sum them
        result = {}
        for key, value in zip(keys, coeffs):
            result[key] = result[key] + value if key in result else value
    out = QubitOperator()
    out.terms = result
    return out


def from_openfermion(op: QubitOperator, nbqbits: Optional[int] = None) -> Observable:
    """The ``Observable`` of an openfermion ``QubitOperator``, on the same qubit labels.

    ``nbqbits`` defaults to the highest qubit index used plus one (0 for an operator with no Pauli
    letter, as openfermion's ``count_qubits``); a smaller value than that raises ``ValueError``. The
    matrices agree as they are: ``from_openfermion(op, n).to_matrix()`` equals
    ``openfermion.get_sparse_operator(op, n)``. The identity term is the constant coefficient. Numbers
    become Python numbers of the same value (ints stay ints; complex numbers become floats when no
    coefficient has a non-zero imaginary part); sympy coefficients become tolva expressions over
    ``Variable``\\ s of the symbols' names (functions other than ``+ * **`` are refused).
    """
    QubitOperator = _openfermion()
    if not isinstance(op, QubitOperator):
        raise TypeError(f"from_openfermion() takes an openfermion QubitOperator, not {type(op).__name__} "
                        f"(a FermionOperator converts through openfermion.jordan_wigner first)")
    if nbqbits is not None:
        if isinstance(nbqbits, bool) or not isinstance(nbqbits, numbers.Integral):
            raise TypeError(f"from_openfermion(): nbqbits must be an int or None, not {type(nbqbits).__name__}")
        nbqbits = int(nbqbits)
        if nbqbits < 0:
            raise ValueError(f"from_openfermion(): nbqbits must not be negative, got {nbqbits}")

    keys = list(op.terms)
    values = list(op.terms.values())
    if not set(map(type, values)) <= _PLAIN_NUMBERS:
        values = [v if type(v) in _PLAIN_NUMBERS else _openfermion_coefficient(v) for v in values]
    identities = []
    if () in op.terms:
        i = keys.index(())
        del keys[i]
        identities.append(values.pop(i))

    lengths = np.fromiter(map(len, keys), dtype=np.intp, count=len(keys))
    describe = lambda i: f"the term {keys[i]!r}"  # noqa: E731
    try:
        pairs = list(chain.from_iterable(keys))
        if not set(map(len, pairs)) <= {2}:
            raise ValueError
        flat_qubits = list(map(_FIRST, pairs))
        letters = "".join(map(_SECOND, pairs))
        if len(letters) != len(pairs):
            raise ValueError
        highest = _check_flat(letters, flat_qubits, lengths, None, "from_openfermion", describe).highest
    except (TypeError, ValueError):
        _explain_openfermion_keys(keys)  # a malformed key gets its own message
        raise
    needed = highest + 1
    if nbqbits is None:
        nbqbits = needed
    elif nbqbits < needed:
        raise ValueError(f"from_openfermion(): the operator acts on qubit {highest}, which needs "
                         f"nbqbits >= {needed}, got {nbqbits}")

    ends = np.cumsum(lengths).tolist()
    starts = [0] + ends[:-1]
    ops = [letters[s:e] for s, e in zip(starts, ends)]
    qubit_lists = [flat_qubits[s:e] for s, e in zip(starts, ends)]
    every = _real_if_all_real(values + identities)
    return _build(nbqbits, list(map(Term, every, ops, qubit_lists)), every[len(values):])


def _explain_openfermion_keys(keys):
    """Raises the error that names the first key that is not a tuple of (qubit, one letter) pairs."""
    for key in keys:
        if not all(isinstance(p, tuple) and len(p) == 2 for p in key):
            raise ValueError(f"from_openfermion(): the term {key!r} is not a tuple of (qubit, letter) pairs")
        if not all(isinstance(letter, str) for _, letter in key):
            raise TypeError(f"from_openfermion(): the term {key!r} has letters that are not strings")
        if not all(len(letter) == 1 for _, letter in key):
            raise ValueError(f"from_openfermion(): the term {key!r} has a letter that is not a single "
                             f"character")


def _openfermion_coefficient(value):
    """A Python number or a tolva expression for an openfermion coefficient (a number or sympy)."""
    if isinstance(value, numbers.Number):
        return _plain_number(value, "from_openfermion")
    sympy = _sympy("a symbolic coefficient of openfermion")
    if not isinstance(value, sympy.Basic):
        raise TypeError(f"from_openfermion(): the coefficient {value!r} ({type(value).__name__}) "
                        f"is not a number or a sympy expression")
    return _from_sympy(value, "from_openfermion")


# --- states ----------------------------------------------------------------------------------------

def _state_qubits(amplitudes, where):
    """The register size of a vector of 2**n amplitudes."""
    if amplitudes.ndim != 1 or amplitudes.shape[0] == 0 or amplitudes.shape[0] & (amplitudes.shape[0] - 1):
        raise ValueError(f"{where} must be a vector of 2**n amplitudes, got shape {amplitudes.shape}")
    if amplitudes.dtype == np.bool_ or not np.can_cast(amplitudes.dtype, np.complex128, casting="safe"):
        raise TypeError(f"{where} must hold numbers convertible to complex128 without loss, got {amplitudes.dtype}")
    return amplitudes.shape[0].bit_length() - 1


def to_qiskit_state(state):
    """A qiskit ``Statevector`` of a state in our qubit order (qubit 0 the highest bit of an index, as
    ``Observable.to_matrix`` and ``tolva.linalg`` have it): the amplitudes are reordered so that the
    Statevector's qubit q is our qubit q (qiskit's qubit 0 is the lowest bit).

    >>> import numpy as np
    >>> to_qiskit_state(np.array([0, 0, 1, 0])).data.real.tolist()  # our qubit 0 is 1: qiskit's index 1
    [0.0, 1.0, 0.0, 0.0]
    """
    from qiskit.quantum_info import Statevector

    from tolva.linalg import _states

    amplitudes = np.asarray(state)
    n = _state_qubits(amplitudes, "state")
    return Statevector(_states.reverse_qubits(amplitudes.astype(np.complex128, copy=False), n))


def from_qiskit_state(state) -> np.ndarray:
    """The amplitudes of a qiskit ``Statevector`` (or any object with ``data`` and ``num_qubits`` the way
    it has them) in our qubit order, as a new complex128 array: the inverse of :func:`to_qiskit_state`.

    >>> import numpy as np
    >>> from qiskit.quantum_info import Statevector
    >>> from_qiskit_state(Statevector.from_label("01")).real.tolist()  # qiskit's qubit 0 is 1
    [0.0, 0.0, 1.0, 0.0]
    """
    from tolva.linalg import _states

    if not _states.is_statevector_like(state):
        raise TypeError(f"state must be a qiskit Statevector (data and num_qubits), got {type(state).__name__}")
    amplitudes, _ = _states.unwrap(state, state.num_qubits if isinstance(state.num_qubits, int) else -1, "qiskit")
    n = _state_qubits(amplitudes, "state.data")
    return _states.reverse_qubits(amplitudes.astype(np.complex128, copy=False), n)

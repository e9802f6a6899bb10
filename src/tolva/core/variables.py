# src/tolva/core/variables.py: symbolic coefficients (variables and arithmetic expressions).
"""Symbolic arithmetic expressions usable wherever a coefficient is.

>>> a, b = Variable("a"), Variable("b")
>>> e = 2 * a + b
>>> str(e)
'2*a + b'
>>> e(a=1)
2 + b
>>> e(a=1, b=0.5)
2.5

Expressions are immutable trees whose leaves are variables and plain numbers.
Arithmetic (``+ - * / **``, unary ``-``) with numbers and expressions, on either
side, builds new expressions, with a few cheap simplifications, exact for finite
values: ``x + 0 -> x``, ``x - 0 -> x``, ``0 - x -> -x``, ``x * 1 -> x``,
``x * 0 -> 0``, ``x / 1 -> x``, ``x ** 1 -> x``, ``-(-x) -> x``, ``x + -y -> x - y``,
``x - -y -> x + y``, ``x + x -> 2*x``, ``x - x -> 0``, ``x + (-x) -> 0`` (so that
opposite coefficients cancel in a sum of observables), and numeric factors
collected on the left of a product (``a * 2`` is ``2*a``, ``2 * (3 * a)`` is ``6*a``).

Equality is structural and returns a bool: two expressions are equal when they
are the same tree with the same constants of the same kind (int, float, complex),
exactly when their Thrift records (``to_thrift``) are equal; ``2*a == 2.0*a`` is
False, and an expression never equals a number. Expressions hash by structure.

An operand that is neither a number nor an expression gives ``NotImplemented``.
So an expression times a numpy array hands the operation to numpy, which returns
an object array of expressions (one product per entry); an expression times a
scipy sparse matrix gives the dense object array of the same products.
"""

import math
import numbers
import operator

from tolva.comm.observable.ttypes import Complex, ExprNode, Expression

__all__ = ["BaseArithmetic", "Variable", "heaviside"]

# An integer power is refused beyond this many bits of result: loaded data could otherwise ask for
# 10**10**10 in a few bytes and hang substitution.
MAX_POWER_BITS = 1 << 22
_INT64_MIN = -(1 << 63)
_INT64_MAX = (1 << 63) - 1
_PLAIN_NUMBERS = (int, float, complex)

# Operator precedences for rendering; a negative number renders like a negation.
_ADD, _MUL, _NEG, _POW, _ATOM = 1, 2, 3, 4, 5


def _checked_power(a, b):
    """``a ** b`` for two numbers, refusing an integer result of more than MAX_POWER_BITS bits."""
    if isinstance(a, numbers.Integral) and isinstance(b, numbers.Integral) and b > 0:
        base, exponent = abs(int(a)), int(b)
        if base > 1:
            bits = exponent * math.log2(base) if exponent.bit_length() < 64 else math.inf
            if bits > MAX_POWER_BITS:
                shown = f"{a}**{b}" if base.bit_length() + exponent.bit_length() < 128 else "the power"
                raise OverflowError(f"integer power too large: {shown} would have about {bits:.3g} bits "
                                    f"(at most {MAX_POWER_BITS} are computed)")
    return a ** b


def _power(a, b):
    """The evaluated ``a ** b``: numbers checked, expressions through their operators."""
    return _checked_power(a, b) if _is_number(a) and _is_number(b) else a ** b


_BINARY = {
    "add": (operator.add, " + ", _ADD),
    "sub": (operator.sub, " - ", _ADD),
    "mul": (operator.mul, "*", _MUL),
    "div": (operator.truediv, "/", _MUL),
    "pow": (_power, "**", _POW),
}
# Number of operands of each node kind that is not a leaf.
_ARITY = {"add": 2, "sub": 2, "mul": 2, "div": 2, "pow": 2, "neg": 1, "conj": 1, "heaviside": 3}


def _is_number(x):
    return x.__class__ in _PLAIN_NUMBERS or isinstance(x, numbers.Number)


def _is_operand(x):
    return x.__class__ in _PLAIN_NUMBERS or isinstance(x, (numbers.Number, BaseArithmetic))


# --- numbers as Thrift fields ------------------------------------------------------
# The same four fields appear in Number and ExprNode records: int_value, big_int
# (hexadecimal, for ints outside 64 bits), float_value, complex_value.

def scalar_field(value):
    """The (field name, field value) pair that encodes the number ``value``.

    ints stay ints, floats floats and complex numbers complex, so the type of the
    value survives a round trip; other real numbers (numpy scalars, fractions,
    decimals) take the field of the nearest built-in type.
    """
    cls = value.__class__
    if cls is float:
        return "float_value", value
    if cls is not int and cls is not complex:
        if isinstance(value, numbers.Integral):
            value = int(value)
        elif isinstance(value, numbers.Real):
            return "float_value", float(value)
        elif isinstance(value, numbers.Complex):
            value = complex(value)
        else:
            return "float_value", float(value)
    if value.__class__ is complex:
        return "complex_value", Complex(re=value.real, im=value.imag)
    if _INT64_MIN <= value <= _INT64_MAX:
        return "int_value", int(value)
    # Hexadecimal is not subject to the interpreter's limit on decimal digits.
    return "big_int", format(value, "x")


def scalar_value(record):
    """The number held by the one scalar field set on ``record`` (None if none is)."""
    if record.int_value is not None:
        return int(record.int_value)
    if record.float_value is not None:
        return float(record.float_value)
    c = record.complex_value
    if c is not None:
        if c.re is None or c.im is None:
            raise ValueError("complex number record without its real or imaginary part")
        return complex(c.re, c.im)
    if record.big_int is not None:
        try:
            return int(record.big_int, 16)
        except (TypeError, ValueError):
            raise ValueError(f"malformed big integer {record.big_int!r}") from None
    return None


def _scalar_token(value):
    field, payload = scalar_field(value)
    if field == "complex_value":
        return ("num", field, payload.re, payload.im)
    return ("num", field, payload)


class BaseArithmetic:
    """Base of symbolic expressions: arithmetic, substitution, rendering, records."""

    __slots__ = ("_tokens_cache",)

    # --- structure ----------------------------------------------------------------

    def _tokens(self):
        """The tree in postfix order as a tuple of hashable tokens (computed once)."""
        try:
            return self._tokens_cache
        except AttributeError:
            pass
        out = []
        stack = [(self, False)]
        while stack:  # iterative, so deep trees do not hit the recursion limit here
            node, expanded = stack.pop()
            if not isinstance(node, BaseArithmetic):
                out.append(_scalar_token(node))
            elif isinstance(node, Variable):
                out.append(("var", node.name))
            elif expanded:
                out.append((node.kind,))
            else:
                stack.append((node, True))
                stack.extend((arg, False) for arg in reversed(node.args))
        tokens = tuple(out)
        self._tokens_cache = tokens
        return tokens

    def __eq__(self, other):
        if isinstance(other, BaseArithmetic):
            return self is other or self._tokens() == other._tokens()
        if _is_number(other):
            return False
        return NotImplemented

    def __hash__(self):
        return hash(self._tokens())

    def __copy__(self):
        return self

    def __deepcopy__(self, memo):
        return self

    def get_variables(self):
        """The sorted list of the distinct variable names in the expression."""
        return sorted({tok[1] for tok in self._tokens() if tok[0] == "var"})

    # --- records --------------------------------------------------------------------

    def to_thrift(self):
        """The ``Expression`` record of this expression (equal records for equal expressions)."""
        nodes = []
        for tok in self._tokens():
            kind = tok[0]
            if kind == "var":
                nodes.append(ExprNode(kind="var", name=tok[1]))
            elif kind == "num":
                if tok[1] == "complex_value":
                    nodes.append(ExprNode(kind="num", complex_value=Complex(re=tok[2], im=tok[3])))
                else:
                    nodes.append(ExprNode(kind="num", **{tok[1]: tok[2]}))
            else:
                nodes.append(ExprNode(kind=kind))
        return Expression(nodes=nodes)

    @staticmethod
    def from_thrift(record):
        """The expression of an ``Expression`` record (a bare number for a lone constant)."""
        nodes = getattr(record, "nodes", None)
        if not isinstance(nodes, list) or not nodes:
            raise ValueError("expression record without nodes")
        stack = []
        for node in nodes:
            kind = getattr(node, "kind", None)
            if kind == "var":
                if not isinstance(node.name, str) or not node.name:
                    raise ValueError("variable node without a name")
                stack.append(Variable(node.name))
            elif kind == "num":
                value = scalar_value(node)
                if value is None:
                    raise ValueError("constant node without a value")
                stack.append(value)
            elif kind in _ARITY:
                arity = _ARITY[kind]
                if len(stack) < arity:
                    raise ValueError(f"node {kind!r} lacks operands")
                args = tuple(stack[-arity:])
                del stack[-arity:]
                stack.append(_Operation(kind, args))
            else:
                raise ValueError(f"unknown expression node kind {kind!r}")
        if len(stack) != 1:
            raise ValueError("expression record does not reduce to a single expression")
        return stack[0]

    # --- substitution -----------------------------------------------------------------

    def __call__(self, **values):
        """Substitute ``name=value`` for variables; a number when no variable is left.

        Values may be numbers or expressions; names that do not occur are ignored.
        """
        for name, value in values.items():
            if not _is_operand(value):
                raise TypeError(f"value of variable {name!r} must be a number or an expression, "
                                f"not {type(value).__name__}")
        return self._evaluate(values)

    # --- arithmetic -------------------------------------------------------------------

    def __add__(self, other):
        return _add(self, other) if _is_operand(other) else NotImplemented

    def __radd__(self, other):
        return _add(other, self) if _is_operand(other) else NotImplemented

    def __sub__(self, other):
        return _sub(self, other) if _is_operand(other) else NotImplemented

    def __rsub__(self, other):
        return _sub(other, self) if _is_operand(other) else NotImplemented

    def __mul__(self, other):
        if _is_operand(other):
            return _mul(self, other)
        if _is_sparse(other):
            return self * other.toarray()
        return NotImplemented

    def __rmul__(self, other):
        if _is_operand(other):
            return _mul(other, self)
        if _is_sparse(other):
            return other.toarray() * self
        return NotImplemented

    def __truediv__(self, other):
        return _div(self, other) if _is_operand(other) else NotImplemented

    def __rtruediv__(self, other):
        return _div(other, self) if _is_operand(other) else NotImplemented

    def __pow__(self, other):
        return _pow(self, other) if _is_operand(other) else NotImplemented

    def __rpow__(self, other):
        return _pow(other, self) if _is_operand(other) else NotImplemented

    def __neg__(self):
        return _neg(self)

    def __pos__(self):
        return self

    def conjugate(self):
        """The complex conjugate, ``conj(e)``: substituting values conjugates the result.

        This is what ``numpy.conj`` calls on an expression, so that observables with symbolic
        coefficients have adjoints.
        """
        return _conj(self)

    # --- text -------------------------------------------------------------------------

    def __str__(self):
        return self._render()[0]

    __repr__ = __str__


class Variable(BaseArithmetic):
    """A named variable, such as ``Variable("t")``."""

    __slots__ = ("name",)

    def __init__(self, name):
        if not isinstance(name, str) or not name:
            raise TypeError(f"a variable name must be a non-empty str, not {name!r}")
        self.name = name

    def __reduce__(self):
        return (Variable, (self.name,))

    def _evaluate(self, values):
        return values.get(self.name, self)

    def _render(self):
        return self.name, _ATOM


class _Operation(BaseArithmetic):
    """An operator or function node: ``kind`` (see ``_ARITY``) over ``args``."""

    __slots__ = ("kind", "args")

    def __init__(self, kind, args):
        self.kind = kind
        self.args = args

    def __reduce__(self):
        return (_Operation, (self.kind, self.args))

    def _evaluate(self, values):
        args = [a._evaluate(values) if isinstance(a, BaseArithmetic) else a for a in self.args]
        kind = self.kind
        if kind == "neg":
            return -args[0]
        if kind == "heaviside":
            return heaviside(*args)
        if kind == "conj":
            return _conj(args[0])
        # The operators of numbers and expressions simplify as on construction.
        return _BINARY[kind][0](args[0], args[1])

    def _render(self):
        kind = self.kind
        if kind in ("heaviside", "conj"):
            return kind + "(" + ", ".join(_render(a)[0] for a in self.args) + ")", _ATOM
        if kind == "neg":
            text, prec = _render(self.args[0])
            return "-" + (f"({text})" if prec <= _NEG else text), _NEG
        _, sign, prec = _BINARY[kind]
        left, right = self.args
        if kind in ("add", "sub") and _is_negative_real(right):
            sign = " - " if kind == "add" else " + "
            right = -right
        ltext, lprec = _render(left)
        rtext, rprec = _render(right)
        if kind == "pow":  # right-associative
            lpar, rpar = lprec <= _POW, rprec < _POW or rprec == _NEG
        else:
            lpar, rpar = lprec < prec, rprec <= prec or rprec == _NEG
        if lpar:
            ltext = f"({ltext})"
        if rpar:
            rtext = f"({rtext})"
        return ltext + sign + rtext, prec


def _is_negative_real(x):
    return not isinstance(x, BaseArithmetic) and isinstance(x, numbers.Real) and x < 0


def _render(x):
    if isinstance(x, BaseArithmetic):
        return x._render()
    text = str(x)
    return text, (_NEG if text.startswith("-") else _ATOM)


def _is_sparse(x):
    # Duck-typed so that this module does not import scipy.
    return hasattr(x, "toarray") and hasattr(x, "nnz")


# --- construction with simplification ---------------------------------------------------
# Each takes two operands (numbers or expressions); number with number is computed.

def _is_neg(x):
    return isinstance(x, _Operation) and x.kind == "neg"


def _add(a, b):
    a_num, b_num = not isinstance(a, BaseArithmetic), not isinstance(b, BaseArithmetic)
    if a_num and b_num:
        return a + b
    if b_num:
        return a if b == 0 else _Operation("add", (a, b))
    if a_num:
        return b if a == 0 else _Operation("add", (a, b))
    # Two expressions: x + -y is x - y, x + x is 2*x, x + -x is 0 (so that terms cancel).
    if _is_neg(b):
        return _sub(a, b.args[0])
    if _is_neg(a):
        return _sub(b, a.args[0])
    if a == b:
        return _mul(2, a)
    if b == _neg(a):
        return 0
    return _Operation("add", (a, b))


def _sub(a, b):
    a_num, b_num = not isinstance(a, BaseArithmetic), not isinstance(b, BaseArithmetic)
    if a_num and b_num:
        return a - b
    if b_num:
        return a if b == 0 else _Operation("sub", (a, b))
    if a_num:
        return _neg(b) if a == 0 else _Operation("sub", (a, b))
    # Two expressions: x - -y is x + y, x - x is 0.
    if _is_neg(b):
        return _add(a, b.args[0])
    if a == b:
        return 0
    return _Operation("sub", (a, b))


def _mul(a, b):
    if not isinstance(b, BaseArithmetic):
        if not isinstance(a, BaseArithmetic):
            return a * b
        a, b = b, a  # numbers go to the left: they commute with everything
    if not isinstance(a, BaseArithmetic):
        if a == 1:
            return b
        if a == 0:
            return a
        if isinstance(b, _Operation) and b.kind == "mul" and not isinstance(b.args[0], BaseArithmetic):
            return _mul(a * b.args[0], b.args[1])
    return _Operation("mul", (a, b))


def _div(a, b):
    a_num, b_num = not isinstance(a, BaseArithmetic), not isinstance(b, BaseArithmetic)
    if a_num and b_num:
        return a / b
    if b_num and b == 1:
        return a
    return _Operation("div", (a, b))


def _pow(a, b):
    a_num, b_num = not isinstance(a, BaseArithmetic), not isinstance(b, BaseArithmetic)
    if a_num and b_num:
        return _checked_power(a, b)
    if b_num and b == 1:
        return a
    return _Operation("pow", (a, b))


def _neg(a):
    if not isinstance(a, BaseArithmetic):
        return -a
    if isinstance(a, _Operation):
        if a.kind == "neg":
            return a.args[0]
        if a.kind == "mul" and not isinstance(a.args[0], BaseArithmetic):
            return _mul(-a.args[0], a.args[1])
    return _Operation("neg", (a,))


def _conj(a):
    if not isinstance(a, BaseArithmetic):
        return a.conjugate()
    if isinstance(a, _Operation) and a.kind == "conj":
        return a.args[0]
    return _Operation("conj", (a,))


def heaviside(t, start, width):
    """The square pulse of ``t``: 1 for ``start <= t < start + width``, else 0.

    With numbers only, the int 1 or 0; when any argument is an expression, an
    expression that gives that number once its variables are substituted.
    """
    if isinstance(t, BaseArithmetic) or isinstance(start, BaseArithmetic) or isinstance(width, BaseArithmetic):
        for x in (t, start, width):
            if not _is_operand(x):
                raise TypeError(f"heaviside takes numbers or expressions, not {type(x).__name__}")
        return _Operation("heaviside", (t, start, width))
    return 1 if start <= t < start + width else 0

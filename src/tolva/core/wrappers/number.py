# src/tolva/core/wrappers/number.py: TNumber, the coefficient holder that is also a Number record.
"""``TNumber``: a coefficient holder that is at the same time a Thrift ``Number`` record.

Every ``Term`` builds one, so construction only checks the value's type and
stores it. The record fields (``int_value``, ``float_value``, ``complex_value``,
``expression``, ``big_int``) are read-only properties computed from the held
value when a writer reads them (fastbinary and the pure-Python writer both read
fields as attributes), and ``read`` decodes into the holder.

Accepted values: any ``numbers.Number`` (int, float, complex, bool, numpy number
scalars, fractions, ...) and ``BaseArithmetic`` expressions; anything else raises
``TypeError``. The value is kept exactly as given (``get_value()`` returns the very
object); on the wire it takes the field of its built-in kind (``np.float64`` is
written as a float, ``np.int64`` as an int, a bool as an int), so after a round
trip an int is an int, a float a float, a complex a complex and an expression an
equal expression.

Collector. Every holder is tracked by the cyclic collector, as any object that may hold
a reference is, and every cycle through a holder (its value, its attributes) is collected.

Implementations. ``TNumber`` is the C++ type of ``tolva.core.wrappers._number`` when
it imports, else ``_PyTNumber`` here, the pure-Python reference the C++ one is tested
against; ``_check``, ``_payload`` and ``_decode`` serve both. Where they differ: on Python 3.10 and
3.11 the C++ holder's class is immutable (no attribute of the class can be set, and holders refuse
``__class__`` assignment), which CPython allows over the mutable record class only
there; ``from_thrift`` takes the value itself from holders of its own implementation
only (it decodes the fields of any other ``Number``, as each implementation does).
"""

import copy
import numbers

from tolva.comm.observable.ttypes import Number
from tolva.core.variables import BaseArithmetic, scalar_field, scalar_value

__all__ = ["TNumber"]

_FIELDS = ("int_value", "float_value", "complex_value", "expression", "big_int")
_ACCEPTED = (numbers.Number, BaseArithmetic)
_PLAIN_NUMBERS = (int, float, complex)
_INT64_MIN, _INT64_MAX = -(1 << 63), (1 << 63) - 1


def _check(value):
    cls = value.__class__
    if cls is not float and cls is not int and cls is not complex and not isinstance(value, _ACCEPTED):
        raise TypeError(f"a coefficient must be a number or an arithmetic expression, "
                        f"not {cls.__name__} ({value!r})")


def _encode(value):
    if isinstance(value, BaseArithmetic):
        return "expression", value.to_thrift()
    return scalar_field(value)


def _decode(record):
    """The value held by a ``Number`` record (exactly one field must be set)."""
    fields = (record.int_value, record.float_value, record.complex_value, record.expression, record.big_int)
    if fields.count(None) != 4:
        present = [name for name, value in zip(_FIELDS, fields) if value is not None]
        raise ValueError(f"a Number record must hold exactly one value, it holds {present or 'none'}")
    if fields[3] is not None:
        return BaseArithmetic.from_thrift(fields[3])
    return scalar_value(record)


def _payload(value, name):
    field, payload = _encode(value)
    return payload if field == name else None


class _PyTNumber(Number):
    """Holder of a coefficient: a number or a ``BaseArithmetic`` expression.

    >>> n = TNumber(2)
    >>> n.update_value(1j); n.get_value()
    1j
    """

    __slots__ = ("_value",)

    def __init__(self, value):
        # Inlined _check: this runs for every Term.
        cls = value.__class__
        if cls is not float and cls is not int and cls is not complex and not isinstance(value, _ACCEPTED):
            _check(value)
        self._value = value

    def get_value(self):
        """The value last given to the constructor or to ``update_value`` (the same object)."""
        return self._value

    def update_value(self, value):
        """Replace the held value in place."""
        _check(value)
        self._value = value

    @classmethod
    def from_thrift(cls, record):
        """A holder of the value of a ``Number`` record (for instance one read from bytes)."""
        if isinstance(record, _PyTNumber):
            return cls(record._value)
        if not isinstance(record, Number):
            raise TypeError(f"expected a Number record, not {type(record).__name__}")
        return cls(_decode(record))

    def read(self, iprot):
        record = Number()
        record.read(iprot)
        self._value = _decode(record)

    # The record fields, read by the writers. Each answers the plain types at once.

    @property
    def int_value(self):
        v = self._value
        if v.__class__ is int and _INT64_MIN <= v <= _INT64_MAX:
            return v
        if v.__class__ is float or v.__class__ is complex:
            return None
        return _payload(v, "int_value")

    @property
    def float_value(self):
        v = self._value
        if v.__class__ is float:
            return v
        if v.__class__ is int or v.__class__ is complex:
            return None
        return _payload(v, "float_value")

    @property
    def complex_value(self):
        v = self._value
        if v.__class__ is float or v.__class__ is int:
            return None
        return _payload(v, "complex_value")

    @property
    def expression(self):
        v = self._value
        if v.__class__ in _PLAIN_NUMBERS:
            return None
        return _payload(v, "expression")

    @property
    def big_int(self):
        v = self._value
        if v.__class__ is float or v.__class__ is complex or (v.__class__ is int and _INT64_MIN <= v <= _INT64_MAX):
            return None
        return _payload(v, "big_int")

    def __eq__(self, other):
        # Same rule as the records: same value, written in the same field.
        if isinstance(other, Number):
            return all(getattr(self, f) == getattr(other, f) for f in _FIELDS)
        return NotImplemented

    def __ne__(self, other):
        result = self.__eq__(other)
        return result if result is NotImplemented else not result

    __hash__ = None

    def __repr__(self):
        return f"TNumber({self._value!r})"

    def __reduce__(self):
        return (self.__class__, (self._value,))

    def __copy__(self):
        return self.__class__(self._value)

    def __deepcopy__(self, memo):
        return self.__class__(copy.deepcopy(self._value, memo))


try:
    from tolva.core.wrappers import _number as _native
except ImportError:  # not built: the pure-Python holder serves
    _native = None
    import warnings

    warnings.warn("tolva.core.wrappers._number could not be imported: the pure-Python coefficient holder serves "
                  "(correct, but much slower)", RuntimeWarning, stacklevel=2)

TNumber = _native.TNumber if _native is not None else _PyTNumber

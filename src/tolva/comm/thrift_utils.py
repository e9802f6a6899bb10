# src/tolva/comm/thrift_utils.py: Thrift records to bytes and back (binary protocol).
"""Byte form of Thrift records, on the binary protocol.

``serialize(record)`` gives ``(bytes, "binary")``; ``deserialize(record, data)``
fills ``record`` in place and returns it. Both use the C-accelerated protocol
(``fastbinary``) when the ``thrift`` package has it, and the pure-Python one
otherwise, or when called with ``accelerated=False``; the two write the same bytes.

Records may be subclass instances (the live ``Term`` and ``Observable`` classes),
and fields may hold live objects: both writers read fields as attributes, so a
``TNumber`` in a coefficient field and an ``Ising`` object with numpy arrays in
``_ising`` are written like the records they derive from.

Decoding never trusts a length read from the data beyond the data itself: every
string and container is limited to ``len(data)``, so bad bytes fail quickly with
``ValueError`` (truncated data, unknown types, malformed strings, trailing bytes,
missing required fields, in nested records too) instead of allocating or looping.
A decoded term record must also have one qubit per letter of its operator: a record
whose lengths differ is corrupted, and would otherwise load as another operator.
"""

import struct

from thrift.Thrift import TException, TType
from thrift.protocol.TBinaryProtocol import TBinaryProtocolAcceleratedFactory, TBinaryProtocolFactory
from thrift.transport.TTransport import TMemoryBuffer

from tolva.comm.observable.ttypes import Term as _TermRecord

try:
    from thrift.protocol import fastbinary  # noqa: F401  (only to report availability)
    HAVE_FASTBINARY = True
except ImportError:
    HAVE_FASTBINARY = False

__all__ = ["serialize", "deserialize", "PROTOCOL", "HAVE_FASTBINARY"]

PROTOCOL = "binary"

_WRITE_FACTORIES = {True: TBinaryProtocolAcceleratedFactory(), False: TBinaryProtocolFactory()}

# What the two decoders raise on malformed input.
# (fastbinary reports an unknown field type as TypeError).
_DECODE_ERRORS = (EOFError, TException, UnicodeDecodeError, struct.error, OverflowError,
                  ValueError, TypeError)


def serialize(record, accelerated=True):
    """The bytes of ``record`` and the name of the protocol: ``(bytes, "binary")``."""
    transport = TMemoryBuffer()
    record.write(_WRITE_FACTORIES[bool(accelerated)].getProtocol(transport))
    return transport.getvalue(), PROTOCOL


def deserialize(record, data, accelerated=True):
    """Fill the empty ``record`` from ``data`` (bytes-like) and return it.

    Raises ``ValueError`` when ``data`` is not the complete encoding of a record of
    that class (its required fields included); ``record`` may then be partly filled.
    """
    if not isinstance(data, bytes):
        if not isinstance(data, (bytearray, memoryview)):
            raise TypeError(f"expected bytes, not {type(data).__name__}")
        data = bytes(data)
    size = len(data)
    if accelerated:
        factory = TBinaryProtocolAcceleratedFactory(string_length_limit=size, container_length_limit=size)
    else:
        factory = TBinaryProtocolFactory(string_length_limit=size, container_length_limit=size)
    transport = TMemoryBuffer(data)
    name = type(record).__name__
    try:
        record.read(factory.getProtocol(transport))
        _validate_tree(record)
    except _DECODE_ERRORS as exc:
        detail = str(exc) or type(exc).__name__
        raise ValueError(f"cannot decode {name} from {size} bytes: {detail}") from exc
    rest = size - transport.cstringio_buf.tell()
    if rest:
        raise ValueError(f"cannot decode {name} from {size} bytes: {rest} bytes left after the record")
    return record


def _validate_tree(record):
    """``validate()`` on ``record`` and on every record nested in it (the generated one checks
    only its own required fields), plus one qubit per letter in every term record.

    Iterative: nesting is bounded by the data, not by the interpreter's stack."""
    pending = [record]
    while pending:
        node = pending.pop()
        node.validate()
        if isinstance(node, _TermRecord) and len(node.op) != len(node.qbits):
            raise ValueError(f"a term record has {len(node.op)} letters ({node.op!r}) "
                             f"but {len(node.qbits)} qubits")
        for field in node.thrift_spec or ():
            if field is None:
                continue
            _, ttype, name, args, _ = field
            _collect(getattr(node, name), ttype, args, pending)


def _collect(value, ttype, args, pending):
    """Adds the records held by a field value (a record, or containers of records) to ``pending``."""
    if value is None:
        return
    if ttype == TType.STRUCT:
        pending.append(value)
    elif ttype in (TType.LIST, TType.SET):
        element_type, element_args = args[0], args[1]
        if element_type in (TType.STRUCT, TType.LIST, TType.SET, TType.MAP):
            for element in value:
                _collect(element, element_type, element_args, pending)
    elif ttype == TType.MAP:
        key_type, key_args, value_type, value_args = args[0], args[1], args[2], args[3]
        for key, element in value.items():
            _collect(key, key_type, key_args, pending)
            _collect(element, value_type, value_args, pending)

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
missing required fields) instead of allocating or looping.
"""

import struct

from thrift.Thrift import TException
from thrift.protocol.TBinaryProtocol import TBinaryProtocolAcceleratedFactory, TBinaryProtocolFactory
from thrift.transport.TTransport import TMemoryBuffer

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
        record.validate()
    except _DECODE_ERRORS as exc:
        detail = str(exc) or type(exc).__name__
        raise ValueError(f"cannot decode {name} from {size} bytes: {detail}") from exc
    rest = size - transport.cstringio_buf.tell()
    if rest:
        raise ValueError(f"cannot decode {name} from {size} bytes: {rest} bytes left after the record")
    return record

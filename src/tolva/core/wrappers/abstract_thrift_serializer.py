# src/tolva/core/wrappers/abstract_thrift_serializer.py: the metaclass that gives classes dump and load.
"""``MetaAbstractThriftSerializer``: classes saved to and loaded from files as Thrift bytes.

A class made with this metaclass keeps its body exactly as written and gains,
unless it (or a base) already has them:

- ``dump(self, path)``: writes ``serialize(self.to_thrift())[0]`` to ``path``,
  adding ``self._get_extension()`` when ``path`` has no extension;
- the class method ``load(cls, path)``: returns ``cls.from_bytes(data)`` for the
  bytes of ``path``, or of ``path`` plus the extension when ``path`` has no
  extension and does not exist.

The classes supply ``to_thrift``, ``from_bytes`` and ``_get_extension``. The
metaclass is a plain ``type`` subclass (no ``__prepare__``, no abstract-method
machinery), so ``isinstance`` checks against its classes stay as fast as usual.
"""

import os

from tolva.comm.thrift_utils import serialize

__all__ = ["MetaAbstractThriftSerializer"]


def _dump(self, path):
    """Write the Thrift bytes of ``self.to_thrift()`` to ``path`` (extension added if it has none)."""
    path = os.fsdecode(path)
    if not os.path.splitext(path)[1]:
        path += self._get_extension()
    data = serialize(self.to_thrift())[0]
    with open(path, "wb") as f:
        f.write(data)


def _load(cls, path):
    """Read an object from the Thrift bytes in ``path`` (extension tried if it has none)."""
    path = os.fsdecode(path)
    if not os.path.splitext(path)[1] and not os.path.exists(path):
        path += cls._get_extension()
    with open(path, "rb") as f:
        data = f.read()
    return cls.from_bytes(data)


class MetaAbstractThriftSerializer(type):
    """Metaclass adding ``dump`` and the class method ``load`` (module doc)."""

    def __new__(mcs, name, bases, namespace, **kwargs):
        cls = super().__new__(mcs, name, bases, namespace, **kwargs)
        if not hasattr(cls, "dump"):
            cls.dump = _dump
        if not hasattr(cls, "load"):
            cls.load = classmethod(_load)
        return cls

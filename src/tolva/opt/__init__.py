# src/tolva/opt/__init__.py: Ising problems.
"""Ising problems: ``Ising(J, h, offset=0.0)``.

The energy of spins s_i = +-1 is ``sum_ij J[i, j] s_i s_j + sum_i h[i] s_i + offset``
(the coupling matrix is kept as given, not symmetrised).
"""

import numbers

import numpy as np

from tolva.comm.observable.ttypes import Ising as TIsing

__all__ = ["Ising"]


def _is_real(x):
    return isinstance(x, numbers.Real)


class Ising(TIsing):
    """An Ising problem, which is also its Thrift record.

    ``j_coupling`` is an n x n float array, ``magnetic_field_h`` a float array of
    length n and ``offset_i`` a float. ``+`` and ``-`` combine two problems of the
    same size term by term, or add a real number to the offset; ``*`` by a real
    number scales all three parts; all on either side, always giving a new object.

    >>> Ising([[0, 1], [0, 0]], [0.5, 0], 1) * 2
    Ising(J=[[0.0, 2.0], [0.0, 0.0]], h=[1.0, 0.0], offset=2.0)
    """

    # numpy scalars and arrays hand their operators with an Ising to the Ising.
    __array_ufunc__ = None

    def __init__(self, J, h, offset=0.0):
        j = np.array(J, dtype=float)
        field = np.array(h, dtype=float)
        if field.ndim != 1:
            raise ValueError(f"the magnetic field must be a vector, got shape {field.shape}")
        n = field.shape[0]
        if j.size == 0 and n == 0:
            j = j.reshape(0, 0)  # an empty list read back from bytes
        if j.shape != (n, n):
            raise ValueError(f"the coupling matrix must have shape ({n}, {n}) to match the field, "
                             f"got {j.shape}")
        self.j_coupling = j
        self.magnetic_field_h = field
        self.offset_i = float(offset)

    @classmethod
    def from_thrift(cls, record):
        """The problem held by an ``Ising`` record (lists read from bytes become arrays)."""
        if record.j_coupling is None or record.magnetic_field_h is None:
            raise ValueError("an Ising record needs j_coupling and magnetic_field_h")
        return cls(record.j_coupling, record.magnetic_field_h,
                   0.0 if record.offset_i is None else record.offset_i)

    def _same_size(self, other):
        if other.magnetic_field_h.shape != self.magnetic_field_h.shape:
            raise ValueError(f"cannot combine Ising problems of {len(self.magnetic_field_h)} "
                             f"and {len(other.magnetic_field_h)} spins")

    def __add__(self, other):
        if isinstance(other, Ising):
            self._same_size(other)
            return Ising(self.j_coupling + other.j_coupling, self.magnetic_field_h + other.magnetic_field_h,
                         self.offset_i + other.offset_i)
        if _is_real(other):
            return Ising(self.j_coupling, self.magnetic_field_h, self.offset_i + other)
        return NotImplemented

    def __radd__(self, other):
        if _is_real(other):
            return Ising(self.j_coupling, self.magnetic_field_h, other + self.offset_i)
        return NotImplemented

    def __sub__(self, other):
        if isinstance(other, Ising):
            self._same_size(other)
            return Ising(self.j_coupling - other.j_coupling, self.magnetic_field_h - other.magnetic_field_h,
                         self.offset_i - other.offset_i)
        if _is_real(other):
            return Ising(self.j_coupling, self.magnetic_field_h, self.offset_i - other)
        return NotImplemented

    def __rsub__(self, other):
        if _is_real(other):
            return Ising(-self.j_coupling, -self.magnetic_field_h, other - self.offset_i)
        return NotImplemented

    def __neg__(self):
        return Ising(-self.j_coupling, -self.magnetic_field_h, -self.offset_i)

    def __mul__(self, other):
        if _is_real(other):
            return Ising(self.j_coupling * other, self.magnetic_field_h * other, self.offset_i * other)
        return NotImplemented

    def __rmul__(self, other):
        if _is_real(other):
            return Ising(other * self.j_coupling, other * self.magnetic_field_h, other * self.offset_i)
        return NotImplemented

    def __eq__(self, other):
        if not isinstance(other, TIsing):
            return NotImplemented
        try:
            return (np.array_equal(self.j_coupling, other.j_coupling)
                    and np.array_equal(self.magnetic_field_h, other.magnetic_field_h)
                    and self.offset_i == other.offset_i)
        except (TypeError, ValueError):
            return False

    def __ne__(self, other):
        result = self.__eq__(other)
        return result if result is NotImplemented else not result

    __hash__ = None

    def __repr__(self):
        return (f"Ising(J={self.j_coupling.tolist()!r}, h={self.magnetic_field_h.tolist()!r}, "
                f"offset={self.offset_i!r})")

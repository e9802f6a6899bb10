# src/tolva/core/wrappers/observable_util.py: Pauli matrices, the Pauli product table, Pauli decomposition.
"""Single-qubit Pauli algebra and the Pauli decomposition of matrices.

Conventions shared by ``pauli_decompose`` and ``build_pauli_string``:

- a Pauli string has one letter per qubit, qubit 0 first, and its matrix is the
  Kronecker product of the letters' matrices with qubit 0 the leftmost factor, so
  qubit ``q`` of an ``n``-qubit register is the bit of weight ``2**(n-1-q)`` of a
  row or column index;
- the index of a string is its number in base 4, qubit 0 the most significant
  digit, with digits I=0, X=1, Y=2, Z=3 (index 0 is "I"*n, index 1 is "I"*(n-1)+"X").
"""

import operator
import os

import numpy as np

__all__ = ["_X", "_Y", "_Z", "pauli_mult", "pauli_decompose", "build_pauli_string"]


def _constant(rows):
    m = np.array(rows, dtype=np.complex128)
    m.flags.writeable = False  # shared by every caller: never changed in place
    return m


_X = _constant([[0, 1], [1, 0]])
_Y = _constant([[0, -1j], [1j, 0]])
_Z = _constant([[1, 0], [0, -1]])

_LETTERS = "IXYZ"


def _product_table():
    """{(a, b): (phase, c)} with sigma_a . sigma_b = phase * sigma_c, over the letters."""
    table = {}
    for a in _LETTERS:
        table["I", a] = (1, a)
        table[a, "I"] = (1, a)
        table[a, a] = (1, "I")
    for a, b, c in ("XYZ", "YZX", "ZXY"):  # cyclic orders give +i, the others -i
        table[a, b] = (1j, c)
        table[b, a] = (-1j, c)
    return table


_STRING_TABLE = _product_table()
_INDEX_TABLE = {(_LETTERS.index(a), _LETTERS.index(b)): (phase, _LETTERS.index(c))
                for (a, b), (phase, c) in _STRING_TABLE.items()}


def _string_product(a, b):
    """(phase, letter) of the product of the Pauli letters ``a`` then ``b``."""
    try:
        return _STRING_TABLE[a, b]
    except KeyError:
        raise ValueError(f"not a pair of Pauli letters: {a!r}, {b!r} (expected 'I', 'X', 'Y' or 'Z')") from None


def _index_product(a, b):
    """(phase, index) of the product of the Pauli indices ``a`` then ``b`` (I=0, X=1, Y=2, Z=3)."""
    try:
        return _INDEX_TABLE[a, b]
    except KeyError:
        raise ValueError(f"not a pair of Pauli indices: {a!r}, {b!r} (expected 0, 1, 2 or 3)") from None


def pauli_mult(with_strings=True):
    """The single-qubit Pauli product table, as a callable ``table(a, b) -> (phase, c)``.

    sigma_a . sigma_b = phase * sigma_c, left factor first: equal letters give
    ``(1, "I")``, "I" times a letter gives ``(1, letter)``, XY, YZ and ZX give
    ``(1j, third letter)`` and the reversed orders ``(-1j, third letter)``. The phase
    is the int 1 or the complex 1j or -1j. With ``with_strings=False`` the table works
    on indices instead of letters (I=0, X=1, Y=2, Z=3). Either way the same function
    object is returned at every call; anything but a letter (an index) raises ValueError.

    >>> pauli_mult()("X", "Y")
    (1j, 'Z')
    """
    return _string_product if with_strings else _index_product


# Letters of the 4 qubits of each byte of an index (the byte's 4 base-4 digits).
_BYTE_LETTERS = tuple("".join(_LETTERS[(byte >> shift) & 3] for shift in (6, 4, 2, 0)) for byte in range(256))


def build_pauli_string(i, n):
    """The Pauli string of ``n`` letters whose index is ``i`` (module doc for the order).

    >>> build_pauli_string(6, 2)
    'XY'
    """
    if i.__class__ is not int or n.__class__ is not int:
        i, n = operator.index(i), operator.index(n)
    if n < 0:
        raise ValueError(f"the number of qubits must be >= 0, not {n}")
    # bit_length, not 4**n: the bound of a huge register is itself a huge number.
    if i < 0 or i.bit_length() > 2 * n:
        raise ValueError(f"Pauli string index {i} is out of range for {n} qubits (0 to 4**{n} - 1)")
    if n <= 4:
        return _BYTE_LETTERS[i][4 - n:]
    if n > _LONG_STRING and n > _available_memory():
        raise MemoryError(f"a Pauli string of {n} letters needs {n / 1e9:.3g} GB, more than this machine has available")
    # The letters above i's highest bits are all "I": made by repetition, the rest from i's bytes.
    significant = max(1, (i.bit_length() + 1) >> 1)
    nbytes = (significant + 3) >> 2
    letters = "".join([_BYTE_LETTERS[byte] for byte in i.to_bytes(nbytes, "big")])
    return letters[4 * nbytes - significant:].rjust(n, "I")  # one allocation of n letters


# Strings up to this many letters are made without asking how much memory is left.
_LONG_STRING = 1 << 24


def _available_memory():
    """Bytes a new allocation can have now: the kernel's MemAvailable (free and reclaimable memory), or
    the installed memory where that cannot be read."""
    try:
        with open("/proc/meminfo", "rb") as meminfo:
            for line in meminfo:
                if line.startswith(b"MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    try:
        return os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (ValueError, OSError, AttributeError):
        return 1 << 62


def pauli_decompose(matrix):
    """The coefficients of ``matrix`` in the Pauli basis, one per string index.

    For a 2**n x 2**n matrix M (anything ``np.asarray`` takes, or a scipy sparse
    matrix) returns the complex array ``c`` of length 4**n with
    ``M == sum(c[i] * P_i)``, ``P_i`` the matrix of ``build_pauli_string(i, n)``;
    that is ``c[i] = trace(P_i @ M) / 2**n``. Always complex, even for a real M.

    Cost O(n 4**n): with P = i**|x&z| X**x Z**z (x, z the bit masks of the X and Z
    parts, Y = iXZ on a qubit), trace(P M) = i**|x&z| sum_c (-1)**|c&z| M[c, c^x],
    a Walsh-Hadamard transform over c for each x.
    """
    if hasattr(matrix, "toarray") and not isinstance(matrix, np.ndarray):
        matrix = matrix.toarray()
    m = np.asarray(matrix)
    if m.ndim != 2 or m.shape[0] != m.shape[1]:
        raise ValueError(f"pauli_decompose needs a square 2-D matrix, got shape {m.shape}")
    side = m.shape[0]
    if side == 0 or side & (side - 1):
        raise ValueError(f"the side of the matrix must be a power of two, got {side}")
    n = side.bit_length() - 1
    m = m.astype(np.complex128, copy=False)

    c = np.arange(side)
    # v[x, c] = M[c, c ^ x]: the entries that the X part x connects.
    v = m[c[np.newaxis, :], c[np.newaxis, :] ^ c[:, np.newaxis]]
    # Walsh-Hadamard transform along axis 1, one bit of c (and of z) per pass.
    h = 1
    while h < side:
        w = v.reshape(side, side // (2 * h), 2, h)
        v = np.stack((w[:, :, 0, :] + w[:, :, 1, :], w[:, :, 0, :] - w[:, :, 1, :]), axis=2).reshape(side, side)
        h *= 2

    popcount = np.zeros(side, dtype=np.intp)
    spread = np.zeros(side, dtype=np.intp)  # bit b of a mask moved to bit 2b: its base-4 digit
    for b in range(n):
        bit = (c >> b) & 1
        popcount += bit
        spread |= bit << (2 * b)
    phase = np.array([1, 1j, -1, -1j])[popcount[c[:, np.newaxis] & c[np.newaxis, :]] & 3]
    # Digit of a qubit: x bit alone 1 (X), z alone 3 (Z), both 2 (Y): (3 * z) ^ x.
    index = spread[:, np.newaxis] ^ (3 * spread)[np.newaxis, :]
    out = np.empty(side * side, dtype=np.complex128)
    out[index.ravel()] = (v * phase).ravel() / side
    return out

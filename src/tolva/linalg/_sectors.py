"""src/tolva/linalg/_sectors.py: lowest eigenpairs inside a sector of fixed particle number, matrix-free.

A particle is a 1 in the computational basis. ``particles=N`` fixes the number of 1s on the whole
register; ``particles=(n_up, n_down)`` fixes it per spin, for Jordan-Wigner spin orbitals in openfermion's
interleaved order: qubits 0, 2, 4, ... spin up, 1, 3, 5, ... spin down. The sector's basis states are
indexed combinatorially by the kernels (sector_kernels.hpp): vectors have the sector's size, C(n, N)
or C(n/2, n_up) C(n/2, n_down), never 2**n.
"""
from __future__ import annotations

import math
import operator

import numpy as np
import scipy.sparse.linalg as _spla

from . import _kernels  # type: ignore[attr-defined]  # (the stub shows only the public surface)

# Up to this size the sector's matrix is solved densely: cut from the whole matrix up to _DENSE_QUBITS
# qubits (1 MB), else built column by column.
_DENSE_SIZE = 256
_DENSE_QUBITS = 8


def _count(value, what):
    if isinstance(value, bool):
        raise TypeError(f"{what} must be an int, got a bool")
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{what} must be an int, got {type(value).__name__}") from None


class Sector:
    """The masks and counts of a sector of an n-qubit register, and its name for messages."""

    def __init__(self, particles, nbqbits):
        n = nbqbits
        if isinstance(particles, (tuple, list)):
            if len(particles) != 2:
                raise ValueError(f"particles must be an int or a pair (n_up, n_down), got {len(particles)} numbers")
            up, down = (_count(p, "each count of particles") for p in particles)
            if n % 2:
                raise ValueError(
                    f"particles per spin need an even number of qubits (interleaved up, down orbitals), got {n}"
                )
            orbitals = n // 2
            for count, spin in ((up, "up"), (down, "down")):
                if not 0 <= count <= orbitals:
                    raise ValueError(f"the spin-{spin} count must be between 0 and {orbitals}, got {count}")
            even = sum(1 << (n - 1 - q) for q in range(0, n, 2))
            odd = sum(1 << (n - 1 - q) for q in range(1, n, 2))
            self.masks, self.counts = [even, odd], [up, down]
            self.size = math.comb(orbitals, up) * math.comb(orbitals, down)
            self.name = (
                f"the sector of {up} spin-up and {down} spin-down particles "
                "(spin up on even qubits, down on odd ones)"
            )
        else:
            count = _count(particles, "particles")
            if not 0 <= count <= n:
                raise ValueError(f"particles must be between 0 and {n} for {n} qubits, got {count}")
            self.masks, self.counts = [(1 << n) - 1], [count]
            self.size = math.comb(n, count)
            self.name = f"the sector of {count} particles (1s in the computational basis)"


# Leaks up to this fraction of the largest coefficient modulus are left out of a sector's eigenproblem.
_LEAK_LEFT_OUT = 1e-7


def lowest_in_sector(op, largest, sector, k, return_vectors, threads, tol, maxiter, ncv):
    """The k lowest eigenpairs of a Hermitian kernel operator inside the sector; vectors in the full space
    (our order). ``largest``: the largest coefficient modulus, the scale of the conservation test."""
    from . import _check_state_memory, _lanczos_lowest, _physical_memory, _start_vector

    n = op.nbqbits
    size = sector.size
    if not 1 <= k <= size:
        raise ValueError(f"k must be between 1 and the size of {sector.name}, {size}, got {k}")
    itemsize = 8 if op.real else 16
    vectors = 5 if k == 1 and ncv is None else 3 + (ncv or max(2 * k + 1, 20))
    if size <= _DENSE_SIZE or k >= size - 1:
        vectors = size + 1
    # The state list (8 bytes a state) and the solver's vectors, then the vectors in the full space.
    need = size * (8 + vectors * itemsize)
    total = _physical_memory()
    if total is not None and need > total:
        raise MemoryError(f"the eigensolver in {sector.name} needs {need / 1e9:.3g} GB, more than this machine's memory")
    if return_vectors:
        _check_state_memory(n, k, itemsize, "the eigenvectors in the full space")
    sector_op = _kernels.SectorOperator(op, sector.masks, sector.counts)
    leak, where = sector_op.leak(threads)
    # Mappings that drop strings below a tolerance (openfermion's sums and tolva.fermion's, at 1e-8) can
    # drop one of a pair whose sum conserves the sector: a leak of that size is left out (it moves
    # eigenvalues by its square over the gap, below rounding), a larger one is a symmetry obs lacks.
    if not leak <= _LEAK_LEFT_OUT * max(1.0, largest):
        raise ValueError(
            f"obs does not conserve {sector.name}: it takes the basis state |{where:0{n}b}> (qubit 0 first) "
            f"of that sector to states outside it (amplitude {leak:.3g})"
        )
    dtype = np.float64 if op.real else np.complex128

    def matvec(x):
        x = np.require(np.asarray(x).reshape(size), dtype, ["C", "A"])
        out = np.empty(size, dtype)
        sector_op.apply(x, out, threads)
        return out

    if size <= _DENSE_SIZE or k >= size - 1:
        if n <= _DENSE_QUBITS:  # the whole matrix is small: its sector's rows and columns
            states = sector_op.states().astype(np.intp)
            dense = op.dense(threads)[np.ix_(states, states)]
            if op.real:
                dense = dense.real
        else:
            dense = np.empty((size, size), dtype)
            unit = np.zeros(size, dtype)
            for j in range(size):
                unit[j] = 1.0
                dense[:, j] = matvec(unit)
                unit[j] = 0.0
        values, vecs = np.linalg.eigh(dense)
        values, vecs = values[:k], vecs[:, :k]
    elif k == 1 and ncv is None:
        result = _lanczos_lowest(sector_op, threads, tol, maxiter, return_vectors, size=size)
        values, vecs = result if return_vectors else (result, None)
    else:
        target = _spla.LinearOperator((size, size), matvec=matvec, dtype=dtype)
        result = _spla.eigsh(
            target, k=k, which="SA", v0=_start_vector(size, op.real), tol=tol, maxiter=maxiter, ncv=ncv,
            return_eigenvectors=return_vectors,
        )
        if return_vectors:
            values, vecs = result
            order = np.argsort(values)
            values, vecs = values[order], vecs[:, order]
        else:
            values, vecs = np.sort(result), None
    if not return_vectors:
        return values
    full = np.zeros((1 << n, k), dtype)
    full[sector_op.states().astype(np.intp)] = vecs
    return values, full

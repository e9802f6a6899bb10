"""src/tolva/linalg/_dynamics.py: the variance of an observable in a state, and time evolution
exp(-i t H) psi, both matrix-free on the kernels' products."""
from __future__ import annotations

import cmath
import math
import numbers

import numpy as np

from . import _kernels  # type: ignore[attr-defined]  # (the stub shows only the public surface)
from ._blas import blas_threads

# Up to this (half width of the bound sum |c|) * |t|, evolve expands on that bound without Lanczos steps.
_BOUND_ENOUGH = 60.0

def variance(obs, state, *, order=None, threads=None):
    """<H^2> - <H>^2 of a Hermitian observable H in a state, from ||H psi||^2 without building H*H.

    The state is not normalised first (as in :func:`expectation`): for a normalised state this is the
    variance. A block of k states (columns of a (2**n, k) array) gives an array of k values.

    Parameters
    ----------
    obs : Observable
        Hermitian (real coefficients, up to 1e-12 relative).
    state : array_like, shape (2**n,) or (2**n, k), or a qiskit ``Statevector``
    order : {None, "ours", "qiskit"}
        The qubit order of a plain array: ours (qubit 0 is the highest bit of an index) by default,
        "qiskit" for qubit 0 the lowest. A ``Statevector`` says its own.
    threads : int, optional
        Threads for the product and for BLAS (default: all cores).

    Returns
    -------
    float or numpy.ndarray of float64

    >>> from tolva.core.wrappers.observable import Observable
    >>> variance(Observable.sigma_x(0, 1), [1.0, 0.0])
    1.0
    """
    from . import _apply_prepared, _hermitian, _ordered_state, _threads

    op, _ = _hermitian(obs, "obs", "variance")
    count = _threads(threads)
    array, _ = _ordered_state(state, op.nbqbits, order)
    with blas_threads(count, array.shape[0]):
        product = _apply_prepared(op, array, None, count)
        if array.ndim == 1:
            return _variance_of(array, product)
        return np.array([_variance_of(array[:, j], product[:, j]) for j in range(array.shape[1])])


def _variance_of(psi, h_psi):
    mean = np.vdot(psi, h_psi).real
    return float(np.vdot(h_psi, h_psi).real - mean * mean)


def evolve(obs, state, t, *, order=None, threads=None, tol=1e-12):
    """exp(-i t H) psi for a Hermitian observable H, without a matrix and in four state vectors.

    A Chebyshev expansion of exp(-i t H) (its terms are the Krylov vectors T_k(H) psi, from the kernels'
    products), which keeps four vectors: about t (Emax - Emin) / 2 + 20 products over an interval that
    holds the spectrum, the constant +- sum |c| for short times and, for longer ones, what a few Lanczos
    steps find. The expansion stops once its next terms are below ``tol`` times the norm of the state;
    a Lanczos interval found too narrow (the vectors grow) is replaced by the bound and the expansion
    rerun, so the result holds to about ``tol`` either way.

    Parameters
    ----------
    obs : Observable
        Hermitian (real coefficients, up to 1e-12 relative).
    state : array_like, shape (2**n,) or (2**n, k), or a qiskit ``Statevector``
        Not changed; columns of a block are evolved one by one.
    t : float
        The time (any sign): the result is exp(-i t H) psi.
    order : {None, "ours", "qiskit"}
        The qubit order of a plain array (ours by default); the result comes in the same order (qiskit's
        for a ``Statevector``).
    threads : int, optional
        Threads for the products and for BLAS (default: all cores).
    tol : float
        The accuracy asked for, relative to the state's norm.

    Returns
    -------
    numpy.ndarray of complex128, the state's shape

    >>> import numpy as np
    >>> from tolva.core.wrappers.observable import Observable
    >>> np.round(evolve(Observable.sigma_x(0, 1), [1.0, 0.0], np.pi / 2), 12) + 0.0
    array([0.+0.j, 0.-1.j])
    """
    from . import _check_state_memory, _hermitian, _ordered_state, _states, _threads

    op, bound = _hermitian(obs, "obs", "evolve", bound=True)
    count = _threads(threads)
    if isinstance(t, bool) or not isinstance(t, numbers.Real):
        raise TypeError(f"t must be a real number, got {type(t).__name__}")
    if not math.isfinite(t):
        raise ValueError(f"t must be finite, got {t!r}")
    if isinstance(tol, bool) or not isinstance(tol, numbers.Real) or not 0 < tol < 1:
        raise ValueError(f"tol must be a real number in (0, 1), got {tol!r}")
    n = op.nbqbits
    array, given = _ordered_state(state, n, order)
    columns = 1 if array.ndim == 1 else array.shape[1]
    _check_state_memory(n, 4 + (columns if columns > 1 else 0), 16, "the evolution's vectors")
    with blas_threads(count, array.shape[0]):
        # The expansion takes about (half width) * t + 20 products. While the bound sum |c| makes that
        # fewer than the Lanczos steps that would narrow it, take the bound as it is.
        interval = bound if (bound[1] - bound[0]) / 2 * abs(t) <= _BOUND_ENOUGH else _spectral_interval(op, count)
        if array.ndim == 1:
            out = _evolve_vector(op, array, float(t), interval, bound, count, float(tol))
        else:
            out = np.empty(array.shape, np.complex128)
            for j in range(columns):
                out[:, j] = _evolve_vector(op, array[:, j], float(t), interval, bound, count, float(tol))
    return _states.reverse_qubits(out, n) if given == "qiskit" else out


def _spectral_interval(op, threads, steps=40):
    """(low, high) around the spectrum, from Lanczos steps until the extreme Ritz values settle (to a
    thousandth of the width over two steps, or `steps`): those values widened by their residual bounds
    and by a fiftieth of the width. A missed end is caught by the expansion, which then reruns."""
    from scipy.linalg import eigh_tridiagonal

    from . import _start_vector

    size = 1 << op.nbqbits
    dtype = np.float64 if op.real else np.complex128
    v_prev = np.zeros(size, dtype)
    v = _start_vector(size, op.real)
    v /= np.linalg.norm(v)
    w = np.empty(size, dtype)
    alphas, betas, ends = [], [], []
    beta = 0.0
    for j in range(min(size, steps)):
        op.apply(v, w, threads)
        alpha, beta = _kernels.lanczos_update(v_prev, v, w, beta, threads)
        alphas.append(alpha)
        betas.append(beta)
        if beta <= 1e-13 * max(1.0, max(abs(a) for a in alphas)):
            beta = 0.0  # an invariant subspace: its Ritz values are eigenvalues
            break
        if j >= 5:
            theta = eigh_tridiagonal(np.array(alphas), np.array(betas[:-1]), eigvals_only=True)
            ends.append((theta[0], theta[-1]))
            if len(ends) >= 3:
                width = theta[-1] - theta[0]
                if all(abs(a - b) <= 1e-3 * width for pair in zip(ends[-3], ends[-1]) for a, b in [pair]):
                    break
        v_prev, v, w = v, w, v_prev
    theta, s = eigh_tridiagonal(np.array(alphas), np.array(betas[:-1]))
    width = theta[-1] - theta[0]
    low = theta[0] - beta * abs(s[-1, 0]) - 0.02 * width
    high = theta[-1] + beta * abs(s[-1, -1]) + 0.02 * width
    return low, high


def _evolve_vector(op, psi, t, interval, bound, threads, tol):
    from scipy.special import jv

    size = psi.shape[0]

    def product(source, target):
        # The complex vector as it is: a real operator's kernels put real entries on a complex state (four
        # times faster than the same vector read as a two-column block of real and imaginary parts).
        op.apply(source, target, threads)

    norm0 = float(np.linalg.norm(psi))
    if not math.isfinite(norm0):
        raise ValueError("the state has entries that are not finite")
    if norm0 == 0.0 or t == 0.0:
        return np.array(psi, dtype=np.complex128)
    for low, high in (interval, bound):
        half, centre = (high - low) / 2, (high + low) / 2
        start = np.array(psi, dtype=np.complex128)  # owned: later a buffer of the recurrence
        if half <= 0.0:
            return start * cmath.exp(-1j * t * centre)
        tau = half * t
        result = start * jv(0, tau)
        # exp(-i tau x) = J_0(tau) + 2 sum_k (-i)^k J_k(tau) T_k(x) (Jacobi-Anger), with T_k(H') psi built
        # by the three-term recurrence in three buffers: T_{k-2}, T_{k-1} and the one being made.
        older, old, free = None, start, np.empty(size, np.complex128)
        largest, grown, k = 1.0, False, 1
        steps = int(10 * abs(tau)) + 1000
        while True:
            product(old, free)
            coefficient = 2.0 * (-1j) ** (k % 4) * jv(k, tau)
            scale = (1.0 if older is None else 2.0) / half
            squares = _kernels.chebyshev_step(free, old, older, centre, scale, coefficient, result, threads)
            norm = math.sqrt(squares) / norm0
            largest = max(largest, norm)
            if norm > 4.0 and (low, high) != bound:
                grown = True  # the Lanczos interval missed part of the spectrum
                break
            if (k > abs(tau) and abs(coefficient) * largest <= tol) or k >= steps:
                break
            older, old, free = old, free, (older if older is not None else np.empty(size, np.complex128))
            k += 1
        if not grown:
            return result * cmath.exp(-1j * t * centre)
    raise AssertionError("unreachable: the bound sum |c| holds the whole spectrum")

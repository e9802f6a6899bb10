"""Numerics on observables beyond their matrices: matrix-free products and expectation values, a scipy
``LinearOperator``, lowest eigenpairs, threaded matrices identical to ``Observable.to_matrix``,
simplification, true commutation and commuting groups.

Conventions are the observable's own: qubit 0 is the leftmost Kronecker factor, that is the bit of weight
2**(n - 1 - q) of a row index for qubit q of an n-qubit register. A state is a numpy vector of length
2**n, or a block of k such vectors as the columns of a (2**n, k) array. qiskit numbers qubits the other
way (qubit 0 is the lowest bit): functions taking a state accept qiskit's ``Statevector`` (or any object
with ``data`` and ``num_qubits`` the same way) and reorder it themselves, and take ``order="qiskit"``
for a plain array in that order; results then come in it too. ``lowest(obs, particles=...)`` solves
inside a sector of fixed particle number, ``variance`` and ``evolve`` give <H^2> - <H>^2 and
exp(-i t H) psi without a matrix.

Every heavy call runs in C++ with the GIL released and takes ``threads=`` (default: every core this
process may use); the result is the same, bit for bit, for every thread count. The numpy and scipy calls
in between (eigsh, vector steps) run with BLAS held to at most that many threads (one per 2**18 vector
entries: fewer for smaller problems, where BLAS threads only cost), restored afterwards.

Functions read an observable's terms when called (``linear_operator`` once, when it is made). They
refuse, before any work, observables in Ising form, observables with free variables (substitute them
first: ``obs(a=1.0)``) and coefficients that are not finite (``matrix`` aside, which gives what
``to_matrix`` gives).

>>> from tolva.core.wrappers.observable import Observable, Term
>>> import numpy as np
>>> h = Observable(2, pauli_terms=[Term(1.0, "ZZ", [0, 1]), Term(0.5, "X", [0])])
>>> psi = np.array([1, 0, 0, 0], dtype=complex)
>>> expectation(h, psi)
(1+0j)
>>> bool(commutes(Term(1.0, "XX", [0, 1]), Term(1.0, "ZZ", [0, 1])))
True
"""
from __future__ import annotations

import numbers
import operator
import os

import numpy as np
import scipy.sparse.linalg as _spla

from tolva.core.wrappers import observable as _observable_module
from tolva.core.wrappers.observable import Observable, Term

from . import _kernels, _states
from ._blas import blas_threads as _blas_threads

__all__ = [
    "apply",
    "expectation",
    "variance",
    "evolve",
    "linear_operator",
    "lowest",
    "matrix",
    "simplify",
    "commutes",
    "group_commuting",
    "default_threads",
]


def default_threads():
    """The number of threads heavy calls use by default: the cores this process may run on."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return max(1, os.cpu_count() or 1)


# ---------------------------------------------------------------------------------------------------
# Argument checks (all before any work).


def _threads(threads):
    if threads is None:
        return default_threads()
    if isinstance(threads, bool):
        raise TypeError("threads must be a positive int or None, got a bool")
    try:
        count = operator.index(threads)
    except TypeError:
        raise TypeError(f"threads must be a positive int or None, got {type(threads).__name__}") from None
    if count < 1:
        raise ValueError(f"threads must be at least 1, got {count}")
    return min(count, 1 << 16)


def _check_observable(obs, name="obs"):
    if not isinstance(obs, Observable):
        raise TypeError(f"{name} must be an Observable, got {type(obs).__name__}")
    kind = obs.type
    if kind != "terms":
        form = "Ising form" if kind == "ising" else f"the {kind!r} form"
        raise ValueError(f"{name} is an observable in {form}; tolva.linalg works on observables held as Pauli terms")


def _check_numeric(obs, name="obs"):
    variables = obs.get_variables()
    if variables:
        listed = ", ".join(str(v) for v in variables)
        raise ValueError(f"{name} has free variables ({listed}); substitute them first, e.g. {name}({variables[0]}=1.0)")


def _operator(obs, name="obs", finite=True):
    """The observable read into the kernels' form, after the checks every numeric function makes; with
    ``finite``, coefficients that are not finite are refused, by the term that has one."""
    _check_observable(obs, name)
    _check_numeric(obs, name)
    op = _kernels.Operator(obs.terms, obs.nbqbits, obs.constant_coeff)
    if finite and not op.finite:
        _refuse_not_finite(obs, name)
    return op


def _refuse_not_finite(obs, name):
    constant = complex(obs.constant_coeff)
    if not (np.isfinite(constant.real) and np.isfinite(constant.imag)):
        raise ValueError(f"{name} has a constant coefficient that is not finite ({obs.constant_coeff!r})")
    for i, term in enumerate(obs.terms):
        c = complex(term.coeff)
        if not (np.isfinite(c.real) and np.isfinite(c.imag)):
            raise ValueError(
                f"{name} has a coefficient that is not finite: {term.coeff!r} on its term {i} "
                f"({term.op} on {list(term.qbits)})"
            )
    raise ValueError(f"{name} has a coefficient that is not finite")


def _ordered_state(state, nbqbits, order, name="state"):
    """(the state as an array in our qubit order, the order results go back in): a Statevector-like
    object or ``order="qiskit"`` gives a reordered copy; else no copy is made here."""
    state, order = _states.unwrap(state, nbqbits, order, name)
    array = _state_array(state, 1 << nbqbits, name)
    if order == "qiskit":
        columns = array.shape[1] if array.ndim == 2 else 1
        _check_state_memory(nbqbits, columns, max(array.dtype.itemsize, 8), "a reordered copy of the state")
        array = _states.reverse_qubits(array, nbqbits)
    return array, order


def _state_array(state, size, name="state"):
    """state as a numpy array of a dtype that converts to complex128 without loss, of shape (size,) or
    (size, k); no copy is made here."""
    array = np.asarray(state)
    if array.dtype == np.bool_ or not np.can_cast(array.dtype, np.complex128, casting="safe"):
        raise TypeError(f"{name} must hold numbers convertible to complex128 without loss, got dtype {array.dtype}")
    if array.ndim not in (1, 2) or array.shape[0] != size:
        raise ValueError(f"{name} must have shape ({size},) or ({size}, k) for this observable, got {array.shape}")
    return array


def _physical_memory():
    try:
        return os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (ValueError, OSError, AttributeError):
        return None


def _check_state_memory(nbqbits, columns, itemsize, what):
    total = _physical_memory()
    need = (1 << nbqbits) * columns * itemsize
    if total is not None and need > total:
        raise MemoryError(f"{what} of {nbqbits} qubits needs {need / 1e9:.3g} GB, more than this machine's memory")


# ---------------------------------------------------------------------------------------------------
# Matrix-free products.


def _apply_prepared(op, state, out, threads, name="state"):
    size = 1 << op.nbqbits
    array = _state_array(state, size, name)
    real = op.real and array.dtype.kind in "biuf" and (out is None or out.dtype == np.float64)
    dtype = np.float64 if real else np.complex128
    if out is None:
        _check_state_memory(op.nbqbits, array.shape[1] if array.ndim == 2 else 1, np.dtype(dtype).itemsize, "the result")
        out = np.empty(array.shape, dtype=dtype)
    else:
        if not isinstance(out, np.ndarray):
            raise TypeError(f"out must be a numpy array, got {type(out).__name__}")
        if out.shape != array.shape:
            raise ValueError(f"out must have the state's shape {array.shape}, got {out.shape}")
        if out.dtype != dtype:
            raise TypeError(f"out must have dtype {np.dtype(dtype)} for this observable and state, got {out.dtype}")
        if not out.flags.c_contiguous:
            raise ValueError("out must be C-contiguous")
        if not out.flags.aligned:
            raise ValueError(f"out is not aligned to its dtype ({out.dtype}): pass an array numpy allocated")
        if not out.flags.writeable:
            raise ValueError("out is read-only")
        if np.may_share_memory(out, array):
            raise ValueError("out must not share memory with the state")
    # A misaligned or strided state is copied (the kernels read whole aligned elements).
    source = np.require(array, dtype, ["C_CONTIGUOUS", "ALIGNED"])
    op.apply(source, out, threads)
    return out


def apply(obs, state, out=None, *, order=None, threads=None):
    """The observable applied to a state vector or a block of them, without building a matrix.

    Parameters
    ----------
    obs : Observable
        Held as Pauli terms, with numeric coefficients.
    state : array_like, shape (2**n,) or (2**n, k), or a qiskit ``Statevector``
        A vector, or k vectors as columns. Any dtype that converts to complex128 without loss.
    out : numpy.ndarray, optional
        Where to write the result: the state's shape, C-contiguous, aligned, writeable, not overlapping the
        state, complex128 (float64 when the observable's matrix is real and the state is real).
    order : {None, "ours", "qiskit"}
        The qubit order of a plain array (ours by default: qubit 0 is the highest bit of an index); the
        result comes in the same order. A qiskit ``Statevector`` gives its own (qiskit's).
    threads : int, optional
        Threads to use (default: all cores). Every count gives the same bits.

    Returns
    -------
    numpy.ndarray
        ``obs.to_matrix() @ state`` (up to rounding), float64 when both the matrix and the state are real,
        complex128 otherwise; ``out`` when given.

    The state is walked in blocks that stay in cache while every X-mask group passes over them, and
    groups sharing their high X bits run together: a state larger than the cache is read from memory once
    per such run rather than once per group.

    >>> from tolva.core.wrappers.observable import Observable
    >>> apply(Observable.sigma_x(0, 1), [1.0, 0.0])
    array([0., 1.])
    """
    op = _operator(obs)
    count = _threads(threads)
    array, given = _ordered_state(state, op.nbqbits, order)
    if given == "ours":
        return _apply_prepared(op, array, out, count)
    result = _states.reverse_qubits(_apply_prepared(op, array, None, count), op.nbqbits)
    if out is None:
        return result
    if not isinstance(out, np.ndarray):
        raise TypeError(f"out must be a numpy array, got {type(out).__name__}")
    if out.shape != result.shape or out.dtype != result.dtype:
        raise ValueError(f"out must have shape {result.shape} and dtype {result.dtype}, got {out.shape} {out.dtype}")
    if not out.flags.writeable:
        raise ValueError("out is read-only")
    out[...] = result
    return out


def expectation(obs, state, *, order=None, threads=None):
    """<state|obs|state>, blockwise as :func:`apply` walks the state, and without a result vector.

    The state is not normalised first. For a block of k states (columns of a (2**n, k) array) the result
    is an array of k values.

    Parameters
    ----------
    obs : Observable
    state : array_like, shape (2**n,) or (2**n, k), or a qiskit ``Statevector``
    order : {None, "ours", "qiskit"}
        The qubit order of a plain array (ours by default); a ``Statevector`` gives its own.
    threads : int, optional
        Threads to use (default: all cores). Every count gives the same bits.

    Returns
    -------
    complex or numpy.ndarray of complex128
        Complex even for a Hermitian observable (whose value is real up to rounding): take ``.real``.

    >>> from tolva.core.wrappers.observable import Observable
    >>> expectation(Observable.sigma_z(0, 1), [0.5, 0.5])
    0j
    """
    op = _operator(obs)
    count = _threads(threads)
    array, _ = _ordered_state(state, op.nbqbits, order)
    itemsize = np.dtype(np.complex128).itemsize
    if (
        array.dtype != np.complex128
        or any(s <= 0 or s % itemsize for s in array.strides)
        or not array.flags.aligned
    ):
        _check_state_memory(op.nbqbits, array.shape[1] if array.ndim == 2 else 1, itemsize, "a complex copy of the state")
        # A copy however the array is laid out (ascontiguousarray returns a misaligned contiguous array as it is).
        array = np.array(array, dtype=np.complex128, order="C")
    values = op.expectation(array, count)
    return complex(values[0]) if array.ndim == 1 else values


class _ObservableOperator(_spla.LinearOperator):
    """A scipy LinearOperator over a snapshot of an observable's terms."""

    def __init__(self, op, threads, adjoint=None):
        dtype = np.float64 if op.real else np.complex128
        size = 1 << op.nbqbits
        super().__init__(dtype=np.dtype(dtype), shape=(size, size))
        self._op = op
        self._threads = threads
        self._adjoint_op = adjoint

    def _apply(self, op, x):
        return _apply_prepared(op, x, None, self._threads, "the vector")

    def _matvec(self, x):
        return self._apply(self._op, x)

    def _matmat(self, x):
        return self._apply(self._op, x)

    def _adjoint(self):
        if self._adjoint_op is None:
            self._adjoint_op = self._op.adjoint()
        return _ObservableOperator(self._adjoint_op, self._threads, self._op)

    def _rmatvec(self, x):
        return self._adjoint()._matvec(x)

    def _rmatmat(self, x):
        return self._adjoint()._matmat(x)

    def __repr__(self):
        return (
            f"<{self.shape[0]}x{self.shape[1]} tolva.linalg operator of {self._op.terms} terms in "
            f"{self._op.groups} X-mask groups, dtype={self.dtype}, threads={self._threads}>"
        )


def linear_operator(obs, *, threads=None):
    """A ``scipy.sparse.linalg.LinearOperator`` for the observable, without a matrix.

    matvec and matmat apply the observable (as :func:`apply`), rmatvec and rmatmat its adjoint. The
    operator's dtype is float64 when every entry of the matrix is real (eigsh is then much faster), else
    complex128; complex vectors are accepted either way. The terms are read once, now: later changes to
    ``obs`` do not reach the operator. scipy's eigsh, expm_multiply and gmres accept it.

    Between products those solvers call numpy's BLAS, whose idle threads keep spinning for a while and
    then compete with the product's threads: ``lowest`` holds BLAS to its ``threads`` for that reason,
    and a caller of eigsh on this operator can do the same with ``threadpoolctl.threadpool_limits(1)``.

    >>> import numpy as np, scipy.sparse.linalg as sla
    >>> from tolva.core.wrappers.observable import Observable, Term
    >>> h = Observable(2, pauli_terms=[Term(1.0, "XX", [0, 1]), Term(1.0, "ZZ", [0, 1])])
    >>> a = linear_operator(h)
    >>> a.dtype, a.shape
    (dtype('float64'), (4, 4))
    >>> float(np.round(sla.eigsh(a, k=1, which="SA", return_eigenvectors=False)[0], 12))
    -2.0
    """
    return _ObservableOperator(_operator(obs), _threads(threads))


# ---------------------------------------------------------------------------------------------------
# Lowest eigenpairs.


def _hermitian(obs, name="obs", what="lowest", bound=False):
    """(the Hermitian part as a kernel operator, its largest coefficient modulus); with ``bound``, the
    interval constant +- sum |c| in place of the modulus, which holds the whole spectrum (every Pauli
    string has norm 1)."""
    op, largest_imag, largest = _operator(obs, name).hermitian_part()
    if largest_imag > 1e-12 * max(1.0, largest):
        raise ValueError(
            f"{name} is not Hermitian: a coefficient has imaginary part {largest_imag:.3g}; "
            f"{what} needs a Hermitian observable"
        )
    if not bound:
        return op, largest
    total = sum(abs(complex(t.coeff)) for t in obs.terms)
    centre = complex(obs.constant_coeff).real
    return op, (centre - total, centre + total)


def lowest(obs, k=1, *, return_vectors=False, method="auto", particles=None, order=None, threads=None, tol=0.0,
           maxiter=None, ncv=None):
    """The k lowest eigenvalues of a Hermitian observable, and their eigenvectors on request.

    Parameters
    ----------
    obs : Observable
        Hermitian (real coefficients, up to rounding of 1e-12 relative): imaginary parts within that are
        dropped, larger ones are refused.
    k : int
        How many eigenvalues, at least 1 and at most 2**n (or the sector's size).
    return_vectors : bool
        Also return the eigenvectors, as the columns of a (2**n, k) array.
    method : {"auto", "operator", "sparse", "dense"}
        "operator": scipy's eigsh on the matrix-free :func:`linear_operator`; "sparse": eigsh on the
        threaded sparse matrix; "dense": numpy's eigh on the dense matrix. "auto" takes dense for up to 8
        qubits, the sparse matrix while it stays under 256 MB and an eighth of this machine's memory, and
        the operator beyond. On the operator, k=1 (without ncv) runs a plain Lanczos that keeps three
        vectors (four for the eigenvector) where eigsh keeps ncv; other k use eigsh. When every entry is
        real the matrix or operator is real, which eigsh solves much faster. Ignored with ``particles``.
    particles : int or (int, int), optional
        Solve inside a sector: an int N for the states with N 1s in the computational basis; a pair
        (n_up, n_down) for Jordan-Wigner spin orbitals in openfermion's interleaved order (qubits 0, 2,
        4, ... spin up, 1, 3, 5, ... spin down), a count per spin. The sector's states are indexed
        combinatorially and products run inside it (vectors of its size, never 2**n; the same Lanczos
        for k=1, eigsh for more, a dense solve for sectors up to 256 states). A ValueError naming the
        sector and a state it leaves refuses an observable that does not conserve it; a leak of at most
        1e-7 of the largest coefficient modulus, as dropping strings below 1e-8 leaves (openfermion's
        sums, ``tolva.fermion``'s mappings), is left out of the eigenproblem.
    order : {None, "ours", "qiskit"}
        The qubit order of the returned eigenvectors (ours by default).
    threads : int, optional
        Threads for the products, the matrix and BLAS (default: all cores).
    tol, maxiter, ncv
        Passed to eigsh (0.0 asks for machine precision). The start vector is fixed, so repeated calls
        give the same result.

    Returns
    -------
    numpy.ndarray, or (numpy.ndarray, numpy.ndarray)
        The eigenvalues in increasing order, and the eigenvectors in the same order (in the full space of
        2**n entries, with ``particles`` too).

    >>> from tolva.core.wrappers.observable import Observable, Term
    >>> h = Observable(2, pauli_terms=[Term(1.0, "XX", [0, 1]), Term(1.0, "ZZ", [0, 1])])
    >>> (lowest(h, k=2, method="sparse").round(12) + 0.0).tolist()  # + 0.0: a rounded -0.0 prints as 0.0
    [-2.0, 0.0]
    >>> hop = Observable(2, pauli_terms=[Term(0.5, "XX", [0, 1]), Term(0.5, "YY", [0, 1])])
    >>> (lowest(hop, particles=1).round(12) + 0.0).tolist()
    [-1.0]
    """
    _check_observable(obs)
    if isinstance(k, bool):
        raise TypeError("k must be a positive int")
    k = operator.index(k)
    methods = ("auto", "operator", "sparse", "dense")
    if method not in methods:
        raise ValueError(f"method must be one of {', '.join(map(repr, methods))}, got {method!r}")
    order = _states.check_order(order)
    count = _threads(threads)
    op, largest = _hermitian(obs)
    n = op.nbqbits
    if particles is not None:
        from ._sectors import Sector, lowest_in_sector

        sector = Sector(particles, n)
        with _blas_threads(count, sector.size):
            result = lowest_in_sector(op, largest, sector, k, return_vectors, count, tol, maxiter, ncv)
    else:
        with _blas_threads(count, 1 << n):
            result = _lowest_full(op, k, return_vectors, method, count, tol, maxiter, ncv)
    if return_vectors and order == "qiskit":
        values, vectors = result
        return values, _states.reverse_qubits(vectors, n)
    return result


def _lowest_full(op, k, return_vectors, method, count, tol, maxiter, ncv):
    n = op.nbqbits
    size = 1 << n
    if not 1 <= k <= size:
        raise ValueError(f"k must be between 1 and 2**{n} = {size}, got {k}")
    dtype = np.float64 if op.real else np.complex128
    if method == "auto":
        if n <= 8:
            method = "dense"
        else:
            # Upper bound on the stored entries: one per row and X-mask group.
            entries = size * (op.groups + 1)
            sparse_bytes = entries * (np.dtype(dtype).itemsize + 8) + 8 * (size + 1)
            memory = _physical_memory() or float("inf")
            method = "sparse" if sparse_bytes <= min(256 << 20, memory / 8) else "operator"
    if method != "dense" and k >= size - 1:
        method = "dense"  # eigsh needs k < 2**n - 1

    if method == "dense":
        dense = op.dense(count)
        if op.real:
            dense = dense.real
        if return_vectors:
            values, vectors = np.linalg.eigh(dense)
            return values[:k], vectors[:, :k]
        return np.linalg.eigvalsh(dense)[:k]

    if method == "operator" and k == 1 and ncv is None:
        _check_state_memory(n, 5, np.dtype(dtype).itemsize, "the Lanczos vectors")
        return _lanczos_lowest(op, count, tol, maxiter, return_vectors)
    # Memory first: the start vector alone is a state's size (two for a complex one).
    _check_state_memory(n, 3 + (ncv or max(2 * k + 1, 20)), np.dtype(dtype).itemsize, "the eigensolver's vectors")
    v0 = _start_vector(size, op.real)
    if method == "sparse":
        data, indices, indptr = op.csr(count)
        if op.real:
            data = data.real.copy()
        import scipy.sparse as sp

        target = sp.csr_matrix((data, indices, indptr), shape=(size, size))
    else:
        target = _ObservableOperator(op, count)
    result = _spla.eigsh(
        target, k=k, which="SA", v0=v0, tol=tol, maxiter=maxiter, ncv=ncv, return_eigenvectors=return_vectors
    )
    if return_vectors:
        values, vectors = result
        order = np.argsort(values)
        return values[order], vectors[:, order]
    return np.sort(result)


def _start_vector(size, real):
    """The eigensolvers' start vector: fixed, so repeated calls give the same result."""
    rng = np.random.default_rng(20240611)
    v0 = rng.standard_normal(size)
    return v0 if real else v0 + 1j * rng.standard_normal(size)


def _lanczos_lowest(op, threads, tol, maxiter, return_vectors, size=None):
    """The lowest eigenpair by plain Lanczos: three vectors in memory (a fourth for the eigenvector), where
    ARPACK keeps ncv (20 by default). Without reorthogonalisation the lost orthogonality only repeats
    converged Ritz values ("ghosts"); the lowest Ritz value still decreases to the lowest eigenvalue, and
    the residual estimate beta_m |s_m| of its Ritz pair stays valid. The eigenvector is rebuilt by running
    the same recurrence again: every step is deterministic, so the vectors come out the same. The vector
    steps run in the kernels, on the product's threads (not numpy's BLAS, whose idle threads would spin
    against them)."""
    from scipy.linalg import eigh_tridiagonal

    real = op.real
    dtype = np.float64 if real else np.complex128
    size = (1 << op.nbqbits) if size is None else size  # given for operators on a sector
    tol = tol if tol > 0 else 1e-12
    steps = maxiter if maxiter is not None else min(max(size, 10), 20000)
    alphas, betas = [], []

    def run(coefficients=None):
        """The recurrence; with `coefficients`, their sum times the Lanczos vectors instead of the pair."""
        v_prev = np.zeros(size, dtype)
        v = _start_vector(size, real)
        v /= np.linalg.norm(v)
        spare = np.empty(size, dtype)
        total = None
        if coefficients is not None:
            total = np.zeros(size, dtype)
            _kernels.axpy(float(coefficients[0]), v, total, threads)
        beta = 0.0
        for j in range(steps if coefficients is None else len(coefficients) - 1):
            w = spare
            op.apply(v, w, threads)
            alpha, beta = _kernels.lanczos_update(v_prev, v, w, beta, threads)  # w: the next vector
            if coefficients is not None:
                _kernels.axpy(float(coefficients[j + 1]), w, total, threads)
            else:
                alphas.append(alpha)
                betas.append(beta)
                theta, s = eigh_tridiagonal(alphas, betas[:-1], select="i", select_range=(0, 0))
                scale = max(abs(theta[0]), max(abs(a) for a in alphas))
                if beta * abs(s[-1, 0]) <= tol * scale or beta <= 1e-14 * scale:
                    return theta[0], s[:, 0]
            spare, v_prev, v = v_prev, v, w
        if coefficients is None:
            raise np.linalg.LinAlgError(
                f"Lanczos did not converge in {steps} steps; pass a larger maxiter, or method='sparse'"
            )
        return total

    value, ritz = run()
    values = np.array([value])
    if not return_vectors:
        return values
    vector = run(ritz)
    vector /= np.linalg.norm(vector)
    return values, vector.reshape(size, 1)


# ---------------------------------------------------------------------------------------------------
# Matrices.


def _sparse_class(nbqbits):
    """The class of the observable module's sparse sum: its scaled identity plus one term matrix, with the
    module's own tables and the installed scipy (the class depends on the scipy version)."""
    sp = _observable_module.sp
    identity = _observable_module._PAULI_MATS_SP["I"]
    term = identity if nbqbits == 1 else sp.kron(identity, identity, format="coo")
    start = sp.identity(2 if nbqbits == 1 else 4, dtype=complex)
    start *= 1.0
    return type(start + 1.0 * term)


def matrix(obs, sparse=True, dtype=None, *, threads=None):
    """The matrix of the observable, as ``obs.to_matrix(sparse)`` gives it, built on all cores.

    Same class, format, index type and values, bit for bit. Coefficients other than finite floats,
    complex numbers and ints up to 2**53 (numpy integers, infinities, ...) and observables without terms
    take ``to_matrix`` itself.

    Parameters
    ----------
    obs : Observable
    sparse : bool
        A scipy sparse matrix (default) or a dense numpy array.
    dtype : None, complex or float
        None or complex: complex128, as to_matrix. float: a float64 matrix with the same stored entries,
        when every entry is real; ValueError otherwise.
    threads : int, optional
        Threads to use (default: all cores). Every count gives the same bits.

    >>> from tolva.core.wrappers.observable import Observable, Term
    >>> h = Observable(2, pauli_terms=[Term(1.0, "XX", [0, 1])], constant_coeff=0.5)
    >>> (matrix(h) != h.to_matrix()).nnz
    0
    >>> matrix(h, sparse=False, dtype=float)[0].tolist()
    [0.5, 0.0, 0.0, 1.0]
    """
    if dtype is None or dtype is complex:
        real = False
    elif dtype is float:
        real = True
    else:
        try:
            resolved = np.dtype(dtype)
        except TypeError:
            raise TypeError(f"dtype must be None, complex or float, got {dtype!r}") from None
        if resolved == np.complex128:
            real = False
        elif resolved == np.float64:
            real = True
        else:
            raise ValueError(f"dtype must be None, complex (complex128) or float (float64), got {resolved}")
    op = _operator(obs, finite=False)  # to_matrix takes what the kernels do not
    count = _threads(threads)
    sparse = bool(sparse)
    n = op.nbqbits
    if not op.plain or op.terms == 0 or n == 0:
        result = obs.to_matrix(sparse)
    elif sparse:
        data, indices, indptr = op.csr(count)
        size = 1 << n
        result = _sparse_class(n)((data, indices, indptr), shape=(size, size))
    else:
        result = op.dense(count)
    if not real:
        return result
    values = result.data if sparse else result
    if np.any(values.imag != 0):
        raise ValueError("the matrix has entries that are not real; dtype=float needs every entry real")
    if not sparse:
        return result.real.copy()
    real_matrix = result.copy()
    real_matrix.data = result.data.real.copy()
    return real_matrix


# ---------------------------------------------------------------------------------------------------
# Term algebra.


def simplify(obs, atol=1e-12):
    """A new observable without the terms whose coefficient is within ``atol`` of zero (``abs(c) <= atol``).

    The constant coefficient is kept as it is, and symbolic coefficients are kept (they cannot be
    compared with zero). The kept terms are copies; ``obs`` is not changed.

    >>> from tolva.core.wrappers.observable import Observable, Term
    >>> h = Observable(2, pauli_terms=[Term(1.0, "XX", [0, 1]), Term(1e-17, "ZZ", [0, 1])])
    >>> len(simplify(h).terms)
    1
    """
    _check_observable(obs)
    if isinstance(atol, bool) or not isinstance(atol, numbers.Real) or not atol >= 0:
        raise ValueError(f"atol must be a non-negative real number, got {atol!r}")
    kept = []
    for term in obs.terms:
        coeff = term.coeff
        if isinstance(coeff, numbers.Number) and abs(coeff) <= atol:
            continue
        kept.append(Term(coeff, term.op, list(term.qbits)))
    return Observable(obs.nbqbits, pauli_terms=kept, constant_coeff=obs.constant_coeff)


def _pauli_sum(x, name):
    """(terms, coefficients, register size, wrap negative qubits, free variables) of a term or observable."""
    if isinstance(x, Observable):
        _check_observable(x, name)
        terms = x.terms
        return terms, [t.coeff for t in terms], x.nbqbits, True, x.get_variables()
    if all(hasattr(x, attr) for attr in ("op", "qbits", "coeff")):
        qbits = [operator.index(q) for q in x.qbits]
        if any(q < 0 for q in qbits):
            raise ValueError(f"{name} acts on a negative qubit: {qbits}")
        coeff = x.coeff
        variables = [] if isinstance(coeff, numbers.Number) else list(coeff.get_variables())
        return [x], [coeff], max(qbits, default=-1) + 1, False, variables
    raise TypeError(f"{name} must be a Term or an Observable, got {type(x).__name__}")


def commutes(a, b, atol=1e-12):
    """True when the operators a and b commute: [a, b] = ab - ba = 0.

    a and b are Terms or Observables (in any mix, on any qubits). This is operator commutation, not the
    letter-wise ``Term.commute``: two Pauli strings commute when they differ on an even number of the
    qubits where both act, and for sums the commutator's terms are merged by Pauli string, so
    cancellations between terms count. The commutator vanishes when every merged coefficient is within
    ``atol`` of zero. Constants commute with everything.

    Symbolic coefficients: when no pair of strings anticommutes the answer is True whatever they are;
    otherwise a ValueError names the variables.

    >>> from tolva.core.wrappers.observable import Observable, Term
    >>> bool(commutes(Term(1.0, "X", [0]), Term(1.0, "Z", [0])))
    False
    >>> sz = Observable.sigma_z(0, 2) + Observable.sigma_z(1, 2)
    >>> flip = Observable(2, pauli_terms=[Term(1.0, "XX", [0, 1]), Term(1.0, "YY", [0, 1])])
    >>> bool(commutes(sz, flip))
    True
    """
    if isinstance(atol, bool) or not isinstance(atol, numbers.Real) or not atol >= 0:
        raise ValueError(f"atol must be a non-negative real number, got {atol!r}")
    terms_a, coeffs_a, size_a, wrap_a, vars_a = _pauli_sum(a, "a")
    terms_b, coeffs_b, size_b, wrap_b, vars_b = _pauli_sum(b, "b")
    # A term on a higher qubit than an observable's register still meets it qubit by qubit.
    strings_a = _kernels.Strings(terms_a, max(size_a, 1), wrap_a)
    strings_b = _kernels.Strings(terms_b, max(size_b, 1), wrap_b)
    variables = sorted(set(map(str, vars_a)) | set(map(str, vars_b)))
    if variables:
        ones_a, ones_b = np.ones(len(terms_a), complex), np.ones(len(terms_b), complex)
        pairs, _ = _kernels.commutator(strings_a, ones_a, strings_b, ones_b)
        if pairs == 0:
            return True
        raise ValueError(
            f"whether these commute depends on the free variables ({', '.join(variables)}); substitute them first"
        )
    ca = np.array([complex(c) for c in coeffs_a], dtype=complex).reshape(len(terms_a))
    cb = np.array([complex(c) for c in coeffs_b], dtype=complex).reshape(len(terms_b))
    _, coefficients = _kernels.commutator(strings_a, ca, strings_b, cb)
    return bool(np.all(np.abs(coefficients) <= atol))


def _term_letters(term, n):
    """{qubit: letter} of a term as its matrix reads it: negative qubits count from the end, a later
    letter on a qubit replaces an earlier one, I clears it."""
    letters = {}
    for letter, q in zip(term.op, term.qbits):
        q = operator.index(q)
        if q < 0:
            q += n
        if letter == "I":
            letters.pop(q, None)
        else:
            letters[q] = letter
    return letters


def group_commuting(obs, qubit_wise=False, *, return_bases=False):
    """The terms of the observable split into groups that commute pairwise, as observables.

    Two terms may share a group when they commute as operators, or with ``qubit_wise=True`` when on every
    qubit where both act they have the same letter (so one measurement basis serves the whole group). The
    groups are the colours of the graph whose edges join the terms that may not share one: the better of
    a DSATUR and a largest-first greedy colouring, which is what keeps their number low (up to 12,000
    terms; beyond, each term in order joins the first group it fits). Groups are listed in the order of
    their first term, and keep the observable's order inside.

    The groups sum to the observable: each holds copies of its terms on the observable's register, and
    the first also carries the constant coefficient (an observable without terms gives one group with its
    constant, or none when that is zero). Coefficients may be symbolic.

    Parameters
    ----------
    obs : Observable
    qubit_wise : bool
        Group by qubit-wise commutation instead of operator commutation.
    return_bases : bool
        With ``qubit_wise=True``, also return each group's measurement basis: a str of one letter per
        qubit of the register, the letter every term of the group has on that qubit ("X", "Y" or "Z"),
        or "I" where none acts (any basis serves there).

    Returns
    -------
    list of Observable, or (list of Observable, list of str)

    >>> from tolva.core.wrappers.observable import Observable, Term
    >>> h = Observable(2, pauli_terms=[Term(1.0, "XX", [0, 1]), Term(1.0, "ZZ", [0, 1]), Term(1.0, "Z", [0])])
    >>> [len(g.terms) for g in group_commuting(h)]
    [2, 1]
    >>> groups, bases = group_commuting(h, qubit_wise=True, return_bases=True)
    >>> [len(g.terms) for g in groups], bases
    ([1, 2], ['XX', 'ZZ'])
    """
    _check_observable(obs)
    if return_bases and not qubit_wise:
        raise ValueError("return_bases needs qubit_wise=True: only qubit-wise groups share a measurement basis")
    terms = obs.terms
    n = obs.nbqbits
    constant = obs.constant_coeff
    if not terms:
        groups = [] if isinstance(constant, numbers.Number) and constant == 0 else [Observable(n, constant_coeff=constant)]
        return (groups, ["I" * n for _ in groups]) if return_bases else groups
    labels = _kernels.commuting_groups(_kernels.Strings(terms, max(n, 1), True), bool(qubit_wise))
    members = [[] for _ in range(int(labels.max()) + 1)]
    bases = [["I"] * n for _ in members] if return_bases else None
    for term, label in zip(terms, labels.tolist()):
        members[label].append(Term(term.coeff, term.op, list(term.qbits)))
        if bases is not None:
            for q, letter in _term_letters(term, n).items():
                bases[label][q] = letter
    groups = [
        Observable(n, pauli_terms=group, constant_coeff=constant if i == 0 else 0.0) for i, group in enumerate(members)
    ]
    if bases is None:
        return groups
    return groups, ["".join(b) for b in bases]


from ._dynamics import evolve, variance  # noqa: E402  (they use the helpers above)

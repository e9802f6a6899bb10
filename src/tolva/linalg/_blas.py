"""src/tolva/linalg/_blas.py: numpy's and scipy's BLAS held to the threads a call was given.

Between the kernels' products, eigsh and the vector steps call BLAS, whose idle threads spin for a while
and then compete with the kernels' threads: on small problems that costs a hundred times the work. The
limit is set through threadpoolctl for the length of a call and restored afterwards.
"""
from __future__ import annotations

import contextlib
import threading

import scipy.linalg  # noqa: F401  (loads scipy's own BLAS, so that the controller sees it)
import scipy.sparse.linalg  # noqa: F401
import threadpoolctl  # type: ignore[import-untyped]

_lock = threading.Lock()
_controller = None


def _blas_controller():
    global _controller
    with _lock:
        if _controller is None:
            # Finding the loaded BLAS libraries takes milliseconds: done once, for the libraries loaded
            # by numpy and scipy, which are the ones these calls reach.
            _controller = threadpoolctl.ThreadpoolController()
        return _controller


# Vector entries per BLAS thread: below this a thread's share of eigsh's products (vectors times a few
# dozen columns) costs less than waking it, and its spinning afterwards slows the kernels.
_ENTRIES_PER_THREAD = 1 << 18


# Below this many vector entries (dense matrices of up to 5 qubits) BLAS does not thread its work and the
# limit, some 15 microseconds to set and restore, would be the larger cost.
_UNTHREADED_SIZE = 64


def blas_threads(count, size=None):
    """A context manager under which BLAS runs on at most ``count`` threads, and on one per 2**18 entries
    of the vectors when their ``size`` is given."""
    if size is not None:
        if size < _UNTHREADED_SIZE:
            return contextlib.nullcontext()
        count = max(1, min(count, size // _ENTRIES_PER_THREAD))
    return _blas_controller().limit(limits=count, user_api="blas")

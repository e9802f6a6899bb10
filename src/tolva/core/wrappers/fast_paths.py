# src/tolva/core/wrappers/fast_paths.py: which implementations serve, and the switch of the fast paths.
"""Which implementations serve the observable module, and a switch that turns its fast paths off.

The observable module gives the results of its documented algorithms, step by step. Where every name
such an algorithm reads (module globals, class members, the pool class, ``copy.deepcopy``) is still the
object loaded at import, and every value is one it models, C++ stands in for the algorithm with the
identical result, much faster; anything else runs the algorithm itself. ``force_literal(True)`` makes
every fast path stand aside, so the literal algorithm runs everywhere, until ``force_literal(False)``:
to test the fast paths against it, or to rule them out while debugging. ``literal()`` does the same for
the duration of a ``with`` block. The observable module's own namespace reads no configuration; this
module is where the switch lives.

``implementations()`` says which implementation of the term pool and of the coefficient holder serves:
"native" (the C++ modules) or "python" (the pure-Python reference, used when a C++ module cannot be
imported, which a RuntimeWarning says at import). The switch needs the native term pool; without it the
fast paths that need it are off already.
"""

import contextlib

from tolva.core.wrappers import number, term_utils

__all__ = ["force_literal", "literal_forced", "literal", "implementations"]


def implementations():
    """``{"term pool": "native" or "python", "coefficient holder": "native" or "python"}``."""
    return {
        "term pool": "native" if term_utils._native is not None else "python",
        "coefficient holder": "native" if number._native is not None else "python",
    }


def _switch():
    if term_utils._native is None:
        raise RuntimeError("the fast paths' switch needs the native term pool, which is not loaded")
    return term_utils._native


def force_literal(flag=True):
    """Turns every fast path of the observable module off (``True``) or on again (``False``)."""
    _switch()._force_literal(bool(flag))


def literal_forced():
    """True while the fast paths are turned off."""
    return term_utils._native is not None and term_utils._native._literal_forced()


@contextlib.contextmanager
def literal():
    """A ``with`` block in which the literal algorithms run everywhere (the previous state is restored)."""
    before = literal_forced()
    force_literal(True)
    try:
        yield
    finally:
        force_literal(before)

"""What a call leaves behind: the measure every leak test shares.

Two counters that see single objects, not pages: tracemalloc's count of the bytes Python's allocators
hold (objects, buffers, what the module allocates through Python) and glibc's count of the bytes malloc
has handed out and not taken back (C++ containers and anything else under the module). After a warm-up
(caches, interned names and free lists fill in the first calls), a workload runs for a few rounds between
full collections; a leak grows every round, a cache that settles does not, so the least growth over the
rounds is what each call keeps. The reference counts of the workload's arguments must come back exactly.

Under a sanitizer runtime malloc is not glibc's: the malloc counter then reads nothing and only the
tracemalloc one and the reference counts remain (the sanitizer's own leak check covers the rest).
"""
import ctypes
import ctypes.util
import gc
import sys
import tracemalloc
import warnings

# Well below one float object (24 bytes) per call.
PYTHON_BYTES_PER_CALL = 4.0
MALLOC_BYTES_PER_CALL = 8.0


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


def under_address_sanitizer():
    """True when AddressSanitizer's runtime is in the process (`make sanitize` preloads it)."""
    try:
        return hasattr(ctypes.CDLL(None), "__asan_init")
    except OSError:
        return False


def _mallinfo():
    if under_address_sanitizer():  # malloc is the sanitizer's, which glibc's counters never see
        return None
    try:
        libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6")
        function = libc.mallinfo2  # glibc 2.33 and later
    except (OSError, AttributeError):
        return None
    function.restype = _MallInfo2
    function.argtypes = []
    return function


_MALLINFO = _mallinfo()
if _MALLINFO is not None:
    _LIBC = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6")
    _LIBC.malloc.restype, _LIBC.malloc.argtypes = ctypes.c_void_p, [ctypes.c_size_t]
    _LIBC.free.restype, _LIBC.free.argtypes = None, [ctypes.c_void_p]


def _fill_thread_cache():
    """glibc counts the chunks parked in its per-thread cache (up to 7 of each size to 1 kB) as in use;
    filling every bin of that cache before each reading makes two readings agree on it."""
    for size in range(8, 1033, 16):
        chunks = [_LIBC.malloc(size) for _ in range(8)]
        for chunk in chunks:
            _LIBC.free(chunk)


def malloc_in_use():
    """Bytes malloc has handed out and not taken back (0 where glibc's counters are not available)."""
    if _MALLINFO is None:
        return 0
    _fill_thread_cache()
    info = _MALLINFO()
    return info.uordblks + info.hblkhd


def _settle():
    """Collects cycles and empties the interpreter's attribute-lookup cache, which keeps the last few
    thousand looked-up names alive (scipy builds a new name string per sparse operation)."""
    gc.collect()
    clear = getattr(sys, "_clear_internal_caches", None) or sys._clear_type_cache
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        clear()


def growth_per_call(work, args=(), calls=200, rounds=4, warmup=100):
    """(Python bytes, malloc bytes, reference-count changes of args) that each call of work(*args) keeps:
    the least over up to `rounds` rounds from `calls` calls on (a round under the threshold ends it). malloc is
    counted with tracemalloc off, since tracemalloc keeps its own table entry, in malloc, per Python block."""
    # Everything alive before the check is frozen out of the collector's sight, so the many full
    # collections of a check visit only what the work makes (after the peers' imports the heap holds
    # hundreds of thousands of objects, and each collection would walk them all). Garbage frozen with
    # them is collected after the check, and none of it is the work's.
    gc.freeze()
    try:
        return _growth_per_call(work, args, calls, rounds, warmup)
    finally:
        gc.unfreeze()


def _growth_per_call(work, args, calls, rounds, warmup):
    tracing = tracemalloc.is_tracing()
    for _ in range(warmup):
        work(*args)
    _settle()
    refcounts = [sys.getrefcount(a) for a in args]
    if tracing:  # someone else's tracing: the malloc counter would see its tables
        c_heap = 0.0
    else:
        c_heap = _least_growth(work, args, calls, rounds, malloc_in_use, MALLOC_BYTES_PER_CALL)
        tracemalloc.start()
    try:
        for _ in range(warmup):  # caches refill with traced entries
            work(*args)
        python = _least_growth(work, args, calls, rounds, lambda: tracemalloc.get_traced_memory()[0],
                               PYTHON_BYTES_PER_CALL)
    finally:
        if not tracing:
            tracemalloc.stop()
    _settle()
    changed = [after - before for after, before in zip([sys.getrefcount(a) for a in args], refcounts)]
    return python, c_heap, changed


def _least_growth(work, args, calls, rounds, counter, threshold):
    """Growth per call, least over the rounds; each round twice as long as the one before, so what a
    cache or a reused frame adds once per round fades while a leak stays the same per call."""
    least = float("inf")
    for _ in range(rounds):
        _settle()
        before = counter()
        for _ in range(calls):
            work(*args)
        _settle()
        least = min(least, (counter() - before) / calls)
        if least < threshold:
            break
        calls *= 2
    return least


def assert_no_leak(work, args=(), **options):
    python, c_heap, changed = growth_per_call(work, args, **options)
    assert python < PYTHON_BYTES_PER_CALL, f"each call keeps {python:.1f} bytes of Python memory"
    assert c_heap < MALLOC_BYTES_PER_CALL, f"each call keeps {c_heap:.1f} bytes of malloc memory"
    assert not any(changed), f"reference counts of the arguments changed by {changed}"

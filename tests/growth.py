"""Memory growth of a repeated workload: the measure the leak checks of the test files share."""
import ctypes
import gc
import tracemalloc

import pytest

try:
    import resource
except ImportError:  # not on every platform
    resource = None


def under_address_sanitizer():
    """True when AddressSanitizer's runtime is in the process (`make sanitize` preloads it)."""
    try:
        ctypes.CDLL(None)["__asan_init"]
    except (AttributeError, OSError):
        return False
    return True


def grown_kb(work, rounds):
    """Runs work() `rounds` times between two full collections; the growth of the peak resident size, in kB.

    Under AddressSanitizer the resident size grows without any leak (freed blocks wait in its quarantine),
    so there the growth of the memory the interpreter's allocators hold, as tracemalloc sees it, stands in.
    """
    if under_address_sanitizer():
        tracemalloc.start()
        try:
            gc.collect()
            before = tracemalloc.get_traced_memory()[0]
            for _ in range(rounds):
                work()
            gc.collect()
            return (tracemalloc.get_traced_memory()[0] - before) // 1024
        finally:
            tracemalloc.stop()
    if resource is None:
        pytest.skip("the resource module is not available here")
    gc.collect()
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    for _ in range(rounds):
        work()
    gc.collect()
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before

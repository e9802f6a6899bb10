"""Memory growth of a repeated workload: the measure the leak checks of the test files share."""
import gc

import pytest

try:
    import resource
except ImportError:  # not on every platform
    resource = None


def grown_kb(work, rounds):
    """Runs work() `rounds` times between two full collections; the growth of the peak resident size, in kB."""
    if resource is None:
        pytest.skip("the resource module is not available here")
    gc.collect()
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    for _ in range(rounds):
        work()
    gc.collect()
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before

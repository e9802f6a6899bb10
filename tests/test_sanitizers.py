"""The sanitizer run (`make sanitize`) fails on a report instead of carrying on."""
import subprocess
import sys

import pytest

from leakcheck import under_address_sanitizer

pytestmark = pytest.mark.skipif(not under_address_sanitizer(), reason="only under AddressSanitizer")


def test_a_report_ends_the_process_with_an_error():
    # A read of freed memory through an intercepted libc call, in a child with the same environment.
    code = ("import ctypes; libc = ctypes.CDLL(None); libc.malloc.restype = ctypes.c_void_p; "
            "p = libc.malloc(64); libc.free(ctypes.c_void_p(p)); ctypes.string_at(p, 64); print('survived')")
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert run.returncode != 0 and "survived" not in run.stdout
    assert "AddressSanitizer: heap-use-after-free" in run.stderr


def test_every_extension_module_is_instrumented():
    # A module built without the flags would run unchecked and the run would still pass.
    import importlib.machinery
    import pathlib

    import tolva

    root = pathlib.Path(tolva.__file__).parent
    modules = [p for suffix in importlib.machinery.EXTENSION_SUFFIXES for p in root.rglob(f"*{suffix}")]
    assert modules
    for path in modules:
        data = path.read_bytes()
        assert b"__asan_report_" in data and b"__ubsan_handle_" in data, path

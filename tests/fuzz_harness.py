"""What the fuzz campaigns share: the child's safety net and the parent's way of running a child.

A campaign runs in a child interpreter, so a crash or a hang fails the test that started it instead of
ending the test run. The child limits its address space (a runaway allocation becomes MemoryError, not
an out-of-memory kill), arms a watchdog that dumps every thread's stack and exits when a batch of cases
stalls, and writes the number of the case it is in to a file before running it: after a crash the parent
reads that number back and runs that one case again to print it.
"""
import faulthandler
import os
import resource
import subprocess
import sys
import warnings

COMPLETE = "FUZZ-COMPLETE"
HERE = os.path.dirname(os.path.abspath(__file__))


def limit_memory(gigabytes):
    """Caps this process's address space (numpy, scipy and the module need about 0.2 GB to import)."""
    limit = int(gigabytes * (1 << 30))
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    if hard != resource.RLIM_INFINITY:
        limit = min(limit, hard)
    if soft == resource.RLIM_INFINITY or soft > limit:
        resource.setrlimit(resource.RLIMIT_AS, (limit, hard))


def peak_mb():
    """The peak resident size of this process so far, in MB."""
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def under_sanitizer():
    """Whether AddressSanitizer is preloaded: it reserves terabytes of shadow memory, so no address-space
    limit; the child caps single allocations through ASAN_OPTIONS instead, and campaigns run shorter."""
    return "asan" in os.environ.get("LD_PRELOAD", "")


def child_setup(gigabytes):
    """The safety net every campaign child starts with."""
    faulthandler.enable()
    if not under_sanitizer():
        limit_memory(gigabytes)
    warnings.simplefilter("ignore")


class Progress:
    """The number of the running case, in a file the parent reads after a crash; and the watchdog."""

    def __init__(self, path, stall_seconds):
        self.fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC) if path else None
        self.stall = stall_seconds

    def at(self, case):
        if self.fd is not None:
            os.pwrite(self.fd, b"%-20d" % case, 0)
        if case % 200 == 0:
            faulthandler.dump_traceback_later(self.stall, exit=True)

    def done(self):
        faulthandler.cancel_dump_traceback_later()
        if self.fd is not None:
            os.close(self.fd)


def child_env():
    env = dict(os.environ)
    env.update(OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1", PYTHONHASHSEED="0",
               RAYON_NUM_THREADS="1")
    env.pop("PYTHONPATH", None)  # the installed build, never the source folder of the same name
    if under_sanitizer():
        options = [env.get("ASAN_OPTIONS", ""), "allocator_may_return_null=1", "max_allocation_size_mb=3072"]
        env["ASAN_OPTIONS"] = ":".join(o for o in options if o)
    return env


def run_child(script, args, tmp_path, timeout, flags=()):
    """Runs tests/<script> with `args` in tmp_path; returns (returncode, stdout, stderr, last case or None)."""
    progress = tmp_path / "progress"
    cmd = [sys.executable, *flags, os.path.join(HERE, script), *map(str, args), "--progress", str(progress)]
    try:
        result = subprocess.run(cmd, cwd=tmp_path, env=child_env(), capture_output=True, text=True,
                                timeout=timeout)
        code, out, err = result.returncode, result.stdout, result.stderr
    except subprocess.TimeoutExpired as exc:
        code, out, err = "timeout", _text(exc.stdout), _text(exc.stderr)
    last = progress.read_text().strip() if progress.exists() else ""
    return code, out, err, int(last) if last else None


def _text(data):
    return data.decode(errors="replace") if isinstance(data, bytes) else (data or "")


def check_campaign(script, seed, count, tmp_path, extra=(), flags=(), timeout=150):
    """Runs one campaign; fails with the seed, the case and its input when the child did not complete."""
    args = [seed, count, *extra]
    code, out, err, last = run_child(script, args, tmp_path, timeout, flags)
    if code == 0 and COMPLETE in out:
        return out
    shown = ""
    if last is not None:
        _, shown, _, _ = run_child(script, [*args, "--show", last], tmp_path, 30, flags)
    rerun = " ".join(map(str, [sys.executable, *flags, os.path.join(HERE, script), *args, "--only", last]))
    raise AssertionError(
        f"{script} seed={seed} ended with {code} after case {last}\n"
        f"rerun: {rerun}\n"
        f"input: {shown.strip()}\n--- stdout\n{out[-4000:]}\n--- stderr\n{err[-4000:]}")


def clearing_subclass_observable(n=3):
    """An Observable subclass whose `terms` is a list it keeps, emptied by a coefficient's get_value()."""
    from tolva.core.wrappers.number import TNumber
    from tolva.core.wrappers.observable import Observable, Term

    kept = []

    class Clearing(TNumber):
        def get_value(self):
            kept.clear()
            return 1.0

    for q in range(n):
        term = Term(1.0, "XYZ"[q % 3], [q])
        term._coeff = Clearing(1.0)
        kept.append(term)
    del term

    class Sub(Observable):
        @property
        def terms(self):
            return kept

    return Sub(n)

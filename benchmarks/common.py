"""Shared helpers of the benchmarks: best-of timing, a side-by-side table and random terms."""
import gc
import os
import platform
import sys
import time


def print_header():
    """The interpreter and the thread settings of a run: figures are compared per CPython version."""
    print(f"CPython {platform.python_version()} ({sys.executable}); "
          f"qiskit RAYON_NUM_THREADS={os.environ.get('RAYON_NUM_THREADS', 'unset')}")


def best_of(fn, repeat=3):
    """The best wall time of `repeat` runs of fn(), in seconds. Each run starts after a full collection,
    so no side pays for the garbage or the collector debt that earlier work left behind."""
    best = float("inf")
    for _ in range(repeat):
        gc.collect()
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def alternating(fns, repeat=5, least_seconds=0.5, most=40):
    """The best wall time of each of fns over at least `repeat` rounds, each round running every fn once in
    turn. This machine's speed drifts over seconds; sides timed one after another can land in different
    spells of it, while sides taken in turns share them, so their ratio is what the code makes it. Rounds
    go on (up to `most`) until they took `least_seconds` in all: a few rounds of a workload of milliseconds
    last less than one such spell, which then decides their best."""
    best = [float("inf")] * len(fns)
    rounds, spent = 0, 0.0
    while rounds < repeat or (spent < least_seconds and rounds < most):
        for k, fn in enumerate(fns):
            gc.collect()
            start = time.perf_counter()
            fn()
            took = time.perf_counter() - start
            best[k] = min(best[k], took)
            spent += took
        rounds += 1
    return best


def report(title, rows):
    """Prints one workload: rows of (label, seconds); ratios against the first row (this library)."""
    print(f"\n{title}")
    ours = rows[0][1]
    for label, seconds in rows:
        if seconds is None:
            print(f"  {label:<34} {'n/a':>10}")
            continue
        ratio = seconds / ours if ours else float("inf")
        print(f"  {label:<34} {seconds * 1e3:10.1f} ms   x{ratio:6.2f}")


def random_samples(rng, count, n, max_letters):
    """`count` (coefficient, letters, qubits) triples: 1 to `max_letters` X, Y, Z letters on distinct
    qubits of `n`, a uniform coefficient in [-1, 1]."""
    samples = []
    for _ in range(count):
        qbits = rng.sample(range(n), rng.randint(1, max_letters))
        samples.append((rng.uniform(-1, 1), "".join(rng.choice("XYZ") for _ in qbits), qbits))
    return samples

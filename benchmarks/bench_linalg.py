"""tolva.linalg: expectation values, matrix-free products, lowest eigenvalues and threaded matrices, side by
side with qiskit and scipy.

Run: .venv/bin/python benchmarks/bench_linalg.py [--quick]   (qiskit: `make bench` installs it)

Each workload runs in its own process, so that every side gets the thread setting it is reported with
(qiskit reads RAYON_NUM_THREADS once, when its thread pool starts) and a clean peak-memory reading.
Threads are stated on every line: "1 thread" runs pin qiskit with RAYON_NUM_THREADS=1 and pass threads=1
to tolva; "all cores" leaves qiskit's pool at its default and tolva at its default (every core). scipy's
eigsh and numpy run on the calling thread, with their BLAS at its default.
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import time

import numpy as np
from common import best_of, report


def random_labels(n, count, seed=2024):
    """count random Pauli strings on n qubits (letter q acts on qubit q) with real coefficients."""
    rng = np.random.default_rng(seed)
    letters = rng.choice(list("IXYZ"), size=(count, n))
    return ["".join(row) for row in letters], rng.standard_normal(count)


def tolva_observable(labels, coeffs):
    from tolva.core.wrappers.observable import Observable, Term

    n = len(labels[0])
    terms = []
    for label, c in zip(labels, coeffs):
        qbits = [q for q in range(n) if label[q] != "I"]
        terms.append(Term(float(c), "".join(label[q] for q in qbits), qbits))
    return Observable(n, pauli_terms=terms)


def qiskit_operator(labels, coeffs):
    """The same operator for qiskit on the same state vector: qiskit's label is written from its highest
    qubit down and its qubit j is bit j of an index, ours bit n-1-q, so our string is its label as is."""
    from qiskit.quantum_info import SparsePauliOp

    return SparsePauliOp.from_list(list(zip(labels, coeffs)))


def random_state(n, seed=7):
    rng = np.random.default_rng(seed)
    psi = rng.standard_normal(2 ** n) + 1j * rng.standard_normal(2 ** n)
    # Normalised without BLAS: a threaded BLAS keeps idle threads spinning for a while after a call.
    return psi / np.sqrt(np.sum(psi.real ** 2 + psi.imag ** 2))


def heisenberg_ring(n):
    from tolva.core.wrappers.observable import Observable, Term

    return Observable(n, pauli_terms=[Term(1.0, p + p, [q, (q + 1) % n]) for q in range(n) for p in "XYZ"])


def peak_mb():
    """The process's resident-memory high-water mark, MB."""
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def resident_mb():
    """The process's resident memory now, MB. A peak minus this reading counts at least what the work
    between them added (more, if an earlier peak was higher)."""
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2 ** 20


# ---------------------------------------------------------------------------------------------------
# Workers: each prints one JSON object.


def work_expectation(args):
    labels, coeffs = random_labels(args.n, args.terms)
    psi = random_state(args.n)
    if args.side == "qiskit":
        from qiskit.quantum_info import Statevector

        op, sv = qiskit_operator(labels, coeffs), Statevector(psi)
        value = sv.expectation_value(op)
        return {"seconds": best_of(lambda: sv.expectation_value(op), args.repeat), "value": complex(value).real}
    import tolva.linalg as la

    obs = tolva_observable(labels, coeffs)
    value = la.expectation(obs, psi, threads=args.threads)
    return {"seconds": best_of(lambda: la.expectation(obs, psi, threads=args.threads), args.repeat),
            "value": value.real, "threads": args.threads or la.default_threads()}


def work_apply(args):
    import tolva.linalg as la

    labels, coeffs = random_labels(args.n, args.terms)
    obs = tolva_observable(labels, coeffs)
    psi = random_state(args.n)
    out = np.empty_like(psi)
    groups = la._operator(obs).groups
    seconds = best_of(lambda: la.apply(obs, psi, out=out, threads=args.threads), args.repeat)
    # The bandwidth reference: one numpy pass reading the state and writing the result vector.
    numpy_pass = best_of(lambda: np.multiply(psi, 2.0, out=out), 20)
    return {"seconds": seconds, "groups": groups, "numpy_pass": numpy_pass,
            "threads": args.threads or la.default_threads()}


def work_matrix(args):
    labels, coeffs = random_labels(args.n, args.terms)
    if args.side == "qiskit":
        op = qiskit_operator(labels, coeffs)
        return {"seconds": best_of(lambda: op.to_matrix(sparse=True), args.repeat)}
    import tolva.linalg as la

    obs = tolva_observable(labels, coeffs)
    if args.side == "to_matrix":
        return {"seconds": best_of(lambda: obs.to_matrix(), args.repeat)}
    return {"seconds": best_of(lambda: la.matrix(obs, threads=args.threads), args.repeat),
            "threads": args.threads or la.default_threads()}


def work_lowest(args):
    import scipy.sparse.linalg as sla

    import tolva.linalg as la

    h = heisenberg_ring(args.n)
    base = resident_mb()
    start = time.perf_counter()
    if args.side == "operator":
        value = la.lowest(h, method="operator", threads=args.threads)[0]
        return {"seconds": time.perf_counter() - start, "value": float(value), "peak_mb": peak_mb() - base}
    matrix = h.to_matrix() if args.side == "to_matrix" else la.matrix(h, dtype=float)
    built = time.perf_counter() - start
    v0 = np.random.default_rng(1).standard_normal(2 ** args.n)
    start = time.perf_counter()
    value = sla.eigsh(matrix, k=1, which="SA", v0=v0, return_eigenvectors=False)[0]
    return {"seconds": time.perf_counter() - start, "build": built, "value": float(value.real),
            "peak_mb": peak_mb() - base}


WORKERS = {"expectation": work_expectation, "apply": work_apply, "matrix": work_matrix, "lowest": work_lowest}


def run(kind, side, n, terms=0, threads=0, repeat=3, rayon=None):
    """Runs one worker in a fresh interpreter and returns its JSON result."""
    env = dict(os.environ)
    env.pop("RAYON_NUM_THREADS", None)
    if rayon is not None:
        env["RAYON_NUM_THREADS"] = str(rayon)
    command = [sys.executable, __file__, "--worker", kind, "--side", side, "--n", str(n), "--terms", str(terms),
               "--threads", str(threads), "--repeat", str(repeat)]
    done = subprocess.run(command, env=env, capture_output=True, text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="smaller registers, for a fast look")
    parser.add_argument("--worker")
    parser.add_argument("--side", default="tolva")
    parser.add_argument("--n", type=int, default=0)
    parser.add_argument("--terms", type=int, default=0)
    parser.add_argument("--threads", type=int, default=0)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    if args.worker:
        args.threads = args.threads or None
        print(json.dumps(WORKERS[args.worker](args)))
        return

    import tolva.linalg as la

    cores = la.default_threads()
    try:
        import qiskit

        have_qiskit = True
        print(f"qiskit {qiskit.__version__}; tolva all cores = {cores} threads")
    except ImportError:
        have_qiskit = False
        print(f"qiskit not installed: its columns are n/a; tolva all cores = {cores} threads")

    n20 = 16 if args.quick else 20
    n_lowest = 18 if args.quick else 22

    # Expectation value.
    one = run("expectation", "tolva", n20, 1000, threads=1)
    every = run("expectation", "tolva", n20, 1000)
    q_one = run("expectation", "qiskit", n20, 1000, repeat=2, rayon=1) if have_qiskit else None
    q_all = run("expectation", "qiskit", n20, 1000, repeat=2) if have_qiskit else None
    report(f"expectation, {n20} qubits, 1,000 random terms (<psi|H|psi> = {one['value']:.12f})", [
        ("tolva, 1 thread", one["seconds"]),
        (f"tolva, all cores ({every['threads']} threads)", every["seconds"]),
        ("qiskit Statevector, 1 thread", q_one and q_one["seconds"]),
        ("qiskit Statevector, all cores", q_all and q_all["seconds"]),
    ])
    if q_one:
        assert abs(q_one["value"] - one["value"]) < 1e-9, (q_one, one)
        print(f"  one thread each: tolva {q_one['seconds'] / one['seconds']:.1f}x faster than qiskit")
    print(f"  tolva all cores over one: {one['seconds'] / every['seconds']:.1f}x on {every['threads']} threads "
          f"(0.7 x cores = {0.7 * every['threads']:.1f})")

    # Matrix-free product.
    one = run("apply", "tolva", n20, 1000, threads=1)
    every = run("apply", "tolva", n20, 1000)
    per_group = one["seconds"] / one["groups"]
    report(f"apply, {n20} qubits, 1,000 random terms in {one['groups']} X-mask groups", [
        ("tolva, 1 thread", one["seconds"]),
        (f"tolva, all cores ({every['threads']} threads)", every["seconds"]),
    ])
    print(f"  per X-mask group on 1 thread: {per_group * 1e3:.2f} ms; one numpy pass over the same vectors "
          f"(read the state, write the result): {one['numpy_pass'] * 1e3:.2f} ms; "
          f"ratio {per_group / one['numpy_pass']:.2f} (bound: 2)")

    # Lowest eigenvalue.
    op = run("lowest", "operator", n_lowest)
    sparse = run("lowest", "to_matrix", n_lowest)
    real = run("lowest", "real_matrix", n_lowest)
    report(f"lowest eigenvalue, {n_lowest}-qubit Heisenberg ring (E0 = {op['value']:.10f})", [
        (f"tolva lowest, operator ({cores} thr.)", op["seconds"]),
        ("eigsh, prebuilt to_matrix (complex)", sparse["seconds"]),
        ("eigsh, prebuilt matrix(dtype=float)", real["seconds"]),
    ])
    assert abs(op["value"] - sparse["value"]) < 1e-8 and abs(op["value"] - real["value"]) < 1e-8
    print(f"  matrix build not included above: to_matrix {sparse['build']:.2f} s, "
          f"matrix(dtype=float) {real['build']:.2f} s")
    print(f"  peak memory above the start: operator {op['peak_mb']:.0f} MB, to_matrix + eigsh "
          f"{sparse['peak_mb']:.0f} MB (ratio {op['peak_mb'] / sparse['peak_mb']:.3f}), real matrix + eigsh "
          f"{real['peak_mb']:.0f} MB")

    # Sparse matrix.
    every = run("matrix", "tolva", 16, 1000)
    one = run("matrix", "tolva", 16, 1000, threads=1)
    module = run("matrix", "to_matrix", 16, 1000)
    q_all = run("matrix", "qiskit", 16, 1000) if have_qiskit else None
    q_one = run("matrix", "qiskit", 16, 1000, rayon=1) if have_qiskit else None
    report("sparse matrix, 16 qubits, 1,000 random terms", [
        (f"tolva matrix, all cores ({every['threads']} thr.)", every["seconds"]),
        ("tolva matrix, 1 thread", one["seconds"]),
        ("tolva to_matrix, 1 thread", module["seconds"]),
        ("qiskit to_matrix, all cores", q_all and q_all["seconds"]),
        ("qiskit to_matrix, 1 thread", q_one and q_one["seconds"]),
    ])


if __name__ == "__main__":
    main()

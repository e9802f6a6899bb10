"""tolva.linalg: expectation values, matrix-free products, lowest eigenvalues and threaded matrices, side by
side with qiskit and scipy.

Run: .venv/bin/python benchmarks/bench_linalg.py [--quick] [--large] [--only NAME ...]
(qiskit: `make bench` installs it; the chemistry workloads need pyscf and openfermion, else they are skipped)

Chemistry Hamiltonians (hydrogen chains at 1.0 A, LiH at 1.6 A, H2O; sto-3g, Jordan-Wigner, openfermion's
spin-orbital order) are built with pyscf and openfermion once and kept in benchmarks/.cache/ (git-ignored).
--large adds the 24- and 26-qubit expectations of 1,000 random terms (about 20 minutes, most of it qiskit's;
the 26-qubit state takes 1 GiB, each side runs alone) and the H12 ground state.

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
from common import alternating, best_of, report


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
    """A normalised random state, filled in place (at 26 qubits it takes 1 GiB; temporaries would double it)."""
    rng = np.random.default_rng(seed)
    psi = np.empty(2 ** n, dtype=complex)
    psi.real = rng.standard_normal(2 ** n)
    psi.imag = rng.standard_normal(2 ** n)
    # Normalised without BLAS: a threaded BLAS keeps idle threads spinning for a while after a call.
    psi /= np.sqrt(np.sum(psi.real ** 2) + np.sum(psi.imag ** 2))
    return psi


def heisenberg_ring(n):
    from tolva.core.wrappers.observable import Observable, Term

    return Observable(n, pauli_terms=[Term(1.0, p + p, [q, (q + 1) % n]) for q in range(n) for p in "XYZ"])


# ---------------------------------------------------------------------------------------------------
# Chemistry Hamiltonians, cached on disk.

CACHE = os.path.join(os.path.dirname(os.path.abspath(__file__)), ".cache")
MOLECULES = {
    "LiH": [("Li", (0, 0, 0)), ("H", (0, 0, 1.6))],
    "H2O": [("O", (0, 0, 0)), ("H", (0.757, 0.586, 0)), ("H", (-0.757, 0.586, 0))],
    **{f"H{k}": [("H", (0, 0, float(i))) for i in range(k)] for k in (8, 10, 12)},
}


def molecule_operator(name):
    """(openfermion QubitOperator, qubits) of a molecule's sto-3g Hamiltonian under Jordan-Wigner, from the
    cache or built with pyscf (RHF orbitals) and openfermion."""
    import pickle

    path = os.path.join(CACHE, f"{name}_sto-3g_jw.pickle")
    if os.path.exists(path):
        with open(path, "rb") as f:
            return pickle.load(f)
    from openfermion import InteractionOperator, jordan_wigner
    from openfermion.chem.molecular_data import spinorb_from_spatial
    from pyscf import ao2mo, gto, scf

    mol = gto.M(atom=MOLECULES[name], basis="sto-3g", verbose=0)
    mf = scf.RHF(mol).run()
    c = mf.mo_coeff
    one = c.T @ mf.get_hcore() @ c
    two = ao2mo.restore(1, ao2mo.full(mol, c), c.shape[1])  # (pq|rs)
    one_so, two_so = spinorb_from_spatial(one, two.transpose(0, 2, 3, 1))
    op = jordan_wigner(InteractionOperator(mol.energy_nuc(), one_so, 0.5 * two_so))
    op.compress(1e-12)
    os.makedirs(CACHE, exist_ok=True)
    with open(path, "wb") as f:
        pickle.dump((op, 2 * c.shape[1]), f)
    return op, 2 * c.shape[1]


def molecule(name):
    from tolva.interop import from_openfermion

    op, n = molecule_operator(name)
    return from_openfermion(op, n)


def have_chemistry():
    try:
        import openfermion  # noqa: F401
        import pyscf  # noqa: F401
    except ImportError:
        return all(os.path.exists(os.path.join(CACHE, f"{m}_sto-3g_jw.pickle")) for m in MOLECULES)
    return True


def x_masks(obs):
    """The distinct X masks of an observable's terms (bit n-1-q for qubit q)."""
    n = obs.nbqbits
    masks = set()
    for term in obs.terms:
        x = 0
        for letter, q in zip(term.op, term.qbits):
            if letter in "XY":
                x |= 1 << (n - 1 - q)
        masks.add(x)
    return masks


def passes(obs, real_state):
    """How many times apply and a one-thread expectation read the state from beyond L2 (from L3 or
    memory): once per run of groups that share the x-mask bits above a block (apply: 2^14 rows of float64,
    2^13 of complex128) or above a 2^18-row super-chunk (expectation), plus the block's own rows once."""
    n = obs.nbqbits
    masks = x_masks(obs) | {0}
    block = min(n, 14 if real_state else 13)
    return len({x >> block for x in masks}) + 1, len({x >> min(n, 18) for x in masks}) + 1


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


def work_chem_expectation(args):
    h = molecule(args.molecule)
    psi = random_state(h.nbqbits)
    if args.side == "qiskit":
        from qiskit.quantum_info import Statevector

        from tolva.interop import to_qiskit

        # to_qiskit keeps qubit q as qiskit's qubit q, whose bit is the reverse of ours: reverse the state.
        op = to_qiskit(h)
        sv = Statevector(np.ascontiguousarray(psi.reshape((2,) * h.nbqbits).transpose().reshape(-1)))
        value = sv.expectation_value(op)
        return {"seconds": best_of(lambda: sv.expectation_value(op), args.repeat), "value": complex(value).real}
    import tolva.linalg as la

    value = la.expectation(h, psi, threads=args.threads)
    return {"seconds": best_of(lambda: la.expectation(h, psi, threads=args.threads), args.repeat),
            "value": value.real, "threads": args.threads or la.default_threads(), "terms": len(h.terms),
            "passes": passes(h, False)[1]}


def work_chem_lowest(args):
    import tolva.linalg as la

    h = molecule(args.molecule)
    base = resident_mb()
    start = time.perf_counter()
    value = la.lowest(h, threads=args.threads)[0]
    return {"seconds": time.perf_counter() - start, "value": float(value), "peak_mb": peak_mb() - base,
            "threads": args.threads or la.default_threads(), "terms": len(h.terms),
            "passes": passes(h, True)[0]}


def work_heisenberg_apply(args):
    """apply of the Heisenberg ring on one thread against scipy's CSR product with the prebuilt matrix
    (single-threaded), taking turns."""
    import tolva.linalg as la

    h = heisenberg_ring(args.n)
    psi = random_state(args.n)
    matrix = la.matrix(h)
    out = np.empty_like(psi)
    assert np.allclose(la.apply(h, psi, threads=1), matrix @ psi, atol=1e-12)
    ours, csr = alternating([lambda: la.apply(h, psi, out=out, threads=1), lambda: matrix @ psi])
    return {"seconds": ours, "csr": csr, "groups": la._operator(h).groups, "passes": passes(h, False)[0]}


def work_group_commuting(args):
    import tolva.linalg as la

    h = molecule(args.molecule)
    qubit_wise = bool(args.terms)
    if args.side == "qiskit":
        from tolva.interop import to_qiskit

        op = to_qiskit(h)
        groups = op.group_commuting(qubit_wise=qubit_wise)
        return {"seconds": best_of(lambda: op.group_commuting(qubit_wise=qubit_wise), args.repeat),
                "groups": len(groups)}
    groups = la.group_commuting(h, qubit_wise=qubit_wise)
    return {"seconds": best_of(lambda: la.group_commuting(h, qubit_wise=qubit_wise), args.repeat),
            "groups": len(groups), "terms": len(h.terms)}


WORKERS = {"expectation": work_expectation, "apply": work_apply, "matrix": work_matrix, "lowest": work_lowest,
           "chem_expectation": work_chem_expectation, "chem_lowest": work_chem_lowest,
           "heisenberg_apply": work_heisenberg_apply, "group_commuting": work_group_commuting}


def run(kind, side, n, terms=0, threads=0, repeat=3, rayon=None, molecule_name=""):
    """Runs one worker in a fresh interpreter and returns its JSON result."""
    env = dict(os.environ)
    env.pop("RAYON_NUM_THREADS", None)
    if rayon is not None:
        env["RAYON_NUM_THREADS"] = str(rayon)
    command = [sys.executable, __file__, "--worker", kind, "--side", side, "--n", str(n), "--terms", str(terms),
               "--threads", str(threads), "--repeat", str(repeat), "--molecule", molecule_name]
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
    parser.add_argument("--molecule", default="")
    parser.add_argument("--large", action="store_true", help="also 24 and 26 qubits, and H12 (long)")
    parser.add_argument("--only", nargs="*", default=None,
                        help="workloads to run: expectation apply lowest matrix chemistry heisenberg groups")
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

    def wanted(name):
        return args.only is None or name in args.only

    n20 = 16 if args.quick else 20
    n_lowest = 18 if args.quick else 22

    if wanted("expectation"):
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

    if wanted("apply"):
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

    if wanted("lowest"):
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

    if wanted("matrix"):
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

    if wanted("expectation") and args.large:
        for n in (24, 26):
            one = run("expectation", "tolva", n, 1000, threads=1, repeat=2)
            q_one = run("expectation", "qiskit", n, 1000, repeat=1, rayon=1) if have_qiskit else None
            report(f"expectation, {n} qubits, 1,000 random terms, one thread each", [
                ("tolva, 1 thread", one["seconds"]),
                ("qiskit Statevector, 1 thread", q_one and q_one["seconds"]),
            ])
            if q_one:
                assert abs(q_one["value"] - one["value"]) < 1e-9, (q_one, one)
                print(f"  tolva {q_one['seconds'] / one['seconds']:.1f}x faster than qiskit")

    if wanted("heisenberg"):
        n = 16 if args.quick else 20
        res = run("heisenberg_apply", "tolva", n)
        report(f"apply, {n}-qubit Heisenberg ring ({res['groups']} X-mask groups), one thread each, taking turns", [
            ("tolva apply, 1 thread", res["seconds"]),
            ("scipy CSR @ prebuilt matrix, 1 thr.", res["csr"]),
        ])
        print(f"  reads the state {res['passes']} times from beyond L2")

    if wanted("chemistry"):
        if not have_chemistry():
            print("\nchemistry workloads skipped: pyscf and openfermion are not installed")
        else:
            name = "H8" if args.quick else "H10"
            one = run("chem_expectation", "tolva", 0, threads=1, molecule_name=name)
            every = run("chem_expectation", "tolva", 0, molecule_name=name)
            q_one = (run("chem_expectation", "qiskit", 0, repeat=1, rayon=1, molecule_name=name)
                     if have_qiskit else None)
            report(f"expectation, {name} chain ({one['terms']:,} terms), <psi|H|psi> = {one['value']:.10f}", [
                ("tolva, 1 thread", one["seconds"]),
                (f"tolva, all cores ({every['threads']} threads)", every["seconds"]),
                ("qiskit Statevector, 1 thread", q_one and q_one["seconds"]),
            ])
            if q_one:
                assert abs(q_one["value"] - one["value"]) < 1e-8, (q_one, one)
                print(f"  one thread each: tolva {q_one['seconds'] / one['seconds']:.1f}x faster than qiskit")
            print(f"  reads the state {one['passes']} times from beyond L2 (one thread)")
            for name in (["H8"] if args.quick else ["H10"] + (["H12"] if args.large else [])):
                res = run("chem_lowest", "tolva", 0, molecule_name=name)
                report(f"lowest, {name} chain ({res['terms']:,} terms), E0 = {res['value']:.10f}", [
                    (f"tolva lowest, all cores ({res['threads']} thr.)", res["seconds"]),
                ])
                print(f"  peak memory above the start {res['peak_mb']:.0f} MB; each product reads the state "
                      f"{res['passes']} times from beyond L2")

    if wanted("groups"):
        if not have_chemistry():
            print("\ngroup_commuting workloads skipped: pyscf and openfermion are not installed")
        else:
            print("\ngroup_commuting: groups (tolva / qiskit) and times, one thread each")
            for name in ("LiH", "H2O", "H8"):
                for qubit_wise in (1, 0):
                    ours = run("group_commuting", "tolva", 0, qubit_wise, molecule_name=name)
                    theirs = (run("group_commuting", "qiskit", 0, qubit_wise, rayon=1, molecule_name=name)
                              if have_qiskit else None)
                    kind = "qubit-wise" if qubit_wise else "general"
                    label = f"  {name} ({ours['terms']} terms), {kind}:"
                    if theirs:
                        print(f"{label:<36} {ours['groups']:>5} / {theirs['groups']:<5} groups, "
                              f"{ours['seconds'] * 1e3:8.1f} ms / {theirs['seconds'] * 1e3:8.1f} ms "
                              f"(x{theirs['seconds'] / ours['seconds']:.1f})")
                    else:
                        print(f"{label:<36} {ours['groups']:>5} groups, {ours['seconds'] * 1e3:8.1f} ms")


if __name__ == "__main__":
    main()

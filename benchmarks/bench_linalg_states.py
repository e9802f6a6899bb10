"""tolva.linalg on real work: BLAS held to threads= in lowest, sector ground states, evolve, variance.

Run: .venv/bin/python benchmarks/bench_linalg_states.py [--quick]

Each workload times both sides in alternating rounds (common.alternating) in one run and prints their
ratio and thread counts:

- lowest over a bond-length scan (openfermion's shipped H2 sto-3g at 28 lengths, H2 6-31g, LiH), with
  BLAS held to the call's threads (as shipped) and left alone (numpy's default: every core), against
  openfermion's get_ground_state on its sparse matrix;
- ground states at fixed particle number (and per spin) of the 2x4 Hubbard model and of hydrogen chains
  (sto-3g, Jordan-Wigner; pyscf integrals, cached on disk) against openfermion's
  jw_get_ground_state_at_particle_number on the prebuilt sparse matrix (the build not timed; the matrix
  is tolva.linalg.matrix's, equal to get_sparse_operator's);
- evolve against scipy's expm_multiply on the prebuilt CSR matrix at 16 qubits (time, error), and the
  peak memory of both at 22 qubits (fresh interpreters; scipy's side counts its matrix);
- variance against building H*H and taking its expectation (LiH).
"""
import argparse
import contextlib
import json
import os
import pickle
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import alternating, report  # noqa: E402

CACHE = os.environ.get("TOLVA_BENCH_CACHE", os.path.join(os.path.dirname(os.path.abspath(__file__)), ".cache"))


def observable_of(qubit_op, n):
    from tolva.interop import from_openfermion

    return from_openfermion(qubit_op, n)


def shipped_molecule(name):
    import openfermion as of

    data = os.path.join(os.path.dirname(of.__file__), "testing", "data")
    molecule = of.MolecularData(filename=os.path.join(data, name))
    qubit_op = of.jordan_wigner(of.get_fermion_operator(molecule.get_molecular_hamiltonian()))
    return qubit_op, of.count_qubits(qubit_op), molecule.fci_energy


def hydrogen_chain(atoms, spacing=0.74):
    """The sto-3g Jordan-Wigner Hamiltonian of a linear chain (openfermion's QubitOperator) and its FCI
    energy, from pyscf's integrals; cached on disk."""
    path = os.path.join(CACHE, f"h{atoms}_sto-3g_{spacing}.pickle")
    if os.path.exists(path):
        with open(path, "rb") as f:
            return pickle.load(f)
    import openfermion as of
    from pyscf import ao2mo, fci, gto, scf

    mol = gto.M(atom=[("H", (0, 0, i * spacing)) for i in range(atoms)], basis="sto-3g", verbose=0)
    mf = scf.RHF(mol).run()
    c = mf.mo_coeff
    norb = c.shape[1]
    one = c.T @ mf.get_hcore() @ c
    two = ao2mo.restore(1, ao2mo.kernel(mol, c), norb)  # (pq|rs), chemists' order
    # openfermion's two-body tensor is <pq|sr>-ordered: (pq|rs) -> [p, r, s, q].
    one_so, two_so = of.chem.molecular_data.spinorb_from_spatial(one, two.transpose(0, 2, 3, 1))
    hamiltonian = of.InteractionOperator(mol.energy_nuc(), one_so, 0.5 * two_so)
    qubit_op = of.jordan_wigner(hamiltonian)
    energy = fci.FCI(mf).kernel()[0]
    os.makedirs(CACHE, exist_ok=True)
    with open(path, "wb") as f:
        pickle.dump((qubit_op, energy), f)
    return qubit_op, energy


@contextlib.contextmanager
def blas_left_alone():
    """tolva.linalg with its BLAS limit lifted: what lowest did before it held BLAS to threads=."""
    import tolva.linalg as la

    kept = la._blas_threads
    la._blas_threads = lambda *args: contextlib.nullcontext()
    try:
        yield
    finally:
        la._blas_threads = kept


def lowest_scans(quick):
    import openfermion as of

    import tolva.linalg as la

    cores = la.default_threads()
    lengths = [f"{0.1 * i:.1f}" for i in range(1, 31)]
    lengths = [x for x in lengths if x != "0.1"] + ["0.7414"]
    scans = [("H2 sto-3g, 4 qubits", [f"H2_sto-3g_singlet_{x}" for x in lengths])]
    scans.append(("H2 6-31g, 8 qubits", ["H2_6-31g_singlet_0.75"] * (3 if quick else 10)))
    scans.append(("LiH sto-3g, 12 qubits", ["H1-Li1_sto-3g_singlet_1.45"] * (2 if quick else 5)))
    for title, names in scans:
        molecules = [shipped_molecule(name) for name in names]
        observables = [observable_of(op, n) for op, n, _ in molecules]
        sparse = [of.get_sparse_operator(op, n) for op, n, _ in molecules]
        energies = []

        def capped():
            energies[:] = [la.lowest(obs)[0] for obs in observables]

        def uncapped():
            with blas_left_alone():
                for obs in observables:
                    la.lowest(obs)

        def openfermion():
            for m in sparse:
                of.get_ground_state(m)

        error = max(abs(e - fci) for e, (_, _, fci) in zip(energies or [la.lowest(o)[0] for o in observables], molecules))
        times = alternating([capped, uncapped, openfermion], repeat=3, least_seconds=1.0)
        report(f"lowest over a scan: {title}, {len(names)} points (largest |E - FCI| = {error:.1e}); "
               f"seconds for the whole scan", [
                   (f"tolva, BLAS held to threads ({cores})", times[0]),
                   (f"tolva, BLAS left alone ({cores} + BLAS)", times[1]),
                   ("openfermion get_ground_state", times[2]),
               ])


def sector_ground_states(quick):
    import openfermion as of

    import tolva.linalg as la

    cores = la.default_threads()
    cases = [("Hubbard 2x4, t=1, U=2", of.jordan_wigner(of.fermi_hubbard(2, 4, 1.0, 2.0)), 16, 8, None)]
    try:
        import pyscf  # noqa: F401

        for atoms in ((4, 6) if quick else (4, 6, 8)):
            op, energy = hydrogen_chain(atoms)
            cases.append((f"H{atoms} chain sto-3g", op, 2 * atoms, atoms, energy))
    except ImportError:
        print("\npyscf is not installed: the hydrogen chains are skipped")
    if not quick and any(title.startswith("H8") for title, *_ in cases):
        # 20 qubits: openfermion's sparse matrix would hold some 6e8 entries; tolva alone, once, against FCI.
        op, energy = hydrogen_chain(10)
        obs = observable_of(op, 20)
        start = time.perf_counter()
        value = la.lowest(obs, particles=(5, 5))[0]
        seconds = time.perf_counter() - start
        print(f"\nground state at (5, 5) particles: H10 chain sto-3g, 20 qubits, {len(obs.terms)} terms, "
              f"63,504 states; tolva {value:.10f}, FCI {energy:.10f}: {seconds:.1f} s on {cores} threads, one run")
    for title, qubit_op, n, particles, fci in cases:
        obs = observable_of(qubit_op, n)
        # openfermion's get_sparse_operator(qubit_op) is this matrix (its qubit q is ours), built in far less
        # memory: openfermion's own build of H8's takes some 14 GB.
        sparse = la.matrix(obs).tocsc()
        theirs = of.jw_get_ground_state_at_particle_number(sparse, particles)[0]
        ours = la.lowest(obs, particles=particles)[0]
        spin = la.lowest(obs, particles=(particles // 2, particles - particles // 2))[0]
        times = alternating([
            lambda: la.lowest(obs, particles=particles),
            lambda: la.lowest(obs, particles=(particles // 2, particles - particles // 2)),
            lambda: la.lowest(obs, particles=particles, threads=1),
            lambda: of.jw_get_ground_state_at_particle_number(sparse, particles),
        ], repeat=2, least_seconds=1.0, most=5)
        reference = "" if fci is None else f", FCI {fci:.10f}"
        report(f"ground state at {particles} particles: {title}, {n} qubits, {len(obs.terms)} terms; "
               f"tolva {ours:.10f}, per spin {spin:.10f}, openfermion {theirs:.10f}{reference}", [
                   (f"tolva particles={particles} ({cores} threads)", times[0]),
                   (f"tolva particles=({particles // 2}, {particles - particles // 2})", times[1]),
                   ("tolva particles=N, 1 thread", times[2]),
                   ("openfermion jw_get_ground_state_at_p.", times[3]),
               ])


def heisenberg(n):
    from tolva.core.wrappers.observable import Observable, Term

    terms = [Term(1.0, p + p, [q, q + 1]) for q in range(n - 1) for p in "XYZ"]
    return Observable(n, pauli_terms=terms + [Term(0.5, "Z", [q]) for q in range(0, n, 3)])


def random_state(n, seed=3):
    rng = np.random.default_rng(seed)
    psi = rng.standard_normal(2 ** n) + 1j * rng.standard_normal(2 ** n)
    return psi / np.linalg.norm(psi)


def expm_multiply(matrix, psi, t):
    import scipy.sparse.linalg as sla

    a = -1j * t * matrix
    return sla.expm_multiply(a, psi, traceA=a.diagonal().sum())


def evolution(quick):
    import tolva.linalg as la

    cores = la.default_threads()
    n = 12 if quick else 16
    h = heisenberg(n)
    psi = random_state(n)
    matrix = la.matrix(h).tocsr()
    for t in (0.2, 1.0, 5.0):
        error = np.abs(la.evolve(h, psi, t) - expm_multiply(matrix, psi, t)).max()
        times = alternating([lambda: la.evolve(h, psi, t), lambda: la.evolve(h, psi, t, threads=1),
                             lambda: expm_multiply(matrix, psi, t)], repeat=3)
        report(f"evolve, Heisenberg chain of {n} qubits, t = {t} (largest difference {error:.1e})", [
            (f"tolva evolve ({cores} threads)", times[0]),
            ("tolva evolve, 1 thread", times[1]),
            ("scipy expm_multiply, prebuilt CSR", times[2]),
        ])
    big = 18 if quick else 22
    ours = worker("evolve", big)
    theirs = worker("expm", big)
    print(f"\nevolve, Heisenberg chain of {big} qubits, t = 0.5: peak memory over the state's "
          f"(largest difference {np.abs(np.load(ours['path']) - np.load(theirs['path'])).max():.1e})")
    for label, r in (("tolva evolve", ours), ("scipy expm_multiply, with its matrix", theirs)):
        print(f"  {label:<40} {r['mb']:8.0f} MB   {r['seconds']:7.2f} s")
    print(f"  memory ratio x{theirs['mb'] / ours['mb']:.1f}")
    for r in (ours, theirs):
        os.remove(r["path"])


def worker(kind, n):
    command = [sys.executable, os.path.abspath(__file__), "--worker", kind, "--n", str(n)]
    done = subprocess.run(command, capture_output=True, text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def high_water_mb():
    """This process's peak resident memory, MB: VmHWM, which starts afresh with the interpreter (ru_maxrss
    can carry the parent's peak across the exec)."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    raise RuntimeError("no VmHWM in /proc/self/status")


def run_worker(kind, n):
    import tolva.linalg as la

    h = heisenberg(n)
    psi = random_state(n)
    before = high_water_mb()
    start = time.perf_counter()
    if kind == "evolve":
        out = la.evolve(h, psi, 0.5)
    else:
        out = expm_multiply(la.matrix(h).tocsr(), psi, 0.5)
    seconds = time.perf_counter() - start
    peak = high_water_mb()
    path = os.path.join("/tmp", f"tolva-bench-{kind}-{os.getpid()}.npy")
    np.save(path, out)
    print(json.dumps({"mb": peak - before, "seconds": seconds, "path": path}))


def variance_workload():
    import tolva.linalg as la

    cores = la.default_threads()
    qubit_op, n, _ = shipped_molecule("H1-Li1_sto-3g_singlet_1.45.hdf5".replace(".hdf5", ""))
    h = observable_of(qubit_op, n)
    psi = random_state(n)
    square = h * h
    direct = la.variance(h, psi)

    def through_square():
        h2 = h * h
        return la.expectation(h2, psi).real - la.expectation(h, psi).real ** 2

    def prebuilt_square():
        return la.expectation(square, psi).real - la.expectation(h, psi).real ** 2

    difference = abs(direct - prebuilt_square())
    times = alternating([lambda: la.variance(h, psi), through_square, prebuilt_square], repeat=3)
    report(f"variance, LiH ({n} qubits, {len(h.terms)} terms; H*H has {len(square.terms)}), "
           f"difference {difference:.1e}", [
               (f"tolva variance ({cores} threads)", times[0]),
               ("H*H built, then expectations", times[1]),
               ("H*H prebuilt, expectations only", times[2]),
           ])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="smaller problems, for a fast look")
    parser.add_argument("--worker")
    parser.add_argument("--n", type=int, default=0)
    parser.add_argument("--only", choices=["scan", "sectors", "evolve", "variance"])
    args = parser.parse_args()
    if args.worker:
        run_worker(args.worker, args.n)
        return
    import threadpoolctl

    import tolva.linalg as la

    blas = [(i["internal_api"], i["num_threads"]) for i in threadpoolctl.threadpool_info() if i["user_api"] == "blas"]
    print(f"CPython {sys.version.split()[0]}; tolva all cores = {la.default_threads()} threads; BLAS {blas}")
    for name, fn in (("scan", lowest_scans), ("sectors", sector_ground_states), ("evolve", evolution),
                     ("variance", lambda quick: variance_workload())):
        if args.only in (None, name):
            fn(args.quick)


if __name__ == "__main__":
    main()

"""tolva.fermion's mappings against openfermion, qiskit-nature and qiskit-fermions, from the same integrals.

Run: .venv/bin/python benchmarks/bench_fermion.py [--molecules H8 H10 H12] [--slow-up-to H12] [--no-memory]
     [--no-energies]
(pyscf, openfermion, qiskit-nature: `pip install .[chem]`; qiskit-fermions is timed when installed)

Workloads, each side timed in turns (common.alternating, best of 3 rounds), one thread each (qiskit's
Rust code pinned by RAYON_NUM_THREADS=1, set before import; BLAS pinned to one thread; tolva.fermion's
kernel is single-threaded):

- Hydrogen chains (sto-3g, 1.0 angstrom apart; integrals from tests/data/molecules, made by
  tools/molecule_integrals.py): the Jordan-Wigner qubit Hamiltonian from the spatial integrals.
  tolva: from_integrals + jordan_wigner (an Observable). openfermion: the spin-orbital tensors
  (spinorb_from_spatial, InteractionOperator), then jordan_wigner of the InteractionOperator (its
  direct route) or jordan_wigner(get_fermion_operator(...)) (the route through a FermionOperator, only
  up to --slow-up-to). qiskit-nature: ElectronicEnergy.from_raw_integrals, second_q_op and
  JordanWignerMapper.map. qiskit-fermions: FermionOperator.from_1body_tril_spin_sym +
  from_2body_tril_spin_sym (the packed integrals prepared outside the timing), jordan_wigner and
  simplify (its result is documented as not merged). Bravyi-Kitaev against openfermion's bravyi_kitaev of
  the InteractionOperator. Every result's number of Pauli strings is printed (identity not counted).
- A random 16-spin-orbital InteractionOperator (openfermion's random_interaction_operator, real, seed 16):
  tolva from_openfermion + jordan_wigner against openfermion's two routes.
- Memory: each route run once in a fresh process; the peak resident memory it added over the process
  after imports and loading the integrals, beside what its result keeps and the integrals' size.
- Ground energies of the chains in the sector of N electrons and S_z = 0 (a sparse restriction of the
  mapped Hamiltonian, scipy's eigsh) against pyscf's FCI energy stored with the integrals.
"""
import argparse
import json
import os
import pathlib
import subprocess
import sys

os.environ.setdefault("RAYON_NUM_THREADS", "1")
for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import numpy as np  # noqa: E402
from common import alternating  # noqa: E402

import tolva.fermion as tf  # noqa: E402

MOLECULES = pathlib.Path(__file__).resolve().parent.parent / "tests" / "data" / "molecules"
ORDER = ["H2", "H4", "H6", "H8", "H10", "H12"]


def load(name):
    with np.load(MOLECULES / f"{name}.npz") as data:
        return {k: data[k] for k in data.files}


def peers():
    """The peers that import, by name."""
    found = {}
    try:
        import openfermion
        found["openfermion"] = openfermion
    except ImportError:
        pass
    try:
        from qiskit_nature.second_q.hamiltonians import ElectronicEnergy
        from qiskit_nature.second_q.mappers import JordanWignerMapper
        found["qiskit-nature"] = (ElectronicEnergy, JordanWignerMapper)
    except ImportError:
        pass
    try:
        from qiskit_fermions.mappers.library import jordan_wigner as qf_jordan_wigner
        from qiskit_fermions.operators import FermionOperator as QFermionOperator
        found["qiskit-fermions"] = (QFermionOperator, qf_jordan_wigner)
    except ImportError:
        pass
    return found


# --- the routes: each takes the integrals and returns (result, number of Pauli strings) ---------------

def tolva_jw(d):
    obs = tf.jordan_wigner(tf.from_integrals(d["one_body"], d["two_body"], d["constant"]))
    return obs, len(obs.terms)


def tolva_bk(d):
    obs = tf.bravyi_kitaev(tf.from_integrals(d["one_body"], d["two_body"], d["constant"]))
    return obs, len(obs.terms)


def openfermion_iop(of, d):
    one, two = of.chem.molecular_data.spinorb_from_spatial(d["one_body"], d["two_body"].transpose(0, 2, 3, 1))
    return of.InteractionOperator(float(d["constant"]), one, 0.5 * two)


def qubit_count(q):
    return len(q.terms) - (() in q.terms)


def openfermion_direct(of, d):
    q = of.jordan_wigner(openfermion_iop(of, d))
    return q, qubit_count(q)


def openfermion_slow(of, d):
    q = of.jordan_wigner(of.get_fermion_operator(openfermion_iop(of, d)))
    return q, qubit_count(q)


def openfermion_bk(of, d):
    q = of.bravyi_kitaev(openfermion_iop(of, d))
    return q, qubit_count(q)


def qiskit_nature_jw(classes, d):
    ElectronicEnergy, JordanWignerMapper = classes
    op = ElectronicEnergy.from_raw_integrals(d["one_body"], d["two_body"]).second_q_op()
    q = JordanWignerMapper().map(op)
    return q, len(q) - 1  # the core energy is not part of qiskit's operator; its identity term is


def packed(d):
    """qiskit-fermions' input: the lower triangle of h and the eight-fold packed (pq|rs), as pyscf packs them."""
    k = d["one_body"].shape[0]
    rows, cols = np.tril_indices(k)
    pair = rows * (rows + 1) // 2 + cols
    matrix = d["two_body"][rows, cols][:, rows, cols]  # (npair, npair)
    i, j = np.tril_indices(len(pair))
    return {"k": k, "h1": np.ascontiguousarray(d["one_body"][rows, cols]),
            "eri8": np.ascontiguousarray(matrix[i, j])}


def qiskit_fermions_jw(classes, p):
    QFermionOperator, qf_jordan_wigner = classes
    op = QFermionOperator.from_1body_tril_spin_sym(p["h1"], p["k"]) + QFermionOperator.from_2body_tril_spin_sym(
        p["eri8"], p["k"])
    q = qf_jordan_wigner(op, 2 * p["k"]).simplify()
    return q, sum(1 for label in q.to_sparse_list() if label[0])


def random_iop(of):
    return of.random_interaction_operator(16, real=True, seed=16)


def tolva_random(iop):
    obs = tf.jordan_wigner(tf.from_openfermion(iop))
    return obs, len(obs.terms)


# --- timing -----------------------------------------------------------------------------------------

def table(title, rows):
    """rows: (label, seconds or None, strings); ratios are the other side's time over tolva's (row 0)."""
    print(f"\n{title}")
    ours = rows[0][1]
    for label, seconds, count in rows:
        if seconds is None:
            print(f"  {label:<58} {'skipped':>10}")
            continue
        ratio = seconds / ours
        print(f"  {label:<58} {seconds * 1e3:10.1f} ms  x{ratio:7.1f}  {count:>6} strings")


def timed(routes, repeat=3):
    """Best times of the routes taken in turns, and each one's string count."""
    counts = [route()[1] for route in routes]
    return alternating(routes, repeat=repeat, least_seconds=0.0, most=repeat), counts


def molecule_timings(name, found, slow_ok):
    d = load(name)
    n = 2 * d["one_body"].shape[0]
    labels = ["tolva  from_integrals + jordan_wigner (1 thread)"]
    routes = [lambda: tolva_jw(d)]
    of = found.get("openfermion")
    if of:
        labels.append("openfermion  jordan_wigner(InteractionOperator)")
        routes.append(lambda: openfermion_direct(of, d))
        if slow_ok:
            labels.append("openfermion  jordan_wigner(get_fermion_operator(..))")
            routes.append(lambda: openfermion_slow(of, d))
    if "qiskit-nature" in found:
        labels.append("qiskit-nature  JordanWignerMapper (RAYON 1 thread)")
        routes.append(lambda: qiskit_nature_jw(found["qiskit-nature"], d))
    if "qiskit-fermions" in found:
        p = packed(d)
        labels.append("qiskit-fermions  jordan_wigner + simplify (RAYON 1 thread)")
        routes.append(lambda: qiskit_fermions_jw(found["qiskit-fermions"], p))
    times, counts = timed(routes)
    rows = list(zip(labels, times, counts))
    if of and not slow_ok:
        rows.insert(2, ("openfermion  jordan_wigner(get_fermion_operator(..))", None, 0))
    table(f"{name}: {n} qubits, Jordan-Wigner from the integrals", rows)
    if of:
        times, counts = timed([lambda: tolva_bk(d), lambda: openfermion_bk(of, d)])
        table(f"{name}: {n} qubits, Bravyi-Kitaev from the integrals",
              list(zip(["tolva  from_integrals + bravyi_kitaev", "openfermion  bravyi_kitaev(InteractionOperator)"],
                       times, counts)))


def random_timings(of):
    iop = random_iop(of)
    times, counts = timed([lambda: tolva_random(iop), lambda: (lambda q: (q, qubit_count(q)))(of.jordan_wigner(iop)),
                           lambda: (lambda q: (q, qubit_count(q)))(of.jordan_wigner(of.get_fermion_operator(iop)))])
    table("random 16-spin-orbital InteractionOperator (real, seed 16), Jordan-Wigner",
          list(zip(["tolva  from_openfermion + jordan_wigner", "openfermion  jordan_wigner(InteractionOperator)",
                    "openfermion  jordan_wigner(get_fermion_operator(..))"], times, counts)))


# --- memory: one route in a fresh process ------------------------------------------------------------

def _rss_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def memory_child(route, name):
    """Run in a child: prints {"peak": KiB added at the peak, "kept": KiB the result keeps}."""
    found = peers()
    d = load(name)
    args = {"tolva": lambda: tolva_jw(d),
            "openfermion direct": lambda: openfermion_direct(found["openfermion"], d),
            "openfermion slow": lambda: openfermion_slow(found["openfermion"], d),
            "qiskit-nature": lambda: qiskit_nature_jw(found["qiskit-nature"], d),
            "qiskit-fermions": (lambda p: lambda: qiskit_fermions_jw(found["qiskit-fermions"], p))(packed(d))}
    fn = args[route]
    # Imports and first-call set-up happen before the baseline: a tiny molecule through the same route.
    small = load("H2")
    {"tolva": lambda: tolva_jw(small), "openfermion direct": lambda: openfermion_direct(found["openfermion"], small),
     "openfermion slow": lambda: openfermion_slow(found["openfermion"], small),
     "qiskit-nature": lambda: qiskit_nature_jw(found["qiskit-nature"], small),
     "qiskit-fermions": lambda: qiskit_fermions_jw(found["qiskit-fermions"], packed(small))}[route]()
    base = _rss_kib("VmRSS")
    with open("/proc/self/clear_refs", "w") as refs:  # restart the peak (VmHWM) from the current size
        refs.write("5")
    result = fn()
    print(json.dumps({"peak": _rss_kib("VmHWM") - base, "kept": _rss_kib("VmRSS") - base}))
    del result


def memory(names, found, slow_up_to):
    print("\nmemory: peak resident memory a route adds (fresh process, after imports and the integrals; MiB),"
          " and what its result keeps")
    routes = ["tolva"]
    if "openfermion" in found:
        routes += ["openfermion direct", "openfermion slow"]
    routes += [r for r in ("qiskit-nature", "qiskit-fermions") if r in found]
    for name in names:
        d = load(name)
        k = d["one_body"].shape[0]
        spatial = (d["one_body"].nbytes + d["two_body"].nbytes) / 2 ** 20
        spin = (8 * (2 * k) ** 2 + 8 * (2 * k) ** 4) / 2 ** 20
        cells = []
        for route in routes:
            if route == "openfermion slow" and ORDER.index(name) > ORDER.index(slow_up_to):
                cells.append(f"{route}: skipped")
                continue
            run = subprocess.run([sys.executable, __file__, "--memory-child", route, name], capture_output=True,
                                 text=True, env=os.environ)
            if run.returncode:
                cells.append(f"{route}: failed ({run.stderr.strip().splitlines()[-1:]})")
                continue
            m = json.loads(run.stdout.strip().splitlines()[-1])
            cells.append(f"{route}: peak {m['peak'] / 1024:.1f}, kept {m['kept'] / 1024:.1f}")
        print(f"  {name} (integrals {spatial:.2f} MiB spatial, {spin:.2f} MiB as spin-orbital float64 tensors)")
        for cell in cells:
            print(f"    {cell}")


# --- ground energies ---------------------------------------------------------------------------------

def sector_ground_energy(obs, n_electrons):
    """The lowest eigenvalue of a Jordan-Wigner Hamiltonian on the basis states with n_electrons / 2 up
    (even qubits) and as many down (odd qubits): the sector pyscf's FCI solves in."""
    import itertools

    import scipy.sparse as sp
    import scipy.sparse.linalg as spla

    n = obs.nbqbits
    half = n_electrons // 2
    ups = [sum(1 << (n - 1 - 2 * i) for i in c) for c in itertools.combinations(range(n // 2), half)]
    downs = [sum(1 << (n - 1 - (2 * i + 1)) for i in c) for c in itertools.combinations(range(n // 2), half)]
    states = np.sort(np.add.outer(np.array(ups), np.array(downs)).ravel())
    size = len(states)
    rows, cols, values = [np.arange(size)], [np.arange(size)], [np.full(size, complex(obs.constant_coeff))]
    for t in obs.terms:
        image, phase = states.copy(), np.full(size, complex(t.coeff))
        for q, letter in zip(t.qbits, t.op):
            bit = n - 1 - q
            sign = 1 - 2 * ((image >> bit) & 1)
            if letter == "Z":
                phase *= sign
            elif letter == "Y":
                phase *= 1j * sign
            if letter in "XY":
                image ^= 1 << bit
        where = np.minimum(np.searchsorted(states, image), size - 1)
        inside = states[where] == image
        rows.append(where[inside])
        cols.append(np.flatnonzero(inside))
        values.append(phase[inside])
    matrix = sp.csr_matrix((np.concatenate(values).real, (np.concatenate(rows), np.concatenate(cols))),
                           shape=(size, size))
    if size <= 2000:
        return float(np.linalg.eigvalsh(matrix.toarray())[0]), size
    return float(spla.eigsh(matrix, k=1, which="SA", tol=1e-12)[0][0]), size


def energies(names):
    print("\nground energies in the N-electron, S_z = 0 sector (Jordan-Wigner of from_integrals) against pyscf's FCI")
    for name in names:
        d = load(name)
        obs = tf.jordan_wigner(tf.from_integrals(d["one_body"], d["two_body"], d["constant"]))
        energy, size = sector_ground_energy(obs, int(d["n_electrons"]))
        fci = float(d["fci_energy"])
        print(f"  {name:<4} {obs.nbqbits:>2} qubits, sector of {size:>6} states: {energy:.12f}  FCI {fci:.12f}  "
              f"|difference| {abs(energy - fci):.1e}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--molecules", nargs="*", default=["H8", "H10", "H12"])
    parser.add_argument("--slow-up-to", default="H12", help="the largest chain openfermion's FermionOperator "
                        "route is timed on (it takes about 6 s and 0.5 GB at H12 here)")
    parser.add_argument("--no-memory", action="store_true")
    parser.add_argument("--no-energies", action="store_true")
    parser.add_argument("--memory-child", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.memory_child:
        memory_child(*args.memory_child)
        return
    found = peers()
    print(f"python {sys.version.split()[0]}; peers: {', '.join(sorted(found)) or 'none'}; "
          f"RAYON_NUM_THREADS={os.environ['RAYON_NUM_THREADS']}, OMP/OPENBLAS threads 1")
    for name in args.molecules:
        molecule_timings(name, found, ORDER.index(name) <= ORDER.index(args.slow_up_to))
    if "openfermion" in found:
        random_timings(found["openfermion"])
    if not args.no_memory:
        memory(args.molecules, found, args.slow_up_to)
    if not args.no_energies:
        energies([m for m in ("H8", "H10") if m in ORDER])


if __name__ == "__main__":
    main()

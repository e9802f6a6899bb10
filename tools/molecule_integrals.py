"""Writes the molecular fixtures of tolva.fermion's tests and benchmark: tests/data/molecules/NAME.npz.

Each holds the RHF molecular-orbital integrals pyscf gives for the molecule in the sto-3g basis:
``constant`` (the nuclear repulsion), ``one_body`` (h_pq, spatial orbitals), ``two_body`` ((pq|rs),
chemists' notation, 4-index), ``n_electrons`` and ``fci_energy`` (pyscf's FCI ground energy, nuclear
repulsion included; NaN where it was not computed). Needs pyscf (pip install tolva-observable[chem]).

    python tools/molecule_integrals.py [NAME ...]

Geometries (angstrom): H2 bond 0.7414; LiH bond 1.5949; H2O O-H 0.9584 at 104.45 degrees; hydrogen
chains H4 .. H12 linear, 1.0 apart.
"""
import math
import os
import sys
import time

import numpy as np


def _chain(k, spacing=1.0):
    return "; ".join(f"H 0 0 {i * spacing:.6f}" for i in range(k))


def _water():
    r, angle = 0.9584, math.radians(104.45)
    return f"O 0 0 0; H {r:.6f} 0 0; H {r * math.cos(angle):.6f} {r * math.sin(angle):.6f} 0"


GEOMETRIES = {
    "H2": "H 0 0 0; H 0 0 0.7414",
    "LiH": "Li 0 0 0; H 0 0 1.5949",
    "H2O": _water(),
    **{f"H{k}": _chain(k) for k in (4, 6, 8, 10, 12)},
}
NO_FCI: set = set()


def integrals(name):
    from pyscf import ao2mo, fci, gto, scf

    mol = gto.M(atom=GEOMETRIES[name], basis="sto-3g", unit="angstrom", verbose=0)
    mf = scf.RHF(mol)
    mf.conv_tol = 1e-12
    mf.kernel()
    mo = mf.mo_coeff
    norb = mo.shape[1]
    h1 = mo.T @ mf.get_hcore() @ mo
    eri = ao2mo.restore(1, ao2mo.full(mol, mo), norb)
    energy = float("nan")
    if name not in NO_FCI:
        solver = fci.FCI(mf)
        solver.conv_tol = 1e-12
        energy = float(solver.kernel()[0])
    return dict(constant=float(mol.energy_nuc()), one_body=h1, two_body=eri, n_electrons=int(mol.nelectron),
                fci_energy=energy)


def main(names):
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "molecules")
    os.makedirs(out, exist_ok=True)
    for name in names or GEOMETRIES:
        start = time.perf_counter()
        data = integrals(name)
        np.savez_compressed(os.path.join(out, f"{name}.npz"), **data)
        print(f"{name}: {data['one_body'].shape[0]} orbitals, {data['n_electrons']} electrons, "
              f"FCI {data['fci_energy']:.12f} ({time.perf_counter() - start:.1f} s)")


if __name__ == "__main__":
    main(sys.argv[1:])

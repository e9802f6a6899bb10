"""tolva: qubit observables (Pauli terms, observables, Ising problems) and their framework."""

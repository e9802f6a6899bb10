# src/tolva/core/__init__.py: the core package and its time-dependent schedules.
"""Core of tolva: ``Schedule``, a time-dependent drive of observables.

Importing this package loads nothing else (no numpy, no observable extension),
so the extension can import ``Schedule`` from here at the moment it needs it.
"""

__all__ = ["Schedule"]


class Schedule:
    """A time-dependent Hamiltonian: the sum of ``coefficient(t) * observable`` over ``drive``.

    ``drive`` is a list of ``(coefficient, observable)`` pairs, a coefficient being a
    number or an expression of the time variable named ``tname``; ``tmax`` is the
    duration (None when open). The observables are held as given, not copied.

    >>> Schedule(drive=[(1.0, "H")], tmax=10)
    Schedule(drive=[(1.0, 'H')], tname='t', tmax=10)
    """

    def __init__(self, drive=None, tname="t", tmax=None):
        pairs = []
        for pair in drive or ():
            try:
                coefficient, observable = pair
            except (TypeError, ValueError):
                raise ValueError(f"a drive entry must be a (coefficient, observable) pair, not {pair!r}") from None
            pairs.append((coefficient, observable))
        self.drive = pairs
        self.tname = tname
        self.tmax = tmax

    def __repr__(self):
        return f"Schedule(drive={self.drive!r}, tname={self.tname!r}, tmax={self.tmax!r})"

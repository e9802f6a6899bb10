"""The suite runs twice in `make test`: as loaded, and with TOLVA_LITERAL=1, every fast path turned off, so
the literal algorithms pass the very same tests."""
import os

if os.environ.get("TOLVA_LITERAL") == "1":
    from tolva.core.wrappers import fast_paths

    fast_paths.force_literal(True)

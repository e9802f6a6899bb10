"""Fuzzing in the suite: odd arguments to every entry point, and mutated payloads to every loader.

Each campaign runs in a child interpreter (fuzz_harness), deterministic for its seed, so a crash or a
stall fails here with the seed, the case and its input instead of ending the test run. The faults the
campaigns steer around are listed in known_faults.KNOWN_FAULTS; each has a script that runs here as an
expected failure until it is mended.
"""
import os
import sys
import textwrap

import pytest

from fuzz_harness import COMPLETE, HERE, check_campaign, run_child, under_sanitizer
from known_faults import KNOWN_FAULTS, REPROS

# Cases per campaign: about 40 s for the six on one core; a sanitizer build runs a quarter of them, and
# TOLVA_FUZZ_SCALE=k a k-th (CI runs the full campaigns once, on the default interpreter).
SCALE = (4 if under_sanitizer() else 1) * max(1, int(os.environ.get("TOLVA_FUZZ_SCALE", "1")))
CALL_CASES = 5000 // SCALE
BYTE_CASES = 16000 // SCALE


@pytest.mark.parametrize("mode, flags, seed", [("fast", [], 11), ("literal", [], 12), ("rebound", [], 13),
                                               ("fast", ["-O"], 14)], ids=["fast", "literal", "rebound", "optimised"])
def test_every_entry_point_survives_odd_arguments(mode, flags, seed, tmp_path):
    # "rebound": late-bound names replaced by odd or reference stand-ins; "optimised": assertions off
    out = check_campaign("fuzz_calls.py", seed, CALL_CASES, tmp_path, extra=["--mode", mode], flags=flags)
    assert f"{COMPLETE} {CALL_CASES}" in out


@pytest.mark.parametrize("mode, seed", [("fast", 21), ("pure", 22)], ids=["accelerated", "pure-python"])
def test_mutated_payloads_load_or_raise_value_error(mode, seed, tmp_path):
    out = check_campaign("fuzz_bytes.py", seed, BYTE_CASES, tmp_path, extra=["--mode", mode])
    assert f"{COMPLETE} {BYTE_CASES}" in out


@pytest.mark.parametrize("name", [
    pytest.param(name, marks=pytest.mark.xfail(strict=False, reason=KNOWN_FAULTS[name]))
    if name in KNOWN_FAULTS else name
    for name in REPROS])
def test_known_fault_is_mended(name, tmp_path):
    script = tmp_path / "repro.py"
    # A mended fault answers at once: five seconds is the watchdog of a stall.
    script.write_text(f"import sys, faulthandler\nsys.path.insert(0, {HERE!r})\nfrom fuzz_harness import child_setup\n"
                      f"child_setup(gigabytes=1.5)\nfaulthandler.dump_traceback_later(5, exit=True)\n"
                      f"{REPROS[name]}\nprint('mended')\n")
    code, out, err, _ = run_child(str(script), [], tmp_path, timeout=30)
    assert code == 0 and "mended" in out, f"{name}: exit {code}\n{err[-3000:]}"


def test_a_crash_in_a_campaign_fails_with_its_case(tmp_path):
    # The net itself: a child that dies mid-campaign must be reported with the case it was in.
    script = tmp_path / "fuzz_crash.py"
    script.write_text(textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {HERE!r})
        from fuzz_harness import Progress, child_setup
        child_setup(gigabytes=1)
        import ctypes
        options = dict(zip(sys.argv[3::2], sys.argv[4::2]))
        if "--show" in options:
            print("input of case", options["--show"])
            sys.exit(0)
        progress = Progress(options["--progress"], stall_seconds=30)
        for case in range(int(sys.argv[2])):
            progress.at(case)
            if case == 7:
                ctypes.string_at(0)
    """))
    with pytest.raises(AssertionError) as info:
        check_campaign(str(script), 5, 10, tmp_path)
    message = str(info.value)
    # Under a sanitizer its own report follows faulthandler's and may push it out of the kept tail.
    crash_reported = "Segmentation fault" in message or "AddressSanitizer: SEGV" in message
    assert "after case 7" in message and "input of case 7" in message and crash_reported
    assert f"{sys.executable} " in message and "--only 7" in message

"""The test command's count of skips (scripts/skip_report.py): a case may skip only for a missing tool,
library or system feature, named first in its reason; any other skip fails the stage."""
import subprocess
import sys
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "skip_report.py"


def gtest_case(name, reason):
    """A ctest JUnit case whose GoogleTest output skipped with `reason`."""
    out = (f"[ RUN      ] {name}\n/src/test.cpp:57: Skipped\n{reason}\n\n"
           f"[  SKIPPED ] {name} (0 ms)\n")
    return (f'<testcase name="{name}" classname="{name}" status="notrun">'
            f'<skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/><system-out>{out}</system-out></testcase>')


def pytest_case(name, reason):
    return (f'<testcase classname="tests.python.x" name="{name}">'
            f'<skipped type="pytest.skip" message="{reason}">tests/python/x.py:3: {reason}</skipped></testcase>')


PASSED = '<testcase name="Ok.Case" classname="Ok.Case" status="run"/>'
# A case past its time limit, as ctest and pytest-timeout report it.
CTEST_TIMEOUT = ('<testcase name="Render.Deadlock" classname="Render.Deadlock" status="fail">'
                 '<failure message="Timeout"/>'
                 '<system-out>[ RUN      ] Render.Deadlock\n</system-out></testcase>')
PYTEST_TIMEOUT = ('<testcase classname="tests.python.test_x" name="test_hangs[a]">'
                  '<failure message="Failed: Timeout (&gt;120.0s) from pytest-timeout.">'
                  '&gt; time.sleep(600)\nE   Failed: Timeout</failure></testcase>')


@pytest.mark.parametrize("cases, status, line", [
    ([PASSED], 0, "L: 1 cases, 0 skipped"),
    ([PASSED, gtest_case("Kernels/Sha256LanesTest.Lengths/Avx512x16",
                         "missing system feature: AVX-512F and AVX-512BW"),
      gtest_case("Kernels/Sha256LanesTest.Lengths/Avx512", "missing system feature: AVX-512F and AVX-512VL"),
      pytest_case("test_grib", "missing tool: ecCodes grib_set")],
     0, "L: 4 cases, 3 skipped: 2 for a missing system feature (missing system feature: AVX-512F and "
        "AVX-512BW; missing system feature: AVX-512F and AVX-512VL), 1 for a missing tool (missing tool: "
        "ecCodes grib_set)"),
    ([pytest_case("test_h5", "could not import 'h5py': No module named 'h5py'")],
     0, "L: 1 cases, 1 skipped: 1 for a missing library (could not import 'h5py': No module named 'h5py')"),
    # Test data not found, or a cause not named first: the stage fails.
    ([gtest_case("Real.Maps", "shared test data not found")], 1,
     "L: 1 cases, 1 skipped; 1 skipped for no allowed cause (test data?): Real.Maps "
     "(shared test data not found)"),
    ([gtest_case("Kernels/K.Avx2", "the processor cannot run this kernel (missing system feature: AVX2)")], 1,
     "L: 1 cases, 1 skipped; 1 skipped for no allowed cause (test data?): Kernels/K.Avx2 "
     "(the processor cannot run this kernel (missing system feature: AVX2))"),
    # A failed case is named with its message; the runner's status fails the stage, not this count.
    ([PASSED, CTEST_TIMEOUT, PYTEST_TIMEOUT], 0,
     "L: 3 cases, 0 skipped; 2 failed: Render.Deadlock (Timeout); tests.python.test_x.test_hangs[a] "
     "(Failed: Timeout (>120.0s) from pytest-timeout.)"),
])
def test_skips_are_counted_by_cause(tmp_path, cases, status, line):
    report = tmp_path / "report.xml"
    report.write_text(f'<testsuite name="L">{"".join(cases)}</testsuite>', encoding="utf-8")
    done = subprocess.run([sys.executable, str(SCRIPT), "L", str(report)], capture_output=True, text=True,
                          check=False)
    assert (done.returncode, done.stdout.strip()) == (status, line)

#!/usr/bin/env python3
"""Counts the cases of a test run (a JUnit report of ctest or pytest) and their skips by cause, and
names the cases that failed.

    skip_report.py LABEL REPORT.xml

A case may skip only because this machine lacks something the test cannot do without, and its reason
says what first: "missing tool: ...", "missing library: ..." (pytest's importorskip says "could not
import ..."), or "missing system feature: ...". Any other skip -- test data not found above all --
is a failure: the line names each such case, and the exit status is 1. A failed case (one past its
time limit too: ctest says "Timeout", pytest-timeout "Timeout (>N s)") is named with the first line
of its message; the runner's own status fails the stage.
"""
import sys
import xml.etree.ElementTree as ET

CAUSES = (("missing tool:", "tool"), ("missing library:", "library"), ("could not import", "library"),
          ("missing system feature:", "system feature"))


def gtest_reason(output):
    """The message of a GoogleTest skip: the lines between "<file>:<line>: Skipped" and "[  SKIPPED ]"."""
    lines = (output or "").splitlines()
    for i, line in enumerate(lines):
        if line.endswith(": Skipped"):
            kept = []
            for rest in lines[i + 1:]:
                if rest.startswith("[  SKIPPED ]"):
                    break
                kept.append(rest)
            return " ".join(k.strip() for k in kept if k.strip())
    return ""


def reason_of(case):
    skipped = case.find("skipped")
    if skipped is None:
        return None
    message = skipped.get("message") or ""
    if message == "SKIP_REGULAR_EXPRESSION_MATCHED" or not message:
        # ctest: the reason is in the test's own output.
        message = gtest_reason(case.findtext("system-out")) or (skipped.text or "").strip()
    # pytest's skip reasons may carry a location prefix ("file.py:12: reason").
    if message.startswith(("/", "tests/")) and ": " in message:
        message = message.split(": ", 1)[1]
    return message.strip()


def name_of(case):
    """ctest repeats the case's name as its class; pytest's class is the test file."""
    classname, name = case.get("classname"), case.get("name")
    return name if classname == name else ".".join(filter(None, (classname, name)))


def failure_of(case):
    """The first line of a failed case's message (at most 120 characters), or None if it did not fail."""
    failed = case.find("failure")
    if failed is None:
        failed = case.find("error")
    if failed is None:
        return None
    message = (failed.get("message") or failed.text or "failed").strip().splitlines()
    message = message[0] if message else "failed"
    return message if len(message) <= 120 else message[:117] + "..."


def main():
    label, report = sys.argv[1], sys.argv[2]
    root = ET.parse(report).getroot()
    cases = list(root.iter("testcase"))
    by_cause = {}
    unexplained = []
    failed = []
    for case in cases:
        failure = failure_of(case)
        if failure is not None:
            failed.append(f"{name_of(case)} ({failure})")
        reason = reason_of(case)
        if reason is None:
            continue
        cause = next((c for prefix, c in CAUSES if reason.startswith(prefix)), None)
        name = name_of(case)
        if cause is None:
            unexplained.append(f"{name} ({reason or 'no reason given'})")
        else:
            by_cause.setdefault(cause, []).append(reason)
    skipped = sum(len(v) for v in by_cause.values()) + len(unexplained)
    parts = []
    for cause, reasons in sorted(by_cause.items()):
        kinds = sorted(set(reasons))
        parts.append(f"{len(reasons)} for a missing {cause} ({'; '.join(kinds)})")
    line = f"{label}: {len(cases)} cases, {skipped} skipped"
    if parts:
        line += ": " + ", ".join(parts)
    if unexplained:
        line += f"; {len(unexplained)} skipped for no allowed cause (test data?): " + "; ".join(unexplained)
    if failed:
        line += f"; {len(failed)} failed: " + "; ".join(failed)
    print(line)
    return 1 if unexplained else 0


if __name__ == "__main__":
    sys.exit(main())

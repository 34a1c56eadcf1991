"""Runs pytest on one test file for CTest.

Exit status: pytest's, except that a file whose tests were all skipped (or
that collected none, pytest's status 5) prints a line starting
"SKIPPED-ALL" with the reasons, which CTest reports as skipped, and exits 0.
"""

import sys

import pytest


class Outcomes:
    def __init__(self):
        self.ran = 0
        self.skipped = []

    def pytest_runtest_logreport(self, report):
        if report.skipped:
            reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else str(report.longrepr)
            self.skipped.append(reason)
        elif report.when == "call":
            self.ran += 1

    def pytest_collectreport(self, report):
        if report.skipped:
            reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else str(report.longrepr)
            self.skipped.append(reason)


def main(argv):
    outcomes = Outcomes()
    status = pytest.main(["-v", "-rs", "-p", "no:cacheprovider", *argv], plugins=[outcomes])
    if status == 5 or (status == 0 and outcomes.ran == 0):
        reasons = "; ".join(sorted(set(outcomes.skipped))) or "no tests collected"
        print(f"SKIPPED-ALL: {reasons}")
        return 0
    return int(status)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

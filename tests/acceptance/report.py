"""``make acceptance``: every example, slow ones included, one line each; the exit status
is 1 when any figure misses its expected value or a run fails."""

import os
import sys
import traceback

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

from tests.acceptance._run import line, run_case  # noqa: E402
from tests.acceptance.cases import CASES  # noqa: E402


def main(argv):
    wanted = {int(a) for a in argv}  # example numbers (index + 1); none: all of them
    failed = 0
    for case in CASES:
        if wanted and case.index + 1 not in wanted:
            continue
        try:
            out = line(case, *run_case(case))
        except Exception as e:  # a run that fails is reported and the others still run
            out = f"{case.index + 1:2d} ERROR {type(e).__name__}: {str(e).splitlines()[0] if str(e) else ''}"
            traceback.print_exc(file=sys.stderr)
        failed += not out.rstrip().endswith(("OK",)) and "skipped:" not in out
        print(out, flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

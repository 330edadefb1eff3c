"""``python -m qorvane.benchmark [--quick] [--gui] [--json PATH]``: solver and window timings."""

import sys

from qorvane._benchmark import main

if __name__ == "__main__":
    sys.exit(main())

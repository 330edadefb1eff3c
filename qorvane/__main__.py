"""``python -m qorvane [options] [script [args]]``: the terminal console."""

import sys

from qorvane.console import main

if __name__ == "__main__":
    sys.exit(main())

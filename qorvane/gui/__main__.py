"""``python -m qorvane.gui [project] [options]``: the window program."""

import sys

from qorvane.gui.start import run

if __name__ == "__main__":
    sys.exit(run())

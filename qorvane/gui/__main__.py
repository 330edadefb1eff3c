"""``python -m qorvane.gui [project] [options]``: the window program."""

import sys

from qorvane.gui.start import run

sys.exit(run())

"""``python -m qorvane [options] [script [args]]``: the terminal console."""

import sys

from qorvane.console import main

sys.exit(main())

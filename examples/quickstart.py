"""Quick start: load the solver library and report what it offers.

Run with ``make run``. Output files go to ``QORVANE_OUT`` (default: the
current folder).
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import qorvane._core as core  # noqa: E402


def main():
    print(f"Qorvane solver library {core.__version__}")
    names = [n for n in dir(core) if not n.startswith("_")]
    print("Available:", ", ".join(names) if names else "(no solver classes yet)")


if __name__ == "__main__":
    main()

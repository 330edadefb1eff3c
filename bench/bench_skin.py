"""The image theme: one full installation (every element image painted at
four times its size, reduced, converted to a Tk photo and registered),
against the same number of images painted with plain Pillow calls (one
supersampled rounded rectangle reduced with Lanczos, no blur, no layers).

Usage: /usr/bin/python3 bench/bench_skin.py [--build DIR] [--quick]

Needs a display (run under xvfb-run). The plain painting runs in a process
of its own, in turn with each installation. Reports the best time of each over
the repeats and their ratio; the goal is an installation under 1 s.
"""

import argparse
import json
import os
import subprocess
import sys
import time

import _skip

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
GOAL = 1.0


def plain_paint(sizes):
    from PIL import Image, ImageDraw
    for w, h in sizes:
        img = Image.new("RGB", (w * 4, h * 4), (240, 240, 240))
        ImageDraw.Draw(img).rounded_rectangle([0, 0, w * 4 - 1, h * 4 - 1], 32, fill=(40, 90, 200))
        img.resize((w, h), Image.LANCZOS)


def plain_child(sizes):
    """Seconds of ``plain_paint(sizes)`` in a process of its own."""
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--plain", json.dumps(sizes)],
                         capture_output=True, text=True, check=True).stdout
    return float(out.split()[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default="")
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--plain", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.plain:
        sizes = json.loads(args.plain)
        # Pillow loaded before the clock, as the window has it loaded
        __import__("PIL.ImageDraw")
        t = time.perf_counter()
        plain_paint(sizes)
        print(time.perf_counter() - t)
        return 0
    import tkinter as tk
    try:
        root = tk.Tk()
    except tk.TclError:
        return _skip.not_checked("no display")
    from qorvane.gui import skin
    from qorvane.gui.look import apply_look
    repeats = 2 if args.quick else 5
    best, base, sizes = float("inf"), float("inf"), []
    for i in range(repeats):
        # the installation here, the plain painting in a process of its own, in turn
        t = time.perf_counter()
        apply_look(root, {"theme": ("dark", "light")[i % 2]})
        best = min(best, time.perf_counter() - t)
        sizes = [(p.width(), p.height()) for p in skin._KEEP[root.tk]]
        base = min(base, plain_child(sizes))
    root.destroy()
    if not sizes:
        # an installation that registered no image is fast and no installation
        print("the installation registered no element image: nothing timed")
        return 1
    print(f"{'images':>8} {'install s':>10} {'plain s':>9} {'ratio':>7}")
    print(f"{len(sizes):>8} {best:>10.3f} {base:>9.3f} {best / base:>7.1f}")
    print("goal: install under %.1f s: %s" % (GOAL, "met" if best < GOAL else "MISSED"))
    return 0 if best < GOAL else 1


if __name__ == "__main__":
    sys.exit(main())

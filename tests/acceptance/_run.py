"""Run one example through the pipeline and judge its figures (shared by the tests and
``make acceptance``)."""

import time

import numpy as np

from qorvane.gui.templates import TEMPLATES

from tests.acceptance import _pipeline


def run_case(case):
    """(status, figures, seconds, note): status "ok", "fail" or "skip"; figures a list of
    (check, figure or None)."""
    title, analysis, builder, _text = TEMPLATES[case.index]
    missing = _pipeline.missing_run(analysis)
    if missing:
        return "skip", [], 0.0, missing
    p = builder()
    t0 = time.perf_counter()
    result, mesh = _pipeline.solve(p)
    seconds = time.perf_counter() - t0
    figures = [(c, c.figure(result, mesh, p)) for c in case.checks]
    ok = all(c.passes(x) for c, x in figures)
    return ("ok" if ok else "fail"), figures, seconds, ""


def band(rel):
    """A relative tolerance as a percentage with the digits it needs (up to three
    significant ones, never rounded to zero): 2e-5 is "0.002%", 0.005 "0.5%"."""
    return np.format_float_positional(100 * rel, precision=3, unique=False, fractional=False,
                                      trim="-") + "%"


def digits(rel):
    """Significant digits that show a figure against a band of ``rel``: five, or
    enough that the last one is a tenth of the band or less."""
    return max(5, int(np.ceil(-np.log10(rel))) + 2) if rel > 0 else 5


def line(case, status, figures, seconds, note):
    """One line of the acceptance report."""
    title = TEMPLATES[case.index][0]
    head = f"{case.index + 1:2d} {title[:58]:58s}"
    if status == "skip":
        return f"{head}  skipped: {note}"
    parts = [f"{c.label} {x:.{digits(c.rel)}g} (expected {c.expected:.{digits(c.rel)}g} "
             f"\u00b1{band(c.rel)})" for c, x in figures]
    text = f"{head}  {'; '.join(parts)}  {seconds:6.1f} s  {status.upper()}"
    if status != "ok" and case.known:
        text += f"  (known: {case.known})"
    return text

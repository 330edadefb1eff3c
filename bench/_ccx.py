"""The thread count a CalculiX run actually took, as it prints it.

CalculiX reads its thread counts from OMP_NUM_THREADS and CCX_NPROC_*, but takes at most the
machine's processors (and prints "Using up to N cpu(s) for ..." for each threaded stage): a
row asked for on more threads than that would set ours on N threads against CalculiX on
fewer. ``check_threads`` refuses a run whose equation solver or stiffness stage ran on
another count than the row's."""

import re

TAKEN = re.compile(r"Using up to (\d+) cpu\(s\) for (spooles|the (?:a?symmetric) stiffness/mass contributions)")


def threads_taken(output):
    """The thread counts CalculiX's standard output ``output`` says its equation solver and
    stiffness stages took."""
    return {int(n) for n, _ in TAKEN.findall(output)}


def check_threads(output, threads):
    """RuntimeError unless CalculiX's run printed ``output`` took ``threads`` threads in each of
    those stages."""
    taken = threads_taken(output)
    if taken != {threads}:
        said = ", ".join(map(str, sorted(taken))) or "no count"
        raise RuntimeError(f"CalculiX ran on {said} thread(s), not the row's {threads} (it takes at most the "
                           "machine's processors): no ratio at unequal threads; ask for fewer threads")

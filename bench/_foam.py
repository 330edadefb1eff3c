"""An OpenFOAM command timed as its own process, as the benches time ours.

OpenFOAM's programs need its environment, which a shell gets by sourcing its bashrc
(about 15 ms: it starts a few programs of its own). Timing the whole shell would
count that set-up as the anchor's; ``timed`` reads the clocks in the shell itself,
right before and right after the command, so that its seconds are the command's
process alone (its start-up, mesh and fields read, included), as a timed run of
ours counts its own process from its start, and so is its processor time (user and
system, of the command and its children: the shell's ``times``).
"""

import re
import subprocess

MARK = "@@ foam command clocks"


def timed(rc, folder, command):
    """(standard output, wall seconds, processor seconds) of ``command`` run in ``folder``
    with the environment of OpenFOAM's bashrc ``rc``; RuntimeError with both outputs' ends
    where it fails."""
    script = (f". {rc} >/dev/null 2>&1; cd {folder} || exit 1; echo {MARK} >&2; times >&2; "
              f"s=$EPOCHREALTIME; {command}; status=$?; e=$EPOCHREALTIME; echo {MARK} $s $e >&2; times >&2; "
              "exit $status")
    proc = subprocess.run(["bash", "-c", script], capture_output=True, text=True)
    if proc.returncode != 0:
        raise RuntimeError(f"{command} failed in {folder}:\n{proc.stdout[-2000:]}\n{proc.stderr[-2000:]}")
    wall, cpu = clocks(proc.stderr)
    return proc.stdout, wall, cpu


def _minutes(text):
    m = re.fullmatch(r"(\d+)m(\d+[.,]\d+)s", text)
    return 60 * int(m.group(1)) + float(m.group(2).replace(",", "."))


def clocks(stderr):
    """(wall, processor seconds) of the command from the shell's marks on its standard error:
    each mark is followed by ``times``'s two lines (the shell's, then its children's)."""
    lines = stderr.splitlines()
    marks = [i for i, line in enumerate(lines) if line.startswith(MARK)]
    if len(marks) < 2 or marks[-1] + 2 >= len(lines):
        raise RuntimeError("the shell printed no clock readings around the command (bash 5 or later is needed)")

    def children(i):
        return sum(map(_minutes, lines[i + 2].split()))
    start, end = (float(v.replace(",", ".")) for v in lines[marks[-1]].split()[-2:])
    return end - start, children(marks[-1]) - children(marks[-2])

"""What a bench with goals prints and returns when it cannot run what they need.

One rule for every bench: a goal the bench could not check (no anchor, a failed run,
answers that differ) counts as missed; ``--quick`` judges the goals of the rows it runs as
a full run does, and names the rows it leaves out, whose goals it neither checks nor
counts as missed (a run without ``--quick`` checks them)."""


def not_checked(reason):
    """Say why the bench could not run and that its goals are left unchecked; the exit
    status for ``main`` to return (1: a goal not checked is not a goal met)."""
    print(f"{reason}: skipped, its goals not checked")
    return 1


def left_out(what):
    """Say that ``--quick`` leaves ``what`` out: its goals are not checked here, nor
    counted as missed."""
    print(f"--quick: {what} left out; the goals there are not checked (a run without --quick "
          "checks them)", flush=True)

"""The stop request of the meshing that the current thread runs.

``geometry.run_control`` sets it for a block; the Gmsh runs poll it, and the
steps around them that take long on a large mesh (the quality measure, the
boundary the view draws) call :func:`check` between blocks of cells. The
solver library calls :func:`check` too, about every 0.2 s of its long loops on
the calling thread (a structured mesh built, the cells of a large mesh copied
out): its computation ends with the :class:`GmshStopped` raised there. Without
a block in force :func:`check` does nothing."""

import threading

from . import _core

__all__ = ["GmshStopped", "ROWS", "blocks", "check"]


class GmshStopped(Exception):
    """Meshing ended by its caller's stop request (see ``geometry.run_control``):
    a Gmsh run killed, or a step after it left off between two blocks. Not a
    RuntimeError, so that no fallback meshing attempt takes it for a failed run
    and starts another."""


# the run_control block in force on the current thread (attribute "value")
CONTROL = threading.local()


def check():
    """Raise :class:`GmshStopped` when the current thread's ``run_control``
    asks to stop."""
    control = getattr(CONTROL, "value", None)
    if control is not None and control.stopped():
        raise GmshStopped("Meshing was stopped.")


#: Rows of a large mesh's arrays handled at a time by the steps that call
#: :func:`check` between blocks, so that a stop request is looked at every few
#: 10 ms; their results do not depend on it.
ROWS = 1 << 18


def blocks(n):
    """Slices of 0 .. n in blocks of ROWS, :func:`check` called before each."""
    for start in range(0, n, ROWS):
        check()
        yield slice(start, start + ROWS)


_core.set_stop_check(check)

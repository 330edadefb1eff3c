"""Helpers shared by the walk-throughs that drive a real window.

``Heartbeat`` measures how long the window's event loop is held by its own work:
the Tk thread's CPU time (``time.thread_time``) between two beats of a 50 ms
``after`` timer.  A loaded machine that makes the process wait for a processor
lengthens the wall-clock gaps but not this figure, so a bound on it holds on a
busy CI machine and still catches a callback that keeps the loop for a long time.

``close`` ends a window at the end of a walk: a solver process still running is
ended and every pending ``after`` callback is cancelled before the root is
destroyed, so that no timer fires into a destroyed interpreter; what the window kept out
of the collector's walks is then given back (``release_kept``).
"""

import gc
import time
import tkinter as tk

BEAT_MS = 50


class Heartbeat:
    """A 50 ms beat on the Tk loop of ``root``.

    Each beat for which ``counting()`` is true records the Tk thread's CPU time;
    ``cpu_gaps()`` gives the CPU seconds the thread spent between consecutive
    recorded beats.  ``count`` is the number of beats so far (recorded or not).
    """

    def __init__(self, root, counting=lambda: True):
        self.root, self.counting = root, counting
        self.cpu = []
        self.count = 0
        self._job = None
        self._beat()

    def _beat(self):
        self.count += 1
        if self.counting():
            self.cpu.append(time.thread_time())
        self._job = self.root.after(BEAT_MS, self._beat)

    def clear(self):
        """Forget the beats recorded so far."""
        self.cpu = []

    def stop(self):
        """Cancel the beat."""
        if self._job is not None:
            try:
                self.root.after_cancel(self._job)
            except tk.TclError:
                pass
            self._job = None

    def cpu_gaps(self):
        """CPU seconds of the Tk thread between consecutive recorded beats."""
        return [b - a for a, b in zip(self.cpu, self.cpu[1:])]

    def longest(self):
        """The longest of ``cpu_gaps()``, 0.0 with fewer than two beats."""
        return max(self.cpu_gaps(), default=0.0)


def started(monkeypatch):
    """The main window as the launcher's ``main`` builds it (no splash), handed to the
    caller in place of the main loop."""
    made = {}
    monkeypatch.setattr(tk.Misc, "mainloop", lambda root, n=0: None)
    from qorvane.gui import app as app_mod
    real_init = app_mod.App.__init__

    def init(self, *a, **kw):
        real_init(self, *a, **kw)
        made["app"] = self

    monkeypatch.setattr(app_mod.App, "__init__", init)
    from qorvane.gui.start import main
    assert main(["--no-splash"]) == 0
    return made["app"]


def cancel_pending(root):
    """Cancel every ``after`` and ``after_idle`` callback still waiting in ``root``'s
    interpreter; returns how many there were."""
    try:
        jobs = root.tk.splitlist(root.tk.call("after", "info"))
    except tk.TclError:
        return 0
    # Tcl's own cancel: ``after_cancel`` on the root would delete the callback's
    # command behind the back of the widget that made it, whose destroy then fails
    # ("can't delete Tcl command") and leaves the window standing as Tk's default root
    for job in jobs:
        try:
            root.tk.call("after", "cancel", job)
        except tk.TclError:
            pass
    return len(jobs)


def close(app):
    """End ``app``'s window: its live run ended, its timers cancelled, its root destroyed."""
    root = app.root
    try:
        runs = getattr(app, "runs", None)
        if runs is not None:
            runs.end()
    finally:
        cancel_pending(root)
        try:
            root.destroy()
        except tk.TclError:
            pass
        # callbacks that the teardown itself scheduled
        cancel_pending(root)
        release_kept()


def release_kept():
    """Give back to the collector what a destroyed window kept out of its walks (the
    launcher's start-up freeze, a large drawing's keep) and collect it. The program ends
    with its window, so it leaves them frozen; a test process making window after window
    would otherwise keep every one of them, and their cycles, until it ends."""
    from qorvane.gui import _background
    gc.unfreeze()
    _background._kept, _background._refreeze, _background._keep_after = None, False, False
    gc.collect()

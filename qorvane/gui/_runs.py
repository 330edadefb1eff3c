"""Solver runs of the main window: start, poll, stop, the run's messages and
the residual plot.

``Runs`` owns the solver process (``proc``), its message queue (``msgq``)
and stop event, the run's solve key and the mesh it solves on (``key``,
``mesh``), the residual rows of the current run and the plot that shows
them. A run is one project snapshot (the ``SolverJob``) solved in a spawned
process, or in the window's own thread with ``wait``; the process reports
``SolverMessage`` pairs (kind, data) through the queue, drained every 100 ms.
Its result goes to the session paired with the run's own mesh, so a run that
fails or is ended leaves the last result with the mesh it was solved on; a
flow or multibody run stopped by the user brings its partial solution, which
the status line calls stopped (the record's "stopped").
Everything else a run touches is reached through ``app``: the project, mesh
and result (``app.session``), meshing first (``app.mesher``), the result
display (``app.results``), and the panels and status line of the window.
"""

import copy
import time
import tkinter as tk
from tkinter import messagebox, ttk

from qorvane.gui import i18n, runner, widgets
from qorvane.gui.i18n import N_, tr
from qorvane.gui.panels import SolvePanel
from qorvane.gui.project import ANALYSIS_LABEL
from qorvane.gui.widgets import PAL

#: Residual plot curve colours (continuity, momentum, energy): hues far apart that
#: read on the light and the dark panel alike, whatever the accent.
RESIDUAL_COLOURS = ("#3C8DDC", "#D9822B", "#3FA45B", "#A05CC8")

#: Messages one poll handles at most before the Tk loop gets its turn again,
#: the work in seconds after which it stops early, and the pause before the
#: next slice (milliseconds; enough for input events and idle drawing).
POLL_BATCH = 50
POLL_SECONDS = 0.05
POLL_NEXT_MS = 10

#: Shortest time in seconds between two drawings of the residual plot.
RESIDUAL_PERIOD = 0.3


def is_alive(proc):
    """True while the process ``proc`` (or None) runs."""
    try:
        return proc is not None and proc.is_alive()
    except ValueError:  # a process object already closed
        return False


# the signals the system ends a process with when it runs out of memory (the kernel's and
# systemd-oomd's SIGKILL, a service manager's SIGTERM)
_KILL_SIGNALS = ("SIGKILL", "SIGTERM")


def _signal_name(code):
    """"SIGKILL" for the exit code -9 of a process ended by a signal."""
    import signal
    try:
        return signal.Signals(-code).name
    except ValueError:
        return str(-code)


def _solver_entry():
    """The solver process's entry point (looked up at each start, so that a
    test can put another module-level function in its place)."""
    return runner.worker


def _is_solve_panel(panel):
    return isinstance(panel, SolvePanel)


class Runs:
    """The solver runs of the window ``app``: one at a time."""

    def __init__(self, app):
        self.app = app
        self.proc = None
        #: The run's last message, read in one turn of the loop and handled in the next.
        self._held = None
        self.msgq = None
        self.stop_event = None
        self.stopping = False
        self.key = None
        self.mesh = None
        self.residuals = []
        self.drawn = 0.0
        self.fig = None
        self.canvas = None
        self._draw_job = None
        self._look = None

    def alive(self):
        """True while a solver process runs."""
        return is_alive(self.proc)

    def session_changed(self, change):
        """A new study has no residuals."""
        if change == "load":
            self.clear_residuals()

    # -- start, poll, stop ----------------------------------------------------

    def start(self, wait=False, left=False):
        """Run the solver on the current project in a spawned process (in the
        window's own thread with ``wait``); meshes first when the mesh is
        missing or out of date. Nothing starts while a run or mesh goes on, or while a
        file to be opened or imported is read (the project shown is about to change).
        ``left``: the user was already asked whether the feature or sketch being edited
        may be left (the run going on once its mesh is made)."""
        app = self.app
        if self.alive() or app.mesher.running or app.geometry_files.probing is not None:
            return
        # a feature or sketch open in the Design workspace is in no design until its OK:
        # the run would mesh the part without what its form shows
        if not left and not app.document.leave_editing():
            return
        if not app.document.fields_taken(tr("Solve")):
            return
        session = app.session
        if session.mesh is None or session.mesh_stale():
            app.log(tr("The mesh is missing or out of date; meshing first."))

            def meshed():
                # the step's view and lists are of the old mesh: shown anew for the run
                if app.step != "geometry":
                    app.show_step(app.step, save=False)
                # the mesh was made of the design without the form's edits, as the user
                # chose: asked again, a No would only stop the run after its mesh
                self.start(wait=wait, left=True)
            app.mesher.generate(then=meshed, wait=wait)
            return
        problems = runner.solve_problems(session.project, list(session.mesh.sets))
        if problems:
            messagebox.showwarning(tr("Solve"), tr("Please fix these first:") + "\n\n- "
                                   + "\n- ".join(problems), parent=app.root)
            return
        job = self.job()
        key = session.project_solve_key()
        spec = session.mesh_spec
        self.key, self.mesh = key, session.mesh
        self.residuals = []
        self.draw_residuals(force=True)
        app.set_status(N_("Solving ..."))
        app.log(tr("Solving: {what} ...").format(what=tr(ANALYSIS_LABEL[job["analysis"]])))
        if job["analysis"] == "cfd" and (job.get("solver") or {}).get("steady", True):
            app.toggle_bottom(True, 1)
        elif app.bottom_shown():
            app.bottom.select(0)
        if wait:
            def emit(kind, data):
                self.handle(kind, data, key)
            try:
                result = runner.solve(job, spec, emit, mesh=session.mesh)
                self.handle("done", result, key)
            except Exception as e:  # the run's own sentence, reported as its end
                self.handle("error", str(e), key)
            return
        import multiprocessing
        ctx = multiprocessing.get_context("spawn")
        try:
            self.msgq, self.stop_event = ctx.Queue(), ctx.Event()
            proc = ctx.Process(target=_solver_entry(),
                               args=(job, spec, self.msgq, self.stop_event),
                               daemon=True)
            proc.start()
        except (OSError, RuntimeError, ValueError, TypeError, AttributeError) as e:
            # No process left, or a job the spawn cannot pickle (TypeError,
            # AttributeError): the run ends with the reason.
            self.proc = None
            self.handle("error", tr("The solver process could not be started: {e}")
                        .format(e=e), key)
            app.sync_running()
            return
        self.proc = proc
        self._held = None
        app.sync_running()
        app.draw_rail()
        app.root.after(100, self.poll)

    def job(self):
        """The ``SolverJob``: a deep copy of the project with the display
        language and units of the window."""
        job = copy.deepcopy(self.app.document.project)
        job["_display"] = {"language": i18n.language(), "units": dict(widgets.units().units)}
        return job

    def poll(self):
        """Handle the run's messages in slices: at most ``POLL_BATCH`` of them
        (and ``POLL_SECONDS`` of work) per call, the next slice after the Tk
        loop has had its turn, so that a run that reports faster than the
        window draws never holds the window; notice a process that ended
        without a last message, and end the run."""
        import queue as queue_mod
        app = self.app
        proc, key = self.proc, self.key
        if proc is None:
            return
        ended = more = False
        start = time.monotonic()
        handled = 0
        held, self._held = self._held, None
        try:
            while True:
                if not ended and (handled >= POLL_BATCH
                                  or time.monotonic() - start > POLL_SECONDS):
                    more = True
                    break
                if held is not None:
                    (kind, data), held = held, None
                else:
                    try:
                        kind, data = self.msgq.get_nowait()
                    except queue_mod.Empty:
                        break
                    if kind == "done" and (handled or time.monotonic() - start > POLL_SECONDS):
                        # the result is shown in a turn of its own: reading a large one
                        # took 0.15 s, showing it as long again
                        self._held = (kind, data)
                        more = True
                        break
                self.handle(kind, data, key)
                handled += 1
                if kind in ("done", "error"):
                    ended = True
        except (EOFError, OSError) as e:
            if not ended:
                self.handle("error", tr("The solver's messages could not be read: {e}")
                            .format(e=e), key)
            ended = True
        if not ended:
            if more:
                app.root.after(POLL_NEXT_MS, self.poll)
                return
            if proc.is_alive() or not self.msgq.empty():
                app.root.after(100, self.poll)
                return
            code = proc.exitcode
            if self.stopping:
                text = tr("The solver stopped.")
            elif isinstance(code, int) and code < 0 and _signal_name(code) in _KILL_SIGNALS:
                # a kill nobody asked for: what the system does when memory runs out
                text = tr("The solver process ended unexpectedly (signal {signal}): the computer "
                          "may have run out of memory. Close other programs or use a coarser "
                          "mesh, then solve again.").format(signal=_signal_name(code))
            else:
                # a crash (SIGSEGV and the like) is no lack of memory: it is named as it is
                shown = code
                if isinstance(code, int) and code < 0:
                    shown = f"{code}, {_signal_name(code)}"
                text = tr("The solver process ended unexpectedly (exit code {code}).").format(
                    code=shown)
            self.handle("error", text, key)
        self.proc = None
        self.stopping = False
        app.sync_running()
        app.draw_rail()

    def stop(self):
        """Ask the live run to stop: a flow run ends after its current
        iteration (terminated after 8 s), any other run is terminated; while
        the mesh is made, the meshing stops instead (the former mesh stays), and
        while a file to import is probed, the probe."""
        app = self.app
        proc = self.proc
        if app.mesher.running:
            app.mesher.stop()
            return
        if app.geometry_files.probing is not None:
            app.geometry_files.stop_probe()
            return
        if not is_alive(proc):
            return
        self.stopping = True
        if app.document.project.get("analysis") == "cfd" and self.stop_event is not None:
            self.stop_event.set()
            app.log(tr("Stopping after the current iteration; the partial solution will be "
                       "shown."))
            app.root.after(8000, lambda: proc.terminate() if is_alive(proc) else None)
        else:
            # the run's end says "The solver stopped."
            proc.terminate()

    def end(self):
        """End the live process at once (the window closes)."""
        proc = self.proc
        if not is_alive(proc):
            return
        proc.terminate()
        proc.join(2)
        if proc.is_alive():
            proc.kill()
            proc.join(2)

    # -- the run's messages ------------------------------------------------------

    def handle(self, kind, data, key):
        """Apply one ``SolverMessage`` (kind, data) of the run with solve key ``key``."""
        app = self.app
        if kind == "log":
            app.log(data)
        elif kind == "residual":
            self.residuals.append(tuple(float(v) for v in data))
            self.draw_residuals()
        elif kind == "progress":
            bar = getattr(app.panel, "progress", None) if _is_solve_panel(app.panel) else None
            if bar is not None:
                try:
                    bar.configure(mode="determinate", maximum=1.0, value=float(data))
                except tk.TclError:
                    pass
        elif kind == "done":
            try:
                self._take_result(data, key)
            except Exception as e:  # a fault of the display must still end the run
                self._result_failed(e)
        elif kind == "error":
            text = str(data)
            # a probe value of the former result says nothing about this run
            app.hint("")
            app.set_status(N_("Stopped.") if self.stopping else N_("Solve failed."))
            app.log(text, "err")
            if not self.stopping and text != tr("The solver stopped."):
                messagebox.showerror(tr("Solve"), text[-2500:], parent=app.root)
        app.update_status()

    def _take_result(self, data, key):
        """Keep the run's result, on the mesh the run solved on, and show it
        in the Results step, unless a feature or sketch is being edited in the Design
        workspace (the result is in the Results step when the user goes there)."""
        app = self.app
        app.session.take_result(data, self.mesh, key)
        rows = data.get("residuals") if isinstance(data, dict) else None
        if rows is not None and len(rows) > 0:
            self.residuals = [tuple(float(v) for v in row) for row in rows]
            self.draw_residuals(force=True)
        warned = [str(w) for w in data.get("warnings") or []]
        elapsed = float(data.get("elapsed", 0))
        if data.get("stopped"):
            app.set_status(N_("Stopped after {t:.1f} s; the partial solution is shown."),
                           t=elapsed)
        elif warned:
            app.set_status(N_("Solved in {t:.1f} s, with warnings (see the messages)."),
                           t=elapsed)
        else:
            app.set_status(N_("Solved in {t:.1f} s."), t=elapsed)
        if warned:
            # the messages in sight before the warnings join them at the end; the view
            # shows the result next, so the old picture is not drawn again at its new size
            with app.viewer.replaced():
                app.toggle_bottom(True, 0)
        app.log(tr("Results ready."), "ok")
        for text in warned:
            app.log(text, "warn")
        if warned:
            # a log pane just shown takes its size once Tk has laid it out
            app.root.after_idle(lambda: app.msg.see("end"))
        if app.workspaces.editing():
            # the result waits in its step: showing it would drop the edit
            app.update_status()
            return
        app.show_step("results")

    def _result_failed(self, e):
        """The run ended with a result that could not be shown: say so in the
        status line, the log and a box; the traceback goes to standard error."""
        import traceback
        app = self.app
        traceback.print_exc()
        text = tr("The solver finished, but its result could not be shown ({kind}: {e}).") \
            .format(kind=type(e).__name__, e=e)
        app.set_status(N_("Showing the result failed."))
        app.log(text, "err")
        messagebox.showerror(tr("Solve"), text, parent=app.root)

    # -- residual plot -------------------------------------------------------------

    def build_plot(self, parent):
        """Make the residual plot in a new frame of ``parent`` and return the frame."""
        from matplotlib.backends.backend_tkagg import FigureCanvasTkAgg
        from matplotlib.figure import Figure
        res = ttk.Frame(parent, style="Panel.TFrame")
        self._cancel_draw()
        self._look = None
        self.fig = Figure(figsize=(6, 1.8), dpi=100, facecolor=PAL["panel"])
        self.canvas = FigureCanvasTkAgg(self.fig, master=res)
        self.canvas.get_tk_widget().pack(fill="both", expand=True)
        return res

    def warm_plot(self):
        """Make Matplotlib's mathtext parser and load its fonts (about 20 ms, once per
        process) while the window is idle: the log axis of the first residual plot lays
        its tick labels out with it, in the callback that takes the run's first row."""
        from matplotlib import mathtext
        from matplotlib.font_manager import FontProperties
        mathtext.MathTextParser("agg").parse(r"$\mathdefault{10^{0}}$", dpi=self.fig.dpi,
                                             prop=FontProperties(size=8))

    def clear_residuals(self):
        """Forget the rows of the former run and show the empty plot."""
        self.residuals = []
        self.draw_residuals(force=True)

    def draw_residuals(self, force=False):
        """Bring the residual plot of steady flow runs up to date with
        ``residuals``: at once with ``force``, otherwise by a timer at most
        every ``RESIDUAL_PERIOD`` seconds, which then shows every row that
        came since the last drawing. The figure is made anew only when what
        it shows changes (no rows and rows, the energy curve, the palette or
        the language); otherwise the curves take the new rows. The canvas
        paints when the Tk loop is next idle."""
        if force:
            self._cancel_draw()
            self._draw_now()
            return
        if self._draw_job is not None or self.fig is None:
            return
        wait = max(0.0, RESIDUAL_PERIOD - (time.time() - self.drawn))
        try:
            self._draw_job = self.app.root.after(int(1000 * wait) + 1, self._timed_draw)
        except tk.TclError:
            self._draw_job = None

    def _cancel_draw(self):
        job, self._draw_job = self._draw_job, None
        if job is not None:
            try:
                self.app.root.after_cancel(job)
            except tk.TclError:
                pass

    def _timed_draw(self):
        self._draw_job = None
        self._draw_now()

    def _plot_look(self, rows):
        """What the figure's make-up depends on: the curves, the colours and
        the texts of the moment."""
        curves = ("continuity", "momentum")
        if rows is not None and (rows[:, 3] > 0).any():
            curves += ("energy",)
        if rows is not None and rows.shape[1] > 4:
            curves += ("turbulence",)
        return (rows is not None and len(rows) > 0, curves,
                tuple(PAL[k] for k in ("panel", "ink", "muted", "line")),
                tuple(tr(c) for c in curves + ("iteration",)))

    @staticmethod
    def _curve_columns(rows):
        """The columns drawn: continuity, momentum, energy where it was solved, turbulence
        where the rows carry it."""
        cols = [1, 2] + ([3] if (rows[:, 3] > 0).any() else [])
        return cols + ([4] if rows.shape[1] > 4 else [])

    def _draw_now(self):
        import numpy as np
        self.drawn = time.time()
        fig = self.fig
        if fig is None:
            return
        # four columns (iteration, continuity, momentum, energy), a fifth (turbulence) with
        # the turbulence model
        rows = (np.asarray(self.residuals, dtype=float).reshape(len(self.residuals), -1)
                if self.residuals else None)
        look = self._plot_look(rows)
        if look == self._look and fig.axes and rows is None:
            return  # the empty plot already shows
        if look == self._look and fig.axes and rows is not None:
            ax = fig.axes[0]
            for line, col in zip(ax.lines, self._curve_columns(rows)):
                line.set_data(rows[:, 0], np.maximum(rows[:, col], 1e-300))
            ax.relim()
            ax.autoscale_view()
        else:
            self._make_plot(rows)
            self._look = look
        self.canvas.draw_idle()

    def _make_plot(self, r):
        """Make the figure afresh for the rows ``r`` (None for none)."""
        import numpy as np
        fig = self.fig
        fig.clear()
        fig.set_facecolor(PAL["panel"])
        ax = fig.add_subplot(1, 1, 1)
        ax.set_facecolor(PAL["panel"])
        if r is not None:
            names = {1: N_("continuity"), 2: N_("momentum"), 3: N_("energy"), 4: N_("turbulence")}
            curves = [(col, tr(names[col]), RESIDUAL_COLOURS[col - 1])
                      for col in self._curve_columns(r)]
            for col, label, colour in curves:
                ax.semilogy(r[:, 0], np.maximum(r[:, col], 1e-300), label=label, color=colour)
            legend = ax.legend(loc="upper right", fontsize=8, frameon=False)
            for t in legend.get_texts():
                t.set_color(PAL["ink"])
            ax.set_xlabel(tr("iteration"), fontsize=8, color=PAL["ink"])
        else:
            ax.text(0.5, 0.5, tr("Residuals of steady CFD runs appear here."),
                    transform=ax.transAxes, ha="center", va="center", color=PAL["muted"])
            ax.set_xticks([])
            ax.set_yticks([])
        ax.tick_params(colors=PAL["muted"], labelsize=8)
        for spine in ax.spines.values():
            spine.set_color(PAL["line"])
        ax.grid(True, alpha=0.3)
        try:
            fig.tight_layout()
        except (ValueError, RuntimeError):
            pass

"""Settings changes of the main window.

``LiveSettings`` opens the preferences dialog and makes a changed settings
record the window's own: it saves it, applies the look, and then either
applies the rest live (view settings, the free-rotation mark) or, for a
change of theme, accent, interface size or language, destroys and rebuilds
every widget of the window while the project, mesh, result, step, history,
running jobs, the message log and the Python tab's names stay. A rebuild is
made in three short callbacks of the event loop (the look, the widgets, the
step and view shown again). Its state is the widget style that the look
gave last (``style``) and the rebuild still being made (its stages, their
event-loop job and its note); the settings record itself is the window's
(``app.settings``).
"""

import copy
import tkinter as tk

from qorvane.gui import settings as settings_mod
from qorvane.gui._settingswriter import write_settings
from qorvane.gui.i18n import set_language, tr
from qorvane.gui.look import apply_look, unit_system
from qorvane.gui.widgets import BusyNote, Icons, set_units
from qorvane.units import KINDS

# The settings whose change rebuilds every widget.
REBUILD_KEYS = ("theme", "accent", "ui_scale", "language")


def _units_shown(s):
    """The display unit of every quantity under the settings record ``s``: a manual
    colour range typed in them goes when one changes, not when the units record only
    lists them otherwise (the Preferences window lists every unit of the preset kept)."""
    system = unit_system(s)
    return {kind: system.unit(kind) for kind in KINDS}


def _taken_into(new, before, after):
    """Write into the settings record ``new`` each value that went from ``before`` to
    ``after`` where ``new`` still holds the one before (records member by member)."""
    for key, value in after.items():
        was = before.get(key, _MISSING)
        if value == was:
            continue
        held = new.get(key, _MISSING)
        if isinstance(value, dict) and isinstance(was, dict) and isinstance(held, dict):
            _taken_into(held, was, value)
        elif held == was:
            new[key] = copy.deepcopy(value)


_MISSING = object()


class LiveSettings:
    """The settings changes of the window ``app``."""

    def __init__(self, app):
        self.app = app
        self.style = None
        self._stages = []       # the callbacks of a rebuild still to run, in order
        self._job = None        # the event loop's job that runs the next one
        self._note = None       # the note shown while a rebuild is being made

    def preferences(self):
        """Open the preferences dialog over the window (not modal)."""
        # loaded on first use, not with the window (start-up time)
        from qorvane.gui.prefs import Preferences
        Preferences(self.app)

    def set_theme(self, theme):
        """Use the colour theme ``theme`` ("light", "dark" or "contrast")."""
        new = copy.deepcopy(self.app.settings)
        new["theme"] = theme
        self.apply(new)

    def apply(self, new, typed=True):
        """Make the complete settings record ``new`` the window's own and save
        it. What the form shown writes into the settings as it is taken (a colour
        range typed) goes into ``new`` where ``new`` changes nothing, unless
        ``typed`` is false (the defaults restored). A change of theme, accent,
        interface size or language rebuilds the window with the new look,
        anything else (the units among them) applies live. A change of units
        drops a manual colour range. Either way the workspace in use and a feature or sketch
        being edited stay.

        A rebuild shows a note saying that the settings are being applied and
        runs in three callbacks of the event loop after it, none of them long
        enough to stall the window: the new look, then the widgets made anew,
        then the step and the view shown again. A change asked for while one is being made
        finishes that one first (``settle``)."""
        app = self.app
        self.settle()
        # the form is built anew in the new units or language: taken as leaving it, the
        # word of each refused text going with it logged (the Preferences window has taken
        # the keyboard from the field typed into)
        before = copy.deepcopy(app.settings)
        app.form_taken(every=True)
        old = app.settings
        if typed:
            _taken_into(new, before, old)
        rebuild = any(old.get(k) != new.get(k) for k in REBUILD_KEYS)
        if _units_shown(old) != _units_shown(new):
            vw = new.setdefault("view", {})
            vw["range"] = "auto"
            vw["vmin"] = ""
            vw["vmax"] = ""
        settings_mod.replace(old, new)
        app.settings = new
        write_settings(app.settings, app.hint)
        if rebuild:
            # every widget is made again: a note says so, in the new language,
            # while it takes
            try:
                # as the click found it: the look applied to the old widgets can move it
                nav = app.viewer.navigation()
            except tk.TclError:
                nav = None
            # the feature or sketch being edited read in the language its fields were
            # typed in ("2,5" is a number in German, not in English)
            held = app.workspaces.hold()
            set_language(new.get("language", "en"))
            note = BusyNote(app.root, tr("Applying the new settings ..."))
            note.__enter__()
            self._note = note
            kept = {}

            def look():
                self.style = apply_look(app.root, new, matplotlib=True)

            self._stages = [look, lambda: kept.update(self._remake_widgets(held), nav=nav),
                            lambda: (self._show_again(kept), app.update_status())]
            self._job = app.root.after_idle(self._next_stage)
            return
        # theme, accent, size and language are as they were: of the look only the units
        # can have changed (painting the widget styles again held the loop 0.2 s)
        # the feature being edited read in the units its fields were typed in ("25" in a
        # millimetre field is not 25 m)
        kept = app.workspaces.hold()
        set_units(unit_system(new))
        app.viewer.view = new["view"]
        app.viewer.apply_theme()
        app.workspaces.show_step_anew(app.step, kept)
        if app.commands.free_rotation is not None:
            app.commands.free_rotation.set(new["view"].get("orbit") == "free")
        app.update_status()

    @property
    def rebuilding(self):
        """True while a rebuild is being made (its callbacks have not all run)."""
        return bool(self._stages)

    def settle(self):
        """Finish a rebuild still being made, now (nothing when none is)."""
        job, self._job = self._job, None
        if job is not None:
            try:
                self.app.root.after_cancel(job)
            except tk.TclError:
                pass
        while self._stages:
            self._run_stage()

    def _next_stage(self):
        self._job = None
        self._run_stage()
        if self._stages:
            try:
                self._job = self.app.root.after_idle(self._next_stage)
            except tk.TclError:
                self._stages = []
                self._end_note()

    def _run_stage(self):
        stage = self._stages.pop(0)
        try:
            stage()
        except BaseException:
            self._stages = []
            raise
        finally:
            if not self._stages:
                self._end_note()

    def _end_note(self):
        note, self._note = self._note, None
        if note is not None:
            note.__exit__(None, None, None)

    def rebuild(self):
        """Destroy and rebuild every widget of the main window; the project,
        mesh, result, step, history, running jobs, the log, the Python
        tab's names, the workspace and a feature or sketch being edited stay."""
        self.settle()
        self._show_again(self._remake_widgets())

    def _remake_widgets(self, held=None):
        """Destroy and make again every widget of the window, the log's lines, the bottom
        notebook's tab and the Python tab's names, script and output restored; what the step
        and the view need to be shown again is returned. ``held``: what ``Workspaces.hold``
        gave before the language changed, taken now when None."""
        app = self.app
        dump = app.msg.dump("1.0", "end-1c", text=True, tag=True)
        if held is None:
            held = app.workspaces.hold()
        kept = app.console.keep()
        try:
            tab = app.bottom.index("current")
        except tk.TclError:
            tab = None
        try:
            nav = app.viewer.navigation()
        except tk.TclError:
            nav = None
        try:
            app.viewer.stop_particles()
        except tk.TclError:
            pass
        if app.panel is not None:
            try:
                app.panel.leave()
            except tk.TclError:
                pass
            app.panel = None
        for child in list(app.root.winfo_children()):
            if not isinstance(child, tk.Toplevel):
                child.destroy()
        app.icons = Icons(app.root, float(app.settings.get("ui_scale", 1.0)))
        app.build()
        app.console.restore(kept)
        if tab is not None:
            # the bottom notebook on the tab it was on (the Python tab being typed into)
            try:
                app.bottom.select(tab)
            except tk.TclError:
                pass
        m = app.msg
        m.configure(state="normal")
        open_tags = []
        for kind, value, _index in dump:
            if kind == "tagon":
                open_tags.append(value)
            elif kind == "tagoff":
                if value in open_tags:
                    open_tags.remove(value)
            elif kind == "text":
                m.insert("end", value, tuple(t for t in open_tags if t != "sel"))
        m.see("end")
        m.configure(state="disabled")
        app.runs.draw_residuals(force=True)
        app.update_title()
        return {"held": held, "nav": nav}

    def _show_again(self, kept):
        """Show the step, the workspace and the view's navigation the window had
        before its widgets were made again."""
        app = self.app
        app.show_step(app.step, save=False)
        app.workspaces.resume(kept["held"])
        if kept["nav"] is not None:
            try:
                app.viewer.restore_navigation(kept["nav"])
            except tk.TclError:
                pass
        app.sync_running()

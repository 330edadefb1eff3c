"""The project document of the main window: its file, the recent files,
unsaved changes and undo.

``Document`` keeps the file of the study open in the window (``path``),
whether it has unsaved changes (``dirty``, judged against ``saved_key``, the
change key of the project as last loaded or saved) and the undo history: whole
project snapshots, at most ``UNDO_DEPTH`` of them, taken when an editor
reports a change (``remember``); ``snapshot`` is the project as last
remembered and ``snapshot_key`` its change key. The project record itself is
the session's (``session.project``): opening a file loads it there, and undo
and redo put an earlier state in its place. A project file holds no results:
a study opened from one (``opened``) says so where its results would show
(``no_results_note``).
"""

import contextlib
import os
import tkinter as tk
from tkinter import messagebox

from qorvane.boundary_names import separate_names
from qorvane.gui import settings as settings_mod
from qorvane.gui import project as P
from qorvane.gui._filenames import _UNNAMED, _default_file_name, file_stem  # noqa: F401
from qorvane.gui._filenames import open_types
from qorvane.gui._session import project_copy, study_key
from qorvane.gui._settingswriter import write_settings
from qorvane.gui.i18n import N_, tr
from qorvane.gui.project import upgrade
from qorvane.gui.widgets import (BusyNote, judge_focus, keep_focus_text, quoted,
                                 refused_fields)
from qorvane.letterface import one_line

# The largest number of project snapshots the undo stack keeps.
UNDO_DEPTH = 60

#: What a study opened from a file says of its results, which no project file holds.
RESULTS_NOT_SAVED = N_("Results are not saved with a project: solve this study again in the "
                       "Solve step to see them.")


def _filetypes():
    """The file types of the project file dialogs."""
    return [(tr("Qorvane project"), "*.qorvane"), (tr("All files"), "*.*")]


def _stamp(path):
    """What tells one version of the file ``path`` from the next (its identity, size and
    time of change), or None when it cannot be read."""
    try:
        st = os.stat(path)
    except OSError:
        return None
    return (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)


class Document:
    """The project document of the window ``app``."""

    def __init__(self, app, session):
        self.app = app
        self.session = session
        self.path = None
        self.dirty = False
        self.undo_stack = []
        self.redo_stack = []
        self.snapshot = None
        self.snapshot_key = ""
        self.saved_key = ""
        # the number field being typed into at the last change (see ``remember``)
        self.typed = None
        # the project file as this window last read or wrote it (see _stamp)
        self.disk_stamp = None
        # the study was opened from its file (and so has no results of its own)
        self.opened = False

    @property
    def project(self):
        """The project record (the session's)."""
        return self.session.project

    def session_changed(self, change):
        """A new study starts a new history; an edit is an undo state, unsaved while the
        project differs from its file: an edit that ends where the file is (a value typed
        and typed back, a refused text over the saved value, a large drawing taken in after
        a save meanwhile) marks nothing unsaved."""
        if change == "load":
            self.reset_undo()
        elif change == "edit":
            self.remember()
            self.dirty = self.snapshot_key != self.saved_key

    # -- undo of project snapshots ------------------------------------------------------

    def _typing(self):
        """(field, visit, text) of the number field being typed into, or None: the
        keystrokes of one visit of a field that a form takes in as they come are one
        change, not one for each number met on the way ("2" and "20" of "200")."""
        try:
            w = self.app.root.focus_get()
        except (tk.TclError, KeyError, AttributeError):
            return None
        visit = getattr(w, "_edit_serial", None)
        if visit is None:
            return None
        try:
            # the variable, not the widget: a form's trace runs before the widget shows
            # the new text
            return w, visit, str(w._var.get())
        except tk.TclError:
            return None

    def fields_taken(self, title):
        """Store the panel's fields for a run (a mesh or a solve) started while one may
        still be typed into, and record the undo state. A field that shows a refused
        text would be run with the value kept in its place: it is judged as leaving it
        does, and the run waits (a warning titled ``title`` lists the refusals; False)
        until each is mended or emptied. True when the run may go on."""
        app = self.app
        if app.panel is None:
            return True
        app.panel.save()
        self.remember()
        judge_focus(app.root)
        refused = refused_fields(app.form.inner)
        if refused:
            messagebox.showwarning(title, tr("Please fix these first:") + "\n\n- "
                                   + "\n- ".join(refused), parent=app.root)
            return False
        return True

    def remember(self):
        """Record the project as an undo state when it differs from the last one. The
        changes made while one number field is typed into, its text changing, make one
        state: the one before the typing is what an undo gives back."""
        key = study_key(self.project)
        if key == self.snapshot_key:
            return
        typing, last = self._typing(), self.typed
        same = typing is not None and last is not None and typing[:2] == last[:2]
        # a change made while the field's text stays (a check box clicked) is one of
        # its own
        if typing is not None and typing[2] == (last[2] if same else typing[0]._entered_text):
            typing = None
        self.typed = typing
        if typing is not None and same and self.undo_stack:
            # the same edit going on: its state is the newest one
            if study_key(self.undo_stack[-1]) == key:
                # typed back to what it was: no change to take back
                self.undo_stack.pop()
                self.typed = None
            self.snapshot = project_copy(self.project)
            self.snapshot_key = key
            self._mark()
            self.sync_undo()
            return
        if self.snapshot is not None:
            self.undo_stack.append(self.snapshot)
            del self.undo_stack[:-UNDO_DEPTH]
            self.redo_stack.clear()
        self.snapshot = project_copy(self.project)
        self.snapshot_key = key
        self._mark()
        self.sync_undo()

    def _mark(self):
        """Unsaved while the project as last remembered differs from its file. A form's
        edits taken in by a run (Generate mesh, Solve) count too: the title shows it, as
        leaving the step would have."""
        dirty = self.snapshot_key != self.saved_key
        if dirty != self.dirty:
            self.dirty = dirty
            self.app.update_title()

    def reset_undo(self):
        """Forget the history: the project as it is now is the first state."""
        self.typed = None
        self.undo_stack.clear()
        self.redo_stack.clear()
        self.snapshot = project_copy(self.project)
        self.snapshot_key = study_key(self.project)
        self.sync_undo()

    @contextlib.contextmanager
    def completing(self):
        """Around code that only adds what the project lacks (the drawing settings
        that a first visit of the Drawing workspace stores): a project without
        unsaved changes stays without, and the present undo state takes the
        additions, so that undo has no such step to take back."""
        before = study_key(self.project)
        yield
        after = study_key(self.project)
        if after == before:
            return
        if before == self.saved_key:
            self.saved_key = after
        if before == self.snapshot_key:
            self.snapshot = project_copy(self.project)
            self.snapshot_key = after

    def _sketch_editor(self):
        """The Design workspace's sketch editor while a sketch is edited, else None:
        undo and redo then act on its own history."""
        ws = self.app.workspaces.design
        editor = ws.editor if ws is not None else None
        if ws is not None and ws.mode == "sketch" and editor is not None:
            return editor
        return None

    def sync_undo(self):
        """Undo and Redo of the toolbar follow the stacks they act on: the sketch
        editor's while a sketch is edited, else the project's."""
        buttons = getattr(self.app, "tool_buttons", None)
        if not buttons:
            return
        editor = self._sketch_editor()
        stacks = ((editor.undo_stack, editor.redo_stack) if editor is not None
                  else (self.undo_stack, self.redo_stack))
        for name, stack in zip(("undo", "redo"), stacks):
            b = buttons.get(name)
            if b is not None:
                try:
                    b.state(["disabled"] if not stack else ["!disabled"])
                except tk.TclError:
                    pass

    def undo(self):
        """Take back the last project change."""
        self.undo_redo(self.undo_stack, self.redo_stack, tr("Undone."))

    def redo(self):
        """Redo the last change taken back."""
        self.undo_redo(self.redo_stack, self.undo_stack, tr("Redone."))

    def undo_redo(self, take, give, note):
        """Move one state from the stack ``take`` to ``give`` (the sketch
        editor's own history while a sketch is edited) and show ``note``."""
        app = self.app
        if app.mesher.running or app.runs.alive():
            # refused without a word: the run reads the project it started with and its
            # end shows the step anew
            return
        undoing = take is self.undo_stack
        editor = self._sketch_editor()
        if editor is not None:
            (editor.undo if undoing else editor.redo)()
            return
        app.save_panel()
        self.remember()
        if not take:
            app.hint(tr("Nothing to undo.") if undoing else tr("Nothing to redo."))
            return
        # the form is built anew: each refused text goes with its word in the log
        app.form_taken(every=True)
        give.append(project_copy(self.project))
        self.typed = None
        self.session.replace(take.pop())
        self.snapshot = project_copy(self.project)
        self.snapshot_key = study_key(self.project)
        # back at the state last loaded or saved, nothing is unsaved
        self.dirty = self.snapshot_key != self.saved_key
        self.sync_undo()
        app.update_title()
        app.hint(note)
        # a drawing being worked on and a feature form open in the Design workspace stay
        # (the feature found again where the state taken back holds it)
        app.workspaces.show_step_anew(app.step)

    # -- project files ---------------------------------------------------------------------

    def take(self, p, path, mesh=None, spec=None, result=None):
        """Load the project record ``p`` (file ``path``, None for none) into
        the session as a new study with no changes and no history (with its
        mesh and result when given, see ``Session.load``)."""
        self.path = path
        self.dirty = False
        self.opened = False
        self.disk_stamp = _stamp(path) if path else None
        p = upgrade(p)
        geometry = p.get("geometry")
        features = geometry.get("features") if isinstance(geometry, dict) else None
        if isinstance(features, list):
            # given their uids now, not when the Design workspace first shows them: a study
            # saved before that look would differ from the same study saved after it
            P.stamp_uids([f for f in features if isinstance(f, dict)])
        self.session.load(p, mesh, spec, result)
        self.saved_key = study_key(self.project)

    def title(self):
        """The name the window gives the project: its "name", unless that is
        empty or the default "Untitled"; else the name of its file without the
        extension; else "Untitled" in the language of the moment. Always one line: line
        breaks and tabs (a file name may hold them) as spaces, other control characters
        dropped."""
        name = self.project.get("name")
        if isinstance(name, str) and name.strip() and name.strip() != _UNNAMED:
            return one_line(name)
        if self.path:
            stem = os.path.splitext(os.path.basename(self.path))[0]
            if stem:
                return one_line(stem)
        return tr("Untitled")

    def confirm_discard(self):
        """Ask whether to save unsaved changes first: False when the caller
        must stop. The project counts as changed when it differs from the
        project as last loaded or saved (a form's last edits included), so a
        save followed by a quit asks nothing. The form is taken in as leaving the step
        takes it: a refused text goes with the project left, and the log says what was
        kept in its place."""
        app = self.app
        # the sketch's dimension entry closes only once the project goes: cancelled at
        # the save question, the sketch stays as the user left it, the text typed with it
        if not self._leave_sketch(close=False) or not self._leave_feature():
            return False
        app.form_taken(every=True)
        self.dirty = study_key(self.project) != self.saved_key
        if self.dirty:
            answer = messagebox.askyesnocancel(
                tr("Save changes?"),
                tr("Save changes to '{name}' first?").format(name=self.title()),
                parent=app.root)
            if answer is None or (answer and not self.save()):
                return False
        self._close_sketch_entry()
        return True

    def leave_editing(self):
        """Whether the sketch or feature being edited in the Design workspace may be
        left without its changes (asked as ``confirm_discard`` asks): a run or a step
        reads the design without them."""
        return self._leave_sketch() and self._leave_feature()

    def _leave_sketch(self, close=True):
        """Whether a sketch being drawn in the Design workspace may go: its changes are
        in no project until the sketch is finished, so they are asked about as the
        editor's own Cancel asks (True without an editor or without changes). A value
        typed into the dimension entry is such a change; the entry stays open with it
        when the user stays, and is closed on leave unless ``close`` is false (the
        caller closes it once nothing else keeps the user)."""
        ed = self._sketch_being_drawn()
        if ed is None:
            return True
        if ed.holds_changes() and not messagebox.askyesno(
                tr("Leave the sketch"), tr("Leave the sketch without your changes?"),
                parent=self.app.root):
            return False
        if close:
            self._close_sketch_entry()
        return True

    def _sketch_being_drawn(self):
        """The editor of the sketch drawn in the Design workspace, or None."""
        ws = self.app.workspaces.design
        ed = getattr(ws, "editor", None) if ws is not None else None
        if ed is None or getattr(ws, "mode", None) != "sketch":
            return None
        return ed

    def _close_sketch_entry(self):
        """Close the sketch's dimension entry without its text (the user chose to leave)."""
        ed = self._sketch_being_drawn()
        if ed is None:
            return
        try:
            ed._close_entry()
        except tk.TclError:
            pass

    def _leave_feature(self):
        """Whether a feature form open in the Design workspace may go (asked as
        ``Workspace.may_leave_form`` asks); a sketch being drawn belongs to the form
        behind it, which is asked about too."""
        ws = self.app.workspaces.design
        if ws is None or getattr(ws, "mode", None) not in ("property", "sketch"):
            return True
        return ws.may_leave_form()

    def open(self, path=None):
        """Open a project file (asking for one without ``path``)."""
        from tkinter import filedialog

        app = self.app
        if app.busy() or not self.confirm_discard():
            return
        if path is None:
            path = filedialog.askopenfilename(parent=app.root, title=tr("Open project"),
                                              filetypes=open_types(_filetypes()),
                                              **self.dialog_dir())
        if not path:
            return
        shown = None
        with BusyNote(app.root, tr("Opening {file} ...").format(file=os.path.basename(path))):
            try:
                p = P.load(path)
                # what the loader completes but the steps cannot show is refused here
                problems = P.form_problems(p)
                if problems:
                    raise ValueError(tr("{file}: {problem}").format(
                        file=os.path.basename(path), problem=problems[0]))
            except (OSError, ValueError, MemoryError) as e:
                p, failed = None, e
            renamed = []
            if p is not None:
                # boundary names of a received file that would share one mesh set
                # ("Left End" after "left end") each name their own faces
                renamed = separate_names(p.get("geometry"), p.get("dim"))
                before = self._state()
                try:
                    app.load_project(p, path)
                except Exception as e:  # whatever failed in showing it, the last study comes back
                    self._back(before)
                    shown = e
        if p is None:
            messagebox.showerror(tr("Open project"),
                                 tr("Could not open the project:\n{e}").format(e=failed),
                                 parent=app.root)
            return
        if shown is not None:
            messagebox.showerror(
                tr("Open project"),
                tr("Could not open the project:\n{e}").format(
                    e=tr("{file}: the window cannot show this project ({kind}).").format(
                        file=os.path.basename(path), kind=type(shown).__name__)),
                parent=app.root)
            return
        self.opened = True
        self.note_file(path)
        app.log(tr("Opened {path}.").format(path=path))
        for was, now in renamed:
            app.log(tr("The boundary name '{name}' made the same mesh set as a name before "
                       "it: it is now '{new}', so that each names its own faces.").format(
                name=quoted(was), new=quoted(now)), "warn")
        app.log(tr(RESULTS_NOT_SAVED))
        if not any(step == "geometry" for step, _m in P.check_steps(p)):
            app.mesher.generate()

    def no_results_note(self):
        """The sentence for where the study's results would show while it has none: for a
        study opened from its file, that results are not saved with a project; else None."""
        if self.opened and self.session.result is None:
            return tr(RESULTS_NOT_SAVED)
        return None

    def _state(self):
        """The study shown now with its file, history, step and residuals."""
        app = self.app
        return {"session": self.session.state(), "path": self.path, "dirty": self.dirty,
                "disk_stamp": self.disk_stamp, "opened": self.opened,
                "saved_key": self.saved_key,
                "undo": list(self.undo_stack), "redo": list(self.redo_stack),
                "snapshot": self.snapshot, "snapshot_key": self.snapshot_key,
                "step": app.step, "residuals": list(app.runs.residuals)}

    def _back(self, state):
        """Show again the study of ``state`` (taken by ``_state``) as it was."""
        app = self.app
        self.session.restore(state["session"])
        self.path, self.dirty = state["path"], state["dirty"]
        self.disk_stamp, self.opened = state["disk_stamp"], state["opened"]
        self.saved_key = state["saved_key"]
        self.undo_stack[:], self.redo_stack[:] = state["undo"], state["redo"]
        self.snapshot, self.snapshot_key = state["snapshot"], state["snapshot_key"]
        self.sync_undo()
        app.runs.residuals = state["residuals"]
        app.show_step(state["step"], save=False)

    def save(self, as_new=False):
        """Save the project (asking for a file when it has none, or
        ``as_new``); True when the file was written."""
        from tkinter import filedialog

        app = self.app
        if app.panel is not None:
            # a number field saved without leaving it (Ctrl+S) is judged as leaving it
            # judges it: a refused text is marked and says what the file keeps
            judge_focus(app.root)
            app.panel.save()
            # a save ends the edit being typed: what it wrote is an undo state of its own,
            # and the value a refusal typed on in the field keeps, so typing on and Ctrl+Z
            # give back what was saved
            keep_focus_text(app.root)
            self.remember()
            self.typed = None
        path = self.path
        if as_new or not path:
            path = filedialog.asksaveasfilename(
                parent=app.root, title=tr("Save project"), defaultextension=".qorvane",
                initialfile=_default_file_name(file_stem(self.project)) + ".qorvane",
                filetypes=_filetypes(), **self.dialog_dir())
            if not path:
                return False
        if not self._may_replace(path):
            return False
        try:
            P.save(self.project, path)
        except OSError as e:
            messagebox.showerror(tr("Save project"), tr("Could not save:\n{e}").format(e=e),
                                 parent=app.root)
            return False
        self.path = path
        self.dirty = False
        self.disk_stamp = _stamp(path)
        self.saved_key = study_key(self.project)
        self.note_file(path)
        app.update_title()
        app.log(tr("Saved {path}.").format(path=path), "ok")
        return True

    def _may_replace(self, path):
        """Whether saving may replace ``path``: True unless it is this window's file and
        another window or program changed it since this window read or wrote it, and the
        user, asked, keeps the other version."""
        if self.disk_stamp is None or path != self.path:
            return True
        now = _stamp(path)
        if now is None or now == self.disk_stamp:
            return True
        return messagebox.askyesno(
            tr("Save project"),
            tr("{file} was changed by another window or program since this window opened or "
               "saved it. Replace it with this study? (No keeps the other version; Save As "
               "writes this study under another name.)").format(file=os.path.basename(path)),
            icon="warning", default="no", parent=self.app.root)

    # -- recent files ------------------------------------------------------------------------

    def dialog_dir(self):
        """The options that start a file dialog in the folder last used."""
        d = self.app.settings.get("last_dir")
        return {"initialdir": d} if d else {}

    def export_options(self, ext):
        """The options that start an export dialog on a file named after the project
        (its name, else its file's, with ``ext``) in the project's folder (the folder
        last used while the project has no file)."""
        stem = file_stem(self.project)
        if not stem.strip() and self.path:
            stem = os.path.splitext(os.path.basename(self.path))[0]
        options = {"initialfile": _default_file_name(stem) + ext}
        if self.path:
            options["initialdir"] = os.path.dirname(os.path.abspath(self.path))
        else:
            options.update(self.dialog_dir())
        return options

    def note_file(self, path):
        """Put ``path`` first in the recent files; its folder is the next dialogs' start."""
        settings = self.app.settings
        path = os.path.abspath(path)
        settings_mod.add_recent(settings, path)
        settings["last_dir"] = os.path.dirname(path)
        write_settings(settings, self.app.hint)

    def fill_recent(self, menu):
        """Refill ``menu`` with the recent projects that exist now."""
        menu.delete(0, "end")
        kept = [p for p in self.app.settings.get("recent", []) or []
                if isinstance(p, str) and os.path.exists(p)]
        if not kept:
            menu.add_command(label=tr("(none yet)"), state="disabled")
            return
        for n, path in enumerate(kept, 1):
            shown = one_line(path)
            shown = shown if len(shown) <= 69 else "..." + shown[-67:]
            menu.add_command(label="%d  %s" % (n, shown),
                             command=lambda p=path: self.app.console.after_run(
                                 lambda: self.open(p)))
        menu.add_separator()
        menu.add_command(label=tr("Clear the list"), command=self.clear_recent)

    def clear_recent(self):
        settings = self.app.settings
        settings["recent"] = []
        write_settings(settings, self.app.hint)

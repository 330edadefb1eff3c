"""The Python tab of the main window.

``Console`` makes the tab's prompt (``shell.Shell``) in the bottom notebook
and gives its code the window's names, made afresh for every run: the
package, NumPy, the window, its project, mesh and result, the study helpers,
``here()`` (the project as a ``Study``) and ``show(study)``, which puts a
study or a project record into the window. Its state is the prompt widget
(``shell``); its names, history, script, output and the line being typed
survive a rebuild of the window through ``keep`` and ``restore``.
"""

import contextlib
import copy
import tkinter as tk
from collections.abc import Mapping

import qorvane
from qorvane.gui import project as P
from qorvane.gui._session import held_records, project_copy, put_back_changed, study_key
from qorvane.gui.i18n import N_, tr
from qorvane.gui.widgets import judge_focus, refused_fields


#: What the Python tab says of a project its code left in a form the window cannot show.
UNSHOWN = N_("The window cannot show the project as the code left it ({problem}): it is "
             "back as it was before the run.")
#: The same, of a run that brought in another project first (opened, made new, shown).
UNSHOWN_TAKEN = N_("The window cannot show the project as the code left it ({problem}): it is "
                   "back as the code brought it in.")


_NONE = object()


def _differing(base, typed):
    """The entries where ``typed`` differs from ``base``, as (key, base's, typed's), a
    missing one being ``_NONE``; a list is walked over the indices of ``base``."""
    for k in (range(len(base)) if isinstance(base, list) else set(base) | set(typed)):
        b = base[k] if isinstance(base, list) else base.get(k, _NONE)
        t = typed[k] if isinstance(typed, list) else typed.get(k, _NONE)
        if b != t:
            yield k, b, t


def _typed_into(target, base, typed):
    """Put into the record ``target`` what ``typed`` holds where it differs from
    ``base``: entry by entry through records and lists of the same length, any other
    value as a whole (an entry ``typed`` lacks is taken away)."""
    for k, b, t in _differing(base, typed):
        inner = target[k] if isinstance(target, list) else target.get(k)
        if (isinstance(b, dict) and isinstance(t, dict) and isinstance(inner, dict)) or (
                isinstance(b, list) and isinstance(t, list) and isinstance(inner, list)
                and len(b) == len(t) == len(inner)):
            _typed_into(inner, b, t)
        elif t is _NONE:
            target.pop(k, None)
        else:
            target[k] = copy.deepcopy(t)


def _typed_back(target, base, typed, prior):
    """Take out of the record ``target`` what ``_typed_into(target, base, typed)`` put in,
    ``prior`` being ``target`` as it was before."""
    for k, b, t in _differing(base, typed):
        inner = target[k] if isinstance(target, list) else target.get(k)
        was = prior[k] if isinstance(prior, list) else prior.get(k, _NONE)
        if (isinstance(b, dict) and isinstance(t, dict) and isinstance(inner, dict)
                and isinstance(was, dict)) or (
                isinstance(b, list) and isinstance(t, list) and isinstance(inner, list)
                and isinstance(was, list) and len(b) == len(t) == len(inner) == len(was)):
            _typed_back(inner, b, t, was)
        elif was is _NONE:
            target.pop(k, None)
        else:
            target[k] = copy.deepcopy(was)


def _cannot_show(e):
    """The failure ``e`` met in reading or showing a project, in a few words."""
    return ("%s: %s" % (type(e).__name__, e))[:200]


def _unshown(p):
    """The first reason the window cannot show the project record ``p``, or None: the
    reasons a project file is refused for."""
    analysis = p.get("analysis")
    if not isinstance(analysis, str) or analysis not in P.ANALYSIS_LABEL:
        return tr("unknown analysis type '{name}'").format(name=str(analysis)[:80])
    problems = P.form_problems(p)
    return problems[0] if problems else None


def _study_module():
    # loaded when first asked for, so that a broken install fails here, by name
    from qorvane import study
    return study


def _shell(parent, namespace_fn, ran=None):
    # loaded when the console is first built, so that a broken install fails here, by name
    from qorvane.gui.shell import Shell
    return Shell(parent, namespace_fn, ran)


class Console:
    """The Python tab of the window ``app``."""

    def __init__(self, app):
        self.app = app
        self.shell = None
        # (change key, undo state, undo and redo stacks, brought in) of the project as a run
        # found it or, once the run has brought in another project, as that came in; None
        # outside a run
        self._start = None
        # (record, copy) of each drafted entity record as the run found it: the code may
        # change one in place, which the undo states share (see ``ran``)
        self._records = []
        # the step panels whose saves a run holds back (see ``namespace`` and ``hold``)
        self._held = []
        # (base, typed, prior) of each save of a held form: what its fields wrote as built
        # and as saved, in order (the difference is what was typed into it), and the
        # project before it
        self._typings = []
        # the refused texts of fields left before a run, logged when the form goes for it
        self._refused = []
        # an undo or a redo waits for the run (see ``after_run``), and where in the run's
        # typings each one waiting was asked for
        self._undo_waits = False
        self._undo_marks = (None, [])

    def build(self, parent):
        """Make the prompt in ``parent`` (the bottom notebook) and return it."""
        self.shell = _shell(parent, self.namespace, self.ran)
        return self.shell

    def keep(self):
        """What the prompt holds, for ``restore`` after a rebuild: its names and history,
        the script being written, the output and the line being typed."""
        shell = self.shell
        kept = {"ns": getattr(shell, "ns", None), "history": getattr(shell, "history", None),
                "shell": shell}
        try:
            kept.update(script=shell.editor.get("1.0", "end-1c"),
                        insert=shell.editor.index("insert"), line=shell.entry.get(),
                        out=shell.out.dump("1.0", "end-1c", text=True, tag=True))
        except (AttributeError, tk.TclError):
            pass
        return kept

    def restore(self, kept):
        """Give the prompt made anew what ``kept`` holds. The editor's history starts
        anew: an undo there does not take the script away. A run going on in the old
        prompt (its code rebuilt the window) writes on in the new one, and the runs asked
        for meanwhile follow it there."""
        shell = self.shell
        old = kept.get("shell")
        if old is not None and old is not shell:
            old.successor = shell
            shell._running, shell._asked = old._running, old._asked
        if kept.get("ns") is not None:
            shell.ns = kept["ns"]
        if kept.get("history") is not None:
            shell.history = kept["history"]
        if "script" not in kept:
            return
        editor = shell.editor
        editor.delete("1.0", "end")
        editor.insert("1.0", kept["script"])
        editor.mark_set("insert", kept["insert"])
        editor.edit_reset()
        shell.entry.delete(0, "end")
        shell.entry.insert(0, kept["line"])
        shell.clear()
        out = shell.out
        out.configure(state="normal")
        tags = []
        for kind, value, _index in kept["out"]:
            if kind == "tagon":
                tags.append(value)
            elif kind == "tagoff" and value in tags:
                tags.remove(value)
            elif kind == "text":
                out.insert("end", value, tuple(t for t in tags if t != "sel"))
        out.see("end")
        out.configure(state="disabled")

    def namespace(self):
        """The names the Python tab's code sees, made afresh for every run. The fields of
        the step shown are taken into the project first, as a run of the window takes
        them (a change of its own for undo): ``project`` and ``here()`` are the project as
        the form shows it, a refused text the value the field says it keeps. Until the run
        ends that form saves nothing: it no longer shows the project the code changes, and
        a mesh or a solve the code starts would write its old fields back over the change
        (a step the code shows is built from the project and saves as always)."""
        import numpy
        app = self.app
        study = _study_module()
        self._give_back_form()
        logged = app.form_taken()
        try:
            # fields left before (for the prompt) still show their refused texts
            self._refused = [t for t in refused_fields(app.form.inner) if t not in logged]
        except tk.TclError:
            self._refused = []
        self._start = self._state(False)
        self._records = held_records(app.document.project)
        self._typings = []
        if app.panel is not None:
            self.hold(app.panel)
            self.built(app.panel)

        def show(s):
            self.show_in_window(s)

        def here():
            return study.Study.from_project(app.document.project)

        session = app.session
        return {"qv": qorvane, "np": numpy, "app": app, "project": session.project,
                "mesh": session.mesh, "result": session.result, "Study": study.Study,
                "mm": study.mm, "materials": study.materials, "show": show, "here": here}

    def hold(self, panel):
        """Hold back the saves of the step panel ``panel`` until the run going ends
        (nothing outside a run): a step the code shows is built from the project as the
        code had left it then, and a mesh or a solve the code starts later would write
        those fields back over its later changes. What the user types into the form
        while the code lets the window handle events is taken all the same: a save
        meanwhile writes the fields and the view's choices changed since the form was
        built (``built``)."""
        if self._start is not None:
            panel.save = lambda: self._typed(panel)
            self._held.append(panel)

    def built(self, panel):
        """The form of the held step panel ``panel`` is built: it shows the project as
        it stands now."""
        if not any(p is panel for p in self._held):
            return
        shown = project_copy(self.app.document.project)
        base = project_copy(shown)
        try:
            panel.save_into(base)
            panel._chosen = panel.view_choices()
        except tk.TclError:
            return
        panel._held_from = (shown, base)

    @contextlib.contextmanager
    def taking(self, panel):
        """Around a change the step panel ``panel`` makes to the project itself (a library
        pick, a refinement box added), after it saved its form: outside a run what was typed
        into the form is a change of its own before it (one undo takes back the change
        alone); when a run holds the form, the change, once made, counts as typed into it
        (an undo asked for before it leaves it, a project put back keeps it)."""
        if not any(p is panel for p in self._held):
            document = self.app.document
            if study_key(document.project) != document.snapshot_key:
                self.app.changed()
            yield
            return
        before = project_copy(self.app.document.project)
        yield
        self._typings.append((before, project_copy(self.app.document.project), before))

    def _typed(self, panel):
        """The save of the held ``panel``: into the project go only the fields typed
        since the form was built or last saved, the rest of it being the code's."""
        held = panel.__dict__.get("_held_from")
        if held is None:
            return
        shown, base = held
        typed = project_copy(shown)
        try:
            panel.save_into(typed)
            chosen = panel.view_choices()
        except tk.TclError:
            return
        prior = project_copy(self.app.document.project)
        _typed_into(self.app.document.project, base, typed)
        self._typings.append((base, typed, prior))
        panel._held_from = (shown, typed)
        # the view's choices made since, the others being the code's
        was = panel.__dict__.get("_chosen")
        if chosen is not None and was is not None:
            panel.take_choices({part: {k: v for k, v in entries.items()
                                       if was.get(part, {}).get(k, _NONE) != v}
                                for part, entries in chosen.items()})
        panel._chosen = chosen

    def logged(self, texts):
        """The refusals ``texts`` have had their word in the log (the form was taken as
        the project is left, or the window rebuilt): the run's end does not log them again."""
        self._refused = [t for t in self._refused if t not in texts]

    def session_changed(self, change):
        """A study taken into the window while a run goes (the code opened a project file,
        made a new project, showed a study): what the run does from then on is judged
        against that study as it came in, with its own history, not against the one
        the run found."""
        if change == "load" and self._start is not None:
            self._start = self._state(True)
            self._records = held_records(self.app.document.project)
            # the form they were in has gone with its project (which logs them, Open), and
            # what was typed into it
            self._refused = []
            self._typings = []

    def ran(self):
        """After a run: a project the code changed in place is a change of its own (one
        undo takes the whole run back; the title marks it unless the project is as last
        saved, as a save of the code's own leaves it), and the step's form is built anew
        from it, so that the fields show what the project holds and the next save keeps
        it. A refused text in a field left before the run is logged as the form goes. A
        project the window cannot show (an analysis it does not know, an entry of another
        form, a step that fails to build) is put back as it was before the run (as it came in,
        when the run brought in another), and a ValueError says why."""
        app = self.app
        document = app.document
        start, self._start = self._start, None
        records, self._records = self._records, []
        if start is not None:
            # a drafted record the code changed in place is a change the key sees, and the
            # states from before the run keep the record as it was
            put_back_changed(records, [start[1]] + start[2][0] + start[2][1])
        refused, self._refused = self._refused, []
        waits, self._undo_waits = self._undo_waits, False
        if app.panel is None or start is None or self._gone():
            self._give_back_form()
            return
        key, before, stacks, taken = start
        try:
            if study_key(document.project) == key:
                if waits and any(p is app.panel for p in self._held):
                    # the undo waiting sets apart what was typed after it was asked for
                    app.panel.save()
                self._give_back_form()
                if study_key(document.project) != key:
                    app.changed()
                    self._one_step(stacks[0])
                return
        except Exception:  # noqa: BLE001 - a record the window cannot even read
            pass
        # the form is built anew: what was typed into it meanwhile goes into the project
        # first, and the refused texts go, each with its word in the log
        judge_focus(app.root)
        try:
            if any(p is app.panel for p in self._held):
                app.panel.save()
            shown = refused_fields(app.form.inner)
        except tk.TclError:
            shown = []
        self._give_back_form()
        for text in refused + [t for t in shown if t not in refused]:
            app.log(text, "warn")
        try:
            problem = _unshown(document.project)
        except Exception as e:  # noqa: BLE001 - a record the window cannot even read
            problem = _cannot_show(e)
        if problem is None:
            try:
                # the mesh's faces go by the names the code left, before the step lists them
                app.geometry_files.follow_face_names()
                # the Design or Drawing workspace in use, and what it edits, stays open
                app.workspaces.show_step_anew(app.step)
            except Exception as e:  # noqa: BLE001 - whatever failed, the last state comes back
                problem = _cannot_show(e)
            else:
                app.changed()
                self._one_step(stacks[0])
                document.dirty = study_key(document.project) != document.saved_key
                app.update_title()
                return
        kept = project_copy(before)
        # what was typed into the form meanwhile stays, a change of its own
        typings, self._typings = self._typings, []
        for base, typed, _prior in typings:
            _typed_into(kept, base, typed)
        app.session.replace(kept)
        document.snapshot, document.snapshot_key = project_copy(before), key
        # the states a mesh, a step switch or a save of the run recorded go with it
        document.undo_stack[:], document.redo_stack[:] = stacks
        document.typed = None
        document.dirty = key != document.saved_key
        document.sync_undo()
        if study_key(kept) != key:
            app.changed()
        app.update_title()
        app.workspaces.show_step_anew(app.step)
        raise ValueError(tr(UNSHOWN_TAKEN if taken else UNSHOWN).format(problem=problem))

    def _gone(self):
        """Whether the window has gone (closed while the code ran)."""
        try:
            return not self.app.root.winfo_exists()
        except tk.TclError:
            return True

    def after_run(self, fn, typed_after=False):
        """Call ``fn`` (an undo, a redo, another project opened or made, another analysis
        chosen) now, or once the run going ends when the tab's code lets the window handle
        events (``show``, ``app.root.update()``): ``fn`` then would put another record in
        the place of the project the code goes on changing (its later changes lost, the
        file saved before without them), and an undo would take back half the run.
        With ``typed_after`` (an undo, a redo) what is typed into the held form after the
        request is not taken back with the run: it goes on top of what ``fn`` left, a
        change of its own, as it would have had ``fn`` been called at once."""
        shell = self.shell
        if shell is None:
            fn()
            return
        typings = mark = start = marks = None
        if typed_after and shell.now()._running and self._start is not None:
            # the typing so far is the run's; what comes after is the user's next change
            self.app.save_panel()
            typings, mark, start = self._typings, len(self._typings), self._start
            if self._undo_marks[0] is not typings:
                self._undo_marks = (typings, [])
            marks = self._undo_marks[1]
            marks.append(mark)
            k = len(marks) - 1
            self._undo_waits = True

        def later(_shell):
            between = []
            if typings is not None and typings is self._typings:
                if k == 0 and typings[mark:]:
                    # all typed after the first request waiting comes out at once; what
                    # was typed before the next one goes in after this one
                    self._typed_out(typings[mark:], start)
                between = typings[mark:marks[k + 1] if k + 1 < len(marks) else None]
            fn()
            if between:
                self._typed_in(between)
        if not shell.now()._later(later):
            fn()

    def _typed_out(self, typings, start):
        """Take the form's typings ``typings`` (base, typed, prior) out of the project and of
        the run's undo step, which the run that began at ``start`` left last (with them
        alone the run is no step at all), and show the step anew from it."""
        app = self.app
        document = app.document
        for base, typed, prior in reversed(typings):
            _typed_back(document.project, base, typed, prior)
        key = study_key(document.project)
        if key == start[0]:
            document.snapshot = start[1]
            document.undo_stack[:], document.redo_stack[:] = start[2]
        else:
            document.snapshot = project_copy(document.project)
        document.snapshot_key = key
        document.dirty = key != document.saved_key
        document.sync_undo()
        app.update_title()
        app.refusals_logged()
        app.workspaces.show_step_anew(app.step)

    def _typed_in(self, typings):
        """Put the form's typings ``typings`` (base, typed, prior) into the project as it stands,
        a change of its own, and show the step anew."""
        app = self.app
        project = app.document.project
        key = study_key(project)
        for base, typed, _prior in typings:
            _typed_into(project, base, typed)
        if study_key(project) != key:
            app.changed()
            app.workspaces.show_step_anew(app.step)

    def _one_step(self, was):
        """The run is one change for undo: of the states recorded while it went (a mesh
        or a step switch of its own records one), only the first stays, where the undo
        stack below them is ``was``, the stack as the run found it (an undo of the code's
        own leaves the stack as the code left it)."""
        document = self.app.document
        undo, n = document.undo_stack, len(was)
        if len(undo) > n + 1 and all(a is b for a, b in zip(undo, was)):
            del undo[n + 1:]
            document.sync_undo()

    def _state(self, taken):
        """The run's start: the project as it stands, with its history (the lists, not
        their states)."""
        document = self.app.document
        return (study_key(document.project), document.snapshot,
                (list(document.undo_stack), list(document.redo_stack)), taken)

    def _give_back_form(self):
        """The panels held by the last run save again."""
        held, self._held = self._held, []
        for panel in held:
            panel.__dict__.pop("save", None)
            panel.__dict__.pop("_held_from", None)
            panel.__dict__.pop("_chosen", None)

    def show_in_window(self, s):
        """``show`` of the Python tab: put a ``Study`` or a project record into
        the window, after the busy guard and the unsaved-changes question. A
        study brings the mesh it made and the result solved on it. A record that lacks an
        entry its run reads (project.missing_sections) is refused with ValueError naming
        it."""
        app = self.app
        p = getattr(s, "project", s)
        missing = P.missing_sections(p) if isinstance(p, Mapping) else []
        if missing:
            # taking it in fills them from the defaults: a record without its part would
            # show, mesh and solve the default one
            raise ValueError(missing[0])
        if app.busy() or not app.document.confirm_discard():
            return
        # a study's mesh and result only while they are the project's as it stands: after an
        # edit of its record they were shown as up to date for the edited project
        meshed = getattr(s, "meshed", None)
        mesh, spec = meshed if meshed is not None else (None, None)
        answer = getattr(s, "_answer", None)
        res = None if mesh is None else answer() if callable(answer) else getattr(s, "result", None)
        result = getattr(res, "raw", res)
        app.load_project(copy.deepcopy(p), None, mesh=mesh, spec=spec, result=result)
        # saved nowhere: a key no project has, so that leaving it asks to save
        app.document.saved_key = ""
        app.document.dirty = True
        app.update_title()
        if result is not None:
            app.set_status(N_("Results ready."))
            app.show_step("results")
            app.update_status()
            app.root.update()
            return
        feats = (app.document.project.get("geometry") or {}).get("features")
        app.go_step("geometry" if feats else "analysis")
        app.root.update()

    def focus(self):
        """Show the Python tab and put the keyboard into its prompt."""
        self.app.toggle_bottom(True, 2)
        try:
            self.shell.entry.focus_set()
        except tk.TclError:
            pass

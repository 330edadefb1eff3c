"""Menus and keys of the main window.

``Commands`` builds the menu bar (File, Edit, Run, View, Help), the File
items that the popup under the project title shares, and the key bindings
on the root: step keys, command keys and the single-key view commands. The
commands themselves are those of the window and of the collaborator that
owns each (``app.document``, ``app.runs``, ...), so a menu, a key and the
command search run the same code. A capital letter also comes
with Caps Lock on: its shifted command runs only with Shift held. The view
keys act only while no text field has the keyboard and neither Ctrl nor
Alt is held.

Its state is the View menu's free-rotation mark (``free_rotation``), made
anew with every menu bar.
"""

import re
import sys
import tkinter as tk

from qorvane.gui import _examples
from qorvane.gui._livesettings import save_settings
from qorvane.gui.i18n import N_, tr

# The View menu's directions: (preset, label, key).
_VIEW_DIRECTIONS = (("iso", N_("Isometric"), "I"), ("x", N_("Along X"), "X"),
                    ("y", N_("Along Y"), "Y"), ("z", N_("Along Z"), "Z"))

# Widget classes that take typed letters: the view keys leave them alone.
_TEXT_FIELDS = frozenset({"Entry", "TEntry", "Text", "TCombobox", "Spinbox", "TSpinbox",
                          "Listbox"})

# Arrow key -> ((azimuth, elevation) turn in 3D, (x, y) pan fraction in 2D).
_ARROWS = {"Left": ((-10, 0), (-0.1, 0)), "Right": ((10, 0), (0.1, 0)),
           "Up": ((0, 10), (0, 0.1)), "Down": ((0, -10), (0, -0.1))}


def _is_results_panel(panel):
    from qorvane.gui.panels import ResultsPanel
    return isinstance(panel, ResultsPanel)


class Commands:
    """The menus and key bindings of the window ``app``."""

    def __init__(self, app):
        self.app = app
        self.free_rotation = None

    # -- menus ----------------------------------------------------------------

    def menus(self):
        """Build the menu bar (File, Edit, Run, View, Help) and install it."""
        bar = tk.Menu(self.app.root, tearoff=False)
        file_menu = tk.Menu(bar, tearoff=False)
        self.file_items(file_menu)
        bar.add_cascade(label=tr("File"), menu=file_menu)
        self.other_menus(bar)

    def file_items(self, m):
        """Append the File items to the menu ``m`` (the bar's File menu and the
        popup under the project title)."""
        from qorvane.gui.app import keys
        m.add_command(label=tr("Start a new drawing"), command=self.app.examples.new_drawing)
        m.add_command(label=tr("New ..."), accelerator=keys("Ctrl+N"),
                      command=self.app.examples.new_project)
        m.add_command(label=tr("Open ..."), accelerator=keys("Ctrl+O"),
                      command=self.app.document.open)
        m.add_command(label=tr("Welcome window ..."), command=self.app.examples.start_window)
        recent = tk.Menu(m, tearoff=False)
        recent.configure(postcommand=lambda: self.app.document.fill_recent(recent))
        m.add_cascade(label=tr("Open recent"), menu=recent)
        examples, tutorials = tk.Menu(m, tearoff=False), tk.Menu(m, tearoff=False)
        category_label, templates, templates_for = _examples._example_tables()
        tutorial_list, tutorials_for = _examples._tutorial_tables()
        for d in (2, 3):
            xd, ud = tk.Menu(examples, tearoff=False), tk.Menu(tutorials, tearoff=False)
            for c, label in category_label.items():
                cm = tk.Menu(xd, tearoff=False)
                for i in templates_for(d, c):
                    cm.add_command(label=tr(templates[i][0]),
                                   command=lambda i=i: self.app.examples.open_template(i))
                xd.add_cascade(label=tr(label), menu=cm)
                for j in tutorials_for(d, c):
                    title = _examples._field(tutorial_list[j], "title")
                    ud.add_command(label=tr(label) + ": " + tr(title),
                                   command=lambda j=j: self.app.examples.start_tutorial(j))
            examples.add_cascade(label="%dD" % d, menu=xd)
            tutorials.add_cascade(label="%dD" % d, menu=ud)
        m.add_cascade(label=tr("Examples"), menu=examples)
        m.add_cascade(label=tr("Tutorials"), menu=tutorials)
        m.add_command(label=tr("Save"), accelerator=keys("Ctrl+S"), command=self.app.document.save)
        m.add_command(label=tr("Save as ..."), accelerator=keys("Ctrl+Shift+S"),
                      command=lambda: self.app.document.save(as_new=True))
        m.add_separator()
        m.add_command(label=tr("Import geometry (STEP, IGES, BREP, STL) ..."),
                      accelerator=keys("Ctrl+I"), command=self.app.examples.import_dialog)
        m.add_command(label=tr("Open geometry file (.qvgeo) ..."),
                      command=self.app.examples.open_geometry)
        m.add_command(label=tr("Save geometry file (.qvgeo) ..."),
                      command=self.app.examples.save_geometry)
        m.add_command(label=tr("Export mesh (Gmsh or VTK) ..."), command=self.app.mesher.export)
        m.add_separator()
        m.add_command(label=tr("Save image ..."), command=self.app.results.save_image)
        m.add_command(label=tr("Export results to VTK (ParaView) ..."),
                      command=self.app.results.export_vtk)
        m.add_command(label=tr("Export results to CSV ..."), command=self.app.results.export_csv)
        m.add_separator()
        m.add_command(label=tr("Quit"), accelerator=keys("Ctrl+Q"), command=self.app.quit)

    def other_menus(self, bar):
        """Append Edit, Run, View and Help to ``bar`` and install it as the
        window's menu."""
        from qorvane.gui.app import STEPS, keys
        app = self.app
        edit = tk.Menu(bar, tearoff=False)
        edit.add_command(label=tr("Undo"), accelerator=keys("Ctrl+Z"),
                         command=self.app.document.undo)
        edit.add_command(label=tr("Redo"), accelerator=keys("Ctrl+Y"),
                         command=self.app.document.redo)
        edit.add_separator()
        edit.add_command(label=tr("Preferences ..."), accelerator=keys("Ctrl+,"),
                         command=app.live_settings.preferences)
        bar.add_cascade(label=tr("Edit"), menu=edit)
        run = tk.Menu(bar, tearoff=False)
        run.add_command(label=tr("Generate mesh"), accelerator=keys("Ctrl+M"),
                        command=self.app.mesher.generate)
        run.add_command(label=tr("Show mesh quality"), command=self.app.mesher.show)
        run.add_command(label=tr("Name faces ..."), command=self.app.examples.name_faces)
        run.add_command(label=tr("Solve"), accelerator="F5", command=self.app.runs.start)
        run.add_command(label=tr("Stop"), accelerator=keys("Shift+F5"), command=self.app.runs.stop)
        bar.add_cascade(label=tr("Run"), menu=run)
        view = tk.Menu(bar, tearoff=False)
        for n, (key, label, *_rest) in enumerate(STEPS, 1):
            view.add_command(label=tr(label), accelerator=keys("Ctrl+%d" % n),
                             command=lambda k=key: self.app.go_step(k))
        view.add_separator()
        view.add_command(label=tr("Fit the model in the view"), accelerator="F",
                         command=lambda: self.app.viewer.home())
        directions = tk.Menu(view, tearoff=False)
        for key, label, letter in _VIEW_DIRECTIONS:
            directions.add_command(label=tr(label), accelerator=letter,
                                   command=lambda k=key: self.app.viewer.view_preset(k))
        view.add_cascade(label=tr("3D view direction"), menu=directions)
        orbit = (self.app.settings.get("view") or {}).get("orbit")
        self.free_rotation = tk.BooleanVar(self.app.root, orbit == "free")
        view.add_checkbutton(label=tr("Free rotation (trackball)"), accelerator="T",
                             variable=self.free_rotation,
                             command=lambda: self.set_free_rotation(self.free_rotation.get()))
        view.add_command(label=tr("Full screen"), accelerator="F11",
                         command=self.app.toggle_fullscreen)
        view.add_command(label=tr("Show or hide the navigator"), accelerator="F9",
                         command=lambda: self.app.toggle_side_panel())
        view.add_command(label=tr("Show or hide the inspector"), accelerator=keys("Shift+F9"),
                         command=lambda: self.app.toggle_inspector())
        view.add_command(label=tr("Show or hide the messages, residuals and Python panel"),
                         accelerator="F10", command=lambda: self.app.toggle_bottom())
        view.add_separator()
        view.add_command(label=tr("Python prompt"), command=app.console.focus)
        bar.add_cascade(label=tr("View"), menu=view)
        helpm = tk.Menu(bar, tearoff=False)
        help_ = app.help
        helpm.add_command(label=tr("Search commands and help ..."), accelerator=keys("Ctrl+K"),
                          command=self.search_commands)
        helpm.add_separator()
        helpm.add_command(label=tr("Mouse and keyboard shortcuts"), accelerator="F1",
                          command=help_.show_shortcuts)
        helpm.add_command(label=tr("Show a tip"), command=help_.show_tip)
        helpm.add_separator()
        helpm.add_command(label=tr("Abilities and results"), command=lambda: help_.show_doc(
            "CAPABILITIES.md", tr("Abilities and results")))
        helpm.add_command(label=tr("Coding cheat sheet"), command=help_.show_cheatsheet)
        helpm.add_command(label=tr("References"),
                          command=lambda: help_.show_doc("REFERENCES.md", tr("References")))
        helpm.add_separator()
        helpm.add_command(label=tr("Credits"), command=help_.credits)
        helpm.add_command(label=tr("About Qorvane"), command=help_.about)
        bar.add_cascade(label=tr("Help"), menu=helpm)
        self.app.root.configure(menu=bar)

    def search_commands(self):
        """Give the keyboard to the toolbar's command search."""
        self.app.command_search.focus()

    # -- key bindings -----------------------------------------------------------

    def bind_keys(self):
        """Bind the step keys, the command keys and the view keys on the root."""
        from qorvane.gui.app import STEPS
        r = self.app.root
        for n, (key, *_rest) in enumerate(STEPS, 1):
            r.bind("<Control-Key-%d>" % n, lambda e, k=key: self.app.go_step(k))
        table = [
            ("<Control-n>", self.app.examples.new_project),
            ("<Control-o>", self.app.document.open),
            ("<Control-s>", self.app.document.save),
            ("<Control-S>", lambda: self.app.document.save(as_new=True)),
            ("<Control-m>", self.app.mesher.generate),
            ("<Control-i>", self.app.examples.import_dialog),
            ("<Control-z>", self.app.document.undo),
            ("<Control-y>", self.app.document.redo),
            ("<Control-Z>", self.app.document.redo),
            ("<Control-comma>", self.app.live_settings.preferences),
            ("<Control-q>", self.app.quit),
            ("<F1>", self.app.help.show_shortcuts),
            ("<F5>", self.app.runs.start),
            ("<Shift-F5>", self.app.runs.stop),
            ("<F11>", self.app.toggle_fullscreen),
            ("<F9>", lambda: self.app.toggle_side_panel()),
            ("<Shift-F9>", lambda: self.app.toggle_inspector()),
            ("<F10>", lambda: self.app.toggle_bottom()),
            ("<Escape>", self.app.escape),
            ("<Control-k>", self.search_commands),
            ("<Control-K>", self.search_commands),
            ("<Control-P>", self.search_commands),
        ]
        if sys.platform == "darwin":
            table.append(("<Command-k>", self.search_commands))
        commands = dict(table)
        for pattern, command in table:
            r.bind(pattern, lambda e, c=command: (c(), "break")[1])
        # A capital letter also comes with Caps Lock on: its shifted command
        # runs only with Shift held, the plain one without.
        for pattern, _command in table:
            m = re.fullmatch(r"<Control-([a-z])>", pattern)
            if m is None:
                continue
            upper = "<Control-%s>" % m.group(1).upper()
            r.bind(upper, lambda e, plain=commands[pattern], shifted=commands.get(upper):
                   self.capital_key(e, plain, shifted))
        for pattern in ("<Control-P>",):
            r.bind(pattern, lambda e: self.capital_key(e, None, self.search_commands))
        r.bind("<Key>", self.view_key, add="+")

    @staticmethod
    def capital_key(e, plain, shifted):
        command = shifted if int(getattr(e, "state", 0) or 0) & 1 else plain
        if command is None:
            return None
        command()
        return "break"

    # -- single-key view commands ------------------------------------------------

    def typing(self):
        """Whether the keyboard focus is in a text field."""
        try:
            w = self.app.root.focus_get()
        except (tk.TclError, KeyError):
            return False
        return w is not None and w.winfo_class() in _TEXT_FIELDS

    def view_key(self, e):
        """Single-key view commands over the main window; "break" once handled."""
        app = self.app
        state = int(getattr(e, "state", 0) or 0)
        if state & 4 or state & 8 or self.typing():
            return None
        k = e.keysym
        low = k.lower()
        v = app.viewer
        dim3 = getattr(v, "dim", 2) == 3
        results = app.step == "results"
        vw = app.settings["view"]
        if low == "f" or k == "Home":
            v.home()
        elif low in ("i", "x", "y", "z"):
            v.view_preset("iso" if low == "i" else low)
        elif k in ("plus", "equal", "KP_Add"):
            v.zoom(0.8)
        elif k in ("minus", "underscore", "KP_Subtract"):
            v.zoom(1.25)
        elif k in ("Left", "Right") and state & 1 and dim3:
            v.roll(10 if k == "Left" else -10)
        elif low == "o" and not state & 1:
            self.view_change(lambda: vw.__setitem__(
                "projection", "persp" if vw.get("projection", "ortho") == "ortho" else "ortho"))
        elif low == "t" and dim3:
            self.set_free_rotation(vw.get("orbit") != "free")
        elif low == "a":
            self.view_change(lambda: vw.__setitem__("axes3d", not vw.get("axes3d", False)))
        elif k in _ARROWS and dim3:
            v.rotate(*_ARROWS[k][0])
        elif k in _ARROWS:
            v.pan_fraction(*_ARROWS[k][1])
        elif k == "space" and results:
            app.results.toggle_animation()
        elif low == "e" and results:
            vs = app.view_state
            self.view_change(lambda: vs.__setitem__("edges", not vs.get("edges", False)))
        elif low == "p":
            v.toggle_particles()
            play = getattr(app.panel, "play", None)
            if play is not None and _is_results_panel(app.panel):
                play.configure(text=tr("Pause particles (P)") if v.particles_running()
                               else tr("Play particles (P)"))
        elif low == "c":
            from qorvane.gui.viewer import COLOURMAPS
            self.cycle("cmap", list(COLOURMAPS), tr("Colour scale"), COLOURMAPS)
        elif low == "b":
            from qorvane.gui.viewer import BACKGROUNDS
            self.cycle("background", list(BACKGROUNDS), tr("Background"), BACKGROUNDS)
        elif low == "s" and results:
            from qorvane.gui.viewer import STYLES
            self.cycle("style", list(STYLES), tr("Style"), STYLES)
        elif (low == "k" and results and app.result_mesh is not None
              and getattr(app.result_mesh, "dim", 2) == 3):
            def flip():
                sec = app.view_state.get("section")
                if sec is None:
                    sec = app.view_state["section"] = {"on": False, "axis": "x",
                                                       "value": None, "flat": False,
                                                       "arrows": True}
                sec["on"] = not sec.get("on", False)
            self.view_change(flip)
        else:
            return None
        return "break"

    def set_free_rotation(self, on):
        """A plain drag turns the 3D view freely (``on``) or as a turntable."""
        app = self.app
        app.settings["view"]["orbit"] = "free" if on else "turntable"
        save_settings(app)
        try:
            self.free_rotation.set(bool(on))
            app.hint(tr("Free rotation: drag to turn the part in any direction; round the "
                        "edge to roll it.") if on else
                     tr("Turntable rotation: a drag across turns about the vertical axis. "
                        "Ctrl and drag turns freely."))
        except (tk.TclError, AttributeError):
            pass

    def view_change(self, fn):
        """Apply the view change ``fn``, save the settings, show the step again."""
        app = self.app
        app.save_panel()
        fn()
        save_settings(app)
        app.show_step(app.step, save=False)

    def cycle(self, key, options, what, labels):
        """Step the view setting ``key`` to the next of ``options`` and hint it."""
        vw = self.app.settings["view"]

        def change():
            cur = vw.get(key)
            i = options.index(cur) if cur in options else -1
            vw[key] = options[(i + 1) % len(options)]
            self.app.hint(what + ": " + tr(labels[vw[key]]))

        self.view_change(change)

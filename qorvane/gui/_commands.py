"""Menus and keys of the main window.

``Commands`` builds the menu bar (File, Edit, Run, View, Help), the File
items that the popup under the project title shares, and the key bindings
on the root: step keys, command keys and the single-key view commands. The
commands themselves are those of the window and of the collaborator that
owns each (``app.document``, ``app.runs``, ...), so a menu, a key and the
command search run the same code. A capital letter also comes
with Caps Lock on: its shifted command runs only with Shift held.
"""

import re
import sys
import tkinter as tk

from qorvane.gui import _examples
from qorvane.gui.i18n import tr


class Commands:
    """The menus and key bindings of the window ``app``."""

    def __init__(self, app):
        self.app = app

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
        from qorvane.gui.app import STEPS, _VIEW_DIRECTIONS, keys
        app = self.app
        edit = tk.Menu(bar, tearoff=False)
        edit.add_command(label=tr("Undo"), accelerator=keys("Ctrl+Z"),
                         command=self.app.document.undo)
        edit.add_command(label=tr("Redo"), accelerator=keys("Ctrl+Y"),
                         command=self.app.document.redo)
        edit.add_separator()
        edit.add_command(label=tr("Preferences ..."), accelerator=keys("Ctrl+,"),
                         command=self.app.preferences)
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
        self.app.free_rotation = tk.BooleanVar(self.app.root, orbit == "free")
        view.add_checkbutton(label=tr("Free rotation (trackball)"), accelerator="T",
                             variable=self.app.free_rotation,
                             command=lambda: app.set_free_rotation(app.free_rotation.get()))
        view.add_command(label=tr("Full screen"), accelerator="F11",
                         command=self.app.toggle_fullscreen)
        view.add_command(label=tr("Show or hide the navigator"), accelerator="F9",
                         command=lambda: self.app.toggle_side_panel())
        view.add_command(label=tr("Show or hide the inspector"), accelerator=keys("Shift+F9"),
                         command=lambda: self.app.toggle_inspector())
        view.add_command(label=tr("Show or hide the messages, residuals and Python panel"),
                         accelerator="F10", command=lambda: self.app.toggle_bottom())
        view.add_separator()
        view.add_command(label=tr("Python prompt"), command=self.app.focus_console)
        bar.add_cascade(label=tr("View"), menu=view)
        helpm = tk.Menu(bar, tearoff=False)
        helpm.add_command(label=tr("Search commands and help ..."), accelerator=keys("Ctrl+K"),
                          command=self.app.search_commands)
        helpm.add_separator()
        helpm.add_command(label=tr("Mouse and keyboard shortcuts"), accelerator="F1",
                          command=self.app.show_shortcuts)
        helpm.add_command(label=tr("Show a tip"), command=self.app.show_tip)
        helpm.add_separator()
        helpm.add_command(label=tr("Abilities and results"), command=lambda: self.app.show_doc(
            "CAPABILITIES.md", tr("Abilities and results")))
        helpm.add_command(label=tr("Coding cheat sheet"), command=self.app.show_cheatsheet)
        helpm.add_command(label=tr("References"),
                          command=lambda: self.app.show_doc("REFERENCES.md", tr("References")))
        helpm.add_separator()
        helpm.add_command(label=tr("Credits"), command=self.credits)
        helpm.add_command(label=tr("About Qorvane"), command=self.app.about)
        bar.add_cascade(label=tr("Help"), menu=helpm)
        self.app.root.configure(menu=bar)

    def credits(self):
        from qorvane.gui.splash import CreditsRoll
        CreditsRoll(self.app.root)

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
            ("<Control-comma>", self.app.preferences),
            ("<Control-q>", self.app.quit),
            ("<F1>", self.app.show_shortcuts),
            ("<F5>", self.app.runs.start),
            ("<Shift-F5>", self.app.runs.stop),
            ("<F11>", self.app.toggle_fullscreen),
            ("<F9>", lambda: self.app.toggle_side_panel()),
            ("<Shift-F9>", lambda: self.app.toggle_inspector()),
            ("<F10>", lambda: self.app.toggle_bottom()),
            ("<Escape>", self.app.escape),
            ("<Control-k>", self.app.search_commands),
            ("<Control-K>", self.app.search_commands),
            ("<Control-P>", self.app.search_commands),
        ]
        if sys.platform == "darwin":
            table.append(("<Command-k>", self.app.search_commands))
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
            r.bind(pattern, lambda e: self.capital_key(e, None, self.app.search_commands))
        r.bind("<Key>", self.app._view_key, add="+")

    @staticmethod
    def capital_key(e, plain, shifted):
        command = shifted if int(getattr(e, "state", 0) or 0) & 1 else plain
        if command is None:
            return None
        command()
        return "break"

"""The commands of the main window, their keys, and its menus and bindings.

``COMMANDS`` is the one table of the window's commands: each ``Command``
names its menu label, the key texts that run it, who binds those keys
(``owner``) and what it does (``run``). Everything that shows a command or a
key is made from it: the menu bar and its accelerators, the root's key
bindings (``sequence`` turns a key text into its Tk event pattern), the
tooltips (``tip``), the shortcut list (``SHORTCUTS``) and the key names in
prose (``with_keys``). Key texts join keys with "+" and are shown through
:func:`keys`, which puts the modifier words in the user's language.

Owners: "window" (bound on the root here), "view" (the single-key view
commands of ``Commands.view_key``, active while no text field has the
keyboard and neither Ctrl nor Alt is held), "design" (bound by the Design
workspace), "sketch" (bound by the sketch editor) and "mouse" (the view's
mouse buttons, whose key texts are words marked for translation).

``Commands`` builds the menu bar (File, Edit, Run, View, Help), the File
items that the popup under the project title shares, and the key bindings
on the root. A capital letter also comes with Caps Lock on: its shifted
command runs only with Shift held. Its state is the View menu's
free-rotation mark (``free_rotation``), made anew with every menu bar.
"""

import re
import sys
import tkinter as tk
from typing import Callable, NamedTuple, Optional

from qorvane.gui._steps import STEPS
from qorvane.gui.i18n import N_, tr

# The key names that shortcut texts show in the user's language, in the
# order they are replaced.
KEY_WORDS = (N_("Ctrl"), N_("Shift"))


def keys(text):
    """The shortcut ``text`` with its key words ("Ctrl", "Shift") in the
    language in force now; other key names stay as written.

    >>> keys("Ctrl+Shift+S")
    'Ctrl+Shift+S'
    """
    for word in KEY_WORDS:
        text = text.replace(word, tr(word))
    return text


class Command(NamedTuple):
    """One command: ``id``; ``label``, its menu label (marked; "" when no
    menu shows it); ``keys``, the key texts that run it, the first one shown
    in menus and tooltips; ``run(app)``, what it does (None where the owner's
    own binding acts); ``listed``, its description in the shortcut list
    (marked; "" when the list leaves it out); ``owner``, who binds its keys."""

    id: str
    label: str
    keys: tuple
    run: Optional[Callable]
    listed: str = ""
    owner: str = "window"


def _step_command(n, step):
    key, label = step[0], step[1]
    return Command("step_" + key, label, ("Ctrl+%d" % n,), lambda app: app.go_step(key))


def _view(id, keys, listed, label="", run=None):
    return Command(id, label, keys, run, listed, "view")


def _preset(name):
    return lambda app: app.viewer.view_preset(name)


# Command search: Ctrl+K (Cmd+K too on macOS), and the keys other programs use.
_SEARCH_KEYS = ("Ctrl+K", "Ctrl+Shift+K", "Ctrl+Shift+P") + (
    ("Cmd+K",) if sys.platform == "darwin" else ())

#: The step commands, in rail order: go to a step with Ctrl+1 to Ctrl+7.
STEP_COMMANDS = tuple(_step_command(n, s) for n, s in enumerate(STEPS, 1))

#: Every command of the window.
COMMANDS = STEP_COMMANDS + (
    Command("new_drawing", N_("Start a new drawing"), (),
            lambda app: app.examples.new_drawing()),
    Command("new", N_("New ..."), ("Ctrl+N",), lambda app: app.examples.new_project(),
            N_("New project")),
    Command("open", N_("Open ..."), ("Ctrl+O",), lambda app: app.document.open(),
            N_("Open a project")),
    Command("welcome", N_("Welcome window ..."), (), lambda app: app.examples.start_window()),
    Command("save", N_("Save"), ("Ctrl+S",), lambda app: app.document.save(), N_("Save")),
    Command("save_as", N_("Save as ..."), ("Ctrl+Shift+S",),
            lambda app: app.document.save(as_new=True), N_("Save as")),
    Command("import", N_("Import geometry (STEP, IGES, BREP, STL) ..."), ("Ctrl+I",),
            lambda app: app.geometry_files.import_dialog(),
            N_("Import a STEP, IGES, BREP or STL part")),
    Command("open_geometry", N_("Open geometry file (.qvgeo) ..."), (),
            lambda app: app.geometry_files.open_geometry()),
    Command("save_geometry", N_("Save geometry file (.qvgeo) ..."), (),
            lambda app: app.geometry_files.save_geometry()),
    Command("export_mesh", N_("Export mesh (Gmsh or VTK) ..."), (),
            lambda app: app.mesher.export()),
    Command("save_image", N_("Save image ..."), (), lambda app: app.results.save_image()),
    Command("export_vtk", N_("Export results to VTK (ParaView) ..."), (),
            lambda app: app.results.export_vtk()),
    Command("export_csv", N_("Export results to CSV ..."), (),
            lambda app: app.results.export_csv()),
    Command("quit", N_("Quit"), ("Ctrl+Q",), lambda app: app.quit(), N_("Quit")),
    Command("undo", N_("Undo"), ("Ctrl+Z",), lambda app: app.document.undo(), N_("Undo")),
    Command("redo", N_("Redo"), ("Ctrl+Y", "Ctrl+Shift+Z"), lambda app: app.document.redo(),
            N_("Redo")),
    Command("preferences", N_("Preferences ..."), ("Ctrl+,",),
            lambda app: app.live_settings.preferences(), N_("Preferences")),
    Command("mesh", N_("Generate mesh"), ("Ctrl+M",), lambda app: app.mesher.generate(),
            N_("Generate the mesh")),
    Command("quality", N_("Show mesh quality"), (), lambda app: app.mesher.show()),
    Command("name_faces", N_("Name faces ..."), (), lambda app: app.geometry_files.name_faces()),
    Command("solve", N_("Solve"), ("F5",), lambda app: app.runs.start(), N_("Solve")),
    Command("stop", N_("Stop"), ("Shift+F5",), lambda app: app.runs.stop(),
            N_("Stop the solver")),
    Command("fullscreen", N_("Full screen"), ("F11",), lambda app: app.toggle_fullscreen(),
            N_("Full screen on or off")),
    Command("navigator", N_("Show or hide the navigator"), ("F9",),
            lambda app: app.toggle_side_panel(), N_("Show or hide the navigator")),
    Command("inspector", N_("Show or hide the inspector"), ("Shift+F9",),
            lambda app: app.toggle_inspector(), N_("Show or hide the inspector")),
    Command("bottom", N_("Show or hide the messages, residuals and Python panel"), ("F10",),
            lambda app: app.toggle_bottom(),
            N_("Show or hide the messages, residuals and Python panel")),
    Command("python", N_("Python prompt"), (), lambda app: app.console.focus()),
    Command("escape", "", ("Esc",), lambda app: app.escape(), N_("Leave full screen")),
    Command("search", N_("Search commands and help ..."), _SEARCH_KEYS,
            lambda app: app.commands.search_commands()),
    Command("shortcuts", N_("Mouse and keyboard shortcuts"), ("F1",),
            lambda app: app.help.show_shortcuts(), N_("This list of shortcuts")),
    Command("tip", N_("Show a tip"), (), lambda app: app.help.show_tip()),
    Command("abilities", N_("Abilities and results"), (), lambda app: app.help.show_doc(
        "CAPABILITIES.md", tr("Abilities and results"))),
    Command("cheatsheet", N_("Coding cheat sheet"), (), lambda app: app.help.show_cheatsheet()),
    Command("references", N_("References"), (), lambda app: app.help.show_doc(
        "REFERENCES.md", tr("References"))),
    Command("credits", N_("Credits"), (), lambda app: app.help.credits()),
    Command("about", N_("About Qorvane"), (), lambda app: app.help.about()),
    # The single-key view commands.
    _view("fit", ("F", "Home"), N_("Fit the model in the view"),
          N_("Fit the model in the view"), lambda app: app.viewer.home()),
    _view("view_iso", ("I",), "", N_("Isometric"), _preset("iso")),
    _view("view_x", ("X",), "", N_("Along X"), _preset("x")),
    _view("view_y", ("Y",), "", N_("Along Y"), _preset("y")),
    _view("view_z", ("Z",), "", N_("Along Z"), _preset("z")),
    _view("roll", ("Shift+Left", "Shift+Right"), N_("Roll the 3D view about the line of sight")),
    _view("projection", ("O",), N_("Orthographic or perspective 3D view")),
    _view("free_rotation", ("T",), N_("Free (trackball) or turntable rotation for a left drag "
                                      "(3D)"), N_("Free rotation (trackball)")),
    _view("axes", ("A",), N_("Show or hide the 3D axes and grid")),
    _view("zoom", ("+", "-"), N_("Zoom in or out")),
    _view("turn", (N_("Arrow keys"),), N_("Rotate (3D) or pan (2D)")),
    _view("edges", ("E",), N_("Element edges on or off (results)")),
    _view("section", ("K",), N_("Section plane on or off (3D results)")),
    _view("style", ("S",), N_("Next display style: contours, dots, arrows, streamlines, "
                              "particles")),
    _view("cmap", ("C",), N_("Next colour scale")),
    _view("background", ("B",), N_("Next background colour")),
    _view("particles", ("P",), N_("Pause or play moving particles")),
    _view("animate", ("Space",), ""),
    # Bound by the Design workspace and its sketch editor.
    Command("rebuild", N_("Rebuild"), ("Ctrl+B",), None, N_("Build the part again"), "design"),
    Command("sketch_escape", "", ("Esc",), None,
            N_("In a sketch: end the line, then leave the tool, then clear the selection"),
            "sketch"),
    Command("sketch_delete", "", ("Delete",), None, N_("In a sketch: delete the selection"),
            "sketch"),
    Command("sketch_end", "", ("Enter",), None,
            N_("In a sketch: finish a chain of lines or a spline"), "sketch"),
    Command("sketch_undo", "", ("Ctrl+Z", "Ctrl+Y"), None,
            N_("In a sketch: undo and redo sketch steps"), "sketch"),
    Command("sketch_all", "", ("Ctrl+A",), None, N_("In a sketch: select everything"),
            "sketch"),
    Command("sketch_edit", "", (N_("Double-click"),), None,
            N_("In a sketch: type a dimension's value; in the feature tree: edit a feature"),
            "sketch"),
    Command("sketch_pan", "", (N_("Middle drag, scroll"),), None,
            N_("In a sketch or a drawing: pan and zoom"), "sketch"),
    # The mouse over the view (the Qorvane buttons).
    Command("zoom_scroll", "", (N_("Scroll"),), None,
            N_("Zoom in or out at the pointer, without limit"), "mouse"),
    Command("drag", "", (N_("Left drag"),), None,
            N_("Turn the 3D view (as a turntable, or freely: press {free_rotation}) or pan (2D)"),
            "mouse"),
    Command("drag_free", "", (N_("Ctrl+left drag"),), None,
            N_("Turn freely in any direction, like a trackball; round the edge to roll (3D)"),
            "mouse"),
    Command("drag_pan", "", (N_("Middle drag, Shift+left drag"),), None, N_("Pan"), "mouse"),
    Command("drag_zoom", "", (N_("Right drag"),), None, N_("Zoom at the press point"), "mouse"),
    Command("drag_roll", "", (N_("Alt+left drag"),), None, N_("Roll about the line of sight (3D)"),
            "mouse"),
    Command("zoom_box", "", (N_("Ctrl+right drag"),), None, N_("Zoom to a box"), "mouse"),
    Command("fit_click", "", (N_("Double-click"),), None, N_("Fit the model in the view"),
            "mouse"),
    Command("select", "", (N_("Click"),), None,
            N_("Select the face, edge or point under the pointer (when selecting)"), "mouse"),
    Command("select_more", "", (N_("Ctrl+click"),), None, N_("Add to the selection"), "mouse"),
)

#: The commands by id.
COMMAND = {c.id: c for c in COMMANDS}

_STEP_IDS = tuple(c.id for c in STEP_COMMANDS)
_DIRECTION_IDS = ("view_iso", "view_x", "view_y", "view_z")

# The shortcut list: (group title, rows); a row shows the keys of one command
# (a text) or the first keys of several (a tuple; the step commands as a run).
_SHORTCUT_GROUPS = (
    (N_("Files and editing"), ("new", "open", "save", "save_as", "import", "undo", "redo",
                               "preferences", "quit")),
    (N_("Workflow"), (_STEP_IDS, "mesh", "solve", "stop", "shortcuts", "fullscreen",
                      "navigator", "inspector", "bottom", "escape")),
    (N_("Mouse over the view (the Qorvane buttons; two other mouse schemes can be "
        "chosen in Preferences)"),
     ("zoom_scroll", "drag", "drag_free", "drag_pan", "drag_zoom", "drag_roll", "zoom_box",
      "fit_click", "select", "select_more")),
    (N_("Design workspace (3D parts built from features)"),
     ("rebuild", "sketch_escape", "sketch_delete", "sketch_end", "sketch_undo", "sketch_all",
      "sketch_edit", "sketch_pan")),
    (N_("Keys for the view (when no text field has the focus)"),
     ("fit", _DIRECTION_IDS, "roll", "projection", "free_rotation", "axes", "zoom", "turn",
      "edges", "section", "style", "cmap", "background", "particles")),
)

# The descriptions of the rows that show several commands.
_RUN_LISTED = {_STEP_IDS: N_("Go to a step (Analysis to Results)"),
               _DIRECTION_IDS: N_("Isometric view, or look along an axis (3D)")}


def _row(ids):
    """(key text, description) of one row of the shortcut list."""
    if isinstance(ids, str):
        c = COMMAND[ids]
        return ", ".join(c.keys), c.listed
    first = [COMMAND[i].keys[0] for i in ids]
    text = first[0] + " ... " + first[-1] if ids == _STEP_IDS else ", ".join(first)
    return text, _RUN_LISTED[ids]


#: The shortcut list: (group title, [(key text, description)]), titles and
#: descriptions marked; key texts of mouse actions are marked and translated
#: whole, combinations are shown through ``keys``.
SHORTCUTS = [(title, [_row(ids) for ids in rows]) for title, rows in _SHORTCUT_GROUPS]


def key_text(id):
    """The first key text of the command ``id`` in the language in force now."""
    return keys(COMMAND[id].keys[0])


def tip(text, id):
    """The tooltip ``text`` (marked) with the first key of the command ``id``
    in brackets, both in the language in force now."""
    return tr(text) + " (" + key_text(id) + ")"


def with_keys(text):
    """``text`` (marked) translated, with every "{id}" made the first key
    text of the command ``id``."""
    return tr(text).format_map({c.id: key_text(c.id) for c in COMMANDS if c.keys})


# Tk names of the keys whose key text is not their name.
_KEYSYMS = {",": "comma", "Esc": "Escape", "Enter": "Return", "Space": "space", "+": "plus",
            "-": "minus"}
_MODIFIERS = {"Ctrl": "Control", "Cmd": "Command", "Alt": "Alt"}


def sequence(text):
    """The Tk event pattern of the key text ``text`` ("Ctrl+Shift+S" is
    "<Control-S>": Shift with a letter is the capital letter).

    >>> sequence("Ctrl+,"), sequence("Shift+F5"), sequence("Ctrl+1"), sequence("+")
    ('<Control-comma>', '<Shift-F5>', '<Control-Key-1>', '<plus>')
    """
    *mods, key = text.split("+") if len(text) > 1 else [text]
    shift = "Shift" in mods
    names = [_MODIFIERS[m] for m in mods if m != "Shift"]
    if len(key) == 1 and key.isalpha():
        key = key.upper() if shift else key.lower()
    else:
        if shift:
            names.append("Shift")
        key = _KEYSYMS.get(key, key)
        if key.isdigit():
            key = "Key-" + key
    return "<" + "-".join(names + [key]) + ">"


# The menu bar's menus after File: (label, entries); an entry is a command id,
# None for a separator, or "|name" for a cascade made by ``Commands``.
_FILE_MENU = ("new_drawing", "new", "open", "welcome", "|recent", "|examples", "save", "save_as",
              None, "import", "open_geometry", "save_geometry", "export_mesh", None,
              "save_image", "export_vtk", "export_csv", None, "quit")
_MENUS = (
    (N_("Edit"), ("undo", "redo", None, "preferences")),
    (N_("Run"), ("mesh", "quality", "name_faces", "solve", "stop")),
    (N_("View"), _STEP_IDS + (None, "fit", "|directions", "free_rotation", "fullscreen",
                              "navigator", "inspector", "bottom", None, "python")),
    (N_("Help"), ("search", None, "shortcuts", "tip", None, "abilities", "cheatsheet",
                  "references", None, "credits", "about")),
)

# Widget classes that take typed letters: the view keys leave them alone.
_TEXT_FIELDS = frozenset({"Entry", "TEntry", "Text", "TCombobox", "Spinbox", "TSpinbox",
                          "Listbox"})

# Arrow key -> ((azimuth, elevation) turn in 3D, (x, y) pan fraction in 2D).
_ARROWS = {"Left": ((-10, 0), (-0.1, 0)), "Right": ((10, 0), (0.1, 0)),
           "Up": ((0, 10), (0, 0.1)), "Down": ((0, -10), (0, -0.1))}


def _save_settings(app):
    from qorvane.gui._livesettings import save_settings
    save_settings(app)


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
        self._fill(m, _FILE_MENU)

    def other_menus(self, bar):
        """Append Edit, Run, View and Help to ``bar`` and install it as the
        window's menu."""
        for label, entries in _MENUS:
            menu = tk.Menu(bar, tearoff=False)
            self._fill(menu, entries)
            bar.add_cascade(label=tr(label), menu=menu)
        self.app.root.configure(menu=bar)

    def _fill(self, m, entries):
        """Append ``entries`` (command ids, None for a separator, "|name" for
        a cascade) to the menu ``m``."""
        app = self.app
        for entry in entries:
            if entry is None:
                m.add_separator()
            elif entry.startswith("|"):
                getattr(self, "_" + entry[1:] + "_menu")(m)
            elif entry == "free_rotation":
                c = COMMAND[entry]
                orbit = (app.settings.get("view") or {}).get("orbit")
                self.free_rotation = tk.BooleanVar(app.root, orbit == "free")
                m.add_checkbutton(label=tr(c.label), accelerator=key_text(entry),
                                  variable=self.free_rotation,
                                  command=lambda: self.set_free_rotation(self.free_rotation.get()))
            else:
                c = COMMAND[entry]
                m.add_command(label=tr(c.label), accelerator=key_text(entry) if c.keys else "",
                              command=lambda c=c: c.run(app))

    def _recent_menu(self, m):
        recent = tk.Menu(m, tearoff=False)
        recent.configure(postcommand=lambda: self.app.document.fill_recent(recent))
        m.add_cascade(label=tr("Open recent"), menu=recent)

    def _examples_menu(self, m):
        """The cascades Examples and Tutorials, by dimension and category."""
        from qorvane.gui import _examples
        examples, tutorials = tk.Menu(m, tearoff=False), tk.Menu(m, tearoff=False)
        category_label, templates, templates_for = _examples.example_tables()
        tutorial_list, tutorials_for = _examples.tutorial_tables()
        for d in (2, 3):
            xd, ud = tk.Menu(examples, tearoff=False), tk.Menu(tutorials, tearoff=False)
            for c, label in category_label.items():
                cm = tk.Menu(xd, tearoff=False)
                for i in templates_for(d, c):
                    cm.add_command(label=tr(templates[i][0]),
                                   command=lambda i=i: self.app.examples.open_template(i))
                xd.add_cascade(label=tr(label), menu=cm)
                for j in tutorials_for(d, c):
                    title = _examples.field(tutorial_list[j], "title")
                    ud.add_command(label=tr(label) + ": " + tr(title),
                                   command=lambda j=j: self.app.examples.start_tutorial(j))
            examples.add_cascade(label="%dD" % d, menu=xd)
            tutorials.add_cascade(label="%dD" % d, menu=ud)
        m.add_cascade(label=tr("Examples"), menu=examples)
        m.add_cascade(label=tr("Tutorials"), menu=tutorials)

    def _directions_menu(self, m):
        directions = tk.Menu(m, tearoff=False)
        self._fill(directions, _DIRECTION_IDS)
        m.add_cascade(label=tr("3D view direction"), menu=directions)

    def search_commands(self):
        """Give the keyboard to the toolbar's command search."""
        self.app.command_search.focus()

    # -- key bindings -----------------------------------------------------------

    def bind_keys(self):
        """Bind the step keys, the command keys and the view keys on the root:
        every key of every command the window owns."""
        app = self.app
        r = app.root
        for c in STEP_COMMANDS:
            # The step keys hand the key event on.
            r.bind(sequence(c.keys[0]), lambda e, c=c: c.run(app))
        table = [(sequence(k), c) for c in COMMANDS if c.owner == "window"
                 and c not in STEP_COMMANDS for k in c.keys]
        commands = {}
        for pattern, c in table:
            commands[pattern] = lambda c=c: c.run(app)
            r.bind(pattern, lambda e, run=commands[pattern]: (run(), "break")[1])
        # A capital letter also comes with Caps Lock on: its shifted command
        # runs only with Shift held, the plain one without.
        letters = {m.group(1).lower() for m in (re.fullmatch(r"<Control-([a-zA-Z])>", p)
                                                for p in commands) if m}
        for letter in sorted(letters):
            upper = "<Control-%s>" % letter.upper()
            r.bind(upper, lambda e, plain=commands.get("<Control-%s>" % letter),
                   shifted=commands.get(upper): self.capital_key(e, plain, shifted))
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
            v.toggle_projection()
            _save_settings(app)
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
                play.configure(text=tip(N_("Pause particles"), "particles")
                               if v.particles_running() else tip(N_("Play particles"), "particles"))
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
        _save_settings(app)
        try:
            self.free_rotation.set(bool(on))
            app.hint(tr("Free rotation: drag to turn the part in any direction; round the "
                        "edge to roll it.") if on else
                     tr("Turntable rotation: a drag across turns about the vertical axis. "
                        "Ctrl and drag turns freely."))
        except tk.TclError:
            pass

    def view_change(self, fn):
        """Apply the view change ``fn``, save the settings, show the step again."""
        app = self.app
        app.save_panel()
        fn()
        _save_settings(app)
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

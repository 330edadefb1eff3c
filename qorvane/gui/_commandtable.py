"""The one table of the window's commands and what is made of it without Tk.

``COMMANDS`` holds every command of the window: each ``Command`` names its
menu label, the key texts that run it, who binds those keys (``owner``), what
it does (``run``), its icon and where it appears (``at``). The menu bar, the
key bindings, the toolbar and ribbon buttons (``_commands``), the key texts
(``_keytexts``), the command search's icons (``MENU_ICONS``), the shortcut
list (``SHORTCUTS``) and the single-key view commands (``VIEW_KEYS``) are all
made from it, so one line of the table adds a command everywhere it appears.

Places (``at``): a text names a section of a menu, of the shortcut list
(``SHORTCUT_GROUPS``) or of the toolbar; a ``Tool`` puts the command on a
toolbar section or a ribbon group as a button with its own name, label and
tip. Within a section commands stand in table order. Consecutive commands of
a shortcut section with the same ``listed`` text share one row.

Owners: "window" (bound on the root), "view" (the single-key view commands,
active while no text field has the keyboard and neither Ctrl nor Alt is held;
their ``run(app, event)`` returns False when the key does not apply now),
"design" (bound by the Design workspace), "sketch" (bound by the sketch
editor) and "mouse" (the view's mouse buttons, whose key texts are words
marked for translation).

The runs reach the window only through the ``app`` they are given, so the
table imports nothing of the window.
"""

import sys
from typing import Callable, NamedTuple, Optional

from qorvane.gui._settingswriter import write_settings
from qorvane.gui._stepnames import STEP_NAMES
from qorvane.gui._viewchoices import BACKGROUNDS, COLOURMAPS, STYLES
from qorvane.gui.i18n import N_, tr

class Tool(NamedTuple):
    """A button made from a command: ``at``, the toolbar section or ribbon
    group ("Tab/Group") it stands in; ``name``, the button's name; ``label``
    and ``tip`` (marked; the tooltip gets the command's first key in
    brackets); ``icon``, the command's when None; ``run(app)``, the
    command's when None."""

    at: str
    name: str
    label: str
    tip: str
    icon: Optional[str] = None
    run: Optional[Callable] = None


class Command(NamedTuple):
    """One command: ``id``; ``label``, its menu label (marked; "" when no
    menu shows it); ``keys``, the key texts that run it, the first one shown
    in menus and tooltips; ``run(app)``, what it does (None where the owner's
    own binding acts); ``listed``, its description in the shortcut list
    (marked); ``owner``, who binds its keys; ``icon``, the icon beside its
    menu entry in the command search; ``at``, where it appears (section
    names and ``Tool`` records)."""

    id: str
    label: str
    keys: tuple
    run: Optional[Callable]
    listed: str = ""
    owner: str = "window"
    icon: Optional[str] = None
    at: tuple = ()


# The ribbon buttons of the step commands: step key -> (ribbon group, button
# name, label, tip).
_STEP_TOOLS = {
    "analysis": ("Setup/Study", "study", N_("Study"), N_("The kind of analysis, 2D or 3D")),
    "geometry": ("Setup/Model", "model", N_("Geometry"), N_("The part to analyse")),
    "mesh": ("Setup/Mesh", "mesh_step", N_("Settings"), N_("Element size, type and refinement")),
    "material": ("Setup/Materials", "material", N_("Material"), N_("The material of each body")),
    "loads": ("Setup/Loads", "loads", N_("Loads and supports"),
              N_("Supports, loads and boundary conditions")),
    "solve": ("Setup/Solve", "solve_step", N_("Solve"), N_("Solver settings and the run")),
    "results": ("Results/Results", "results_step", N_("Results"), N_("Plots of the solution")),
}


def _step_command(n, step):
    key, label, icon = step[0], step[1], step[2]
    at, name, text, hover = _STEP_TOOLS[key]
    return Command("step_" + key, label, ("Ctrl+%d" % n,), lambda app: app.go_step(key),
                   N_("Go to a step (Analysis to Results)"),
                   at=("view.steps", "keys.workflow", Tool(at, name, text, hover, icon)))


def _view(id, keys, run, listed="", label="", icon=None, at=("keys.view",)):
    return Command(id, label, keys, run, listed, "view", icon, at)


# -- the single-key view commands: run(app, event); False when the key does
# not apply now (the event is None from a menu).

def _shift(e):
    return e is not None and int(getattr(e, "state", 0) or 0) & 1


def _dim3(app):
    return getattr(app.viewer, "dim", 2) == 3


def _in_results(app):
    return app.step == "results"


def _preset(name):
    def run(app, e=None):
        app.viewer.view_preset(name)
    return run


def _fit(app, e=None):
    app.viewer.home()


def _roll(app, e):
    if not (_shift(e) and _dim3(app)):
        return False
    app.viewer.roll(10 if e.keysym == "Left" else -10)


def _projection(app, e):
    if _shift(e):
        return False
    app.viewer.toggle_projection()
    write_settings(app.settings, app.hint)


def _free_rotation(app, e):
    if not _dim3(app):
        return False
    app.commands.set_free_rotation(app.settings["view"].get("orbit") != "free")


def _axes(app, e):
    vw = app.settings["view"]
    app.commands.view_change(lambda: vw.__setitem__("axes3d", not vw.get("axes3d", False)))


def _zoom(app, e):
    app.viewer.zoom(0.8 if e.keysym in _VIEW_KEYSYMS["+"] else 1.25)


def _turn(app, e):
    turn, pan = _ARROWS[e.keysym]
    if _dim3(app):
        app.viewer.rotate(*turn)
    else:
        app.viewer.pan_fraction(*pan)


def _edges(app, e):
    if not _in_results(app):
        return False
    s = app.session
    app.commands.view_change(lambda: s.set_view(edges=not s.view_state.get("edges", False)))


def _section(app, e):
    if not (_in_results(app) and app.result_mesh is not None
            and getattr(app.result_mesh, "dim", 2) == 3):
        return False

    def flip():
        sec = app.session.section()
        app.session.set_view(section=dict(sec, on=not sec.get("on", False)))
    app.commands.view_change(flip)


def _style(app, e):
    if not _in_results(app):
        return False
    app.commands.cycle("style", list(STYLES), tr("Style"), STYLES)


def _cmap(app, e):
    app.commands.cycle("cmap", list(COLOURMAPS), tr("Colour scale"), COLOURMAPS)


def _background(app, e):
    app.commands.cycle("background", list(BACKGROUNDS), tr("Background"), BACKGROUNDS)


def _particles(app, e):
    # The results panel's own toggle also relabels its play button.
    toggle = getattr(app.panel, "toggle_particles", None)
    if toggle is not None and getattr(app.panel, "play", None) is not None:
        toggle()
    else:
        app.viewer.toggle_particles()


def _animate(app, e):
    if not _in_results(app):
        return False
    app.results.toggle_animation()


# Command search: Ctrl+K (Cmd+K too on macOS), and the keys other programs use.
_SEARCH_KEYS = ("Ctrl+K", "Ctrl+Shift+K", "Ctrl+Shift+P") + (
    ("Cmd+K",) if sys.platform == "darwin" else ())

#: The step commands, in rail order: go to a step with Ctrl+1 to Ctrl+7.
STEP_COMMANDS = tuple(_step_command(n, s) for n, s in enumerate(STEP_NAMES, 1))

_IMPORT_TIP = N_("Import a STEP, IGES, BREP or STL part")

#: Every command of the window.
COMMANDS = STEP_COMMANDS + (
    # the commands that put another project or part into the window wait for a Python tab
    # run that lets the window handle events: the code goes on changing the project it has
    Command("new_drawing", N_("Start a new drawing"), (),
            lambda app: app.console.after_run(app.examples.new_drawing), icon="sketch",
            at=("file.new",)),
    Command("new", N_("New ..."), ("Ctrl+N",),
            lambda app: app.console.after_run(app.examples.new_project),
            N_("New project"), icon="new", at=("file.new", "keys.files")),
    Command("open", N_("Open ..."), ("Ctrl+O",),
            lambda app: app.console.after_run(app.document.open),
            N_("Open a project"), icon="open", at=("file.new", "keys.files")),
    Command("welcome", N_("Welcome window ..."), (),
            lambda app: app.console.after_run(app.examples.start_window),
            icon="examples", at=("file.new",)),
    Command("save", N_("Save"), ("Ctrl+S",), lambda app: app.document.save(), N_("Save"),
            icon="save", at=("file.save", "keys.files",
                             Tool("quick.edit", "save", "", N_("Save")))),
    Command("save_as", N_("Save as ..."), ("Ctrl+Shift+S",),
            lambda app: app.document.save(as_new=True), N_("Save as"), icon="save",
            at=("file.save", "keys.files")),
    Command("import", N_("Import geometry (STEP, IGES, BREP, STL) ..."), ("Ctrl+I",),
            lambda app: app.console.after_run(app.geometry_files.import_dialog), _IMPORT_TIP,
            icon="import",
            at=("file.import", "keys.files", Tool("Insert", "import", N_("Import"), _IMPORT_TIP),
                Tool("Setup/Model", "import", N_("Import"), _IMPORT_TIP))),
    Command("open_geometry", N_("Open geometry file (.qvgeo) ..."), (),
            lambda app: app.console.after_run(app.geometry_files.open_geometry),
            at=("file.import",)),
    Command("save_geometry", N_("Save geometry file (.qvgeo) ..."), (),
            lambda app: app.geometry_files.save_geometry(), at=("file.import",)),
    Command("export_mesh", N_("Export mesh (Gmsh or VTK) ..."), (),
            lambda app: app.mesher.export(), icon="export", at=("file.import",)),
    # The Geometry step's way into the simulation steps, whose rail the Design
    # workspace does not show (its Model tab has the same button).
    Command("simulate", "", (), lambda app: app.switch_workspace("simulation"), icon="analysis",
            at=(Tool("Simulation", "simulate", N_("Simulate"),
                     N_("Go on to the simulation steps: mesh, material, loads and supports, "
                        "solve")),)),
    Command("save_image", N_("Save image ..."), (), lambda app: app.results.save_image(),
            icon="image", at=("file.results", Tool("Results/Export", "image", N_("Image"),
                                                  N_("Save the view as PNG, PDF or SVG")))),
    Command("export_vtk", N_("Export results to VTK (ParaView) ..."), (),
            lambda app: app.results.export_vtk(), icon="export",
            at=("file.results", Tool("Results/Export", "vtk", "VTK", N_("Results for ParaView")))),
    Command("export_csv", N_("Export results to CSV ..."), (),
            lambda app: app.results.export_csv(), icon="export",
            at=("file.results", Tool("Results/Export", "csv", "CSV",
                                     N_("Export results to CSV ...")))),
    Command("undo", N_("Undo"), ("Ctrl+Z",),
            lambda app: app.console.after_run(app.document.undo, typed_after=True), N_("Undo"),
            icon="undo", at=("edit", "keys.files",
                             Tool("quick.edit", "undo", "", N_("Undo the last change")))),
    Command("redo", N_("Redo"), ("Ctrl+Y", "Ctrl+Shift+Z"),
            lambda app: app.console.after_run(app.document.redo, typed_after=True),
            N_("Redo"), icon="redo", at=("edit", "keys.files",
                                         Tool("quick.edit", "redo", "", N_("Redo")))),
    Command("preferences", N_("Preferences ..."), ("Ctrl+,",),
            lambda app: app.live_settings.preferences(), N_("Preferences"), icon="settings",
            at=("edit.prefs", "keys.files", Tool("tools.panels", "prefs", N_("Preferences"),
                                                 N_("Colours, language, units and view")))),
    Command("quit", N_("Quit"), ("Ctrl+Q",), lambda app: app.quit(), N_("Quit"),
            at=("file.quit", "keys.files")),
    Command("mesh", N_("Generate mesh"), ("Ctrl+M",), lambda app: app.mesher.request(),
            N_("Generate the mesh"), icon="mesh",
            at=("run", "keys.workflow", Tool("tools.run", "mesh", N_("Mesh"),
                                             N_("Generate the mesh")),
                Tool("Setup/Mesh", "generate", N_("Generate"), N_("Generate the mesh")))),
    Command("quality", N_("Show mesh quality"), (), lambda app: app.mesher.show(),
            icon="quality", at=("run", Tool("Setup/Mesh", "quality", N_("Quality"),
                                            N_("Show mesh quality")))),
    Command("name_faces", N_("Name faces ..."), (), lambda app: app.geometry_files.name_faces(),
            icon="faces", at=("run",)),
    Command("solve", N_("Solve"), ("F5",), lambda app: app.runs.start(), N_("Solve"),
            icon="solve", at=("run", "keys.workflow",
                              Tool("tools.run", "solve", N_("Solve"), N_("Run the solver")),
                              Tool("Setup/Solve", "run", N_("Run"), N_("Run the solver")))),
    Command("stop", N_("Stop"), ("Shift+F5",), lambda app: app.runs.stop(),
            N_("Stop the solver"), icon="stop",
            at=("run", "keys.workflow", Tool("tools.run", "stop", N_("Stop"),
                                             N_("Stop the solver")),
                Tool("Setup/Solve", "halt", N_("Stop"), N_("Stop the solver")))),
    Command("search", N_("Search commands and help ..."), _SEARCH_KEYS,
            lambda app: app.commands.search_commands(), at=("help.search",)),
    Command("shortcuts", N_("Mouse and keyboard shortcuts"), ("F1",),
            lambda app: app.help.show_shortcuts(), N_("This list of shortcuts"), icon="help",
            at=("help.keys", "keys.workflow", Tool("tools.panels", "help", N_("Help"),
                                                   N_("Mouse and keyboard shortcuts")))),
    Command("fullscreen", N_("Full screen"), ("F11",), lambda app: app.toggle_fullscreen(),
            N_("Full screen on or off"), at=("view.panels", "keys.workflow")),
    Command("navigator", N_("Show or hide the navigator"), ("F9",),
            lambda app: app.toggle_side_panel(), N_("Show or hide the navigator"),
            at=("view.panels", "keys.workflow",
                Tool("quick.panel", "panel", "", N_("Show or hide the browser"), "sidebar"))),
    Command("inspector", N_("Show or hide the inspector"), ("Shift+F9",),
            lambda app: app.toggle_inspector(), N_("Show or hide the inspector"),
            at=("view.panels", "keys.workflow",
                Tool("tools.panels", "inspector", N_("Inspector"),
                     N_("Show or hide the inspector"), "sidebar_right"))),
    Command("bottom", N_("Show or hide the messages, residuals and Python panel"), ("F10",),
            lambda app: app.toggle_bottom(),
            N_("Show or hide the messages, residuals and Python panel"),
            at=("view.panels", "keys.workflow",
                Tool("tools.messages", "messages", N_("Messages"),
                     N_("Messages, solver residuals and the Python prompt"), "messages"))),
    Command("python", N_("Python prompt"), (), lambda app: app.console.focus(), icon="console",
            at=("view.python",)),
    Command("escape", "", ("Esc",), lambda app: app.escape(), N_("Leave full screen"),
            at=("keys.workflow",)),
    Command("tip", N_("Show a tip"), (), lambda app: app.help.show_tip(), at=("help.keys",)),
    Command("abilities", N_("Abilities and results"), (), lambda app: app.help.show_doc(
        "CAPABILITIES.md", tr("Abilities and results")), at=("help.docs",)),
    Command("cheatsheet", N_("Coding cheat sheet"), (), lambda app: app.help.show_cheatsheet(),
            at=("help.docs",)),
    Command("references", N_("References"), (), lambda app: app.help.show_doc(
        "REFERENCES.md", tr("References")), at=("help.docs",)),
    Command("credits", N_("Credits"), (), lambda app: app.help.credits(), at=("help.about",)),
    Command("about", N_("About Qorvane"), (), lambda app: app.help.about(), at=("help.about",)),
    # The single-key view commands.
    _view("fit", ("F", "Home"), _fit, N_("Fit the model in the view"),
          N_("Fit the model in the view"), "fit", ("view.fit", "keys.view")),
    _view("view_iso", ("I",), _preset("iso"), N_("Isometric view, or look along an axis (3D)"),
          N_("Isometric"), at=("view.directions", "keys.view")),
    _view("view_x", ("X",), _preset("x"), N_("Isometric view, or look along an axis (3D)"),
          N_("Along X"), at=("view.directions", "keys.view")),
    _view("view_y", ("Y",), _preset("y"), N_("Isometric view, or look along an axis (3D)"),
          N_("Along Y"), at=("view.directions", "keys.view")),
    _view("view_z", ("Z",), _preset("z"), N_("Isometric view, or look along an axis (3D)"),
          N_("Along Z"), at=("view.directions", "keys.view")),
    _view("roll", ("Shift+Left", "Shift+Right"), _roll,
          N_("Roll the 3D view about the line of sight")),
    _view("projection", ("O",), _projection, N_("Orthographic or perspective 3D view")),
    _view("free_rotation", ("T",), _free_rotation,
          N_("Free (trackball) or turntable rotation for a left drag (3D)"),
          N_("Free rotation (trackball)"), at=("view.rotation", "keys.view")),
    _view("axes", ("A",), _axes, N_("Show or hide the 3D axes and grid")),
    _view("zoom", ("+", "-"), _zoom, N_("Zoom in or out")),
    _view("turn", (N_("Arrow keys"),), _turn, N_("Rotate (3D) or pan (2D)")),
    _view("edges", ("E",), _edges, N_("Element edges on or off (results)")),
    _view("section", ("K",), _section, N_("Section plane on or off (3D results)")),
    _view("style", ("S",), _style, N_("Next display style: contours, dots, arrows, streamlines, "
                                      "particles")),
    _view("cmap", ("C",), _cmap, N_("Next colour scale")),
    _view("background", ("B",), _background, N_("Next background colour")),
    _view("particles", ("P",), _particles, N_("Pause or play moving particles")),
    _view("animate", ("Space",), _animate, at=(
        Tool("Results/Animate", "anim_play", N_("Play"),
             N_("Play the result's motion: the deformation growing with the load, a mode "
                "shape swinging, or a transient response in time"), "modal",
             lambda app: app.results.toggle_animation(True)),
        Tool("Results/Animate", "anim_stop", N_("Stop"), N_("Stop the animation"), "stop",
             lambda app: app.results.toggle_animation(False)))),
    # Bound by the Design workspace and its sketch editor.
    Command("rebuild", N_("Rebuild"), ("Ctrl+B",), None, N_("Build the part again"), "design",
            at=("keys.design",)),
    Command("sketch_escape", "", ("Esc",), None,
            N_("In a sketch: end the line, then leave the tool, then clear the selection"),
            "sketch", at=("keys.design",)),
    Command("sketch_delete", "", ("Delete",), None, N_("In a sketch: delete the selection"),
            "sketch", at=("keys.design",)),
    Command("sketch_end", "", ("Enter",), None,
            N_("In a sketch: finish a chain of lines or a spline"), "sketch", at=("keys.design",)),
    Command("sketch_undo", "", ("Ctrl+Z", "Ctrl+Y"), None,
            N_("In a sketch: undo and redo sketch steps"), "sketch", at=("keys.design",)),
    Command("sketch_all", "", ("Ctrl+A",), None, N_("In a sketch: select everything"),
            "sketch", at=("keys.design",)),
    Command("sketch_edit", "", (N_("Double-click"),), None,
            N_("In a sketch: type a dimension's value; in the feature tree: edit a feature"),
            "sketch", at=("keys.design",)),
    Command("sketch_pan", "", (N_("Middle drag, scroll"),), None,
            N_("In a sketch or a drawing: pan and zoom"), "sketch", at=("keys.design",)),
    # The mouse over the view (the Qorvane buttons).
    Command("zoom_scroll", "", (N_("Scroll"),), None,
            N_("Zoom in or out at the pointer, without limit"), "mouse", at=("keys.mouse",)),
    Command("drag", "", (N_("Left drag"),), None,
            N_("Turn the 3D view (as a turntable, or freely: press {free_rotation}) or pan (2D)"),
            "mouse", at=("keys.mouse",)),
    Command("drag_free", "", (N_("Ctrl+left drag"),), None,
            N_("Turn freely in any direction, like a trackball; round the edge to roll (3D)"),
            "mouse", at=("keys.mouse",)),
    Command("drag_pan", "", (N_("Middle drag, Shift+left drag"),), None, N_("Pan"), "mouse",
            at=("keys.mouse",)),
    Command("drag_zoom", "", (N_("Right drag"),), None, N_("Zoom at the press point"), "mouse",
            at=("keys.mouse",)),
    Command("drag_roll", "", (N_("Alt+left drag"),), None, N_("Roll about the line of sight (3D)"),
            "mouse", at=("keys.mouse",)),
    Command("zoom_box", "", (N_("Ctrl+right drag"),), None, N_("Zoom to a box"), "mouse",
            at=("keys.mouse",)),
    Command("fit_click", "", (N_("Double-click"),), None, N_("Fit the model in the view"),
            "mouse", at=("keys.mouse",)),
    Command("select", "", (N_("Click"),), None,
            N_("Select the face, edge or point under the pointer (when selecting)"), "mouse",
            at=("keys.mouse",)),
    Command("select_more", "", (N_("Ctrl+click"),), None, N_("Add to the selection"), "mouse",
            at=("keys.mouse",)),
)

#: The commands by id.
COMMAND = {c.id: c for c in COMMANDS}


def placed(at):
    """The commands that stand in the section ``at``, in table order."""
    return [c for c in COMMANDS if at in c.at]


def tools(at):
    """The (``Tool``, ``Command``) pairs of the toolbar section or ribbon group
    ``at``, in table order."""
    return [(t, c) for c in COMMANDS for t in c.at if isinstance(t, Tool) and t.at == at]


# The shortcut list: (group title, section).
SHORTCUT_GROUPS = (
    (N_("Files and editing"), "keys.files"),
    (N_("Workflow"), "keys.workflow"),
    (N_("Mouse over the view (the Qorvane buttons; two other mouse schemes can be "
        "chosen in Preferences)"), "keys.mouse"),
    (N_("Design workspace (3D parts built from features)"), "keys.design"),
    (N_("Keys for the view (when no text field has the focus)"), "keys.view"),
)


def _rows(at):
    """(key text, description) rows of the shortcut section ``at``: a run of
    commands with one description is one row (its first and last keys when
    longer than four commands)."""
    runs = []
    for c in placed(at):
        if runs and runs[-1][-1].listed == c.listed:
            runs[-1].append(c)
        else:
            runs.append([c])
    rows = []
    for run in runs:
        if len(run) == 1:
            text = ", ".join(run[0].keys)
        elif len(run) > 4:
            text = run[0].keys[0] + " ... " + run[-1].keys[0]
        else:
            text = ", ".join(c.keys[0] for c in run)
        rows.append((text, run[0].listed))
    return rows


#: The shortcut list: (group title, [(key text, description)]), titles and
#: descriptions marked; key texts of mouse actions are marked and translated
#: whole, combinations are shown through ``keys``.
SHORTCUTS = [(title, _rows(at)) for title, at in SHORTCUT_GROUPS]

#: The command search's icon of a menu entry: its English label -> icon name.
MENU_ICONS = {c.label: c.icon for c in COMMANDS if c.label and c.icon}


# Arrow key -> ((azimuth, elevation) turn in 3D, (x, y) pan fraction in 2D).
_ARROWS = {"Left": ((-10, 0), (-0.1, 0)), "Right": ((10, 0), (0.1, 0)),
           "Up": ((0, 10), (0, 0.1)), "Down": ((0, -10), (0, -0.1))}

# The Tk key names of the view key texts that are not a letter or a key name.
_VIEW_KEYSYMS = {"+": ("plus", "equal", "KP_Add"), "-": ("minus", "underscore", "KP_Subtract"),
                 "Space": ("space",), "Arrow keys": tuple(_ARROWS)}


def _keysyms(text):
    """The Tk key names that the view key text ``text`` stands for (a letter
    in either case; "Shift+Left" is "Left": its command checks the Shift)."""
    key = text if len(text) == 1 else text.split("+")[-1]
    if len(key) == 1 and key.isalpha():
        return (key.lower(), key.upper())
    return _VIEW_KEYSYMS.get(key, (key,))


def _view_keys():
    """Tk key name -> the view commands it may run, in table order."""
    out = {}
    for c in COMMANDS:
        if c.owner == "view":
            for text in c.keys:
                for sym in _keysyms(text):
                    out.setdefault(sym, []).append(c)
    return out


#: Tk key name -> the view commands it may run, in table order.
VIEW_KEYS = _view_keys()

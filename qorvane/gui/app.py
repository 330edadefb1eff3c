"""The desktop application's main window.

``App`` holds the Tk root, the live settings and a private work folder,
builds the window and wires its parts together. ``App.build`` makes the
window: the toolbar row with the document tab, the ribbon row, the rainbow
line, the status bar, and a stage on which the view lies between two
floating panels (the navigator with the step rail on the left, the
inspector with the step forms on the right), each standing on a rounded
card with a soft shadow on the view's own gradient. A folded panel leaves a
fold strip; folding slides the panel where the OpenGL view redraws quickly.
Under the stage an optional notebook holds the message log, the residual
plot and the Python prompt.

What the window knows about the study is the ``session``'s
(:class:`~qorvane.gui._session.Session`, no Tk): the project record, the
mesh with its description, change key and quality report, and the result
with the mesh it was solved on and its view choices. Each change goes
through one of its methods, and the window's parts listen to it: the title,
rail, outline and status follow every change, a new study resets the undo
history, the residuals and the selected set, and a new result ends an
animation.

The other concerns with state of their own are collaborators that ``App``
creates and holds, each in a private module beside this one: ``document``
(:class:`~qorvane.gui._document.Document`: the project's file, recent
files, unsaved changes and undo), ``runs`` (:class:`~qorvane.gui._runs.Runs`:
the solver process, its messages and the residual plot), ``results``
(:class:`~qorvane.gui._results.Results`: field choice, drawing, animation and
export), ``mesher`` (:class:`~qorvane.gui._meshing.Mesher`: meshing, quality
and mesh export), ``examples`` (:class:`~qorvane.gui._examples.Examples`: new
projects, examples and tutorials), ``geometry_files``
(:class:`~qorvane.gui._geometryfiles.GeometryFiles`: CAD and STL import,
geometry files and face names), ``commands``
(:class:`~qorvane.gui._commands.Commands`: the menu bar, the key bindings and
the single-key view commands, all made from the command table
``COMMANDS``), ``ribbon_contexts``
(:class:`~qorvane.gui._ribbon.RibbonContexts`: ribbon contexts, tabs and the
ribbon's fit), ``toolbar_fit`` (:class:`~qorvane.gui._toolbarfit.ToolbarFit`:
fitting the toolbar row), ``outline_pane``
(:class:`~qorvane.gui._outlinepane.OutlinePane`: the outline pane, its owner
and its search field), ``workspaces``
(:class:`~qorvane.gui._workspaces.Workspaces`: which workspace is in use and
the Design workspace open), ``live_settings``
(:class:`~qorvane.gui._livesettings.LiveSettings`: preferences and settings
changes, live or by rebuilding every widget), ``help``
(:class:`~qorvane.gui._help.Help`: the help windows) and ``console``
(:class:`~qorvane.gui._console.Console`: the Python tab and its names),
``stage_layout`` (:class:`~qorvane.gui._stagelayout.StageLayout`: the stage
layout, the panels' folding and sliding, the backdrop and the fold strips,
over fields of the window) and ``step_rail``
(:class:`~qorvane.gui._steprail.StepRail`: the steps' states, tiles and the
step rail).
Panels, dialogs and the collaborators themselves call the collaborator that
owns what they need (``app.runs.start()``, ``app.session.mesh``); the names
of ``App``'s own interface that belong to a collaborator are gathered at the
end of the class as read-only attributes and one-line forwards.

The module re-exports the window's fixed vocabulary from the leaf modules
that own it: ``STEPS`` (the seven workflow steps and their panels),
``UNDO_DEPTH``, ``KEY_WORDS`` with :func:`keys` (key names in the user's
language) and ``SHORTCUTS``; the change keys ``_norm``, ``_digits`` and
``_key`` tell whether a mesh or a result still fits the project. No window
module imports this one.

What stays the window's own is the frame and its wiring: building it, the
panes and the bottom notebook, the fields of the stage's layout, the
workspace switcher, the message log, showing steps, title and status. Window modules that come with their own work (step
panels, dialogs, the command search, the Python tab, the outline, examples
and tutorials) are imported when first used.
"""

import copy
import contextlib
import os
import re
import shutil
import sys
import tempfile
import time
import tkinter as tk
from tkinter import messagebox, ttk

from qorvane.gui import settings as settings_mod
from qorvane.gui._commands import FIXED_TOOLS, QUICK_TOOLS, Commands, tip, tool_run, tool_tip
from qorvane.gui._commands import tools as tools_at
from qorvane.gui._console import Console
from qorvane.gui._document import UNDO_DEPTH, Document, _filetypes
from qorvane.gui._examples import Examples
from qorvane.gui._geometryfiles import GeometryFiles
from qorvane.gui._help import Help, display_version
from qorvane.gui._livesettings import LiveSettings
from qorvane.gui._settingswriter import write_settings
from qorvane.gui._stagelayout import StageLayout
from qorvane.gui._steprail import StepRail, flat_tile_colour
from qorvane.gui._exports import Exports
from qorvane.gui._meshing import Mesher
from qorvane.gui._outlinepane import OutlinePane
from qorvane.gui._results import Results
from qorvane.gui._ribbon import RibbonContexts
from qorvane.gui._runs import Runs
from qorvane.gui._session import Session, _digits, _key, _norm, study_key
from qorvane.gui._steps import STEPS
# The window's fixed vocabulary is offered here under the names the module text gives
# (scripts and the window's callers read them at this address); each lives in the leaf
# module that owns it.
from qorvane.gui._commandtable import SHORTCUTS
from qorvane.gui._keytexts import KEY_WORDS, keys
from qorvane.gui._toolbarfit import ToolbarFit
from qorvane.gui._workspaces import Workspaces
from qorvane.gui.i18n import N_, tr
from qorvane.gui.project import ANALYSIS_LABEL, new_project
from qorvane.gui.toolbar import RainbowLine, Segmented, ToolGroup
from qorvane.gui.widgets import (ICON_DIR, PAL, PX, Icons, ScrollFrame, Tooltip,
                                 fade_dialogs, judge_focus, px, refused_fields,
                                 safe_tk_deletion, timers_end_with_widgets,
                                 set_pixel_scale, shown, style_text, wrap_all)
from qorvane import geometry
from qorvane.gui import planesketch
from qorvane.gui import project as P
from qorvane.gui import runner
from qorvane.gui.look import apply_look
from qorvane.gui.palette import CommandSearch
from qorvane.gui.panels import EntityList, SolvePanel
from qorvane.gui.viewer import Viewer

# Geometry text of the toolkit: WxH with an optional +X+Y (a "-" measures
# from the far edge, "+-" is a negative position).
_GEOMETRY = re.compile(r"^(\d+)x(\d+)([+-]-?\d+[+-]-?\d+)?$")

_BADGE_RED = "#E5484D"


__version__ = display_version()


class _owned:
    """An attribute of ``App`` kept by its collaborator ``part`` as ``name``,
    read here and written only by its owner; read on the class it is
    ``default``."""

    def __init__(self, part, name, default=None):
        self.part, self.name, self.default = part, name, default
        self.alias = name

    def __set_name__(self, cls, alias):
        self.alias = alias

    def __get__(self, app, cls=None):
        if app is None:
            return self.default
        return getattr(getattr(app, self.part), self.name)

    def __set__(self, app, value):
        raise AttributeError("App.%s is read from %s.%s, which its owner writes."
                             % (self.alias, self.part, self.name))


#: The most characters of one entry of the message log (see ``widgets.shown``).
LOG_MOST = 20000


__all__ = ["App", "STEPS", "UNDO_DEPTH", "KEY_WORDS", "keys", "SHORTCUTS", "_norm", "_digits",
           "_key", "_filetypes"]


class App:
    """The main window over the Tk ``root``.

    ``settings`` is the live settings record (loaded when none is given);
    ``styled`` says the caller has applied the look to ``root`` already.
    The constructor builds the window hidden; the caller shows it."""

    # The workspaces: (key, label, icon).
    WORKSPACES = [("design", N_("Design"), "part"),
                  ("simulation", N_("Simulation"), "analysis"),
                  ("drawing", N_("Drawing"), "drawing")]
    # Animation speeds: key -> (label, seconds for one run).
    ANIM_SPEEDS = {"slow": (N_("Slow"), 4.0), "normal": (N_("Normal"), 2.0),
                   "fast": (N_("Fast"), 1.0)}
    ANIM_STEPS = [10, 20, 40]

    def __init__(self, root, settings=None, styled=False):
        self.root = root
        self.session = Session(new_project())
        self.document = Document(self, self.session)
        self.runs = Runs(self)
        self.results = Results(self)
        self.mesher = Mesher(self)
        self.exports = Exports(self)
        self.examples = Examples(self)
        self.geometry_files = GeometryFiles(self)
        self.commands = Commands(self)
        self.ribbon_contexts = RibbonContexts(self)
        self.toolbar_fit = ToolbarFit(self)
        self.outline_pane = OutlinePane(self)
        self.live_settings = LiveSettings(self)
        self.help = Help(self)
        self.console = Console(self)
        self.workspaces = Workspaces(self)
        self.stage_layout = StageLayout(self)
        self.step_rail = StepRail(self)
        # the console's after the document's: a study loaded during a run is judged from
        # its first state
        for listener in (self.document.session_changed, self.results.session_changed,
                         self.runs.session_changed, self.console.session_changed,
                         self.geometry_files.session_changed, self._session_changed):
            self.session.listen(listener)
        self.settings = settings if settings is not None else settings_mod.load()
        if not styled:
            apply_look(root, self.settings, matplotlib=True)
        s = float(self.settings.get("ui_scale", 1.0))
        self.icons = Icons(root, s)
        set_pixel_scale(root, float(self.settings.get("ui_scale", 1.0)))
        self._set_pick_radius(8.0 * PX["f"])
        self.selected_set = None
        self.step = "analysis"
        self.panel = None
        self.set_status(N_("Ready."))
        self.fullscreen = False
        self.work = tempfile.mkdtemp(prefix="qorvane_gui_")
        try:
            self._restore_geometry()
            self.build()
            self.load_project(new_project("static", 3, blank=True), None)
            self.go_step("geometry")
            self.viewer.message(tr("New project"),
                                tr("No part yet: press Sketch and pick a plane"))
            self.log(self._startup_line())
            self._unread = 0
            self._sync_panel_buttons()
            self.sync_running()
            root.protocol("WM_DELETE_WINDOW", self.quit)
        except BaseException:
            # No window is made: the work folder goes with it.
            shutil.rmtree(self.work, ignore_errors=True)
            raise

    def _set_pick_radius(self, value):
        """Give the sketch editor the pick radius of this window's screen;
        the former radius comes back when the window is destroyed."""
        old = planesketch.PICK_PX
        planesketch.PICK_PX = value

        def restore(e):
            if e.widget is self.root:
                planesketch.PICK_PX = old

        self.root.bind("<Destroy>", restore, add="+")

    @staticmethod
    def _startup_line():
        g = geometry.find_gmsh()
        gmsh = g if g else tr("not found (needed for built and imported geometry)")
        t = tr("Qorvane {v}. Gmsh: {gmsh}").format(v=display_version(), gmsh=gmsh)
        if not geometry.gmsh_api_available():
            t += tr("; mapped meshing needs the gmsh Python package")
        return t + "."

    # -- size and place ----------------------------------------------------

    def _restore_geometry(self):
        t = self.settings.get("geometry")
        t = str(t) if t else ""
        m = _GEOMETRY.match(t)
        w, h = (int(m.group(1)), int(m.group(2))) if m else (0, 0)
        sw, sh = self.root.winfo_screenwidth(), self.root.winfo_screenheight()
        if m and 900 <= w <= sw + 50 and 600 <= h <= sh + 50:
            self.root.geometry(t)
        else:
            w = max(1000, min(2400, int(sw * 0.88)))
            h = max(640, min(1500, int(sh * 0.86)))
            if w > sw or h > sh:
                w, h = min(w, sw), min(h, sh)
            x = max(int((sw - w) / 2), 0)
            y = max(int((sh - h) / 3), 0)
            self.root.geometry(f"{w}x{h}+{x}+{y}")
        self.root.minsize(min(sw, 1000), min(sh, 640))

    # -- title menu --------------------------------------------------------

    def _title_menu(self, e=None, widget=None):
        m = tk.Menu(self.root, tearoff=False)
        self._file_items(m)
        anchor = widget if widget is not None else self.title_tab
        try:
            m.tk_popup(anchor.winfo_rootx(), anchor.winfo_rooty() + anchor.winfo_height() + 2)
        finally:
            m.grab_release()

    # -- construction ------------------------------------------------------

    def build(self):
        """Make every widget of the window (again after a rebuild)."""
        root = self.root
        root.title("Qorvane")
        fade_dialogs(root)
        safe_tk_deletion(root)
        timers_end_with_widgets()
        self._set_window_icon()
        self._menus()
        f = PX["f"]
        # The backdrop key belongs to the canvas made below: a new canvas is
        # painted in full.
        self._backdrop_ground = None
        self._backdrop_cards = None
        self._build_toolbar(f)
        self._build_ribbon_row()
        self._rainbow = RainbowLine(root, height=max(2, round(2 * f)))
        self._rainbow.pack(side="top", fill="x")
        status = ttk.Frame(root, padding=(8, 1), style="Chrome.TFrame")
        status.pack(side="bottom", fill="x")
        self.status_left = ttk.Label(status, text="", style="Status.TLabel")
        self.status_left.pack(side="left")
        self.status_right = ttk.Label(status, text="", style="Status.TLabel")
        self.status_right.pack(side="right")
        self.status_mid = ttk.Label(status, text="", style="Status.TLabel")
        self.status_mid.pack(side="left", padx=(24, 0))
        self._unread = 0
        self._build_stage(f)
        self._build_navigator(f)
        self._build_inspector(f)
        self._build_bottom()
        self.rail.bind("<Configure>", lambda e: self.draw_rail())
        self._bind_keys()
        self._layout_stage()
        self._sync_panel_buttons()

    def _build_toolbar(self, f):
        root = self.root
        self.top_row = ttk.Frame(root, style="Chrome.TFrame", padding=(6, 2, 6, 2))
        self.top_row.pack(side="top", fill="x")
        self.tool_buttons = {}
        tools = ttk.Frame(self.top_row, style="Chrome.TFrame")
        tools.pack(side="left", fill="y")
        get = self.icons.get

        def quick(key, icon, command, hover, **kw):
            b = ttk.Button(tools, image=get(icon) or "", command=command,
                           style="Quick.TButton", takefocus=False, **kw)
            Tooltip(b, hover)
            self.tool_buttons[key] = b
            return b

        for at in QUICK_TOOLS:
            if at == "|file":
                file_button = quick("file", "open", None,
                                    tr("The project: new, open, save, import, examples"),
                                    text=tr("File") + " \u25be", compound="left")
                file_button.configure(command=lambda: self._title_menu(widget=file_button))
                file_button.pack(side="left", padx=(0, 2))
                continue
            for t, c in tools_at(at):
                quick(t.name, t.icon or c.icon, tool_run(self, t, c), tool_tip(t, c)).pack(
                    side="left", padx=(0, 2) if at == "quick.panel" else 0)
        self.undo_anchor = ttk.Frame(tools, style="Chrome.TFrame", width=1)
        self.undo_anchor.pack(side="left", fill="y")
        self.title_tab = ttk.Frame(self.top_row, style="DocTab.TFrame",
                                   padding=(px(12), px(2), px(12), px(2)), cursor="hand2")
        self.title_tab.place(relx=0.5, rely=0.5, anchor="center")
        self.title_name = ttk.Label(self.title_tab, text="", style="DocTitle.TLabel",
                                    cursor="hand2")
        self.title_name.pack(side="left")
        self.title_sub = ttk.Label(self.title_tab, text="", style="DocSub.TLabel",
                                   cursor="hand2")
        self.title_sub.pack(side="left", padx=(px(8), 0))
        Tooltip(self.title_name, tr("The project: new, open, save, import, examples"))
        for w in (self.title_tab, self.title_name, self.title_sub):
            w.bind("<Button-1>", lambda e: self._title_menu(widget=self.title_tab))
        self.fixed_tools = ToolGroup(self.top_row, self.icons, small=True)
        self.fixed_tools.pack(side="right", fill="y")
        ft = self.fixed_tools
        for at in FIXED_TOOLS:
            if at is None:
                ft.separator()
                continue
            for t, c in tools_at(at):
                b = ft.button(t.name, tr(t.label), t.icon or c.icon, tool_run(self, t, c),
                              tool_tip(t, c))
                if t.name == "messages":
                    self.bottom_button = b
                else:
                    self.tool_buttons[t.name] = b
        self._badge = tk.Canvas(self.bottom_button, width=16, height=16, highlightthickness=0,
                                borderwidth=0, background=PAL.get("platter", PAL["chrome"]))
        ft.set_compact(True)
        self.command_search = _command_search(self, self.top_row)
        self.command_search.frame.pack(side="right", padx=(px(6), px(10)))
        self.toolbar_fit.reset()
        self.top_row.bind("<Configure>", lambda e: self.toolbar_fit.schedule(e.width))

    def _build_ribbon_row(self):
        self.ribbon_row = ttk.Frame(self.root, style="Chrome.TFrame",
                                    padding=(px(6), 0, px(6), px(2)))
        self.ribbon_row.pack(side="top", fill="x")
        self.ws_button = ttk.Menubutton(self.ribbon_row, style="Workspace.TMenubutton",
                                        compound="top", takefocus=False)
        self.ws_button.pack(side="left", fill="y", padx=(0, px(6)), pady=px(4))
        self.ws_menu = tk.Menu(self.ws_button, tearoff=False)
        self.ws_button.configure(menu=self.ws_menu)
        Tooltip(self.ws_button, tr("Change the workspace: design the part, simulate it, or draw it"))
        rule = ttk.Frame(self.ribbon_row, style="RibbonRule.TFrame", width=1)
        rule.pack(side="left", fill="y", pady=px(6))
        body = ttk.Frame(self.ribbon_row, style="Chrome.TFrame")
        body.pack(side="left", fill="both", expand=True, padx=(px(4), 0))
        self.tab_row = ttk.Frame(body, style="Chrome.TFrame")
        self.tab_row.pack(side="top", fill="x")
        self.ribbon = ToolGroup(body, self.icons)
        self.ribbon.pack(side="top", anchor="w", fill="y")
        self.ribbon_contexts.reset(self.ribbon)
        self.ribbon_row.bind("<Configure>", lambda e: self._fit_ribbon())

    def _build_stage(self, f):
        self.right_pane = ttk.PanedWindow(self.root, orient="vertical")
        self.right_pane.pack(side="top", fill="both", expand=True)
        self.stage = ttk.Frame(self.right_pane, style="Panel.TFrame")
        self.right_pane.add(self.stage, weight=4)
        self.stage_body = ttk.Frame(self.stage, style="Panel.TFrame")
        self.stage_body.pack(side="top", fill="both", expand=True)
        self.backdrop = tk.Canvas(self.stage_body, highlightthickness=0, borderwidth=0,
                                  background=PAL["bg"])
        self.backdrop.place(x=0, y=0, relwidth=1, relheight=1)
        self._stage_widget = None
        self.viewer = Viewer(self.stage_body, view=self.settings["view"], on_status=self.hint,
                             icons=self.icons)
        self.viewer.on_log = lambda message: self.log(message)
        self._side_on = bool(self.settings.get("side_panel", True))
        self._insp_on = bool(self.settings.get("inspector", True))
        self._side_off = 0
        self._insp_off = 0
        self._layout_pending = False
        self.stage_body.bind("<Configure>", lambda e: self._schedule_layout(), add="+")

    def _build_navigator(self, f):
        self.side = ttk.Frame(self.stage_body, style="Nav.TFrame",
                              padding=(px(4), px(4), px(4), px(6)))
        head = ttk.Frame(self.side, style="Nav.TFrame")
        head.pack(side="top", fill="x", padx=(px(8), px(2)), pady=(px(2), px(2)))
        ttk.Label(head, text=tr("Browser").upper(), style="NavHead.TLabel").pack(side="left")
        self.side_fold = ttk.Button(head, image=self.icons.get("fold_left") or "",
                                    style="NavFold.TButton", takefocus=False,
                                    command=lambda: self.toggle_side_panel(False))
        self.side_fold.pack(side="right")
        Tooltip(self.side_fold, tool_tip(*tools_at("quick.panel")[0]))
        self.modes = Segmented(self.side, self.icons)
        row = ttk.Frame(self.side, style="Nav.TFrame")
        row.pack(side="top", fill="x", padx=px(6), pady=(px(2), px(4)))
        self.search = tk.StringVar(self.root, "")
        self.search_entry = ttk.Entry(row, textvariable=self.search, style="Search.TEntry")
        self.search_entry.pack(side="left", fill="x", expand=True)
        self._search_hint(True)
        self.search_entry.bind("<FocusIn>", lambda e: self._search_hint(False))
        self.search_entry.bind("<FocusOut>",
                               lambda e: self._search_hint(self.search.get() == ""))
        self.search.trace_add("write", lambda *args: self._search_changed())
        self.rail_head = ttk.Label(self.side, text=tr("Study").upper(), style="NavHead.TLabel")
        self.rail_head.pack(side="top", anchor="w", padx=px(10), pady=(px(6), px(2)))
        self.rail = tk.Canvas(self.side, height=int(30 * f) * len(STEPS) + 4,
                              background=PAL["nav"], highlightthickness=0)
        self.rail.pack(side="top", fill="x", padx=px(2))
        self.rail_rule = ttk.Separator(self.side, orient="horizontal")
        self.rail_rule.pack(side="top", fill="x", padx=px(8), pady=(px(8), px(6)))
        self.outline_title = ttk.Label(self.side, text="", style="NavHead.TLabel")
        self.outline_title.pack(side="top", anchor="w", padx=px(10), pady=(0, px(2)))
        self.outline_host = ttk.Frame(self.side, style="Nav.TFrame")
        self.outline_host.pack(side="top", fill="both", expand=True, padx=(px(2), px(2)),
                               pady=(0, px(2)))
        self.outline_pane.free()

    def _build_inspector(self, f):
        w = int(float(self.settings.get("inspector_width", 380)) * f)
        s = int(44 * f)
        self.inspector = ttk.Frame(self.stage_body, style="Panel.TFrame",
                                   padding=(px(2), px(2), px(2), px(2)))
        self.form = ScrollFrame(self.inspector, width=w)
        self.form.fits = True
        self.form.pack(side="left", fill="both", expand=True)
        self.form.configure(width=w)
        self.form.on_content = self._schedule_layout
        self.inspector_fold = ttk.Button(self.inspector, image=self.icons.get("fold_right") or "",
                                         style="PanelFold.TButton", takefocus=False,
                                         command=lambda: self.toggle_inspector(False))
        fold_place = {"relx": 1, "x": -int(14 * f), "y": int(10 * f), "anchor": "ne"}
        self.inspector_fold.place(**fold_place)
        Tooltip(self.inspector_fold, tip(N_("Show or hide the inspector"), "inspector"))

        def fold_shown(first, _last):
            # the button belongs to the heading row: scrolled off, it would cover fields
            # (the toolbar's inspector button and the shortcut still fold the inspector)
            placed = bool(self.inspector_fold.winfo_manager())
            if first <= 0.0 and not placed:
                self.inspector_fold.place(**fold_place)
            elif first > 0.0 and placed:
                self.inspector_fold.place_forget()

        self.form.on_scroll = fold_shown
        self.side_strip = tk.Canvas(self.stage_body, width=s, background=PAL["nav"],
                                    highlightthickness=0, borderwidth=0)
        self.inspector_strip = tk.Canvas(self.stage_body, width=s, background=PAL["panel"],
                                         highlightthickness=0, borderwidth=0, cursor="hand2")
        self.side_strip.bind("<Configure>", lambda e: self.draw_strips())
        self.inspector_strip.bind("<Configure>", lambda e: self.draw_strips())
        self.inspector_strip.bind("<Button-1>", lambda e: self.toggle_inspector(True))

    def _build_bottom(self):
        self.bottom = ttk.Notebook(self.right_pane)
        self.msg = tk.Text(self.bottom, height=7, wrap="word", relief="flat", padx=8, pady=6,
                           state="disabled", font="TkDefaultFont")
        style_text(self.msg)
        self.msg.tag_configure("err", foreground=PAL["bad"])
        self.msg.tag_configure("ok", foreground=PAL["ok"])
        self.msg.tag_configure("warn", foreground=PAL["warn"])
        self.msg.tag_configure("time", foreground=PAL["muted"])
        self.bottom.add(self.msg, text=tr("Messages"))
        res = self.runs.build_plot(self.bottom)
        self.bottom.add(res, text=tr("Residuals"))
        self.bottom.add(self.console.build(self.bottom), text=tr("Python"))
        if self.settings.get("bottom_panel", False):
            self.right_pane.add(self.bottom, weight=1)
            # the window is not laid out yet: place the sash at its first real size
            pane, placed = self.right_pane, []

            def first_size(_event):
                if not placed and pane.winfo_height() > 200:
                    placed.append(True)
                    self._place_bottom_sash()
                    self._log_to_end()

            pane.bind("<Configure>", first_size, add="+")

    # -- window icon, stage hosting, full screen, closing -------------------

    def _set_window_icon(self):
        if sys.platform == "win32":
            try:
                self.root.iconbitmap(default=os.path.join(ICON_DIR, "qorvane.ico"))
            except tk.TclError:
                pass
        try:
            images = [tk.PhotoImage(master=self.root, file=os.path.join(ICON_DIR, name))
                      for name in ("qorvane.png", "qorvane_64.png")]
            self._icon_img = images
            self.root.iconphoto(True, *images)
        except tk.TclError:
            pass

    def show_in_stage(self, widget):
        """Show ``widget`` (a child of ``stage_body``) in the view's place; None
        brings the view back."""
        old = self._stage_widget
        if old is not None and widget is not old:
            try:
                old.place_forget()
            except tk.TclError:
                pass
        self._stage_widget = widget
        if widget is not None:
            self.viewer.place_forget()
        self._view_geo = None
        self._layout_stage()

    def toggle_fullscreen(self):
        self.fullscreen = not self.fullscreen
        try:
            self.root.attributes("-fullscreen", self.fullscreen)
        except tk.TclError:
            self.fullscreen = False

    def escape(self):
        ws = self.workspaces.design
        if ws is not None and ws.mode == "plane":
            ws.cancel_plane()
        elif ws is not None and ws.mode == "property" and getattr(ws, "prop", None) is not None \
                and (self._focus_in_form() or not self.commands.typing()):
            # the feature panel's Cancel; a text field elsewhere (search, console) keeps it.
            # A face being picked to sketch on is given up first, the panel kept
            if ws.plane_choice.picking_face():
                ws.plane_choice.end_face_pick()
            else:
                ws.prop.cancel()
        elif self.fullscreen:
            self.toggle_fullscreen()

    def quit(self):
        """Close the window: ask about a running solver and unsaved changes,
        store the window's place, remove the work folder."""
        if self.runs.alive():
            if not messagebox.askyesno(tr("Quit"),
                                       tr("The solver is still running. Stop it and quit?"),
                                       parent=self.root):
                return
            self.runs.end()
        if not self.document.confirm_discard():
            return
        # a mesh being made goes with the window (its Gmsh run would outlive the process)
        self.mesher.end()
        try:
            if not self.fullscreen and self.root.state() == "normal":
                self.settings["geometry"] = self.root.geometry()
            write_settings(self.settings, self.hint)
        except tk.TclError:
            pass
        try:
            self.viewer.stop_particles()
        except tk.TclError:
            pass
        shutil.rmtree(self.work, ignore_errors=True)
        self.root.destroy()

    # -- panel buttons and the bottom notebook ------------------------------

    def bottom_shown(self):
        return str(self.bottom) in [str(p) for p in self.right_pane.panes()]

    def _place_bottom_sash(self):
        """Give the bottom notebook the lower quarter of the view column."""
        try:
            h = self.right_pane.winfo_height()
            if h > 200:
                self.right_pane.sashpos(0, int(h * 0.74))
        except tk.TclError:
            pass

    def _log_to_end(self):
        """Lines logged before the log had its size (hidden, or a window still being
        laid out) were scrolled to at another height: the newest line is brought
        into view at the size the sash gives it."""
        try:
            self.root.update_idletasks()
            self.msg.see("end")
        except tk.TclError:
            pass

    def _settle_bottom(self):
        """The newest log line in view at the size the sash gives a bottom notebook
        just shown (after Tk's own layout)."""
        if not self.bottom_shown():
            return
        try:
            self.root.after_idle(lambda: self.msg.see("end"))
        except tk.TclError:
            pass

    def toggle_bottom(self, show=None, tab=None):
        """Show (True), hide (False) or toggle the bottom notebook, on ``tab``."""
        shown = self.bottom_shown()
        if show is None:
            show = not shown
        if show:
            if not shown:
                self.right_pane.add(self.bottom, weight=1)
                # the view passes through a size before the sash has its place: it is
                # laid out and painted once, at the size the sash leaves it
                viewer = getattr(self, "viewer", None)
                held = viewer.paint_held() if viewer is not None else contextlib.nullcontext([])
                with held as asked:
                    try:
                        self.root.update_idletasks()
                        self._place_bottom_sash()
                        self.root.update_idletasks()
                    except tk.TclError:
                        pass
                if asked:
                    viewer.repaint_soon()
                # the newest log line in view once the pane has the sash's size
                self.root.after_idle(self._settle_bottom)
            if tab is not None:
                self.bottom.select(tab)
            self._unread = 0
        elif shown:
            self.right_pane.forget(self.bottom)
        if bool(show) != shown:
            self.settings["bottom_panel"] = bool(show)
            write_settings(self.settings, self.hint)
        self._sync_panel_buttons()

    def _sync_panel_buttons(self):
        try:
            for w, on in ((self.tool_buttons["panel"], self.side_shown()),
                          (self.tool_buttons["inspector"], self.inspector_shown()),
                          (self.bottom_button, self.bottom_shown())):
                w.state(["pressed"] if on else ["!pressed"])
            b = self._badge
            b.delete("all")
            n = 0 if self.bottom_shown() else self._unread
            if n == 0:
                b.place_forget()
                return
            edge = PAL.get("platter", PAL["chrome"])
            b.configure(background=edge)
            b.create_oval(1, 1, 15, 15, fill=_BADGE_RED, outline=edge, width=1)
            b.create_text(8, 8, text=str(n) if n < 100 else "99", fill="#FFFFFF",
                          font=("TkDefaultFont", 7 if n <= 9 else 6, "bold"))
            b.place(in_=self.bottom_button, relx=1.0, x=0, y=0, anchor="ne")
        except tk.TclError:
            return

    # -- folding ------------------------------------------------------------

    # The stage is laid out, folded, painted and given its strips by the window's
    # stage_layout (_stagelayout), over the window's fields; the rail is the
    # step_rail's (_steprail).

    def side_shown(self):
        return bool(getattr(self, "_side_on", False))

    def inspector_shown(self):
        return bool(getattr(self, "_insp_on", False))

    def toggle_side_panel(self, show=None):
        """Unfold (True), fold (False) or toggle the navigator."""
        self._fold("side", show)

    def toggle_inspector(self, show=None):
        """Unfold (True), fold (False) or toggle the inspector."""
        self._fold("insp", show)

    def _fold(self, which, show):
        return self.stage_layout.fold(which, show)

    # -- stage layout -------------------------------------------------------

    def _schedule_layout(self):
        return self.stage_layout.schedule()

    def _layout_stage(self):
        return self.stage_layout.layout()

    def _layout_now(self):
        return self.stage_layout.layout_now()

    # -- backdrop -----------------------------------------------------------

    def backdrop_colours(self):
        """(top, foot) of the backdrop behind the panels: the view's gradient,
        or the flat colour of what the stage shows."""
        return self.stage_layout.backdrop_colours()

    def draw_backdrop(self):
        """Paint the view's gradient and the panels' cards with their shadows."""
        return self.stage_layout.draw_backdrop()

    # -- fold strips --------------------------------------------------------

    def _strip_button(self, c, x, y, size, icon, tag, hint, command):
        return self.stage_layout.strip_button(c, x, y, size, icon, tag, hint, command)

    _flat_tile_colour = staticmethod(flat_tile_colour)

    def draw_strips(self):
        """Redraw the fold strips that are placed."""
        return self.stage_layout.draw_strips()

    # -- step rail ----------------------------------------------------------

    def statuses(self):
        """Each step's state: "done", "stale", "running" or "todo"; the Loads and
        supports step of a structural study without a support is not done."""
        return self.step_rail.statuses()

    def step_tile(self, icon, size, hue, surface):
        """The step's tile image, or None where a flat tile is drawn."""
        return self.step_rail.step_tile(icon, size, hue, surface)

    def draw_rail(self):
        """Redraw the step rail (and first the fold strips)."""
        return self.step_rail.draw()

    # -- message log ----------------------------------------------------------

    def log(self, text, tag=None):
        """Append one entry to the message log: the local time "%H:%M:%S  "
        (tag "time"), then ``text`` without trailing blanks (tag ``tag``), cut to
        ``LOG_MOST`` characters (an entry may list many names a file gave).
        "err" opens the bottom panel on Messages; other entries logged while
        the panel is hidden raise the unread badge."""
        m = self.msg
        m.configure(state="normal")
        m.insert("end", time.strftime("%H:%M:%S  "), "time")
        m.insert("end", shown(text.rstrip(), LOG_MOST) + "\n", tag or ())
        m.see("end")
        m.configure(state="disabled")
        if tag == "err":
            self.toggle_bottom(True, 0)
        elif not self.bottom_shown():
            self._unread += 1
            self._sync_panel_buttons()

    # -- workspaces and the mode switch ------------------------------------------

    def update_workspace(self):
        """Bring the workspace switcher and the step rail in line with the
        workspace in use."""
        try:
            cur = self.workspace()
            key, label, icon = next(w for w in self.WORKSPACES if w[0] == cur)
            self.ws_button.configure(text=tr(label).upper() + " \u25be",
                                     image=self.icons.get(icon, ribbon=True) or "")
            self.ws_menu.delete(0, "end")
            if getattr(self, "_ws_var", None) is None:
                self._ws_var = tk.StringVar(self.root, cur)
            self._ws_var.set(cur)
            for k, lab, ic in self.WORKSPACES:
                self.ws_menu.add_radiobutton(label="  " + tr(lab),
                                             image=self.icons.get(ic) or "", compound="left",
                                             value=k, variable=self._ws_var,
                                             command=lambda k=k: self.switch_workspace(k))
            for w, opts in ((self.rail_head, dict(side="top", anchor="w", padx=px(10),
                                                  pady=(px(6), px(2)))),
                            (self.rail, dict(side="top", fill="x", padx=px(2))),
                            (self.rail_rule, dict(side="top", fill="x", padx=px(8),
                                                  pady=(px(8), px(6))))):
                packed = bool(w.winfo_manager())
                if cur == "simulation" and not packed:
                    w.pack(before=self.outline_title, **opts)
                elif cur != "simulation" and packed:
                    w.pack_forget()
        except tk.TclError:
            pass
        self._schedule_layout()

    def switch_workspace(self, name):
        """Move to the workspace ``name``."""
        if name == self.workspace():
            return
        if name == "simulation":
            self.go_step(getattr(self, "_sim_step", None) or "analysis")
            return
        if self.step != "geometry":
            self.go_step("geometry")
        ws = self.workspaces.design
        if name == "drawing":
            if ws is None:
                messagebox.showinfo(
                    tr("Drawing"),
                    tr("The drawing workspace draws a part modelled in the design workspace. "
                       "Choose 'Build from shapes or import CAD' in the Geometry step, then "
                       "open the drawing."), parent=self.root)
                self.update_workspace()
                return
            ws.tab_changed("drawing")
        elif ws is not None and ws.mode == "drawing":
            ws.tab_changed("features")
        self.update_workspace()

    # -- hints --------------------------------------------------------------------------

    def hint(self, text):
        """Show ``text`` in the middle status line ("" clears it)."""
        try:
            self.status_mid.configure(text=text)
        except tk.TclError:
            pass

    # -- the study in the window ----------------------------------------------------

    def _session_changed(self, change):
        """The session changed (see ``Session.listen``): a new study has no
        selected set and no hint; title, rail, outline and status follow."""
        if change == "load":
            self.selected_set = None
            self.hint("")
        self.update_title()
        self.draw_rail()
        self.outline_pane.refresh()
        self.update_status()

    def form_taken(self, every=False):
        """Store the open panel's fields as leaving its form does (a step switched to, new
        settings that build the form anew): a refused text being typed goes with its
        form, the log keeps its word; what the fields wrote into the project is a change
        the title shows and undo takes back. With ``every`` (the project itself is left)
        the log keeps the word of each field whose refused text goes, the ones left
        before among them (a dialog opened first takes the keyboard from the field).
        Returns the refusals logged."""
        if self.panel is None:
            return []
        try:
            self.panel.save()
        except tk.TclError:
            pass
        if every:
            said = self.refusals_logged()
        else:
            refused = judge_focus(self.root)
            said = [refused] if refused else []
            for text in said:
                self.log(text, "warn")
        if study_key(self.project) != self.document.snapshot_key:
            self.changed()
        return said

    def typed_taken(self):
        """Take in the field being typed into as leaving it does, before a ribbon button
        or key acts on what the fields hold (a button and a key leave the keyboard in the
        field): the form stored as ``form_taken`` stores it, and the Drawing workspace's
        sheet laid out anew when a field of its own changed. Returns the refusals
        logged."""
        said = self.form_taken()
        ws = self.workspaces.design
        sheet = getattr(ws, "sheet", None) if self.workspaces.current() == "drawing" else None
        if sheet is not None:
            sheet.typed_taken()
        return said

    def refusals_logged(self):
        """Log the word of each refused text the open form shows, the one being typed
        among them, as the form is about to be built anew from a project changed under it
        (the texts go with it); returns them."""
        if self.panel is None:
            return []
        judge_focus(self.root)
        try:
            said = refused_fields(self.form.inner)
        except tk.TclError:
            said = []
        for text in said:
            self.log(text, "warn")
        self.console.logged(said)
        return said

    def save_panel(self):
        """Take the open panel's fields into the project; a panel whose widgets
        are already gone has nothing to give."""
        if self.panel is not None:
            try:
                self.panel.save()
            except tk.TclError:
                pass

    def load_project(self, p, path, mesh=None, spec=None, result=None):
        """Take the project record ``p`` (file ``path``, None for none) into
        the window; mesh, result and history of the previous one go (a study
        may bring its own mesh and result, see ``Session.load``)."""
        self.document.take(p, path, mesh, spec, result)
        # the last study's run ("Solved in 2.1 s.") says nothing about this one
        self.set_status(N_("Ready."))
        self.show_step("analysis", save=False)
        self.update_status()

    def busy(self):
        """True, after saying so, while a mesh is made or the solver runs."""
        if self.mesher.running or self.runs.alive() or self.geometry_files.probing is not None:
            messagebox.showinfo(tr("Busy"),
                                tr("Wait for the mesh or the solver to finish, or press Stop."),
                                parent=self.root)
            return True
        return False

    # -- step display ------------------------------------------------------------------

    def go_step(self, key):
        """The step chosen by the user: unfold the inspector, show the step. A feature
        or sketch being edited in the Design workspace is left only when the user says
        so (another step drops its form)."""
        if key != self.step and not self.document.leave_editing():
            return
        self.toggle_inspector(True)
        self.show_step(key)

    def show_step(self, key, save=True):
        """Show the step ``key``; with ``save`` false the form being left is
        not written into the project."""
        self.results.stop_animation(redraw=False)
        # a dialog left open over the step picks in the view again once it is shown anew
        held = EntityList.picking_of(self.viewer) if key == self.step else None
        if self.panel is not None:
            if save:
                self.form_taken()
            try:
                self.panel.leave()
            except tk.TclError:
                pass
        self.step = key
        if key != "geometry":
            self._sim_step = key
        panel_class = next(s[3] for s in STEPS if s[0] == key)
        for w in self.form.inner.winfo_children():
            w.destroy()
        try:
            self.form.canvas.yview_moveto(0)
        except tk.TclError:
            pass
        self.outline_pane.free()
        self.ribbon_contexts.new_step()
        self.panel = panel_class(self)
        self.console.hold(self.panel)
        self.panel.build(self.form.inner)
        wrap_all(self.form.inner)
        self.console.built(self.panel)
        if self.ribbon_contexts.owner is None:
            self.ribbon_contexts.step_context()
        try:
            self.panel.view()
        except Exception as e:  # any drawing failure is reported, the step still shows
            self.log(tr("Could not draw the view: {e}").format(e=e), "err")
        if held is not None:
            held.take_picking_back()
        self.outline_pane.refresh()
        self.draw_rail()
        self.update_title()
        self.update_status()
        self.update_workspace()
        self._layout_stage()
        self._sync_animation()

    # -- title and status lines ------------------------------------------------------------

    def _study_text(self):
        p = self.document.project
        return "%s, %sD" % (tr(ANALYSIS_LABEL[p.get("analysis")]), p.get("dim"))

    def update_title(self):
        """Redraw the window title and the toolbar's title strip."""
        name = self.document.title()
        mark = " *" if self.document.dirty else ""
        self.root.title(name + mark + " - Qorvane")
        try:
            limit = self.toolbar_fit.title_max
            short = name if len(name) <= limit else name[:limit - 2].rstrip() + "..."
            self.title_name.configure(text=short + mark)
            self.title_sub.configure(text=self._study_text())
        except (tk.TclError, KeyError):  # KeyError: an analysis of a script's record unknown here
            pass

    @property
    def solve_status(self):
        """The left status line's text, in the language of the moment."""
        text, args = self._status_source
        return tr(text).format(**args) if args is not None else text

    @solve_status.setter
    def solve_status(self, text):
        # A text made elsewhere is kept as it is; set_status keeps the source.
        self._status_source = (str(text), None)

    def set_status(self, text, **args):
        """Make the untranslated ``text``, formatted with ``args``, the left
        status line's; it is translated again whenever it is shown."""
        self._status_source = (text, args)

    def update_status(self):
        """Redraw the left (solver) and right (study and mesh) status lines."""
        try:
            self.status_left.configure(text=self.solve_status)
            self.status_right.configure(text=self._study_text() + "   |   "
                                        + self.mesh_info(short=True))
        except tk.TclError:
            pass

    def mesh_info(self, short=False):
        """The mesh in memory in words: one line (``short``) or two or three."""
        m = self.session.mesh
        if m is None:
            return tr("No mesh") if short else tr("No mesh yet.")
        stale = self.session.mesh_stale()
        values = dict(nodes=m.n_nodes, cells=m.n_cells, element=m.element)
        if short:
            return (tr("Mesh: {nodes} nodes, {cells} cells ({element})").format(**values)
                    + (tr(" - out of date") if stale else ""))
        lines = [tr("{cells} cells, {nodes} nodes, element {element}.").format(**values),
                 tr("Boundaries: {sets}.").format(sets=", ".join(
                     n for n in m.facet_set_names if n != "domain"))]
        if stale:
            lines.append(tr("The geometry or mesh settings changed: generate the mesh again."))
        return "\n".join(lines)

    def known_names(self):
        """The boundary names known for the project: the mesh's, then the
        built geometry's that the mesh lacks."""
        mesh = self.session.mesh
        names = [n for n in mesh.sets if n != "domain"] if mesh is not None else []
        if (self.document.project.get("geometry") or {}).get("source") == "build":
            try:
                _geo, extra = runner.geometry_from_project(self.document.project)
                names = names + [n for n in extra if n not in names]
            except Exception:  # the builder's failure leaves the mesh's names
                pass
        return names

    # -- analysis change ---------------------------------------------------------------------

    def set_analysis(self, a, dim, ask=True):
        """Change the analysis to ``a`` in ``dim`` D, carrying over what stays
        valid; with ``ask`` the user confirms losing loads and supports."""
        p = self.document.project
        if a == p.get("analysis") and dim == p.get("dim"):
            return
        # the form is built anew, for the new analysis or as it was
        self.refusals_logged()
        if ask and p.get("bcs"):
            if not messagebox.askyesno(
                    tr("Change analysis"),
                    tr("Changing the analysis type or dimension clears the loads and supports. "
                       "Continue?"), parent=self.root):
                self.show_step("analysis", save=False)
                return
        self.session.change_analysis(self.switched_project(a, dim))
        self.changed()
        if ask:
            self.show_step("analysis", save=False)

    def switched_project(self, a, dim):
        """A new project record of the analysis ``a`` in ``dim`` D carrying over what
        stays valid of the present one (copies of its sections), which is not touched."""
        p = copy.deepcopy(self.document.project)
        q = P.new_project(a, dim)
        q["name"] = p.get("name")
        same_family = P.element_family(a) == P.element_family(p.get("analysis"))
        if dim == p.get("dim"):
            q["geometry"] = p.get("geometry")
            q["thickness"] = p.get("thickness")
            q["model2d"] = p.get("model2d")
            if same_family:
                q["mesh"] = p.get("mesh")
        if (p.get("analysis") == "cfd") == (a == "cfd"):
            q["material"] = p.get("material")
            q["fluid"] = p.get("fluid")
        # what the parts carried over lack comes from the new analysis's defaults, as when
        # the file is opened again (a 3D part turned to dynamics stands on z)
        P.merge(q, P.new_project(a, dim))
        return q

    # -- controls that follow a run ------------------------------------------------------

    def sync_running(self):
        """Controls follow whether a solver process lives: tool buttons, undo,
        the Solve panel's buttons, progress bar and status, the status line."""
        alive = self.runs.alive()
        for name in ("solve", "mesh", "new", "open", "import"):
            b = self.tool_buttons.get(name)
            if b is not None:
                try:
                    b.state(["disabled"] if alive else ["!disabled"])
                except tk.TclError:
                    pass
        # Stop also ends a meshing and the probe of a file being imported
        stoppable = alive or self.mesher.running or self.geometry_files.probing is not None
        b = self.tool_buttons.get("stop")
        if b is not None:
            try:
                b.state(["!disabled"] if stoppable else ["disabled"])
            except tk.TclError:
                pass
        self.document.sync_undo()
        panel = self.panel
        if _is_solve_panel(panel):
            try:
                panel.solve_btn.state(["disabled"] if alive else ["!disabled"])
                panel.stop_btn.state(["!disabled"] if stoppable else ["disabled"])
                bar = panel.progress
                if alive:
                    timed = (self.document.project.get("analysis") == "cfd"
                             and not (self.document.project.get("solver") or {}).get("steady", True))
                    bar.stop()
                    bar.configure(mode="determinate" if timed else "indeterminate", value=0)
                    if not timed:
                        bar.start(12)
                else:
                    bar.stop()
                    bar.configure(mode="determinate", value=0)
                panel.status.configure(text=self.solve_status)
            except tk.TclError:
                pass
        self.update_status()

    # == The window's named interface ===========================================
    # Each name below is kept by the collaborator that owns it: attributes are
    # read here and written by their owner, methods hand the call on.

    # -- the study: project, mesh and result (``session``) ---------------------

    project = _owned("session", "project")
    mesh = _owned("session", "mesh")
    mesh_spec = _owned("session", "mesh_spec")
    mesh_key = _owned("session", "mesh_key")
    mesh_quality = _owned("session", "quality_report")
    result = _owned("session", "result")
    result_key = _owned("session", "result_key")
    result_mesh = _owned("session", "result_mesh")
    view_state = _owned("session", "view_state")

    def current_mesh_key(self):
        return self.session.project_mesh_key()

    def solve_key(self):
        return self.session.project_solve_key()

    def result_stale(self):
        """Whether a result exists and no longer matches the project."""
        return self.session.result_stale()

    def changed(self):
        """An editor has changed the project in place: the session tells the
        document (unsaved, an undo state) and the window (title, rail,
        outline, status)."""
        self.session.edited()

    # -- the project document: file, changes, undo (``document``) --------------

    path = _owned("document", "path")
    dirty = _owned("document", "dirty", False)
    undo_stack = _owned("document", "undo_stack")
    redo_stack = _owned("document", "redo_stack")

    def _remember(self):
        self.document.remember()

    def _reset_undo(self):
        self.document.reset_undo()

    def _sync_undo(self):
        self.document.sync_undo()

    def undo(self):
        self.document.undo()

    def redo(self):
        self.document.redo()

    def _undo_redo(self, take, give, note):
        self.document.undo_redo(take, give, note)

    def confirm_discard(self):
        return self.document.confirm_discard()

    def open_project(self, path=None):
        self.document.open(path)

    def _note_file(self, path):
        self.document.note_file(path)

    def save_project(self, as_new=False):
        return self.document.save(as_new)

    def _fill_recent(self, menu):
        self.document.fill_recent(menu)

    def _clear_recent(self):
        self.document.clear_recent()

    # -- solver runs (``runs``) ------------------------------------------------

    proc = _owned("runs", "proc")
    msgq = _owned("runs", "msgq")
    stop_event = _owned("runs", "stop_event")
    residuals = _owned("runs", "residuals")
    res_fig = _owned("runs", "fig")
    res_canvas = _owned("runs", "canvas")

    def solve(self, wait=False):
        """Run the solver on the current project (see ``Runs.start``)."""
        self.runs.start(wait=wait)

    def stop(self):
        self.runs.stop()

    def _poll(self):
        self.runs.poll()

    def _handle(self, kind, data, key):
        self.runs.handle(kind, data, key)

    def _draw_residuals(self, force=False):
        self.runs.draw_residuals(force=force)

    # -- meshing (``mesher``) --------------------------------------------------

    meshing = _owned("mesher", "running", False)

    def generate_mesh(self, then=None, wait=False):
        """Mesh the project in a worker thread (see ``Mesher.generate``)."""
        self.mesher.generate(then=then, wait=wait)

    def quality(self):
        return self.session.quality()

    def quality_text(self, short=False):
        return self.mesher.quality_text(short=short)

    def _with_view(self, temp, fn):
        self.mesher.with_view(temp, fn)

    def show_quality(self):
        self.mesher.show()

    def export_mesh(self):
        self.mesher.export()

    # -- result display, animation and export (``results``) --------------------

    def _deform_scale(self, disp):
        return self.results.deform_scale(disp)

    def field_label(self, k):
        return self.results.field_label(k)

    def current_field(self):
        return self.results.current_field()

    def current_unit(self):
        return self.results.current_unit()

    def vector_choices(self):
        return self.results.vector_choices()

    def _vectors(self, mesh, field, disp, scale):
        return self.results.vectors(mesh, field, disp, scale)

    def draw_result(self):
        self.results.draw()

    def _need_result(self):
        return self.results.need_result()

    def save_image(self):
        self.results.save_image()

    def export_vtk(self):
        self.results.export_vtk()

    def export_csv(self):
        self.results.export_csv()

    def animation_kind(self):
        return self.results.animation_kind()

    @property
    def animating(self):
        return self.results.animating

    def stop_animation(self, redraw=True):
        self.results.stop_animation(redraw=redraw)

    def _sync_animation(self):
        self.results.sync_animation()

    def toggle_animation(self, on=None):
        self.results.toggle_animation(on)

    def _anim_frames(self):
        return self.results.frames()

    def _anim_prepare(self):
        self.results.prepare()

    def _anim_tick(self):
        self.results.tick()

    def _anim_draw(self, a, k, n):
        self.results.draw_frame(a, k, n)

    # -- new projects, examples and tutorials (``examples``) -------------------

    def new_project(self, first_run=False):
        return self.examples.new_project(first_run=first_run)

    def start_window(self):
        return self.examples.start_window()

    def new_drawing(self, import_cad=False):
        return self.examples.new_drawing(import_cad=import_cad)

    def start_tutorial(self, i):
        return self.examples.start_tutorial(i)

    def open_template(self, i):
        return self.examples.open_template(i)

    # -- CAD import, geometry files and face names (``geometry_files``) --------

    def import_dialog(self):
        return self.geometry_files.import_dialog()

    def import_geometry(self, path, wait=False):
        return self.geometry_files.import_geometry(path, wait=wait)

    def name_faces(self):
        return self.geometry_files.name_faces()

    def apply_face_names(self):
        return self.geometry_files.apply_face_names()

    def open_geometry(self, path=None):
        return self.geometry_files.open_geometry(path=path)

    def save_geometry(self):
        return self.geometry_files.save_geometry()

    # -- menus, keys and the view keys (``commands``) --------------------------

    free_rotation = _owned("commands", "free_rotation")

    def _menus(self):
        self.commands.menus()

    def _file_items(self, m):
        self.commands.file_items(m)

    def _other_menus(self, bar):
        self.commands.other_menus(bar)

    def _bind_keys(self):
        self.commands.bind_keys()
        for key in ("<Return>", "<KP_Enter>"):
            self.root.bind(key, self.return_key)

    def _focus_in_form(self):
        """The widget in the inspector's form that has the keyboard focus, or None."""
        try:
            w = self.root.focus_get()
        except (tk.TclError, KeyError):
            return None
        return w if w is not None and str(w).startswith(str(self.form.inner) + ".") else None

    def return_key(self, event=None):
        """Return in a field of an open Design feature panel presses its OK."""
        ws = self.workspaces.design
        prop = getattr(ws, "prop", None) if ws is not None else None
        if prop is None or ws.mode != "property":
            return None
        w = self._focus_in_form()
        if w is None or w.winfo_class() in ("Text", "Listbox"):
            return None
        prop.ok()
        return "break"

    def search_commands(self):
        """Give the keyboard to the toolbar's command search."""
        self.commands.search_commands()

    def _typing(self):
        return self.commands.typing()

    def _view_key(self, e):
        return self.commands.view_key(e)

    def set_free_rotation(self, on):
        self.commands.set_free_rotation(on)

    def _view_change(self, fn):
        self.commands.view_change(fn)

    def _cycle(self, key, options, what, labels):
        self.commands.cycle(key, options, what, labels)

    # -- settings changes (``live_settings``) ----------------------------------

    style = _owned("live_settings", "style")

    def preferences(self):
        self.live_settings.preferences()

    def set_theme(self, theme):
        self.live_settings.set_theme(theme)

    def apply_settings(self, new):
        """Make the settings record ``new`` the window's own (see
        ``LiveSettings.apply``)."""
        self.live_settings.apply(new)

    def _rebuild(self):
        self.live_settings.rebuild()

    # -- help windows (``help``) -----------------------------------------------

    def _window(self, title, size):
        return self.help.window(title, size)

    def show_doc(self, name, title, find=None):
        self.help.show_doc(name, title, find)

    def show_cheatsheet(self):
        self.help.show_cheatsheet()

    def show_shortcuts(self):
        self.help.show_shortcuts()

    def show_tip(self):
        self.help.show_tip()

    def about(self):
        self.help.about()

    # -- the Python tab (``console``) ------------------------------------------

    shell = _owned("console", "shell")

    def shell_namespace(self):
        """The names the Python tab's code sees (see ``Console.namespace``)."""
        return self.console.namespace()

    def focus_console(self):
        self.console.focus()

    # -- ribbon contexts (``ribbon_contexts``) ---------------------------------

    context = _owned("ribbon_contexts", "context")

    def set_context(self, items, owner=None):
        """Install a ribbon context (see ``RibbonContexts.set``)."""
        self.ribbon_contexts.set(items, owner=owner)

    def set_command_bar(self, bar):
        self.ribbon_contexts.give_back(bar)

    def _default_tab(self):
        return self.ribbon_contexts.default_tab()

    def _step_context(self):
        self.ribbon_contexts.step_context()

    def _fit_ribbon(self):
        self.ribbon_contexts.fit_ribbon()

    def set_modes(self, choices, current="", on_change=None):
        self.ribbon_contexts.set_modes(choices, current, on_change)

    def _show_tabs(self):
        self.ribbon_contexts.show_tabs()

    def choose_tab(self, name):
        self.ribbon_contexts.choose_tab(name)

    def _simulation_items(self):
        return self.ribbon_contexts.simulation_items()

    # -- the toolbar fit (``toolbar_fit``) -------------------------------------

    def _schedule_fit(self, width=None):
        self.toolbar_fit.schedule(width)

    def _fit_toolbar(self):
        self.toolbar_fit.fit()

    def _fit_levels(self, have):
        self.toolbar_fit.levels(have)

    # -- the outline pane and its search field (``outline_pane``) --------------

    outline_owner = _owned("outline_pane", "owner")

    def _search_hint(self, show):
        self.outline_pane.hint(show)

    def search_text(self):
        """The lower-case search text to filter with ("" while the hint shows)."""
        return self.outline_pane.text()

    def _search_changed(self):
        self.outline_pane.search_changed()

    def outline_frame(self, owner, title):
        """Give the outline pane to ``owner`` (see ``OutlinePane.take``)."""
        return self.outline_pane.take(owner, title)

    def release_outline(self, owner):
        self.outline_pane.release(owner)

    def refresh_outline(self):
        self.outline_pane.refresh()

    # -- workspaces (``workspaces``) -------------------------------------------

    def workspace(self):
        """The workspace in use: "design", "simulation" or "drawing"."""
        return self.workspaces.current()



def _is_solve_panel(panel):
    return isinstance(panel, SolvePanel)


def _command_search(app, parent):
    return CommandSearch(app, parent)


def main(argv=None):
    """Start the window program (the ``qorvane-gui`` command)."""
    # the start-up loads this module at its stage: a load at run time
    from qorvane.gui import start
    return start.main(argv)

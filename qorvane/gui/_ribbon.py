"""The ribbon of the main window: its contexts, its tabs and its fit to the
ribbon row.

``RibbonContexts`` fills the ribbon (the window's ``ToolGroup``,
``app.ribbon``) with a context: a list of ``RibbonItem`` tuples (name, label,
icon, command or a list of drop-down entries, tip), with the markers
``("|tab", ...)`` and ``("|group", ...)`` and None for a separator. A context
is the window's own for the step shown (``step_context``, made from the
command table's ribbon layouts) or one a workspace installs with itself as
``owner``; the tab last opened in each workspace
opens again. The ribbon shows labels while they fit its row and icons only
when not.

Its state: ``context`` (the ribbon as the last ``set`` left it), ``owner``
(who installed it), ``tabs`` (the last tab per workspace) and ``full`` (the
ribbon's width with labels, measured once per context). The row's widgets
are the window frame's and are reached through ``app``.
"""

import tkinter as tk
from tkinter import ttk

from qorvane.gui._commands import GEOMETRY_RIBBON, SIMULATION_RIBBON, ribbon_items
from qorvane.gui.i18n import tr
from qorvane.gui.widgets import _inner_border, _pad_sum, laid_out_size, laid_out_width, px


#: The commands whose platter the ribbon keeps in sight in a narrow row: the
#: way on from the Design workspace to the simulation steps, and the run.
MAIN_ACTIONS = ("simulate", "run")


class RibbonContexts:
    """The ribbon contexts of the window ``app``."""

    def __init__(self, app):
        self.app = app
        self.context = None
        self.owner = None
        self.tabs = {}
        self.full = None

    def reset(self, ribbon):
        """The rows were built anew: ``ribbon`` is the window's new ribbon,
        holding no context yet."""
        self.context = ribbon
        self.owner = None

    def new_step(self):
        """Another step is shown: nobody's context is installed, the mode
        control is empty."""
        self.owner = None
        self.set_modes(None)

    # -- contexts ---------------------------------------------------------------

    def set(self, items, owner=None):
        """Install the ``RibbonItem`` list ``items`` in the ribbon, recording
        ``owner`` as the one who installed it (None: the window's own step
        context). A list without a tab marker gets one at its front; the tab
        last opened in the workspace in use opens again."""
        app = self.app
        r = app.ribbon
        r.clear()
        r.set_compact(False)
        self.full = None
        items = list(items or [])
        if items and not any(it is not None and it[0] == "|tab" for it in items):
            items.insert(0, ("|tab", self.default_tab(), "", None, ""))
        for it in items:
            if it is None:
                r.separator()
            elif it[0] == "|tab":
                r.tab(it[1])
            elif it[0] == "|group":
                r.group(it[1])
            elif isinstance(it[3], list):
                r.menu(it[0], it[1], it[2], it[3], it[4])
            else:
                r.button(*it)
        want = self.tabs.get(app.workspace(), "")
        if want in r.tab_names:
            r.show_tab(want)
        else:
            r.show_tab(r.tab_names[0] if r.tab_names else "")
        self.context = r
        self.owner = owner
        r.keep = MAIN_ACTIONS
        self.show_tabs()
        app.update_workspace()
        app.toolbar_fit.schedule(None)
        self.fit_ribbon()

    def give_back(self, bar):
        """A workspace's command bar takes the ribbon (``bar``) or gives it
        back (None): then the ribbon it installed is emptied."""
        if bar is not None:
            return
        if self.owner is not None:
            self.set([])
            self.owner = None
        self.set_modes(None)

    def default_tab(self):
        """The name of the tab put in front of a list without one."""
        return {"design": tr("Solid"), "drawing": tr("Drawing")}.get(self.app.workspace(),
                                                                    tr("Setup"))

    def step_context(self):
        """Install the window's own ribbon for the current step."""
        app = self.app
        if app.step == "geometry":
            items = ribbon_items(app, GEOMETRY_RIBBON)
        else:
            self.tabs["simulation"] = tr("Results") if app.step == "results" else tr("Setup")
            items = self.simulation_items()
        self.set(items)
        w = app.ribbon.widgets.get("import")
        if w is not None:
            app.tool_buttons["import"] = w

    def set_modes(self, choices, current="", on_change=None):
        """Fill the (hidden) mode control with (key, label, icon) choices."""
        app = self.app
        app.modes.set(choices, current)
        if on_change is not None:
            app.modes.on_change = on_change
        app.update_workspace()

    def show_tabs(self):
        """Redraw the tab row over the ribbon, the shown tab underlined."""
        app = self.app
        for w in app.tab_row.winfo_children():
            w.destroy()
        r = app.ribbon
        for name in r.tab_names:
            on = name == r.shown_tab
            cell = ttk.Frame(app.tab_row, style="Chrome.TFrame")
            cell.pack(side="left")
            lab = ttk.Label(cell, text=name.upper(), cursor="hand2",
                            style="RibbonTabOn.TLabel" if on else "RibbonTab.TLabel")
            lab.pack(side="top")
            ttk.Frame(cell, height=max(2, px(2)),
                      style="TabLine.TFrame" if on else "Chrome.TFrame").pack(
                side="top", fill="x", padx=px(8))
            lab.bind("<Button-1>", lambda e, n=name: self.choose_tab(n))

    def choose_tab(self, name):
        """Open the ribbon tab ``name`` and remember it for the workspace."""
        app = self.app
        app.ribbon.show_tab(name)
        self.tabs[app.workspace()] = name
        self.show_tabs()
        self.full = None
        app.root.after_idle(self.fit_ribbon)

    def simulation_items(self):
        """The Simulation ribbon: tabs Setup and Results, as ``RibbonItem``s
        made from the command table."""
        return ribbon_items(self.app, SIMULATION_RIBBON)

    # -- fitting ----------------------------------------------------------------------

    def fit_ribbon(self):
        """Labels while the ribbon fits its row, icons only when not."""
        row = self.app.ribbon_row
        try:
            if not row.winfo_manager():
                return
            r = self.app.ribbon
            full = self.full
            if full is None or not r.compact:
                r.set_compact(False)
                self.full = max(full or 0, laid_out_width(r))
            avail = row.winfo_width()
            if avail > 50:
                avail = self.room(avail)
                r.set_compact(self.full + 12 > avail)
                # icons alone can still be too wide: the last platters go behind "»"
                r.fit_room(avail if r.compact else None)
            self.hold_row()
        except tk.TclError:
            return

    def room(self, width):
        """The pixels the ribbon has in a row ``width`` wide: what the row's
        padding, the workspace switcher and its rule leave, as the packer will
        lay them out (read from their requests, not from positions a row laid
        out before them may still hold)."""
        row = self.app.ribbon_row
        body = self.app.ribbon.master
        used = (_inner_border(row) or (0, 0))[0]
        for w in row.pack_slaves():
            info = w.pack_info()
            used += _pad_sum(info.get("padx", 0))
            if w is not body:
                used += laid_out_width(w)
        return width - used

    def hold_row(self):
        """Give the ribbon row the size its content will take once laid out, and
        keep it there: Tk lays a refilled ribbon out over several idle rounds,
        and a row passing through a lower height in between lays out and draws
        the view below it once more for each."""
        row = self.app.ribbon_row
        width, height = laid_out_size(row)
        if height > 1:
            row.configure(width=width, height=height)
            row.pack_propagate(False)

"""The menus, key bindings and buttons of the main window, made from the one
command table.

``COMMANDS`` (``_commandtable``) is the one table of the window's commands;
the key texts (``key_text``, ``tip``, ``with_keys``, ``sequence``) live in
``_keytexts``; read them there. This module makes from the table
the menu bar and its accelerators, the root's key bindings, the single-key
view commands (``Commands.view_key``) and the toolbar and ribbon buttons with
their tooltips (``tools``, ``tool_tip``, ``ribbon_items``).

``Commands`` builds the menu bar (File, Edit, Run, View, Help), the File
items that the popup under the project title shares, and the key bindings
on the root. A capital letter also comes with Caps Lock on: its shifted
command runs only with Shift held. Its state is the View menu's
free-rotation mark (``free_rotation``), made anew with every menu bar.
"""

import re
import tkinter as tk

from qorvane.gui import _examples
from qorvane.gui._commandtable import COMMANDS, STEP_COMMANDS, VIEW_KEYS, placed, tools
from qorvane.gui._keytexts import key_text, sequence, tip
from qorvane.gui._settingswriter import write_settings
from qorvane.gui.i18n import N_, tr

__all__ = ["Commands", "MENU_BAR", "QUICK_TOOLS", "FIXED_TOOLS", "SIMULATION_RIBBON",
           "GEOMETRY_RIBBON", "ribbon_items", "tool_run", "tool_tip"]


def tool_tip(t, c):
    """The tooltip of the button ``t`` of the command ``c`` in the language in
    force now: its tip, with the command's first key in brackets."""
    return tip(t.tip, c.id) if c.keys else tr(t.tip)


def tool_run(app, t, c):
    """What the button ``t`` of the command ``c`` does in the window ``app``
    (called without arguments)."""
    run = t.run or c.run
    return lambda: run(app)


def ribbon_items(app, layout):
    """The ``RibbonItem`` list of the ribbon ``layout`` ((tab, groups) pairs;
    a tab of None puts no tab marker) in the window ``app``."""
    items = []
    for tab, groups in layout:
        if tab is not None:
            items.append(("|tab", tr(tab), "", None, ""))
        for group in groups:
            items.append(("|group", tr(group), "", None, ""))
            at = group if tab is None else tab + "/" + group
            items += [(t.name, tr(t.label), t.icon or c.icon, tool_run(app, t, c),
                       tool_tip(t, c)) for t, c in tools(at)]
    return items


# The ribbons: (tab, group captions); a button names "Tab/Group" (or the bare
# group where the ribbon has no tab) in its ``at``.
SIMULATION_RIBBON = (
    (N_("Setup"), (N_("Study"), N_("Model"), N_("Materials"), N_("Loads"), N_("Mesh"),
                   N_("Solve"))),
    (N_("Results"), (N_("Results"), N_("Animate"), N_("Export"))),
)
GEOMETRY_RIBBON = ((None, (N_("Insert"), N_("Simulation"))),)

# The toolbar's sections, left (quick tools) and right (fixed commands); None
# is a separator, "|file" the File button made by the window.
QUICK_TOOLS = ("quick.panel", "|file", "quick.edit")
FIXED_TOOLS = ("tools.run", None, "tools.messages", "tools.panels")


# The menu bar: (label, entries); an entry is a section (its commands in
# table order), None for a separator, or "|name" for a cascade made by
# ``Commands``.
MENU_BAR = (
    (N_("File"), ("file.new", "|recent", "|examples", "file.save", None, "file.import", None,
                  "file.results", None, "file.quit")),
    (N_("Edit"), ("edit", None, "edit.prefs")),
    (N_("Run"), ("run",)),
    (N_("View"), ("view.steps", None, "view.fit", "|directions", "view.rotation",
                  "view.panels", None, "view.python")),
    (N_("Help"), ("help.search", None, "help.keys", None, "help.docs", None, "help.about")),
)

# Widget classes that take typed letters: the view keys leave them alone.
_TEXT_FIELDS = frozenset({"Entry", "TEntry", "Text", "TCombobox", "Spinbox", "TSpinbox",
                          "Listbox"})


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
        self._fill(m, MENU_BAR[0][1])

    def other_menus(self, bar):
        """Append Edit, Run, View and Help to ``bar`` and install it as the
        window's menu."""
        for label, entries in MENU_BAR[1:]:
            menu = tk.Menu(bar, tearoff=False)
            self._fill(menu, entries)
            bar.add_cascade(label=tr(label), menu=menu)
        self.app.root.configure(menu=bar)

    def _fill(self, m, entries):
        """Append ``entries`` (sections, each its commands in table order;
        None for a separator; "|name" for a cascade) to the menu ``m``."""
        for entry in entries:
            if entry is None:
                m.add_separator()
            elif entry.startswith("|"):
                getattr(self, "_" + entry[1:] + "_menu")(m)
            else:
                for c in placed(entry):
                    self._item(m, c)

    def _item(self, m, c):
        """Append the menu entry of the command ``c`` to the menu ``m``."""
        app = self.app
        if c.id == "free_rotation":
            orbit = (app.settings.get("view") or {}).get("orbit")
            self.free_rotation = tk.BooleanVar(app.root, orbit == "free")
            m.add_checkbutton(label=tr(c.label), accelerator=key_text(c.id),
                              variable=self.free_rotation,
                              command=lambda: self.set_free_rotation(self.free_rotation.get()))
        else:
            m.add_command(label=tr(c.label), accelerator=key_text(c.id) if c.keys else "",
                          command=lambda: c.run(app))

    def _recent_menu(self, m):
        recent = tk.Menu(m, tearoff=False)
        recent.configure(postcommand=lambda: self.app.document.fill_recent(recent))
        m.add_cascade(label=tr("Open recent"), menu=recent)

    def _examples_menu(self, m):
        """The cascades Examples and Tutorials, by dimension and category."""
        examples, tutorials = tk.Menu(m, tearoff=False), tk.Menu(m, tearoff=False)
        category_label, templates, templates_for = _examples.example_tables()
        tutorial_list, tutorials_for = _examples.tutorial_tables()
        for d in (2, 3):
            xd, ud = tk.Menu(examples, tearoff=False), tk.Menu(tutorials, tearoff=False)
            for c, label in category_label.items():
                cm = tk.Menu(xd, tearoff=False)
                for i in templates_for(d, c):
                    cm.add_command(label=tr(templates[i][0]),
                                   command=lambda i=i: self._open_template(i))
                xd.add_cascade(label=tr(label), menu=cm)
                for j in tutorials_for(d, c):
                    title = _examples.field(tutorial_list[j], "title")
                    ud.add_command(label=tr(label) + ": " + tr(title),
                                   command=lambda j=j: self.app.examples.start_tutorial(j))
            examples.add_cascade(label="%dD" % d, menu=xd)
            tutorials.add_cascade(label="%dD" % d, menu=ud)
        m.add_cascade(label=tr("Examples"), menu=examples)
        m.add_cascade(label=tr("Tutorials"), menu=tutorials)

    def _open_template(self, i):
        app = self.app
        app.console.after_run(lambda: app.examples.open_template(i))

    def _directions_menu(self, m):
        directions = tk.Menu(m, tearoff=False)
        self._fill(directions, ("view.directions",))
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
        """Single-key view commands over the main window: the first command of
        the key that applies now runs; "break" once one has."""
        state = int(getattr(e, "state", 0) or 0)
        if state & 4 or state & 8 or self.typing():
            return None
        for c in VIEW_KEYS.get(e.keysym, ()):
            if c.run(self.app, e) is not False:
                return "break"
        return None

    def set_free_rotation(self, on):
        """A plain drag turns the 3D view freely (``on``) or as a turntable."""
        app = self.app
        app.settings["view"]["orbit"] = "free" if on else "turntable"
        write_settings(app.settings, app.hint)
        try:
            self.free_rotation.set(bool(on))
            app.hint(tr("Free rotation: drag to turn the part in any direction; round the "
                        "edge to roll it.") if on else
                     tr("Turntable rotation: a drag across turns about the vertical axis. "
                        "Ctrl and drag turns freely."))
        except tk.TclError:
            pass

    def view_change(self, fn):
        """Apply the view change ``fn``, save the settings, show the step again (its
        form taken in as leaving it, each refused text going with its word in the log)."""
        app = self.app
        app.form_taken(every=True)
        fn()
        write_settings(app.settings, app.hint)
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

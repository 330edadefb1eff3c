"""Random sessions in the Design and Drawing workspaces of the window as
``qorvane-gui --no-splash`` starts it.

A seed chooses a designed example, opens its Geometry step (Ctrl+2) and then
makes a sequence of a user's actions, each of real events.

In the Design workspace: a click on a feature row of the tree, a double-click on
a row or a history tile and a number or an equation typed into a field of the
feature's form, left with the OK button, Return or Escape; Delete on a selected
row; Ctrl+Z and Ctrl+Y; Ctrl+S and Ctrl+O of the saved file. A sketch opened from the
ribbon's Sketch and a plane, or by a double-click on a sketch row, takes clicks of the
line, rectangle and circle tools, dimensions placed or double-clicked with a value, a
unit, a parameter, "abc" or nothing typed and left with Return or Escape, Ctrl+Z and
Ctrl+Y on the canvas or the window, and is left by Exit sketch, OK or Cancel (the
feature's form then OK, Return or Escape: the extrude). From ``TREE_MENU_FROM`` on, a
right-click on a feature row and an entry of its menu: Suppress, Roll back, Move, Rename
or Delete, at times followed by Ctrl+Z (the project and the part before it) and Ctrl+Y
(those after). After every action:

- no exception has reached Tk's callback reporter;
- each field of an open feature form shows what the feature stores;
- in a sketch, each dimension holds what was typed (or the refusal is said), the
  sketch measures what each dimension holds and each dimension shows its value; undo
  then redo gives back the sketch, and the feature left holds the sketch the editor
  had (the one before, after Cancel);
- Ctrl+Z then Ctrl+Y gives back the project, and the part built from it has the
  same volume and face names; a file saved and opened again holds the project,
  and its part the same volume and face names.

In the Drawing workspace (the Drawing switch of the Design workspace), keys typed
at the command line of the sheet: LINE, CIRCLE, MOVE, ERASE, DIMLINEAR with
points typed as "x,y", "@dx,dy" and "@r<angle", Return and Escape; clicks and
Shift-clicks on drafted lines and circles and on nothing; window and crossing
drags (with Shift at times; one that begins on a view drags the view); Delete;
a grip taken by a click and put down by the next, or left by Escape; the
selection dragged, or left by Escape before the release; MOVE and COPY of the
selection with typed points, cut short by Escape at times; Ctrl+Z and Ctrl+Y;
Ctrl+S and Ctrl+O; the DXF export of the sheet read in again. After every
action: no exception reached Tk's reporter, no command is left running, undo
then redo gives back the drafting document, the saved file holds it, a DXF file
read in and undone leaves it as it was; the drawing's ids are unique and below
its next id, the selection holds only ids of the drawing, and with nothing under
way the canvas shows every line and circle in view and nothing erased, with no
preview or rubber band left. What the clicks and drags select, move, copy or
delete is checked against the pixels of the events. Each action may wait for the
window ``ACTION_S`` seconds in all (a layout on a loaded machine); the failure
message gives the time each action took.

The seeds of ``DESIGN_SEEDS`` and ``DRAWING_SEEDS`` run in every test run;
``QORVANE_FRESH_SEED`` adds one to each, ``QORVANE_SESSION_SEEDS`` ("1 2 3")
runs those alone. A seed that found a fault stays in its table with what it found (a
Design seed with its count of actions in ``LONGER`` where it needed more).
The harness (window, keys, clicks, pumping, differences) is the Simulate one's."""

import copy
import math
import os
import random
import time
import traceback
import tkinter as tk
from tkinter import ttk

import numpy as np
import pytest

from qorvane.gui import project as P
from qorvane.gui.widgets import units as _units
from qorvane.sketch import points as _sketch_points
from qorvane.sketch_settle import check_dimension as _check_dimension
from tests.gui import _appwin
from tests.gui._appwin import menu_entry
from tests.gui._sketch_app import click as _sketch_click
from tests.gui import test_random_sessions as _sessions
from tests.gui.test_random_sessions import (KEYSYMS, _click, _diff, _focus, _key, _plain, _pump,
                                            _walk)

boxes, home = _appwin.boxes, _appwin.home  # the fixtures of the window tests
window = _sessions.window  # the window as the launcher starts it, Tk's errors collected

# seed -> what it found when it was kept
DESIGN_SEEDS = {
    0: "the mass properties window opened without the keyboard: Escape went to the main "
       "window and the window stayed open",
    52: "the Parameters window opened without the keyboard: Return and Escape went to the "
        "main window's tree behind it and the window stayed open (before the sketch "
        "actions, which changed every seed's sequence)",
    76: "the same with the keyboard on the main window itself after Ctrl+Z (as 52)",
    96: "the Parameters window without the keyboard, with the sketch actions",
    121: "undo then redo in a sketch solved the sketch again, which moved a circle's radius "
         "by 1e-12 m: redo gave back another sketch than the edit had shown",
    133: "as 96",
    360: "'2.5e-05 mm' typed in the extrude depth shown in metres stored "
         "2.5000000000000002e-08 (the doubles' product); the form built again showed 2.5e-08 "
         "and stored that: a typed number is now converted in decimal",
    970: "an extruded circle of radius 58.8 mm across the angle bracket made OpenCASCADE's "
         "merge of the union's faces spin: the window stayed busy until the CAD session's "
         "600 s limit, and every later build (the next project's too) waited behind it; the "
         "feature now fails by its computing time and the part before it is shown",
    1357: "(the session typed into the dimension it double-clicked, not into the one lowest "
          "under the pointer, which takes the double-click where texts overlap)",
    1331: "(the session's own dimension tool looked up the ends of a line among the "
          "sketch's points without the origin, where the line drawn had snapped)",
    2008: "(none: the tree's menu, Rename to a name with blanks round it, then Move up)",
    2010: "(none: the tree's menu, Suppress then Unsuppress)",
}
DRAWING_SEEDS = {
    0: "(none: a session of drafting commands, undo and the saved file)",
    44: "a MOVE cancelled by Escape with a point half typed left the text in the command "
        "field: the next command typed ran as '5DXFIN', unknown",
    6: "(the session) a window drag begun on a view moved the view and laid the sheet out "
       "again; a click meanwhile panned: the session waits for the layout",
    781: "a command typed while a circle's grip was held (a click on it) kept the grip: "
         "Escape dropped the grip and left COPY running",
    810: "the same with an entity's grip: the Enter that ends COPY dropped the grip instead",
    941: "a crossing window over a line 1e300 long: the crossings were worked out from squared "
         "lengths beyond the floats (an overflow, and the line taken as parallel to the edge)",
    1005: "(the session's own crossing test took a line from x = 1e300 to x = 267 for one "
          "meeting a window left of x = 0: its parameters rounded to 1)",
    927: "(the session's own distance to a line 1e300 long overflowed; 1028 the same)",
    1126: "a grip put down near a line 1e300 long: the perpendicular snap squared its length "
          "beyond the floats (an overflow, the foot nan: no snap), and the click raised and left "
          "the grip held",
    1207: "as 1126",
    2113: "(the session's own check of a MOVE by (37, 51) of a line to x = 1e300: the far end "
          "moved by the 37 as the floats add it there, by 0)",
}
ACTIONS = int(os.environ.get("QORVANE_SESSION_ACTIONS") or 16)
# Design seeds that found their fault later than the default count of actions: their count
LONGER = {360: 40, 1331: 40, 1357: 40}
# Design seeds from this one on also right-click feature rows and take an entry of the
# menu (Suppress, Roll back, Move, Rename, Delete); the seeds before keep their sequences
TREE_MENU_FROM = 2000
HANG_S = 120
# the longest a Drawing action may wait for the window, all its waits together (a Ctrl+O
# lays the sheet out again: seconds alone, minutes on a loaded machine); longer is a hang
ACTION_S = 180

# characters the X keymap gives only with Shift, and the others, by keysym
SHIFTED = {"@": "at", "+": "plus", "*": "asterisk", "_": "underscore", ":": "colon",
           "!": "exclam", "&": "ampersand", ">": "greater"}
PLAIN = dict(KEYSYMS, **{"<": "less"})
DESIGNS = [
    (("File", "Examples", "3D", "Thermal"), "Heat sink with fins (3D thermal)"),
    (("File", "Examples", "3D", "Mechanical"), "Angle bracket from the design workspace (3D)"),
]


def _seeds(table):
    chosen = os.environ.get("QORVANE_SESSION_SEEDS", "").replace(",", " ").split()
    if chosen:
        return [int(s) for s in chosen]
    fresh = os.environ.get("QORVANE_FRESH_SEED", "").strip()
    return list(table) + ([int(fresh)] if fresh and int(fresh) not in table else [])


def _double(app, w, x, y):
    w.event_generate("<Motion>", x=x, y=y, warp=False)
    for _ in range(2):
        w.event_generate("<ButtonPress-1>", x=x, y=y)
        w.event_generate("<ButtonRelease-1>", x=x, y=y)
    app.root.update()


def _ribbon(app, name):
    """Press the ribbon command ``name``: its button, or its entry in a drop-down."""
    r = app.ribbon
    w = r.widgets.get(name)
    if w is not None and w.winfo_class() != "TMenubutton":
        w.invoke()
    else:
        mb = r.widgets[r.owner[name]]
        label = next(e[1] for e in r.entries if e[0] == name)
        m = mb.nametowidget(mb.cget("menu"))
        m.invoke(next(j for j in range(m.index("end") + 1)
                      if m.type(j) == "command" and m.entrycget(j, "label").strip() == label))
    app.root.update()


def _type(app, w, text):
    """Type ``text`` key by key where the keyboard focus is, after a click on ``w``
    gave it the focus (Return for CR, Escape for ESC), with Shift where the keyboard
    needs it."""
    for ch in text:
        if ch == "\r":
            _key(app, "Return")
        elif ch == "\x1b":
            _key(app, "Escape")
        elif ch in SHIFTED:
            f = _focus(app)
            f.event_generate("<KeyPress>", keysym=SHIFTED[ch], state=1)
            f.event_generate("<KeyRelease>", keysym=SHIFTED[ch], state=1)
            app.root.update()
        else:
            _key(app, PLAIN.get(ch, ch))


class Base:
    """What both workspaces' sessions share: the example, its Design workspace, the
    checks of Tk's reporter and the saved file."""

    seeds = "QORVANE_SESSION_SEEDS"

    def __init__(self, app, seed, tmp, boxes):
        self.app, self.seed, self.tmp, self.boxes = app, seed, tmp, boxes
        self.rng = random.Random(seed)
        self.log = []
        self.open_answer = ""
        boxes.answers["asksaveasfilename"] = lambda *a, **k: self.save_answer(k)
        boxes.answers["askopenfilename"] = lambda *a, **k: self.open_answer

    def save_answer(self, kw):
        ext = kw.get("defaultextension") or ".qorvane"
        return str(self.tmp / ("session" + ext))

    def fail(self, text):
        pytest.fail("seed %d (QORVANE_SESSION_SEEDS=%d): %s\nactions: %s"
                    % (self.seed, self.seed, text, "; ".join(self.log)))

    @property
    def ws(self):
        return getattr(self.app.panel, "ws", None)

    def settle(self):
        app = self.app

        def idle():
            ws = self.ws
            return not (app.mesher.running or app.runs.alive()
                        or app.geometry_files.probing is not None) \
                and (ws is None or not ws.builder.busy())
        if not _pump(app.root, idle, HANG_S):
            self.fail("the window stayed busy")
        _pump(app.root, lambda: False, 0.1)

    def caught(self):
        app = self.app
        app.root.update()
        if app.caught:
            exc = app.caught[0]
            self.fail("error in a Tk callback:\n" + "".join(traceback.format_exception(*exc)))

    def open_design(self):
        path, label = self.rng.choice(DESIGNS)
        self.log.append("open %s" % label)
        menu_entry(self.app.root, path, label)
        self.settle()
        self.geometry_step()

    def geometry_step(self):
        app = self.app
        app.root.focus_force()
        _key(app, "2", ctrl=True, widget=app.root)
        self.settle()
        if self.ws is None:
            self.fail("Ctrl+2 showed no Design workspace")

    def record(self):
        self.app.save_panel()
        return _plain(self.app.project)

    def save_reopen(self):
        """Ctrl+S, Ctrl+O of the file saved; the project as it was."""
        app = self.app
        self.log.append("Ctrl+S, Ctrl+O")
        before = self.record()
        app.root.focus_force()
        _key(app, "s", ctrl=True, widget=app.root)
        self.settle()
        path = app.document.path
        if not path:
            self.fail("Ctrl+S saved no file (%s)" % self.boxes.calls[-1:])
        if _plain(P.load(path)) != before:
            self.fail("the saved file differs from the project:\n"
                      + _diff(before, _plain(P.load(path))))
        self.open_answer = path
        _key(app, "o", ctrl=True, widget=app.root)
        self.settle()
        if app.document.path != path:
            self.fail("the saved file did not open again: %s" % self.boxes.calls[-2:])
        if _plain(app.project) != before:
            self.fail("the project opened again differs:\n" + _diff(before, _plain(app.project)))
        if self.ws is None:
            self.geometry_step()


# -- the Design workspace -------------------------------------------------------------

def _metres(q, u):
    """A parameter's quantity (``params.Q``) as a length in metres: a plain number
    takes the length unit in use; None for an area or a volume."""
    if q.L == 1:
        return q.v
    return u.to_si(q.v, "length") if q.L == 0 else None


def _sketch_part(sk):
    """What a sketch is made of: its entities, relations and dimensions."""
    sk = sk or {}
    return {k: sk.get(k) or [] for k in ("entities", "relations", "dims")}


def _typed_length(text, u, kind, values=None):
    """The length in metres that ``text`` typed into a dimension means, None when it
    means none (a dimension refuses it); ``values``: the parameters' quantities."""
    t = text.strip()
    for name, q in (values or {}).items():
        for form, k in ((name, 1), (name + " * 2", 2)):
            if t == form:
                m = _metres(q, u)
                return None if m is None else m * k
    for unit, scale in (("mm", 0.001), ("cm", 0.01), ("m", 1.0), ("in", 0.0254)):
        if t.endswith(" " + unit):
            try:
                return float(t[:-len(unit)]) * scale
            except ValueError:
                return None
    try:
        x = float(t)
    except ValueError:
        if t.endswith("+1"):
            try:
                return u.to_si(float(t[:-2]) + 1, "length")
            except ValueError:
                return None
        return None
    return u.to_si(x, "length")

def _entries_of(prop):
    """The text fields of the feature form: [(key, entry)]."""
    out = []
    for key, w in prop.widgets.items():
        ws = w if isinstance(w, (list, tuple)) else [w]
        for n, e in enumerate(ws):
            if isinstance(e, ttk.Entry) and not isinstance(e, ttk.Combobox) \
                    and e.winfo_ismapped() and str(e.cget("state")) not in ("disabled",
                                                                             "readonly"):
                out.append(("%s.%d" % (key, n), e))
    return out


def posted_menu(app, tree, box):
    """The menu a real Button-3 in the middle of a tree row's ``box`` (x, y, width, height;
    at most 40 pixels in) posts, or None; the menu is taken, not shown."""
    x, y = box[0] + min(box[2] // 2, 40), box[1] + box[3] // 2
    posted = []
    real = tk.Menu.tk_popup
    tk.Menu.tk_popup = lambda menu, *a, **k: posted.append(menu)
    try:
        tree.event_generate("<Motion>", x=x, y=y, warp=False)
        tree.event_generate("<ButtonPress-3>", x=x, y=y)
        tree.event_generate("<ButtonRelease-3>", x=x, y=y)
        app.root.update()
    finally:
        tk.Menu.tk_popup = real
    return posted[-1] if posted else None


class DesignSession(Base):

    def part(self):
        """(volume, face names) of the part the builder makes of the project's design."""
        ws = self.ws
        got = []
        ws.builder.get(copy.deepcopy(ws.p["geometry"]), got.append)
        if not _pump(self.app.root, lambda: bool(got), HANG_S):
            self.fail("the part was not built")
        mm = got[0]
        if isinstance(mm, BaseException):
            return ("failed", str(mm))
        exact = getattr(mm, "exact", None) or {}
        v = exact.get("volume")
        names = sorted(set((getattr(mm, "face_names", None) or {}).values()))
        return (None if v is None else float("%.9g" % v), names)

    def check(self):
        self.caught()
        ws = self.ws
        if ws is None or ws.prop is None or ws.mode != "property":
            return
        # the form read, built again from the feature and read again: the same feature
        prop = ws.prop
        try:
            prop.read(check=False)
        except (ValueError, tk.TclError):
            return
        f = _plain(prop.f)
        shown = {k: str(e.get()).strip() for k, e in _entries_of(prop)}
        ws.show_property()
        self.app.root.update()
        again = {k: str(e.get()).strip() for k, e in _entries_of(prop)}
        prop.read(check=False)
        if _plain(prop.f) != f:
            self.fail("the feature form built again from its feature gave another feature:\n"
                      "%s\nfields %s -> %s" % (_diff(f, _plain(prop.f)), shown, again))
        self.caught()

    def rows(self):
        ws = self.ws
        tree = ws.tree
        return [r for r in tree.get_children("part") if r.startswith("f:")]

    def click_row(self, double=False):
        ws = self.ws
        if ws.mode != "model":
            return self.leave()
        rows = self.rows()
        if not rows:
            return
        r = self.rng.choice(rows)
        tree = ws.tree
        tree.see(r)
        self.app.root.update()
        box = tree.bbox(r)
        if not box:
            return
        x, y = box[0] + min(box[2] // 2, 40), box[1] + box[3] // 2
        self.log.append("%s row %r" % ("double-click" if double else "click",
                                       tree.item(r, "text").strip()))
        if double:
            _double(self.app, tree, x, y)
        else:
            _click(self.app, tree, x, y)
        self.settle()

    def tree_menu(self):
        """A right-click on a feature row and an entry of its menu other than the edits
        (Rename answered with a new name, the same, another feature's or none); then
        Ctrl+Z gives back the project and the part before it, and Ctrl+Y those after."""
        from qorvane.gui import widgets
        app, ws = self.app, self.ws
        if ws.mode != "model":
            return self.leave()
        rows = self.rows()
        if not rows:
            return
        r = self.rng.choice(rows)
        tree = ws.tree
        tree.see(r)
        app.root.update()
        box = tree.bbox(r)
        if not box:
            return
        menu = posted_menu(app, tree, box)
        if menu is None:
            self.fail("a right-click on the row %r posted no menu" % r)
        entries = [(k, menu.entrycget(k, "label")) for k in range(menu.index("end") + 1)
                   if menu.type(k) == "command"]
        entries = [(k, label) for k, label in entries if not label.startswith("Edit")]
        k, label = self.rng.choice(entries)
        before, part = self.record(), self.part()
        names = [f.get("name", "") for f in ws.feats]
        answer = self.rng.choice(["Knob", "", names[self.rng.randrange(len(names))],
                                  " Knob 2 "])
        self.log.append("right-click row %r, %s" % (tree.item(r, "text").strip(), label)
                        + (" %r" % answer if label.startswith("Rename") else ""))
        asked = widgets.ask_string
        widgets.ask_string = lambda *a, **kw: answer
        try:
            menu.invoke(k)
            app.root.update()
        finally:
            widgets.ask_string = asked
            menu.destroy()
        self.settle()
        after = self.record()
        if after == before or self.rng.random() < 0.4:
            return
        after_part = self.part()
        self.log.append("Ctrl+Z")
        _key(app, "z", ctrl=True, widget=app.root)
        self.settle()
        if _plain(app.project) != before:
            self.fail("undo after %s gave another project:\n%s"
                      % (label, _diff(before, _plain(app.project))))
        if self.part() != part:
            self.fail("undo after %s gave another part: %r -> %r" % (label, part, self.part()))
        self.log.append("Ctrl+Y")
        _key(app, "y", ctrl=True, widget=app.root)
        self.settle()
        if _plain(app.project) != after:
            self.fail("redo of %s gave another project:\n%s"
                      % (label, _diff(after, _plain(app.project))))
        if self.part() != after_part:
            self.fail("redo of %s gave another part: %r -> %r"
                      % (label, after_part, self.part()))

    def edit(self):
        """Open a feature's form from its row or tile, type into a field, leave it."""
        ws = self.ws
        if ws.prop is None:
            if ws.mode != "model":
                return self.leave()
            if self.rng.random() < 0.5 and ws.history is not None and ws.history.tiles:
                i = self.rng.randrange(len(ws.history.tiles))
                left, right, _n = ws.history.tiles[i]
                c = ws.history.canvas
                self.log.append("double-click tile %d" % i)
                _double(self.app, c, int((left + right) / 2 - c.canvasx(0)),
                        c.winfo_height() // 2)
                self.settle()
            else:
                self.click_row(double=True)
        prop = ws.prop
        if prop is None:
            return
        fields = _entries_of(prop)
        if fields:
            key, e = self.rng.choice(fields)
            old = str(e.get()).strip()
            try:
                x = float(old)
            except ValueError:
                x = None
            choices = [old, "", "abc", "0", "-5", "1e400", "p1", "p1 * 2", "fin_h"]
            if x is not None:
                choices += ["%g" % (2 * x), "%g" % (x / 2), "%g" % (x + 1), "%g mm" % x,
                            "%g + 1" % x, "(%g)*2" % x]
            text = self.rng.choice(choices)
            self.log.append("type %r into %s" % (text, key))
            e.focus_force()
            _click(self.app, e)
            _key(self.app, "a", ctrl=True, widget=e)
            _key(self.app, "BackSpace", widget=e)
            _type(self.app, e, text)
            if self.rng.random() < 0.5:
                _key(self.app, "Tab", widget=e)
            self.settle()
            self.check()
        self.leave()

    def leave(self):
        ws = self.ws
        if ws.prop is None:
            if ws.mode != "model":
                self.log.append("Escape")
                _key(self.app, "Escape", widget=self.app.root)
                self.settle()
            return
        how = self.rng.choice(["OK", "Return", "Escape"])
        self.log.append(how)
        if how == "OK":
            b = next((b for b in _walk(self.app.form.inner) if isinstance(b, ttk.Button)
                      and str(b.cget("text")) == "OK" and b.winfo_ismapped()), None)
            if b is None:
                return
            _click(self.app, b)
        else:
            _key(self.app, how, widget=self.app.root.focus_get() or self.app.root)
        self.settle()
        if ws.prop is not None and self.rng.random() < 0.7:
            self.log.append("Escape")
            _key(self.app, "Escape", widget=self.app.root.focus_get() or self.app.root)
            self.settle()

    def delete(self):
        ws = self.ws
        if ws.mode != "model" or not self.rows():
            return self.leave()
        self.click_row()
        self.log.append("Delete")
        _key(self.app, "Delete", widget=ws.tree)
        self.settle()

    def parameters(self):
        """The parameters table from the ribbon: a row clicked, a name and an equation
        typed, Add, Change or Delete, then OK, Apply, Cancel, Return or Escape."""
        from qorvane.gui.parameters import ParametersDialog
        app, ws = self.app, self.ws
        if ws.mode != "model":
            return self.leave()
        self.log.append("Parameters")
        _ribbon(app, "parameters")
        dlg = next((w for w in app.root.winfo_children()
                    if isinstance(w, ParametersDialog) and w.winfo_exists()), None)
        if dlg is None:
            self.fail("the ribbon's Parameters opened no table")
        _pump(app.root, dlg.winfo_viewable, 10)
        rows = dlg.table.get_children()
        if rows and self.rng.random() < 0.5:
            r = self.rng.choice(rows)
            box = dlg.table.bbox(r)
            if box:
                self.log.append("click parameter row %s" % r)
                _click(app, dlg.table, box[0] + 10, box[1] + box[3] // 2)
        entries = [w for w in _walk(dlg) if isinstance(w, ttk.Entry)]
        name = self.rng.choice(["p1", "fin_h", "w", "", "2x"])
        expr = self.rng.choice(["35 mm", "p1 * 2", "10", "", "abc", "w + 1 mm", "1/0"])
        for e, text in ((entries[0], name), (entries[1], expr)):
            if self.rng.random() < 0.3:
                continue
            self.log.append("type %r" % text)
            e.focus_force()
            _key(app, "a", ctrl=True, widget=e)
            _key(app, "BackSpace", widget=e)
            _type(app, e, text)
        button = self.rng.choice(["Add", "Change", "Delete", None])
        if button:
            self.log.append(button)
            b = next(b for b in _walk(dlg) if isinstance(b, ttk.Button)
                     and str(b.cget("text")) == button)
            _click(app, b)
        how = self.rng.choice(["OK", "Apply", "Cancel", "Return", "Escape"])
        self.log.append(how)
        if how in ("Return", "Escape"):
            _key(app, how, widget=dlg)
        else:
            _click(app, next(b for b in _walk(dlg) if isinstance(b, ttk.Button)
                             and str(b.cget("text")) == how))
        self.settle()
        if dlg.winfo_exists():
            self.log.append("Escape")
            _key(app, "Escape", widget=dlg)
            self.settle()
        if dlg.winfo_exists():
            self.fail("Escape did not close the parameters table")

    def mass(self):
        """The ribbon's Mass, then Escape where the keyboard is: the window closes."""
        from qorvane.gui.design import MassDialog
        app, ws = self.app, self.ws
        if ws.mode != "model":
            return self.leave()
        self.log.append("Mass, Escape")
        _ribbon(app, "mass")
        self.settle()
        shown = [w for w in app.root.winfo_children() if isinstance(w, MassDialog)]
        if not shown:
            return
        _pump(app.root, shown[0].winfo_viewable, 10)
        _key(app, "Escape")
        self.settle()
        if shown[0].winfo_exists():
            self.fail("Escape did not close the mass properties")

    def undo_redo(self):
        app = self.app
        ws = self.ws
        if ws.mode != "model":
            return self.leave()
        r = self.rng.random()
        if r < 0.3:
            self.log.append("Ctrl+Z")
            _key(app, "z", ctrl=True, widget=app.root)
        elif r < 0.45:
            self.log.append("Ctrl+Y")
            _key(app, "y", ctrl=True, widget=app.root)
        else:
            before = self.record()
            app.document.remember()
            if not app.document.undo_stack:
                return
            part = self.part()
            self.log.append("Ctrl+Z, Ctrl+Y")
            _key(app, "z", ctrl=True, widget=app.root)
            self.settle()
            _key(app, "y", ctrl=True, widget=app.root)
            self.settle()
            if _plain(app.project) != before:
                self.fail("undo then redo changed the project:\n"
                          + _diff(before, _plain(app.project)))
            if self.ws is not None and self.part() != part:
                self.fail("undo then redo changed the part: %r -> %r" % (part, self.part()))
        self.settle()

    def save_reopen(self):
        ws = self.ws
        if ws.mode != "model":
            return self.leave()
        part = self.part()
        super().save_reopen()
        if self.part() != part:
            self.fail("the part of the file opened again differs: %r -> %r"
                      % (part, self.part()))

    # -- the sketch editor in the graphics area

    @property
    def ed(self):
        ws = self.ws
        return ws.editor if ws is not None and ws.mode == "sketch" else None

    def open_sketch(self):
        """The ribbon's Sketch and a plane button, or a double-click on a sketch row."""
        ws, app = self.ws, self.app
        if ws.mode != "model":
            return self.leave()
        self.sketch_from = self.record()
        rows = [c for r in self.rows() for c in ws.tree.get_children(r) if c.startswith("s:")]
        if rows and self.rng.random() < 0.4:
            r = self.rng.choice(rows)
            ws.tree.see(r)
            app.root.update()
            box = ws.tree.bbox(r)
            if not box:
                return
            self.log.append("double-click sketch row %r" % ws.tree.item(r, "text").strip())
            _double(app, ws.tree, box[0] + min(box[2] // 2, 40), box[1] + box[3] // 2)
        else:
            self.log.append("Sketch")
            _ribbon(app, "exit")
            self.settle()
            if ws.mode == "plane":
                names = sorted(ws.plane_choice.buttons)
                name = self.rng.choice(names)
                self.log.append("plane %s" % name)
                _click(app, ws.plane_choice.buttons[name])
        _pump(app.root, lambda: self.ed is not None, 5)
        self.settle()
        ed = self.ed
        if ed is None:
            return
        if not _pump(app.root, lambda: ed._fitted and ed.canvas.winfo_width() > 100, 10):
            self.fail("the sketch was not laid out")
        prop = ws.prop
        self.opened = copy.deepcopy(prop.get_sketch(prop.sketch_key))

    def spot(self):
        """A pixel of the sketch canvas away from its edges and its OK and Cancel."""
        c = self.ed.canvas
        w, h = c.winfo_width(), c.winfo_height()
        return (self.rng.randint(60, max(61, w - 160)), self.rng.randint(90, max(91, h - 60)))

    def sketch_click(self, xy):
        _sketch_click(self.ed, None, px=xy)
        self.app.root.update()

    def draw(self):
        """A chain of lines, a rectangle or a circle by clicks on the canvas."""
        ed = self.ed
        tool = self.rng.choice(["line", "rectangle", "circle"])
        self.log.append(tool)
        _ribbon(self.app, tool)
        n = {"line": self.rng.randint(2, 4), "rectangle": 2, "circle": 2}[tool]
        at = []
        while len(at) < n:
            xy = self.spot()
            if all(abs(xy[0] - a[0]) + abs(xy[1] - a[1]) > 40 for a in at[-1:]):
                at.append(xy)
        self.log.append("clicks %s" % at)
        for xy in at:
            self.sketch_click(xy)
        if tool == "line":
            how = self.rng.choice(["Escape", "Return", "right-click"])
            self.log.append(how)
            if how == "right-click":
                ed.canvas.event_generate("<ButtonPress-3>", x=at[-1][0], y=at[-1][1])
                self.app.root.update()
            else:
                ed.canvas.focus_force()
                _key(self.app, how, widget=ed.canvas)
        self.settle()

    def dimension(self):
        """The dimension tool on a line or a circle, a value typed, Return or Escape."""
        app, ed = self.app, self.ed
        items = [e for e in ed.sk["entities"] if e.get("type") in ("line", "circle")
                 and not e.get("construction")]
        if not items:
            return self.draw()
        known = [d for d in ed.sk["dims"] if not d.get("driven") and d.get("type") != "angle"]
        if known and self.rng.random() < 0.4:
            return self.edit_dimension(self.rng.choice(known))
        e = self.rng.choice(items)
        pts = _sketch_points(ed.sk)  # the origin too, where a line may end
        if e["type"] == "line":
            a, b = pts[e["p1"]], pts[e["p2"]]
            on = ((a[0] + b[0]) / 2, (a[1] + b[1]) / 2)
        else:
            cx, cy = pts[e["c"]]
            on = (cx + float(e["r"]), cy)
        self.log.append("dimension")
        _ribbon(app, "dimension")
        x, y = (int(round(v)) for v in ed.to_screen(on))
        self.log.append("click %s %s at %d,%d, place 35 px off" % (e["type"], e["id"], x, y))
        n = len(ed.sk["dims"])
        self.sketch_click((x, y))
        self.sketch_click((x + 35, y - 35))
        self.settle()
        if ed._entry is None or len(ed.sk["dims"]) != n + 1:
            return
        self.type_dimension(ed.sk["dims"][-1])

    def edit_dimension(self, d):
        """A double-click on a dimension's text in the select tool, a value typed."""
        app, ed = self.app, self.ed
        if ed.tool != "select":
            _ribbon(app, "select")
        x, y = (int(round(v)) for v in ed.painter.dim_text_xy(d))
        self.log.append("double-click dimension %s (%s) at %d,%d" % (d["id"], d["value"], x, y))
        # where texts overlap, the one lowest in the canvas's stacking order is the one
        # under the pointer
        under = [ed._items.get(i) for i in ed.canvas.find_overlapping(x - 2, y - 2, x + 2, y + 2)]
        did = next((k[4:] for k in under if isinstance(k, str) and k.startswith("dim:")), d["id"])
        if did != d["id"]:
            d = next(r for r in ed.sk["dims"] if r.get("id") == did)
            self.log.append("(the text of %s lies under it)" % did)
        _double(app, ed.canvas, x, y)
        self.settle()
        if ed._entry is None:
            return
        self.type_dimension(d)

    def type_dimension(self, d):
        """Type into the open entry of dimension ``d``; Return or Escape. What the entry
        held at Return is what the dimension holds, or it is refused with a message."""
        app, ed = self.app, self.ed
        placed = float(d["value"])
        u = _units()
        shown = u.from_si(placed, "length") if d["type"] != "angle" else placed
        number = self.rng.choice([shown * 2, shown / 2, shown + 1, round(shown, 1) or 1.0])
        unit = u.unit("length")
        text = self.rng.choice(["%g" % number, "%g %s" % (number, unit), "%g cm" % (number / 10),
                                "%g in" % (number / 25.4), "abc", "", "1/0", "-5", "0",
                                "%g+1" % number] + self.names())
        text = self.rng.choice([text, text, None])  # None: Return on the value proposed
        how = self.rng.choice(["Return", "Return", "Escape"])
        self.log.append("type %r, %s" % (text, how))
        entry = ed._entry
        if text == "":
            _key(app, "BackSpace", widget=entry)
        elif text is not None:
            _type(app, entry, text)
        final = entry.get()
        _key(app, how, widget=entry)
        self.settle()
        d = next((x for x in ed.sk["dims"] if x.get("id") == d["id"]), None)
        if d is None or how == "Escape":
            return
        text = final
        want = _typed_length(text, u, d["type"], self.parameter_values())
        got = float(d["value"])
        if want is None or not want > 0 or d["type"] == "angle":
            if got != placed:
                self.fail("%r typed into a dimension of %r gave %r" % (text, placed, got))
        elif abs(got - want) > 1e-9 * max(1.0, abs(want)) and not ed.message:
            self.fail("%r typed into a dimension: it holds %r, not %r, and nothing was said"
                      % (text, got, want))

    def names(self):
        """Parameter names of the design and an equation of one, to type."""
        names = [r.get("name") for r in self.ws.p["geometry"].get("parameters") or []
                 if r.get("name")]
        return names[:2] + ["%s * 2" % n for n in names[:1]] + ["nope_name"]

    def parameter_values(self):
        from qorvane.cad.params import ParameterError, parameter_values
        try:
            return parameter_values(self.ws.p["geometry"])
        except ParameterError:
            return {}

    def sketch_keys(self):
        """Ctrl+Z, Ctrl+Y, both (the sketch as it was), Escape or Delete, on the canvas or
        where the window has the keyboard."""
        app, ed = self.app, self.ed
        r = self.rng.random()
        target = ed.canvas if self.rng.random() < 0.7 else app.root
        where = "canvas" if target is ed.canvas else "window"
        target.focus_force()
        app.root.update()
        if r < 0.25:
            self.log.append("Ctrl+Z (%s)" % where)
            _key(app, "z", ctrl=True, widget=target)
        elif r < 0.35:
            self.log.append("Ctrl+Y (%s)" % where)
            _key(app, "y", ctrl=True, widget=target)
        elif r < 0.75:
            if not ed.undo_stack:
                return
            before = _plain(ed.sk)
            self.log.append("Ctrl+Z, Ctrl+Y (%s)" % where)
            _key(app, "z", ctrl=True, widget=target)
            self.settle()
            _key(app, "y", ctrl=True, widget=target)
            self.settle()
            if self.ed is not ed or _plain(ed.sk) != before:
                self.fail("undo then redo changed the sketch:\n" + _diff(before, _plain(ed.sk)))
        else:
            self.log.append("Escape")
            _key(app, "Escape", widget=ed.canvas)
        self.settle()

    def close_sketch(self):
        """Exit sketch from the ribbon, the editor's OK or Cancel; the feature's form holds
        the sketch as the editor had it (or as before, after Cancel)."""
        ws, ed = self.ws, self.ed
        how = self.rng.choice(["Exit sketch", "OK", "Cancel"])
        self.log.append(how)
        # Cancel keeps the feature's sketch as it was stored, before the editor read it
        drawn, opened, key = copy.deepcopy(ed.sk), self.opened, ws.prop.sketch_key
        if how == "Exit sketch":
            _ribbon(self.app, "exit")
        else:
            _click(self.app, ed.ok_button if how == "OK" else ed.cancel_button)
        self.settle()
        if self.ws.mode != "property":
            self.fail("the sketch left no feature form (%s)" % self.ws.mode)
        want = opened if how == "Cancel" else drawn
        kept = ws.prop.get_sketch(key)
        if _plain(_sketch_part(kept)) != _plain(_sketch_part(want)):
            self.fail("the feature holds another sketch than the editor had:\n"
                      + _diff(_plain(_sketch_part(want)), _plain(_sketch_part(kept))))
        self.check()
        if self.rng.random() < 0.8:
            self.leave()
            self.one_step()

    def one_step(self):
        """A feature left with OK after its sketch is one undo step: Ctrl+Z gives the
        project as it was before the sketch opened, Ctrl+Y the feature again."""
        app, before = self.app, getattr(self, "sketch_from", None)
        self.sketch_from = None
        if self.ws.mode != "model" or before is None:
            return
        after = self.record()
        if after == before:
            return
        self.log.append("Ctrl+Z, Ctrl+Y (the feature)")
        app.root.focus_force()
        _key(app, "z", ctrl=True, widget=app.root)
        self.settle()
        if _plain(app.project) != before:
            self.fail("Ctrl+Z after the feature's OK did not give the project before its "
                      "sketch:\n" + _diff(before, _plain(app.project)))
        _key(app, "y", ctrl=True, widget=app.root)
        self.settle()
        if _plain(app.project) != after:
            self.fail("Ctrl+Y did not give the feature back:\n"
                      + _diff(after, _plain(app.project)))

    def sketch_save(self):
        """Ctrl+S on the canvas: the file holds the project (the sketch is in it once
        left), the sketch stays as it is drawn; then perhaps Ctrl+O of that file."""
        app, ed = self.app, self.ed
        self.log.append("Ctrl+S (sketch)")
        drawn = _plain(ed.sk)
        ed.canvas.focus_force()
        _key(app, "s", ctrl=True, widget=ed.canvas)
        self.settle()
        path = app.document.path
        if not path:
            self.fail("Ctrl+S saved no file (%s)" % self.boxes.calls[-1:])
        if self.ed is not ed or _plain(ed.sk) != drawn:
            self.fail("Ctrl+S changed the sketch being drawn")
        if _plain(P.load(path)) != _plain(app.project):
            self.fail("the saved file differs from the project:\n"
                      + _diff(_plain(app.project), _plain(P.load(path))))
        if self.rng.random() < 0.5:
            return
        self.log.append("Ctrl+O")
        self.sketch_from = None
        saved = _plain(P.load(path))
        self.open_answer = path
        _key(app, "o", ctrl=True, widget=ed.canvas)
        self.settle()
        if self.ws is None:
            self.geometry_step()
        if self.ed is None and _plain(app.project) != saved:
            self.fail("the project opened again differs:\n" + _diff(saved, _plain(app.project)))

    def sketching(self):
        actions = [(self.draw, 4), (self.dimension, 4), (self.sketch_keys, 3),
                   (self.close_sketch, 1.3), (self.sketch_save, 0.6)]
        funcs, weights = zip(*actions)
        self.rng.choices(funcs, weights)[0]()

    def check_sketch(self):
        """The sketch's sizes are what its dimensions store, and each dimension shows its
        value."""
        self.caught()
        ed = self.ed
        if ed is None or ed.status.get("status") not in ("fully defined", "under defined"):
            return
        u = _units()
        texts = {}
        for item, ident in ed._items.items():
            if ident.startswith("dim:") and ed.canvas.type(item) == "text":
                texts.setdefault(ident[4:], []).append(ed.canvas.itemcget(item, "text"))
        for d in ed.sk["dims"]:
            if d.get("driven"):
                continue
            v = float(d["value"])
            size = float(_check_dimension(ed.sk, d))
            if abs(size - v) > 1e-7 * max(1.0, abs(v)):
                self.fail("dimension %s holds %r but the sketch measures %r" % (d["id"], v, size))
            shown = [t for t in texts.get(d["id"], []) if t.strip()]
            if not shown:
                self.fail("dimension %s (%r) is not shown" % (d["id"], v))
            number = shown[0].split(" = ")[-1].strip("()R\u2300\u00b0 ")
            want = v if d["type"] == "angle" else u.from_si(v, "length")
            if abs(float(number) - want) > 1e-4 * max(1.0, abs(want)):
                self.fail("dimension %s shows %r but holds %r" % (d["id"], shown[0], want))

    def run(self):
        self.app.root.focus_force()
        self.open_design()
        self.check()
        actions = [(self.click_row, 2), (self.edit, 6), (self.delete, 1), (self.parameters, 2),
                   (self.undo_redo, 4), (self.save_reopen, 1.2), (self.leave, 1),
                   (self.open_sketch, 2.5), (self.mass, 0.5)]
        if self.seed >= TREE_MENU_FROM:
            actions.append((self.tree_menu, 2.5))
        funcs, weights = zip(*actions)
        for _n in range(max(ACTIONS, LONGER.get(self.seed, 0))):
            try:
                if self.ed is not None:
                    self.sketching()
                else:
                    self.rng.choices(funcs, weights)[0]()
                if self.ws is None:
                    self.geometry_step()
                self.check()
                self.check_sketch()
            except Exception:  # noqa: BLE001 - told with the actions that led to it
                self.fail(traceback.format_exc())


# -- the Drawing workspace -----------------------------------------------------------------

def _moved(a, b, d):
    """Whether points ``b`` are points ``a`` moved by ``d`` as the floats add it (a point at
    1e300 moved by 37 stays where it is)."""
    return bool(np.allclose(b, a + d, rtol=1e-12, atol=1e-6))


class DrawingSession(Base):

    def __init__(self, *a):
        super().__init__(*a)
        self.clock = 1000       # event times (ms): presses far enough apart to be no double click
        self.deadline = time.monotonic() + ACTION_S

    def left(self):
        """The seconds the action under way may still wait for the window."""
        return max(1.0, self.deadline - time.monotonic())

    @property
    def ds(self):
        ws = self.ws
        return getattr(ws, "sheet", None) if ws is not None else None

    def laid_out(self):
        ds = self.ds
        return ds is not None and ds.sheet is not None and not ds.surface.busy

    def open_drawing(self):
        ws = self.ws
        m = self.app.ws_menu
        found = [j for j in range(m.index("end") + 1) if m.type(j) == "radiobutton"
                 and str(m.entrycget(j, "value")) == "drawing"]
        if not found:
            self.fail("no Drawing workspace in the workspace menu")
        self.log.append("Drawing")
        m.invoke(found[0])
        if not _pump(self.app.root, self.laid_out, self.left()):
            self.fail("the sheet was not laid out")
        self.settle()
        assert ws.mode == "drawing"

    def settle(self):
        """Wait, within what the action has left, until the window is idle and the sheet
        laid out again where a change asked for it (a press while it is laid out pans)."""
        app = self.app

        def idle():
            ws, ds = self.ws, self.ds
            return not (app.mesher.running or app.runs.alive()
                        or app.geometry_files.probing is not None) \
                and (ws is None or not ws.builder.busy()) \
                and (ds is None or not (ds.surface.busy or ds.surface._again))
        if not _pump(app.root, idle, self.left()):
            self.fail("the window stayed busy (a layout, a build or a run) for %d s"
                      % ACTION_S)
        _pump(app.root, lambda: False, 0.1)

    def doc(self):
        return _plain(self.ds.doc)

    def ents(self):
        return self.ds.doc["spaces"][self.ds.space]

    def type_line(self, text):
        c = self.ds.canvas
        c.focus_force()
        self.app.root.update()
        _type(self.app, c, text)

    def point(self):
        r = self.rng.random()
        if r < 0.08:
            return self.rng.choice(["abc", "1,", "@", "@5<", ",", "1e400,0", "nan,1", "2;5",
                                    "@1e300,0", "-0,-0", "5,5,5"])
        if r < 0.5:
            return "%d,%d" % (self.rng.randint(10, 400), self.rng.randint(10, 280))
        if r < 0.75:
            return "@%d,%d" % (self.rng.randint(-50, 50), self.rng.randint(-50, 50))
        return "@%d<%d" % (self.rng.randint(1, 60), self.rng.choice([0, 30, 45, 90, 135, 210]))

    def command(self):
        kind = self.rng.choice(["L", "LINE", "C", "CIRCLE", "M", "E", "ERASE", "DLI"])
        p = self.point
        if kind in ("L", "LINE"):
            text = kind + "\r" + "".join(p() + "\r" for _ in range(self.rng.randint(1, 4)))
            text += self.rng.choice(["\r", "\x1b", "U\r\r"])
        elif kind in ("C", "CIRCLE"):
            text = kind + "\r" + p() + "\r" + str(self.rng.randint(1, 40)) + "\r"
        elif kind == "M":
            text = self.rng.choice(["ALL\r", ""]) + "M\r" + p() + "\r" + p() + "\r"
        elif kind in ("E", "ERASE"):
            text = self.rng.choice(["ALL\r", ""]) + kind + "\r"
        else:
            text = "DLI\r" + p() + "\r" + p() + "\r" + p() + "\r"
        if self.rng.random() < 0.15:
            cut = self.rng.randrange(len(text))
            text = text[:cut] + "\x1b"
        self.log.append("type %r" % text.replace("\r", "⏎").replace("\x1b", "Esc"))
        self.type_line(text)
        self.type_line("\x1b\x1b")
        self.settle()
        if self.ds.engine.busy:
            self.fail("Escape left a command running")

    # -- the pointer --

    def mouse(self, kind, x, y, shift=False, button=1):
        """One pointer event of ``kind`` ("press", "motion", "release") at canvas pixel
        (x, y), with Shift; a drag's motion carries the button's mask."""
        c = self.ds.canvas
        x, y = int(round(x)), int(round(y))
        st = 1 if shift else 0
        if kind == "press":
            self.clock += 1000
            c.event_generate("<Motion>", x=x, y=y, state=st, time=self.clock - 1, warp=False)
            c.event_generate("<ButtonPress-%d>" % button, x=x, y=y, state=st, time=self.clock)
        elif kind == "motion":
            self.clock += 20
            c.event_generate("<Motion>", x=x, y=y, state=st | (128 << button),
                             time=self.clock, warp=False)
        else:
            self.clock += 20
            c.event_generate("<ButtonRelease-%d>" % button, x=x, y=y,
                             state=st | (128 << button), time=self.clock)
        self.app.root.update()

    def drag(self, a, b, shift=False, escape=False):
        """Press at pixel a, move in steps to b, release there (Escape first, with
        ``escape``)."""
        self.mouse("press", *a, shift=shift)
        for t in (0.2, 0.5, 0.8, 1.0):
            self.mouse("motion", a[0] + t * (b[0] - a[0]), a[1] + t * (b[1] - a[1]), shift)
        if escape:
            _key(self.app, "Escape", widget=self.ds.canvas)
        self.mouse("release", *b, shift=shift)

    def click(self, x, y, shift=False):
        self.mouse("press", x, y, shift)
        self.mouse("release", x, y, shift)

    def screen(self, q):
        x, y = self.ds.canvas.to_screen(q)
        return float(x), float(y)

    def inside(self, x, y):
        w, h = self.ds.canvas.size()
        return 8 <= x <= w - 8 and 8 <= y <= h - 8

    def on_entity(self):
        """(entity, pixel) of a line or circle in view, at a point of it that is no grip;
        None when there is none."""
        cands = []
        for e in self.ents():
            if e.get("type") == "line":
                a, b = np.array(e["p1"], float), np.array(e["p2"], float)
                q = a + 0.25 * (b - a)
            elif e.get("type") == "circle":
                q = np.array(e["c"], float) + float(e["r"]) * np.array([math.cos(0.5),
                                                                         math.sin(0.5)])
            else:
                continue
            px = self.screen(q)
            if self.inside(*px):
                cands.append((e, px, q))
        return self.rng.choice(cands) if cands else None

    def only_near(self, e, q):
        """Whether ``e`` is the one drafted entity within the pick aperture of q (lines and
        circles measured; any other entity whose box comes near counts as near)."""
        r = self.ds.surface._aperture()
        for o in self.ents():
            if o is e:
                continue
            if _distance(o, q) <= 2 * r:
                return False
        return True

    def pick(self):
        """A click on a drafted line or circle (Shift-click at times)."""
        got = self.on_entity()
        if got is None:
            return self.window()
        e, px, q = got
        shift = self.rng.random() < 0.3
        was = list(self.ds.engine.selection)
        self.log.append("%sclick on #%s at %.0f,%.0f" % ("Shift-" if shift else "", e["id"], *px))
        self.click(*px, shift=shift)
        self.settle()
        sel = self.ds.engine.selection
        if self.ds.surface._grip is not None:
            return
        if not self.only_near(e, q):
            return
        if shift and e["id"] in sel:
            self.fail("a Shift-click on #%s left it selected (%s)" % (e["id"], sel))
        if not shift and e["id"] not in sel:
            self.fail("a click on #%s did not select it (%s)" % (e["id"], sel))
        if not shift and [i for i in sel if i != e["id"]] != [i for i in was if i != e["id"]]:
            self.fail("a click on #%s changed the rest of the selection: %s -> %s"
                      % (e["id"], was, sel))

    def window(self):
        """A window (to the right) or crossing (to the left) drag over the sheet, with
        Shift at times; a press that lands on a view drags the view."""
        w, h = self.ds.canvas.size()
        # whole pixels, as the events carry them
        a = (round(self.rng.uniform(20, w - 20)), round(self.rng.uniform(20, h - 20)))
        b = (round(self.rng.uniform(20, w - 20)), round(self.rng.uniform(20, h - 20)))
        shift = self.rng.random() < 0.25
        was = list(self.ds.engine.selection)
        before = self.doc()
        self.log.append("%sdrag %.0f,%.0f -> %.0f,%.0f" % ("Shift-" if shift else "", *a, *b))
        self.mouse("press", *a, shift=shift)
        pr = self.ds.surface._press
        window = pr is not None and pr.get("kind") == "window"
        for t in (0.2, 0.5, 0.8, 1.0):
            self.mouse("motion", a[0] + t * (b[0] - a[0]), a[1] + t * (b[1] - a[1]), shift)
        self.mouse("release", *b, shift=shift)
        self.settle()
        if not window or abs(b[0] - a[0]) + abs(b[1] - a[1]) <= 4:
            return
        if self.doc() != before:
            self.fail("a window selection changed the drawing:\n" + _diff(before, self.doc()))
        c = self.ds.canvas
        qa, qb = np.array(c.to_model(*a), float), np.array(c.to_model(*b), float)
        lo, hi = np.minimum(qa, qb), np.maximum(qa, qb)
        crossing = b[0] < a[0]
        sel = self.ds.engine.selection
        for e in self.ents():
            got = _in_box(e, lo, hi, crossing)
            if got is None:
                continue
            if got and not shift and e["id"] not in sel:
                self.fail("the %s selection left out #%s" % (
                    "crossing" if crossing else "window", e["id"]))
            if got and shift and e["id"] in sel:
                self.fail("a Shift %s kept #%s selected" % (
                    "crossing" if crossing else "window", e["id"]))
            if not got and (e["id"] in sel) != (e["id"] in was):
                self.fail("the %s selection changed #%s outside it (%s, box %s..%s)" % (
                    "crossing" if crossing else "window", e["id"], e, lo.tolist(), hi.tolist()))

    def empty_click(self):
        """A click where there is nothing: the selection is emptied (not with Shift)."""
        w, h = self.ds.canvas.size()
        x, y = self.rng.uniform(20, w - 20), self.rng.uniform(20, h - 20)
        shift = self.rng.random() < 0.25
        self.log.append("%sclick at %.0f,%.0f" % ("Shift-" if shift else "", x, y))
        was = list(self.ds.engine.selection)
        before = self.doc()
        self.mouse("press", x, y, shift)
        pr = self.ds.surface._press
        empty = pr is not None and pr.get("kind") == "window"
        self.mouse("release", x, y, shift)
        self.settle()
        if not empty:
            return
        if self.doc() != before:
            self.fail("a click on nothing changed the drawing:\n" + _diff(before, self.doc()))
        want = was if shift else []
        if list(self.ds.engine.selection) != want:
            self.fail("a click on nothing left the selection %s, not %s"
                      % (self.ds.engine.selection, want))

    def selected(self):
        """The selected records; a click on a drafted entity first when none is."""
        if not self.ds.engine.selection:
            got = self.on_entity()
            if got is None:
                return []
            self.log.append("click on #%s" % got[0]["id"])
            self.click(*got[1])
            self.settle()
            if self.ds.surface._grip is not None:
                _key(self.app, "Escape", widget=self.ds.canvas)
        ids = set(self.ds.engine.selection)
        return [copy.deepcopy(e) for e in self.ents() if e.get("id") in ids]

    def unchanged_but(self, before, ids, what):
        """The records not in ``ids`` are those of ``before`` (a list of records)."""
        now = {e["id"]: e for e in self.ents()}
        for e in before:
            if e["id"] not in ids and _plain(now.get(e["id"])) != _plain(e):
                self.fail("%s changed #%s, which it was not given" % (what, e["id"]))

    def delete(self):
        sel = self.selected()
        if not sel:
            return
        before = copy.deepcopy(self.ents())
        ids = {e["id"] for e in sel}
        self.log.append("Delete (%s)" % sorted(ids))
        c = self.ds.canvas
        c.focus_force()
        _key(self.app, "Delete", widget=c)
        self.settle()
        left = {e["id"] for e in self.ents()}
        if ids & left:
            self.fail("Delete left %s in the drawing" % sorted(ids & left))
        if self.ds.engine.selection:
            self.fail("Delete left the selection %s" % self.ds.engine.selection)
        self.unchanged_but(before, ids, "Delete")
        if len(left) != len(before) - len(ids):
            self.fail("Delete of %d took %d objects" % (len(ids), len(before) - len(left)))

    def carry(self):
        """A drag of the selected objects from a point of one of them, or with Escape
        before the release, which puts them back."""
        sel = self.selected()
        got = self.on_entity()
        if not sel or got is None or got[0]["id"] not in {e["id"] for e in sel}:
            return
        e, a, q = got
        b = (a[0] + self.rng.randint(-120, 120), a[1] + self.rng.randint(-120, 120))
        if not self.inside(*b) or abs(b[0] - a[0]) + abs(b[1] - a[1]) <= 8:
            return
        escape = self.rng.random() < 0.25
        before = copy.deepcopy(self.ents())
        self.log.append("drag #%s %.0f,%.0f -> %.0f,%.0f%s"
                        % (e["id"], *a, *b, " Esc" if escape else ""))
        self.drag(a, b, escape=escape)
        self.settle()
        if self.ds.surface._grip is not None or not self.only_near(e, q):
            return
        if escape:
            if _plain(self.ents()) != _plain(before):
                self.fail("a drag left by Escape moved objects")
            return
        c = self.ds.canvas
        d = np.array(c.to_model(*b), float) - np.array(c.to_model(*a), float)
        if self.ds.aids.get("ortho"):
            d = np.array([d[0], 0.0]) if abs(d[0]) >= abs(d[1]) else np.array([0.0, d[1]])
        self.moved_by([x for x in sel], before, d, "the drag")

    def moved_by(self, sel, before, d, what, copies=False):
        ids = {e["id"] for e in sel}
        now = {e["id"]: e for e in self.ents()}
        if copies:
            new = [e for e in self.ents() if e["id"] not in {o["id"] for o in before}]
            if len(new) != len(sel):
                self.fail("%s made %d copies of %d objects" % (what, len(new), len(sel)))
            # the copies come in the order of the selection, not of the drawing: each
            # original is paired with a copy of its type where it should be
            pairs, left = [], list(new)
            for old in sel:
                a = _points(old)
                hit = next((e for e in left if e.get("type") == old.get("type")
                            and (a is None or (_points(e) is not None
                                               and _points(e).shape == a.shape
                                               and _moved(a, _points(e), d)))),
                           left[0] if left else None)
                if hit is not None:
                    left.remove(hit)
                pairs.append((old, hit))
            self.unchanged_but(before, set(), what)
        else:
            pairs = [(e, now.get(e["id"])) for e in sel]
            self.unchanged_but(before, ids, what)
        for old, e in pairs:
            if e is None:
                self.fail("%s lost #%s" % (what, old["id"]))
            a, b = _points(old), _points(e)
            if a is None or b is None:
                continue
            if a.shape != b.shape or not _moved(a, b, d):
                self.fail("%s moved #%s by %s, not %s" % (what, old["id"],
                                                           (b - a).tolist(), d.tolist()))

    def move_copy(self):
        """MOVE or COPY of the selection with typed points."""
        sel = self.selected()
        if not sel:
            return
        name = self.rng.choice(["M", "MOVE", "CO", "COPY"])
        base = (self.rng.randint(10, 400), self.rng.randint(10, 280))
        d = (self.rng.randint(-60, 60), self.rng.randint(-60, 60))
        text = "%s\r%d,%d\r@%d,%d\r" % (name, *base, *d)
        if name in ("CO", "COPY"):
            text += "\r"
        escape = self.rng.random() < 0.2
        if escape:
            text = text[:self.rng.randrange(1, len(text) - 1)] + "\x1b"
        before = copy.deepcopy(self.ents())
        self.log.append("type %r on %s" % (text.replace("\r", "⏎").replace("\x1b", "Esc"),
                                            [e["id"] for e in sel]))
        self.type_line(text)
        self.settle()
        if self.ds.engine.busy:
            self.fail("%r left the command running" % text)
        if escape:
            if name in ("M", "MOVE") and _plain(self.ents()) != _plain(before):
                self.fail("a MOVE left by Escape moved objects")
            return
        self.moved_by(sel, before, np.array(d, float), name, copies=name in ("CO", "COPY"))

    def grip(self):
        """A grip of a selected line or circle taken by a click and put down by the next
        (or left by Escape): the one entity changes."""
        sel = [e for e in self.selected() if e.get("type") in ("line", "circle")]
        if not sel:
            return
        e = self.rng.choice(sel)
        from qorvane.gui import drafting
        key, pt = self.rng.choice(drafting.grips(e))
        a = self.screen(pt)
        b = (a[0] + self.rng.randint(-80, 80), a[1] + self.rng.randint(-80, 80))
        if not (self.inside(*a) and self.inside(*b)):
            return
        escape = self.rng.random() < 0.2
        before = copy.deepcopy(self.ents())
        self.log.append("grip %s of #%s %.0f,%.0f -> %s" % (key, e["id"], *a,
                                                             "Esc" if escape else
                                                             "%.0f,%.0f" % b))
        self.click(*a)
        held = self.ds.surface._grip
        if held is None:
            self.settle()
            return
        # the first grip under the pixel in selection order: a shared end is another's
        taken = held["id"]
        c = self.ds.canvas
        c.event_generate("<Motion>", x=int(b[0]), y=int(b[1]), warp=False)
        if escape:
            _key(self.app, "Escape", widget=c)
        else:
            self.click(*b)
        self.settle()
        if self.ds.surface._grip is not None:
            self.fail("the grip was still held after %s" % ("Escape" if escape else "its click"))
        if c.find_withtag("ghostitem"):
            self.fail("the grip's preview stayed on the canvas")
        self.unchanged_but(before, set() if escape else {taken}, "the grip")
        if escape and _plain(self.ents()) != _plain(before):
            self.fail("a grip left by Escape changed #%s" % taken)

    def undo_redo(self):
        app = self.app
        c = self.ds.canvas
        c.focus_force()
        r = self.rng.random()
        if r < 0.3:
            self.log.append("Ctrl+Z")
            _key(app, "z", ctrl=True, widget=c)
        elif r < 0.45:
            self.log.append("Ctrl+Y")
            _key(app, "y", ctrl=True, widget=c)
        else:
            if not self.ds.surface.undo_mark():
                return
            before = self.doc()
            self.log.append("Ctrl+Z, Ctrl+Y")
            _key(app, "z", ctrl=True, widget=c)
            _key(app, "y", ctrl=True, widget=c)
            if self.doc() != before:
                self.fail("undo then redo changed the drawing:\n" + _diff(before, self.doc()))
        self.settle()

    def dxf_round(self):
        """The sheet's DXF export, read in again, then undone."""
        ds = self.ds
        app = self.app
        path = str(self.tmp / "session.dxf")
        if os.path.exists(path):
            os.remove(path)
        self.log.append("DXF export, import, Ctrl+Z")
        before = self.doc()
        _ribbon(app, "dxf")
        _pump(app.root, lambda: ds._saving is None and os.path.exists(path), 60)
        if not os.path.exists(path):
            return
        self.open_answer = path
        n = len(ds.doc["spaces"][ds.space])
        self.type_line("DXFIN\r")
        _pump(app.root, lambda: ds._importing is None, 60)
        self.settle()
        self.caught()
        if len(ds.doc["spaces"][ds.space]) < n:
            self.fail("reading the DXF in lost entities")
        c = ds.canvas
        c.focus_force()
        _key(app, "z", ctrl=True, widget=c)
        if self.doc() != before:
            self.fail("the DXF read in and undone changed the drawing:\n"
                      + _diff(before, self.doc()))

    def save_reopen(self):
        super().save_reopen()
        if self.ds is None:
            self.open_drawing()

    def check(self):
        """The drawing's invariants: ids, the selection, what the canvas shows."""
        self.caught()
        ds = self.ds
        ents = self.ents()
        ids = [e.get("id") for e in ents]
        if len(set(ids)) != len(ids):
            self.fail("the drawing holds an id twice: %s" % ids)
        if ids and not ds.doc.get("next_id", 0) > max(ids):
            self.fail("the next id %s is not above the ids %s" % (ds.doc.get("next_id"), ids))
        sel = list(ds.engine.selection)
        if len(set(sel)) != len(sel) or not set(sel) <= set(ids):
            self.fail("the selection %s is not of the drawing's ids %s" % (sel, ids))
        if ds.engine.busy or ds.surface._grip is not None or ds.surface.busy:
            return
        c = ds.canvas
        if c.find_withtag("ghostitem"):
            self.fail("a preview stayed on the canvas with no command running")
        if c.find_withtag("window"):
            self.fail("the window's rubber band stayed on the canvas")
        drawn = {t for i in c.find_withtag("own") for t in c.gettags(i) if t[:1] == "e"}
        lo, hi = (np.asarray(v, float) for v in c.visible_box())
        for e in ents:
            p = _points(e)
            if p is None or e.get("type") not in ("line", "circle"):
                continue
            if e.get("type") == "circle":
                p = np.array([p[0] - float(e["r"]), p[0] + float(e["r"])])
            seen = bool(np.all(p.min(axis=0) > lo) and np.all(p.max(axis=0) < hi))
            if seen and "e%s" % e["id"] not in drawn:
                self.fail("#%s is not drawn on the canvas" % e["id"])
        gone = drawn - {"e%s" % i for i in ids}
        if gone:
            self.fail("the canvas still shows %s, no longer in the drawing" % sorted(gone))

    def run(self):
        self.app.root.focus_force()
        self.open_design()
        self.deadline = time.monotonic() + ACTION_S
        self.open_drawing()
        actions = [(self.command, 6), (self.undo_redo, 3), (self.save_reopen, 0.7),
                   (self.dxf_round, 0.5), (self.pick, 3), (self.window, 2),
                   (self.empty_click, 0.7), (self.delete, 0.8), (self.carry, 1.2),
                   (self.move_copy, 1.2), (self.grip, 1.5)]
        funcs, weights = zip(*actions)
        for _n in range(ACTIONS):
            try:
                act = self.rng.choices(funcs, weights)[0]
                t0, n = time.monotonic(), len(self.log)
                self.deadline = t0 + ACTION_S
                act()
                spent = time.monotonic() - t0
                if len(self.log) > n:
                    self.log[-1] += " (%.1f s)" % spent
                if spent > ACTION_S:
                    self.fail("%s took %.0f s (the limit of an action is %d s)"
                              % (act.__name__, spent, ACTION_S))
                if self.ds is None:
                    if self.ws is None:
                        self.geometry_step()
                    self.open_drawing()
                self.check()
            except Exception:  # noqa: BLE001 - told with the actions that led to it
                self.fail(traceback.format_exc())


def _points(e):
    """The defining points of a line (its ends) or circle (its centre), n x 2; None for
    other entities."""
    try:
        if e.get("type") == "line":
            return np.array([e["p1"], e["p2"]], dtype=float).reshape(2, 2)
        if e.get("type") == "circle":
            return np.array([e["c"]], dtype=float).reshape(1, 2)
    except (KeyError, TypeError, ValueError):
        pass
    return None


def _distance(e, q):
    """The distance from point q to a line or circle; 0 for any other entity (near)."""
    p = _points(e)
    if p is None:
        return 0.0
    if e["type"] == "circle":
        return abs(float(np.hypot(*(q - p[0]))) - float(e["r"]))
    a, b = p
    ab = b - a
    n = float(np.hypot(*ab))
    # on the unit direction: the squared length of a line 1e300 long is beyond the floats
    t = 0.0 if not n > 0 else min(max(float(np.dot(q - a, ab / n)) / n, 0.0), 1.0)
    return float(np.hypot(*(q - (a + t * ab))))


def _in_box(e, lo, hi, crossing):
    """Whether a line or circle lies wholly in the box lo..hi (or, ``crossing``, meets
    it); None for other entities or where it is within a hair of the border."""
    p = _points(e)
    if p is None:
        return None
    eps = 1e-6 * (1 + float(np.max(np.abs(hi - lo))))
    if e["type"] == "circle":
        c, r = p[0], float(e["r"])
        inner = np.all(c - r >= lo + eps) and np.all(c + r <= hi - eps)
        outer = np.all(c - r > lo - eps) and np.all(c + r < hi + eps)
        if inner != outer:
            return None
        if not crossing or inner:
            return bool(inner)
        near = np.clip(c, lo, hi)
        corners = np.array([lo, [hi[0], lo[1]], hi, [lo[0], hi[1]]])
        far = float(np.max(np.hypot(*(corners - c).T)))
        dist = float(np.hypot(*(c - near)))
        if abs(dist - r) < eps or abs(far - r) < eps:
            return None
        return dist < r < far
    inner = np.all(p >= lo + eps) and np.all(p <= hi - eps)
    outer = np.all(p > lo - eps) and np.all(p < hi + eps)
    if inner != outer:
        return None
    if not crossing or inner:
        return bool(inner)
    # Liang-Barsky: does the segment meet the box (grown and shrunk by a hair)?
    def meets(l, h):
        if np.any(np.maximum(p[0], p[1]) < l) or np.any(np.minimum(p[0], p[1]) > h):
            return False        # the extent misses (a line from 1e300 rounds its t to 1)
        a, d = p[0], p[1] - p[0]
        t0, t1 = 0.0, 1.0
        for k in range(2):
            if abs(d[k]) < 1e-15:
                if a[k] < l[k] or a[k] > h[k]:
                    return False
                continue
            u, v = (l[k] - a[k]) / d[k], (h[k] - a[k]) / d[k]
            t0, t1 = max(t0, min(u, v)), min(t1, max(u, v))
        return t0 <= t1
    grown, shrunk = meets(lo - eps, hi + eps), meets(lo + eps, hi - eps)
    return None if grown != shrunk else bool(grown)


@pytest.mark.parametrize("seed", _seeds(DESIGN_SEEDS))
def test_a_random_design_session_keeps_the_part(window, tmp_path, boxes, seed):
    DesignSession(window, seed, tmp_path, boxes).run()


@pytest.mark.parametrize("seed", _seeds(DRAWING_SEEDS))
def test_a_random_drawing_session_keeps_the_drawing(window, tmp_path, boxes, seed):
    DrawingSession(window, seed, tmp_path, boxes).run()

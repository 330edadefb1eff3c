"""Random sessions in the window as ``qorvane-gui --no-splash`` starts it.

A seed chooses an example or a tutorial and then a sequence of a user's
actions, each made of real events: a click on a field, Ctrl+A, typed keys
and Tab; a choice in a list; a click on a boundary in the list or in the
view; Ctrl+1 to Ctrl+7; Ctrl+Z and Ctrl+Y; Ctrl+I with the import options
cancelled; Ctrl+S and Ctrl+O of the saved file; now and then F5. After
every action:

- no exception has reached Tk's callback reporter;
- each field shows what the project stores: the form is saved, as leaving
  the step saves it, read, and built again from the project; every field then
  reads the number the old one read (a refused text: the number its
  refusal says the project keeps), and saving the new form changes
  nothing, so the solver's job is the project as the fields show it;
- Ctrl+Z then Ctrl+Y gives back the project; a file saved and opened again
  holds it; a cancelled import leaves it as it was.

Seeds from ``WIDE_FROM`` on also end a text being typed, without leaving its
field, in another way: F5, Ctrl+S, Ctrl+Z, a step key, a language switched in
the Preferences window, another analysis type or dimension chosen, a list
choice; they paste whole texts, type units of every kind and numbers with a
decimal comma in French and German, and press Ctrl+Z right after a refusal.
The text typed is then what the project holds: a run, a save, a step switch
and a language switch keep what the form showed, a refused text the value it
keeps. Seeds from ``PYTHON_FROM`` on also run lines in the Python tab's prompt
that change the project (with a step switch in the middle, or raising after the
change), leave it in a form the window cannot show, or read it; one Ctrl+Z then
takes the whole run back.

The seeds of ``SEEDS`` run in every test run; ``QORVANE_FRESH_SEED`` adds
one (``make test`` draws a new one each run and prints it), and
``QORVANE_SESSION_SEEDS`` ("1 2 3") runs those alone. A seed that found a
fault stays in ``SEEDS`` (with its count of actions in ``LONGER`` where it needed more
than the default)."""

import json
import math
import os
import random
import re
import time
import tkinter as tk
from tkinter import ttk

import pytest

from qorvane.gui import project as P
from qorvane.gui.widgets import KINDS, field_problem, units, value_si, var_kind
from tests.acceptance._window import close, started
from tests.gui import _appwin
from tests.gui._appwin import menu_entry

boxes, home = _appwin.boxes, _appwin.home  # the fixtures of the window tests

# seed -> what it found when it was kept
SEEDS = {
    1: "a flat STEP import cancelled in a 2D study left its geometry a built one",
    7: "a flat STEP import cancelled in a 3D study left it switched to 2D, its loads gone",
    33: "an ambient temperature retyped as 20 was stored as 2",
    44: "an emptied section Position showed nothing while the plane stayed",
    50: "a section Position typed and left with Tab was dropped; the plane stayed",
    63: "'abc' typed into the section Position was neither refused nor taken",
    1191: "'1e400' typed into the deformation scale and saved from the field: the project "
          "took 'auto', the field showed the text unmarked",
    4002: "Ctrl+Z after '1 2' was refused in the body's temperature gave back the 1 met "
          "while typing",
    4004: "Ctrl+Z after a Poisson's ratio typed gave back the -0.3 of -0.33",
    4033: "a language switched with the deformation scale keeping the keyboard: the Results "
          "form saved by the new language's labels, a ValueError in a Tk callback",
    4263: "a language switched with a body temperature typed with its unit: the field's "
          "write as the form went saved the Loads form by the new language's labels",
    4275: "'7.57576e+08.' typed into the hardening modulus: the number met on the way stayed "
          "in the project, within a millionth of the value the field kept",
    4596: "'0' typed into the transient Number of steps was taken by the field, then F5 "
          "refused it: the Solve step's fields had no range check of their own",
    5045: "'470 BTU/(lb °F)' typed into the specific heat, then a language switch: the "
          "field left put the value back in its own unit to ten digits, which the form "
          "stored in place of the value typed",
    5435: "'2,5' pasted into the density in English, then a language switch with the "
          "keyboard in the field: judged as it went, in German, it was taken as 2.5",
    5517: "a QorDyn body's Velocity z emptied, the body without a record of its own: the "
          "step shown again said 0",
    5643: "'+5' typed into the colour range From, then a language switch: the units record "
          "the Preferences window lists in full differed from the stored one, and the range "
          "was dropped as for new units",
    5757: "'.5' typed into the Number of modes in French was taken (the French sentence "
          "has a space before its colon, which the field's check did not find)",
    7710: "'10' typed into the thickness (French) while a Python line let the window handle "
          "events: the run's change built the form anew and the 1 came back",
    7734: "'0.5' typed into the thermal expansion coefficient while a Python line let the "
          "window handle events was dropped as the run's change built the form anew",
    7736: "'75' typed into Divisions along x while a Python line let the window handle "
          "events was dropped as the run's change built the form anew",
    9143: "'2,5' typed into the deformation scale (German), then English: the field's "
          "2.5 was taken for another number than the 2,5 typed",
    9802: "'2,5' typed into the wall clustering (German), tri6 chosen, the step shown "
          "again: the field built with a value its check refuses kept none, so a refused "
          "edit was stored as typed and said the project kept the field empty",
    16076: "'2,5' pasted into the project name (German), then English: the name kept as "
           "typed was taken for the number 2.5 the check read it as",
    18198: "'0.05 mm' typed into Length (x) and saved with Ctrl+S, the field emptied, "
           "Ctrl+Z: the save ended no undo step, so the size saved was in no state",
    20909: "'100°F' pasted into a fixed temperature, then the language switched: stored "
           "to ten digits while typed, to all of them once the field was left",
    20943: "'abc' typed into the deformation scale (French) while a Python line rebuilt "
           "the form: the session read the refused text as the scale, not the view's kept "
           "'auto'",
    24719: "'0.' typed into Height (y), then '1e400' over it in the same visit and Ctrl+Z: "
           "the session's save before the second text made a state of the number met on "
           "the way, which the window takes back with the visit",
}
# seeds that found their fault later than the default count of actions: their count
LONGER = {1191: 28, 4004: 40, 4033: 40, 4596: 40, 5045: 40, 5517: 40, 5643: 40, 5757: 40, 9143: 40,
          9802: 40, 16076: 40, 18198: 40, 20909: 40,
          20943: 40}
# seeds that found their fault with the Python tab's lines drawn most: their weight
PYTHON_WEIGHT = {7710: 40, 7734: 40, 7736: 40}
# seeds from here on draw the actions of half-edited fields too (those before keep the
# actions they found their faults with)
WIDE_FROM = 4000
# seeds from here on end a half-edited field with Ctrl+M too
MESH_FROM = 5000
# seeds from here on run lines in the Python tab's prompt too
PYTHON_FROM = 6900
# seeds from here on also run lines that let the window handle events half-way, with
# Ctrl+Z or another line pressed meanwhile
PUMP_FROM = 7280
# seeds from here on may also type into the form while such a line runs
TYPED_FROM = 7700
ACTIONS = int(os.environ.get("QORVANE_SESSION_ACTIONS") or 24)
HANG_S = 120
# a refused field whose refusal names no kept value
REFUSED = object()

# (menu path from the menu bar, entry label, solved by F5 in a session)
SOURCES = [
    (("File", "Examples", "2D", "Mechanical"), "Cantilever beam (2D)", True),
    (("File", "Examples", "2D", "Thermal"), "Cooling fin (2D)", True),
    (("File", "Examples", "3D", "Mechanical"), "Bracket with a bolt hole (3D)", True),
    (("File", "Examples", "2D", "Mechanical"), "Plate with a hole from STEP (2D)", True),
    (("File", "Examples", "2D", "Fluid"), "Lid-driven cavity (2D CFD)", False),
    (("File", "Examples", "3D", "Mechanical"), "Cantilever natural frequencies (3D)", True),
    (("File", "Examples", "3D", "Mechanical"), "L-bracket imported from STEP (3D)", True),
    (("File", "Examples", "3D", "Thermal"), "Rod imported from STL, conduction (3D)", True),
    (("File", "Tutorials", "2D"), "Thermal: Heat lost by a cooling fin", True),
    (("File", "Tutorials", "2D"), "Mechanical: Stress round a hole", True),
]
CAD = os.path.join(os.path.dirname(P.__file__), "..", "examples", "cad")
IMPORTS = ["beam_mm.step", "plate_hole_mm.step", "rod_mm.stl"]
KEYSYMS = {"-": "minus", ".": "period", "+": "plus", " ": "space", "/": "slash",
           ",": "comma", "'": "apostrophe", ":": "colon", ";": "semicolon", "=": "equal",
           "_": "underscore", "!": "exclam", "&": "ampersand", "*": "asterisk",
           "°": "degree", "²": "twosuperior", "³": "threesuperior", "(": "parenleft",
           ")": "parenright", "µ": "mu"}


# languages a wide session switches between: a comma language among them
LANGUAGE_NAMES = {"en": "English (UK)", "fr": "Français", "de": "Deutsch"}
# unit texts of no field's quantity, and of another quantity than most fields'
STRAY_UNITS = ["kg", "m/s", "Pa", "mm", "N", "°C"]


def _menu_places(root, path, label):
    """The positions in the menu bar's cascades of the entry that ``menu_entry`` finds."""
    menu = root.nametowidget(root.cget("menu"))
    places = []
    for name in path:
        i = next(i for i in range(menu.index("end") + 1)
                 if menu.type(i) == "cascade" and menu.entrycget(i, "label") == name)
        places.append(i)
        menu = root.nametowidget(menu.entrycget(i, "menu"))
    places.append(next(i for i in range(menu.index("end") + 1) if menu.type(i) == "command"
                       and menu.entrycget(i, "label").startswith(label)))
    return places


def _invoke_at(root, places):
    menu = root.nametowidget(root.cget("menu"))
    for i in places[:-1]:
        menu = root.nametowidget(menu.entrycget(i, "menu"))
    menu.invoke(places[-1])


def _seeds():
    chosen = os.environ.get("QORVANE_SESSION_SEEDS", "").replace(",", " ").split()
    if chosen:
        return [int(s) for s in chosen]
    fresh = os.environ.get("QORVANE_FRESH_SEED", "").strip()
    return list(SEEDS) + ([int(fresh)] if fresh and int(fresh) not in SEEDS else [])


# -- the window and its events --------------------------------------------------------

@pytest.fixture
def window(home, tmp_path, monkeypatch, boxes):
    """The window as ``main`` builds it for a new user (a settings home of the test's
    own, no start window), handed to the test in place of the main loop, with Tk's
    callback errors collected."""
    from qorvane.gui import settings as S
    s = S.load()
    s["start_window"] = False
    S.save(s)
    app = started(monkeypatch)
    app.caught = []
    app.root.report_callback_exception = lambda *exc: app.caught.append(exc)
    yield app
    close(app)


def _pump(root, ready, seconds=HANG_S):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        root.update()
        if ready():
            return True
        time.sleep(0.01)
    return ready()


def _idle(app):
    """Pump until no mesh, probe or run is under way; False when one still is after
    ``HANG_S`` seconds."""
    # a run is over once its last message is taken (``proc`` is dropped then)
    ok = _pump(app.root, lambda: not app.mesher.running and app.geometry_files.probing is None
               and app.runs.proc is None)
    app.root.update()
    return ok


def _focus(app):
    try:
        w = app.root.focus_get()
    except (tk.TclError, KeyError):
        w = None
    return w if w is not None else app.root


def _key(app, keysym, ctrl=False, widget=None):
    """Press ``keysym`` (with Ctrl) where the keyboard focus is."""
    w = widget or _focus(app)
    state = 4 if ctrl else (1 if len(keysym) == 1 and keysym.isupper() else 0)
    w.event_generate("<KeyPress>", keysym=keysym, state=state)
    try:
        w.event_generate("<KeyRelease>", keysym=keysym, state=state)
    except tk.TclError:
        pass  # the key ended the widget (a step shown anew)
    app.root.update()


# characters the test server's keyboard gives only with Shift or not at all: pasted,
# as a user without such a key does (sent as bare keysyms, "+" arrived as "=")
PASTED = set("+*_:!&()@<>°²³µ")


def _paste(app, w, text):
    """Ctrl+V of ``text`` in ``w``."""
    app.root.clipboard_clear()
    app.root.clipboard_append(text)
    _key(app, "v", ctrl=True, widget=w)


def _click(app, w, x=None, y=None):
    w.update_idletasks()
    x = w.winfo_width() // 2 if x is None else int(x)
    y = w.winfo_height() // 2 if y is None else int(y)
    w.event_generate("<Motion>", x=x, y=y, warp=False)
    w.event_generate("<ButtonPress-1>", x=x, y=y)
    w.event_generate("<ButtonRelease-1>", x=x, y=y)
    app.root.update()


def _walk(w):
    for c in w.winfo_children():
        yield c
        yield from _walk(c)


# -- what the form shows ----------------------------------------------------------------

def _panel_vars(panel):
    """The panel's Tk variables by Tcl name (attributes, and lists and dicts of them)."""
    out = {}

    def take(v, depth):
        if isinstance(v, tk.Variable):
            out[str(v)] = v
        elif depth and isinstance(v, dict):
            for x in v.values():
                take(x, depth - 1)
        elif depth and isinstance(v, (list, tuple)):
            for x in v:
                take(x, depth - 1)

    for v in vars(panel).values():
        take(v, 2)
    return out


def _row_label(e):
    """The text of the label in the grid row of ``e`` (or of its frame), "" when none."""
    for w in (e, e.master):
        try:
            info = w.grid_info()
        except tk.TclError:
            continue
        if not info or w.master is None:
            continue
        for s in w.master.grid_slaves(row=int(info["row"]), column=0):
            if isinstance(s, ttk.Label):
                return str(s.cget("text"))
    return ""


def _entries(app):
    """The form's text fields (no lists) with their variables: [(key, entry, var)]."""
    known = _panel_vars(app.panel) if app.panel is not None else {}
    seen, out = {}, []
    for w in _walk(app.form.inner):
        if not isinstance(w, ttk.Entry) or isinstance(w, ttk.Combobox) \
                or not w.winfo_ismapped():
            continue
        name = str(w.cget("textvariable"))
        if not name or str(w.cget("state")) in ("disabled", "readonly"):
            continue
        label = _row_label(w)
        n = seen.get(label, 0)
        seen[label] = n + 1
        out.append(((label, n), w, known.get(name)))
    return out


def _kept(w):
    """The value that the refusal under the marked field ``w`` says is kept, or None."""
    from qorvane.gui.i18n import tr
    head, tail = tr("{problem}. The project keeps {value}.").split("{value}")
    said = re.compile(re.escape(head.replace("{problem}", "")) + "(.*)" + re.escape(tail) + "$")
    for frame in (w.master, w.master.master):
        for c in _walk(frame):
            if isinstance(c, ttk.Label) and str(c.cget("style")) == "Bad.TLabel":
                m = said.search(str(c.cget("text")).replace("\u00a0", " "))
                if m:
                    return m.group(1)
    return None


def _reads(var, w):
    """What the field ``var`` gives the project: its number (SI), else its text; for a
    field marked as refused, what its refusal says is kept."""
    if var is None:
        return str(w.get()).strip()
    if str(w.cget("style")) == "Invalid.TEntry" and not getattr(var, "_number", False):
        kept = _kept(w)
        if kept is None:
            return REFUSED
        probe = tk.StringVar(w, kept)
        for a in ("_kind", "_unit"):
            setattr(probe, a, getattr(var, a, None))
        var = probe
    if getattr(var, "_number", False) and field_problem(var):
        probe = tk.StringVar(w, getattr(var, "_accepted", "") or "")
        for a in ("_kind", "_unit", "_shown"):
            setattr(probe, a, getattr(var, a, None))
        var = probe
    v = value_si(var)
    return v if isinstance(v, float) else str(v).strip()


def _same(a, b):
    if REFUSED in (a, b):
        return True
    # a blank project name is the name of no name, a blank deformation scale is "auto"
    if {a, b} in ({"", "Untitled"}, {"", _tr("Untitled")}, {"", "auto"}):
        return True
    if isinstance(a, float) and isinstance(b, float):
        return a == b or math.isclose(a, b, rel_tol=1e-8, abs_tol=1e-300)
    return a == b


def _plain(p):
    return json.loads(json.dumps(p, allow_nan=True))


def _job(app):
    job = app.runs.job()
    job.pop("_display", None)
    return _plain(job)


class Session:
    """One seed's session; ``log`` lists the actions so far for a failure message."""

    def __init__(self, app, seed, tmp, boxes):
        self.app, self.seed, self.tmp, self.boxes = app, seed, tmp, boxes
        self.rng = random.Random(seed)
        self.log = []
        self.saved = None
        self.solvable = True
        boxes.answers["asksaveasfilename"] = lambda *a, **k: str(tmp / "session.qorvane")
        boxes.answers["askopenfilename"] = lambda *a, **k: self.open_answer
        self.open_answer = ""
        self.wide = seed >= WIDE_FROM
        self.lang = "en"
        self.places = {label: _menu_places(app.root, path, label)
                       for path, label, _s in SOURCES}

    def fail(self, text):
        pytest.fail("seed %d (QORVANE_SESSION_SEEDS=%d): %s\nactions: %s"
                    % (self.seed, self.seed, text, "; ".join(self.log)))

    # -- checks --------------------------------------------------------------------

    def check(self):
        app = self.app
        app.root.update()
        if app.caught:
            import traceback
            exc = app.caught[0]
            self.fail("error in a Tk callback:\n" + "".join(traceback.format_exception(*exc)))
        if app.panel is None or app.step == "geometry":
            return
        app.save_panel()
        shown = [(k, _reads(v, w)) for k, w, v in _entries(app)]
        stored = _plain(app.project)
        app.show_step(app.step, save=False)
        app.root.update()
        again = {k: _reads(v, w) for k, w, v in _entries(app)}
        for k, value in shown:
            if k in again and not _same(value, again[k]):
                self.fail("the field %r showed %r; the project stores %r" % (k, value, again[k]))
        app.save_panel()
        if _plain(app.project) != stored:
            self.fail("saving a form just built from the project changed it:\n%s\n%s"
                      % (_diff(stored, _plain(app.project)), ""))
        if _job(app) != stored:
            self.fail("the solver's job differs from the project")
        if app.caught:
            self.check()

    # -- actions ---------------------------------------------------------------------

    def open_source(self):
        path, label, solvable = self.rng.choice(SOURCES)
        self.log.append("open %s" % label)
        self.solvable = solvable
        if self.wide:
            # by the places the English menus gave it: the menus are in the language in use
            _invoke_at(self.app.root, self.places[label])
        else:
            menu_entry(self.app.root, path, label)
        _idle(self.app)

    def step(self):
        n = self.rng.randint(1, 7)
        self.log.append("Ctrl+%d" % n)
        _key(self.app, str(n), ctrl=True)
        _idle(self.app)

    def text_for(self, var, w):
        old = str(w.get()).strip()
        kind = getattr(var, "_kind", None) if var is not None else None
        try:
            x = float(old)
        except ValueError:
            x = None
        choices = [old, old, "abc", "", "1e400"]
        if x is not None:
            whole = x == int(x) if math.isfinite(x) else False
            choices += ["%g" % (2 * x), "%g" % (-x), "0", "%g" % (10 * x if whole else x / 4)]
            if kind in KINDS:
                choices.append("%g %s" % (x, units().unit(kind)))
        if self.wide:
            choices += self.wide_texts(old, x, kind)
        return self.rng.choice(choices)

    def wide_texts(self, old, x, kind):
        """More texts a user types: spaces round the number, a point at either end, a
        unit of the field's quantity or of another, a decimal comma, two numbers."""
        rng = self.rng
        comma = self.lang in ("fr", "de")
        # (no "1e3": a thousand load steps or modes solve for minutes)
        out = [" %s " % old, "1,000", "2,5", "1 2", "+5", "-0", "1e2"]
        if x is None or not math.isfinite(x):
            return out
        y = 2.5 if x == 0 else x * 1.5
        decimal = "%g" % y
        out += [decimal.replace(".", ",") if comma else decimal, "%g." % round(x),
                ".5" if x >= 0 else "-.5", "%g %s" % (x, rng.choice(STRAY_UNITS))]
        if kind in KINDS:
            unit = rng.choice(list(KINDS[kind]))
            if kind == "length" and units().to_si(x, kind, unit) < units().to_si(x, kind) / 4:
                # a size in a unit that makes it smaller (0.006 in for 0.006 m) meshes for
                # minutes
                unit = units().unit(kind)
            shown = "%g" % x
            out += ["%s %s" % (shown.replace(".", ",") if comma else shown, unit),
                    "%s%s" % (shown, unit)]
        return out

    def enter(self, w, text, paste=False):
        """Click in ``w``, Ctrl+A, then ``text`` typed (or pasted whole); the focus
        stays in ``w``."""
        app = self.app
        _click(app, w)
        if app.root.focus_get() is not w:
            w.focus_force()
            app.root.update()
        _key(app, "a", ctrl=True, widget=w)
        if not text:
            _key(app, "BackSpace", widget=w)
        elif paste:
            _paste(app, w, text)
        else:
            for ch in text:
                if ch in PASTED:
                    _paste(app, w, ch)
                else:
                    _key(app, KEYSYMS.get(ch, ch), widget=w)

    def type(self):
        app = self.app
        fields = _entries(app)
        if not fields:
            return self.step()
        key, w, var = self.rng.choice(fields)
        text = self.text_for(var, w)
        tab = self.rng.random() < 0.85
        paste = self.wide and self.rng.random() < 0.25
        self.log.append("%s %r into %r%s" % ("paste" if paste else "type", text, key,
                                             ", Tab" if tab else ""))
        self.enter(w, text, paste)
        if tab:
            _key(app, "Tab", widget=w)
        _idle(app)

    def choose(self):
        app = self.app
        combos = [w for w in _walk(app.form.inner) if isinstance(w, ttk.Combobox)
                  and w.winfo_ismapped() and str(w.cget("state")) != "disabled"
                  and w.cget("values")]
        if not combos:
            return self.type()
        c = self.rng.choice(combos)
        value = self.rng.choice(list(c.cget("values")))
        self.log.append("choose %r in %r" % (value, _row_label(c)))
        c.focus_force()
        c.set(value)
        c.event_generate("<<ComboboxSelected>>")
        app.root.update()
        _idle(app)

    def boundary(self):
        app = self.app
        tree = getattr(app.panel, "tree", None)
        if app.step != "loads" or tree is None:
            _key(app, "5", ctrl=True)
            _idle(app)
            tree = getattr(app.panel, "tree", None)
            if tree is None:
                return
        rows = [r for r in getattr(app.panel, "sets", []) if tree.exists(r)]
        if not rows:
            return
        name = self.rng.choice(rows)
        if self.rng.random() < 0.5 and self.view_pick(name):
            return
        tree.see(name)
        app.root.update()
        box = tree.bbox(name)
        if not box:
            return
        self.log.append("click %r in the list" % name)
        _click(app, tree, box[0] + box[2] // 2, box[1] + box[3] // 2)
        _idle(app)

    def view_pick(self, name):
        """Click the boundary ``name`` in the view at one of its pick points."""
        app = self.app
        v = app.viewer
        pts = v.candidates.get(name) if v.pick is not None else None
        if pts is None or not len(pts):
            return False
        pt = pts[self.rng.randrange(len(pts))]
        try:
            if v.dim == 3:
                x, y = v._project_px([list(pt)[:3]])[0]
            else:
                x, y = v.ax.transData.transform([list(pt)[:2]])[0]
        except (AttributeError, TypeError, ValueError):
            return False
        w = v.stage.gl if v.stage.gl_active else v.canvas.get_tk_widget()
        h = w.winfo_height()
        if not (0 <= x < w.winfo_width() and 0 <= h - y < h):
            return False
        self.log.append("click %r in the view" % name)
        _click(app, w, x, h - y)
        _idle(app)
        return True

    def undo_redo(self):
        app = self.app
        r = self.rng.random()
        if r < 0.3:
            self.log.append("Ctrl+Z")
            _key(app, "z", ctrl=True)
        elif r < 0.5:
            self.log.append("Ctrl+Y")
            _key(app, "y", ctrl=True)
        else:
            app.save_panel()
            app.document.remember()
            if not app.document.undo_stack:
                return
            before = _plain(app.project)
            self.log.append("Ctrl+Z, Ctrl+Y")
            _key(app, "z", ctrl=True)
            _key(app, "y", ctrl=True)
            if _plain(app.project) != before:
                self.fail("undo then redo changed the project:\n" +
                          _diff(before, _plain(app.project)))
        _idle(app)

    def save_reopen(self):
        app = self.app
        self.log.append("Ctrl+S, Ctrl+O")
        _key(app, "s", ctrl=True)
        _idle(app)
        path = app.document.path
        if not path:
            self.fail("Ctrl+S saved no file (%s)" % self.boxes.calls[-1:])
        before = _plain(app.project)
        if _plain(P.load(path)) != before:
            self.fail("the saved file differs from the project:\n"
                      + _diff(before, _plain(P.load(path))))
        self.open_answer = path
        _key(app, "o", ctrl=True)
        _idle(app)
        if app.document.path != path:
            self.fail("the saved file did not open again: %s" % self.boxes.calls[-2:])
        if _plain(app.project) != before:
            self.fail("the project opened again differs:\n" + _diff(before, _plain(app.project)))

    def import_cancel(self):
        app = self.app
        name = self.rng.choice(IMPORTS)
        self.open_answer = os.path.abspath(os.path.join(CAD, name))
        self.log.append("Ctrl+I %s, Cancel" % name)
        app.save_panel()
        before = _plain(app.project)
        cancelled = []

        def cancel():
            from qorvane.gui.panels import ImportDialog
            for w in _walk(app.root):
                if isinstance(w, ImportDialog) and w.winfo_viewable():
                    cancelled.append(w)
                    button = next((b for b in _walk(w) if isinstance(b, ttk.Button)
                                   and str(b.cget("text")) == "Cancel"), None)
                    if button is not None and self.rng.random() < 0.5:
                        _click(app, button)
                    else:
                        _key(app, "Escape", widget=w)
                    return
            if app.geometry_files.probing is not None or not cancelled:
                job[0] = app.root.after(50, cancel)

        job = [app.root.after(50, cancel)]
        _key(app, "i", ctrl=True)
        _idle(app)
        _pump(app.root, lambda: bool(cancelled), 10)
        try:
            app.root.after_cancel(job[0])
        except tk.TclError:
            pass
        app.root.update()
        if cancelled and _plain(app.project) != before:
            self.fail("a cancelled import changed the project:\n"
                      + _diff(before, _plain(app.project)))
        app.root.focus_force()

    def solve(self):
        app = self.app
        if not self.solvable:
            return self.step()
        self.log.append("F5")
        _key(app, "F5")
        if not _pump(app.root, lambda: not app.mesher.running and app.runs.proc is None, 240):
            self.fail("the run did not end")
        _idle(app)

    # -- a text being typed, its field not left, and what ends the typing -----------

    def undo_base(self, w):
        """(the project before the change a text typed into ``w`` makes, the undo state
        before that one). A field that keeps the keyboard from an earlier action goes on
        with the same visit, whose keystrokes are one change: its base is the project as
        the visit found it (a form saved here would make a state of a number met on the
        way, which no event of the window makes without judging the field)."""
        app, doc = self.app, self.app.document
        if _focus(app) is not w:
            app.save_panel()
            doc.remember()
            before = _plain(app.project)
            return before, (_plain(doc.undo_stack[-1]) if doc.undo_stack else before)
        typed, stack = doc.typed, doc.undo_stack
        if typed is not None and typed[0] is w and typed[1] == getattr(w, "_edit_serial", None) \
                and stack:
            # the visit has made its state already: the one before it is where it started
            return _plain(stack[-1]), _plain(stack[-2] if len(stack) > 1 else stack[-1])
        before = _plain(doc.snapshot)
        return before, (_plain(stack[-1]) if stack else before)

    def half(self):
        """A text typed (or pasted) into a field, which keeps the keyboard, then one of
        the ways a user goes on without leaving it; the project then holds what the
        form showed (a refused text: the value it keeps)."""
        app = self.app
        fields = _entries(app)
        if not fields:
            return self.step()
        i = self.rng.randrange(len(fields))
        key, w, var = fields[i]
        text = self.text_for(var, w)
        paste = self.rng.random() < 0.3
        ends = ["F5", "Ctrl+S", "Ctrl+Z", "step", "language", "choose", "Ctrl+Z after Tab"]
        end = self.rng.choice(ends + (["Ctrl+M"] if self.seed >= MESH_FROM else []))
        if end in ("F5", "Ctrl+M") and not self.solvable:
            end = "Ctrl+S"
        before, undone = self.undo_base(w)
        self.log.append("%s %r into %r, then %s" % ("paste" if paste else "type", text, key,
                                                    end))
        self.enter(w, text, paste)
        refused = bool(getattr(w, "_refused", lambda: "")())
        # what the form shows, as the project is to hold it: the panel's own save, which
        # every way on makes first
        app.panel.save()
        shown = _plain(app.project)
        reads = _reads(var, w)
        self.boxes.calls.clear()
        if end == "F5":
            _key(app, "F5")
            if not _pump(app.root, lambda: not app.mesher.running and app.runs.proc is None,
                         240):
                self.fail("the run did not end")
            _idle(app)
            warned = [c for c in self.boxes.calls if c[0] == "showwarning"]
            if refused and not warned:
                self.fail("F5 on the refused text %r ran without a word" % text)
            # an emptied field the project needs is the project's checks' to refuse
            if not refused and text.strip() \
                    and any("- %s:" % key[0] in str(c[2]).replace("\u00a0", " ")
                            for c in warned):
                self.fail("F5 on %r, which the field takes, was refused: %s" % (text, warned))
            self.same_project(shown, "F5 on a text being typed")
        elif end == "Ctrl+M":
            _key(app, "m", ctrl=True)
            if not _pump(app.root, lambda: not app.mesher.running, 240):
                self.fail("the mesh did not end")
            _idle(app)
            warned = [c for c in self.boxes.calls if c[0] == "showwarning"]
            if refused and not warned:
                self.fail("Ctrl+M on the refused text %r meshed without a word" % text)
            self.same_project(shown, "Ctrl+M on a text being typed")
        elif end == "Ctrl+S":
            _key(app, "s", ctrl=True)
            _idle(app)
            self.same_project(shown, "Ctrl+S on a text being typed")
            if app.document.path and _plain(P.load(app.document.path)) != shown:
                self.fail("Ctrl+S on a text being typed saved another project:\n"
                          + _diff(shown, _plain(P.load(app.document.path))))
        elif end in ("Ctrl+Z", "Ctrl+Z after Tab"):
            if end != "Ctrl+Z":
                _key(app, "Tab", widget=w)
                _idle(app)
            _key(app, "z", ctrl=True)
            _idle(app)
            want = before if _changed(shown, before) else undone
            self.same_project(want, "Ctrl+Z after %r was typed" % text, by_key=True)
        elif end == "step":
            n = self.rng.choice([k for k in range(1, 8) if str(k) != STEP_KEYS.get(app.step)])
            _key(app, str(n), ctrl=True)
            _idle(app)
            self.same_project(shown, "Ctrl+%d on a text being typed" % n)
        elif end == "language":
            step = app.step
            current = getattr(app.panel, "current", None)
            text_before = str(w.get()).strip()
            untitled = _tr("Untitled")
            # a deformation scale the field refuses ("1,000" in German) goes with its form:
            # the view keeps its scale
            from qorvane.gui.panels import _scale_problem
            scale_kept = None
            scale = getattr(app.panel, "_scale_entry", (None, None))[1] is w
            if scale and _scale_problem(text_before):
                scale_kept = str(app.view_state.get("scale", "auto"))
            # a number text read as the language it was typed in writes it ("2,5" in German);
            # a name that reads as a number ("2,5" as the project name) stays as typed
            from qorvane.gui.widgets import typed_number
            value_before = typed_number(text_before)[0] if scale else None
            self.switch_language(self.rng.choice([c for c in LANGUAGE_NAMES if c != self.lang]))
            self.same_project(shown, "a language switched on a text being typed")
            again = _entries(app)
            if app.step == step and getattr(app.panel, "current", None) == current \
                    and len(again) == len(fields):
                _k, w2, var2 = again[i]
                now = _reads(var2, w2)
                if not getattr(var, "_number", False) and var_kind(var) is None:
                    # a text (the project name), not a number: "2,5" stays "2,5"; the name
                    # of no name in either language is the no name; a number text
                    # (the deformation scale) by its value
                    reads, now = scale_kept or text_before, str(w2.get()).strip()
                    if scale_kept is None and value_before is not None:
                        reads = str(value_before)
                    if {reads, now} <= {"", "Untitled", untitled, _tr("Untitled")}:
                        now = reads
                    try:
                        reads, now = float(reads), float(now)
                    except ValueError:
                        pass
                if not _same(reads, now):
                    self.fail("the field %r read %r before the language switch, %r after"
                              % (key, reads, now))
        else:
            self.choose()

    def python(self):
        """A line typed into the Python tab's prompt and run with Return, the prompt
        clicked first (it takes the keyboard from a field being typed into); the project
        then holds what the line set, as the run left it even where it raised, and as the
        run found it where the window cannot show it; now and then one Ctrl+Z takes the
        whole run back and Ctrl+Y brings it again. A line that lets the window handle
        events half-way may have Ctrl+Z pressed meanwhile (it takes the whole run back once
        the run has ended), another line run with Return (it runs after the first) or a
        text typed into a field of the form (the field then reads as it did when typed)."""
        app = self.app
        rng = self.rng
        name = "Run %d" % rng.randint(1, 99)
        step = rng.choice(list(STEP_KEYS))
        lines = [
            ("project['name'] = %r" % name, True),
            ("project['name'] = %r; app.go_step(%r)" % (name, step), True),
            ("project['name'] = 'half'; app.go_step(%r); project['name'] = %r" % (step, name),
             True),
            ("project['name'] = %r; 1 / 0" % name, True),
            ("project['dim'] = 5", False),
            ("x = project['name']", False),
        ]
        pumping = ("project['name'] = 'half'; app.go_step(%r); app.root.update(); "
                   "project['name'] = %r" % (step, name), True)
        if self.seed >= PUMP_FROM:
            lines.append(pumping)
        line, sets = rng.choice(lines)
        kinds = ["undo", "line", None] + (["type"] if self.seed >= TYPED_FROM else [])
        meanwhile = rng.choice(kinds) if (line, sets) == pumping else None
        self.log.append("python %r%s" % (line, ", %s meanwhile" % meanwhile if meanwhile
                                                else ""))
        app.toggle_bottom(True, 2)
        app.root.update()
        entry = app.shell.entry
        _click(app, entry)
        if app.root.focus_get() is not entry:
            entry.focus_force()
            app.root.update()
        app.save_panel()
        app.document.remember()
        before = _plain(app.project)
        if meanwhile == "undo" and before.get("name") in (name, "half"):
            meanwhile = None            # the run might change nothing to take back
        second = name + " b"
        typed = []

        def press():
            if meanwhile == "undo":
                entry.event_generate("<KeyPress>", keysym="z", state=4)
            elif meanwhile == "type":
                # the form the line's step switch built is laid out first (the key would
                # come after); the name is the line's: typed meanwhile, the typed one is kept
                app.root.update_idletasks()
                fields = [f for f in _entries(app) if f[0][0] != _tr("Project name")]
                if fields:
                    key, w, var = rng.choice(fields)
                    text, tab = self.text_for(var, w), rng.random() < 0.5
                    self.log.append("type %r into %r%s meanwhile" % (text, key,
                                                                     ", Tab" if tab else ""))
                    self.enter(w, text)
                    if tab:
                        _key(app, "Tab", widget=w)
                    reads = _reads(var, w)
                    from qorvane.gui.panels import _scale_problem
                    if getattr(app.panel, "_scale_entry", (None, None))[1] is w \
                            and _scale_problem(str(w.get())):
                        # a deformation scale the field refuses goes with its form, as on
                        # a step switched to: the view keeps its scale
                        v = value_si(tk.StringVar(w, str(app.view_state.get("scale", "auto"))))
                        reads = v if isinstance(v, float) else str(v).strip()
                    typed.append((key, reads))
            else:
                entry.insert(0, "project['name'] = %r" % second)
                entry.event_generate("<KeyPress>", keysym="Return")
        if meanwhile is not None:
            app.root.after(0, press)
        entry.delete(0, "end")
        entry.insert(0, line)
        _key(app, "Return", widget=entry)
        _idle(app)
        app.save_panel()
        after = _plain(app.project)
        if meanwhile == "undo":
            # the whole run taken back, and Ctrl+Y brings the whole of it again
            self.same_project(before, "Ctrl+Z pressed while the line %r ran" % line,
                              by_key=True)
            self.log.append("Ctrl+Y")
            _key(app, "y", ctrl=True, widget=entry)
            _idle(app)
            if _plain(app.project).get("name") != name:
                self.fail("Ctrl+Y after Ctrl+Z pressed while the line %r ran left the name %r"
                          % (line, _plain(app.project).get("name")))
            return
        if meanwhile == "line":
            name = second
        for key, reads in typed:
            now = {k: _reads(v, w) for k, w, v in _entries(app)}
            if key in now and not _same(reads, now[key]):
                self.fail("the field %r typed while the line %r ran read %r, then %r"
                          % (key, line, reads, now[key]))
        if sets and after.get("name") != name:
            self.fail("the line %r left the project's name %r" % (line, after.get("name")))
        if not sets and _changed(after, before):
            self.fail("the line %r changed the project:\n%s" % (line, _diff(before, after)))
        # (two runs are two steps of undo: one Ctrl+Z gives back no state seen here)
        if sets and _changed(after, before) and meanwhile is None and rng.random() < 0.5:
            self.log.append("Ctrl+Z, Ctrl+Y")
            _key(app, "z", ctrl=True, widget=entry)
            _idle(app)
            self.same_project(before, "Ctrl+Z after the line %r" % line, by_key=True)
            _key(app, "y", ctrl=True, widget=entry)
            _idle(app)
            self.same_project(after, "Ctrl+Y after the line %r" % line, by_key=True)

    def same_project(self, want, what, by_key=False):
        """The project is ``want``; ``by_key``: as the undo history tells states apart
        (an undo state may hold "1e5" where the form since wrote its "100000")."""
        app = self.app
        app.save_panel()
        if (_changed(_plain(app.project), want) if by_key else _plain(app.project) != want):
            self.fail("%s: the project differs from what the form showed:\n%s"
                      % (what, _diff(want, _plain(app.project))))

    def switch_language(self, code):
        """Ctrl+, then the language ``code`` chosen in the Preferences window, and OK."""
        from qorvane.gui.prefs import Preferences
        app = self.app
        self.log.append("language %s" % code)
        _key(app, "comma", ctrl=True)
        dialog = next((w for w in app.root.winfo_children() if isinstance(w, Preferences)),
                      None)
        if dialog is None:
            self.fail("Ctrl+, opened no Preferences window")
        name = LANGUAGE_NAMES[code]
        combo = next(c for c in _walk(dialog) if isinstance(c, ttk.Combobox)
                     and name in list(c.cget("values")))
        combo.set(name)
        combo.event_generate("<<ComboboxSelected>>")
        app.root.update()
        ok = next(b for b in _walk(dialog) if isinstance(b, ttk.Button)
                  and str(b.cget("text")) == _tr("OK"))
        _click(app, ok)
        if not _pump(app.root, lambda: not app.live_settings.rebuilding
                     and not dialog.winfo_exists(), 30):
            self.fail("the language switch did not end")
        self.lang = code
        app.root.focus_force()
        _idle(app)

    def language(self):
        self.switch_language(self.rng.choice([c for c in LANGUAGE_NAMES if c != self.lang]))

    def refuse_undo(self):
        """A text typed and the field left with Tab, then Ctrl+Z at once: the change
        the text made goes back; a refused text, which changed nothing, takes back the
        change before it."""
        app = self.app
        fields = _entries(app)
        if not fields:
            return self.step()
        key, w, var = self.rng.choice(fields)
        text = self.rng.choice(["abc", "5 kg", "1 2", "1e400", "1,000"])
        before, undone = self.undo_base(w)
        self.log.append("type %r into %r, Tab, Ctrl+Z" % (text, key))
        self.enter(w, text)
        _key(app, "Tab", widget=w)
        _idle(app)
        app.save_panel()
        shown = _plain(app.project)
        _key(app, "z", ctrl=True)
        _idle(app)
        self.same_project(before if _changed(shown, before) else undone,
                          "Ctrl+Z after a refusal", by_key=True)

    def analysis_switch(self):
        """At the Analysis step, a field typed into and not left, then another analysis
        type clicked or the other dimension chosen: the name and, in the same
        dimension, the thickness typed are carried over."""
        app = self.app
        if app.step != "analysis":
            self.log.append("Ctrl+1")
            _key(app, "1", ctrl=True)
            _idle(app)
        if app.step != "analysis":
            return
        fields = _entries(app)
        if fields and self.rng.random() < 0.8:
            key, w, var = self.rng.choice(fields)
            text = self.text_for(var, w)
            self.log.append("type %r into %r" % (text, key))
            self.enter(w, text)
        app.panel.save()
        shown = _plain(app.project)
        if self.rng.random() < 0.6:
            radios = [b for b in _walk(app.form.inner) if isinstance(b, ttk.Radiobutton)
                      and str(b.cget("value")) != app.project["analysis"]]
            b = self.rng.choice(radios)
            self.log.append("click the analysis %s" % b.cget("value"))
            _click(app, b)
        else:
            combo = next(c for c in _walk(app.form.inner) if isinstance(c, ttk.Combobox)
                         and list(c.cget("values")) == ["2D", "3D"])
            other = "3D" if combo.get() == "2D" else "2D"
            self.log.append("choose %s" % other)
            combo.set(other)
            combo.event_generate("<<ComboboxSelected>>")
            app.root.update()
        _idle(app)
        p = _plain(app.project)
        if p.get("name") != shown.get("name"):
            self.fail("the project name %r typed became %r" % (shown.get("name"), p.get("name")))
        if p.get("dim") == shown.get("dim") and p.get("dim") == 2 \
                and p.get("thickness") != shown.get("thickness") and "thickness" in shown \
                and p.get("analysis") != "cfd":
            self.fail("the thickness %r typed became %r" % (shown.get("thickness"),
                                                              p.get("thickness")))

    def run(self):
        app = self.app
        app.root.focus_force()
        app.root.update()
        self.open_source()
        self.check()
        actions = [(self.type, 8), (self.choose, 2), (self.boundary, 3), (self.step, 3),
                   (self.undo_redo, 3), (self.save_reopen, 1), (self.import_cancel, 1),
                   (self.solve, 0.6), (self.open_source, 0.3)]
        if self.wide:
            actions += [(self.half, 4), (self.refuse_undo, 1), (self.language, 0.5),
                        (self.analysis_switch, 0.6)]
            if self.rng.random() < 0.5:
                self.switch_language(self.rng.choice(["fr", "de"]))
                self.check()
        if self.seed >= PYTHON_FROM:
            actions.append((self.python, PYTHON_WEIGHT.get(self.seed, 1.5)))
        funcs, weights = zip(*actions)
        for _n in range(max(ACTIONS, LONGER.get(self.seed, 0))):
            try:
                self.rng.choices(funcs, weights)[0]()
                self.check()
            except Exception:  # noqa: BLE001 - told with the actions that led to it
                import traceback
                self.fail(traceback.format_exc())


STEP_KEYS = {"analysis": "1", "geometry": "2", "mesh": "3", "material": "4", "loads": "5",
             "solve": "6", "results": "7"}


def _changed(a, b):
    """Whether the project ``a`` is a change from ``b`` as the undo history counts one (a
    number text by its value: "1e400" and "inf" are one)."""
    from qorvane.gui._session import study_key
    return study_key(a) != study_key(b)


def _tr(text):
    from qorvane.gui.i18n import tr
    return tr(text)


def _diff(a, b, path=""):
    """The first places where the JSON values ``a`` and ``b`` differ."""
    out = []
    if isinstance(a, dict) and isinstance(b, dict):
        for k in sorted(set(a) | set(b), key=str):
            if a.get(k, "<none>") != b.get(k, "<none>"):
                out.append(_diff(a.get(k, "<none>"), b.get(k, "<none>"), path + "/" + str(k)))
    elif isinstance(a, list) and isinstance(b, list) and len(a) == len(b):
        for i, (x, y) in enumerate(zip(a, b)):
            if x != y:
                out.append(_diff(x, y, "%s/%d" % (path, i)))
    else:
        out.append("%s: %s -> %s" % (path, json.dumps(a)[:200], json.dumps(b)[:200]))
    return "\n".join(out[:8])


@pytest.mark.parametrize("seed", _seeds())
def test_a_random_session_keeps_the_project(window, tmp_path, boxes, seed):
    Session(window, seed, tmp_path, boxes).run()

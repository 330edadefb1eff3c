"""The drafting command engine and every drafting command.

A command is a generator function registered in :data:`REGISTRY`. The
:class:`Engine` starts it with itself as the only argument; the command
yields a :class:`Prompt` (what it asks next) or an :class:`Action` (a request
to the user interface) and is resumed with the answer. Commands read the
document through :attr:`Engine.entities` and :meth:`Engine.find` and change
it only through :meth:`Engine.add`, :meth:`Engine.remove`,
:meth:`Engine.replace` and :meth:`Engine.update`; the first change of a run
takes the run's one undo point (the user interface's ``before_change``), so
one undo takes back a whole command.

The user interface (``ui``, a drafting host) is optional. When given it must
offer the five callbacks ``before_change()``, ``message(text, values)``,
``prompt_changed()``, ``command_ended(name, changed)`` and
``action(name, **kw)``; the engine then runs unchanged in a window or in a
script. A host that also offers ``show_changes()`` is told of every step
of a running command that changed the document, before the command's next
prompt, so that what it shows and picks from stays the document's (the end
of the command is told by ``command_ended`` as always).

Every label, help text, prompt and message is written through :func:`N_`
and kept untranslated, with "{name}" placeholders that the user interface
fills from the prompt's or message's values.

>>> eng = Engine(None)
>>> for line in ("l", "0,0", "@10,0", "@0,10", "c"):
...     eng.input_text(line)
>>> [(e["p1"], e["p2"]) for e in eng.entities]
[([0.0, 0.0], [10.0, 0.0]), ([10.0, 0.0], [10.0, 10.0]), ([10.0, 10.0], [0.0, 0.0])]
>>> eval_number("2*pi"), resolve(" _.l "), match_keyword("u", ["Close", "Undo"])
(6.283185307179586, 'LINE', 'Undo')
"""

import math
import re

import numpy as np

from qorvane.draft import annotate as A
from qorvane.draft import doc as Doc
from qorvane.draft import edit as Ed
from qorvane.draft import geom as G
from qorvane.draft.geom import P, as_pts

__all__ = ["N_", "CommandError", "Prompt", "Action", "Pt", "REGISTRY", "ALIASES", "command",
           "resolve", "command_list", "parse_point", "match_keyword", "eval_number", "Engine",
           "boundary_at", "MAX_ARRAY", "finite_geometry", "TOO_FAR"]


def N_(s):
    """Mark a user text for translation; returns it unchanged."""
    return s


class CommandError(Exception):
    """Ends a command with a message for the command line."""


# --- records ---------------------------------------------------------------------------------

class Prompt:
    """What a command asks for next. kind: point, distance, angle, number, keyword, text,
    entity (one picked), select (several), corner (the far corner of a window).

    ``changes``: the entity picked is the one the command changes, so one on a locked layer
    is refused (an entity only read, such as a source or a measured circle, is taken)."""

    def __init__(self, kind: str, text: str, keywords=(), base=None, default=None, preview=None,
                 enter_ok: bool = False, types=None, values=None, changes: bool = False):
        self.kind = kind
        self.text = text
        self.keywords = list(keywords)
        self.base = None if base is None else P(base)
        self.default = default
        self.preview = preview
        self.enter_ok = enter_ok
        self.types = types
        self.values = values if values else {}
        self.changes = changes


class Action:
    """A request to the user interface (zoom, open the layers, a dialog for text ...)."""

    def __init__(self, name, **kw):
        self.name = name
        self.kw = kw


class Pt(np.ndarray):
    """A point given to a command: (x, y) as floats.

    It compares unequal to keyword strings, so an answer can be tested
    against a keyword directly, and works as an array otherwise. It cannot
    be hashed.
    """

    __hash__ = None

    def __eq__(self, other):
        if isinstance(other, str):
            return False
        return np.asarray(np.ndarray.__eq__(self.view(np.ndarray), other))

    def __ne__(self, other):
        if isinstance(other, str):
            return True
        return np.asarray(np.ndarray.__ne__(self.view(np.ndarray), other))


def _pt(p) -> Pt:
    """``p`` as a :class:`Pt` of two floats (a new array)."""
    return np.array(P(p), dtype=np.float64).view(Pt)


TOO_FAR = N_("That goes beyond the numbers a drawing can hold (a coordinate or size would not "
              "be finite): type smaller coordinates or values.")


LOCKED = N_("That object is on a locked layer: unlock its layer in the layers list to change "
             "it.")


#: Numbers of at most this size give finite geometry (sums, and products of two, stay
#: within the floats): only a record with a larger one has its drawn extent worked out.
_SAFE = 1e150


def _largest(v):
    """The largest magnitude of a number in record ``v`` at any depth (inf or nan when one
    is not finite; 0.0 when it holds none)."""
    big = 0.0
    todo = [v]
    while todo:
        v = todo.pop()
        t = type(v)
        if t is float or t is int:
            try:
                a = abs(float(v))
            except OverflowError:       # a whole number beyond the floats
                return math.inf
            if not a <= big:            # larger, or nan
                big = a
                if not math.isfinite(a):
                    return a
        elif t is list or t is tuple or t is dict:
            todo.extend(v.values() if t is dict else v)
        elif isinstance(v, (np.ndarray, np.floating, np.integer)):
            a = float(np.max(np.abs(v))) if np.size(v) else 0.0
            if not a <= big:
                big = a
                if not math.isfinite(a):
                    return a
    return big


def finite_geometry(e):
    """Whether every number of the record and everything it draws is finite (a
    dimension's measured value too).

    Hatches are judged by their numbers alone (their lines are many and follow from them).
    """
    big = _largest(e)
    if not math.isfinite(big):
        return False
    if big <= _SAFE or e.get("type") == "hatch":
        return True
    with np.errstate(all="ignore"):
        try:
            if e.get("type") == "dim" and not math.isfinite(A.dim_value(e)):
                return False
            lo, hi = G.bbox(e)
        except (ValueError, ZeroDivisionError, OverflowError, KeyError, IndexError, TypeError):
            return True
        return bool(np.all(np.isfinite(lo)) and np.all(np.isfinite(hi)))


def _check_finite(e):
    if not finite_geometry(e):
        raise CommandError(TOO_FAR)


def _all_finite(records, bound=math.inf):
    """``records`` as a list, checked whole before a command changes any of them.

    ``bound``, when given, is a number that no number of any of the records exceeds (a
    command works it out from its sources and its offsets): at most ``_SAFE``, every
    record is finite by the rule of :func:`finite_geometry` and none is looked at."""
    with np.errstate(all="ignore"):
        out = list(records)
    if not bound <= _SAFE:
        for r in out:
            _check_finite(r)
    return out


def _shifted_bound(ents, offset):
    """A number no number of ``ents`` moved by at most ``offset`` in each coordinate
    exceeds (their radii, heights and angles stay)."""
    return max((_largest(e) for e in ents), default=0.0) + offset


# --- registry --------------------------------------------------------------------------------

#: Command name to (generator function, label, help text), in registration order.
REGISTRY = {}
#: Upper-case alias to command name.
ALIASES = {}


def command(name, label, help_, aliases=()):
    """Register the decorated generator function as command ``name``."""
    def deco(f):
        REGISTRY[name] = (f, label, help_)
        for a in aliases:
            ALIASES[a.upper()] = name
        return f
    return deco


def resolve(text):
    """The command a typed text names (a name wins over an alias), or None.

    Blanks at either end, letter case and leading "_" and "." do not count.
    """
    t = text.strip().upper().lstrip("_.")
    if t in REGISTRY:
        return t
    return ALIASES.get(t)


# --- typed input -----------------------------------------------------------------------------

_NUM = r"[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?"
# the digits 0 to 9 only, as a typed number is read at the other prompts of the line
# (\d took the digits of other scripts: "\u0665" was a distance at a point prompt and no
# number at a distance prompt)
_CART = re.compile(r"(@?)(" + _NUM + r"),(" + _NUM + r")", re.ASCII)
_POLAR = re.compile(r"(@?)(" + _NUM + r")<(" + _NUM + r")", re.ASCII)
_ONE = re.compile(_NUM, re.ASCII)


def parse_point(text, last=None, base=None, direction=None):
    """A typed point: x,y; @dx,dy (from the last point); d<a and @d<a (polar, degrees); or a
    distance alone, laid off from the base along the direction (direct distance entry).

    None when the text is no point, or when its form needs a last point, a
    base or a direction that is missing.
    """
    s = text.strip().replace(" ", "")
    m = _CART.fullmatch(s)
    if m:
        v = np.array([float(m.group(2)), float(m.group(3))])
        if not m.group(1):
            return v
        return None if last is None else P(last) + v
    m = _POLAR.fullmatch(s)
    if m:
        d, a = float(m.group(2)), math.radians(float(m.group(3)))
        # an angle beyond the floats points nowhere: no finite point (the caller says so)
        v = (d * np.array([math.cos(a), math.sin(a)]) if math.isfinite(a)
             else np.array([math.nan, math.nan]))
        if not m.group(1):
            return v
        return None if last is None else P(last) + v
    if _ONE.fullmatch(s) and base is not None and direction is not None:
        dvec = P(direction)
        L = float(math.hypot(dvec[0], dvec[1]))
        if not L > 1e-12:
            return None
        return P(base) + (dvec / L) * float(s)
    return None


def _short(keyword):
    caps = "".join(c for c in keyword if c.isupper())
    return (caps or keyword[:1]).lower()


def match_keyword(text, keywords):
    """The keyword (as listed) that a typed text names, or None.

    Case does not count; a whole keyword or its short form (its capitals,
    else its first letter) beats the beginning of another; the earlier of
    equals wins.
    """
    t = text.strip().lower()
    if not t:
        return None
    for k in keywords:
        if k.lower() == t or _short(k) == t:
            return k
    for k in keywords:
        if k.lower().startswith(t):
            return k
    return None


#: The characters of typed arithmetic besides one "pi" (checked by a set, in one pass: a
#: pattern with two starred classes around the name backtracked over every split of a long
#: text that failed at its end, time growing with the square of its length)
_ALLOWED = frozenset("0123456789eE+-*/(). \t\n\r\f\v")
_TOKEN_NUM = re.compile(r"(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?")
_MAX_DEPTH = 64


class _Expr:
    """A recursive-descent evaluator of typed arithmetic in floats."""

    def __init__(self, s):
        self.toks = self._tokens(s)
        self.i = 0
        self.depth = 0

    @staticmethod
    def _tokens(s):
        out = []
        i, n = 0, len(s)
        while i < n:
            c = s[i]
            if c in " \t":
                i += 1
            elif c.isdigit() or c == ".":
                m = _TOKEN_NUM.match(s, i)
                if not m:
                    raise ValueError(s)
                digits = m.group(1)
                if ("." not in digits and not m.group(2) and digits[0] == "0"
                        and digits.strip("0")):
                    raise ValueError(s)
                v = float(m.group(0))
                if not math.isfinite(v):
                    raise ValueError(s)
                out.append(v)
                i = m.end()
            elif s.startswith("**", i) or s.startswith("//", i):
                out.append(s[i:i + 2])
                i += 2
            elif c in "+-*/()":
                out.append(c)
                i += 1
            else:
                raise ValueError(s)
        return out

    def peek(self):
        return self.toks[self.i] if self.i < len(self.toks) else None

    def take(self):
        t = self.peek()
        self.i += 1
        return t

    def expr(self):
        v = self.term()
        while self.peek() in ("+", "-"):
            op = self.take()
            w = self.term()
            v = v + w if op == "+" else v - w
        return v

    def term(self):
        v = self.factor()
        while self.peek() in ("*", "/", "//"):
            op = self.take()
            w = self.factor()
            if op == "*":
                v = v * w
            elif w == 0.0:
                raise ZeroDivisionError
            else:
                v = v / w if op == "/" else v // w
        return v

    def factor(self):
        sign = 1.0
        while self.peek() in ("+", "-"):
            if self.take() == "-":
                sign = -sign
        return sign * self.power()

    def power(self):
        self.depth += 1
        if self.depth > _MAX_DEPTH:
            raise ValueError("too deep")
        base = self.primary()
        if self.peek() == "**":
            self.take()
            base = math.pow(base, self.factor())
        self.depth -= 1
        return base

    def primary(self):
        t = self.take()
        if isinstance(t, float):
            return t
        if t == "(":
            v = self.expr()
            if self.take() != ")":
                raise ValueError("unclosed")
            return v
        raise ValueError("no number")


def eval_number(text):
    """A number typed at a prompt (simple arithmetic allowed: 10/3, 2*pi).

    Numbers, + - * / // and ** or ^ (power, from the right), parentheses and
    pi, evaluated in floats by a grammar of its own. Every failure (bad
    text, division by zero, a complex or overflowing power, a result that
    is not finite) is a ``ValueError`` carrying the text.
    """
    s = text.strip().lower().replace("^", "**")
    try:
        if not _ALLOWED.issuperset(s.replace("pi", "", 1)):
            raise ValueError(text)
        s = s.replace("pi", "3.141592653589793")
        ev = _Expr(s)
        v = ev.expr()
        if ev.peek() is not None or ev.i != len(ev.toks):
            raise ValueError(text)
        v = float(v)
        if not math.isfinite(v):
            raise ValueError(text)
        return v
    except (ValueError, ZeroDivisionError, OverflowError, TypeError, RecursionError):
        raise ValueError(text) from None


# --- engine ----------------------------------------------------------------------------------

def _settings():
    return {"fillet_r": 0.0, "chamfer_d1": 1.0, "chamfer_d2": 1.0, "offset": 5.0, "polygon_n": 6,
            "hatch": "lines", "hatch_scale": 1.0, "hatch_angle": 0.0, "text_h": 3.5,
            "text_angle": 0.0}


class Engine:
    """Runs one command at a time on a document's space.

    ``doc`` is completed in place (``doc.ensure``) and shared with the
    host; ``space`` is the key of the entity list worked on; ``ui`` the
    host's callbacks, or None in scripts.
    """

    def __init__(self, doc, space="sheet", ui=None):
        self.doc = Doc.ensure(doc)
        self.space = space
        self.ui = ui
        self.gen = None
        self.prompt = None
        self.name = None
        self.last_command = None
        self.selection = []
        self.picking = []
        self.held = set()                # ids the running command was handed to change and
        #                                  has not changed yet
        self.last_point = None
        self.log = []
        self.settings = _settings()
        self._changed = False
        self._unsaid = False             # changed since the host was last told

    # -- running commands --

    @property
    def busy(self):
        """Whether a command runs."""
        return self.gen is not None

    def start(self, text):
        """Start the command that ``text`` names; False when it names none."""
        name = resolve(text)
        if name is None:
            self.message(N_("Unknown command '{name}'. Type a command such as LINE or L: the "
                            "commands that match show as you type."), name=text.strip())
            return False
        if self.gen is not None:
            self.escape(quiet=True)
        f = REGISTRY[name][0]
        self.name = name
        self.last_command = name
        self._changed = False
        self.picking = []
        self.held = set()
        self.log.append(("cmd", name, {}))
        self.gen = f(self)
        self._advance(None, first=True)
        return True

    def _advance(self, value, first=False):
        gen = self.gen
        try:
            out = next(gen) if first else gen.send(value)
            while isinstance(out, Action):
                res = None if self.ui is None else self.ui.action(out.name, **out.kw)
                out = gen.send(res)
        except StopIteration:
            self._finish()
            return
        except (CommandError, Ed.EditError) as err:
            self.message(str(err))
            self._finish()
            return
        self.prompt = out
        if self.ui is not None:
            if self._unsaid:
                self._unsaid = False
                told = getattr(self.ui, "show_changes", None)
                if told is not None:
                    told()
            self.ui.prompt_changed()

    def _finish(self):
        self.gen = None
        self.prompt = None
        name, self.name = self.name, None
        changed, self._changed = self._changed, False
        self._unsaid = False
        self.picking = []
        self.held = set()
        if self.ui is not None:
            self.ui.command_ended(name, changed)

    def escape(self, quiet=False):
        """Escape: cancel the running command (its changes stay), or clear the selection."""
        if self.gen is None:
            self.selection = []
            if self.ui is not None:
                self.ui.prompt_changed()
            return
        try:
            self.gen.close()
        except (CommandError, Ed.EditError, RuntimeError):
            pass
        if not quiet:
            self.message(N_("*Cancel*"))
        self._finish()

    def enter(self):
        """Enter or Space: the prompt's default, the picks of a select prompt, the end of an
        "or Enter" step; repeats the last command when idle."""
        if self.gen is None:
            if self.last_command:
                self.start(self.last_command)
            return
        pr = self.prompt
        if pr is None:
            return
        if pr.kind == "select":
            picks = list(self.picking)
            self.picking = []
            self._advance(picks)
        elif pr.default is not None:
            self._advance(pr.default)
        elif pr.enter_ok:
            self._advance(None)

    def input_text(self, text, cursor=None):
        """A line typed in the command line: a command when idle, else an answer."""
        t = text.strip()
        if self.gen is None:
            if t:
                self.start(t)
            else:
                self.enter()
            return
        if not t:
            self.enter()
            return
        pr = self.prompt
        if pr is None:
            return
        if pr.keywords:
            k = match_keyword(t, pr.keywords)
            if k is not None:
                self._advance(k)
                return
        if pr.kind in ("point", "corner"):
            direction = None
            if cursor is not None and pr.base is not None:
                direction = P(cursor) - P(pr.base)
            with np.errstate(all="ignore"):
                q = parse_point(t, self.last_point, pr.base, direction)
            if q is None:
                self.message(N_("Type a point as x,y or @dx,dy or @distance<angle, or a keyword"))
                return
            if not np.all(np.isfinite(q)):
                self.message(TOO_FAR)
                return
            self.input_point(q)
        elif pr.kind in ("distance", "number", "angle"):
            try:
                v = float(eval_number(t))
            except ValueError:
                self.message(N_("Type a number"))
                return
            self._advance(v)
        elif pr.kind == "text":
            self._advance(t)
        else:
            self.message(N_("Click in the drawing, or press Enter"))

    def input_point(self, p):
        """A clicked (or typed) point for a point, distance or angle prompt."""
        if self.gen is None or self.prompt is None:
            return
        q = _pt(p)
        pr = self.prompt
        if pr.kind in ("point", "corner"):
            self.last_point = q
            self._advance(q)
        elif pr.kind == "distance" and pr.base is not None:
            self._advance(float(np.linalg.norm(q - pr.base)))
        elif pr.kind == "angle" and pr.base is not None:
            d = q - pr.base
            self._advance(math.degrees(math.atan2(d[1], d[0])))
        elif pr.kind == "distance":
            self.prompt = Prompt("point_for_distance", N_("Second point"), base=q)
            if self.ui is not None:
                self.ui.prompt_changed()
        elif pr.kind == "point_for_distance":
            self._advance(float(np.linalg.norm(q - pr.base)))

    def input_entity(self, eid, p):
        """An entity picked for an entity prompt (None: a click on nothing)."""
        pr = self.prompt
        if self.gen is None or pr is None or pr.kind != "entity":
            return
        if eid is None:
            self.message(N_("Nothing there: click on a line, an arc or a circle"))
            return
        e = self.find(eid)
        if e is None:
            self.message(N_("Nothing there: click on a line, an arc or a circle"))
            return
        if pr.types and e["type"] not in pr.types:
            self.message(N_("That is a {kind}: pick one of {kinds}"), kind=e["type"],
                         kinds=", ".join(pr.types))
            return
        if pr.changes:
            if Doc.locked(self.doc, e):
                self.message(LOCKED)
                return
            self.held.add(eid)
        self._advance((e, _pt(p)))

    def holds(self, layer):
        """Whether the running command holds an object to change (its selection, an
        entity picked to change) that the layer record ``layer`` draws and protects."""
        if not self.held:
            return False
        return any(e is not None and Doc.layer(self.doc, e.get("layer", "0")) is layer
                   for e in self.find_all(list(self.held)))

    def add_picks(self, ids, remove=False):
        """Entities picked (or taken out with Shift) for a select prompt, or before a command."""
        target = self.selection if self.gen is None else self.picking
        ids = list(ids)
        have = set(target)
        gone = set()
        for i, e in zip(ids, self.find_all(ids)):
            if e is None or Doc.locked(self.doc, e):
                continue
            if remove:
                gone.add(i)
            elif i not in have:
                target.append(i)
                have.add(i)
        if gone:
            target[:] = [i for i in target if i not in gone]
        if self.ui is not None:
            self.ui.prompt_changed()

    def preview(self, pos):
        """The rubber-band records of the current prompt for pointer position ``pos``."""
        pr = self.prompt
        if pr is None or pr.preview is None:
            return []
        try:
            return pr.preview(np.array(P(pos), dtype=float))
        except (ValueError, ZeroDivisionError, Ed.EditError, KeyError, IndexError):
            return []

    def message(self, text, **values):
        """A message for the command line: logged, and shown by the host."""
        self.log.append(("msg", text, values))
        if self.ui is not None:
            self.ui.message(text, values)

    # -- document changes --

    @property
    def entities(self):
        """The space's entity list itself, in drawing order."""
        return self.doc["spaces"].setdefault(self.space, [])

    def find(self, eid):
        """The stored record of the space with this id, or None."""
        for e in self.entities:
            if e.get("id") == eid:
                return e
        return None

    def find_all(self, ids):
        """``find`` of each of ``ids`` (None for one not in the space), in one pass."""
        at = {}
        for e in self.entities:
            at.setdefault(e.get("id"), e)          # the first of an id, as find gives it
        return [at.get(i) for i in ids]

    def _before(self):
        self._unsaid = True
        if self._changed:
            return
        self._changed = True
        if self.ui is not None:
            self.ui.before_change()

    def _current(self):
        return self.doc.get("current", "0")

    def add(self, e, checked=False):
        """Store a copy of ``e`` under a new id; returns the stored copy.

        A record whose geometry is not finite is refused (``CommandError``) unless
        ``checked`` says a command has checked it already."""
        if not checked:
            _check_finite(e)
        self._before()
        rec = dict(e)
        if "layer" not in rec:
            rec["layer"] = self._current()
        return Doc.add(self.doc, self.space, rec)

    def remove(self, ids):
        """Take the entities with these ids out of the space."""
        gone = set(ids)
        self._before()
        self.doc["spaces"][self.space] = [e for e in self.entities if e.get("id") not in gone]

    def replace(self, eid, new):
        """Swap an entity for others (in its place in the drawing order)."""
        out = self._replace_all([(eid, new)])[0]
        self.held.discard(eid)          # changed: the command holds it no longer
        return out

    def _replace_all(self, pairs):
        """``replace`` of each (id, records) of ``pairs``, every record checked before the
        first swap and the space rebuilt in one pass; the stored records of each pair, in
        order (new ids given pair by pair)."""
        pairs = [(eid, list(new)) for eid, new in pairs]
        for _eid, new in pairs:
            for r in new:
                _check_finite(r)
        self._before()
        ents = self.entities
        at = {}
        for i, e in enumerate(ents):
            at.setdefault(e.get("id"), i)
        into, outs = {}, []
        for eid, new in pairs:
            k = at.get(eid)
            old = ents[k] if k is not None else {}
            out = []
            for r in new:
                rec = dict(r)
                if "layer" not in rec:
                    rec["layer"] = old.get("layer", self._current())
                for key in ("colour", "linetype", "lineweight"):
                    if key in old and key not in rec:
                        rec[key] = old[key]
                rec["id"] = Doc.new_id(self.doc)
                out.append(rec)
            outs.append(out)
            if k is not None and k not in into:
                into[k] = out
            else:
                ents.extend(out)
        if into:
            ents[:] = [r for i, e in enumerate(ents)
                       for r in (into[i] if i in into else (e,))]
        return outs

    def _update_all(self, pairs):
        """``update`` of each (id, checked record) of ``pairs``, in one pass over the space
        (a many-object command would otherwise look every id up from the start)."""
        pairs = list(pairs)
        if not pairs:
            return
        self._before()
        ents = self.entities
        at = {}
        for i, old in enumerate(ents):
            at.setdefault(old.get("id"), i)
        for eid, e in pairs:
            i = at.get(eid)
            if i is not None:
                rec = dict(e)
                rec["id"] = eid
                ents[i] = rec

    def update(self, eid, e, checked=False):
        """Put ``e`` in place of the entity with this id, keeping the id and the position
        (a record whose geometry is not finite refused as by ``add``)."""
        if not checked:
            _check_finite(e)
        self._before()
        self.held.discard(eid)          # changed: the command holds it no longer
        ents = self.entities
        for i, old in enumerate(ents):
            if old.get("id") == eid:
                rec = dict(e)
                rec["id"] = eid
                ents[i] = rec
                return


# --- shared steps ----------------------------------------------------------------------------

def _select(eng, text=N_("Select objects")):
    """The selection a command works on: what was selected before it, else asked for.

    Entities whose layer was locked since they were picked are left out, as a pick of
    them is refused."""
    if eng.selection:
        ids = list(eng.selection)
        eng.selection = []
    else:
        ids = yield Prompt("select", text)
        ids = ids or []
    out = [e for e in eng.find_all(ids) if e is not None]
    if any(lay.get("locked", False) for lay in eng.doc["layers"]):
        free = [e for e in out if not Doc.locked(eng.doc, e)]
        if out and not free:
            raise CommandError(LOCKED)      # all of them locked since they were picked
        out = free
    if not out:
        raise CommandError(N_("Nothing selected"))
    eng.held.update(e.get("id") for e in out)
    return out


def _line(a, b):
    """A new line record from ``a`` to ``b``."""
    return {"type": "line", "p1": as_pts(a), "p2": as_pts(b)}


def _dist(a, b):
    """Distance between two points (inf for points farther apart than the floats reach)."""
    with np.errstate(over="ignore"):
        d = P(b) - P(a)
    return float(math.hypot(d[0], d[1]))


def _half_dist(a, b):
    """Half the distance between two points, from their halves where the whole distance
    leaves the floats (points 2e308 apart)."""
    d = _dist(a, b)
    if d < math.inf:
        return d / 2
    return _dist(P(a) * 0.5, P(b) * 0.5)


def _no_id(e):
    return {k: v for k, v in e.items() if k != "id"}


# --- draw commands ---------------------------------------------------------------------------

@command("LINE", N_("Line"), N_("Straight lines from point to point"), ["L"])
def c_line(eng):
    first = yield Prompt("point", N_("First point"))
    cur = first
    lines = []
    while True:
        kws = (["Close"] if len(lines) >= 2 else []) + (["Undo"] if lines else [])
        p = cur
        ans = yield Prompt("point", N_("Next point, or Enter to finish"), keywords=kws, base=cur,
                           enter_ok=True, preview=lambda q, p=p: [_line(p, q)])
        if ans is None:
            return
        if ans == "Undo":
            rec = lines.pop()
            eng.remove([rec["id"]])
            cur = _pt(rec["p1"])
            eng.last_point = cur
            continue
        if ans == "Close":
            eng.add(_line(cur, first))
            return
        if _dist(cur, ans) > 1e-12:
            lines.append(eng.add(_line(cur, ans)))
        cur = ans


@command("PLINE", N_("Polyline"), N_("Connected straight lines as one object"), ["PL"])
def c_pline(eng):
    start = yield Prompt("point", N_("Start point"))
    pts = [P(start)]
    rec = None
    while True:
        kws = (["Close"] if len(pts) >= 3 else []) + (["Undo"] if len(pts) >= 2 else [])
        shown = [as_pts(p) for p in pts]
        ans = yield Prompt("point", N_("Next point, or Enter to finish"), keywords=kws,
                           base=pts[-1], enter_ok=True,
                           preview=lambda q, s=shown: [{"type": "pline", "pts": s + [as_pts(q)]}])
        if ans is None or ans == "Close":
            break
        if ans == "Undo":
            pts.pop()
            eng.last_point = _pt(pts[-1])
        else:
            pts.append(P(ans))
        if len(pts) >= 2:
            data = {"type": "pline", "pts": [as_pts(p) for p in pts], "closed": False}
            if rec is None:
                rec = eng.add(data)
            else:
                rec = {**rec, "pts": data["pts"], "closed": False}
                eng.update(rec["id"], rec)
        elif rec is not None:
            eng.remove([rec["id"]])
            rec = None
    if rec is not None and ans == "Close":
        eng.update(rec["id"], {**eng.find(rec["id"]), "closed": True})


def _circle(c, r):
    return {"type": "circle", "c": as_pts(c), "r": float(r)}


@command("CIRCLE", N_("Circle"), N_("A circle by its centre and radius, or through 2 or 3 points"),
         ["C"])
def c_circle(eng):
    ans = yield Prompt("point", N_("Centre point"), keywords=["2P", "3P"])
    if ans == "2P":
        a = yield Prompt("point", N_("First end of the diameter"))
        b = yield Prompt("point", N_("Second end of the diameter"), base=a,
                         preview=lambda q: [_circle(G._middle(P(a), P(q)), _half_dist(a, q))])
        eng.add(_circle(G._middle(P(a), P(b)), _half_dist(a, b)))
        return
    if ans == "3P":
        a = yield Prompt("point", N_("First point"))
        b = yield Prompt("point", N_("Second point"), base=a)
        t = yield Prompt("point", N_("Third point"), base=b,
                         preview=lambda q: [Ed.circle_3p(a, b, q)])
        eng.add(Ed.circle_3p(a, b, t))
        return
    c = ans
    r = yield Prompt("distance", N_("Radius"), keywords=["Diameter"], base=c,
                     preview=lambda q: [_circle(c, _dist(c, q))])
    if r == "Diameter":
        d = yield Prompt("distance", N_("Diameter"), base=c,
                         preview=lambda q: [_circle(c, _dist(c, q) / 2)])
        r = d / 2
    if not r > 0:
        raise CommandError(N_("The radius must be greater than zero"))
    eng.add(_circle(c, r))


@command("ARC", N_("Arc"), N_("An arc through three points, or by its centre, start and end"),
         ["A"])
def c_arc(eng):
    ans = yield Prompt("point", N_("Start point"), keywords=["Centre"])
    if ans == "Centre":
        c = yield Prompt("point", N_("Centre point"))
        s = yield Prompt("point", N_("Start point"), base=c)
        r = _dist(c, s)
        a0 = G.angle_of(c, s)

        def prev(q):
            return [{"type": "arc", "c": as_pts(c), "r": r, "a0": a0, "a1": G.angle_of(c, q)}]

        e = yield Prompt("point", N_("End point (counter-clockwise)"), base=c, preview=prev)
        eng.add(prev(e)[0])
        return
    p = ans
    b = yield Prompt("point", N_("Second point"), base=p)
    e = yield Prompt("point", N_("End point"), base=b, preview=lambda q: [Ed.arc_3p(p, b, q)])
    eng.add(Ed.arc_3p(p, b, e))


@command("RECTANG", N_("Rectangle"), N_("A rectangle by two corners"), ["REC", "RECTANGLE"])
def c_rect(eng):
    a = yield Prompt("point", N_("First corner"))
    b = yield Prompt("corner", N_("Other corner, or @width,height"), base=a,
                     preview=lambda q: [Ed.rectangle(a, q)])
    if abs(b[0] - a[0]) < 1e-12 or abs(b[1] - a[1]) < 1e-12:
        raise CommandError(N_("The rectangle has no width or no height"))
    eng.add(Ed.rectangle(a, b))


@command("POLYGON", N_("Polygon"), N_("A regular polygon round a centre"), ["POL"])
def c_polygon(eng):
    n0 = eng.settings["polygon_n"]
    ans = yield Prompt("number", N_("Number of sides <{n}>"), default=n0, values={"n": n0})
    n = int(round(float(ans)))
    if n < 3 or n > 1024:
        raise CommandError(N_("A polygon has from 3 to 1024 sides"))
    eng.settings["polygon_n"] = n
    c = yield Prompt("point", N_("Centre"))

    def prev(p):
        return [Ed.polygon(c, _dist(c, p), n, G.angle_of(c, p))]

    q = yield Prompt("point", N_("A corner (the radius and turn)"), base=c, preview=prev)
    eng.add(prev(q)[0])


@command("ELLIPSE", N_("Ellipse"),
         N_("An ellipse by its centre, an end of its major axis and the other half-axis"), ["EL"])
def c_ellipse(eng):
    c = yield Prompt("point", N_("Centre"))
    a = yield Prompt("point", N_("End of the first axis"), base=c,
                     preview=lambda q: [_line(c, q)])
    M = P(a) - P(c)
    L = float(math.hypot(M[0], M[1]))

    def prev(p):
        N = np.array([-M[1], M[0]])
        v = P(p) - P(c)
        k = G._far_exponent(v, N)
        if k:                   # scaled exactly: the product stays within the floats
            b = G._far_back(abs(float(np.ldexp(v, -k) @ np.ldexp(N, -k))
                                / max(math.ldexp(L, -k), math.ldexp(1e-12, -k))), k)
        else:
            b = abs(float(v @ N) / max(L, 1e-12))
        if b > L:
            return [{"type": "ellipse", "c": as_pts(c), "major": as_pts(N / L * b),
                     "ratio": L / b}]
        return [{"type": "ellipse", "c": as_pts(c), "major": as_pts(M),
                 "ratio": max(b / max(L, 1e-12), 1e-6)}]

    q = yield Prompt("point", N_("Length of the other half-axis"), base=c, preview=prev)
    eng.add(prev(q)[0])


@command("SPLINE", N_("Spline"), N_("A smooth curve through points"), ["SPL"])
def c_spline(eng):
    first = yield Prompt("point", N_("First point"))
    pts = [as_pts(first)]
    while True:
        shown = list(pts)
        ans = yield Prompt("point", N_("Next point, or Enter to finish"), keywords=["Close"],
                           base=pts[-1], enter_ok=True,
                           preview=lambda q, s=shown: [{"type": "spline", "pts": s + [as_pts(q)]}])
        if ans is None or ans == "Close":
            break
        pts.append(as_pts(ans))
    if len(pts) < 2:
        raise CommandError(N_("A spline needs two points or more"))
    eng.add({"type": "spline", "pts": pts, "closed": ans == "Close" and len(pts) > 2})


@command("POINT", N_("Point"), N_("A point (a node to snap to)"), ["PO"])
def c_point(eng):
    while True:
        ans = yield Prompt("point", N_("Point, or Enter to finish"), enter_ok=True)
        if ans is None:
            return
        eng.add({"type": "point", "p": as_pts(ans)})


# --- text ------------------------------------------------------------------------------------

@command("TEXT", N_("Text"), N_("A line of text"), ["DT", "DTEXT"])
def c_text(eng):
    ans = yield Prompt("point", N_("Start point of the text"), keywords=["Centre", "Right"])
    align = "left"
    if ans in ("Centre", "Right"):
        align = "center" if ans == "Centre" else "right"
        ans = yield Prompt("point", N_("Point the text is aligned to"))
    p = ans
    h0 = eng.settings["text_h"]
    h = yield Prompt("distance", N_("Height <{h}>"), base=p, default=h0, values={"h": h0})
    h = float(h)
    eng.settings["text_h"] = h
    a0 = eng.settings["text_angle"]
    a = yield Prompt("angle", N_("Angle <{a}>"), base=p, default=a0, values={"a": a0})
    a = float(a)
    eng.settings["text_angle"] = a
    s = yield Prompt("text", N_("Text"))
    if not s:
        return
    eng.add({"type": "text", "p": as_pts(p), "text": s, "h": h, "angle": a, "align": align,
             "layer": _annot_layer(eng, "Text")})


@command("MTEXT", N_("Multiline text"), N_("A paragraph of text written in a box"), ["T", "MT"])
def c_mtext(eng):
    k = yield Prompt("point", N_("Top left corner of the text"))
    s = yield Action("text_dialog", text="")
    if not s:
        return
    h = eng.settings["text_h"]
    eng.add({"type": "text", "p": [float(k[0]), float(k[1]) - h], "text": s, "h": h,
             "angle": 0.0, "align": "left", "layer": _annot_layer(eng, "Text")})


# --- dimensions and leader -------------------------------------------------------------------

def _annot_layer(eng, name):
    """The layer a new annotation goes on: ``name`` while drawing on layer "0" and a layer
    of that name exists, else the current layer."""
    names = [lay.get("name") for lay in eng.doc.get("layers", [])]
    cur = eng.doc.get("current", "0")
    return name if cur == "0" and name in names else cur


def _dim(eng, d):
    """A dimension record from its kind-specific keys ``d``."""
    out = dict(d)
    out["type"] = "dim"
    out["layer"] = _annot_layer(eng, "Dimensions")
    if "style" not in out:
        out["style"] = {}
    return out


@command("DIMLINEAR", N_("Linear dimension"), N_("A horizontal or vertical dimension"),
         ["DLI", "DIM"])
def c_dimlinear(eng):
    a = yield Prompt("point", N_("First extension line origin"))
    b = yield Prompt("point", N_("Second extension line origin"), base=a)

    def prev(q):
        return [_dim(eng, {"kind": "linear", "p1": as_pts(a), "p2": as_pts(b), "pos": as_pts(q),
                           "dir": A.linear_dir(P(a), P(b), P(q))})]

    ans = yield Prompt("point", N_("Dimension line location"), keywords=["Text"], preview=prev)
    override = None
    if ans == "Text":
        override = yield Prompt("text", N_("Dimension text (<> is the measured value)"))
        ans = yield Prompt("point", N_("Dimension line location"), preview=prev)
    e = prev(ans)[0]
    if override:
        e["text"] = override
    eng.add(e)


@command("DIMALIGNED", N_("Aligned dimension"), N_("A dimension along the line between two points"),
         ["DAL"])
def c_dimaligned(eng):
    a = yield Prompt("point", N_("First extension line origin"))
    b = yield Prompt("point", N_("Second extension line origin"), base=a)

    def prev(q):
        return [_dim(eng, {"kind": "linear", "p1": as_pts(a), "p2": as_pts(b), "pos": as_pts(q),
                           "dir": "aligned"})]

    ans = yield Prompt("point", N_("Dimension line location"), preview=prev)
    eng.add(prev(ans)[0])


def _side(e, q, c):
    """The point fixing which half of line ``e`` a dimension takes: the pick, or, for a
    pick at the crossing ``c``, the end of the line farther from it."""
    if _dist(q, c) > 1e-9:
        return q
    return max((e["p1"], e["p2"]), key=lambda p: _dist(p, c))


@command("DIMANGULAR", N_("Angle dimension"), N_("The angle between two lines"), ["DAN"])
def c_dimangular(eng):
    e1, q1 = yield Prompt("entity", N_("First line"), types=["line"])
    e2, q2 = yield Prompt("entity", N_("Second line"), types=["line"])
    x = G._line_line(e1["p1"], e1["p2"], e2["p1"], e2["p2"], (True, True))
    if not x:
        raise CommandError(N_("The lines are parallel"))
    c = x[0]
    p1, p2 = _side(e1, q1, c), _side(e2, q2, c)

    def prev(q):
        return [_dim(eng, {"kind": "angular", "c": as_pts(c), "p1": as_pts(G.nearest(e1, p1)),
                           "p2": as_pts(G.nearest(e2, p2)), "pos": as_pts(q)})]

    ans = yield Prompt("point", N_("Arc location"), preview=prev)
    eng.add(prev(ans)[0])


def _radial(eng, kind):
    e, _ = yield Prompt("entity", N_("Select an arc or a circle"), types=["circle", "arc"])

    def prev(q):
        return [_dim(eng, {"kind": kind, "c": list(e["c"]), "r": float(e["r"]), "pos": as_pts(q)})]

    ans = yield Prompt("point", N_("Dimension line location"), preview=prev)
    eng.add(prev(ans)[0])


@command("DIMRADIUS", N_("Radius dimension"), N_("The radius of an arc or a circle"), ["DRA"])
def c_dimradius(eng):
    yield from _radial(eng, "radius")


@command("DIMDIAMETER", N_("Diameter dimension"), N_("The diameter of a circle or an arc"),
         ["DDI"])
def c_dimdiameter(eng):
    yield from _radial(eng, "diameter")


@command("LEADER", N_("Leader"), N_("An arrow pointing at something, with a note"),
         ["LE", "MLEADER"])
def c_leader(eng):
    first = yield Prompt("point", N_("Point the arrow touches"))
    pts = [P(first)]
    while len(pts) < 3:
        shown = [as_pts(p) for p in pts]
        ans = yield Prompt("point", N_("Next point, or Enter for the text"), base=pts[-1],
                           enter_ok=len(pts) >= 2,
                           preview=lambda q, s=shown: [{"type": "leader", "pts": s + [as_pts(q)],
                                                        "text": ""}])
        if ans is None:
            break
        pts.append(P(ans))
    note = yield Prompt("text", N_("Text"))
    eng.add({"type": "leader", "pts": [as_pts(p) for p in pts], "text": note or "",
             "layer": _annot_layer(eng, "Dimensions")})


# --- hatch -----------------------------------------------------------------------------------

@command("HATCH", N_("Hatch"), N_("Section lining or a fill inside closed outlines"),
         ["H", "BHATCH"])
def c_hatch(eng):
    while True:
        pattern = eng.settings["hatch"]
        ans = yield Prompt("point", N_("Click inside a closed outline (pattern {pattern})"),
                           keywords=["Pattern", "Scale", "Select"], values={"pattern": pattern})
        if ans == "Pattern":
            name = yield Prompt("keyword", N_("Pattern"), keywords=list(A.PATTERNS))
            eng.settings["hatch"] = str(name)
            continue
        if ans == "Scale":
            s = float((yield Prompt("number", N_("Pattern scale"))))
            if not s > 0:
                raise CommandError(N_("The pattern scale must be greater than zero"))
            eng.settings["hatch_scale"] = s
            continue
        if ans == "Select":
            ents = yield from _select(eng, N_("Select closed outlines"))
            loops = [lp for lp in (_loop(e) for e in ents) if lp is not None]
        else:
            loops = boundary_at(eng.entities, ans)
        break
    if not loops:
        raise CommandError(N_("No closed outline round that point"))
    eng.add({"type": "hatch", "loops": [[as_pts(v) for v in lp] for lp in loops],
             "pattern": eng.settings["hatch"], "scale": eng.settings["hatch_scale"],
             "angle": eng.settings["hatch_angle"], "layer": _annot_layer(eng, "Hatching")})


def _loop(e):
    """The polygon of a closed entity (circle, full ellipse, closed polyline or spline), or None."""
    t = e["type"]
    if t == "circle" or (t == "ellipse" and abs(360.0 - G.sweep(e.get("a0", 0.0),
                                                                 e.get("a1", 360.0))) < 1e-9):
        return G.points(e, 72)[:-1]
    if t in ("pline", "spline") and e.get("closed", False):
        pts = G.points(e)
        if len(pts) and math.hypot(*(pts[0] - pts[-1])) < 1e-9:
            return pts[:-1]
        return pts
    return None


def boundary_at(ents, p):
    """The smallest closed outline round ``p`` and the outlines inside it (islands).

    Outlines are the closed entities and the loops that lines, arcs and open
    polylines make end to end (within 1e-6). Returns [outline, island, ...],
    or an empty list when no outline holds ``p``.
    """
    closed = [lp for lp in (_loop(e) for e in ents) if lp is not None]
    pieces = [e for e in ents if e["type"] in ("line", "arc")
              or (e["type"] == "pline" and not e.get("closed", False))]
    if pieces:
        seqs = [G.points(e, 72) if e["type"] == "arc" else G.points(e) for e in pieces]
        closed += _close_chains(seqs)
    q = P(p)
    around = [lp for lp in closed if G.inside_poly(lp, q)]
    if not around:
        return []
    k = G._far_exponent(*around)           # compared at a common scale: none is inf
    areas = [A.loops_area([np.ldexp(lp, -k)]) for lp in around]
    outer = around[areas.index(min(areas))]
    islands = []
    for lp in closed:
        if lp is outer or G.inside_poly(lp, q):
            continue
        s = max(1, len(lp) // 8)
        if all(G.inside_poly(outer, lp[i]) for i in range(0, len(lp), s)):
            islands.append(lp)
    return [outer] + islands


def _close_chains(pieces, tol=1e-6):
    """The closed loops that point sequences make where they meet end to end."""
    def meet(a, b):
        with np.errstate(over="ignore"):    # ends farther apart than the floats reach
            return math.hypot(*(P(a) - P(b))) < tol

    chains = [list(P(pc)) for pc in pieces]
    loops = []
    changed = True
    while changed:
        changed = False
        for i, c in enumerate(chains):
            if len(c) >= 3 and meet(c[0], c[-1]):
                loops.append(np.array(c[:-1], dtype=float))
                del chains[i]
                changed = True
                break
            for j, o in enumerate(chains):
                if j == i:
                    continue
                if meet(c[-1], o[0]):
                    chains[i] = c + o[1:]
                elif meet(c[-1], o[-1]):
                    chains[i] = c + o[::-1][1:]
                else:
                    continue
                del chains[j]
                changed = True
                break
            if changed:
                break
    return loops


# --- modify commands -------------------------------------------------------------------------

def _base_and_target(eng, ents, transform):
    b = yield Prompt("point", N_("Base point"))
    t = yield Prompt("point", N_("Second point, or a distance along the pointer"), base=b,
                     preview=lambda q: [transform(e, P(q) - P(b)) for e in ents])
    return b, t


@command("MOVE", N_("Move"), N_("Move objects from a base point to a second point"), ["M"])
def c_move(eng):
    ents = yield from _select(eng)
    b, t = yield from _base_and_target(eng, ents, G.move)
    d = P(t) - P(b)
    moved = _all_finite((G.move(e, d) for e in ents),
                        _shifted_bound(ents, float(np.max(np.abs(d)))))
    eng._update_all((e["id"], m) for e, m in zip(ents, moved))


@command("COPY", N_("Copy"), N_("Copies of objects, placed from a base point"), ["CO", "CP"])
def c_copy(eng):
    ents = yield from _select(eng)
    b = yield Prompt("point", N_("Base point"))
    while True:
        p = yield Prompt("point", N_("Second point, or Enter to finish"), base=b, enter_ok=True,
                         preview=lambda q: [G.move(e, P(q) - P(b)) for e in ents])
        if p is None:
            return
        d = P(p) - P(b)
        for m in _all_finite((G.move(e, d) for e in ents),
                             _shifted_bound(ents, float(np.max(np.abs(d))))):
            eng.add(_no_id(m), checked=True)


@command("ROTATE", N_("Rotate"), N_("Turn objects about a base point"), ["RO"])
def c_rotate(eng):
    ents = yield from _select(eng)
    b = yield Prompt("point", N_("Base point"))

    def turn(q):
        d = P(q) - P(b)
        a = math.degrees(math.atan2(d[1], d[0]))
        return [G.rotate(e, b, a) for e in ents]

    ans = yield Prompt("angle", N_("Angle of rotation (degrees)"), keywords=["Copy", "Reference"],
                       base=b, preview=turn)
    copy_ = False
    if ans == "Copy":
        copy_ = True
        ans = yield Prompt("angle", N_("Angle of rotation (degrees)"), base=b, preview=turn)
    if ans == "Reference":
        ref = yield Prompt("angle", N_("Reference angle"), base=b)
        new = yield Prompt("angle", N_("New angle"), base=b)
        ans = float(new) - float(ref)
    ang = float(ans)
    turned = _all_finite(G.rotate(e, b, ang) for e in ents)
    if copy_:
        for r in turned:
            eng.add(_no_id(r), checked=True)
    else:
        eng._update_all((e["id"], r) for e, r in zip(ents, turned))


@command("SCALE", N_("Scale"), N_("Make objects larger or smaller about a base point"), ["SC"])
def c_scale(eng):
    ents = yield from _select(eng)
    b = yield Prompt("point", N_("Base point"))
    ans = yield Prompt("number", N_("Scale factor, or Reference"), keywords=["Reference"])
    if ans == "Reference":
        ref = float((yield Prompt("distance", N_("Reference length"))))
        if not ref > 0:
            raise CommandError(N_("The reference length must be greater than zero"))
        new = yield Prompt("distance", N_("New length"))
        ans = float(new) / ref
    k = float(ans)
    if not k > 0:
        raise CommandError(N_("The scale factor must be greater than zero"))
    scaled = _all_finite(G.scale(e, b, k) for e in ents)
    eng._update_all((e["id"], s) for e, s in zip(ents, scaled))


@command("MIRROR", N_("Mirror"), N_("A mirror image of objects in a line"), ["MI"])
def c_mirror(eng):
    ents = yield from _select(eng)
    a = yield Prompt("point", N_("First point of the mirror line"))
    b = yield Prompt("point", N_("Second point of the mirror line"), base=a,
                     preview=lambda q: ([G.mirror(e, a, q) for e in ents]
                                        if _dist(a, q) > 1e-9 else []))
    if not _dist(a, b) > 1e-9:
        raise CommandError(N_("The two points of the mirror line must differ"))
    erase = yield Prompt("keyword", N_("Erase the source objects?"), keywords=["Yes", "No"],
                         default="No")
    mirrored = _all_finite(G.mirror(e, a, b) for e in ents)
    if erase == "Yes":
        eng._update_all((e["id"], m) for e, m in zip(ents, mirrored))
    else:
        for m in mirrored:
            eng.add(_no_id(m), checked=True)


@command("OFFSET", N_("Offset"),
         N_("A parallel copy at a distance (lines, circles, arcs, polylines)"), ["O"])
def c_offset(eng):
    d0 = eng.settings["offset"]
    d = yield Prompt("distance", N_("Offset distance <{d}>"), default=d0, values={"d": d0})
    d = float(d)
    eng.settings["offset"] = d
    while True:
        ans = yield Prompt("entity", N_("Object to offset, or Enter to finish"), enter_ok=True,
                           types=["line", "circle", "arc", "pline", "ellipse", "spline"])
        if ans is None:
            return
        e = ans[0]
        side = yield Prompt("point", N_("Side to offset towards"),
                            preview=lambda q, e=e: [Ed.offset(e, d, q)])
        eng.add(_no_id(Ed.offset(e, d, side)))


@command("TRIM", N_("Trim"), N_("Cut objects back to the edges they cross"), ["TR"])
def c_trim(eng):
    ids = yield Prompt("select", N_("Cutting edges, or Enter for all"))
    chosen = list(ids) if ids else None
    while True:
        ans = yield Prompt("entity", N_("Part to trim off, or Enter to finish"), enter_ok=True,
                           changes=True,
                           types=["line", "arc", "circle", "pline"])
        if ans is None:
            return
        e, q = ans
        # the chosen edges as they are now: a trimmed edge cuts with what is left of it
        pool = [eng.find(i) for i in chosen] if chosen is not None else eng.entities
        cutters = [c for c in pool if c is not None and c.get("id") != e.get("id")]
        try:
            kept = eng.replace(e["id"], Ed.trim(e, cutters, q))
        except Ed.EditError as err:
            eng.message(str(err))
            continue
        if chosen is not None and e["id"] in chosen:
            k = chosen.index(e["id"])
            chosen[k:k + 1] = [r["id"] for r in kept]


@command("EXTEND", N_("Extend"), N_("Lengthen objects to meet edges"), ["EX"])
def c_extend(eng):
    ids = yield Prompt("select", N_("Boundary edges, or Enter for all"))
    chosen = list(ids) if ids else None
    while True:
        ans = yield Prompt("entity", N_("End to extend, or Enter to finish"), enter_ok=True,
                           changes=True,
                           types=["line", "arc", "pline"])
        if ans is None:
            return
        e, q = ans
        eid = e["id"]
        pool = [eng.find(i) for i in chosen] if chosen is not None else eng.entities
        bounds = [c for c in pool if c is not None and c.get("id") != eid]
        try:
            eng.update(eid, Ed.extend(e, bounds, q))
        except Ed.EditError as err:
            eng.message(str(err))


@command("FILLET", N_("Fillet"), N_("Round the corner between two lines"), ["F"])
def c_fillet(eng):
    while True:
        r = eng.settings["fillet_r"]
        ans = yield Prompt("entity", N_("First line (radius {r})"), keywords=["Radius"],
                           types=["line"], values={"r": r}, changes=True)
        if ans == "Radius":
            eng.settings["fillet_r"] = float((yield Prompt("distance", N_("Fillet radius"))))
            continue
        break
    e1, q1 = ans
    e2, q2 = yield Prompt("entity", N_("Second line"), types=["line"], changes=True)
    if e2["id"] == e1["id"]:
        raise CommandError(N_("Pick two different lines"))
    a, b, arc = Ed.fillet(e1, e2, eng.settings["fillet_r"], q1, q2)
    eng.update(e1["id"], a)
    eng.update(e2["id"], b)
    if arc is not None:
        eng.add(arc)


@command("CHAMFER", N_("Chamfer"), N_("Bevel the corner between two lines"), ["CHA"])
def c_chamfer(eng):
    while True:
        s = eng.settings
        ans = yield Prompt("entity", N_("First line (distances {d1}, {d2})"), keywords=["Distance"],
                           types=["line"], values={"d1": s["chamfer_d1"], "d2": s["chamfer_d2"]},
                           changes=True)
        if ans == "Distance":
            s["chamfer_d1"] = float((yield Prompt("distance", N_("First distance"))))
            s["chamfer_d2"] = float((yield Prompt("distance", N_("Second distance"),
                                                  default=s["chamfer_d1"])))
            continue
        break
    e1, q1 = ans
    e2, q2 = yield Prompt("entity", N_("Second line"), types=["line"], changes=True)
    a, b, bevel = Ed.chamfer(e1, e2, s["chamfer_d1"], s["chamfer_d2"], q1, q2)
    eng.update(e1["id"], a)
    eng.update(e2["id"], b)
    if bevel is not None:
        eng.add(bevel)


@command("ERASE", N_("Erase"), N_("Remove objects"), ["E", "DELETE"])
def c_erase(eng):
    ents = yield from _select(eng)
    eng.remove([e["id"] for e in ents])


@command("EXPLODE", N_("Explode"), N_("Break polylines, dimensions and hatches into their pieces"),
         ["X"])
def c_explode(eng):
    ents = yield from _select(eng)
    pairs = []
    for e in ents:
        try:
            pairs.append((e["id"], Ed.explode(e)))
        except Ed.EditError:
            continue
    if not pairs:
        raise CommandError(N_("None of those can be exploded"))
    eng._replace_all(pairs)


@command("BREAK", N_("Break"), N_("Take a piece out of an object between two points"), ["BR"])
def c_break(eng):
    e, q1 = yield Prompt("entity", N_("Object to break (at the first break point)"),
                         types=["line", "arc", "circle", "pline"], changes=True)
    q2 = yield Prompt("point", N_("Second break point, or Enter to split at the first"), base=q1,
                      enter_ok=True)
    eid = e["id"]
    p1 = G.nearest(e, q1)
    p2 = None if q2 is None else G.nearest(e, q2)
    eng.replace(eid, Ed.break_at(e, p1, p2))


@command("JOIN", N_("Join"), N_("Join lines, polylines and arcs that meet end to end"), ["J"])
def c_join(eng):
    ents = yield from _select(eng)
    out = Ed.join(ents)
    if len(out) >= len(ents):
        raise CommandError(N_("Nothing to join: the objects must meet end to end"))
    eng.remove([e["id"] for e in ents])
    for r in out:
        eng.add(_no_id(r))


def _touches(e, lo, hi):
    """Whether the extent of ``e`` meets the window ``lo``-``hi`` (touching counts)."""
    a, b = G.bbox(e)
    return not (np.any(b < lo) or np.any(a > hi))


@command("STRETCH", N_("Stretch"), N_("Move the points inside a window: lines inside it stretch"),
         ["S"])
def c_stretch(eng):
    a = yield Prompt("point", N_("First corner of the crossing window"))
    b = yield Prompt("corner", N_("Other corner"), base=a, preview=lambda q: [Ed.rectangle(a, q)])
    lo, hi = np.minimum(P(a), P(b)), np.maximum(P(a), P(b))
    ents = [e for e in eng.entities if _touches(e, lo, hi) and not Doc.locked(eng.doc, e)]
    if not ents:
        raise CommandError(N_("Nothing in that window"))
    eng.held.update(e.get("id") for e in ents)
    base = yield Prompt("point", N_("Base point"))
    t = yield Prompt("point", N_("Second point"), base=base,
                     preview=lambda q: Ed.stretch(ents, lo, hi, P(q) - P(base)))
    stretched = _all_finite(Ed.stretch(ents, lo, hi, P(t) - P(base)))
    eng._update_all((old["id"], new) for old, new in zip(ents, stretched))


#: The most entities one ARRAY may add.
MAX_ARRAY = 100_000


def _count(v):
    return int(round(float(v)))


def _array_limit(n):
    if n > MAX_ARRAY:
        raise CommandError(N_("That array would add more than 100000 objects: use fewer rows, "
                              "columns or items"))


@command("ARRAY", N_("Array"), N_("Copies in rows and columns, or round a centre"), ["AR"])
def c_array(eng):
    ents = yield from _select(eng)
    kind = yield Prompt("keyword", N_("Rectangular or polar array?"),
                        keywords=["Rectangular", "Polar"], default="Rectangular")
    if kind == "Polar":
        c = yield Prompt("point", N_("Centre of the array"))
        n = _count((yield Prompt("number", N_("Number of items"))))
        total = float((yield Prompt("number", N_("Angle to fill <360>"), default=360)))
        _array_limit(max(n - 1, 0) * len(ents))
        with np.errstate(all="ignore"):
            copies = Ed.array_polar(ents, c, n, total)
        bound = math.inf
    else:
        rows = _count((yield Prompt("number", N_("Rows <1>"), default=1)))
        cols = _count((yield Prompt("number", N_("Columns <3>"), default=3)))
        dy = dx = 0.0
        if rows > 1:
            dy = float((yield Prompt("distance", N_("Distance between rows <10>"), default=10)))
        if cols > 1:
            dx = float((yield Prompt("distance", N_("Distance between columns <10>"), default=10)))
        rows, cols = max(rows, 1), max(cols, 1)
        _array_limit((rows * cols - 1) * len(ents))
        with np.errstate(all="ignore"):
            copies = Ed.array_rect(ents, rows, cols, dx, dy)
            bound = _shifted_bound(ents, abs(dx) * (cols - 1) + abs(dy) * (rows - 1))
    for e in _all_finite(copies, bound):
        eng.add(_no_id(e), checked=True)


@command("MATCHPROP", N_("Match properties"),
         N_("Give objects the layer, colour, linetype and lineweight of another"), ["MA"])
def c_matchprop(eng):
    src, _ = yield Prompt("entity", N_("Source object"))
    while True:
        ans = yield Prompt("entity", N_("Object to change, or Enter to finish"), enter_ok=True,
                           changes=True)
        if ans is None:
            return
        rec = dict(ans[0])
        for key in ("layer", "colour", "linetype", "lineweight"):
            if key in src:
                rec[key] = src[key]
            else:
                rec.pop(key, None)
        eng.update(rec["id"], rec)


# --- inquiry ---------------------------------------------------------------------------------

@command("DIST", N_("Distance"), N_("The distance and angle between two points"), ["DI"])
def c_dist(eng):
    a = yield Prompt("point", N_("First point"))
    b = yield Prompt("point", N_("Second point"), base=a, preview=lambda q: [_line(a, q)])
    with np.errstate(all="ignore"):
        d = P(b) - P(a)
    n = math.hypot(d[0], d[1])
    if not math.isfinite(n):
        raise CommandError(TOO_FAR)
    eng.message(N_("Distance {d}, angle {a}°, Δx {dx}, Δy {dy}"),
                d=A.fmt(n, 4),
                a=A.fmt(math.degrees(math.atan2(d[1], d[0])), 3),
                dx=A.fmt(d[0], 4), dy=A.fmt(d[1], 4))


@command("AREA", N_("Area"), N_("The area and perimeter of an object, or of points clicked round"),
         ["AA"])
def c_area(eng):
    ans = yield Prompt("point", N_("First corner, or Object"), keywords=["Object"])
    if ans == "Object":
        e, _ = yield Prompt("entity", N_("Select a closed object"),
                            types=["circle", "pline", "ellipse", "spline"])
        _say_area(eng, e)
        return
    corners = [P(ans)]

    def outline(extra=()):
        return {"type": "pline", "pts": [as_pts(c) for c in list(corners) + list(extra)],
                "closed": True}

    while True:
        ans = yield Prompt("point", N_("Next corner, or Enter for the total"), base=corners[-1],
                           enter_ok=True, preview=lambda q: [outline([q])])
        if ans is None:
            break
        corners.append(P(ans))
    if len(corners) < 3:
        raise CommandError(N_("Click at least three corners"))
    _say_area(eng, outline())


def _say_area(eng, e):
    with np.errstate(all="ignore"):
        a, p = G.area(e), G.length(e)
    if not (math.isfinite(a) and math.isfinite(p)):
        raise CommandError(TOO_FAR)
    eng.message(N_("Area {a}, perimeter {p}"), a=A.fmt(a, 4), p=A.fmt(p, 4))


@command("ID", N_("Coordinates"), N_("The coordinates of a point"))
def c_id(eng):
    p = yield Prompt("point", N_("Point"))
    eng.message(N_("X = {x}   Y = {y}"), x=A.fmt(p[0], 4), y=A.fmt(p[1], 4))


# --- requests to the user interface ----------------------------------------------------------

def _ui(name, label, help_, aliases=(), **kw):
    """Register a command that only sends the request ``name`` to the user interface."""
    def f(eng):
        yield Action(name, **kw)

    command(name.upper(), label, help_, aliases)(f)


_ui("zoom_extents", N_("Zoom extents"), N_("Fit everything in the window"), ["ZE", "ZOOM", "Z"])
_ui("undo", N_("Undo"), N_("Undo the last change"), ["U"])
_ui("redo", N_("Redo"), N_("Redo"))
_ui("layers", N_("Layers"), N_("The layers: on and off, colours, linetypes, lineweights"),
    ["LA", "LAYER"])
_ui("properties", N_("Properties"), N_("The properties of the selected objects"),
    ["PR", "CH", "PROPS"])
_ui("dxfin", N_("Import DXF"), N_("Bring a DXF drawing into this space"), ["IMPORT"])
_ui("export", N_("Export"), N_("Save the drawing as PDF, DXF, SVG or PNG"),
    ["DXFOUT", "PLOT", "PRINT"])
_ui("section", N_("Section view"), N_("A section of a part view (on the sheet)"), ["SEC"])
_ui("detail", N_("Detail view"), N_("A detail view of part of a view (on the sheet)"), ["DET"])
_ui("partdim", N_("Part dimension"), N_("A dimension between points of the part's views (on the "
                                        "sheet)"), ["PD"])
_ui("update", N_("Update sheet"), N_("Lay the part's views out again"), ["REGEN", "RE"])
_ui("selectall", N_("Select all"), N_("Select everything on unlocked layers that are on"), ["ALL"])


def command_list():
    """(name, label, help text, sorted aliases) for every command, in registry order."""
    return [(name, rec[1], rec[2], sorted(a for a, n in ALIASES.items() if n == name))
            for name, rec in REGISTRY.items()]

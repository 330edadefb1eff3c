"""Design parameters and unit-aware expressions.

A design can name values ("height" = "24 mm", "wall" = "height / 12") and use
them, or any arithmetic on them, wherever a number goes: in feature values, in
sketch dimensions and in other parameters' equations.

Values are :class:`Q` records: ``v`` in SI units (metres to the power ``L``;
plain numbers and angles in degrees as they are) and ``L``, the length
dimension. A number typed without a unit takes the unit of its box, but only
where it meets a length: in a box shown in millimetres "height + 2" adds 2 mm,
while "2 * 3" stays the plain number 6.

Typed text is parsed into the interpreter's expression tree (``ast.parse``,
which only parses) and walked over a closed list of node kinds; nothing is
ever compiled or run, and nothing is reachable but the numbers in the text,
the parameters passed in and the words of :data:`LENGTH_UNITS`,
:data:`ANGLE_UNITS`, the constants and the function tables. Arithmetic is done
in doubles, so no typed power can make a huge integer; a result that leaves
the finite numbers is refused.

Every failure of an expression or a parameter list is a :class:`ParameterError`
whose text is one lower-case sentence for the user.

Functions:

- :func:`evaluate`: the value of one expression text;
- :func:`field_kind`, :func:`format_value`: the kind of a feature value and
  the text shown for a value;
- :func:`parameter_values`: the design's parameters, each worked out after the
  ones it uses;
- :func:`apply_parameters`: every stored expression of a design written into
  its feature values and sketch dimensions.
"""

import ast
import heapq
import math
import re
from fractions import Fraction

__all__ = ["Q", "ParameterError", "FeatureError", "LENGTH_UNITS", "ANGLE_UNITS",
           "LENGTH_KEYS", "ANGLE_KEYS", "RESERVED", "NAME", "evaluate", "field_kind",
           "format_value", "parameter_values", "apply_parameters"]


def _in_metres(x, factor):
    """``x`` units of ``factor`` metres: the double nearest the product of the two
    numbers as decimals (2.5e-05 mm is 2.5e-08 m, where the doubles' product is
    2.5000000000000002e-08)."""
    if not x or not math.isfinite(x) or not math.isfinite(factor):
        return x * factor
    return float(Fraction(repr(float(x))) * Fraction(repr(float(factor))))


class ParameterError(ValueError):
    """An expression or a parameter list that cannot be worked out; the message
    is one lower-case sentence without a final full stop."""


class FeatureError(ValueError):
    """A feature that cannot be built: ``index`` is its place in the design's
    feature list. Used only while :mod:`qorvane.geostore` does not define its
    own, which then takes the place of this one."""

    def __init__(self, index, message):
        super().__init__(message)
        self.index = index


class Q:
    """A value with its length dimension: ``v`` (SI value) and ``L`` (0 plain
    number or angle in degrees, 1 length, 2 area, 3 volume, negative after a
    division). Immutable."""

    __slots__ = ("v", "L")

    def __init__(self, v, L=0):
        object.__setattr__(self, "v", float(v))
        object.__setattr__(self, "L", int(L))

    def __setattr__(self, name, value):
        raise AttributeError("a Q is never changed after it is made")

    def __reduce__(self):
        return Q, (self.v, self.L)

    def _match(self, o, unit):
        """(own value, o's value, L) brought to one kind for adding: a plain
        number that meets a length takes ``unit`` metres."""
        if self.L == o.L:
            return self.v, o.v, self.L
        if self.L == 0 and o.L == 1:
            return _in_metres(self.v, unit), o.v, 1
        if self.L == 1 and o.L == 0:
            return self.v, _in_metres(o.v, unit), 1
        raise ParameterError(_KINDS)


_KINDS = "cannot add or subtract values of different kinds (a length and an area, say)"

#: unit word -> metres ("in" is read as "inch"; callers look display units up here)
LENGTH_UNITS = {"m": 1.0, "mm": 0.001, "cm": 0.01, "um": 0.000001, "in": 0.0254,
                "inch": 0.0254, "ft": 0.3048}

#: unit word -> degrees; an angle is a plain number
ANGLE_UNITS = {"deg": 1.0, "rad": 180.0 / math.pi}

_CONSTANTS = {"pi": math.pi, "e": math.e}

_FUNCS = {
    "sin": lambda x: math.sin(math.radians(x)),
    "cos": lambda x: math.cos(math.radians(x)),
    "tan": lambda x: math.tan(math.radians(x)),
    "asin": lambda x: math.degrees(math.asin(x)),
    "acos": lambda x: math.degrees(math.acos(x)),
    "atan": lambda x: math.degrees(math.atan(x)),
    "sqrt": math.sqrt,
    "abs": abs,
    "round": round,
    "floor": math.floor,
    "ceil": math.ceil,
    "exp": math.exp,
    "log": math.log,
    "log10": math.log10,
}

#: words a parameter may not be named (with the keys of _FUNCS)
RESERVED = frozenset(LENGTH_UNITS) | frozenset(ANGLE_UNITS) | frozenset(_CONSTANTS)

#: the pattern of a parameter name
NAME = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")

#: longest text and deepest nesting an expression may have
MAX_LENGTH = 2000
MAX_DEPTH = 100

# The number is one atomic group: it never gives back digits, so the scan stays
# linear on long digit runs and "1_000 + 5" is never split into 1 * _000.
_NUMBER_LETTER = re.compile(
    r"((?>\d[\d_]*\.?\d*(?:[eE][-+]?\d+)?))(?![\d.])\s*(?![eE][-+]?\d)([A-Za-z_])")
_IN = re.compile(r"\bin\b")


def _prepare(text):
    """The text rewritten for the parser: ^ × ÷ as operators, a multiplication
    between a number and a letter after it, and the word "in" as "inch"."""
    s = str(text).strip()
    s = s.replace("^", "**").replace("\u00d7", "*").replace("\u00f7", "/")
    s = _NUMBER_LETTER.sub(r"\1*\2", s)
    return _IN.sub("inch", s)


def evaluate(text, names, unit=0.001):
    """The value (a :class:`Q`) of the expression ``text``.

    ``names`` maps parameter names to their :class:`Q`; ``unit`` is the number
    of metres per unitless number where it meets a length (0.001 in a box shown
    in millimetres). Raises :class:`ParameterError`."""
    if not isinstance(text, str):
        text = str(text)
    # _prepare only lengthens a text, and its number pattern is tried at every digit of
    # a run: the length is checked first, so a long text is refused at once
    if len(text.strip()) > MAX_LENGTH:
        raise ParameterError(f"the expression is too long (at most {MAX_LENGTH} characters)")
    source = _prepare(text)
    if not source:
        raise ParameterError("the expression is empty")
    if len(source) > MAX_LENGTH:
        raise ParameterError(f"the expression is too long (at most {MAX_LENGTH} characters)")
    try:
        tree = ast.parse(source, mode="eval")
    except (SyntaxError, ValueError):
        # before 3.12 the parser refuses a NUL with ValueError, not SyntaxError
        raise ParameterError(f"'{text}' is not a valid expression") from None
    except (RecursionError, MemoryError):
        raise ParameterError("the expression is nested too deeply") from None
    walker = _Walker(text, names if names is not None else {}, float(unit))
    try:
        return walker.ev(tree, 0)
    except (OverflowError, ZeroDivisionError, RecursionError):
        # a last guard: every such case is refused with a sentence of its own below
        raise ParameterError("the expression gives a number too large to work with") from None


_TOO_LARGE = "the expression gives a number too large to work with"


def _finite(v, L=0):
    if not math.isfinite(v):
        raise ParameterError(_TOO_LARGE)
    if abs(L) > 64:
        raise ParameterError("the expression gives too high a power of length")
    return Q(v, L)


class _Walker:
    """Evaluates one parsed expression; ``text`` is the typed text for messages."""

    def __init__(self, text, names, unit):
        self.text, self.names, self.unit = text, names, unit

    def refuse(self):
        return ParameterError(f"'{self.text}' uses something an expression cannot have")

    def ev(self, node, depth):
        if depth > MAX_DEPTH:
            raise ParameterError("the expression is nested too deeply")
        depth += 1
        if isinstance(node, ast.Expression):
            return self.ev(node.body, depth)
        if isinstance(node, ast.Constant):
            value = node.value
            if isinstance(value, (int, float)) and not isinstance(value, bool):
                try:
                    return _finite(float(value))
                except OverflowError:
                    raise ParameterError(_TOO_LARGE) from None
            raise self.refuse()
        if isinstance(node, ast.Name):
            return self.name(node.id)
        if isinstance(node, ast.UnaryOp) and isinstance(node.op, (ast.USub, ast.UAdd)):
            a = self.ev(node.operand, depth)
            return Q(-a.v, a.L) if isinstance(node.op, ast.USub) else a
        if isinstance(node, ast.BinOp):
            a = self.ev(node.left, depth)
            b = self.ev(node.right, depth)
            if isinstance(node.op, ast.Mult) and (self.is_unit(node.left)
                                                  or self.is_unit(node.right)):
                # a number in a unit ("2.5e-05 mm"): converted as typed
                return _finite(_in_metres(a.v, b.v), a.L + b.L)
            return self.binop(node.op, a, b)
        if isinstance(node, ast.Call) and isinstance(node.func, ast.Name) and not node.keywords:
            args = [self.ev(arg, depth) for arg in node.args]
            return self.call(node.func.id, args)
        raise self.refuse()

    def is_unit(self, node):
        return isinstance(node, ast.Name) and node.id in LENGTH_UNITS \
            and node.id not in self.names

    def name(self, ident):
        if ident in self.names:
            return self.names[ident]
        if ident in LENGTH_UNITS:
            return Q(LENGTH_UNITS[ident], 1)
        if ident in ANGLE_UNITS:
            return Q(ANGLE_UNITS[ident])
        if ident in _CONSTANTS:
            return Q(_CONSTANTS[ident])
        raise ParameterError(f"unknown name '{ident}'")

    def binop(self, op, a, b):
        if isinstance(op, (ast.Add, ast.Sub)):
            x, y, L = a._match(b, self.unit)
            return _finite(x + y if isinstance(op, ast.Add) else x - y, L)
        if isinstance(op, ast.Mult):
            return _finite(a.v * b.v, a.L + b.L)
        if isinstance(op, ast.Div):
            if b.v == 0:
                raise ParameterError("division by zero")
            return _finite(a.v / b.v, a.L - b.L)
        if isinstance(op, ast.Pow):
            if b.L != 0:
                raise ParameterError("a power must be a plain number")
            p = b.v
            if a.L != 0 and p != int(p):
                raise ParameterError("a length can only be raised to a whole power")
            if a.v == 0 and p < 0:
                raise ParameterError("division by zero")
            if a.v < 0 and p != int(p):
                raise ParameterError("a negative number has no fractional power")
            if abs(a.L * p) > 64:
                raise ParameterError("the expression gives too high a power of length")
            try:
                v = a.v ** p
            except OverflowError:
                raise ParameterError(_TOO_LARGE) from None
            return _finite(v, int(a.L * p))
        if isinstance(op, ast.Mod):
            x, y, L = a._match(b, self.unit)
            if y == 0:
                raise ParameterError("division by zero")
            return _finite(x % y, L)
        raise self.refuse()

    def call(self, f, args):
        unit = self.unit
        if f in ("min", "max") and args:
            kinds = {a.L for a in args}
            if len(kinds) == 1:
                values, L = [a.v for a in args], args[0].L
            elif kinds == {0, 1}:
                values, L = [a.v * unit if a.L == 0 else a.v for a in args], 1
            else:
                raise ParameterError(_KINDS)
            return Q(min(values) if f == "min" else max(values), L)
        if f == "atan2" and len(args) == 2:
            x, y, _ = args[0]._match(args[1], unit)
            return Q(math.degrees(math.atan2(x, y)))
        if f in _FUNCS and len(args) == 1:
            a = args[0]
            if f == "sqrt" and a.L % 2 == 0:
                if a.v < 0:
                    raise ParameterError("the square root of a negative number")
                return Q(math.sqrt(a.v), a.L // 2)
            if f in ("abs", "round", "floor", "ceil"):
                return Q(_FUNCS[f](a.v), a.L)
            if a.L != 0:
                raise ParameterError(f"{f}() needs a plain number or an angle")
            try:
                v = _FUNCS[f](a.v)
            except ValueError:
                raise ParameterError(f"{f}() of {a.v:g} is not defined") from None
            except OverflowError:
                raise ParameterError(_TOO_LARGE) from None
            return _finite(v)
        raise ParameterError(f"unknown function '{f}'")


# --------------------------------------------------------------------------
# Field values and their display

#: feature parameter keys that hold lengths (metres)
LENGTH_KEYS = frozenset({
    "depth", "distance", "radius", "thickness", "length", "offset", "x", "y", "z",
    "dx", "dy", "dz", "r", "r1", "r2", "rx", "ry", "xc", "yc", "zc", "diameter",
    "pitch", "section", "spacing", "cbore_d", "cbore_depth", "csk_d", "width",
    "height", "u1", "v1", "u2", "v2"})

#: feature parameter keys that hold angles (degrees)
ANGLE_KEYS = frozenset({"angle", "draft", "csk_angle"})


def field_kind(key):
    """"length", "angle" or "number": the kind of value a feature parameter key holds."""
    if key in LENGTH_KEYS:
        return "length"
    if key in ANGLE_KEYS:
        return "angle"
    return "number"


def _as_field(q, kind, unit):
    """The number a field of ``kind`` stores for ``q``: metres for a length
    (a plain number takes ``unit`` metres), the value itself otherwise."""
    if kind == "length":
        if q.L == 1:
            return q.v
        if q.L == 0:
            return _in_metres(q.v, unit)
        raise ParameterError("the expression gives an area or a volume, not a length")
    if q.L != 0:
        raise ParameterError("the expression gives a length, not a number or an angle")
    return q.v


def _unit_word(e):
    word = e.get("unit", "mm") if isinstance(e, dict) else "mm"
    return word if isinstance(word, str) else "mm"


def _unit_of(e):
    """Metres per bare number of an ``ExpressionRecord`` ({"text", "unit"}) or
    bare text: the factor of its unit word, millimetres when it has none."""
    return LENGTH_UNITS.get(_unit_word(e), 0.001)


def _text_of(e):
    """The text of an ``ExpressionRecord`` or of a bare value."""
    if isinstance(e, dict):
        return str(e.get("text", ""))
    return str(e)


_POWERS = {1: "", 2: "\u00b2", 3: "\u00b3"}


def format_value(q, unit="mm"):
    """The text shown for ``q``: lengths, areas and volumes in ``unit`` (a word
    of :data:`LENGTH_UNITS`; any other word is written as it is and converted as
    millimetres), everything else as its value; six significant digits."""
    f = LENGTH_UNITS.get(unit, 0.001) if isinstance(unit, str) else 0.001
    if q.L in _POWERS:
        return f"{q.v / f ** q.L:.6g} {unit}{_POWERS[q.L]}"
    return f"{q.v:.6g}"


# --------------------------------------------------------------------------
# Parameters


def parameter_values(g):
    """name -> :class:`Q` of the design's "parameters" list, each worked out
    after the parameters it uses, whatever their order.

    Names are checked first (pattern, reserved words, duplicates), then the
    equations are evaluated in passes until all are known. Raises
    :class:`ParameterError`; the design is never changed."""
    records = g.get("parameters") or []
    for rec in records:
        name = rec.get("name")
        if name is None or not NAME.fullmatch(name):
            shown = "" if name is None else name
            raise ParameterError(f"'{shown}' is not a valid parameter name "
                                 "(letters, digits and _, not starting with a digit)")
        if name in RESERVED or name in _FUNCS:
            raise ParameterError(f"'{name}' is a unit, constant or function name; "
                                 "choose another name")
    names = {rec.get("name") for rec in records}
    if len(names) != len(records):
        raise ParameterError("two parameters have the same name")
    # Passes over the parameters in their order, as a person would work them out: each
    # pass evaluates every parameter not yet known, in order, and one that needs a
    # parameter still unknown waits for the next pass. A parameter is evaluated again
    # only once the one it waited for is known (before that it fails the same way), so
    # the work grows with the parameters and their uses, not their square: a file of
    # thousands of chained parameters held the window for minutes.
    values = {}
    now, later = list(range(len(records))), []   # heaps of parameter positions
    waiters = {}                                  # name -> positions waiting for it
    left = len(records)
    while left:
        if not now:
            if not later:
                known = set(values)
                raise ParameterError("the parameters use each other in a circle: "
                                     + ", ".join(rec["name"] for rec in records
                                                 if rec["name"] not in known))
            now, later = later, []
        i = heapq.heappop(now)
        rec = records[i]
        e = rec.get("expr", "")
        try:
            q = evaluate(_text_of(e), values, _unit_of(e))
        except ParameterError as err:
            msg = str(err)
            # names hold no quote, so a message ends with "'name'" for at most one name:
            # the text after its second last quote
            if "unknown name" in msg and msg.endswith("'"):
                wanted = msg[:-1].rpartition("'")[2]
                if wanted in names and wanted not in values:
                    waiters.setdefault(wanted, []).append(i)
                    continue
            raise ParameterError(f"parameter '{rec['name']}': {msg}") from None
        values[rec["name"]] = q
        left -= 1
        for j in waiters.pop(rec["name"], ()):
            # one after this in the list is still in this pass; one before, the next
            heapq.heappush(now if j > i else later, j)
    return values


# --------------------------------------------------------------------------
# Applying parameters


def _sketches(f):
    """The sketches of feature ``f``: its "sketch", its "path", then the maps
    among its "sections"."""
    params = f.get("params") or {}
    out = [params[k] for k in ("sketch", "path") if isinstance(params.get(k), dict)]
    out += [s for s in params.get("sections") or [] if isinstance(s, dict)]
    return out


def _uses_expressions(g):
    """True when the design has parameters or any stored expression."""
    if g.get("parameters"):
        return True
    features = g.get("features") or []
    if any(f.get("expr") for f in features):
        return True
    return any(d.get("expr") for f in features for s in _sketches(f)
               for d in s.get("dims") or [])


def _feature_error(index, message):
    try:
        from qorvane.geostore import FeatureError as cls
    except ImportError:
        cls = FeatureError
    return cls(index, message)


def _solve(sketch):
    from qorvane import sketch_settle
    try:
        return sketch_settle.solve(sketch)
    except sketch_settle.SketchError as err:
        # a value the sketch refuses (a length of zero or less) is this feature's
        raise ParameterError(str(err)) from None


def _unmet(sketch, dims):
    """Whether the drawing of ``sketch`` misses any of the driving dimensions ``dims``:
    the values an earlier call wrote into a sketch that could not take them."""
    from qorvane import sketch_settle
    try:
        m = sketch_settle.Model(sketch)
        for d in dims:
            if d.get("driven"):
                continue
            want = float(d["value"])
            got = sketch_settle.measure(m, d)
            if d.get("type") == "angle" and not 0.0 <= want <= 180.0:
                continue    # measured between 0 and 180 degrees
            if not abs(got - want) <= 1e-6 * max(1.0, abs(want)):
                return True
    except (ValueError, KeyError, TypeError, IndexError, OverflowError):
        return False        # a record the solve itself judges
    return False


def _same(old, new):
    return isinstance(old, (int, float)) and not isinstance(old, bool) and old == new


def apply_parameters(g):
    """Work out every stored expression of the design ``g`` and write the
    numbers into its features' "params" and its sketch dimensions, solving
    each changed sketch again; ``g`` is changed in place.

    Returns the changes in order: (feature index, expression key) for each
    value written and (feature index, "sketch") for each sketch solved again.
    A design without parameters or expressions is left untouched. Raises
    :class:`ParameterError` when the parameter list is refused, and
    ``FeatureError`` (with the feature's index) when one feature's
    expressions cannot be applied; the features before it stay applied."""
    if not _uses_expressions(g):
        return []
    values = parameter_values(g)
    changes = []
    for i, f in enumerate(g.get("features") or []):
        try:
            _apply_feature(f, i, values, changes)
        except ParameterError as err:
            raise _feature_error(i, f"{f.get('name') or f.get('kind')}: {err}") from None
    return changes


def _apply_feature(f, i, values, changes):
    if "params" not in f:
        f["params"] = {}
    params = f["params"]
    for key, e in (f.get("expr") or {}).items():
        text = _text_of(e)
        if not text.strip():
            continue
        *path, field = key.split(".")
        target = params
        for part in path:
            target = target.setdefault(part, {})
            if not isinstance(target, dict):
                # a hand-edited expression key that leads into a single value
                raise ParameterError(f"the expression of '{key}' has no value to go to: "
                                     f"'{part}' holds a single value")
        unit = _unit_of(e)
        num = _as_field(evaluate(text, values, unit), field_kind(field), unit)
        if field == "count":
            num = int(round(num))
        if field not in target or not _same(target[field], num):
            target[field] = num
            changes.append((i, key))
    for s in _sketches(f):
        changed = False
        held = []
        for d in s.get("dims") or []:
            e = d.get("expr")
            if not e or not _text_of(e).strip():
                continue
            kind = "angle" if d.get("type") == "angle" else "length"
            unit = _unit_of(e)
            num = _as_field(evaluate(_text_of(e), values, unit), kind, unit)
            try:
                old = float(d.get("value") or 0)
            except (TypeError, ValueError, OverflowError):
                old = math.nan  # a hand-edited value of another kind: the expression's wins
            if not abs(old - num) <= 1e-12 * max(1.0, abs(num)):
                d["value"] = num
                changed = True
            else:
                held.append(d)
        if not changed and held and _unmet(s, held):
            # a value written before that the sketch could not take: solved again, so
            # that every build says so instead of building the drawing as it stands
            changed = True
        if changed:
            st = _solve(s)
            if not st.get("converged", True):
                raise ParameterError("its sketch cannot take the new dimensions")
            changes.append((i, "sketch"))

"""Drafting command engine and commands: records, registry, typed input, engine, selection,
and scripted sessions of every command, with no window and with a recording host."""

import copy
import math
import random

import numpy as np
import pytest

from qorvane.draft import annotate as A
from qorvane.draft import commands as C
from qorvane.draft import doc as Doc
from qorvane.draft import geom as G
from qorvane.draft.commands import CommandError, Engine, Prompt


class Host:
    """Records the five callbacks in order; keeps a deep copy of the document at each
    ``before_change`` and answers actions from ``answers``."""

    def __init__(self, answers=None):
        self.calls = []
        self.copies = []
        self.answers = answers or {}
        self.eng = None

    def before_change(self):
        self.calls.append(("before_change",))
        self.copies.append(copy.deepcopy(self.eng.doc))

    def message(self, text, values):
        self.calls.append(("message", text, dict(values)))

    def prompt_changed(self):
        self.calls.append(("prompt_changed",))

    def command_ended(self, name, changed):
        self.calls.append(("command_ended", name, changed))

    def action(self, name, **kw):
        self.calls.append(("action", name, kw))
        return self.answers.get(name)

    def restore(self, i=-1):
        d = self.eng.doc
        snap = copy.deepcopy(self.copies[i])
        d.clear()
        d.update(snap)

    def kinds(self):
        return [c[0] for c in self.calls]

    def messages(self):
        return [c[1] for c in self.calls if c[0] == "message"]


def make(entities=(), host=True, answers=None, doc=None):
    h = Host(answers) if host else None
    eng = Engine(doc if doc is not None else Doc.new_doc(), ui=h)
    if h:
        h.eng = eng
    for e in entities:
        Doc.add(eng.doc, "sheet", e)
    return eng, h


def run(eng, steps):
    for s in steps:
        step(eng, s)


def step(eng, s):
    if s == "<enter>":
        eng.enter()
    elif s == "<esc>":
        eng.escape()
    elif isinstance(s, str):
        eng.input_text(s)
    elif s[0] == "p":
        eng.input_point(s[1:])
    elif s[0] == "e":
        eng.input_entity(s[1], s[2:])
    elif s[0] == "k":
        eng.add_picks(list(s[1:]))
    elif s[0] == "t":
        eng.input_text(s[1], cursor=s[2])


def geometry(eng):
    """The space's records without ids and layers, for comparisons."""
    return [{k: v for k, v in e.items() if k not in ("id", "layer")} for e in eng.entities]


def close(a, b, tol=1e-9):
    return np.allclose(np.asarray(a, float), np.asarray(b, float), atol=tol, rtol=0)


def L(p1, p2, **k):
    return {"type": "line", "p1": list(map(float, p1)), "p2": list(map(float, p2)), **k}


# The standard drawing of the sessions below; ids are 1, 2, ... in this order.
def drawing():
    return [
        L((0, 0), (10, 0)),                                                   # 1
        L((0, 0), (0, 10)),                                                   # 2
        {"type": "circle", "c": [30.0, 0.0], "r": 5.0},                      # 3
        {"type": "pline", "pts": [[50, 0], [60, 0], [60, 10], [50, 10]], "closed": True},  # 4
        {"type": "arc", "c": [30.0, 30.0], "r": 5.0, "a0": 0.0, "a1": 90.0},  # 5
        L((5, -5), (5, 5)),                                                   # 6
        {"type": "text", "p": [0, 40], "text": "A", "h": 3.5, "angle": 0.0, "align": "left"},  # 7
        {"type": "dim", "kind": "linear", "p1": [0, 0], "p2": [10, 0], "pos": [5, -8],
         "dir": "h", "style": {}},                                            # 8
        L((15, -5), (15, 5)),                                                 # 9
    ]


# --- records ---------------------------------------------------------------------------------

def test_prompt_defaults_and_copies():
    p = Prompt("point", "Base point")
    assert (p.keywords, p.base, p.default, p.preview, p.enter_ok, p.types, p.values) == (
        [], None, None, None, False, None, {})
    assert Prompt("point", "x").values is not Prompt("point", "x").values
    vals = {"n": 6}
    assert Prompt("number", "x", values=vals).values is vals
    kws = ["Close", "Undo"]
    p = Prompt("point", "x", keywords=tuple(kws))
    kws.append("X")
    assert p.keywords == ["Close", "Undo"]
    p = Prompt("point", "x", base=[1, 2])
    assert p.base.dtype == float and list(p.base) == [1.0, 2.0]


def test_action():
    a = C.Action("text_dialog", text="")
    assert a.name == "text_dialog" and a.kw == {"text": ""}
    assert C.Action("zoom_extents").kw == {}


def test_pt():
    p = C._pt([3, 4])
    assert isinstance(p, C.Pt) and p.dtype == np.float64 and p[0] == 3.0 and p[1] == 4.0
    assert (p == "Close") is False and (p != "Close") is True
    assert (p == "") is False

    class S(str):
        pass

    assert (p == S("x")) is False
    assert list(p == [3.0, 4.0]) == [True, True] and list(p != [3.0, 5.0]) == [False, True]
    assert list(p - C._pt([1, 1])) == [2.0, 3.0] and list(p * 2 + 1) == [7.0, 9.0]
    assert float(p @ np.array([1.0, 1.0])) == 7.0
    with pytest.raises(TypeError):
        hash(p)
    with pytest.raises(TypeError):
        {p}
    assert ((p, p) == "Close") is False


def test_command_error_is_a_plain_exception():
    assert not issubclass(CommandError, ValueError) and str(CommandError("Nothing selected")) == \
        "Nothing selected"


# --- registry --------------------------------------------------------------------------------

NAMES = ["LINE", "PLINE", "CIRCLE", "ARC", "RECTANG", "POLYGON", "ELLIPSE", "SPLINE", "POINT",
         "TEXT", "MTEXT", "DIMLINEAR", "DIMALIGNED", "DIMANGULAR", "DIMRADIUS", "DIMDIAMETER",
         "LEADER", "HATCH", "MOVE", "COPY", "ROTATE", "SCALE", "MIRROR", "OFFSET", "TRIM",
         "EXTEND", "FILLET", "CHAMFER", "ERASE", "EXPLODE", "BREAK", "JOIN", "STRETCH", "ARRAY",
         "MATCHPROP", "DIST", "AREA", "ID", "ZOOM_EXTENTS", "UNDO", "REDO", "LAYERS",
         "PROPERTIES", "DXFIN", "EXPORT", "SECTION", "DETAIL", "PARTDIM", "UPDATE", "SELECTALL"]


def test_command_list():
    got = C.command_list()
    assert [g[0] for g in got] == NAMES and len(C.ALIASES) == 64
    assert sum(len(g[3]) for g in got) == 64
    assert got[0] == ("LINE", "Line", "Straight lines from point to point", ["L"])
    assert got[-1] == ("SELECTALL", "Select all", "Select everything on unlocked layers that are on",
                       ["ALL"])
    aliases = {g[0]: g[3] for g in got}
    assert aliases["MTEXT"] == ["MT", "T"] and aliases["ZOOM_EXTENTS"] == ["Z", "ZE", "ZOOM"]
    assert aliases["PROPERTIES"] == ["CH", "PR", "PROPS"] and aliases["UPDATE"] == ["RE", "REGEN"]
    assert aliases["ERASE"] == ["DELETE", "E"] and aliases["HATCH"] == ["BHATCH", "H"]
    assert aliases["ID"] == [] and aliases["REDO"] == []
    assert all(a.isupper() and a not in C.REGISTRY for a in C.ALIASES)
    assert C.REGISTRY["LINE"][0] is C.c_line and C.REGISTRY["ARRAY"][0] is C.c_array


@pytest.mark.parametrize("text, want", [
    ("l", "LINE"), ("  L ", "LINE"), ("_.l", "LINE"), ("._._L", "LINE"), ("zoom_extents", "ZOOM_EXTENTS"),
    ("z", "ZOOM_EXTENTS"), ("T", "MTEXT"), ("DT", "TEXT"), ("DIM", "DIMLINEAR"), ("DI", "DIST"),
    ("a", "ARC"), ("AA", "AREA"), ("CH", "PROPERTIES"), ("CHA", "CHAMFER"), ("RE", "UPDATE"),
    ("REGEN", "UPDATE"), ("E", "ERASE"), ("delete", "ERASE"), ("X", "EXPLODE"), ("U", "UNDO"),
    ("IMPORT", "DXFIN"), ("PLOT", "EXPORT"), ("PRINT", "EXPORT"), ("line", "LINE"),
    ("LIN", None), ("L.", None), ("L1", None), ("", None), ("L L", None), ("-L", None),
])
def test_resolve(text, want):
    assert C.resolve(text) == want


def test_ui_command_sends_one_action():
    eng, h = make()
    assert eng.start("LAYERS")
    assert [c for c in h.calls if c[0] == "action"] == [("action", "layers", {})]
    assert not eng.busy and h.calls[-1] == ("command_ended", "LAYERS", False)


# --- typed input -----------------------------------------------------------------------------

@pytest.mark.parametrize("text, last, base, direction, want", [
    ("3,4", None, None, None, (3.0, 4.0)), (" 3 , 4 ", None, None, None, (3.0, 4.0)),
    ("1 0,2", None, None, None, (10.0, 2.0)), ("@3,4", (1, 1), None, None, (4.0, 5.0)),
    ("@3,4", None, None, None, None), ("-1.5e1,.5", None, None, None, (-15.0, 0.5)),
    ("3,4,5", None, None, None, None), ("5<30", None, None, None, (4.330127018922194, 2.4999999999999996)),
    ("@10<90", (1, 1), None, None, (1.0000000000000007, 11.0)), ("10<", None, None, None, None),
    ("10<90", None, None, None, (6.123233995736766e-16, 10.0)),
    ("10", None, (1, 1), (3, 4), (7.0, 9.0)), ("-10", None, (1, 1), (3, 4), (-5.0, -7.0)),
    ("10", None, (1, 1), (0, 0), None), ("10", None, None, (3, 4), None), ("abc", None, None, None, None),
    ("1\t0,2", None, None, None, None), ("@-2,-3", (1, 1), None, None, (-1.0, -2.0)),
    # digits of other scripts are no number, as at a distance prompt
    ("\u0661,\u0662", None, None, None, None), ("@\u0661\u0660<\u0669\u0660", (1, 1), None, None, None),
    ("\u0665", None, (1, 1), (3, 4), None), ("\uff13,\uff14", None, None, None, None),
])
def test_parse_point(text, last, base, direction, want):
    got = C.parse_point(text, last, base, direction)
    if want is None:
        assert got is None
    else:
        assert tuple(got) == want


def test_parse_point_polar_minus():
    assert C.parse_point("10<-90")[1] == -10.0


@pytest.mark.parametrize("text, want", [
    ("10/3", 3.3333333333333335), ("2*pi", 6.283185307179586), ("PI/2", 1.5707963267948966),
    ("2^3", 8.0), ("2^3^2", 512.0), ("-2^2", -4.0), ("(1+2)*3", 9.0), (" 1e3 ", 1000.0),
    ("7//2", 3.0), ("-7//2", -4.0), ("1//0.1", 9.0), ("2pi", 23.141592653589793), ("--5", 5.0),
    ("2^-1", 0.5), ("2**3", 8.0), ("0", 0.0), ("00", 0.0), ("05.5", 5.5), ("05e1", 50.0),
    ("+.5", 0.5), ("5.", 5.0), ("1 + 2 * 3", 7.0), ("\t4 /\t2", 2.0), ("2E3", 2000.0),
])
def test_eval_number(text, want):
    got = C.eval_number(text)
    assert got == want and type(got) is float


@pytest.mark.parametrize("text", [
    "pi*pi", "abc", "1/0", "05", "1,5", "()", "2(3)", "(-8)^(1/3)", "1e400", "10^400", "9^9^9",
    "", "0^-1", "2**", "1e", "2* *3", "7/ /2", "(1", "1)", "__import__('os')", "1==1", "5%2",
    "1e5e5", "(" * 5000 + "1" + ")" * 5000, "2^" * 3000 + "2", "1//0", "1e308*10",
])
def test_eval_number_refuses(text):
    with pytest.raises(ValueError) as err:
        C.eval_number(text)
    assert str(err.value) == text


@pytest.mark.parametrize("text, keywords, want", [
    ("c", ["Close", "Undo"], "Close"), (" U ", ["Close", "Undo"], "Undo"),
    ("clo", ["Close", "Undo"], "Close"), ("CLOSE", ["Close", "Undo"], "Close"),
    ("x", ["Close", "Undo"], None), ("", ["Close", "Undo"], None),
    ("p", ["2P", "3P"], "2P"), ("3p", ["2P", "3P"], "3P"), ("3", ["2P", "3P"], "3P"),
    ("2", ["2P", "3P"], "2P"), ("r", ["Reference"], "Reference"), ("lines", ["lines", "cross"], "lines"),
    ("l", ["lines", "cross"], "lines"), ("c", ["lines", "cross"], "cross"),
    ("d", ["dense", "dots"], "dense"), ("do", ["dense", "dots"], "dots"),
])
def test_match_keyword(text, keywords, want):
    assert C.match_keyword(text, keywords) == want


# --- engine ----------------------------------------------------------------------------------

def test_triangle_with_one_undo_point():
    eng, h = make()
    run(eng, ["l", "0,0", "@10,0", "@0,10", "c"])
    assert geometry(eng) == [L((0, 0), (10, 0)), L((10, 0), (10, 10)), L((10, 10), (0, 0))]
    assert h.kinds().count("before_change") == 1 and h.copies[0]["spaces"]["sheet"] == []
    assert h.calls[-1] == ("command_ended", "LINE", True) and not eng.busy
    assert eng.log[0] == ("cmd", "LINE", {})


def test_callbacks_in_order():
    eng, h = make()
    run(eng, ["l", "0,0", "1,0", "<enter>"])
    assert h.kinds() == ["prompt_changed", "prompt_changed", "before_change", "prompt_changed",
                         "command_ended"]


class TellingHost(Host):
    """A host that is also told of the changes made while a command runs."""

    def show_changes(self):
        self.calls.append(("show_changes", [e["id"] for e in self.eng.entities]))


@pytest.mark.parametrize("steps, told", [
    # each changing step is told before the next prompt, with the document as it is then
    (["tr", "<enter>", ("e", 3, -20, 130), ("e", 4, 120, 130), "<enter>"], [[1, 2, 4], [1, 2, 5]]),
    # a pick that changes nothing tells nothing
    (["tr", "<enter>", ("e", None, 50, 50), "<enter>"], []),
    (["l", "0,0", "1,0", "1,1", "u", "<enter>"], [[1, 2, 3, 4], [1, 2, 3, 4, 5], [1, 2, 3, 4]]),
])
def test_a_host_is_told_of_every_changing_step(steps, told):
    eng, h = make(host=False)
    h = TellingHost()
    eng.ui = h
    h.eng = eng
    for e in [L((0, 0), (0, 200)), L((100, 0), (100, 200)), L((-30, 130), (130, 130))]:
        Doc.add(eng.doc, "sheet", e)
    run(eng, steps)
    assert [c[1] for c in h.calls if c[0] == "show_changes"] == told
    assert h.calls[-1][0] == "command_ended" and h.kinds().count("before_change") == (
        1 if told else 0)
    i = h.kinds().index("show_changes") if told else None
    assert i is None or h.kinds()[i + 1] == "prompt_changed"


def test_trim_cuts_with_what_is_left_of_a_trimmed_edge():
    # the vertical edge is trimmed back below the top line in two picks; the top line
    # then no longer meets it and keeps its left end
    eng, h = make([L((0, 0), (0, 20)), L((-5, 10), (10, 10)), L((-5, 15), (10, 15)),
                   L((-5, 5), (10, 5))])
    run(eng, ["tr", ("k", 1, 2, 3, 4), "<enter>", ("e", 1, 0, 18), ("e", 5, 0, 13),
              ("e", 3, -3, 15), "<enter>"])
    assert ends(eng)[0] == ([0, 0], [0, 10])
    assert last(eng) == "nothing crosses it there: pick a cutting edge that crosses it"
    assert ends(eng)[2] == ([-5, 15], [10, 15])


def test_unknown_command():
    eng, h = make()
    run(eng, ["line", "0,0"])
    prompt = eng.prompt
    assert eng.start("nonsense ") is False
    assert h.calls[-1] == ("message", "Unknown command '{name}'. Type a command such as LINE or L: "
                           "the commands that match show as you type.", {"name": "nonsense"})
    assert eng.prompt is prompt and eng.busy


def test_start_ends_running_command_quietly():
    eng, h = make()
    run(eng, ["line", "0,0"])
    eng.start("circle")
    assert "*Cancel*" not in h.messages()
    assert ("command_ended", "LINE", False) in h.calls and eng.last_command == "CIRCLE"


def test_command_failing_in_first_step():
    eng, h = make()
    eng.selection = [99]
    assert eng.start("erase") is True
    assert not eng.busy and h.messages() == ["Nothing selected"]
    assert h.calls[-1] == ("command_ended", "ERASE", False)


def test_enter_repeats_last_command():
    eng, h = make()
    eng.enter()
    assert not eng.busy
    run(eng, ["po", "1,1", "<enter>", "", "2,2", "<enter>"])
    assert [e["p"] for e in eng.entities] == [[1.0, 1.0], [2.0, 2.0]]
    run(eng, ["<enter>"])
    assert eng.name == "POINT"


def test_keyword_beats_point_and_bad_input_messages():
    eng, h = make()
    run(eng, ["l", "0,0", "1,0", "1,1", "abc"])
    assert h.messages()[-1] == "Type a point as x,y or @dx,dy or @distance<angle, or a keyword"
    run(eng, ["cl"])
    assert len(eng.entities) == 3 and not eng.busy
    run(eng, ["polygon", "lots"])
    assert h.messages()[-1] == "Type a number" and eng.busy
    run(eng, ["<esc>", "move", "5,5"])
    assert h.messages()[-1] == "Click in the drawing, or press Enter"


def test_text_prompt_trims_and_empty_is_enter():
    eng, h = make()
    run(eng, ["leader", "0,0", "5,5", "<enter>"])
    run(eng, ["   "])
    assert eng.busy
    run(eng, ["  hi there  "])
    assert eng.entities[-1]["text"] == "hi there"


def test_select_prompt_picks():
    eng, h = make(drawing())
    Doc.layer(eng.doc, "Hidden")["locked"] = True
    eng.entities[6]["layer"] = "Hidden"
    run(eng, ["erase", ("k", 5, 3, 5), ("k", 7, 99)])
    assert eng.picking == [5, 3]
    eng.add_picks([3], remove=True)
    assert eng.picking == [5]
    eng.enter()
    assert [e["id"] for e in eng.entities] == [1, 2, 3, 4, 6, 7, 8, 9]


def test_distance_and_angle_clicks():
    eng, h = make([L((0, 0), (10, 0))])
    got = []

    def cmd(e):
        got.append((yield Prompt("distance", "d", base=[0, 0])))
        got.append((yield Prompt("distance", "d")))
        got.append((yield Prompt("angle", "a", base=[0, 0])))
        got.append((yield Prompt("angle", "a")))

    C.REGISTRY["ZZPROBE"] = (cmd, "", "")
    try:
        eng.start("zzprobe")
        eng.input_point([3, 4])
        eng.input_point([1, 1])
        assert eng.prompt.kind == "point_for_distance" and eng.prompt.text == "Second point"
        eng.input_point([4, 5])
        eng.input_point([0, -2])
        eng.input_point([1, 1])
        assert eng.prompt.kind == "angle"
        eng.input_text("3*4")
    finally:
        del C.REGISTRY["ZZPROBE"]
    assert got == [5.0, 5.0, -90.0, 12.0]


def test_entity_prompt_messages():
    eng, h = make(drawing())
    run(eng, ["dimradius", ("e", None, 0, 0)])
    assert h.messages()[-1] == "Nothing there: click on a line, an arc or a circle"
    run(eng, [("e", 1, 5, 0)])
    assert h.calls[-1] == ("message", "That is a {kind}: pick one of {kinds}",
                           {"kind": "line", "kinds": "circle, arc"})
    n = len(h.messages())
    run(eng, [("e", 99, 5, 0)])
    # an id the drawing no longer has is a pick of nothing, and says so
    assert eng.prompt.kind == "entity" and len(h.messages()) == n + 1
    assert h.messages()[-1] == "Nothing there: click on a line, an arc or a circle"


def test_escape():
    eng, h = make(drawing())
    eng.add_picks([1, 2])
    assert eng.selection == [1, 2]
    eng.escape()
    assert eng.selection == [] and h.calls[-1] == ("prompt_changed",) and h.messages() == []
    run(eng, ["po", "1,1", "2,2", "<esc>"])
    assert h.messages() == ["*Cancel*"] and h.calls[-1] == ("command_ended", "POINT", True)
    assert len(eng.entities) == 11


def test_preview_errors_give_nothing():
    eng, h = make()
    run(eng, ["arc", "0,0", "1,1"])
    assert eng.preview([2, 2]) == [] and len(eng.preview([2, 0])) == 1
    assert Engine(None).preview([0, 0]) == []


def test_action_without_ui_gets_none():
    eng = Engine(None)
    run(eng, ["mtext", "0,0"])
    assert not eng.busy and eng.entities == []


def test_other_errors_reach_the_caller_and_end_at_next_answer():
    eng, h = make()

    def cmd(e):
        yield Prompt("point", "p")
        raise RuntimeError("boom")

    C.REGISTRY["ZZBOOM"] = (cmd, "", "")
    try:
        eng.start("zzboom")
        with pytest.raises(RuntimeError):
            eng.input_point([0, 0])
        assert eng.busy
        eng.input_point([0, 0])
        assert not eng.busy
    finally:
        del C.REGISTRY["ZZBOOM"]


# --- document changes ------------------------------------------------------------------------

def test_document_operations():
    eng, h = make([L((0, 0), (i, 0), colour=i) for i in range(1, 6)])
    eng._changed = False
    rec = {"type": "point", "p": [0, 0], "id": 77}
    stored = eng.add(rec)
    assert rec["id"] == 77 and stored["id"] == 6 and stored["layer"] == "0"
    out = eng.replace(3, [L((0, 0), (1, 1)), L((1, 1), (2, 2), layer="X", colour=9)])
    assert [e["id"] for e in eng.entities] == [1, 2, 7, 8, 4, 5, 6]
    assert out[0]["colour"] == 3 and out[1]["colour"] == 9 and out[1]["layer"] == "X"
    assert eng.replace(4, []) == [] and eng.find(4) is None
    eng.update(1, {"type": "point", "p": [5, 5]})
    assert eng.entities[0] == {"type": "point", "p": [5, 5], "id": 1}
    eng.remove([])
    assert h.kinds().count("before_change") == 1
    assert eng.replace(99, [L((0, 0), (1, 0))])[0]["layer"] == "0"
    d = Doc.new_doc()
    del d["spaces"]["model"]
    e2 = Engine(d, space="model")
    assert e2.entities == [] and d["spaces"]["model"] == []


# --- selection -------------------------------------------------------------------------------

def test_selection_before_command():
    eng, h = make(drawing())
    eng.selection = [3, 5]
    run(eng, ["move", "0,0", "1,0"])
    assert eng.selection == [] and eng.find(3)["c"] == [31.0, 0.0] and eng.find(5)["c"] == [31.0, 30.0]
    eng.selection = [99]
    run(eng, ["move"])
    assert h.messages()[-1] == "Nothing selected" and eng.selection == []
    eng.selection = [4, 99]
    run(eng, ["erase"])
    assert eng.find(4) is None
    run(eng, ["move", ("k", 7), ("k", 2), "<enter>"])
    assert eng.prompt.text == "Base point"
    eng.selection = [1]
    run(eng, ["<esc>", "line", "0,0", "<esc>"])
    assert eng.selection == [1]


def test_hatch_select_text():
    eng, h = make(drawing())
    run(eng, ["hatch", "select"])
    assert eng.prompt.text == "Select closed outlines" and eng.prompt.kind == "select"


# --- sessions --------------------------------------------------------------------------------

def last(eng):
    """The last message of the engine's log."""
    return [m[1] for m in eng.log if m[0] == "msg"][-1]


def ends(eng):
    return [(e["p1"], e["p2"]) for e in eng.entities if e["type"] == "line"]


SESSIONS = [
    # LINE, PLINE
    ("line-undo", [], ["l", "0,0", "10,0", "u"],
     lambda eng, h: eng.entities == [] and eng.prompt.keywords == [] and list(eng.last_point) == [0, 0]
     and list(eng.prompt.base) == [0, 0]),
    ("line-tiny-step", [], ["l", "0,0", "1,0", "1,0", "<enter>"],
     lambda eng, h: len(eng.entities) == 1),
    ("line-close-zero", [], ["l", "0,0", "1,0", "0,1", "0,0", "c"],
     lambda eng, h: len(eng.entities) == 4 and ends(eng)[-1] == ([0.0, 0.0], [0.0, 0.0])),
    ("line-enter-first", [], ["l", "<enter>"], lambda eng, h: eng.busy and eng.entities == []),
    ("pline", [], ["pl", "0,0", "10,0", "10,10", "<enter>"],
     lambda eng, h: geometry(eng) == [{"type": "pline", "pts": [[0, 0], [10, 0], [10, 10]],
                                       "closed": False}] and eng.entities[0]["id"] == 1),
    ("pline-close", [], ["pl", "0,0", "10,0", "10,10", "c"],
     lambda eng, h: eng.entities[0]["closed"] is True and len(eng.entities[0]["pts"]) == 3),
    ("pline-undo-new-id", [], ["pl", "0,0", "10,0", "u", "5,5", "<enter>"],
     lambda eng, h: [e["id"] for e in eng.entities] == [2] and eng.entities[0]["pts"] == [[0, 0], [5, 5]]),
    ("pline-repeat", [], ["pl", "0,0", "1,1", "1,1", "<enter>"],
     lambda eng, h: eng.entities[0]["pts"] == [[0, 0], [1, 1], [1, 1]]),
    ("pline-one-point", [], ["pl", "0,0", "<enter>"], lambda eng, h: eng.entities == []),
    # CIRCLE
    ("circle", [], ["c", "0,0", "5"], lambda eng, h: geometry(eng) == [{"type": "circle", "c": [0, 0], "r": 5.0}]),
    ("circle-diameter", [], ["c", "0,0", "d", "10"], lambda eng, h: eng.entities[0]["r"] == 5.0),
    ("circle-diameter-click", [], ["c", "0,0", "d", ("p", 10, 0)], lambda eng, h: eng.entities[0]["r"] == 5.0),
    ("circle-zero", [], ["c", "0,0", "0"], lambda eng, h: eng.entities == []
     and last(eng) == "The radius must be greater than zero"),
    ("circle-negative", [], ["c", "0,0", "-3"], lambda eng, h: eng.entities == []),
    ("circle-click-centre", [], ["c", "0,0", ("p", 0, 0)], lambda eng, h: eng.entities == []),
    ("circle-2p", [], ["c", "2p", "0,0", "4,0"],
     lambda eng, h: geometry(eng) == [{"type": "circle", "c": [2, 0], "r": 2.0}]),
    ("circle-2p-same", [], ["c", "2p", "1,1", "1,1"], lambda eng, h: eng.entities[0]["r"] == 0.0),
    ("circle-3p", [], ["c", "3p", "0,0", "2,0", "1,1"],
     lambda eng, h: close(eng.entities[0]["c"], [1, 0]) and abs(eng.entities[0]["r"] - 1) < 1e-12),
    ("circle-3p-line", [], ["c", "3p", "0,0", "1,1", "2,2"],
     lambda eng, h: eng.entities == [] and last(eng) == "the three points lie on a line"),
    # ARC
    ("arc-centre", [], ["a", "c", "0,0", "5,0", "0,10"],
     lambda eng, h: geometry(eng) == [{"type": "arc", "c": [0, 0], "r": 5.0, "a0": 0.0, "a1": 90.0}]),
    ("arc-centre-back", [], ["a", "c", "0,0", "0,5", "10,0"],
     lambda eng, h: (eng.entities[0]["a0"], eng.entities[0]["a1"]) == (90.0, 0.0)),
    ("arc-3p", [], ["a", "1,0", "0,1", "-1,0"],
     lambda eng, h: close([eng.entities[0]["a0"], eng.entities[0]["a1"], eng.entities[0]["r"]], [0, 180, 1])),
    ("arc-3p-cw", [], ["a", "-1,0", "0,1", "1,0"],
     lambda eng, h: close([eng.entities[0]["a0"], eng.entities[0]["a1"]], [0, 180])),
    # RECTANG, POLYGON
    ("rect", [], ["rec", "5,5", "@20,10"],
     lambda eng, h: geometry(eng) == [{"type": "pline", "closed": True,
                                       "pts": [[5, 5], [25, 5], [25, 15], [5, 15]]}]),
    ("rect-cw", [], ["rec", "5,5", "@-20,10"],
     lambda eng, h: eng.entities[0]["pts"] == [[5, 5], [-15, 5], [-15, 15], [5, 15]]),
    ("rect-flat", [], ["rec", "5,5", "5,9"],
     lambda eng, h: eng.entities == [] and last(eng) == "The rectangle has no width or no height"),
    ("polygon-default", [], ["pol", "<enter>", "0,0", "10,0"], lambda eng, h: len(eng.entities[0]["pts"]) == 6),
    ("polygon-4", [], ["pol", "4", "0,0", "10,0"],
     lambda eng, h: close(eng.entities[0]["pts"], [[10, 0], [0, 10], [-10, 0], [0, -10]], 1e-12)),
    ("polygon-half-even", [], ["pol", "4.5", "0,0", "10,0"], lambda eng, h: len(eng.entities[0]["pts"]) == 4),
    ("polygon-5.5", [], ["pol", "5.5", "0,0", "10,0"], lambda eng, h: len(eng.entities[0]["pts"]) == 6),
    ("polygon-too-few", [], ["pol", "2.4"],
     lambda eng, h: last(eng) == "A polygon has from 3 to 1024 sides" and eng.settings["polygon_n"] == 6),
    ("polygon-1025", [], ["pol", "1025"], lambda eng, h: eng.settings["polygon_n"] == 6 and not eng.busy),
    ("polygon-1024", [], ["pol", "1024", "0,0", "1,0"], lambda eng, h: len(eng.entities[0]["pts"]) == 1024),
    ("polygon-remembered", [], ["pol", "8", "<esc>", "pol"],
     lambda eng, h: eng.prompt.default == 8 and eng.prompt.values == {"n": 8}),
    # ELLIPSE, SPLINE, POINT
    ("ellipse", [], ["el", "0,0", "10,0", "3,4"],
     lambda eng, h: geometry(eng) == [{"type": "ellipse", "c": [0, 0], "major": [10, 0], "ratio": 0.4}]),
    ("ellipse-swap", [], ["el", "0,0", "10,0", "0,20"],
     lambda eng, h: eng.entities[0]["major"] == [-0.0, 20.0] and eng.entities[0]["ratio"] == 0.5),
    ("ellipse-flat", [], ["el", "0,0", "10,0", "5,0"], lambda eng, h: eng.entities[0]["ratio"] == 1e-6),
    ("ellipse-round", [], ["el", "0,0", "10,0", "0,10"],
     lambda eng, h: eng.entities[0]["ratio"] == 1.0 and eng.entities[0]["major"] == [10, 0]),
    ("spline", [], ["spl", "0,0", "10,5", "20,0", "<enter>"],
     lambda eng, h: geometry(eng) == [{"type": "spline", "pts": [[0, 0], [10, 5], [20, 0]], "closed": False}]),
    ("spline-close", [], ["spl", "0,0", "10,5", "20,0", "c"], lambda eng, h: eng.entities[0]["closed"] is True),
    ("spline-two-close", [], ["spl", "0,0", "10,5", "c"], lambda eng, h: eng.entities[0]["closed"] is False),
    ("spline-one", [], ["spl", "0,0", "<enter>"],
     lambda eng, h: last(eng) == "A spline needs two points or more" and eng.entities == []),
    ("point", [], ["po", "1,1", "2,2", "3,3", "<enter>"],
     lambda eng, h: [e["p"] for e in eng.entities] == [[1, 1], [2, 2], [3, 3]]),
    # TEXT, MTEXT
    ("text", [], ["dt", "1,2", "<enter>", "<enter>", "Hello"],
     lambda eng, h: eng.entities[0] == {"type": "text", "p": [1.0, 2.0], "text": "Hello", "h": 3.5,
                                        "angle": 0.0, "align": "left", "layer": "Text", "id": 1}),
    ("text-centre", [], ["dt", "c", "1,2", "5", "90", "Hi", "dt"],
     lambda eng, h: eng.entities[0]["align"] == "center" and eng.entities[0]["h"] == 5.0
     and eng.entities[0]["angle"] == 90.0 and eng.prompt.values == {} and eng.settings["text_h"] == 5.0),
    ("text-right", [], ["dt", "r", "3,3", "<enter>", "<enter>", "x"], lambda eng, h: eng.entities[0]["align"] == "right"),
    ("text-cancel", [], ["dt", "0,0", "7", "30", "<esc>"],
     lambda eng, h: eng.entities == [] and eng.settings["text_h"] == 7.0 and eng.settings["text_angle"] == 30.0),
    # DIMENSIONS
    ("dimlinear-h", [], ["dli", "0,0", "30,20", "10,50"],
     lambda eng, h: eng.entities[0]["dir"] == "h"),
    ("dimlinear-v", [], ["dli", "0,0", "30,20", "60,10"], lambda eng, h: eng.entities[0]["dir"] == "v"),
    ("dimlinear-both", [], ["dli", "0,0", "30,20", "15,10"], lambda eng, h: eng.entities[0]["dir"] == "h"),
    ("dimlinear-text", [], ["dli", "0,0", "30,0", "t", "A <> B", "10,5"],
     lambda eng, h: eng.entities[0]["text"] == "A <> B"),
    ("dimlinear-text-empty", [], ["dli", "0,0", "30,0", "t", "", ""],
     lambda eng, h: eng.prompt.text == "Dimension text (<> is the measured value)"),
    ("dimlinear-record", [], ["dli", "0,0", "30,0", "10,5"],
     lambda eng, h: list(eng.entities[0].items()) == [
         ("kind", "linear"), ("p1", [0.0, 0.0]), ("p2", [30.0, 0.0]), ("pos", [10.0, 5.0]),
         ("dir", "h"), ("type", "dim"), ("layer", "Dimensions"), ("style", {}), ("id", 1)]),
    ("dimaligned", [], ["dal", "0,0", "30,40", "0,50"],
     lambda eng, h: eng.entities[0]["dir"] == "aligned" and "Text" not in (eng.prompt.keywords if eng.prompt else [])),
    ("dimangular", [L((0, 0), (10, 0)), L((0, 0), (10, 10))], ["dan", ("e", 1, 8, 0), ("e", 2, 7, 7), "10,3"],
     lambda eng, h: close(eng.entities[2]["c"], [0, 0]) and close(eng.entities[2]["p1"], [8, 0])
     and close(eng.entities[2]["p2"], [7, 7])),
    ("dimangular-parallel", [L((0, 0), (10, 0)), L((0, 1), (10, 1))], ["dan", ("e", 1, 5, 0), ("e", 2, 5, 1)],
     lambda eng, h: last(eng) == "The lines are parallel" and len(eng.entities) == 2),
    ("dimangular-same", [L((0, 0), (10, 0))], ["dan", ("e", 1, 5, 0), ("e", 1, 6, 0)],
     lambda eng, h: last(eng) == "The lines are parallel"),
    ("dimradius", [{"type": "circle", "c": [5, 5], "r": 3}], ["dra", ("e", 1, 8, 5), "10,10"],
     lambda eng, h: eng.entities[1]["kind"] == "radius" and eng.entities[1]["r"] == 3.0
     and eng.entities[1]["c"] == [5, 5] and eng.entities[1]["c"] is not eng.entities[0]["c"]),
    ("dimdiameter-arc", [{"type": "arc", "c": [5, 5], "r": 3, "a0": 0, "a1": 90}], ["ddi", ("e", 1, 8, 5), "10,10"],
     lambda eng, h: eng.entities[1]["kind"] == "diameter" and "a0" not in eng.entities[1]),
    ("leader", [], ["le", "0,0", "10,10", "<enter>", "<>"],
     lambda eng, h: eng.entities[0] == {"type": "leader", "pts": [[0, 0], [10, 10]], "text": "<>",
                                        "layer": "Dimensions", "id": 1}),
    ("leader-enter-too-soon", [], ["le", "0,0", "<enter>"], lambda eng, h: eng.prompt.kind == "point"),
    ("leader-three", [], ["le", "0,0", "5,5", "10,5"], lambda eng, h: eng.prompt.kind == "text"),
    ("leader-empty", [], ["le", "0,0", "5,5", "10,5", ""], lambda eng, h: eng.busy),
    # HATCH
    ("hatch-circle", [{"type": "circle", "c": [0, 0], "r": 5}], ["h", "1,1"],
     lambda eng, h: len(eng.entities[1]["loops"]) == 1 and len(eng.entities[1]["loops"][0]) == 73
     and close(eng.entities[1]["loops"][0][0], [5, 0]) and eng.entities[1]["layer"] == "Hatching"
     and list(eng.entities[1])[:5] == ["type", "loops", "pattern", "scale", "angle"]),
    ("hatch-lines", [L((0, 0), (10, 0)), L((0, 5), (10, 5)), L((10, 0), (10, 5)), L((0, 5), (0, 0))],
     ["h", "5,2"], lambda eng, h: sorted(map(tuple, eng.entities[4]["loops"][0])) ==
     [(0, 0), (0, 5), (10, 0), (10, 5)]),
    ("hatch-gap", [L((0, 0), (10, 0)), L((0, 5), (10, 5)), L((10, 0), (10, 5)), L((0, 5), (0, 1e-5))],
     ["h", "5,2"], lambda eng, h: last(eng) == "No closed outline round that point"),
    ("hatch-ring", [{"type": "circle", "c": [0, 0], "r": 5}, {"type": "circle", "c": [0, 0], "r": 2}],
     ["h", "3,0"], lambda eng, h: [len(lp) for lp in eng.entities[2]["loops"]] == [73, 73]),
    ("hatch-inner", [{"type": "circle", "c": [0, 0], "r": 5}, {"type": "circle", "c": [0, 0], "r": 2}],
     ["h", "1,0"], lambda eng, h: len(eng.entities[2]["loops"]) == 1
     and close(eng.entities[2]["loops"][0][0], [2, 0])),
    ("hatch-pattern", [{"type": "circle", "c": [0, 0], "r": 5}], ["h", "p", "cross", "1,1", "h"],
     lambda eng, h: eng.entities[1]["pattern"] == "cross" and eng.prompt.values == {"pattern": "cross"}),
    ("hatch-scale", [{"type": "circle", "c": [0, 0], "r": 5}], ["h", "s", "2.5", "1,1"],
     lambda eng, h: eng.entities[1]["scale"] == 2.5 and eng.entities[1]["angle"] == 0.0),
    ("hatch-scale-zero", [], ["h", "s", "0"],
     lambda eng, h: last(eng) == "The pattern scale must be greater than zero"
     and eng.settings["hatch_scale"] == 1.0),
    ("hatch-select", [{"type": "circle", "c": [0, 0], "r": 5}, L((0, 0), (1, 1))],
     ["h", "se", ("k", 1, 2), "<enter>"], lambda eng, h: len(eng.entities[2]["loops"]) == 1),
    ("hatch-select-lines", [L((0, 0), (1, 1))], ["h", "se", ("k", 1), "<enter>"],
     lambda eng, h: last(eng) == "No closed outline round that point"),
    # MOVE, COPY
    ("move", [L((0, 0), (10, 0)), {"type": "circle", "c": [5, 5], "r": 2}], ["m", ("k", 1, 2), "<enter>", "0,0", "3,4"],
     lambda eng, h: eng.entities == [{**L((3, 4), (13, 4)), "layer": "0", "id": 1},
                                     {"type": "circle", "c": [8.0, 9.0], "r": 2, "layer": "0", "id": 2}]),
    ("move-direct", [L((0, 0), (10, 0))], ["m", ("k", 1), "<enter>", "1,1", ("t", "10", (5, 1))],
     lambda eng, h: eng.entities[0]["p1"] == [10.0, 0.0]),
    ("move-relative", [L((0, 0), (10, 0))], ["m", ("k", 1), "<enter>", "2,3", "@5,0"],
     lambda eng, h: eng.entities[0]["p1"] == [5.0, 0.0]),
    ("copy", [L((0, 0), (1, 0))], ["co", ("k", 1), "<enter>", "0,0", "10,0", "0,10", "<enter>"],
     lambda eng, h: ends(eng) == [([0, 0], [1, 0]), ([10, 0], [11, 0]), ([0, 10], [1, 10])]
     and [e["id"] for e in eng.entities] == [1, 2, 3]),
    # ROTATE, SCALE
    ("rotate", [L((1, 0), (2, 0))], ["ro", ("k", 1), "<enter>", "0,0", "90"],
     lambda eng, h: close(eng.entities[0]["p1"], [0, 1]) and eng.entities[0]["id"] == 1),
    ("rotate-copy", [L((1, 0), (2, 0))], ["ro", ("k", 1), "<enter>", "0,0", "c", "90"],
     lambda eng, h: len(eng.entities) == 2 and eng.entities[0]["p1"] == [1, 0]),
    ("rotate-reference", [L((1, 0), (2, 0))], ["ro", ("k", 1), "<enter>", "0,0", "r", "30", "120"],
     lambda eng, h: close(eng.entities[0]["p2"], [0, 2])),
    ("rotate-click", [L((1, 0), (2, 0))], ["ro", ("k", 1), "<enter>", "0,0", ("p", -1, -1)],
     lambda eng, h: close(eng.entities[0]["p1"], [math.cos(math.radians(-135)), math.sin(math.radians(-135))])),
    ("scale", [{"type": "circle", "c": [1, 1], "r": 1}], ["sc", ("k", 1), "<enter>", "0,0", "2"],
     lambda eng, h: eng.entities[0]["c"] == [2, 2] and eng.entities[0]["r"] == 2),
    ("scale-reference", [{"type": "circle", "c": [1, 1], "r": 1}], ["sc", ("k", 1), "<enter>", "0,0", "r", "4", "2"],
     lambda eng, h: eng.entities[0]["r"] == 0.5),
    ("scale-zero", [{"type": "circle", "c": [1, 1], "r": 1}], ["sc", ("k", 1), "<enter>", "0,0", "0"],
     lambda eng, h: last(eng) == "The scale factor must be greater than zero" and eng.entities[0]["r"] == 1),
    ("scale-reference-zero", [{"type": "circle", "c": [1, 1], "r": 1}],
     ["sc", ("k", 1), "<enter>", "0,0", "r", "0"],
     lambda eng, h: last(eng) == "The reference length must be greater than zero"
     and not eng.busy and (h is None or h.kinds().count("before_change") == 0)),
    ("scale-new-zero", [{"type": "circle", "c": [1, 1], "r": 1}],
     ["sc", ("k", 1), "<enter>", "0,0", "r", "4", "0"],
     lambda eng, h: last(eng) == "The scale factor must be greater than zero"),
    # MIRROR, OFFSET
    ("mirror", [L((1, 1), (2, 1))], ["mi", ("k", 1), "<enter>", "0,0", "0,1", "n"],
     lambda eng, h: ends(eng) == [([1, 1], [2, 1]), ([-1, 1], [-2, 1])] and eng.entities[1]["id"] == 2),
    ("mirror-erase", [L((1, 1), (2, 1))], ["mi", ("k", 1), "<enter>", "0,0", "0,1", "y"],
     lambda eng, h: ends(eng) == [([-1, 1], [-2, 1])] and eng.entities[0]["id"] == 1),
    ("mirror-enter-no", [L((1, 1), (2, 1))], ["mi", ("k", 1), "<enter>", "0,0", "0,1", "<enter>"],
     lambda eng, h: len(eng.entities) == 2),
    ("mirror-same-points", [L((1, 1), (2, 1))], ["mi", ("k", 1), "<enter>", "3,3", "3,3"],
     lambda eng, h: last(eng) == "The two points of the mirror line must differ"
     and not eng.busy and len(eng.entities) == 1),
    ("offset", [L((0, 0), (10, 0))], ["o", "5", ("e", 1, 5, 0), "3,-7", "<enter>"],
     lambda eng, h: ends(eng)[1] == ([0, -5], [10, -5]) and eng.settings["offset"] == 5.0),
    ("offset-remembered", [L((0, 0), (10, 0))], ["o", "2.5", "<enter>", "o"],
     lambda eng, h: eng.prompt.default == 2.5 and eng.prompt.values == {"d": 2.5}),
    ("offset-inside", [{"type": "circle", "c": [0, 0], "r": 10}], ["o", "10", ("e", 1, 10, 0), "1,0"],
     lambda eng, h: last(eng) == "the offset would leave no radius" and len(eng.entities) == 1),
    ("offset-negative", [L((0, 0), (10, 0))], ["o", "-1", ("e", 1, 5, 0), "1,1"],
     lambda eng, h: last(eng) == "the offset distance must be greater than zero"
     and eng.settings["offset"] == -1.0),
    # TRIM, EXTEND
    ("trim-all", [L((0, 0), (10, 0)), L((2, -1), (2, 1)), L((8, -1), (8, 1))],
     ["tr", "<enter>", ("e", 1, 5, 0), "<enter>"],
     lambda eng, h: [e["id"] for e in eng.entities] == [4, 5, 2, 3] and ends(eng)[:2] ==
     [([0, 0], [2, 0]), ([8, 0], [10, 0])]),
    ("trim-nothing", [L((0, 0), (10, 0))], ["tr", "<enter>", ("e", 1, 5, 0)],
     lambda eng, h: last(eng) == "nothing crosses it there: pick a cutting edge that crosses it"
     and eng.busy),
    ("trim-circle-once", [{"type": "circle", "c": [0, 0], "r": 5}, L((0, 0), (10, 0))],
     ["tr", "<enter>", ("e", 1, -5, 0)], lambda eng, h: last(eng) == "a circle needs two cutting edges across it"),
    ("trim-edges", [L((0, 0), (10, 0)), L((2, -1), (2, 1)), L((8, -1), (8, 1))],
     ["tr", ("k", 2), "<enter>", ("e", 1, 5, 0), ("e", 2, 2, 0.5), "<enter>"],
     lambda eng, h: ends(eng)[0] == ([0, 0], [2, 0]) and (h is None or h.kinds().count("before_change") == 1)),
    ("extend", [L((0, 0), (10, 0)), L((15, -5), (15, 5))], ["ex", "<enter>", ("e", 1, 9, 0), "<enter>"],
     lambda eng, h: eng.entities[0]["p2"] == [15.0, 0.0] and eng.entities[0]["id"] == 1),
    ("extend-closed", [{"type": "pline", "pts": [[0, 0], [1, 0], [1, 1]], "closed": True}, L((5, -5), (5, 5))],
     ["ex", "<enter>", ("e", 1, 1, 0.5)], lambda eng, h: last(eng) == "a pline cannot be extended"),
    ("extend-snapshot", [L((0, 0), (4, 0)), L((6, -5), (6, 5)), L((10, -1), (10, 1))],
     ["ex", ("k", 2, 3), "<enter>", ("e", 2, 6, 5), ("e", 1, 3, 0), "<enter>"],
     lambda eng, h: eng.entities[0]["p2"] == [6.0, 0.0]),
    # FILLET, CHAMFER
    ("fillet-sharp", [L((0, 0), (10, 0)), L((1, 1), (1, 10))], ["f", ("e", 1, 5, 0), ("e", 2, 1, 5)],
     lambda eng, h: eng.entities[0]["p2"] == [1.0, 0.0] and eng.entities[1]["p2"] == [1.0, 0.0]
     and len(eng.entities) == 2),
    ("fillet-radius", [L((0, 0), (10, 0)), L((0, 0), (0, 10))], ["f", "r", "2", ("e", 1, 5, 0), ("e", 2, 0, 5), "f"],
     lambda eng, h: eng.entities[2]["type"] == "arc" and eng.entities[2]["id"] == 3
     and eng.prompt.values == {"r": 2.0}),
    ("fillet-same", [L((0, 0), (10, 0))], ["f", ("e", 1, 5, 0), ("e", 1, 6, 0)],
     lambda eng, h: last(eng) == "Pick two different lines"),
    ("chamfer", [L((0, 0), (10, 0)), L((0, 0), (0, 10))], ["cha", "d", "3", "<enter>", ("e", 1, 5, 0), ("e", 2, 0, 5)],
     lambda eng, h: ends(eng)[2] == ([3, 0], [0, 3]) and eng.settings["chamfer_d2"] == 3.0),
    ("chamfer-same", [L((0, 0), (10, 0))], ["cha", ("e", 1, 5, 0), ("e", 1, 6, 0)],
     lambda eng, h: last(eng) == "the lines are parallel"),
    # ERASE, EXPLODE, BREAK, JOIN
    ("erase-delete", [L((0, 0), (1, 0))], ["DELETE", ("k", 1), "<enter>"], lambda eng, h: eng.entities == []),
    ("explode", [L((0, 0), (1, 0)), {"type": "pline", "pts": [[0, 0], [1, 0], [1, 1]], "closed": False,
                                      "colour": 3}, L((5, 5), (6, 6))],
     ["x", ("k", 1, 2), "<enter>"],
     lambda eng, h: [e["type"] for e in eng.entities] == ["line", "line", "line", "line"]
     and eng.entities[1]["colour"] == 3 and [e["id"] for e in eng.entities] == [1, 4, 5, 3]),
    # several at once: each in its place, new ids in the order picked
    ("explode-several", [{"type": "pline", "pts": [[0, 0], [1, 0], [1, 1]]}, L((5, 5), (6, 6)),
                         {"type": "pline", "pts": [[2, 0], [3, 0], [3, 1]], "layer": "Hidden"}],
     ["x", ("k", 3, 1), "<enter>"],
     lambda eng, h: [(e["id"], e["p1"][0], e["layer"]) for e in eng.entities]
     == [(6, 0, "0"), (7, 1, "0"), (2, 5, "0"), (4, 2, "Hidden"), (5, 3, "Hidden")]),
    ("explode-none", [L((0, 0), (1, 0))], ["x", ("k", 1), "<enter>"],
     lambda eng, h: last(eng) == "None of those can be exploded"),
    ("break-split", [L((0, 0), (10, 0))], ["br", ("e", 1, 4, 0), "<enter>"],
     lambda eng, h: ends(eng) == [([0, 0], [4, 0]), ([4, 0], [10, 0])]),
    ("break-off", [L((0, 0), (10, 0))], ["br", ("e", 1, 7, 1), "3,-1"],
     lambda eng, h: ends(eng) == [([0, 0], [3, 0]), ([7, 0], [10, 0])]),
    ("break-circle-enter", [{"type": "circle", "c": [0, 0], "r": 5}], ["br", ("e", 1, 5, 0), "<enter>"],
     lambda eng, h: last(eng) == "a circle is broken between two points"),
    ("join", [L((0, 0), (10, 0)), L((10, 0), (10, 10)), {"type": "circle", "c": [0, 0], "r": 1}],
     ["j", ("k", 1, 2, 3), "<enter>"],
     lambda eng, h: [e["type"] for e in eng.entities] == ["pline", "circle"] and eng.entities[1]["id"] == 5),
    ("join-nothing", [L((0, 0), (10, 0))], ["j", ("k", 1), "<enter>"],
     lambda eng, h: last(eng) == "Nothing to join: the objects must meet end to end"),
    # STRETCH, ARRAY, MATCHPROP
    ("stretch", [L((0, 0), (10, 0)), L((20, 20), (30, 30))], ["s", "12,-1", "8,1", "0,0", "2,0"],
     lambda eng, h: ends(eng) == [([0, 0], [12.0, 0.0]), ([20, 20], [30, 30])]),
    ("stretch-empty", [L((0, 0), (10, 0))], ["s", "50,50", "60,60"],
     lambda eng, h: last(eng) == "Nothing in that window"),
    ("array-default", [L((0, 0), (1, 0))], ["ar", ("k", 1), "<enter>", "<enter>", "<enter>", "<enter>", "<enter>"],
     lambda eng, h: ends(eng) == [([0, 0], [1, 0]), ([10, 0], [11, 0]), ([20, 0], [21, 0])]),
    ("array-rows", [L((0, 0), (1, 0))], ["ar", ("k", 1), "<enter>", "r", "3", "1", "<enter>"],
     lambda eng, h: [e["p1"][1] for e in eng.entities] == [0, 10, 20]),
    ("array-polar", [L((1, 0), (2, 0))], ["ar", ("k", 1), "<enter>", "p", "0,0", "4", "90"],
     lambda eng, h: len(eng.entities) == 4 and close(eng.entities[3]["p1"], [0, 1])),
    ("array-polar-zero", [L((1, 0), (2, 0))], ["ar", ("k", 1), "<enter>", "p", "0,0", "0", "<enter>"],
     lambda eng, h: len(eng.entities) == 1 and not eng.busy),
    ("array-too-big", [L((1, 0), (2, 0))], ["ar", ("k", 1), "<enter>", "r", "1000", "1000", "1", "1"],
     lambda eng, h: len(eng.entities) == 1 and (h is None or h.kinds().count("before_change") == 0)
     and "100000" in last(eng)),
    ("array-polar-too-big", [L((1, 0), (2, 0))], ["ar", ("k", 1), "<enter>", "p", "0,0", "1e9", "<enter>"],
     lambda eng, h: len(eng.entities) == 1 and not eng.busy),
    ("matchprop", [L((0, 0), (1, 0), layer="A", colour="bylayer"), L((0, 1), (1, 1), linetype="Dashed")],
     ["ma", ("e", 1, 0, 0), ("e", 2, 0, 1), "<enter>"],
     lambda eng, h: eng.entities[1] == {**L((0, 1), (1, 1)), "layer": "A", "colour": "bylayer", "id": 2}),
    # DIST, AREA, ID
    ("dist", [], ["di", "0,0", "3,4"],
     lambda eng, h: eng.log[-1] == ("msg", "Distance {d}, angle {a}°, Δx {dx}, Δy {dy}",
                                    {"d": "5", "a": "53.13", "dx": "3", "dy": "4"})
     and (h is None or h.calls[-2] == ("message", eng.log[-1][1], eng.log[-1][2]))),
    ("dist-down", [], ["di", "0,0", "0,-2"], lambda eng, h: eng.log[-1][2]["a"] == "-90"),
    ("dist-same", [], ["di", "1,1", "1,1"], lambda eng, h: eng.log[-1][2] == {"d": "0", "a": "0", "dx": "0", "dy": "0"}),
    ("area", [], ["aa", "0,0", "10,0", "10,5", "<enter>"],
     lambda eng, h: eng.log[-1][1:] == ("Area {a}, perimeter {p}", {"a": "25", "p": "26.1803"})),
    ("area-object", [{"type": "circle", "c": [0, 0], "r": 10}], ["aa", "O", ("e", 1, 10, 0)],
     lambda eng, h: eng.log[-1][2] == {"a": "314.1593", "p": "62.8319"}),
    ("area-two", [], ["aa", "0,0", "1,0", "<enter>"], lambda eng, h: last(eng) == "Click at least three corners"),
    ("id", [], ["id", "12.5,-3"], lambda eng, h: eng.log[-1][1:] == ("X = {x}   Y = {y}", {"x": "12.5", "y": "-3"})),
    ("id-tiny", [], ["id", "-0.00004,1"], lambda eng, h: eng.log[-1][2]["x"] == "0"),
]


@pytest.mark.parametrize("name, ents, steps, check", SESSIONS, ids=[s[0] for s in SESSIONS])
@pytest.mark.parametrize("with_host", [True, False], ids=["host", "no-ui"])
def test_session(name, ents, steps, check, with_host):
    eng, h = make(copy.deepcopy(ents), host=with_host)
    run(eng, steps)
    assert check(eng, h)
    assert _ids_unique(eng)


# --- every command: escape, previews, undo, ids ---------------------------------------------

SCRIPTS = {
    "LINE": ["0,0", "@10,0", "@0,10", "c"], "PLINE": ["0,0", "10,0", "10,10", "c"],
    "CIRCLE": ["0,0", "5"], "ARC": ["1,0", "0,1", "-1,0"], "RECTANG": ["5,5", "@20,10"],
    "POLYGON": ["4", "0,0", "10,0"], "ELLIPSE": ["0,0", "10,0", "3,4"],
    "SPLINE": ["0,0", "10,5", "20,0", "<enter>"], "POINT": ["1,1", "<enter>"],
    "TEXT": ["0,0", "<enter>", "<enter>", "Hello"], "MTEXT": ["10,50"],
    "DIMLINEAR": ["0,0", "30,20", "t", "x <>", "10,50"], "DIMALIGNED": ["0,0", "30,20", "10,50"],
    "DIMANGULAR": [("e", 1, 8, 0), ("e", 2, 0, 7), "10,3"], "DIMRADIUS": [("e", 3, 35, 0), "40,5"],
    "DIMDIAMETER": [("e", 5, 35, 30), "40,5"], "LEADER": ["0,0", "10,10", "<enter>", "note"],
    "HATCH": ["p", "cross", "s", "2", "55,5"], "MOVE": [("k", 1), "<enter>", "0,0", "3,4"],
    "COPY": [("k", 1, 3), "<enter>", "0,0", "10,0", "<enter>"],
    "ROTATE": [("k", 1), "<enter>", "0,0", "c", "90"], "SCALE": [("k", 3), "<enter>", "0,0", "r", "2", "4"],
    "MIRROR": [("k", 1, 5), "<enter>", "0,0", "0,1", "y"],
    "OFFSET": ["2", ("e", 1, 5, 0), "5,3", ("e", 4, 50, 5), "55,5", "<enter>"],
    "TRIM": ["<enter>", ("e", 1, 2, 0), "<enter>"], "EXTEND": ["<enter>", ("e", 1, 9, 0), "<enter>"],
    "FILLET": ["r", "1", ("e", 1, 8, 0), ("e", 2, 0, 8)],
    "CHAMFER": ["d", "1", "<enter>", ("e", 1, 8, 0), ("e", 2, 0, 8)],
    "ERASE": [("k", 7), "<enter>"], "EXPLODE": [("k", 4, 8), "<enter>"],
    "BREAK": [("e", 1, 3, 0), "7,0"], "JOIN": [("k", 1, 2), "<enter>"],
    "STRETCH": ["-1,-1", "3,3", "0,0", "1,1"],
    "ARRAY": [("k", 1), "<enter>", "r", "2", "2", "5", "5"],
    "MATCHPROP": [("e", 1, 5, 0), ("e", 2, 0, 5), "<enter>"], "DIST": ["0,0", "3,4"],
    "AREA": ["0,0", "10,0", "10,5", "<enter>"], "ID": ["12.5,-3"],
}
for _name in NAMES[38:]:
    SCRIPTS[_name] = []


def test_every_command_has_a_script():
    assert set(SCRIPTS) == set(C.REGISTRY)


def _ids_unique(eng):
    ids = [e["id"] for s in eng.doc["spaces"].values() for e in s]
    return len(ids) == len(set(ids))


@pytest.mark.parametrize("name", NAMES)
def test_every_command_escape_preview_undo(name):
    steps = SCRIPTS[name]
    rng = random.Random(name)
    answers = {"text_dialog": "two\nlines"}
    # Escape at each prompt leaves the engine idle; previews change nothing.
    for k in range(len(steps) + 1):
        eng, h = make(drawing(), answers=answers)
        eng.start(name)
        for s in steps[:k]:
            step(eng, s)
            assert _ids_unique(eng)
        if not eng.busy:
            continue
        before = copy.deepcopy(eng.doc)
        if eng.prompt.preview is not None:
            for _ in range(1000):
                got = eng.preview([rng.uniform(-80, 80), rng.uniform(-80, 80)])
                assert isinstance(got, list)
            assert eng.doc == before
        eng.escape()
        assert not eng.busy and eng.prompt is None and h.calls[-1][0] == "command_ended"
    # The whole command, then the host's copy undoes it.
    eng, h = make(drawing(), answers=answers)
    before = copy.deepcopy(eng.doc)
    eng.start(name)
    run(eng, steps)
    assert not eng.busy, (name, eng.prompt and eng.prompt.text)
    assert _ids_unique(eng)
    changed = h.calls[-1][2]
    assert h.kinds().count("before_change") == (1 if changed else 0)
    if changed:
        assert h.copies[0] == before
        h.restore(0)
        assert eng.doc == before
    else:
        assert eng.doc == before


# --- values of the made annotations ----------------------------------------------------------

@pytest.mark.parametrize("lines, picks, pos, want", [
    ([L((0, 0), (10, 0)), L((0, 0), (10, 10))], [(1, 8, 0), (2, 7, 7)], "10,3", 45.0),
    ([L((0, 0), (10, 0)), L((0, 0), (10, 10))], [(1, 8, 0), (2, 7, 7)], "-10,-3", 315.0),
    ([L((0, 0), (10, 0)), L((0, 0), (10, 10))], [(2, 7, 7), (1, 8, 0)], "10,3", 45.0),
    ([L((-10, 0), (10, 0)), L((0, -10), (0, 10))], [(1, 5, 0), (2, 0, -5)], "5,-5", 90.0),
    ([L((-10, 0), (10, 0)), L((0, -10), (0, 10))], [(1, 5, 0), (2, 0, -5)], "-5,5", 270.0),
    ([L((0, 0), (10, 0)), L((20, 5), (30, 15))], [(1, 8, 0), (2, 25, 10)], "15,10", 135.0),
    # A line drawn towards the vertex and picked at the crossing takes its far end.
    ([L((10, 0), (0, 0)), L((0, 0), (10, 10))], [(1, 0, 0), (2, 7, 7)], "10,3", 45.0),
    ([L((0, 0), (10, 0)), L((10, 10), (0, 0))], [(1, 8, 0), (2, 0, 0)], "10,3", 45.0),
])
def test_dimangular_value(lines, picks, pos, want):
    from qorvane.draft import annotate
    eng, h = make(lines)
    run(eng, ["dan"] + [("e",) + p for p in picks] + [pos])
    assert annotate.dim_value(eng.entities[-1]) == pytest.approx(want, abs=1e-9)


def test_mtext_from_the_dialog():
    eng, h = make(answers={"text_dialog": "two\nlines"})
    run(eng, ["t", "10,50"])
    assert ("action", "text_dialog", {"text": ""}) in h.calls
    assert eng.entities[0] == {"type": "text", "p": [10.0, 46.5], "text": "two\nlines", "h": 3.5,
                               "angle": 0.0, "align": "left", "layer": "Text", "id": 1}
    for answer in ("", None):
        eng, h = make(answers={"text_dialog": answer})
        run(eng, ["t", "10,50"])
        assert eng.entities == [] and not eng.busy


def test_annotation_layer():
    d = Doc.new_doc()
    d["current"] = "Outlines"
    eng, h = make(doc=d)
    run(eng, ["dli", "0,0", "30,0", "10,5"])
    assert eng.entities[0]["layer"] == "Outlines"
    d = Doc.ensure({"layers": [{"name": "0"}]})
    eng, h = make(doc=d)
    run(eng, ["dt", "0,0", "<enter>", "<enter>", "x"])
    assert eng.entities[0]["layer"] == "0"


def test_stretch_skips_locked_layers():
    eng, h = make([L((0, 0), (10, 0), layer="Hidden")])
    Doc.layer(eng.doc, "Hidden")["locked"] = True
    run(eng, ["s", "-1,-1", "1,1"])
    assert last(eng) == "Nothing in that window"


@pytest.mark.parametrize("steps", [
    ["move", "0,0", "5,0"], ["erase"], ["rotate", "0,0", "90"], ["scale", "0,0", "2"],
    ["mirror", "0,-1", "10,-1", "Yes"], ["explode"],
], ids=lambda s: s[0])
def test_a_layer_locked_after_the_pick_keeps_its_objects(steps):
    # the objects were selected, then their layer locked: a typed command changed them
    # (a pick of them now is refused, and so a carry leaves them where they are)
    eng, h = make([L((0, 0), (10, 0), layer="Hidden"),
                   {"type": "pline", "pts": [[0, 5], [5, 5], [5, 9]], "layer": "Hidden"},
                   {"type": "pline", "pts": [[0, 20], [10, 20], [10, 25]]}])
    eng.selection = [1, 2, 3]
    Doc.layer(eng.doc, "Hidden")["locked"] = True
    locked, other = copy.deepcopy(eng.entities[:2]), copy.deepcopy(eng.entities[2:])
    run(eng, steps)
    assert eng.entities[:2] == locked and not eng.busy
    assert eng.entities[2:] != other                                   # the other one changed


@pytest.mark.parametrize("steps", [["move"], ["erase"], ["copy"]], ids=lambda s: s[0])
def test_a_selection_all_locked_since_its_pick_says_so(steps):
    # the command said "Nothing selected" while the objects stood selected on the drawing
    eng, h = make([L((0, 0), (10, 0), layer="Hidden"), L((0, 5), (10, 5), layer="Hidden")])
    eng.selection = [1, 2]
    Doc.layer(eng.doc, "Hidden")["locked"] = True
    before = copy.deepcopy(eng.entities)
    run(eng, steps)
    assert last(eng) == C.LOCKED and eng.entities == before and not eng.busy


@pytest.mark.parametrize("steps", [
    ["ma", ("e", 2, 0, 5), ("e", 1, 5, 0)],
    ["tr", "<enter>", ("e", 1, 22, 0)],
    ["ex", "<enter>", ("e", 4, 14, 0)],
    ["f", ("e", 1, 5, 0)], ["f", ("e", 3, 20, 5), ("e", 1, 5, 0)],
    ["cha", ("e", 1, 5, 0)], ["cha", ("e", 3, 20, 5), ("e", 1, 5, 0)],
    ["br", ("e", 1, 2, 0)],
], ids=lambda s: s[0] + str(len(s)))
def test_a_pick_of_an_object_to_change_on_a_locked_layer_is_refused(steps):
    # TRIM, EXTEND, FILLET, CHAMFER, BREAK and MATCHPROP changed the object they picked
    # whatever its layer's lock
    eng, h = make([L((0, 0), (25, 0), layer="Hidden"), L((0, 5), (10, 5), layer="Outlines"),
                   L((20, -5), (20, 10)), L((10, 0), (15, 0), layer="Hidden")])
    Doc.layer(eng.doc, "Hidden")["locked"] = True
    before = copy.deepcopy(eng.entities)
    run(eng, steps + ["<enter>"])
    assert eng.entities == before
    assert C.LOCKED in h.messages()


def test_an_object_only_read_may_lie_on_a_locked_layer():
    eng, h = make([L((0, 0), (10, 0), layer="Hidden", colour=1), L((0, 5), (10, 5))])
    Doc.layer(eng.doc, "Hidden")["locked"] = True
    run(eng, ["ma", ("e", 1, 5, 0), ("e", 2, 5, 5), "<enter>", "o", "2", ("e", 1, 5, 0), "5,-3",
              "<enter>"])
    assert eng.entities[1]["layer"] == "Hidden" and eng.entities[1]["colour"] == 1
    assert close(eng.entities[2]["p1"], [0, -2]) and C.LOCKED not in h.messages()


# --- geometry beyond the floats --------------------------------------------------------------

HUGE_DIM = {"type": "dim", "kind": "linear", "p1": [1.5e308, 0.0], "p2": [-1.5e308, 1.0],
            "pos": [0.0, 10.0], "dir": "h", "style": {}}


@pytest.mark.parametrize("ents, picks, steps", [
    # a typed point that overflows: refused, the prompt stays
    ([], (), ["line", "0,0", "1e309,0"]),
    ([], (), ["line", "1e308,0", "@1e308,0"]),
    ([], (), ["circle", "1e308,0", "1e308"]),
    # a polar angle beyond the floats: the cosine of inf raised out of the command line
    ([], (), ["line", "0,0", "@10<1e400"]),
    ([], (), ["line", "0,0", "10<-1e309"]),
    # finite points whose dimension lines overflow
    ([], (), ["dimlinear", "1.5e308,0", "-1.5e308,1", "0,10"]),
    # a typed value that takes the objects out of range; the first object must not change either
    ([L((0, 0), (10, 0)), L((0, 0), (1e300, 1e300))], (1, 2), ["scale", "0,0", "1e10"]),
    ([L((0, 0), (10, 0)), L((0, 0), (1e308, 0))], (1, 2), ["move", "0,0", "1e308,0"]),
    ([L((0, 0), (10, 0)), L((0, 0), (1e308, 0))], (1, 2), ["copy", "0,0", "1e308,0"]),
    ([L((0, 0), (1e308, 1e308))], (1,), ["array", "r", "1", "2", "1e308"]),
    ([L((0, 0), (1, 0))], (1,), ["array", "r", "1", "3", "1e308"]),     # the third column
    # a diameter beyond the floats: the dimension read "⌀inf"
    ([{"type": "circle", "c": [0.0, 0.0], "r": 1e308}], (), ["dimdiameter", ("e", 1, 1e308, 0),
                                                             "1.5e308,0"]),
])
def test_geometry_that_is_not_finite_is_refused(ents, picks, steps):
    eng, h = make(ents)
    before = geometry(eng)
    eng.selection = list(picks)
    with np.errstate(all="raise"):
        run(eng, steps)
    assert geometry(eng) == before
    assert h.messages()[-1].startswith("That goes beyond the numbers a drawing can hold")
    assert all(C.finite_geometry(e) for e in eng.entities)


@pytest.mark.parametrize("ents, steps, said", [
    # the window's reporter got an OverflowError; the others said "inf" or "nan"
    ([{"type": "circle", "c": [0.0, 0.0], "r": 1e300}], ["aa", "O", ("e", 1, 1e300, 0)], None),
    ([], ["aa", "-1e300,-1e300", "1e300,-1e300", "1e300,1e300", "<enter>"], None),
    ([], ["di", "-1.7e308,0", "1.7e308,0"], None),
    # far out, a small outline's area keeps its digits
    ([], ["aa", "3e15,3e15", "@2,0", "@0,2", "@-2,0", "<enter>"], "Area 4, perimeter 8"),
])
def test_an_inquiry_beyond_the_floats_says_so(ents, steps, said):
    eng, h = make(ents)
    with np.errstate(all="raise"):
        run(eng, steps)
    assert not eng.busy and geometry(eng) == geometry(make(ents)[0])
    text, values = [(c[1], c[2]) for c in h.calls if c[0] == "message"][-1]
    if said is None:
        assert text == C.TOO_FAR
    else:
        assert text.format(**values) == said


def _square(x, side):
    return {"type": "pline", "pts": [[x, x], [x + side, x], [x + side, x + side], [x, x + side]],
            "closed": True}


@pytest.mark.parametrize("x, side", [(1e160, 1e150), (-1e300, 1e300)], ids=["far", "large"])
def test_a_hatch_far_out_fills_the_smallest_outline_round_the_point(x, side):
    # the outlines' areas came out nan (or the crossings of their sides inf): the first
    # outline round the point was taken, the outer square instead of the inner one
    eng, h = make([_square(x, side), _square(x + side / 100, side / 100)])
    with np.errstate(all="raise"):
        run(eng, ["hatch", "%r,%r" % ((x + side / 100 * 1.5,) * 2)])
    assert eng.entities[-1]["type"] == "hatch"
    assert eng.entities[-1]["loops"] == [eng.entities[1]["pts"]]


def test_a_hatch_fills_an_outline_of_lines_longer_than_the_floats_reach():
    # the ends of its sides, 3.4e308 apart, were compared with NumPy's overflow warning
    b = 1.7e308
    eng, h = make([L((-b, -b), (b, -b)), L((b, -b), (b, b)), L((b, b), (-b, b)),
                   L((-b, b), (-b, -b))])
    with np.errstate(all="raise"):
        run(eng, ["hatch", "0,0"])
    assert eng.entities[-1]["loops"] == [[[-b, -b], [b, -b], [b, b], [-b, b]]]


FAR_CIRCLE = {"type": "circle", "c": [0.0, 0.0], "r": 1e300}


@pytest.mark.parametrize("ents, steps, want", [
    ([FAR_CIRCLE, L((-2e300, 0), (2e300, 0))], ["trim", "<enter>", ("e", 2, 1.5e300, 0)],
     [FAR_CIRCLE, L((-2e300, 0), (1e300, 0))]),
    ([FAR_CIRCLE, L((0, 0), (1e299, 0))], ["extend", "<enter>", ("e", 2, 1e299, 0)],
     [FAR_CIRCLE, L((0, 0), (1e300, 0))]),
    ([FAR_CIRCLE, L((-2e300, 0), (2e300, 0)), L((0, -2e300), (0, 2e300))],
     ["trim", "<enter>", ("e", 1, 7e299, 7e299)],
     [{"type": "arc", "c": [0.0, 0.0], "r": 1e300, "a0": 90.0, "a1": 0.0},
      L((-2e300, 0), (2e300, 0)), L((0, -2e300), (0, 2e300))]),
], ids=["trim a line at the circle", "extend a line to it", "trim the circle"])
def test_trim_and_extend_at_a_circle_of_radius_1e300(ents, steps, want):
    # its crossings and the lines' parameters were squares beyond the floats: "nothing
    # crosses it there", "no boundary edge lies ahead", "a circle needs two cutting edges"
    eng, h = make(ents)
    with np.errstate(all="raise"):
        run(eng, steps + ["<enter>"])
    assert not eng.busy
    got = geometry(eng)
    assert len(got) == len(want) and all(
        g["type"] == w["type"] and all(close(g[k], w[k], 1e-9 if k in ("a0", "a1") else 1e288)
                                       for k in w if k != "type")
        for g, w in zip(got, want)), (got, h.messages()[-1:])


LONGEST = L((-1.7e308, 0), (1.7e308, 0))


@pytest.mark.parametrize("ents, steps, want", [
    ([LONGEST, L((0, -10), (0, 10))], ["trim", "<enter>", ("e", 1, 1e308, 0)],
     [L((-1.7e308, 0), (0, 0)), L((0, -10), (0, 10))]),
    ([LONGEST, L((0, -1.7e308), (0, 1.7e308))], ["trim", "<enter>", ("e", 1, -1e308, 0)],
     [L((0, 0), (1.7e308, 0)), L((0, -1.7e308), (0, 1.7e308))]),
    ([LONGEST, L((3, -10), (3, -5))], ["extend", "<enter>", ("e", 2, 3, -5)],
     [LONGEST, L((3, -10), (3, 0))]),
], ids=["trim at a short edge", "trim at another as long", "extend to it"])
def test_trim_and_extend_at_a_line_longer_than_the_floats_reach(ents, steps, want):
    # its direction overflowed: "nothing crosses it there", "no boundary edge lies ahead";
    # the piece kept was worked out from that direction (nan)
    eng, h = make(ents)
    with np.errstate(all="raise"):
        run(eng, steps + ["<enter>"])
    assert not eng.busy
    assert geometry(eng) == want, h.messages()[-1:]


@pytest.mark.parametrize("ents, steps, want", [
    ([LONGEST], ["offset", "5", ("e", 1, 0, 0), "0,10", "<enter>"],
     [LONGEST, L((-1.7e308, 5), (1.7e308, 5))]),
    ([LONGEST, L((3, -10), (3, 10))], ["fillet", "r", "1", ("e", 1, 100, 0), ("e", 2, 3, 5)],
     [L((1.7e308, 0), (4, 0)), L((3, 10), (3, 1)),
      {"type": "arc", "c": [4.0, 1.0], "r": 1.0, "a0": 180.0, "a1": 270.0}]),
    ([LONGEST, L((3, -10), (3, 10))], ["chamfer", ("e", 1, 100, 0), ("e", 2, 3, 5)],
     [L((1.7e308, 0), (4, 0)), L((3, 10), (3, 1)), L((4, 0), (3, 1))]),
    ([L((3, -10), (3, 10))], ["mirror", ("k", 1), "<enter>", "-1.7e308,1", "1.7e308,1",
                              "y"],
     [L((3, 12), (3, -8))]),
], ids=["offset it", "fillet it", "chamfer it", "mirror in it"])
def test_a_line_longer_than_the_floats_reach_is_offset_filleted_and_mirrored_in(ents, steps,
                                                                                want):
    # its unit direction was worked out from its whole one, beyond the floats (nan): the
    # result was refused as reaching beyond them
    eng, h = make(ents)
    with np.errstate(all="raise"):
        run(eng, steps)
    assert not eng.busy
    got = geometry(eng)
    assert len(got) == len(want) and all(
        g["type"] == w["type"] and all(np.allclose(g[k], w[k], rtol=1e-12, atol=1e-12)
                                       for k in w if k != "type")
        for g, w in zip(got, want)), (got, h.messages()[-1:])

FAR_DOT = {"type": "circle", "c": [-1.7e308, 0.0], "r": 1.0}


@pytest.mark.parametrize("ents, steps, want", [
    ([LONGEST], ["scale", ("k", 1), "<enter>", "1.7e308,0", "0.5"],
     [L((0, 0), (1.7e308, 0))]),
    ([FAR_DOT], ["scale", ("k", 1), "<enter>", "1.7e308,0", "0.25"],
     [{"type": "circle", "c": [8.5e307, 0.0], "r": 0.25}]),
    ([FAR_DOT], ["rotate", ("k", 1), "<enter>", "5e307,1e308", "90"],
     [{"type": "circle", "c": [1.5e308, -1.2e308], "r": 1.0}]),
    # what does leave the floats is refused still
    ([FAR_DOT], ["rotate", ("k", 1), "<enter>", "1.7e308,0", "180"], [FAR_DOT]),
    ([LONGEST], ["scale", ("k", 1), "<enter>", "1.7e308,0", "2"], [LONGEST]),
], ids=["scale a line about its end", "scale a circle about a far point",
        "rotate a circle about a far point", "rotated beyond", "scaled beyond"])
def test_scale_and_rotate_about_a_base_farther_from_the_figure_than_the_floats_reach(
        ents, steps, want):
    # the point's offset from the base left the floats: the result was refused as reaching
    # beyond them though it lies within
    eng, h = make(ents)
    with np.errstate(all="raise"):
        run(eng, steps)
    assert not eng.busy
    got = geometry(eng)
    assert len(got) == len(want) and all(
        g["type"] == w["type"] and all(np.allclose(g[k], w[k], rtol=1e-12, atol=0)
                                       for k in w if k != "type")
        for g, w in zip(got, want)), (got, h.messages()[-1:])
    assert (h.messages()[-1:] == [C.TOO_FAR]) == (ents == want)


@pytest.mark.parametrize("ents, steps, want", [
    ([], ["dimlinear", "1.6e308,0", "1.7e308,0", "1.65e308,1e307"],
     {"type": "dim", "kind": "linear", "p1": [1.6e308, 0.0], "p2": [1.7e308, 0.0],
      "pos": [1.65e308, 1e307], "dir": "h", "style": {}}),
    ([], ["dimaligned", "1.6e308,1.6e308", "1.7e308,1.7e308", "1.6e308,1.7e308"],
     {"type": "dim", "kind": "linear", "p1": [1.6e308, 1.6e308], "p2": [1.7e308, 1.7e308],
      "pos": [1.6e308, 1.7e308], "dir": "aligned", "style": {}}),
    ([{"type": "circle", "c": [1.6e308, 1.6e308], "r": 1e307}],
     ["dimradius", ("e", 1, 1.7e308, 1.6e308), "1.65e308,1.6e308"],
     {"type": "dim", "kind": "radius", "c": [1.6e308, 1.6e308], "r": 1e307,
      "pos": [1.65e308, 1.6e308], "style": {}}),
    ([], ["circle", "2p", "1.6e308,0", "1.7e308,0"],
     {"type": "circle", "c": [1.65e308, 0.0], "r": 5e306}),
    # the ends farther apart than the floats reach: the radius was inf
    ([], ["circle", "2p", "-1.7e308,0", "1.7e308,0"],
     {"type": "circle", "c": [0.0, 0.0], "r": 1.7e308}),
], ids=["linear", "aligned", "radius inside", "circle by 2 points", "circle across"])
def test_a_figure_whose_middle_sums_beyond_the_floats_is_drawn(ents, steps, want):
    # the text's place halfway along the dimension line (a centre halfway between the
    # points) was the sum of two points near 1.7e308 halved: inf, and the command refused
    eng, h = make(ents)
    with np.errstate(all="raise"):
        run(eng, steps)
    assert not eng.busy and h.messages()[-1:] != [C.TOO_FAR]
    got = {k: v for k, v in eng.entities[-1].items() if k not in ("id", "layer")}
    assert got.keys() == want.keys() and all(
        np.allclose(got[k], w, rtol=1e-15, atol=0) if isinstance(w, (list, float))
        else got[k] == w for k, w in want.items()), got
    lo, hi = G.bbox(eng.entities[-1])
    assert np.isfinite(lo).all() and np.isfinite(hi).all()


FAR_BEND = {"type": "pline", "pts": [[-1e300, 0.0], [1e300, 0.0], [1e300, 1e300]], "closed": False}


@pytest.mark.parametrize("ents, steps, want", [
    ([], ["arc", "1e300,0", "0,1e300", "-1e300,0"],
     [{"type": "arc", "c": [0.0, 0.0], "r": 1e300, "a0": 0.0, "a1": 180.0}]),
    ([], ["c", "3P", "1e300,0", "0,1e300", "-1e300,0"],
     [{"type": "circle", "c": [0.0, 0.0], "r": 1e300}]),
    # a side of 1e-300 beside sides of 2e300: scaled, the first two points were one, and
    # "the three points lie on a line"
    ([], ["arc", "1e300,0", "1e300,1e-300", "-1e300,0"],
     [{"type": "arc", "c": [0.0, 5e-301], "r": 1e300, "a0": 0.0, "a1": 180.0}]),
    ([], ["c", "3P", "-1e300,0", "1e300,1e-200", "1e300,0"],
     [{"type": "circle", "c": [0.0, 5e-201], "r": 1e300}]),
    # the side nearest the click: every side's distance was inf, the first side was taken,
    # and the copy went inside the corner, away from the click beside the second side
    ([FAR_BEND], ["o", "1e299", ("e", 1, 0, 0), "1.5e300,5e299", "<enter>"],
     [FAR_BEND, {"type": "pline", "pts": [[-1e300, -1e299], [1.1e300, -1e299], [1.1e300, 1e300]],
                 "closed": False}]),
    # two lines meeting at 1e-12 of a turn are one (as at unit size): the products of their
    # directions left the floats and they were joined as a bent polyline
    ([L((0, 0), (1e300, 0)), L((1e300, 0), (2e300, 1e288))], ["j", ("k", 1, 2), "<enter>"],
     [L((0, 0), (2e300, 1e288))]),
    ([], ["el", "0,0", "1e300,0", "0,5e299"],
     [{"type": "ellipse", "c": [0.0, 0.0], "major": [1e300, 0.0], "ratio": 0.5}]),
    ([], ["el", "0,0", "5e299,0", "0,1e300"],
     [{"type": "ellipse", "c": [0.0, 0.0], "major": [0.0, 1e300], "ratio": 0.5}]),
], ids=["arc through three points", "circle through three points",
        "arc through a point beside the first", "circle through a point beside the third",
        "offset of a polyline",
        "join", "ellipse", "ellipse on its other axis"])
def test_shapes_through_points_far_out_are_drawn(ents, steps, want):
    # the squares of coordinates of 1e300 left the floats: ARC and CIRCLE 3P said "beyond the
    # numbers a drawing can hold"
    eng, h = make(ents)
    with np.errstate(all="raise"):
        run(eng, steps)
    assert not eng.busy
    got = geometry(eng)
    assert len(got) == len(want) and all(
        g["type"] == w["type"] and all(close(g[k], w[k], 1e-9 if k in ("a0", "a1", "ratio") else 1e288)
                                       for k in w if k != "type")
        for g, w in zip(got, want)), (got, h.messages()[-1:])


def test_an_angle_dimension_of_a_small_corner_far_out():
    # the lines' picks were measured as their starts (sides 1e-10 of the coordinates, which
    # scaled down were shorter than the tolerance of a point): the corner read 360°
    K, s = 1e300, 1e290
    eng, h = make([L((K, K), (K + 2 * s, K)), L((K, K), (K, K + 3 * s))])
    with np.errstate(all="raise"):
        run(eng, ["dan", ("e", 1, K + s, K), ("e", 2, K, K + s), "%r,%r" % (K + s / 2, K + s / 2)])
    assert A.dim_text(eng.entities[-1], A.DIMSTYLE) == "90\u00b0"


def test_a_refused_point_leaves_the_command_asking():
    eng, h = make()
    run(eng, ["line", "0,0", "@1e308,0", "@1e308,0", "@-1e307,0", "<enter>"])
    assert [(e["p1"], e["p2"]) for e in eng.entities] == [([0.0, 0.0], [1e308, 0.0]),
                                                        ([1e308, 0.0], [9e307, 0.0])]


@pytest.mark.parametrize("e, want", [
    (L((0, 0), (1e300, 0)), True),
    (L((0, 0), (math.inf, 0)), False),
    ({"type": "line", "p1": [0, 0], "p2": [10 ** 400, 0]}, False),   # a whole number
    ({"type": "circle", "c": [0.0, 0.0], "r": math.nan}, False),
    ({"type": "circle", "c": [1e308, 0.0], "r": 1e308}, False),
    (HUGE_DIM, False),
    ({**HUGE_DIM, "p1": [0.0, 0.0], "p2": [10.0, 0.0]}, True),
    # a spline through points 1e200 apart: its knots were square roots of squared chords
    # beyond the floats, its samples nan, and SPLINE refused it as beyond the numbers
    ({"type": "spline", "pts": [[0.0, 0.0], [1e200, 0.0], [1e200, 1e200]]}, True),
    ({"type": "spline", "pts": [[0.0, 0.0], [1e200, 0.0], [1e200, 1e200]], "closed": True}, True),
])
def test_finite_geometry(e, want):
    assert C.finite_geometry(e) is want

import tkinter as tk
from tkinter import ttk

import pytest

from qorvane.gui import widgets
from qorvane.gui.widgets import PX, Form, group, mark, section, set_units, value_si, wrap_all, wrap_to
from qorvane.units import UnitSystem
from tests.gui._tk import pump

pytestmark = pytest.mark.usefixtures("_restore_widget_state")


@pytest.fixture
def form(root):
    set_units(UnitSystem.preset("mm"))
    top = tk.Toplevel(root)
    f = Form(top).pack()
    yield f
    top.destroy()


def cell(form, row, column):
    return [w for w in form.frame.grid_slaves(row=row, column=column)]


def text(v):
    return " ".join(map(str, v)) if isinstance(v, tuple) else str(v)


def grid(w):
    info = w.grid_info()
    return {k: text(v) for k, v in info.items() if k in ("column", "columnspan", "sticky", "padx", "pady")}


def test_frame_and_pack(root):
    top = tk.Toplevel(root)
    f = Form(top, label_width=24)
    assert (f.row, f.label_width, f.entries) == (0, 24, {})
    assert str(f.frame.cget("style")) == "Panel.TFrame"
    assert f.frame.winfo_manager() == ""
    assert f.pack(pady=4) is f
    assert f.frame.pack_info()["fill"] == "x"
    assert int(f.frame.grid_columnconfigure(1)["weight"]) == 1
    assert int(f.frame.grid_columnconfigure(0)["weight"]) == 0
    with pytest.raises(TypeError):
        Form(top).pack(fill="both")
    top.destroy()


def test_entry_row_with_a_kind(form):
    PX["f"] = 1.25
    var = tk.StringVar(value="0.25")
    e = form.entry("Length", var, "length", tip="Length of the part", width=10)
    assert var.get() == "250" and var._kind == "length"
    assert value_si(var) == 0.25
    label, = cell(form, 0, 0)
    unit, = cell(form, 0, 2)
    assert (label.cget("text"), str(label.cget("style")), str(label.cget("wraplength")),
            str(label.cget("justify"))) == ("Length", "Panel.TLabel", "206", "left")
    assert grid(label) == {"column": "0", "columnspan": "1", "sticky": "w", "padx": "0 8", "pady": "3"}
    assert (unit.cget("text"), str(unit.cget("style"))) == ("mm", "Muted.TLabel")
    assert grid(unit) == {"column": "2", "columnspan": "1", "sticky": "w", "padx": "6 0", "pady": "0"}
    assert cell(form, 0, 1) == [e] and grid(e)["sticky"] == "ew" and grid(e)["pady"] == "3"
    assert int(e.cget("width")) == 10 and str(e.cget("textvariable")) == str(var)
    assert e.bind("<Enter>")                      # the tooltip
    assert form.entries == {"Length": e} and form.row == 1


@pytest.mark.parametrize("unit, shown", [("", None), ("kg/m", "kg/m")])
def test_entry_row_without_a_kind(form, unit, shown):
    var = tk.StringVar(value="0.25")
    e = form.entry("Mass", var, unit)
    assert var.get() == "0.25" and not hasattr(var, "_kind")
    assert value_si(var) == 0.25
    assert [w.cget("text") for w in cell(form, 0, 2)] == ([shown] if shown else [])
    assert not e.bind("<Enter>")


def test_a_variable_is_converted_once_per_kind(form):
    var = tk.StringVar(value="0.25")
    form.entry("Length", var, "length")
    form.entry("Length", var, "length")
    assert var.get() == "250"
    assert form.entries["Length"] is cell(form, 1, 1)[0]     # the second row
    form.entry("Stress", var, "stress")            # re-tagged: the text taken as SI again
    assert var._kind == "stress" and var.get() == "0.00025"


@pytest.mark.parametrize("text", ["", "1,5", "soft"])
def test_blank_and_non_numeric_texts_survive_tagging(form, text):
    var = tk.StringVar(value=text)
    form.entry("Length", var, "length")
    assert var.get() == text and var._kind == "length"


def test_combo_row(form):
    calls = []
    var = tk.StringVar(value="Fixed")
    c = form.combo("Type", var, ("Fixed", "Roller"), tip="Support", command=lambda *a: calls.append(a))
    assert str(c.cget("state")) == "readonly"
    assert list(form.frame.tk.splitlist(c.cget("values"))) == ["Fixed", "Roller"]
    assert grid(c)["columnspan"] == "2" and grid(c)["sticky"] == "ew"
    c.event_generate("<<ComboboxSelected>>")
    assert calls == [()]
    plain = form.combo("Other", tk.StringVar(), [])
    assert plain.bind("<<ComboboxSelected>>") == ""
    assert plain.cget("values") in ("", ())
    assert form.entries == {} and form.row == 2


def test_check_row(form):
    calls = []
    var = tk.BooleanVar(value=True)
    b = form.check("Large deformation", var, tip="tip", command=lambda: calls.append(1))
    assert b.cget("text") == "Large deformation"
    assert grid(b) == {"column": "0", "columnspan": "3", "sticky": "w", "padx": "0", "pady": "3"}
    b.invoke()
    assert calls == [1] and var.get() is False
    assert b.bind("<Enter>")
    assert not str(form.check("No command", tk.BooleanVar()).cget("command"))


def test_vector_row(form):
    vars_ = [tk.StringVar(value=v) for v in ("1", "", "-2.5")]
    entries = form.vector("Force", vars_, "length", tip="Components")
    assert [v.get() for v in vars_] == ["1000", "", "-2500"]
    assert all(v._kind == "length" for v in vars_)
    holder, = cell(form, 0, 1)
    assert str(holder.cget("style")) == "Panel.TFrame"
    assert [e.master for e in entries] == [holder] * 3
    assert [text(e.grid_info()["padx"]) for e in entries] == ["0", "4 0", "4 0"]
    assert [int(e.grid_info()["column"]) for e in entries] == [0, 1, 2]
    # the components share the row equally, however narrow it is
    assert all(holder.columnconfigure(i)["uniform"] == "component"
               and holder.columnconfigure(i)["weight"] == 1 for i in range(3))
    assert all(int(e.cget("width")) == 4 and e.bind("<Enter>") for e in entries)
    assert cell(form, 0, 2)[0].cget("text") == "mm"


def test_empty_vector_row(form):
    assert form.vector("Nothing", [], "force") == []
    assert cell(form, 0, 2)[0].cget("text") == "N"
    assert form.row == 1


def test_note_and_widget_rows(root, form):
    for i in range(3):
        form.entry("Row %d" % i, tk.StringVar())
    note = form.note("A note", wrap=0)
    assert form.row == 4
    assert grid(note) == {"column": "0", "columnspan": "3", "sticky": "w", "padx": "0", "pady": "2 6"}
    assert str(note.cget("style")) == "Muted.TLabel" and str(note.cget("justify")) == "left"
    assert int(str(note.cget("wraplength"))) == 0
    form.frame.event_generate("<Configure>", width=500, height=100)
    assert int(str(note.cget("wraplength"))) == 494
    w = ttk.Button(form.frame, text="Apply")
    assert form.widget(w, pady=6) is w
    assert grid(w) == {"column": "0", "columnspan": "3", "sticky": "ew", "padx": "0", "pady": "6"}
    assert form.row == 5


# -- label wrapping ----------------------------------------------------------

@pytest.fixture
def top(root):
    t = tk.Toplevel(root)
    yield t
    t.destroy()


def configure(container, width):
    container.event_generate("<Configure>", width=width, height=50)


def wrap(label):
    return int(str(label.cget("wraplength")))


@pytest.mark.parametrize("make, padding", [
    (lambda t: tk.Frame(t), 0),
    (lambda t: tk.Canvas(t), 0),
    (lambda t: ttk.Frame(t, padding=(10, 6)), 20),
    (lambda t: ttk.Frame(t, padding=(4, 2, 8, 2)), 12),
    (lambda t: ttk.Frame(t, padding=7), 14),
    (lambda t: ttk.Frame(t), 0),
])
def test_padding_of_the_container(top, make, padding):
    container = make(top)
    container.pack()
    pump(top)
    label = ttk.Label(top, text="x", wraplength=100)
    wrap_to(label, container, margin=6)
    configure(container, 300)
    assert wrap(label) == 300 - 6 - padding


@pytest.mark.parametrize("width, expected", [
    (66, 100),      # 60 available: too narrow, left alone
    (67, 61),
    (107, 100),     # 101: a change of 1
    (108, 100),     # 102: a change of 2
    (109, 103),     # 103: a change of 3
    (97, 91),
])
def test_fit_thresholds(top, width, expected):
    label = ttk.Label(top, text="x", wraplength=100)
    wrap_to(label, top)
    configure(top, width)
    assert wrap(label) == expected


def test_fit_after_the_label_is_gone_or_has_a_unit(top):
    frame = ttk.Frame(top)
    label = ttk.Label(frame, text="x", wraplength="1i")
    wrap_to(label, frame)
    configure(frame, 300)
    assert str(label.cget("wraplength")) == "1i"
    label.destroy()
    configure(frame, 400)           # no error


def test_wrap_all_binds_stacked_wrapped_labels(top, monkeypatch):
    bound = []
    monkeypatch.setattr(widgets, "wrap_to", lambda l, c, m=6: bound.append((l, c, m)))
    panel = ttk.Frame(top)
    packed = ttk.Label(panel, text="a", wraplength=200)
    packed.pack()
    bottom = ttk.Label(panel, text="b", wraplength=200)
    bottom.pack(side="bottom")
    ttk.Label(panel, text="c", wraplength=200).pack(side="left")
    ttk.Label(panel, text="d").pack()
    ttk.Label(panel, text="e", wraplength=0).pack()
    gridded = ttk.Frame(panel)
    gridded.pack()
    ttk.Label(gridded, text="f", wraplength=200).grid()
    inner = ttk.Frame(panel)
    inner.pack()
    deep = ttk.Label(inner, text="g", wraplength=150)
    deep.pack()
    tk.Label(panel, text="classic", wraplength=200).pack()
    wrap_all(panel)
    assert bound == [(packed, panel, 4), (bottom, panel, 4), (deep, inner, 4)]


def test_section(top):
    p = ttk.Frame(top)
    assert section(p, "Mesh") is p
    title, = p.winfo_children()
    assert (title.cget("text"), str(title.cget("style"))) == ("Mesh", "Heading.TLabel")
    assert title.pack_info()["anchor"] == "w"
    PX["f"] = 1.5
    section(p, "Loads", "Give each boundary its condition.")
    sub = p.winfo_children()[-1]
    assert (str(sub.cget("style")), wrap(sub), str(sub.cget("justify"))) == ("Muted.TLabel", 510, "left")
    assert sub.pack_info()["anchor"] == "w" and text(sub.pack_info()["pady"]) == "2 10"


def test_group_and_mark(top):
    g = group(top, "Support")
    assert isinstance(g, ttk.Labelframe) and g.cget("text") == "Support"
    assert [int(str(v)) for v in g.cget("padding")] == [10, 6]
    assert g.pack_info()["fill"] == "x" and text(g.pack_info()["pady"]) == "8 4"
    e = ttk.Entry(g, style="Search.TEntry")
    mark(e, False)
    assert str(e.cget("style")) == "Invalid.TEntry"
    mark(e, True)
    assert str(e.cget("style")) == "TEntry"


def test_labels_wrapped_again_in_a_container_that_stays_leave_one_handler(top):
    # a panel made again in the same frame added a handler per label each time, each
    # holding its destroyed label and run at every resize
    frame = ttk.Frame(top)
    for _ in range(5):
        labels = [ttk.Label(frame, text="x", wraplength=100) for _ in range(3)]
        for label in labels:
            wrap_to(label, frame)
        configure(frame, 300)
        assert [wrap(label) for label in labels] == [294] * 3
        gone = labels
        for label in labels:
            label.destroy()
    assert frame.bind("<Configure>").count("\n") <= 1
    configure(frame, 400)
    assert frame._wrapped_labels.labels == []
    assert all(not label.winfo_exists() for label in gone)

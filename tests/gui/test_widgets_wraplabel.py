"""Every builder of a wrapped text keeps each number on the line of its unit."""

import re
import tkinter as tk
from tkinter import font as tkfont
from tkinter import ttk

import pytest

from qorvane.gui.project import new_project
from qorvane.gui.widgets import Form, WrapLabel, section
from tests.gui._panel_app import StandInApp
from tests.gui._tk import entry_of, problem_lines

pytestmark = pytest.mark.usefixtures("_restore_widget_state")

NB = "\u00a0"


def _texts(w):
    out = []
    for c in w.winfo_children():
        if isinstance(c, (ttk.Label, tk.Label)) and str(c.cget("text")):
            out.append(str(c.cget("text")))
        out.extend(_texts(c))
    return out


def _shown(w, number):
    """The one text under ``w`` that shows ``number``."""
    hits = [t for t in _texts(w) if re.search(r"(?<![\d.])%s(?![\d.])" % re.escape(number), t)]
    assert len(hits) == 1, hits
    return hits[0]


@pytest.fixture
def app(root):
    a = StandInApp(root)
    a.boxes = []
    yield a
    for box in a.boxes:
        box.destroy()
    a.close()


def _box(app):
    box = ttk.Frame(app.root)
    box.pack()
    app.boxes.append(box)
    return box


def _refused(parent):
    """A form whose field for 2e11 Pa was left holding 'abc'."""
    form = Form(parent).pack()
    var = tk.StringVar(parent, "2e11")
    form.entry("Young's modulus", var, "stress")
    var.set("abc")
    entry_of(form.frame, var)._check_number()
    return form


def _note(app):
    box = _box(app)
    Form(box).pack().note("Keep the wall above 100 °C")
    return box


def _subtitle(app):
    return section(_box(app), "Heat", "Ambient air at 20 °C")


def _problem(app):
    return _refused(_box(app)).frame


def _configured(app):
    box = _box(app)
    label = WrapLabel(box, text="", wraplength=100)
    label.pack()
    label.configure(text="Shell 2.5 mm thick")
    return box


def _assigned(app):
    box = _box(app)
    label = WrapLabel(box, wraplength=100)
    label.pack()
    label["text"] = "Shell 2.5 mm thick"
    return box


def _mesh_info(app):
    app.mesh_info = lambda: "1200 cells, element size 2.5 mm"
    app.show_step("mesh")
    return app.form.inner


def _tunnel_line(app):
    p = new_project("cfd", 2)
    p["geometry"]["source"] = "build"
    p["geometry"]["didari"] = {"on": True, "upstream": 20, "downstream": 40, "side": 20}
    app.project = p
    app.show_step("geometry")
    return app.form.inner


def _solve_status(app):
    app.solve_status = "Solved in 1.5 s."
    app.show_step("solve")
    return app.form.inner


@pytest.mark.parametrize("build, number, unit", [
    (_note, "100", "°C"),
    (_subtitle, "20", "°C"),
    (_problem, "2e+11", "Pa"),
    (_configured, "2.5", "mm"),
    (_assigned, "2.5", "mm"),
    (_mesh_info, "2.5", "mm"),
    (_solve_status, "1.5", "s"),
    (_tunnel_line, "40", "L"),
])
def test_a_wrapped_text_binds_the_number_to_its_unit(app, build, number, unit):
    top = build(app)
    app.root.update_idletasks()
    assert number + NB + unit in _shown(top, number)


def test_a_refused_field_says_what_the_project_keeps_with_its_unit_on_one_line(app, root):
    [line] = problem_lines(_refused(_box(app)).frame)
    f = tkfont.nametofont("TkDefaultFont")
    head = line[:line.index("2e+11") + len("2e+11")]
    # wrapped where the line would end right after the number, were it free to break there
    probe = ttk.Label(_box(app), text=line, font=f, padding=0,
                      wraplength=(f.measure(head) + f.measure(head + " Pa.")) // 2)
    probe.pack()
    root.update_idletasks()
    assert probe.winfo_reqwidth() < f.measure(head)

"""The material library window: display values, the curve view, the browser,
the custom-material editor and applying a material."""

import json
import os
import tkinter as tk
from tkinter import ttk

import pytest

from qorvane import materials
from qorvane.gui import library, widgets
from qorvane.gui.library import (LibraryDialog, CustomDialog, apply_to, draw_curve, rows_for,
                                 show_value)
from qorvane.units import UnitSystem
from tests.gui._tk import pump

pytestmark = pytest.mark.usefixtures("_restore_widget_state")

STEEL = "Structural steel (S275 / A36 type)"
ALU = "Aluminium alloy 6061-T6"


@pytest.fixture(autouse=True)
def home(tmp_path, monkeypatch):
    """Custom materials in a folder of the test's own."""
    monkeypatch.setenv("QORVANE_HOME", str(tmp_path))
    return tmp_path


@pytest.fixture
def boxes(monkeypatch):
    """The message boxes, recorded; ``yes`` is what askyesno answers."""
    class Boxes:
        yes = True
        calls = []
    b = Boxes()
    b.calls = []

    def showerror(title, message, parent=None):
        b.calls.append(("error", title, message))

    def askyesno(title, message, parent=None):
        b.calls.append(("ask", title, message))
        return b.yes
    monkeypatch.setattr(library.messagebox, "showerror", showerror)
    monkeypatch.setattr(library.messagebox, "askyesno", askyesno)
    return b


# ---------------------------------------------------------------------------
# Display values and rows

@pytest.mark.parametrize("value, kind, text", [
    (2e11, "modulus", "200 GPa"), (6.89e10, "modulus", "68.9 GPa"),
    (2.5e8, "stress", "250 MPa"), (1.5e5, "stress", "0.15 MPa"), (1.2e9, "stress", "1200 MPa"),
    (0, "stress", "0 MPa"), (0.1234, "percent", "12.3 %"), (0.005, "percent", "0.5 %"),
    (1, "percent", "100 %"), (0.12, "percent", "12 %"), (1234567, None, "1.235e+06"),
    (0.33, None, "0.33"), ("0.3", None, "0.3"), (0, None, "0"), (None, "stress", "not given"),
    ("", None, "not given"), (7850, "density", "7850 kg/m³")])
def test_show_value_si(value, kind, text):
    assert show_value(value, kind) == text


def test_show_value_uses_the_unit_system_off_pascals():
    widgets.set_units(UnitSystem.preset("us"))
    system = widgets.units()
    assert system.unit("stress") != "Pa"
    assert show_value(2.5e8, "stress") == system.fmt(2.5e8, "stress")


def test_show_value_refuses_text():
    with pytest.raises(ValueError):
        show_value("abc", "stress")


@pytest.mark.parametrize("kind, m, count, first", [
    ("solid", None, 11, "density"), ("solid", {"E": 1e9}, 11, "density"),
    ("solid", {"E1": 1.4e11}, 14, "density"), ("solid", {"E1": ""}, 11, "density"),
    ("fluid", {"E1": 1.4e11}, 6, "density"), ("fluid", None, 6, "density")])
def test_rows_for(kind, m, count, first):
    rows = rows_for(kind, m)
    assert len(rows) == count and rows[0][0] == first
    if count == 14:
        assert [r[0] for r in rows[1:]] == [r[0] for r in library.COMPOSITE_ROWS]


def test_tables():
    stored = {m[k] for m in materials.solids(False) + materials.fluids(False)
              for k in ("name", "note") if m.get(k)}
    assert len(set(library.MATERIAL_TEXT)) == len(library.MATERIAL_TEXT)
    assert set(library.MATERIAL_TEXT) <= stored     # each as the library stores it
    grouped = [k for _, keys in library.SECTIONS for k in keys]
    assert sorted(grouped) == sorted(k for k, _, _ in library.SOLID_ROWS)
    assert set(library.CATEGORY_TEXT) == set(materials.CATEGORY_LABEL)
    assert all(library.CATEGORY_TEXT[k] == v for k, v in materials.CATEGORY_LABEL.items())


# ---------------------------------------------------------------------------
# Stress-strain curve

@pytest.fixture
def canvas(root):
    c = tk.Canvas(root, width=380, height=190, highlightthickness=0)
    yield c
    c.destroy()


def items(c, kind):
    return [i for i in c.find_all() if c.type(i) == kind]


def texts(c):
    return [c.itemcget(i, "text") for i in items(c, "text")]


def test_worked_example(canvas):
    draw_curve(canvas, materials.find(STEEL))
    lines = [canvas.coords(i) for i in items(canvas, "line")]
    verticals = [c[0] for c in lines if len(c) == 4 and c[0] == c[2]]
    assert verticals == pytest.approx([46, 120.54, 195.07, 269.61, 344.15], abs=0.01)
    horizontals = [c[1] for c in lines if len(c) == 4 and c[1] == c[3]]
    assert horizontals == pytest.approx([160, 130, 100, 70, 40], abs=0.01)
    curve = [i for i in items(canvas, "line") if canvas.itemcget(i, "width") == "2.0"]
    assert canvas.coords(curve[0]) == pytest.approx([46, 160, 47.86, 85, 344.15, 40], abs=0.01)
    ovals = [x for i in items(canvas, "oval") for x in canvas.coords(i)]
    assert ovals == pytest.approx([44.86, 82, 50.86, 88, 341.15, 37, 347.15, 43], abs=0.01)
    t = texts(canvas)
    assert t[:5] == ["0", "5", "10", "15", "20"] and t[5:10] == ["0", "100", "200", "300", "400"]
    assert "yield 250 MPa" in t and "tensile strength 400 MPa" in t
    assert "Strain (%)" in t and "Stress (MPa)" in t


def fake_curve(monkeypatch, kind, points, yield_=None):
    monkeypatch.setattr(materials, "stress_strain", lambda m: {
        "kind": kind, "points": points, "yield": yield_, "ultimate": points[-1]})


@pytest.mark.parametrize("strain, ticks", [
    (0.04, ["0", "1", "2", "3", "4"]), (0.0025, ["0", "0.1", "0.2"]),
    (0.003, ["0", "0.1", "0.2", "0.3"]), (0.2, ["0", "5", "10", "15", "20"]),
    (1 / 1.08 / 100, ["0", "0.2", "0.4", "0.6", "0.8", "1"])])
def test_strain_ticks_take_round_steps(canvas, monkeypatch, strain, ticks):
    fake_curve(monkeypatch, "brittle", [(0.0, 0.0), (strain, 93.913e6)])
    draw_curve(canvas, {"name": "x", "category": "steel"})
    t = texts(canvas)
    assert t[:len(ticks)] == ticks and t[len(ticks)] == "0"
    # 93.9 MPa pads to 108: steps of 25.
    assert t[len(ticks):len(ticks) + 5] == ["0", "25", "50", "75", "100"]
    assert "fracture 93.91 MPa" in t
    assert len(items(canvas, "oval")) == 1


@pytest.mark.parametrize("kind, stress, label", [
    ("no_yield", 1234.56e6, "tensile strength 1235 MPa (no yield in the data)"),
    ("bilinear", 23456e6, "tensile strength 2.346e+04 MPa")])
def test_point_labels(canvas, monkeypatch, kind, stress, label):
    fake_curve(monkeypatch, kind, [(0.0, 0.0), (0.01, stress)])
    draw_curve(canvas, {"category": "steel"})
    assert label in texts(canvas)


def test_custom_and_missing_curves_give_one_line(canvas, monkeypatch):
    draw_curve(canvas, materials.find(STEEL))
    draw_curve(canvas, dict(materials.find(STEEL), category="custom"))
    assert texts(canvas) == ["Custom material: no reference curve (its data are your own)."]
    assert canvas.coords(canvas.find_all()[0]) == [190, 95]
    draw_curve(canvas, {"category": "polymer", "E": 1e6})
    assert texts(canvas) == ["No stress-strain curve: the data do not define one (see the note)."]
    draw_curve(canvas, None)
    assert canvas.find_all() == ()


def test_a_curve_without_extent_gives_the_no_curve_line(canvas, monkeypatch):
    fake_curve(monkeypatch, "brittle", [(0.0, 0.0), (0.0, 0.0)])
    draw_curve(canvas, {"category": "steel"})
    assert texts(canvas) == ["No stress-strain curve: the data do not define one (see the note)."]


# ---------------------------------------------------------------------------
# Browser

@pytest.fixture
def dialog(root):
    made = []

    def make(kind="solid", current=None):
        d = LibraryDialog(root, kind, current)
        made.append(d)
        return d
    yield make
    for d in made:
        if d.winfo_exists():
            d.destroy()


def groups(d):
    return [(d.tree.item(c, "text"), [d.tree.item(i, "text") for i in d.tree.get_children(c)])
            for c in d.tree.get_children()]


def test_empty_search_lists_the_categories_in_order_custom_last(dialog):
    materials.add_custom({"name": "My steel", "kind": "solid", "E": 2e11})
    d = dialog()
    heads = [g[0] for g in groups(d)]
    order = [library.CATEGORY_TEXT[k] for k, _ in materials.SOLID_CATEGORIES] + ["Custom materials"]
    assert heads == [h for h in order if h in heads] and heads[-1] == "Custom materials"
    assert groups(d)[-1][1] == ["My steel"]
    assert d.selected()["name"] == STEEL
    assert d.tree.yview()[0] == 0.0


def test_search_by_category_label(dialog):
    d = dialog()
    d.query.set("POLYMERS")
    polymers = [m["name"] for m in materials.solids() if m["category"] == "polymer"]
    assert groups(d)[0] == ("Polymers", polymers)


def test_old_name_selects_the_current_one(dialog):
    d = dialog(current="Stainless steel 304")
    assert d.selected()["name"] == "Stainless steel 304 (annealed)"


def test_typing_keeps_the_selection_while_it_matches(dialog):
    d = dialog(current=ALU)
    d.query.set("alu")
    assert d.selected()["name"] == ALU
    d.query.set("alu 7075")
    assert d.selected()["name"] == "Aluminium alloy 7075-T6"


def test_no_match(dialog):
    d = dialog()
    d.query.set("unobtainium")
    assert d.tree.get_children() == () and d.selected() is None
    assert d.name.cget("text") == "No material matches the search."
    assert d.del_btn.instate(["disabled"])
    assert d.curve.find_all() == ()
    d.use()
    assert d.winfo_exists() and d.result is None


def test_category_row_selects_nothing(dialog):
    d = dialog()
    d.tree.selection_set(d.tree.get_children()[0])
    pump(d)
    assert d.selected() is None and d.name.cget("text") == "No material matches the search."


@pytest.mark.parametrize("key, result", [("<Return>", ALU), ("<Escape>", None)])
def test_keys_in_the_search_field(private_root, key, result):
    d = LibraryDialog(private_root, "solid", ALU)
    d.wait_visibility()
    d.search.focus_force()
    pump(d)
    d.search.event_generate(key)
    pump(d)
    assert not d.winfo_exists()
    assert (d.result and d.result["name"]) == result


@pytest.mark.parametrize("button, key, result", [
    ("Cancel", "<Return>", None),           # the button that has the keyboard, not the pick
    ("Use this material", "<KP_Enter>", ALU),
])
def test_return_on_a_button_presses_that_button(private_root, button, key, result):
    d = LibraryDialog(private_root, "solid", ALU)
    d.wait_visibility()
    b = next(w for w in _widgets(d) if w.winfo_class() == "TButton"
             and w.cget("text") == button)
    b.focus_force()
    pump(d)
    b.event_generate(key)
    pump(d)
    assert not d.winfo_exists()
    assert (d.result and d.result["name"]) == result


def _widgets(w):
    out = [w]
    for c in w.winfo_children():
        out += _widgets(c)
    return out


def props(d):
    out = []
    for top in d.props.get_children():
        out.append((d.props.item(top, "text"), d.props.set(top, "value"),
                    [(d.props.item(i, "text"), d.props.set(i, "value"))
                     for i in d.props.get_children(top)]))
    return out


def test_details_of_a_solid(dialog):
    d = dialog(current=STEEL)
    table = props(d)
    assert [(t, len(rows)) for t, _, rows in table] == [("Elastic", 3), ("Plastic", 4),
                                                      ("Thermal", 3)]
    plastic = dict(table[1][2])
    assert plastic["Yield strength"] == "250 MPa"
    assert plastic["Hardening modulus"].endswith("  (estimate)")
    note = d.note.cget("text").split("\n")
    assert note[-1] == "Typical values; use certified data for design."
    assert note[-2].startswith("Hardening modulus estimated")
    assert d.source.cget("text").startswith("Source: ")
    assert d.del_btn.instate(["disabled"])
    assert d.curve.find_all()


def test_details_of_a_ply_and_a_fluid(dialog):
    d = dialog(current="Carbon/epoxy T300/5208 (UD ply)")
    rows = props(d)
    assert rows[0][0] == "Density" and rows[0][2] == [] and len(rows) == 14
    f = dialog("fluid", "Water at 300 K")
    assert f.curve is None and len(props(f)) == 6 and int(f.props.cget("height")) == 6
    assert int(d.props.cget("height")) == 14


def test_a_text_value_shows_as_stored(dialog, home):
    with open(os.path.join(home, "materials.json"), "w", encoding="utf-8") as fh:
        json.dump([{"name": "Odd", "kind": "solid", "E": "stiff", "nu": 0.3}], fh)
    d = dialog(current="Odd")
    elastic = dict(props(d)[0][2])
    assert elastic["Young's modulus"] == "stiff" and elastic["Poisson's ratio"] == "0.3"
    assert d.del_btn.instate(["!disabled"])


@pytest.mark.parametrize("record, name, note", [
    ({"name": ["x"], "kind": "solid"}, "['x']", None),
    ({"name": {"a": 1}, "kind": "solid"}, "{'a': 1}", None),
    ({"name": "Odd", "kind": "solid", "note": ["n"]}, "Odd", "['n']"),
    ({"name": "Odd", "kind": "fluid", "note": 3}, "Odd", "3"),
    ({"name": "Odd", "kind": "solid", "assumed": 5, "E": 2e11}, "Odd", None),
    ({"name": "Odd", "kind": "solid", "assumed": [["E"], "nu"], "nu": 0.3}, "Odd", None),
])
def test_a_hand_edited_custom_record_of_wrong_types_is_shown_as_stored(dialog, home, record,
                                                                       name, note):
    with open(os.path.join(home, "materials.json"), "w", encoding="utf-8") as fh:
        json.dump([record], fh)
    d = dialog(record["kind"])
    custom = [iid for iid, m in d.items.items() if m.get("category") == materials.CUSTOM]
    assert [d.tree.item(iid, "text") for iid in custom] == [name]
    d.tree.selection_set(custom[0])
    d.show()
    assert d.name.cget("text") == name
    if note is not None:
        assert d.note.cget("text").split("\n")[0] == note
    if "nu" in record:
        elastic = dict(props(d)[0][2])
        assert elastic["Poisson's ratio"] == "0.3  (assumed)"
    target = {}
    apply_to(target, d.selected())
    assert target["name"] == name


def test_a_whole_number_beyond_any_float_shows_as_stored(dialog, editor, home):
    huge = 10 ** 400
    with open(os.path.join(home, "materials.json"), "w", encoding="utf-8") as fh:
        json.dump([{"name": "Odd", "kind": "solid", "density": huge}], fh)
    d = dialog(current="Odd")
    assert dict(props(d)[0][2])["Density"] == str(huge)
    e = editor(base=d.selected())
    assert e.values()[1] == ["Density"]      # Save reports it and saves nothing


def test_window_height_is_limited(dialog):
    d = dialog()
    assert d.maxsize() == (d.winfo_screenwidth(), max(d.winfo_screenheight() - 80, 480))


# ---------------------------------------------------------------------------
# Custom materials

@pytest.fixture
def editor(root):
    made = []

    def make(kind="solid", base=None):
        e = CustomDialog(root, kind, base or {"name": "", "kind": kind})
        made.append(e)
        return e
    yield make
    for e in made:
        if e.winfo_exists():
            e.destroy()


def unit_after(e, var_name):
    entry = [w for w in e.winfo_children()[0].winfo_children()[0].winfo_children()
             if isinstance(w, ttk.Entry) and str(w.cget("textvariable")) == var_name][0]
    row = entry.grid_info()["row"]
    return [w.cget("text") for w in entry.master.grid_slaves(row=row, column=2)]


def test_editor_fields(editor):
    e = editor(base={"name": "x", "elongation": 0.25, "nu": 0.3, "yield_stress": 2.5e8,
                     "E": "7"})
    assert list(e.vars) == [k for k, _, _ in library.SOLID_ROWS]
    assert e.vars["elongation"].get() == "25" and unit_after(e, str(e.vars["elongation"])) == ["%"]
    assert e.vars["nu"].get() == "0.3" and unit_after(e, str(e.vars["nu"])) == []
    assert e.vars["yield_stress"].get() == "250000000"
    assert len(editor("fluid").vars) == 6
    assert editor(base={"name": "y", "elongation": 0.07}).vars["elongation"].get() == "7"


def test_editor_in_mpa(editor):
    widgets.set_units(UnitSystem.preset("mm"))
    e = editor(base={"name": "Mine", "yield_stress": 2.5e8})
    assert e.vars["yield_stress"].get() == "250"
    e.vars["elongation"].set("12.5")
    e.ok()
    saved = materials.load_custom()[0]
    assert saved["yield_stress"] == pytest.approx(2.5e8) and saved["elongation"] == 0.125


def test_bad_numbers_are_reported_and_nothing_saved(editor, boxes, home):
    e = editor(base={"name": "Mine"})
    e.vars["density"].set("7,5")
    e.vars["nu"].set("abc")
    e.ok()
    assert boxes.calls == [("error", "Custom material",
                            "Not a number: Density, Poisson's ratio")]
    assert e.winfo_exists() and e.result is None
    assert not os.path.exists(os.path.join(home, "materials.json"))
    e.vars["density"].set("7500")
    e.vars["nu"].set("  ")
    e.ok()
    assert not e.winfo_exists() and e.result["density"] == 7500.0 and e.result["nu"] is None


@pytest.mark.parametrize("typed", ["inf", "-Infinity", "nan", "1e400"])
def test_a_number_that_is_not_finite_is_reported_and_nothing_saved(editor, boxes, home, typed):
    e = editor(base={"name": "Mine"})
    e.vars["E"].set(typed)
    e.ok()
    assert boxes.calls == [("error", "Custom material", "Not a number: Young's modulus")]
    assert e.winfo_exists() and not os.path.exists(os.path.join(home, "materials.json"))


@pytest.mark.parametrize("name, message", [
    ("  ", "a custom material needs a name"),
    (STEEL, "'" + STEEL + "' is a library material; choose another name")])
def test_refused_names(editor, boxes, name, message):
    e = editor(base={"name": name})
    e.ok()
    assert boxes.calls == [("error", "Custom material", message)] and e.winfo_exists()


def test_name_only(editor):
    e = editor(base={"name": "  Plain  "})
    e.ok()
    r = e.result
    assert r["name"] == "Plain" and r["source"] == "User-defined" and r["category"] == "custom"
    assert all(r[k] is None for k, _, _ in library.SOLID_ROWS)


def test_editor_placement(root, editor):
    root.geometry("+100+80")
    pump(root)
    e = editor()
    seen = []

    def look():
        seen.append((e.winfo_rootx(), e.winfo_rooty()))
        e.destroy()
    e.after(50, look)
    e.run()
    assert seen == [(140, 120)]
    root.geometry("+0+0")


def test_copy_as_custom_proposes_a_name(dialog, monkeypatch):
    bases = []

    class Fake:
        def __init__(self, parent, kind, base):
            bases.append((kind, base))
            self.result = None

        def run(self):
            pass
    monkeypatch.setattr(library, "CustomDialog", Fake)
    d = dialog(current=ALU)
    d.copy_custom()
    assert bases[0][0] == "solid" and bases[0][1]["name"] == ALU + " (custom)"
    assert bases[0][1]["E"] == materials.find(ALU)["E"]
    d.new_custom()
    assert bases[1][1] == {"name": "", "kind": "solid"}


def test_save_selects_the_new_material(dialog, monkeypatch):
    real = CustomDialog

    class Typing(real):
        def run(self):
            self.vars["density"].set("1234")
            self.ok()
    monkeypatch.setattr(library, "CustomDialog", Typing)
    d = dialog(current=ALU)
    d.query.set("alu")
    d.copy_custom()
    assert d.query.get() == ""
    m = d.selected()
    assert m["name"] == ALU + " (custom)" and m["category"] == "custom" and m["density"] == 1234
    assert m["source"] == "User-defined" and not m.get("note") and not m.get("assumed")
    assert d.del_btn.instate(["!disabled"])


def test_delete_asks_first(dialog, boxes, home):
    materials.add_custom({"name": "Mine", "kind": "solid"})
    d = dialog(current="Mine")
    boxes.yes = False
    d.delete_custom()
    assert boxes.calls == [("ask", "Delete material", "Delete the custom material 'Mine'?")]
    assert [m["name"] for m in materials.load_custom()] == ["Mine"]
    boxes.yes = True
    d.delete_custom()
    with open(os.path.join(home, "materials.json"), encoding="utf-8") as fh:
        assert json.load(fh) == []
    assert d.selected()["name"] == STEEL


def test_delete_leaves_library_materials(dialog, boxes):
    d = dialog(current=STEEL)
    d.delete_custom()
    assert boxes.calls == []


# ---------------------------------------------------------------------------
# Applying a material

def test_isotropic_over_a_ply():
    target = dict(materials.find("Carbon/epoxy T300/5208 (UD ply)"), extra=5)
    apply_to(target, materials.find(ALU))
    assert all(target[k] is None for k in materials.COMPOSITE_KEYS)
    assert not materials.is_composite(target)
    assert all(target[k] == materials.find(ALU).get(k) for k in materials.SOLID_KEYS)
    assert target["extra"] == 5 and target["name"] == ALU


def test_fluid_changes_only_name_and_fluid_keys():
    target = {"name": "old", "density": 1.0, "E": 7.0, "velocity": 3.0}
    water = materials.find("Water at 300 K", "fluid")
    apply_to(target, water)
    assert target == dict({k: water.get(k) for k in materials.FLUID_KEYS},
                          name="Water at 300 K", E=7.0, velocity=3.0)
    assert "source" not in target and "category" not in target


@pytest.mark.parametrize("take", [True, False])
def test_round_trip(root, take):
    project = {"name": STEEL, "density": 1.0, "mine": "kept"}
    d = LibraryDialog(root, "solid", project["name"])

    def act():
        d.query.set("6061")
        if take:
            d.use()
        else:
            d.destroy()
    d.after(50, act)
    chosen = d.run()
    if chosen is not None:
        apply_to(project, chosen)
    if take:
        want = materials.find(ALU)
        assert all(project[k] == want.get(k) for k in ("name",) + materials.SOLID_KEYS
                   + materials.COMPOSITE_KEYS)
        assert project["mine"] == "kept"
    else:
        assert chosen is None and project == {"name": STEEL, "density": 1.0, "mine": "kept"}


def test_a_saved_material_at_the_end_of_the_list_is_in_view(dialog, monkeypatch, root):
    # Its details are shorter than a library material's, so the window gets lower as
    # it is shown: the row must be in the list's view at the height it ends with.
    real = CustomDialog

    class Typing(real):
        def run(self):
            self.name.set("My steel")
            self.vars["E"].set("2.1e11")
            self.ok()
    monkeypatch.setattr(library, "CustomDialog", Typing)
    d = dialog(current=STEEL)
    pump(root)
    d.new_custom()
    pump(root)
    (row,) = d.tree.selection()
    assert d.tree.item(row, "text") == "My steel"
    assert d.tree.bbox(row) != ""


def test_choosing_a_material_with_shorter_notes_keeps_the_window_size(dialog, monkeypatch):
    monkeypatch.setattr(library, "_modal", lambda win: None)
    d = dialog(current=STEEL)
    d.run()
    pump(d)
    size = (d.winfo_width(), d.winfo_height())
    for name in (ALU, STEEL, ALU):
        iid = next(i for c in d.tree.get_children() for i in d.tree.get_children(c)
                   if d.tree.item(i, "text") == name)
        d.tree.selection_set(iid)
        pump(d)
        assert d.selected()["name"] == name
        assert d.winfo_height() >= size[1]


@pytest.mark.parametrize("query, first", [
    ("acier constr", "Structural steel (S275 / A36 type)"),      # the name as the list shows it
    ("ALLIAGE 7075", "Aluminium alloy 7075-T6"),
    ("polymères", "Polycarbonate (PC, unfilled)"),                # the heading as shown
    ("structural", "Structural steel (S275 / A36 type)"),        # the library's own text still
])
def test_search_finds_what_the_translated_list_shows(dialog, monkeypatch, query, first):
    from qorvane.gui import i18n
    monkeypatch.setattr(i18n, "_catalogue", {
        "Structural steel (S275 / A36 type)": "Acier de construction (type S275 / A36)",
        "Aluminium alloy 7075-T6": "Alliage d'aluminium 7075-T6", "Polymers": "Polymères"})
    d = dialog()
    d.query.set(query)
    assert d.selected() is not None and d.selected()["name"] == first


@pytest.mark.parametrize("preset", ["si", "mm", "us"])
def test_a_custom_material_saved_unchanged_keeps_all_the_digits_of_its_values(editor, home,
                                                                           preset):
    # the editor was filled with ten digits: 30e6 psi (206842718795.3 Pa) typed once came back
    # from a Save of the material unchanged as 206842718800 Pa
    widgets.set_units(UnitSystem.preset(preset))
    base = {"name": "Mine", "kind": "solid", "E": 206842718795.3, "density": 7750.573318823624,
            "nu": 0.30000000000000004, "yield_stress": 2.5e8, "elongation": 0.07}
    e = editor(base=dict(base))
    shown = e.vars["E"].get()
    assert len(shown.replace("-", "").replace(".", "").split("e")[0]) <= 10
    e.ok()
    saved = materials.load_custom()[0]
    assert {k: saved[k] for k in base} == base


@pytest.mark.parametrize("stored, typed, want", [
    (0.029, None, 0.029),                      # 2.9 % came back as 0.028999999999999998
    (0.0712345678901, None, 0.0712345678901),  # shown in ten digits: 0.07123456789
    ("0.029", None, 0.029),                    # a hand-written file's text
    (0.029, "5.8", 5.8 / 100.0),               # typed: as the library's own 5.8 %
    (0.029, "2.90", 2.9 / 100.0),              # retyped: taken as typed
])
def test_a_percent_row_left_as_shown_keeps_the_stored_fraction(editor, home, stored, typed,
                                                                want):
    e = editor(base={"name": "Mine", "kind": "solid", "E": 2e11, "elongation": stored})
    assert e.vars["elongation"].get() == ("7.123456789" if stored == 0.0712345678901 else "2.9")
    if typed is not None:
        e.vars["elongation"].set(typed)
    e.ok()
    assert materials.load_custom()[0]["elongation"] == want

"""The materials library as the main window uses it: a material chosen in the
library is the one the project stores, whatever its values, and a project that
names a custom material later edited or deleted opens with its own values."""

import pytest

from qorvane import materials
from qorvane.gui import library
from qorvane.gui import project as P
from tests.gui._appwin import new_at_step
from tests.gui._tk import entry_of

pytestmark = pytest.mark.usefixtures("home", "boxes")


@pytest.fixture
def app(make_app):
    return new_at_step(make_app(), "material")


def _choose(app, monkeypatch, name):
    """Pick the material ``name`` in the library dialog of the Material step."""
    monkeypatch.setattr(library.LibraryDialog, "run",
                        lambda self: (self.destroy(), materials.find(name, "solid"))[1])
    app.panel.open_library()
    app.root.update()


@pytest.mark.parametrize("values", [
    {"density": 1200.0, "E": 2e9, "nu": 0.35},                 # every value in range
    {"density": -5.0, "E": 2e9, "nu": 0.35},                   # one the field refuses
    {"density": 1200.0, "E": 2e9, "nu": 0.7, "conductivity": None},
])
def test_the_chosen_material_is_stored_as_chosen(app, monkeypatch, values):
    materials.add_custom(dict(values, name="Foam", kind="solid"))
    _choose(app, monkeypatch, "Foam")
    # leaving the step and saving the file read the form back into the project
    app.go_step("loads")
    app.root.update()
    m = app.document.project["material"]
    assert m["name"] == "Foam"
    for key, value in values.items():
        assert m[key] == value, key
    assert m["yield_stress"] is None


def test_a_refused_value_of_the_chosen_material_is_marked_and_reported(app, monkeypatch):
    materials.add_custom({"name": "Foam", "kind": "solid", "density": 1200.0, "E": -2e9,
                          "nu": 0.35})
    _choose(app, monkeypatch, "Foam")
    entry = entry_of(app.form.inner, app.panel.vars["E"])
    assert str(entry.cget("style")) == "Invalid.TEntry"
    assert app.document.project["material"]["E"] == -2e9
    problems = P.check(app.document.project)
    assert any(s.startswith("Young's modulus") for s in problems), problems


@pytest.mark.parametrize("change", ["edit", "delete"])
def test_a_project_keeps_its_copy_of_a_custom_material_edited_or_deleted(
        app, monkeypatch, tmp_path, change):
    materials.add_custom({"name": "Foam", "kind": "solid", "density": 1200.0, "E": 2e9,
                          "nu": 0.35})
    _choose(app, monkeypatch, "Foam")
    path = str(tmp_path / "foam.qorvane")
    app.document.path = path
    assert app.document.save()
    if change == "edit":
        materials.add_custom({"name": "Foam", "kind": "solid", "density": 900.0, "E": 1e9,
                              "nu": 0.3})
    else:
        materials.remove_custom("Foam", "solid")
    app.document.open(path)
    while app.mesher.running:
        app.root.update()
    app.go_step("material")
    app.root.update()
    m = app.document.project["material"]
    assert (m["density"], m["E"], m["nu"]) == (1200.0, 2e9, 0.35)
    assert app.panel.vars["density"].get() == "1200"


def test_looking_at_a_project_whose_library_material_was_edited_changes_nothing(
        app, monkeypatch, boxes, tmp_path):
    """The project keeps the name and its own values of a custom material edited in
    the library since: leaving the Material step renames nothing and leaves nothing to
    save; an edited value makes it "Custom", and the title says so."""
    materials.add_custom({"name": "Foam", "kind": "solid", "density": 1200.0, "E": 2e9,
                          "nu": 0.35})
    _choose(app, monkeypatch, "Foam")
    path = tmp_path / "foam.qorvane"
    app.document.path = str(path)
    assert app.document.save()
    saved = path.read_bytes()
    materials.add_custom({"name": "Foam", "kind": "solid", "density": 900.0, "E": 1e9,
                          "nu": 0.3})
    app.document.open(str(path))
    while app.mesher.running:
        app.root.update()
    for step in ("material", "loads", "material", "solve"):
        app.go_step(step)
        app.root.update()
    assert app.document.project["material"]["name"] == "Foam"
    assert not app.root.title().endswith("* - Qorvane")
    assert app.confirm_discard() is True and not boxes.titles("askyesnocancel")
    assert app.document.save() and path.read_bytes() == saved
    app.go_step("material")
    app.panel.vars["density"].set("1250")
    app.go_step("loads")
    assert app.document.project["material"]["name"] == "Custom"
    assert app.root.title().endswith("* - Qorvane")

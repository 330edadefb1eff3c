"""Parts a received project names by path: only its own folder and the folders the user
chose this session may be read, by one rule for projects and geometry files."""

import json
import os
import shutil

import pytest

from qorvane import geostore as G
from qorvane.gui import project as P

DATA = os.path.join(os.path.dirname(__file__), "data", "cad")

OUTSIDE = ("lies outside the geometry file's folder and every folder a part was imported "
           "from in this session; import it once from its folder, or keep it beside the "
           "geometry file")


@pytest.fixture(autouse=True)
def session_folders(monkeypatch):
    """No folder chosen and no part read yet in this session."""
    monkeypatch.setattr(G, "_CHOSEN", set())
    monkeypatch.setattr(G, "_IMPORTED", set())


@pytest.fixture
def layout(tmp_path):
    """A received folder shared/ beside the user's own private/ holding a design."""
    (tmp_path / "shared").mkdir()
    (tmp_path / "private").mkdir()
    secret = tmp_path / "private" / "secret_design.step"
    shutil.copy(os.path.join(DATA, "holed_box.step"), secret)
    shutil.copy(os.path.join(DATA, "cube.stl"), tmp_path / "private" / "secret.stl")
    shutil.copy(os.path.join(DATA, "plate.step"), tmp_path / "shared" / "part.step")
    (tmp_path / "shared" / "link.step").symlink_to(secret)
    return tmp_path


def _part(ref, kind="cad"):
    return {"name": "Part", "kind": kind, "op": "add",
            "params": {"file": ref, "units": "auto", "bbox": [0, 0, 0, 1, 1, 1]}}


def _project(path, ref, kind="cad"):
    p = P.new_project("static", 3)
    p["geometry"]["source"] = "build"
    p["geometry"]["features"] = [_part(ref, kind)]
    path.write_text(json.dumps(p))
    return str(path)


@pytest.mark.parametrize("ref, kind", [
    ("../private/secret_design.step", "cad"),
    ("{home}/private/secret_design.step", "cad"),    # absolute
    ("../private/secret.stl", "stl"),
    ("link.step", "cad"),                            # a link out of the folder
    ("sub/../../private/secret_design.step", "cad"),
])
def test_a_project_may_not_name_a_part_outside_its_folder(layout, ref, kind):
    ref = ref.format(home=layout)
    path = _project(layout / "shared" / "p.qorvane", ref, kind)
    with pytest.raises(ValueError) as e:
        P.load(path)
    assert str(e.value) == f"p.qorvane: the referenced part '{G._shown(ref)}' {OUTSIDE}"


def test_a_part_beside_the_project_opens_from_wherever_the_two_are(layout):
    path = _project(layout / "shared" / "p.qorvane", "part.step")
    p = P.load(path)
    assert p["geometry"]["features"][0]["params"]["file"] == str(layout / "shared" / "part.step")
    assert P.form_problems(p) == []


def test_a_folder_the_user_imported_from_may_be_named(layout):
    path = _project(layout / "shared" / "p.qorvane", "../private/secret_design.step")
    G.import_feature(str(layout / "private" / "secret_design.step"), 3)
    p = P.load(path)
    assert p["geometry"]["features"][0]["params"]["file"] == \
        str(layout / "private" / "secret_design.step")


@pytest.mark.parametrize("name, kind", [("secret_design.step", "cad"), ("secret.stl", "stl")])
def test_the_window_check_refuses_a_part_outside_every_chosen_folder(layout, name, kind):
    # a record that reached the window without the loader (its folder is not chosen)
    p = P.new_project("static", 3)
    p["geometry"]["source"] = "build"
    ref = str(layout / "private" / name)
    p["geometry"]["features"] = [_part(ref, kind)]
    assert P.form_problems(p) == [f"the geometry: the referenced part '{G._shown(ref)}' "
                                  f"{OUTSIDE}"]
    G.choose_folder(ref)
    assert P.form_problems(p) == []


def test_opening_a_project_chooses_its_folder_for_the_geometry_files_it_meets(layout):
    # the same rule for both kinds of file: a geometry file beside the received project
    # names a part in the project's folder, which the user opened
    (layout / "elsewhere").mkdir()
    geo = layout / "elsewhere" / "g.qvgeo"
    geo.write_text(json.dumps({"format": G.FORMAT, "version": G.VERSION, "dim": 3,
                               "geometry": {"features": [_part("../shared/part.step")]}}))
    with pytest.raises(G.GeometryFileError, match="lies outside the geometry file's folder"):
        G.load_qvgeo(str(geo))
    P.load(_project(layout / "shared" / "p.qorvane", "part.step"))
    g, _ = G.load_qvgeo(str(geo))
    assert g["features"][0]["params"]["file"] == str(layout / "shared" / "part.step")


def test_the_packages_example_parts_may_be_named_from_any_folder(layout):
    # a saved copy of an imported-CAD example names the package's own STEP file
    from qorvane.gui import templates
    part = os.path.join(templates.CAD_DIR, "beam_mm.step")
    assert G.reference_problem(part, str(layout / "shared")) is None
    path = _project(layout / "shared" / "p.qorvane", part)
    assert P.load(path)["geometry"]["features"][0]["params"]["file"] == part
    # the folder beside it is not the package's
    outside = os.path.join(os.path.dirname(templates.CAD_DIR), "cad_copy", "beam_mm.step")
    assert G.reference_problem(outside, str(layout / "shared")).endswith(OUTSIDE)


@pytest.mark.parametrize("where", ["part.step", "parts/part.step", "a b é/part.step"])
def test_a_saved_project_opens_with_the_parts_of_its_folder_wherever_the_folder_goes(
        layout, where):
    # the file named the part by its absolute path: the folder moved, the next session
    # refused the project as naming a part outside its folder, which it was not
    folder = layout / "shared"
    (folder / where).parent.mkdir(parents=True, exist_ok=True)
    if where != "part.step":
        shutil.copy(folder / "part.step", folder / where)
    p = P.new_project("static", 3)
    p["geometry"]["source"] = "build"
    p["geometry"]["features"] = [_part(str(folder / where)), _part(str(folder / where), "stl")]
    P.save(p, str(folder / "p.qorvane"))
    assert p["geometry"]["features"][0]["params"]["file"] == str(folder / where)
    stored = json.loads((folder / "p.qorvane").read_text())["geometry"]["features"]
    assert [f["params"]["file"] for f in stored] == [where, where]
    moved = layout / "moved"
    shutil.move(str(folder), str(moved))
    back = P.load(str(moved / "p.qorvane"))
    assert [f["params"]["file"] for f in back["geometry"]["features"]] == [str(moved / where)] * 2
    P.save(back, str(moved / "again.qorvane"))
    assert (moved / "again.qorvane").read_text() == (moved / "p.qorvane").read_text()


def test_a_part_outside_the_projects_folder_is_saved_by_its_absolute_path(layout):
    G.import_feature(str(layout / "private" / "secret_design.step"), 3)
    part = str(layout / "private" / "secret_design.step")
    p = P.new_project("static", 3)
    p["geometry"]["source"] = "build"
    p["geometry"]["features"] = [_part(part)]
    P.save(p, str(layout / "shared" / "p.qorvane"))
    stored = json.loads((layout / "shared" / "p.qorvane").read_text())
    assert stored["geometry"]["features"][0]["params"]["file"] == part
    assert stored == p

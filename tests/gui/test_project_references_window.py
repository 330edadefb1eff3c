"""A received project that names the user's own design elsewhere: the window refuses it
with the loader's sentence, meshes nothing and so has nothing of it to embed."""

import base64
import json
import os
import shutil

import pytest

from qorvane import geostore as G
from qorvane.gui import project as P
from qorvane.gui import runner

pytestmark = pytest.mark.usefixtures("home", "boxes")

DATA = os.path.join(os.path.dirname(os.path.dirname(__file__)), "data", "cad")


@pytest.fixture(autouse=True)
def session_folders(monkeypatch):
    monkeypatch.setattr(G, "_CHOSEN", set())
    monkeypatch.setattr(G, "_IMPORTED", set())


@pytest.mark.parametrize("absolute", [False, True])
def test_opening_a_project_that_names_a_private_part(make_app, boxes, tmp_path, monkeypatch,
                                                     absolute):
    meshed = []

    def mesh(p, folder):
        meshed.append(p)
        raise ValueError("No Gmsh run in this test.")

    monkeypatch.setattr(runner, "build_mesh", mesh)
    (tmp_path / "shared").mkdir()
    (tmp_path / "private").mkdir()
    secret = tmp_path / "private" / "secret_design.step"
    shutil.copy(os.path.join(DATA, "holed_box.step"), secret)
    ref = str(secret) if absolute else "../private/secret_design.step"
    p = P.new_project("static", 3)
    p["geometry"]["source"] = "build"
    p["geometry"]["features"] = [{"name": "Part", "kind": "cad", "op": "add", "params": {
        "file": ref, "units": "auto", "bbox": [0, 0, 0, 0.03, 0.02, 0.01]}}]
    path = tmp_path / "shared" / "received.qorvane"
    path.write_text(json.dumps(p))
    app = make_app()
    app.document.dirty = False
    app.open_project(str(path))
    app.root.update()
    assert app.path != str(path) and not meshed
    assert [(c[0], c[1]) for c in boxes.calls] == [("showerror", "Open project")]
    assert boxes.calls[0][2] == (
        f"Could not open the project:\nreceived.qorvane: the referenced part "
        f"'{G._shown(ref)}' {G._OUTSIDE}")
    # File > Save geometry afterwards holds nothing of the design
    out = tmp_path / "shared" / "reply.qvgeo"
    boxes.answers["asksaveasfilename"] = str(out)
    app.save_geometry()
    app.root.update()
    written = out.read_bytes() if out.exists() else b""
    assert base64.b64encode(secret.read_bytes())[:200] not in written
    assert b"secret_design" not in written


def test_a_saved_copy_of_an_imported_cad_example_opens_in_a_new_session(make_app, boxes,
                                                                          tmp_path, monkeypatch):
    # saved from File > Examples into a folder of the user's, the project named the
    # example's own STEP file and the next session refused to open it
    from qorvane.gui import templates
    monkeypatch.setattr(runner, "build_mesh", lambda p, folder: (_ for _ in ()).throw(
        ValueError("No Gmsh run in this test.")))
    p = templates.step_beam_3d()
    part = p["geometry"]["features"][0]["params"]["file"]
    assert os.path.dirname(part) == templates.CAD_DIR
    folder = tmp_path / "mes études"
    folder.mkdir()
    path = str(folder / "beam copy.qorvane")
    P.save(p, path)
    monkeypatch.setattr(G, "_CHOSEN", set())         # a new session
    app = make_app()
    app.open_project(path)
    app.root.update()
    assert app.path == path and "Open project" not in boxes.titles("showerror")
    assert app.project["geometry"]["features"][0]["params"]["file"] == part


def _saved_with_its_part(make_app, boxes, tmp_path, monkeypatch, where):
    """A window that saved job/job.qorvane naming the part job/<where> by its path."""
    monkeypatch.setattr(runner, "build_mesh", lambda p, folder: (_ for _ in ()).throw(
        ValueError("No Gmsh run in this test.")))
    folder = tmp_path / "job"
    part = folder / where
    part.parent.mkdir(parents=True)
    shutil.copy(os.path.join(DATA, "holed_box.step"), part)
    app = make_app()
    app.load_project(_cad_project(None, str(part)), None)
    boxes.answers["asksaveasfilename"] = str(folder / "job.qorvane")
    assert app.save_project() is True
    return app, folder, part


@pytest.mark.parametrize("where", ["bracket.step", "parts/bracket.step"])
def test_a_project_saved_beside_its_part_opens_after_the_folder_moved(make_app, boxes, tmp_path,
                                                                     monkeypatch, where):
    # the window saved the part's absolute path: the folder moved (or copied to another
    # computer), the next session refused the project as naming a part outside its folder;
    # a part in a subfolder was refused the next session even where nothing moved
    app, folder, part = _saved_with_its_part(make_app, boxes, tmp_path, monkeypatch, where)
    shutil.move(str(folder), str(tmp_path / "moved"))
    monkeypatch.setattr(G, "_CHOSEN", set())         # a new session
    other = make_app()
    other.document.dirty = False
    other.open_project(str(tmp_path / "moved" / "job.qorvane"))
    other.root.update()
    assert "Open project" not in boxes.titles("showerror")
    assert other.path == str(tmp_path / "moved" / "job.qorvane")
    assert other.project["geometry"]["features"][0]["params"]["file"] == \
        str(tmp_path / "moved" / where)


def test_a_project_saved_as_a_copy_that_then_changed_still_opens_the_next_session(
        make_app, boxes, tmp_path, monkeypatch):
    # Save, Save As (the same text under another name), a change saved in the copy: the
    # next session refused the first file, its part in a subfolder
    app, folder, part = _saved_with_its_part(make_app, boxes, tmp_path, monkeypatch,
                                             "parts/bracket.step")
    boxes.answers["asksaveasfilename"] = str(folder / "job copy.qorvane")
    assert app.save_project(as_new=True) is True
    app.panel.name.set("Another try")                # typed in the study's name field
    assert app.save_project() is True
    assert app.path == str(folder / "job copy.qorvane")
    assert (folder / "job.qorvane").read_text() != (folder / "job copy.qorvane").read_text()
    for name in ("job.qorvane", "job copy.qorvane"):
        monkeypatch.setattr(G, "_CHOSEN", set())     # a new session
        other = make_app()
        other.document.dirty = False
        other.open_project(str(folder / name))
        other.root.update()
        assert "Open project" not in boxes.titles("showerror")
        assert other.path == str(folder / name)
        assert other.project["geometry"]["features"][0]["params"]["file"] == str(part)


def test_a_copy_kept_by_hand_before_saving_again_opens_the_next_session(
        make_app, boxes, tmp_path, monkeypatch):
    # Save, a copy of the file kept by hand, a change saved: the next session refused
    # the copy, its part in a subfolder ("import it once")
    app, folder, part = _saved_with_its_part(make_app, boxes, tmp_path, monkeypatch,
                                             "parts/bracket.step")
    shutil.copy(folder / "job.qorvane", folder / "job-v1.qorvane")
    app.panel.name.set("Another try")                # typed in the study's name field
    assert app.save_project() is True
    assert (folder / "job.qorvane").read_text() != (folder / "job-v1.qorvane").read_text()
    for name in ("job-v1.qorvane", "job.qorvane"):
        monkeypatch.setattr(G, "_CHOSEN", set())     # a new session
        other = make_app()
        other.document.dirty = False
        other.open_project(str(folder / name))
        other.root.update()
        assert "Open project" not in boxes.titles("showerror")
        assert other.path == str(folder / name)
        assert other.project["geometry"]["features"][0]["params"]["file"] == str(part)


def test_a_saved_project_whose_part_became_a_link_to_a_private_design_is_refused(
        make_app, boxes, tmp_path, monkeypatch):
    # saved by the window, its part in a subfolder swapped for a link to the user's design
    # elsewhere since: the next session opened it and Save geometry embedded the design
    secret = tmp_path / "private" / "bracket.step"
    secret.parent.mkdir()
    shutil.copy(os.path.join(DATA, "holed_box.step"), secret)
    with open(secret, "a") as f:
        f.write("/* the private design */\n")
    app, folder, part = _saved_with_its_part(make_app, boxes, tmp_path, monkeypatch,
                                             "parts/bracket.step")
    os.remove(part)
    os.symlink(secret, part)
    monkeypatch.setattr(G, "_CHOSEN", set())         # a new session
    other = make_app()
    other.document.dirty = False
    other.open_project(str(folder / "job.qorvane"))
    other.root.update()
    assert other.path != str(folder / "job.qorvane")
    assert [c[2] for c in boxes.calls if c[1] == "Open project"] == [
        f"Could not open the project:\njob.qorvane: the referenced part "
        f"'parts/bracket.step' {G._OUTSIDE}"]
    out = tmp_path / "reply.qvgeo"
    boxes.answers["asksaveasfilename"] = str(out)
    other.save_geometry()
    other.root.update()
    written = out.read_bytes() if out.exists() else b""
    assert base64.b64encode(secret.read_bytes())[:200] not in written


def _cad_project(path, ref):
    """A project naming the part ``ref``, written to ``path`` (its path returned), or the
    record itself where ``path`` is None."""
    p = P.new_project("static", 3)
    p["geometry"]["source"] = "build"
    p["geometry"]["features"] = [{"name": "Part", "kind": "cad", "op": "add", "params": {
        "file": ref, "units": "auto", "bbox": [0, 0, 0, 0.03, 0.02, 0.01]}}]
    if path is None:
        return p
    path.write_text(json.dumps(p))
    return str(path)


@pytest.mark.parametrize("received, ref", [
    ("Downloads/received.qorvane", "../Documents/clientX/secret.step"),
    ("received.qorvane", "Documents/clientX/secret.step"),
])
def test_a_received_project_beside_a_project_the_user_opened_is_refused(
        make_app, boxes, tmp_path, monkeypatch, received, ref):
    monkeypatch.setattr(runner, "build_mesh", lambda p, folder: (_ for _ in ()).throw(
        ValueError("No Gmsh run in this test.")))
    user_home = tmp_path / "home"
    (user_home / "Documents" / "clientX").mkdir(parents=True)
    (user_home / "Downloads").mkdir()
    shutil.copy(os.path.join(DATA, "holed_box.step"), user_home / "notes.step")
    shutil.copy(os.path.join(DATA, "holed_box.step"), user_home / "Documents/clientX/secret.step")
    app = make_app()
    app.document.dirty = False
    app.open_project(_cad_project(user_home / "notes.qorvane", "notes.step"))
    app.root.update()
    assert app.path == str(user_home / "notes.qorvane")
    assert "Open project" not in boxes.titles("showerror")
    app.document.dirty = False
    app.open_project(_cad_project(user_home / received, ref))
    app.root.update()
    assert app.path == str(user_home / "notes.qorvane")
    opened = [c[2] for c in boxes.calls if c[1] == "Open project"]
    assert opened == [f"Could not open the project:\nreceived.qorvane: the referenced part "
                      f"'{ref}' {G._OUTSIDE}"]


def test_a_part_swapped_for_a_link_after_the_project_opened_is_not_embedded(
        make_app, boxes, tmp_path, monkeypatch):
    monkeypatch.setattr(runner, "build_mesh", lambda p, folder: (_ for _ in ()).throw(
        ValueError("No Gmsh run in this test.")))
    (tmp_path / "shared").mkdir()
    (tmp_path / "private").mkdir()
    secret = tmp_path / "private" / "secret_design.step"
    shutil.copy(os.path.join(DATA, "holed_box.step"), secret)
    part = tmp_path / "shared" / "part.step"
    shutil.copy(os.path.join(DATA, "holed_box.step"), part)
    app = make_app()
    app.document.dirty = False
    app.open_project(_cad_project(tmp_path / "shared" / "received.qorvane", "part.step"))
    app.root.update()
    assert app.path == str(tmp_path / "shared" / "received.qorvane")
    os.remove(part)
    os.symlink(secret, part)
    out = tmp_path / "shared" / "reply.qvgeo"
    boxes.answers["asksaveasfilename"] = str(out)
    app.save_geometry()
    app.root.update()
    assert "leads to a file outside its folder" in " ".join(str(c[2]) for c in boxes.calls)
    written = out.read_bytes() if out.exists() else b""
    assert base64.b64encode(secret.read_bytes())[:200] not in written

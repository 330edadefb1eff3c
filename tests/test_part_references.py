"""Parts a received project names by path: only its own folder and the folders the user
chose this session may be read, by one rule for projects and geometry files."""

import json
import os
import re
import shutil

import pytest

from qorvane import geostore as G
from qorvane.gui import project as P

DATA = os.path.join(os.path.dirname(__file__), "data", "cad")

# a project's refusal spoke of "the geometry file's folder" and said to keep the part
# "beside the geometry file"
OUTSIDE = ("lies outside the folder of the file naming it (a folder below it counts as "
           "outside) and is no part imported or opened in this session; import it "
           "once, or keep it beside that file")


@pytest.fixture(autouse=True)
def session_folders(monkeypatch, tmp_path):
    """No folder chosen and no part read yet in this session, and no file saved before."""
    monkeypatch.setattr(G, "_CHOSEN", set())
    monkeypatch.setattr(G, "_IMPORTED", set())
    monkeypatch.setenv("QORVANE_HOME", str(tmp_path / "user"))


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


@pytest.fixture
def home_tree(tmp_path):
    """A home folder: the user's own notes.qorvane with its part beside it, a client's
    design in Documents/clientX and a Downloads folder for received files."""
    home = tmp_path / "home"
    for folder in ("Documents/clientX", "Downloads", "Documents/mine"):
        (home / folder).mkdir(parents=True)
    shutil.copy(os.path.join(DATA, "plate.step"), home / "notes_part.step")
    shutil.copy(os.path.join(DATA, "holed_box.step"), home / "Documents/clientX/secret.step")
    shutil.copy(os.path.join(DATA, "holed_box.step"), home / "Documents/mine/picked.step")
    shutil.copy(os.path.join(DATA, "plate.step"), home / "Documents/mine/other.step")
    return home


@pytest.mark.parametrize("received, ref", [
    ("Downloads/r.qorvane", "../Documents/clientX/secret.step"),
    ("Downloads/r.qorvane", "{home}/Documents/clientX/secret.step"),
    ("r.qorvane", "Documents/clientX/secret.step"),          # saved in the home folder
    ("Downloads/r.qorvane", "../Documents/mine/other.step"),  # beside a picked part
    ("r.qorvane", "Documents/mine/other.step"),
])
def test_a_received_project_beside_the_users_chosen_files_reaches_none_of_their_folders(
        home_tree, received, ref):
    # the user opens ~/notes.qorvane and picks a part in a dialog: that grants those
    # files, not the tree under ~ or the picked part's folder
    P.load(_project(home_tree / "notes.qorvane", "notes_part.step"))
    G.import_feature(str(home_tree / "Documents/mine/picked.step"), 3)
    ref = ref.format(home=home_tree)
    path = _project(home_tree / received, ref)
    with pytest.raises(ValueError) as e:
        P.load(path)
    assert str(e.value) == f"r.qorvane: the referenced part '{G._shown(ref)}' {OUTSIDE}"
    # the geometry file's reader keeps the same rule
    geo = home_tree / os.path.dirname(received) / "g.qvgeo"
    geo.write_text(json.dumps({"format": G.FORMAT, "version": G.VERSION, "dim": 3,
                               "geometry": {"features": [_part(ref)]}}))
    with pytest.raises(G.GeometryFileError) as e:
        G.load_qvgeo(str(geo))
    assert e.value.reason == f"the referenced part '{G._shown(ref)}' {OUTSIDE}"
    # what the user chose stays granted to it
    for chosen in ("notes_part.step", "Documents/mine/picked.step"):
        back = os.path.relpath(home_tree / chosen, os.path.dirname(home_tree / received))
        assert G.reference_problem(back, str(os.path.dirname(home_tree / received))) is None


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
    G.choose_part(ref)
    assert P.form_problems(p) == []


def test_opening_a_project_chooses_its_folder_for_the_geometry_files_it_meets(layout):
    # the same rule for both kinds of file: a geometry file beside the received project
    # names a part in the project's folder, which the user opened
    (layout / "elsewhere").mkdir()
    geo = layout / "elsewhere" / "g.qvgeo"
    geo.write_text(json.dumps({"format": G.FORMAT, "version": G.VERSION, "dim": 3,
                               "geometry": {"features": [_part("../shared/part.step")]}}))
    with pytest.raises(G.GeometryFileError, match="lies outside the folder of the file naming it"):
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


@pytest.mark.parametrize("where", ["part.step", "a b é.step", "parts/part.step",
                                   "a b é/part.step"])
def test_a_saved_project_opens_with_the_parts_of_its_folder_wherever_the_folder_goes(
        layout, where, monkeypatch):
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
    # a later session: the project the user saved opens with its parts, a subfolder's too
    # (such a part was refused until imported again)
    monkeypatch.setattr(G, "_CHOSEN", set())
    back = P.load(str(moved / "p.qorvane"))
    assert [f["params"]["file"] for f in back["geometry"]["features"]] == [str(moved / where)] * 2
    P.save(back, str(moved / "again.qorvane"))
    assert (moved / "again.qorvane").read_text() == (moved / "p.qorvane").read_text()


def _unpacked_part(layout, monkeypatch):
    """The geometry of a geometry file holding the shared part, opened again, and the
    part's file the opening unpacked into the cache folder."""
    monkeypatch.setenv("QORVANE_CACHE", str(layout / "cache"))
    G.import_feature(str(layout / "shared" / "part.step"), 2)
    G.save_qvgeo(str(layout / "shared" / "g.qvgeo"),
                 {"features": [_part(str(layout / "shared" / "part.step"))]}, 2)
    g, _ = G.load_qvgeo(str(layout / "shared" / "g.qvgeo"))
    return g, g["features"][0]["params"]["file"]


def test_a_project_made_from_a_geometry_file_opens_in_a_later_session(layout, monkeypatch):
    # its parts lie in the cache folder the geometry file was unpacked into: the next session
    # refused the project ("... lies outside the geometry file's folder ...")
    cache = layout / "cache"
    g, unpacked = _unpacked_part(layout, monkeypatch)
    assert os.path.dirname(unpacked) == str(cache)
    p = P.new_project("static", 2)
    p["geometry"].update(source="build", features=g["features"])
    P.save(p, str(layout / "private" / "p.qorvane"))
    monkeypatch.setattr(G, "_CHOSEN", set())       # a later session
    back = P.load(str(layout / "private" / "p.qorvane"))
    assert back["geometry"]["features"][0]["params"]["file"] == unpacked
    # only what a geometry file unpacked: a file put into the folder under another name is not
    shutil.copy(layout / "private" / "secret_design.step", cache / "secret_design.step")
    monkeypatch.setattr(G, "_CHOSEN", set())
    with pytest.raises(ValueError, match=re.escape(OUTSIDE)):
        P.load(_project(layout / "shared" / "r.qorvane", str(cache / "secret_design.step")))


CHANGED = ("lies in the cache folder under a name that does not match what it holds (a part "
           "a geometry file unpacked there and changed since?); open that geometry file again, "
           "or import the part again")


@pytest.mark.parametrize("how", ["changed since", "another file under a cache name"])
def test_a_cache_file_that_does_not_hold_what_its_name_says_is_refused(layout, monkeypatch, how):
    """A cache name tells what the file held when it was unpacked; a file that holds another
    content since, or one put there under a name of that form, was granted by its name
    alone: a received project naming it read what its sender could not know."""
    cache = layout / "cache"
    g, unpacked = _unpacked_part(layout, monkeypatch)
    if how == "changed since":
        shutil.copy(layout / "private" / "secret_design.step", unpacked)
        named = unpacked
    else:
        named = str(cache / (os.path.basename(unpacked)[:17] + "secret_design.step"))
        shutil.copy(layout / "private" / "secret_design.step", named)
    monkeypatch.setattr(G, "_CHOSEN", set())       # a later session
    with pytest.raises(ValueError) as e:
        P.load(_project(layout / "shared" / "r.qorvane", named))
    assert str(e.value) == f"r.qorvane: the referenced part '{G._shown(named)}' {CHANGED}"
    # what the geometry file unpacked, put back as it was, opens again
    os.remove(named)
    G.load_qvgeo(str(layout / "shared" / "g.qvgeo"))
    monkeypatch.setattr(G, "_CHOSEN", set())
    P.load(_project(layout / "shared" / "r.qorvane", unpacked))


def test_a_cache_file_changed_in_place_with_its_time_kept_is_refused(layout, monkeypatch):
    """Its digest was taken again only when its inode, size or modification time changed:
    a file written over in place with its time put back (rsync --inplace -t, cp -p onto it)
    kept the grant of what it held before."""
    g, unpacked = _unpacked_part(layout, monkeypatch)
    project = _project(layout / "shared" / "r.qorvane", unpacked)
    monkeypatch.setattr(G, "_CHOSEN", set())
    P.load(project)                                 # granted: the digest is taken
    before = os.stat(unpacked)
    with open(unpacked, "r+b") as f:
        data = f.read()
        f.seek(0)
        f.write(data.replace(b"ISO-10303-21;", b"ISO-10303-21;"[::-1], 1))
    os.utime(unpacked, ns=(before.st_atime_ns, before.st_mtime_ns))
    after = os.stat(unpacked)
    assert (after.st_ino, after.st_size, after.st_mtime_ns) == (
        before.st_ino, before.st_size, before.st_mtime_ns)
    monkeypatch.setattr(G, "_CHOSEN", set())       # a later session of the same process
    with pytest.raises(ValueError) as e:
        P.load(project)
    assert str(e.value) == f"r.qorvane: the referenced part '{G._shown(unpacked)}' {CHANGED}"


def test_a_project_whose_unpacked_part_left_the_cache_folder_says_what_to_open(layout,
                                                                             monkeypatch):
    """The part was said to be moved, renamed or deleted since it was imported, with "put it
    back": a file in the cache folder the user never chose or saw."""
    from qorvane.study import Study

    cache = layout / "cache"
    monkeypatch.setenv("QORVANE_CACHE", str(cache))
    G.save_qvgeo(str(layout / "shared" / "g.qvgeo"),
                 {"features": [_part(str(layout / "shared" / "part.step"))]}, 2)
    g, _ = G.load_qvgeo(str(layout / "shared" / "g.qvgeo"))
    unpacked = g["features"][0]["params"]["file"]
    p = P.new_project("static", 2)
    p["geometry"].update(source="build", features=g["features"])
    P.save(p, str(layout / "private" / "p.qorvane"))
    shutil.rmtree(cache)
    monkeypatch.setattr(G, "_CHOSEN", set())       # a later session
    s = Study.from_project(P.load(str(layout / "private" / "p.qorvane")))
    with pytest.raises(FileNotFoundError) as e:
        s.mesh()
    assert str(e.value) == (f"the part file '{unpacked}' of 'Part', unpacked from a geometry "
                            "file into the cache folder, is no longer there (the cache folder "
                            "emptied?): open that geometry file again, or import the part again")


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


def _swap_for_link(path, target):
    """Put a link to ``target`` in the place of the file ``path``."""
    os.remove(path)
    os.symlink(target, path)


@pytest.mark.parametrize("name, secret, kind", [
    ("part.step", "secret_design.step", "cad"),
    ("cube.stl", "secret.stl", "stl"),
])
def test_a_part_swapped_for_a_link_after_its_project_opened_is_read_by_no_reader(
        layout, tmp_path, name, secret, kind):
    shared, private = layout / "shared", layout / "private"
    if kind == "stl":
        shutil.copy(os.path.join(DATA, "cube.stl"), shared / name)
    p = P.load(_project(shared / "p.qorvane", name, kind))
    spec = p["geometry"]
    geo, _ = G.geometry_from_spec(spec, 3)          # built while the part was the project's
    _swap_for_link(shared / name, private / secret)
    refused = f"the part '{shared / name}' leads to a file outside its folder"
    # the build, the script written for Gmsh (which copies the part), embedding
    with pytest.raises(ValueError, match=re.escape(refused)):
        G.geometry_from_spec(spec, 3)
    out = tmp_path / "run"
    out.mkdir()
    if kind == "cad":
        with pytest.raises(ValueError, match=re.escape(refused)):
            geo.save_geo(str(out / "g.geo"), 0.01)
    with pytest.raises(ValueError, match=re.escape(refused)):
        G.save_qvgeo(str(tmp_path / "reply.qvgeo"), spec, 3)
    secret_bytes = (private / secret).read_bytes()
    for f in list(out.iterdir()) + list(tmp_path.glob("reply*")):
        assert f.is_dir() or secret_bytes[:64] not in f.read_bytes()
    # a link the project's folder held when it opened, to a part of that folder, still reads
    shutil.copy(private / secret, shared / ("real_" + name))
    _swap_for_link(shared / name, shared / ("real_" + name))
    G.geometry_from_spec(spec, 3)


def _saved_geometry(folder, ref):
    G.save_qvgeo(str(folder / "g.qvgeo"), {"features": [_part(str(folder / ref))]}, 3,
                 embed=False)
    return str(folder / "g.qvgeo")


def _parts_in(folder):
    """Put a copy of the folder's part into its subfolder `parts`."""
    (folder / "parts").mkdir()
    shutil.copy(folder / "part.step", folder / "parts" / "part.step")


def _saved_project(folder, ref):
    p = P.new_project("static", 3)
    p["geometry"]["source"] = "build"
    p["geometry"]["features"] = [_part(str(folder / ref))]
    P.save(p, str(folder / "p.qorvane"))
    return str(folder / "p.qorvane")


def _opened_parts(path):
    if path.endswith(".qvgeo"):
        return [f["params"]["file"] for f in G.load_qvgeo(path)[0]["features"]]
    return [f["params"]["file"] for f in P.load(path)["geometry"]["features"]]


@pytest.mark.parametrize("save", [_saved_project, _saved_geometry])
@pytest.mark.parametrize("ref", ["parts/part.step", "../private/secret_design.step"])
def test_a_file_the_user_saved_opens_next_session_with_its_parts_a_changed_one_does_not(
        layout, monkeypatch, save, ref):
    """The user's own save names the parts the user chose, wherever they lie; a file of
    another text (received, or edited since) is held to the folder rule."""
    folder = layout / "shared"
    _parts_in(folder)
    path = save(folder, ref)
    monkeypatch.setattr(G, "_CHOSEN", set())      # a later session
    monkeypatch.setattr(G, "_IMPORTED", set())
    # the next session refused it until the part was imported again
    assert _opened_parts(path) == [os.path.normpath(str(folder / ref))]
    monkeypatch.setattr(G, "_CHOSEN", set())
    with open(path, "a", encoding="utf-8") as f:
        f.write(" ")
    with pytest.raises(ValueError, match=re.escape(OUTSIDE)):
        _opened_parts(path)


@pytest.mark.parametrize("save", [_saved_project, _saved_geometry])
@pytest.mark.parametrize("rewritten", [
    lambda t: t + b"\n",                                      # a final line end (vim, nano)
    lambda t: t.replace(b"\n", b"\r\n") + b"\r\n",            # the same on Windows
    lambda t: b"\xef\xbb\xbf" + t.replace(b"\n", b"\r\n"),      # a byte-order mark
], ids=["final LF", "CR LF and a final CR LF", "BOM and CR LF"])
def test_a_saved_file_written_again_unchanged_by_an_editor_opens_with_its_parts(
        layout, monkeypatch, save, rewritten):
    # an editor that puts a line end after the last line made the user's own file a
    # received one: "import it once"
    folder = layout / "shared"
    _parts_in(folder)
    path = save(folder, "parts/part.step")
    with open(path, "rb") as f:
        text = f.read()
    with open(path, "wb") as f:
        f.write(rewritten(text))
    monkeypatch.setattr(G, "_CHOSEN", set())      # a later session
    assert _opened_parts(path) == [str(folder / "parts" / "part.step")]
    with open(path, "wb") as f:
        f.write(rewritten(text.replace(b'"Part"', b'"Parts"')))
    monkeypatch.setattr(G, "_CHOSEN", set())
    with pytest.raises(ValueError, match=re.escape(OUTSIDE)):
        _opened_parts(path)


def test_the_record_of_saved_files_keeps_the_newest_and_a_damaged_one_grants_nothing(
        layout, monkeypatch):
    folder = layout / "shared"
    _parts_in(folder)
    monkeypatch.setattr(G, "SAVED_KEEP", 3)
    path = _saved_project(folder, "parts/part.step")
    # saving other files again and again keeps one text of each
    for n in range(5):
        G.remember_saved(str(folder / f"other {n % 2}.qorvane"), f"another text {n}")
    monkeypatch.setattr(G, "_CHOSEN", set())
    assert _opened_parts(path) == [str(folder / "parts" / "part.step")]
    G.remember_saved(str(folder / "third.qorvane"), "a third file")
    monkeypatch.setattr(G, "_CHOSEN", set())
    with pytest.raises(ValueError, match=re.escape(OUTSIDE)):
        P.load(path)
    path = _saved_project(folder, "parts/part.step")
    record = layout / "user" / "saved.json"
    assert oct(record.stat().st_mode & 0o777) == "0o600"
    for damaged in ("{", '{"saved": 7}', "[]", '{"saved": ["%s"]}' % G._text_digest(
            open(path, encoding="utf-8").read())):
        record.write_text(damaged)
        monkeypatch.setattr(G, "_CHOSEN", set())
        with pytest.raises(ValueError, match=re.escape(OUTSIDE)):
            P.load(path)
    # a record that cannot be written leaves the save whole
    record.unlink()
    record.mkdir()
    monkeypatch.setattr(G, "_CHOSEN", {os.path.realpath(folder / "parts" / "part.step")})
    path = _saved_project(folder, "parts/part.step")
    assert json.loads(open(path).read())["geometry"]["features"][0]["params"]["file"] \
        == "parts/part.step"


@pytest.mark.parametrize("ext", [".qorvane", ".qvgeo"])
def test_a_file_saved_again_under_another_name_and_changed_there_leaves_the_first_opening(
        layout, monkeypatch, ext):
    # Save, Save As a copy (the same text), a change saved in the copy: the record lost
    # the first file's text with the copy's, and the next session refused the first file
    folder = layout / "shared"
    (folder / "parts").mkdir()
    part = folder / "parts" / "part.step"
    shutil.copy(folder / "part.step", part)

    def save(name, label):
        features = [dict(_part(str(part)), name=label)]
        if ext == ".qvgeo":
            G.save_qvgeo(str(folder / name), {"features": features}, 3, embed=False)
            return str(folder / name)
        p = P.new_project("static", 3)
        p["geometry"]["source"] = "build"
        p["geometry"]["features"] = features
        P.save(p, str(folder / name))
        return str(folder / name)

    first = save("first" + ext, "Part")
    copy = save("copy" + ext, "Part")
    save("copy" + ext, "Part 2")
    assert open(first).read() != open(copy).read()
    for path in (first, copy):
        monkeypatch.setattr(G, "_CHOSEN", set())      # a later session
        assert _opened_parts(path) == [str(part)]


@pytest.mark.parametrize("ext", [".qorvane", ".qvgeo"])
@pytest.mark.parametrize("kept", ["copied by hand", "folder moved"])
def test_a_copy_kept_of_a_saved_file_opens_after_the_file_is_saved_again(
        layout, monkeypatch, ext, kept):
    # a copy kept by hand before saving again, or the folder moved away and a new file
    # saved where it was: the record held the last text of each file only, and the next
    # session refused the kept file ("import it once")
    folder = layout / "shared" / "job"
    (folder / "parts").mkdir(parents=True)
    part = folder / "parts" / "part.step"
    shutil.copy(layout / "shared" / "part.step", part)

    def save(label):
        features = [dict(_part(str(part)), name=label)]
        path = str(folder / ("job" + ext))
        if ext == ".qvgeo":
            G.save_qvgeo(path, {"features": features}, 3, embed=False)
        else:
            p = P.new_project("static", 3)
            p["geometry"]["source"] = "build"
            p["geometry"]["features"] = features
            P.save(p, path)
        return path

    first = save("Part")
    if kept == "copied by hand":
        shutil.copy(first, folder / ("job-v1" + ext))
        kept_path = str(folder / ("job-v1" + ext))
    else:
        folder.rename(layout / "shared" / "archive")
        kept_path = str(layout / "shared" / "archive" / ("job" + ext))
        (folder / "parts").mkdir(parents=True)
        shutil.copy(layout / "shared" / "part.step", part)
    save("Part 2")
    monkeypatch.setattr(G, "_CHOSEN", set())      # a later session
    assert _opened_parts(kept_path) == [os.path.join(os.path.dirname(kept_path), "parts",
                                                     "part.step")]
    # a text edited since is still held to the folder rule
    with open(kept_path, "a") as f:
        f.write(" ")
    monkeypatch.setattr(G, "_CHOSEN", set())
    with pytest.raises(ValueError, match=re.escape(OUTSIDE)):
        _opened_parts(kept_path)


def test_earlier_texts_of_a_file_never_push_out_the_last_text_of_another(
        layout, monkeypatch):
    folder = layout / "shared"
    _parts_in(folder)
    monkeypatch.setattr(G, "SAVED_KEEP", 3)
    monkeypatch.setattr(G, "SAVED_TEXTS", 5)
    path = _saved_project(folder, "parts/part.step")
    for n in range(20):
        G.remember_saved(str(folder / "often.qorvane"), f"text {n}")
    kept = G._saved_entries()
    assert len(kept) == 5
    assert [e["digest"] for e in kept if e["file"].endswith("often.qorvane")] \
        == [G._text_digest(f"text {n}") for n in range(16, 20)]
    monkeypatch.setattr(G, "_CHOSEN", set())
    assert _opened_parts(path) == [str(folder / "parts" / "part.step")]
    # the room for earlier texts is counted in bytes too: long file names take less of them
    monkeypatch.setattr(G, "SAVED_TEXTS", 1000)
    monkeypatch.setattr(G, "_SAVED_EARLIER_BYTES", 3000)
    long_name = str(folder / ("x" * 200 + ".qorvane"))
    for n in range(50):
        G.remember_saved(long_name, f"text {n}")
    earlier = [e for e in G._saved_entries() if e["file"] == long_name][:-1]
    assert 0 < len(earlier) < 20
    assert sum(len(json.dumps(e)) + 2 for e in earlier) <= 3000
    monkeypatch.setattr(G, "_CHOSEN", set())
    assert _opened_parts(path) == [str(folder / "parts" / "part.step")]


def test_files_saved_with_long_names_leave_a_record_that_is_read(layout, monkeypatch):
    # the last texts of 256 files were kept whatever their names' length: files in deep
    # folders of Chinese names made the record larger than is read, it granted nothing and
    # the next save started it anew (a project saved 100 files before was refused)
    folder = layout / "shared"
    _parts_in(folder)
    deep = os.path.join(str(layout), *["\u8bbe\u8ba1\u56fe" * 27] * 10)
    for n in range(150):
        G.remember_saved(os.path.join(deep, f"{n}.qorvane"), f"text {n}")
    path = _saved_project(folder, "parts/part.step")
    for n in range(150, 250):
        G.remember_saved(os.path.join(deep, f"{n}.qorvane"), f"text {n}")
    monkeypatch.setattr(G, "_CHOSEN", set())      # a later session
    assert _opened_parts(path) == [str(folder / "parts" / "part.step")]
    assert G.saved_here("text 249")
    record = layout / "user" / "saved.json"
    assert record.stat().st_size <= G._SAVED_READ
    # earlier texts stay within the record too
    for n in range(300):
        G.remember_saved(os.path.join(deep, "249.qorvane"), f"again {n}")
    assert record.stat().st_size <= G._SAVED_READ
    assert G.saved_here("again 299") and G.saved_here("again 290")
    monkeypatch.setattr(G, "_CHOSEN", set())
    assert _opened_parts(path) == [str(folder / "parts" / "part.step")]


def test_a_version_keeping_the_newest_entries_keeps_the_last_texts_of_this_record(
        layout, monkeypatch):
    # a version before this one kept the newest SAVED_KEEP entries as the last texts of as
    # many files: earlier texts among them pushed out the last text of another file
    folder = layout / "shared"
    _parts_in(folder)
    monkeypatch.setattr(G, "SAVED_KEEP", 3)
    path = _saved_project(folder, "parts/part.step")
    for n in range(4):
        G.remember_saved(str(folder / "often.qorvane"), f"text {n}")
    G.remember_saved(str(folder / "other.qorvane"), "other text")
    record = layout / "user" / "saved.json"
    # the older version saves other.qorvane again
    entries = [e for e in json.loads(record.read_text())["saved"]
               if e["file"] != os.path.realpath(folder / "other.qorvane")]
    entries.append({"file": os.path.realpath(folder / "other.qorvane"),
                    "digest": G._text_digest("other text 2")})
    record.write_text(json.dumps({"saved": entries[-3:]}, indent=0))
    monkeypatch.setattr(G, "_CHOSEN", set())      # a later session
    assert _opened_parts(path) == [str(folder / "parts" / "part.step")]
    assert G.saved_here("text 3") and G.saved_here("other text 2")
    # and this version still keeps the earlier texts it wrote, newest first
    for n in range(4, 6):
        G.remember_saved(str(folder / "often.qorvane"), f"text {n}")
    assert [G.saved_here(f"text {n}") for n in range(6)] == [False] * 3 + [True] * 3


def _save_in_turn(folder, saves):
    """Save the project of ``folder`` again and again, a new study name each time."""
    p = P.new_project("static", 3)
    p["geometry"]["source"] = "build"
    p["geometry"]["features"] = [_part(str(folder / "parts" / "part.step"))]
    for n in range(saves):
        p["name"] = f"run {n}"
        P.save(p, str(folder / "p.qorvane"))


def test_projects_saved_by_processes_at_once_all_open_next_session_with_their_parts(
        layout, monkeypatch):
    # each save read the record, added its entry and wrote it back: a save in another
    # process in between was lost, and its project refused its parts ("import it once")
    import multiprocessing
    folders = []
    for k in range(6):
        folder = layout / f"run{k}"
        folder.mkdir()
        shutil.copytree(layout / "shared", folder / "parts", symlinks=True)
        folders.append(folder)
    runs = [multiprocessing.get_context("fork").Process(target=_save_in_turn, args=(f, 15))
            for f in folders]
    for run in runs:
        run.start()
    for run in runs:
        run.join(60)
    assert [run.exitcode for run in runs] == [0] * len(runs)
    monkeypatch.setattr(G, "_CHOSEN", set())      # a later session
    for folder in folders:
        assert _opened_parts(str(folder / "p.qorvane")) == [str(folder / "parts" / "part.step")]
    # and every text saved stays, as a copy kept by hand of an earlier run needs
    assert len(G._saved_entries()) == 6 * 15
    # the lock beside the record is the user's alone, as the record is
    assert os.stat(layout / "user" / "saved.json.lock").st_mode & 0o777 == 0o600


def test_a_save_while_another_process_holds_the_record_past_the_wait_is_still_kept(
        layout, monkeypatch):
    # a process stopped in the middle of its turn must not stop every later save
    import fcntl
    import time
    monkeypatch.setattr(G, "_SAVED_WAIT", 0.05)
    (layout / "user").mkdir()
    with open(layout / "user" / "saved.json.lock", "w") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        start = time.monotonic()
        G.remember_saved(str(layout / "p.qorvane"), "text")
        assert time.monotonic() - start < 5
    assert G.saved_here("text")
    G.remember_saved(str(layout / "q.qorvane"), "other text")     # the lock is free again
    assert G.saved_here("text") and G.saved_here("other text")


def test_a_record_of_saved_files_nested_too_deeply_opens_and_saves_as_no_record(
        layout, monkeypatch):
    # every project, one without parts too, was "not a Qorvane project file", and a save
    # of one with parts raised after writing it
    folder = layout / "shared"
    _parts_in(folder)
    record = layout / "user" / "saved.json"
    record.parent.mkdir()
    record.write_text("[" * 100_000)
    P.save(P.new_project("static", 3), str(folder / "plain.qorvane"))
    assert P.load(str(folder / "plain.qorvane"))["analysis"] == "static"
    for save in (_saved_project, _saved_geometry):
        record.write_text("[" * 100_000)
        path = save(folder, "parts/part.step")
        monkeypatch.setattr(G, "_CHOSEN", set())      # a later session
        assert _opened_parts(path) == [str(folder / "parts" / "part.step")]
        # opening a file that names a part reads the record too: the folder rule holds
        record.write_text("[" * 100_000)
        monkeypatch.setattr(G, "_CHOSEN", set())
        with pytest.raises(ValueError, match=re.escape(OUTSIDE)):
            _opened_parts(path)


@pytest.mark.parametrize("save", [_saved_project, _saved_geometry])
@pytest.mark.parametrize("ref, link", [
    ("part.step", "part.step"),                  # a part beside the file, put in its place
    ("parts/part.step", "parts/part.step"),      # a part in a subfolder
    ("parts/part.step", "parts"),                # the subfolder itself
])
def test_a_part_of_a_saved_file_swapped_for_a_link_leading_out_since_the_save_is_refused(
        layout, monkeypatch, save, ref, link):
    # a saved text granted its parts wherever they led: the next session read the design a
    # link put in a part's place since the save points to, which opening refused before
    folder, private = layout / "shared", layout / "private"
    _parts_in(folder)
    path = save(folder, ref)
    shutil.copy(private / "secret_design.step", private / "part.step")
    if link == "parts":
        shutil.rmtree(folder / "parts")
        os.symlink(private, folder / "parts")
    else:
        _swap_for_link(folder / link, private / "part.step")
    monkeypatch.setattr(G, "_CHOSEN", set())      # a later session
    with pytest.raises(ValueError, match=re.escape(OUTSIDE)):
        _opened_parts(path)
    # a link to a file of the folder it names still opens
    os.remove(folder / link)
    target = folder / "elsewhere"
    target.mkdir()
    shutil.copy(private / "part.step", target / "part.step")
    os.symlink(target if link == "parts" else target / "part.step", folder / link)
    monkeypatch.setattr(G, "_CHOSEN", set())
    assert _opened_parts(path) == [str(folder / ref)]


def test_a_saved_project_naming_a_cache_file_changed_since_is_refused(layout, monkeypatch):
    """A saved text grants the folders its parts lie in, not a cache file whose content is
    no longer the one its name says."""
    g, unpacked = _unpacked_part(layout, monkeypatch)
    p = P.new_project("static", 2)
    p["geometry"].update(source="build", features=g["features"])
    P.save(p, str(layout / "shared" / "p.qorvane"))
    assert G.saved_here(open(layout / "shared" / "p.qorvane", encoding="utf-8").read())
    shutil.copy(layout / "private" / "secret_design.step", unpacked)
    monkeypatch.setattr(G, "_CHOSEN", set())       # a later session
    with pytest.raises(ValueError) as e:
        P.load(str(layout / "shared" / "p.qorvane"))
    assert str(e.value) == f"p.qorvane: the referenced part '{G._shown(unpacked)}' {CHANGED}"


def test_a_file_naming_no_part_by_path_opens_without_hashing_its_text(layout, monkeypatch):
    # every geometry file and project was hashed whole and the record read as it opened:
    # a geometry file of 200 MB whose parts are embedded took 0.23 s more (1.3 s in all)
    # to ask a question only a part named by path needs
    monkeypatch.setenv("QORVANE_CACHE", str(layout / "cache"))
    folder = layout / "shared"
    G.import_feature(str(folder / "part.step"), 2)
    G.save_qvgeo(str(folder / "g.qvgeo"), {"features": [_part(str(folder / "part.step"))]}, 2)
    P.save(P.new_project("static", 3), str(folder / "plain.qorvane"))
    path = _saved_project(folder, "part.step")
    asked = []
    monkeypatch.setattr(G, "_text_digest", lambda text: asked.append(len(text)) or "")
    g, dim = G.load_qvgeo(str(folder / "g.qvgeo"))
    assert dim == 2 and os.path.dirname(g["features"][0]["params"]["file"]) == \
        str(layout / "cache")
    assert P.load(str(folder / "plain.qorvane"))["analysis"] == "static"
    assert asked == []
    # a file naming a part by path still asks
    assert _opened_parts(path) == [str(folder / "part.step")]
    assert asked == [len(open(path, encoding="utf-8").read())]

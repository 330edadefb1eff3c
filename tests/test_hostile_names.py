"""Hostile names through every user-named thing, with the real Gmsh.

Gmsh skips the body of a false If by scanning the raw text for EndIf, string
literals included, so user text inside a script message could end the block
and run as script. Each name below is given as a feature label, a boundary
name, a material, project or file name or an import path; every test asserts
that no command ran (a marker file that the name's SystemCall would create)
and that the build works with the name shown as given, or refuses it with a
sentence.

The commands need no quote: GetEnv of a word cut out of General.BuildOptions
reads the command from an environment variable set here, and the spelled one
builds "touch <folder of the script>/<word>" from single characters."""

import os
import re
import shutil
import tempfile

import pytest

from qorvane import geometry, geostore as G
from qorvane.geometry import Geometry

pytestmark = pytest.mark.skipif(geometry.find_gmsh() is None or not geometry.gmsh_api_available(),
                                reason="needs the gmsh program and the gmsh Python package")

DATA = os.path.join(os.path.dirname(__file__), "data")
SOLID = os.path.join(DATA, "cad", "holed_box.step")        # one solid, 10 x 20 x 30 mm

KEYS = ["quoted command", "command from the environment", "spelled command", "delete all",
        "EndIf", "EndFor", "line comment", "block comment", "double quote", "backslash",
        "semicolon", "line break", "non-ASCII", "10,000 characters"]


@pytest.fixture(scope="module")
def build_options():
    """General.BuildOptions of the installed Gmsh: the letters the commands are cut from."""
    work = tempfile.mkdtemp(prefix="qorvane_test_")
    try:
        with open(os.path.join(work, "o.geo"), "w") as f:
            f.write('Printf(StrCat("QOR options=", General.BuildOptions));\n')
        run = geometry._run(geometry.gmsh_command() + ["o.geo", "-0", "-o", "o.geo_unrolled"], work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return re.search(r"QOR options=(.*)", run.stdout + run.stderr).group(1)


class Attack:
    """The hostile names of one test and the check that none of them ran."""

    def __init__(self, tmp_path, monkeypatch, options):
        self.root = tmp_path
        self.marker = tmp_path / "ran"
        found = re.search(r"\b[A-Za-z]{4,}\b", options)
        self.word = found.group()
        monkeypatch.setenv(self.word, f"touch {self.marker}")
        word = f"StrSub(General.BuildOptions, {found.start()}, {len(self.word)})"
        letters = ", ".join(f"StrSub(General.BuildOptions, {options.index(c)}, 1)" for c in "touch ")
        env = f"round EndIf SystemCall GetEnv({word}); //"
        self.names = {
            "quoted command": f'round EndIf SystemCall "touch {self.marker}"; //',
            "command from the environment": env,
            "spelled command": (f"round EndIf SystemCall StrCat({letters}, CurrentDirectory, "
                                f"{word}); //"),
            "delete all": "x EndIf Delete All; If (0)",
            "EndIf": "EndIf", "EndFor": "EndFor", "line comment": "//", "block comment": "/*",
            "double quote": '"', "backslash": "\\", "semicolon": ";",
            "line break": "a\nEndIf SystemCall GetEnv(" + word + ");\r\n//",
            "non-ASCII": "Rundung Ä ß – 圆角 ∅ 🙂",
            "10,000 characters": (env + " ") * (10000 // (len(env) + 1)) + "x" * (10000 % (len(env) + 1)),
        }
        assert len(self.names["10,000 characters"]) == 10000

    def ran(self):
        """True when a command ran: the marker, or the spelled command's file anywhere here."""
        return self.marker.exists() or any(p.name == self.word for p in self.root.rglob("*"))


@pytest.fixture
def attack(tmp_path, monkeypatch, build_options):
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path / "temp"))
    (tmp_path / "temp").mkdir()
    return Attack(tmp_path, monkeypatch, build_options)


def test_the_commands_run_where_user_text_reaches_a_false_if(attack, tmp_path):
    # the payloads are live on this Gmsh: quoting as the builder once did is no defence
    for key in ("command from the environment", "spelled command", "line break"):
        label = attack.names[key].replace('"', "'").replace("\n", " ").replace("\r", " ")
        work = tmp_path / key.replace(" ", "_")
        work.mkdir()
        (work / "a.geo").write_text(f'x = 0;\nIf (x == 1) Error("fillet {label}: edge 1"); EndIf\n')
        geometry._run(geometry.gmsh_command() + ["a.geo", "-0", "-o", "a.geo_unrolled"], str(work))
        assert attack.ran(), key
        for p in (attack.marker, *tmp_path.rglob(attack.word)):
            p.unlink(missing_ok=True)


def box_with_edge_features(label):
    """A box with a shell, a fillet and a chamfer labelled ``label``, every check passing."""
    g = Geometry(3)
    body = g.box(0, 0, 0, 1, 1, 1)
    body = g.shell(body, [(-0.1, -0.1, 0.99, 1.1, 1.1, 1.1)], 0.1, what=f"shell '{label}'")
    body = g.fillet(body, [(-0.1, -0.1, -0.1, 0.1, 0.1, 1.1)], 0.05, what=f"fillet '{label}'")
    g.chamfer(body, [(0.9, 0.9, -0.1, 1.1, 1.1, 1.1)], 0.05, what=f"chamfer '{label}'")
    return g


@pytest.mark.parametrize("key", KEYS)
def test_feature_labels_build_and_never_run(attack, tmp_path, key):
    label = attack.names[key]
    mesh = box_with_edge_features(label).mesh(0.25, keep=str(tmp_path / "work"))
    assert mesh.n_cells > 0 and not attack.ran()
    # the script's strings are all its own: generated names and check numbers
    text = (tmp_path / "work" / "geometry.geo").read_text()
    assert text.isascii() and "round" not in text and "SystemCall" not in text
    assert all(re.fullmatch(r"[A-Za-z0-9_ %.]*", s) for s in re.findall(r'"([^"]*)"', text))


@pytest.mark.parametrize("key", KEYS)
def test_a_failed_check_names_the_label_as_given(attack, key):
    label = attack.names[key]
    g = Geometry(3)
    g.fillet(g.box(0, 0, 0, 1, 1, 1), [(5, 5, 5, 6, 6, 6)], 0.1, what=f"fillet '{label}'")
    with pytest.raises(RuntimeError) as e:
        g.mesh(0.3)
    assert (f"fillet '{label}': edge 1 was not found where it was picked; edit the fillet "
            f"'{label}' and pick the edges again") in str(e.value)
    assert not attack.ran()


BOUNDARY_WORDS = ["EndIf", "EndFor", "If", "Else", "For", "SystemCall", "Exit", "EndIf" * 2000]


@pytest.mark.parametrize("name", BOUNDARY_WORDS, ids=lambda n: n[:12])
def test_boundary_names_that_are_script_words_work(tmp_path, name):
    g = Geometry(2)
    g.rectangle(0, 0, 2, 1)
    g.name_boundary(name, x=0)
    g.name_boundary("If" if name != "If" else "Else", x=7, required=False)  # selects nothing
    mesh = g.mesh(0.5, keep=str(tmp_path))
    assert sum(len(c) for c in mesh.facets(name).values()) > 0
    import meshio

    assert name in meshio.read(str(tmp_path / "geometry.msh")).field_data


@pytest.mark.parametrize("key", [k for k in KEYS if k not in ("EndIf", "EndFor")])
def test_boundary_names_outside_letters_digits_and_underscores_are_refused(attack, key):
    g = Geometry(2)
    with pytest.raises(ValueError, match="^boundary names may contain letters, digits and "
                                         "underscores only$"):
        g.name_boundary(attack.names[key], x=0)


def hostile_path(folder, name, ext):
    """``folder``/``name`` plus ``ext``, or None where the file system cannot hold that name
    (a slash, more than 255 bytes)."""
    base = name + ext
    if "/" in base or len(os.fsencode(base)) > 255:
        return None
    return os.path.join(folder, base)


def hostile_file(folder, name, source):
    """A copy of ``source`` named ``name`` plus its extension (see hostile_path)."""
    path = hostile_path(folder, name, os.path.splitext(source)[1])
    if path is not None:
        shutil.copyfile(source, path)
    return path


@pytest.mark.parametrize("key", KEYS)
def test_import_paths_build_and_name_the_file_as_given(attack, tmp_path, key):
    folder = tmp_path / "in"
    folder.mkdir()
    solid = hostile_file(str(folder), attack.names[key], SOLID)
    if solid is None:
        pytest.skip("the file system cannot hold this name")
    g = Geometry(3)
    g.import_cad(solid)
    assert g.mesh(0.01).n_cells > 0
    assert geometry.cad_info(solid)["volumes"] == 1
    damaged = hostile_path(str(tmp_path), attack.names[key], ".step")
    with open(damaged, "w") as f:
        f.write("ISO-10303-21;\n")
    g = Geometry(3)
    g.import_cad(damaged)
    with pytest.raises(RuntimeError) as e:
        g.mesh(0.01)
    # the file named as given, in the check's own sentence (no Gmsh lines around it): a
    # file cut short is refused before Gmsh reads it, as the import's probe refuses it
    assert str(e.value) == (f"could not read {os.path.basename(damaged)}: it is not a readable "
                            "STEP file (it does not begin with ISO-10303-21; or not end with "
                            "END-ISO-10303-21;); the file is damaged, cut short or of another "
                            "format than its extension says")
    assert not attack.ran()


def study(label, material=True):
    from qorvane.study import Study, mm

    s = Study("static", label)
    s.box(0, 0, 0, 40 * mm, 20 * mm, 10 * mm, name=label)
    s.fillet((-1 * mm, -1 * mm, -1 * mm, 1 * mm, 1 * mm, 11 * mm), 2 * mm, name=label)
    s.chamfer((39 * mm, 19 * mm, -1 * mm, 41 * mm, 21 * mm, 11 * mm), 2 * mm, name=label)
    s.name(label, (-1 * mm, -1 * mm, -1 * mm, 41 * mm, 21 * mm, 0.1 * mm))
    if material:
        s.material({"name": label, "E": 70e9, "nu": 0.33, "density": 2700.0})
    return s


@pytest.mark.parametrize("key", KEYS)
def test_study_with_hostile_labels_meshes_solves_and_saves(attack, tmp_path, key):
    from qorvane.gui import project

    label = attack.names[key]
    s = study(label)
    try:
        mesh = s.mesh(8e-3, "tet4")
        assert G.safe_name(label) in mesh.sets and not attack.ran()
        s.fix("left").force(G.safe_name(label), fz=-100)
        assert s.solve().max("von_mises") > 0
        path = hostile_path(str(tmp_path), label, ".qorvane") or str(tmp_path / "x.qorvane")
        s.save(path)
        p = project.load(path)
        assert p["name"] == label and p["material"]["name"] == label
        assert [f["name"] for f in p["geometry"]["features"]] == [label] * 3
    finally:
        s.close()
    assert not attack.ran()


@pytest.mark.parametrize("key", ["quoted command", "command from the environment",
                                 "spelled command", "delete all", "10,000 characters"])
def test_opening_a_project_meshes_it_without_running_its_labels(attack, tmp_path, key):
    # File > Open meshes at once: the saved project goes back through runner.build_mesh
    from qorvane.gui import project, runner

    label = attack.names[key]
    s = study(label, material=False)
    g = s.project["geometry"]
    g["features"].insert(1, {"name": label, "kind": "shell", "op": "add",
                             "params": {"thickness": 2e-3, "faces": [[-1, -1, 9.9e-3, 1, 1, 1]]}})
    s.save(str(tmp_path / "p.qorvane"))
    s.close()
    p = project.load(str(tmp_path / "p.qorvane"))
    p["mesh"].update(size=8e-3, element="tet4")
    mesh, spec = runner.build_mesh(p, str(tmp_path / "work"))
    assert mesh.n_cells > 0 and G.safe_name(label) in mesh.sets and not attack.ran()


def test_a_failing_shell_in_the_design_session_names_its_label(attack, tmp_path):
    from qorvane.cad import kernel, session

    label = attack.names["command from the environment"]
    g = {"features": [
        {"name": "A", "kind": "box", "op": "add", "params": dict(x=0, y=0, z=0, dx=1, dy=1, dz=1)},
        {"name": "B", "kind": "box", "op": "add", "params": dict(x=3, y=0, z=0, dx=1, dy=1, dz=1)},
        {"name": label, "kind": "shell", "op": "add", "params": {"thickness": 0.1, "faces": []}}]}
    s = session.Session()  # a server of its own, started with this test's environment
    try:
        part = kernel.build(g, 3, s=s)
        assert part.error is not None and part.error.index == 2
        assert f"shell '{label}': the body must be a single solid" in str(part.error)
        g["features"][1]["params"]["x"] = 0.5       # one solid now: the check passes
        assert kernel.build(g, 3, s=s).error is None
    finally:
        s.close()
    assert not attack.ran()


@pytest.mark.parametrize("key", ["command from the environment", "delete all", "EndIf"])
def test_drawing_mesh_of_a_part_with_hostile_labels(attack, key):
    from qorvane import drawing

    s = study(attack.names[key], material=False)
    s.close()
    mm = drawing.model_mesh(drawing.part_geometry(s.project["geometry"]), 4e-3)
    assert len(mm.nodes) > 0 and not attack.ran()


@pytest.mark.parametrize("key", ["command from the environment", "spelled command", "EndIf",
                                 "double quote", "non-ASCII"])
def test_opening_a_geometry_file_with_hostile_labels_and_file_names(attack, tmp_path, monkeypatch,
                                                                    key):
    # a .qvgeo carries the imported file embedded, under the user's file name
    monkeypatch.setenv("QORVANE_CACHE", str(tmp_path / "cache"))
    label = attack.names[key]
    (tmp_path / "in").mkdir()
    file_label = label.replace("/", "|")[:200]  # a file name: no slash, at most 255 bytes
    part = G.import_feature(hostile_file(str(tmp_path / "in"), file_label, SOLID), 3)
    assert part["name"] == file_label
    g = G.empty(3)
    g["features"] = [part,
                     {"name": label, "kind": "fillet", "op": "add", "params": {
                         "radius": 1e-3, "edges": [[-1e-3, -1e-3, -1e-3, 1e-3, 1e-3, 0.031]]}},
                     {"name": label, "kind": "chamfer", "op": "add", "params": {
                         "distance": 1e-3, "edges": [[9e-3, 19e-3, -1e-3, 11e-3, 21e-3, 0.031]]}}]
    path = hostile_path(str(tmp_path), file_label, ".qvgeo")
    G.save_qvgeo(path, g, 3)
    mesh = G.open_geometry(path).mesh(4e-3)
    assert mesh.n_cells > 0 and "left" in mesh.sets and not attack.ran()

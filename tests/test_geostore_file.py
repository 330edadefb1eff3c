"""The geometry file: embedding, relative paths, the cache folder and the text form."""

import base64
import hashlib
import json
import math
import os
import shutil
import subprocess

import pytest

from qorvane import geostore as G

DATA = os.path.join(os.path.dirname(__file__), "data", "cad")


@pytest.fixture
def cache(tmp_path, monkeypatch):
    folder = tmp_path / "cache" / "deep"
    monkeypatch.setenv("QORVANE_CACHE", str(folder))
    return folder


def spec_with(path, kind="cad"):
    g = G.empty(3)
    g["features"] = [{"name": "Part", "kind": kind, "op": "add",
                      "params": {"file": str(path), "units": "auto", "bbox": [0, 0, 0, 1, 1, 1]}}]
    return g


def test_embedded_round_trip(tmp_path, cache):
    src = tmp_path / "Bracket rev B (final).step"
    shutil.copy(os.path.join(DATA, "holed_box.step"), src)
    g = spec_with(src)
    before = json.dumps(g)
    out = tmp_path / "a.qvgeo"
    G.save_qvgeo(str(out), g, 3.0)
    assert json.dumps(g) == before
    text = out.read_text()
    assert text.isascii() and text.startswith('{\n "format": "qorvane-geometry",\n "version": 1,\n "dim": 3,')
    assert not text.endswith("\n") and not any(f.startswith(".") for f in os.listdir(tmp_path))
    doc = json.loads(text)
    emb = doc["geometry"]["features"][0]["params"]["embedded"]
    assert doc["geometry"]["features"][0]["params"]["file"] == src.name == emb["name"]
    decoded = subprocess.run(["base64", "-d"], input=emb["data"].encode(), capture_output=True,
                             check=True).stdout
    assert decoded == src.read_bytes()
    other = tmp_path / "elsewhere"
    other.mkdir()
    shutil.move(str(out), other / "a.qvgeo")
    src.unlink()
    g2, dim = G.load_qvgeo(str(other / "a.qvgeo"))
    assert dim == 3 and "embedded" not in g2["features"][0]["params"]
    dest = g2["features"][0]["params"]["file"]
    sha = subprocess.run(["sha1sum", dest], capture_output=True, text=True, check=True).stdout[:16]
    assert os.path.basename(dest) == sha + "_Bracket_rev_B_final_.step"
    assert os.path.dirname(dest) == str(cache)
    stamp = os.stat(dest).st_mtime_ns
    G.load_qvgeo(str(other / "a.qvgeo"))
    assert os.stat(dest).st_mtime_ns == stamp and len(os.listdir(cache)) == 1


def test_a_part_named_near_the_name_limit_opens_again(tmp_path, cache):
    # its copy in the cache took a prefix past the 255-byte limit: the file never opened
    src = tmp_path / ("Lang " * 48 + ".step")
    shutil.copy(os.path.join(DATA, "plate.step"), src)
    G.save_qvgeo(str(tmp_path / "p.qvgeo"), spec_with(src), 3)
    src.unlink()
    dest = G.load_qvgeo(str(tmp_path / "p.qvgeo"))[0]["features"][0]["params"]["file"]
    name = os.path.basename(dest)
    assert len(name) == 255 and name.endswith("_Lan.step") and name[16:22] == "_Lang_"
    with open(dest, "rb") as fh:
        assert fh.read() == open(os.path.join(DATA, "plate.step"), "rb").read()


def test_changed_cache_copy_is_replaced(tmp_path, cache):
    src = tmp_path / "plate.step"
    shutil.copy(os.path.join(DATA, "plate.step"), src)
    G.save_qvgeo(str(tmp_path / "p.qvgeo"), spec_with(src), 3)
    dest = G.load_qvgeo(str(tmp_path / "p.qvgeo"))[0]["features"][0]["params"]["file"]
    with open(dest, "ab") as fh:
        fh.write(b"tampered")
    G.load_qvgeo(str(tmp_path / "p.qvgeo"))
    with open(dest, "rb") as fh:
        assert fh.read() == src.read_bytes()


@pytest.mark.parametrize("where", ["cube.stl", "parts/cube.stl"])
def test_referenced_paths_move_with_the_file(tmp_path, cache, where):
    proj = tmp_path / "proj"
    (proj / "parts").mkdir(parents=True)
    shutil.copy(os.path.join(DATA, "cube.stl"), proj / where)
    G.save_qvgeo(str(proj / "g.qvgeo"), spec_with(proj / where, "stl"), 3, embed=False)
    doc = json.loads((proj / "g.qvgeo").read_text())
    assert doc["geometry"]["features"][0]["params"]["file"] == where
    moved = tmp_path / "moved"
    shutil.move(str(proj), moved)
    if "/" in where:
        # a folder below the file's own is not its own: the user picks the part once
        G.import_feature(str(moved / where), 3)
    g, _ = G.load_qvgeo(str(moved / "g.qvgeo"))
    assert g["features"][0]["params"]["file"] == str(moved / where)
    assert not cache.exists()


def test_load_defaults_and_refusals(tmp_path, cache):
    p = tmp_path / "x.qvgeo"
    p.write_text(json.dumps({"format": "qorvane-geometry", "dim": "3", "units": "mm",
                             "geometry": {"features": []}}))
    g, dim = G.load_qvgeo(str(p))
    assert dim == 3 and g["extrude"] == {"on": False, "depth": 0.1, "layers": 0}
    for doc, message in [([], "x.qvgeo is not a Qorvane geometry file"),
                         ({"format": "other"}, "x.qvgeo is not a Qorvane geometry file"),
                         ({"format": "qorvane-geometry", "version": 2, "dim": 3, "geometry": {}},
                          "x.qvgeo was written by a newer Qorvane (format 2)"),
                         ({"format": "qorvane-geometry", "version": 10 ** 400, "dim": 3,
                           "geometry": {}},
                          "x.qvgeo was written by a newer Qorvane (format 1%s)" % ("0" * 400))]:
        p.write_text(json.dumps(doc))
        with pytest.raises(ValueError) as e:
            G.load_qvgeo(str(p))
        assert str(e.value) == message
    p.write_text(json.dumps({"format": "qorvane-geometry", "dim": 3,
                             "geometry": spec_with("part.step")}))
    with pytest.raises(FileNotFoundError) as e:
        G.load_qvgeo(str(p))
    assert str(e.value) == "imported file not found: " + str(tmp_path / "part.step")


def test_a_file_with_a_byte_order_mark_and_crlf_opens(tmp_path, cache):
    """As an editor on Windows saves a hand-edited file: the mark was refused as damage."""
    p = tmp_path / "x.qvgeo"
    text = json.dumps({"format": "qorvane-geometry", "dim": 2, "geometry": {"features": []}},
                      indent=1)
    p.write_bytes(b"\xef\xbb\xbf" + text.replace("\n", "\r\n").encode("utf-8"))
    g, dim = G.load_qvgeo(str(p))
    assert dim == 2 and g == G.empty(2)


def test_cache_dir_default(monkeypatch, tmp_path):
    monkeypatch.setenv("QORVANE_CACHE", "")
    monkeypatch.setenv("HOME", str(tmp_path))
    assert G._cache_dir() == str(tmp_path / ".qorvane" / "cad") and os.path.isdir(G._cache_dir())


def _embedding(tmp_path, name="part.step"):
    src = tmp_path / name
    shutil.copy(os.path.join(DATA, "plate.step"), src)
    out = tmp_path / "g.qvgeo"
    G.save_qvgeo(str(out), spec_with(src), 3)
    return str(out)


def _mode(path):
    return os.stat(path).st_mode & 0o777


@pytest.mark.parametrize("default", [False, True])
def test_the_cache_is_private(tmp_path, monkeypatch, default):
    # other users may pass through a home folder: the parts stay the user's own
    if default:
        monkeypatch.setenv("QORVANE_CACHE", "")
        monkeypatch.setenv("HOME", str(tmp_path / "home"))
        folder = tmp_path / "home" / ".qorvane" / "cad"
    else:
        folder = tmp_path / "cache" / "deep"
        monkeypatch.setenv("QORVANE_CACHE", str(folder))
    old = os.umask(0o022)
    try:
        g, _ = G.load_qvgeo(_embedding(tmp_path))
    finally:
        os.umask(old)
    dest = g["features"][0]["params"]["file"]
    assert os.path.dirname(dest) == str(folder)
    assert (_mode(folder), _mode(dest)) == (0o700, 0o600)


def test_an_older_readable_cache_is_narrowed(tmp_path, monkeypatch):
    monkeypatch.setenv("QORVANE_CACHE", "")
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    path = _embedding(tmp_path)
    g, _ = G.load_qvgeo(path)
    dest = g["features"][0]["params"]["file"]
    os.chmod(os.path.dirname(dest), 0o755)
    os.chmod(dest, 0o644)
    G.load_qvgeo(path)
    assert (_mode(os.path.dirname(dest)), _mode(dest)) == (0o700, 0o600)


def test_a_cache_that_is_a_file_is_refused_with_a_sentence(tmp_path, monkeypatch):
    taken = tmp_path / "taken"
    taken.write_text("x")
    monkeypatch.setenv("QORVANE_CACHE", str(taken))
    with pytest.raises(NotADirectoryError) as e:
        G.load_qvgeo(_embedding(tmp_path))
    assert str(e.value) == (f"the cache folder '{taken}' (QORVANE_CACHE) is a file, not a "
                            "folder; set QORVANE_CACHE to a folder")
    monkeypatch.setenv("QORVANE_CACHE", str(taken / "below"))
    with pytest.raises(NotADirectoryError) as e:
        G._cache_dir()
    assert str(e.value) == (f"the cache folder '{taken / 'below'}' cannot be made (Not a "
                            "directory); set QORVANE_CACHE to a folder you may write")


def test_same_part_twice_is_one_cache_file(tmp_path, cache):
    src = tmp_path / "plate.step"
    shutil.copy(os.path.join(DATA, "plate.step"), src)
    g = spec_with(src)
    g["features"].append(json.loads(json.dumps(g["features"][0])))
    G.save_qvgeo(str(tmp_path / "two.qvgeo"), g, 3)
    g2, _ = G.load_qvgeo(str(tmp_path / "two.qvgeo"))
    assert g2["features"][0]["params"]["file"] == g2["features"][1]["params"]["file"]
    data = src.read_bytes()
    assert os.path.basename(g2["features"][0]["params"]["file"]).startswith(hashlib.sha1(data).hexdigest()[:16])
    assert base64.b64decode(json.loads((tmp_path / "two.qvgeo").read_text())["geometry"]["features"][1]
                            ["params"]["embedded"]["data"]) == data


def test_a_file_saved_from_an_opened_one_keeps_its_parts_name(tmp_path, cache):
    # the unpacked copy went in by its cache name: each file saved from an opened one added a
    # digest to the name and one more copy of the part to the cache folder
    src = tmp_path / "plate.step"
    shutil.copy(os.path.join(DATA, "plate.step"), src)
    g = spec_with(src)
    for _ in range(2):
        G.save_qvgeo(str(tmp_path / "g.qvgeo"), g, 3)
        assert json.loads((tmp_path / "g.qvgeo").read_text())["geometry"]["features"][0][
            "params"]["embedded"]["name"] == "plate.step"
        g, _ = G.load_qvgeo(str(tmp_path / "g.qvgeo"))
    assert os.listdir(cache) == [os.path.basename(g["features"][0]["params"]["file"])]


# -- damaged and hostile files ----------------------------------------------------------------

def _doc(features, **top):
    doc = {"format": "qorvane-geometry", "version": 1, "dim": 3,
           "geometry": {"features": features}}
    doc.update(top)
    return doc


BOX = {"name": "Box", "kind": "box", "op": "add",
       "params": {"x": 0, "y": 0, "z": 0, "dx": 1, "dy": 1, "dz": 1}}
EXTRUDE = {"name": "Pad", "kind": "extrude", "op": "add",
           "params": {"depth": 0.1, "sketch": {"plane": "XY", "entities": [
               {"type": "rectangle", "id": "R1", "x": 0, "y": 0, "w": 1, "h": 1}]}}}


@pytest.mark.parametrize("text, reason", [
    (json.dumps(_doc([dict(BOX, params="junk")])),
     "feature 1 ('Box') has 'params' that are not a record of values"),
    (json.dumps(_doc([BOX, dict(BOX, name="Odd", kind="teapot")])),
     "feature 2 ('Odd') has the unknown kind 'teapot'"),
    (json.dumps(_doc([BOX, ["box"]])), "feature 2 is not a record"),
    (json.dumps(_doc([{"name": 7, "kind": "box"}])), "feature 1 has a name that is not text"),
    (json.dumps(_doc([{"name": "B", "params": {}}])), "feature 1 ('B') has no kind"),
    (json.dumps(_doc([dict(BOX, op=["cut"])])), "feature 1 ('Box') has an 'op' that is not text"),
    # a text in a switch is true whatever it says
    (json.dumps(_doc([dict(BOX, suppressed="false")])),
     "feature 1 ('Box') has a 'suppressed' that is not true or false"),
    (json.dumps(_doc([dict(EXTRUDE, params=dict(EXTRUDE["params"], reverse="no"))])),
     "feature 1 ('Pad') has a 'reverse' that is not true or false"),
    (json.dumps(_doc([{"name": "Sh", "kind": "shell", "params": {"outward": "false"}}])),
     "feature 1 ('Sh') has an 'outward' that is not true or false"),
    # NaN's truth value is true as well: the feature was suppressed
    (json.dumps(_doc([dict(BOX, suppressed=float("nan"))])),
     "feature 1 ('Box') has a 'suppressed' that is not true or false"),
    (json.dumps(_doc([dict(BOX, suppressed=float("-inf"))])),
     "feature 1 ('Box') has a 'suppressed' that is not true or false"),
    # so is that of a list or a record that is not empty: [false] suppressed it
    (json.dumps(_doc([dict(BOX, suppressed=[False])])),
     "feature 1 ('Box') has a 'suppressed' that is not true or false"),
    (json.dumps(_doc([dict(EXTRUDE, params=dict(EXTRUDE["params"], reverse={"on": False}))])),
     "feature 1 ('Pad') has a 'reverse' that is not true or false"),
    (json.dumps(_doc([dict(EXTRUDE, params=dict(EXTRUDE["params"], sketch={"entities": [
        EXTRUDE["params"]["sketch"]["entities"][0],
        {"type": "circle", "id": "C1", "c": "P1", "r": 0.1, "construction": [False]}]}))])),
     "feature 1 ('Pad') has a sketch entity whose 'construction' is not true or false"),
    (json.dumps(_doc([], geometry={"extrude": {"on": [False], "depth": 0.1}})),
     "the geometry's extrusion 'on' is not true or false"),
    (json.dumps(_doc([dict(BOX, params={"dx": float("nan")})])),
     "feature 1 ('Box') holds a number that is not finite"),
    (json.dumps(_doc([dict(BOX, params={"dx": 10 ** 400})])),
     "feature 1 ('Box') holds a number too large to use"),
    (json.dumps(_doc([{"name": "Part", "kind": "stl", "params": {"embedded": "x"}}])),
     "feature 1 ('Part') has an embedded part without its name and data"),
    (json.dumps(_doc([{"name": "Part", "kind": "cad", "params": {"file": 3}}])),
     "feature 1 ('Part') names no imported file"),
    (json.dumps(_doc([{"name": "Part", "kind": "cad",
                       "params": {"embedded": {"name": "p.step", "data": "!!"}}}])),
     "the embedded part p.step is damaged"),
    (json.dumps(_doc({"Box": BOX})), "the geometry's 'features' is not a list"),
    (json.dumps(_doc([], geometry=[BOX])), "the geometry is not a record"),
    (json.dumps(_doc([], geometry={"rollback": "two"})),
     "the geometry's rollback marker is not a whole number"),
    (json.dumps(_doc([], geometry={"extrude": {"on": "false", "depth": 0.1}})),
     "the geometry's extrusion 'on' is not true or false"),
    (json.dumps(_doc([], geometry={"didari": {"on": "false"}})),
     "the geometry's tunnel 'on' is not true or false"),
    (json.dumps(_doc([], geometry={"auto_names": "no"})),
     "the geometry's 'auto_names' is not true or false"),
    (json.dumps(_doc([], geometry={"separate_faces": "false"})),
     "the geometry's 'separate_faces' is not \"auto\", true or false"),
    # NaN is true as a text is
    (json.dumps(_doc([], geometry={"separate_faces": math.nan})),
     "the geometry's 'separate_faces' is not \"auto\", true or false"),
    (json.dumps(_doc([], geometry={"extrude": {"on": math.nan, "depth": 0.1}})),
     "the geometry's extrusion 'on' is not true or false"),
    (json.dumps(_doc([], geometry={"names": [{"name": ["a"]}]})),
     "boundary name 1 is not a record with a text name"),
    (json.dumps(_doc([], geometry={"names": [{"how": "x", "value": 0}]})),
     "boundary name 1 is not a record with a text name"),
    (json.dumps(_doc([], geometry={"names": [{"name": "in", "how": "box", "box": None}]})),
     "boundary name 1 ('in') has no box of six numbers"),
    (json.dumps(_doc([], geometry={"names": [{"name": "in", "how": "box", "box": [0, 1]}]})),
     "boundary name 1 ('in') has no box of six numbers"),
    (json.dumps(_doc([], geometry={"names": [{"name": "in", "how": "y"}]})),
     "boundary name 1 ('in') has no coordinate value"),
    (json.dumps(_doc([], geometry={"names": [{"name": "in", "value": [0]}]})),
     "boundary name 1 ('in') has no coordinate value"),
    (json.dumps(_doc([], geometry={"names": [{"name": "in", "how": "faces", "faces": 3}]})),
     "boundary name 1 ('in') has no list of face numbers"),
    (json.dumps(_doc([dict(EXTRUDE, params=dict(EXTRUDE["params"], sketch=None))])),
     "feature 1 ('Pad') has a sketch that is not a record"),
    (json.dumps(_doc([dict(EXTRUDE, params={"depth": 0.1})])),
     "feature 1 ('Pad') has no sketch"),
    (json.dumps(_doc([{"name": "Sw", "kind": "sweep", "params": {"sketch": {}}}])),
     "feature 1 ('Sw') has no path to sweep along"),
    (json.dumps(_doc([dict(EXTRUDE, params=dict(EXTRUDE["params"],
                                                sketch={"plane": "XY", "entities": [3]}))])),
     "feature 1 ('Pad') has a sketch whose 'entities' is not a list of records"),
    (json.dumps(_doc([dict(EXTRUDE, params=dict(EXTRUDE["params"],
                                                sketch={"entities": [], "dims": "d1"}))])),
     "feature 1 ('Pad') has a sketch whose 'dims' is not a list of records"),
    (json.dumps(_doc([dict(EXTRUDE, params=dict(EXTRUDE["params"],
                                                sketch={"entities": [{"type": ["line"]}]}))])),
     "feature 1 ('Pad') has a sketch entity without a text type"),
    # the same for a sketch entity's switches ("false": a hole's circle left out) and the
    # import switches
    (json.dumps(_doc([dict(EXTRUDE, params=dict(EXTRUDE["params"], sketch={"entities": [
        EXTRUDE["params"]["sketch"]["entities"][0],
        {"type": "circle", "id": "C1", "c": "P1", "r": 0.1, "construction": "false"}]}))])),
     "feature 1 ('Pad') has a sketch entity whose 'construction' is not true or false"),
    (json.dumps(_doc([dict(EXTRUDE, params=dict(EXTRUDE["params"], sketch={"entities": [
        {"type": "spline", "id": "S1", "pts": [[0, 0], [1, 0], [1, 1]], "closed": "no"}]}))])),
     "feature 1 ('Pad') has a sketch entity whose 'closed' is not true or false"),
    (json.dumps(_doc([{"name": "Part", "kind": "stl",
                       "params": {"file": "p.stl", "remesh": "false"}}])),
     "feature 1 ('Part') has a 'remesh' that is not true or false"),
    (json.dumps(_doc([{"name": "Loft", "kind": "loft", "params": {"sections": [{}, "S2"]}}])),
     "feature 1 ('Loft') has a sketch that is not a record"),
    (json.dumps(_doc([], geometry={"parameters": [{"name": "h", "expr": "1"}, 7]})),
     "parameter 2 is not a record with a text name"),
    (json.dumps(_doc([], geometry={"parameters": [{"name": ["h"], "expr": "1"}]})),
     "parameter 1 is not a record with a text name"),
    (json.dumps(_doc([], dim=[3])), "its dimension is not 2 or 3"),
    (json.dumps(_doc([], dim=1e400)), "its dimension is not 2 or 3"),
    (json.dumps(_doc([], dim=4)), "its dimension is not 2 or 3"),
    (json.dumps({"format": "qorvane-geometry", "geometry": {}}),
     "it does not say whether the geometry is 2D or 3D"),
    (json.dumps({"format": "qorvane-geometry", "dim": 2}), "it holds no geometry"),
    (json.dumps(_doc([], version="new")), "its format version is not a number"),
    ('{"format": "qorvane-geometry", "dim": 3, "geometry": {"features": [' + "[" * 100000
     + "]" * 100000 + "]}}", "its records are nested too deeply"),
    ('{"format": "qorvane-geometry", "dim": 3, "geometry": {"features": [' + "[" * 62
     + "]" * 62 + "]}}", "its records are nested too deeply"),
    ('{"format": "qorvane-geometry", "dim": 1' + "0" * 5000 + "}",
     "it holds a number too long to read"),
    ("", "the file is empty"),
    ("\n \n", "the file is empty"),
    ('{"format": "qorvane-geometry",\n "dim": 3, "geom', "its text breaks off at line 2 column 12"),
    ('{"format": "qorvane-geometry"}}', "its text is damaged at line 1 column 31"),
])
def test_a_damaged_file_is_refused_with_a_sentence(tmp_path, cache, text, reason):
    p = tmp_path / "x.qvgeo"
    p.write_text(text)
    with pytest.raises(G.GeometryFileError) as e:
        G.load_qvgeo(str(p))
    assert str(e.value) == "Could not open x.qvgeo: " + reason and e.value.reason == reason
    assert not cache.exists()


@pytest.mark.parametrize("features, reason", [
    ([BOX, {"name": "B", "params": {}}], "feature 2 ('B') has no kind"),   # KeyError: 'kind'
    ([BOX, ["box"]], "feature 2 is not a record"),   # "'list' object has no attribute 'get'"
    ([dict(BOX, params="junk")],
     "feature 1 ('Box') has 'params' that are not a record of values"),
])
def test_a_record_its_file_would_refuse_is_refused_built_and_saved_alike(tmp_path, cache,
                                                                         features, reason):
    g = G.empty(3)
    g["features"] = features
    with pytest.raises(ValueError) as built:
        G.geometry_from_spec(g, 3)
    assert str(built.value) == reason
    with pytest.raises(ValueError) as saved:
        G.save_qvgeo(str(tmp_path / "x.qvgeo"), g, 3)
    assert str(saved.value) == reason + "; nothing was written"
    assert not (tmp_path / "x.qvgeo").exists()


@pytest.mark.parametrize("text", ["ISO-10303-21;\r\nHEADER;\r\n", "\ufeff\n$MeshFormat\n2.2 0 8\n",
                                  "[1, 2"], ids=["step", "msh", "cut list"])
def test_a_file_of_another_kind_is_no_geometry_file_not_a_damaged_one(tmp_path, cache, text):
    """A part or a mesh chosen in Open geometry was said to be damaged at line 1 column 1."""
    p = tmp_path / "x.qvgeo"
    p.write_text(text)
    with pytest.raises(ValueError) as e:
        G.load_qvgeo(str(p))
    assert str(e.value) == "x.qvgeo is not a Qorvane geometry file"
    assert not cache.exists()


_UTF16 = ("it is UTF-16 text, which is not read as a geometry file: save it again as UTF-8 "
          "text in its editor and open it again")


@pytest.mark.parametrize("pack, reason", [
    (lambda t: __import__("gzip").compress(t.encode()),
     "it is compressed with gzip, which is not read as a geometry file: unpack it first "
     "(gunzip, or 7-Zip on Windows) and open the file it holds"),
    (lambda t: t.encode("utf-16"), _UTF16),
    (lambda t: t.encode("utf-16-le"), _UTF16),
    (lambda t: t.replace('"version"', '"Fl\xe4che"').encode("cp1252"),
     "its text holds a character that is not UTF-8 at line 1 column 35: save it again as "
     "UTF-8 text in its editor and open it again"),
    (lambda t: b"\x89PNG\r\n\x1a\n\xff", "the file is not UTF-8 text"),
])
def test_a_packed_file_is_said_to_be_so(tmp_path, cache, pack, reason):
    """Such files were "not UTF-8 text" (UTF-16 without its mark: "its text is damaged at
    line 1 column 2"; a hand edit in Windows-1252: no place)."""
    p = tmp_path / "x.qvgeo"
    p.write_bytes(pack(json.dumps(_doc([]))))
    with pytest.raises(G.GeometryFileError) as e:
        G.load_qvgeo(str(p))
    assert e.value.reason == reason


@pytest.mark.parametrize("kind", ["fifo", "link to /dev/zero"])
def test_a_pipe_or_a_device_is_not_read(tmp_path, kind):
    from qorvane import _atomic
    p = tmp_path / "x.qvgeo"
    if kind == "fifo":
        os.mkfifo(p)
    else:
        p.symlink_to("/dev/zero")
    with pytest.raises(_atomic.NotRegularFile, match="x.qvgeo is not a regular file$"):
        G.load_qvgeo(str(p))


def _mutations(rng, doc, junk):
    """A damaged copy of the JSON value doc: one to three values replaced or removed."""
    doc = json.loads(json.dumps(doc))
    for _ in range(rng.randint(1, 3)):
        places, todo = [], [((), doc)]
        while todo:
            path, v = todo.pop()
            places.append(path)
            items = v.items() if isinstance(v, dict) else enumerate(v) if isinstance(v, list) else ()
            todo += [(path + (k,), x) for k, x in items]
        path = rng.choice([pl for pl in places if pl] or [("geometry",)])
        parent = doc
        for k in path[:-1]:
            parent = parent[k]
        if isinstance(parent, dict) and rng.random() < 0.2:
            del parent[path[-1]]
        else:
            parent[path[-1]] = json.loads(json.dumps(rng.choice(junk)))
    return doc


def test_fuzzed_files_load_or_raise_a_sentence(tmp_path, cache):
    import random
    rng = random.Random(20261227)
    src = tmp_path / "part.stl"
    shutil.copy(os.path.join(DATA, "cube.stl"), src)
    g = G.empty(3)
    g["features"] = [dict(BOX), spec_with(src, "stl")["features"][0],
                     {"name": "Round", "kind": "fillet", "op": "modify",
                      "params": {"radius": 0.1, "edges": [{"box": [0, 0, 0, 1, 1, 1]}]}}]
    g["names"] = [{"name": "end", "how": "x", "value": 1.0}]
    G.save_qvgeo(str(tmp_path / "good.qvgeo"), g, 3)
    good = json.loads((tmp_path / "good.qvgeo").read_text())
    junk = [None, True, 0, -1, 2.5, 10 ** 30, "", "junk", "box", [], [1], {}, {"a": 1},
            {"name": "n", "data": "AAAA"}, [{"kind": "box"}]]
    expected = ("is not a Qorvane geometry file", "was written by a newer Qorvane",
                "imported file not found")
    p = tmp_path / "fuzz.qvgeo"
    for n in range(400):
        doc = _mutations(rng, good, junk)
        text = json.dumps(doc)
        if n % 4 == 0:  # damage the text as well
            k = rng.randrange(len(text))
            text = text[:k] + rng.choice(["", "\"", "]", "1e999", "\\u0000"]) + text[k + 1:]
        p.write_text(text)
        try:
            G.load_qvgeo(str(p))
        except G.GeometryFileError as e:
            assert str(e).startswith("Could not open fuzz.qvgeo: ") and e.reason, n
        except (json.JSONDecodeError, FileNotFoundError) as e:
            assert isinstance(e, json.JSONDecodeError) or "imported file not found" in str(e), n
        except ValueError as e:
            assert any(x in str(e) for x in expected), (n, e)


def test_a_long_name_is_cut_in_the_sentence_and_a_pipe_is_not_embedded(tmp_path, cache):
    p = tmp_path / "x.qvgeo"
    p.write_text(json.dumps(_doc([dict(BOX, name="n" * 10000, params=[])])))
    with pytest.raises(G.GeometryFileError) as e:
        G.load_qvgeo(str(p))
    assert e.value.reason == "feature 1 ('" + "n" * 57 + "...') has 'params' that are not a " \
        "record of values"
    from qorvane import _atomic
    pipe = tmp_path / "part.step"
    os.mkfifo(pipe)
    with pytest.raises(_atomic.NotRegularFile, match="part.step is not a regular file$"):
        G.save_qvgeo(str(tmp_path / "y.qvgeo"), spec_with(pipe), 3)  # must not wait for a writer
    assert not (tmp_path / "y.qvgeo").exists()


@pytest.mark.parametrize("feature, reason", [
    ({"name": "Box", "kind": "box", "op": "add"}, "feature 1 ('Box') has no 'params'"),
    ({"name": "Axis", "kind": "axis", "op": "ref"}, "feature 1 ('Axis') has no 'params'"),
    (dict(BOX, params={"x": 0, "y": 0, "z": 0, "dx": 1, "dy": 1}),
     "feature 1 ('Box') has no value 'dz'"),
    (dict(BOX, params=dict(BOX["params"], dy=None)), "feature 1 ('Box') has no value 'dy'"),
    (dict(BOX, params=dict(BOX["params"], dx="wide")),
     "feature 1 ('Box') has a value 'dx' that is not a number"),
    (dict(BOX, params=dict(BOX["params"], dx=[1])),
     "feature 1 ('Box') has a value 'dx' that is not a number"),
    (dict(BOX, params=dict(BOX["params"], dx=True)),
     "feature 1 ('Box') has a value 'dx' that is not a number"),
    ({"name": "Pin", "kind": "cylinder", "params": {"x": 0, "y": 0, "z": 0, "ax": 0, "ay": 0,
                                                    "az": 1}},
     "feature 1 ('Pin') has no value 'r'"),
])
def test_a_feature_without_what_its_build_reads_is_refused(tmp_path, cache, feature, reason):
    p = tmp_path / "x.qvgeo"
    p.write_text(json.dumps(_doc([feature])))
    with pytest.raises(G.GeometryFileError) as e:
        G.load_qvgeo(str(p))
    assert e.value.reason == reason


def test_a_value_an_expression_gives_or_numeric_text_is_enough(tmp_path, cache):
    params = dict(BOX["params"], dy="0.5")
    del params["dx"]
    p = tmp_path / "x.qvgeo"
    p.write_text(json.dumps(_doc([dict(BOX, params=params, expr={"dx": "2 * 0.5"})])))
    assert G.load_qvgeo(str(p))[0]["features"][0]["params"] == params


def test_fuzzed_files_that_load_build_or_say_why(tmp_path, cache):
    import random
    rng = random.Random(105)
    feats = [dict(BOX), {"name": "Pin", "kind": "cylinder", "op": "cut",
                         "params": {"x": 0.5, "y": 0.5, "z": -1, "ax": 0, "ay": 0, "az": 3,
                                    "r": 0.1}},
             {"name": "Row", "kind": "pattern_linear", "op": "pattern",
              "params": {"source": "Pin", "count": 2, "spacing": 0.2}},
             {"name": "Round", "kind": "fillet", "op": "modify",
              "params": {"radius": 0.1, "edges": [[0.9, 0.9, -0.1, 1.1, 1.1, 1.1]]}}]
    good = _doc(feats)
    junk = [None, True, 0, -1, 2.5, "", "junk", "box", [], [1], {}, {"a": 1}]
    p = tmp_path / "fuzz.qvgeo"
    for n in range(300):
        p.write_text(json.dumps(_mutations(rng, good, junk)))
        try:
            g, dim = G.load_qvgeo(str(p))
        except ValueError:
            continue
        try:
            G.geometry_from_spec(g, dim, hooks=G.BuildHooks())
        except ValueError as e:
            assert str(e), n  # FeatureError and the builder's sentences



_PIN = {"name": "Pin", "kind": "cylinder", "op": "cut",
        "params": {"x": 0.5, "y": 0.5, "z": -1, "ax": 0, "ay": 0, "az": 3, "r": 0.1}}


def _row(**params):
    return {"name": "Row", "kind": "pattern_linear", "op": "pattern",
            "params": dict({"source": "Pin", "count": 2, "spacing": 0.2}, **params)}


_WING = {"name": "Wing", "kind": "naca", "op": "add", "params": {"code": "0012", "span": 1}}


@pytest.mark.parametrize("feats, top, message", [
    ([BOX, _PIN, _row(count=None)], {}, "'Row' is missing a value or holds one that is not a "
                                        "number (count None)"),
    ([BOX, _PIN, _row(spacing=[1])], {}, "'Row' is missing a value or holds one that is not"),
    ([BOX, _PIN, _row(dx={"a": 1})], {}, "'Row' is missing a value or holds one that is not"),
    ([dict(_WING, params=dict(_WING["params"], chord=[1]))], {},
     "'Wing' is missing a value or holds one that is not a number"),
    ([dict(_WING, params=dict(_WING["params"], aoa=[1]))], {},
     "'Wing' is missing a value or holds one that is not a number"),
    ([{"name": "Plate", "kind": "rectangle", "op": "add",
       "params": {"x": 0, "y": 0, "width": 1, "height": 1}}],
     {"extrude": {"on": True, "depth": {"m": 1}}}, "the extrusion depth must be greater than zero"),
    ([{"name": "Plate", "kind": "rectangle", "op": "add",
       "params": {"x": 0, "y": 0, "width": 1, "height": 1}}],
     {"extrude": {"on": True, "depth": 1, "layers": [2]}},
     "the element layers of the extrusion are not a number ([2])"),
    ([BOX], {"didari": {"on": True, "upstream": [5]}},
     "QorDidari: the upstream, downstream and side distances must be numbers greater than zero"),
    ([BOX], {"didari": {"on": True, "side": "abc"}},
     "QorDidari: the upstream, downstream and side distances must be numbers greater than zero"),
    ([BOX, {"name": "Round", "kind": "fillet", "op": "modify",
            "params": {"radius": 0.1, "edges": True}}], {}, "Round"),
])
def test_a_value_of_another_kind_in_the_build_is_refused_in_a_sentence(tmp_path, cache, feats,
                                                                        top, message):
    # each went through as float()'s or iter()'s TypeError
    doc = _doc(feats)
    doc["geometry"].update(top)
    p = tmp_path / "x.qvgeo"
    p.write_text(json.dumps(doc))
    g, dim = G.load_qvgeo(str(p))
    with pytest.raises(ValueError) as e:  # FeatureError where a feature is at fault
        G.geometry_from_spec(g, dim)
    assert str(e.value).startswith(message)


# -- parts referred to by path ----------------------------------------------------------------

@pytest.fixture
def session_folders(monkeypatch):
    """No folder chosen and no part read yet in this session."""
    monkeypatch.setattr(G, "_CHOSEN", set())
    monkeypatch.setattr(G, "_IMPORTED", set())


def _referring(path, ref, kind="cad"):
    path.write_text(json.dumps(_doc([{"name": "Part", "kind": kind, "op": "add",
                                      "params": {"file": ref, "bbox": [0, 0, 0, 1, 1, 1]}}])))
    return str(path)


_OUTSIDE = ("lies outside the folder of the file naming it (a folder below it counts as "
            "outside) and is no part imported or opened in this session; import it "
            "once, or keep it beside that file")
_NOT_A_PART = "is not a STEP, IGES, BREP or STL file"


@pytest.mark.parametrize("ref, reason", [
    ("../../../../../../proc/self/environ", _NOT_A_PART),
    ("/etc/passwd", _NOT_A_PART),
    ("notes.txt", _NOT_A_PART),
    ("../other/part.step", _OUTSIDE),                 # a real part, in a folder not chosen
    ("/no/such/part.step", _OUTSIDE),
    ("link_out.step", _OUTSIDE),                      # a link leading out of the folder
    ("link_key.step", _NOT_A_PART),                   # a link to a file of another kind
    ("folder.step", "is not a regular file"),
    ("pipe.stl", "is not a regular file"),
    ("a\u0000.step", _NOT_A_PART),
])
def test_a_referenced_part_must_be_a_part_file_in_the_files_folder(tmp_path, cache,
                                                                   session_folders, ref, reason):
    home = tmp_path / "home"
    (home / "other").mkdir(parents=True)
    shutil.copy(os.path.join(DATA, "plate.step"), home / "other" / "part.step")
    here = home / "geo"
    here.mkdir()
    (here / "notes.txt").write_text("x")
    (here / "key").write_text("secret")
    (here / "folder.step").mkdir()
    os.mkfifo(here / "pipe.stl")
    (here / "link_out.step").symlink_to(home / "other" / "part.step")
    (here / "link_key.step").symlink_to(here / "key")
    with pytest.raises(G.GeometryFileError) as e:
        G.load_qvgeo(_referring(here / "g.qvgeo", ref))  # a pipe must not be waited for
    assert e.value.reason == f"the referenced part '{G._shown(ref)}' {reason}"
    assert not cache.exists()


def test_a_part_in_a_folder_chosen_this_session_may_be_referred_to(tmp_path, cache,
                                                                   session_folders):
    (tmp_path / "cad").mkdir()
    (tmp_path / "geo").mkdir()
    part = tmp_path / "cad" / "cube.stl"
    shutil.copy(os.path.join(DATA, "cube.stl"), part)
    path = _referring(tmp_path / "geo" / "g.qvgeo", "../cad/cube.stl", "stl")
    with pytest.raises(G.GeometryFileError, match="lies outside the folder of the file naming it"):
        G.load_qvgeo(path)
    G.import_feature(str(part), 3)   # the user imports a part from that folder
    g, _ = G.load_qvgeo(path)
    assert g["features"][0]["params"]["file"] == str(part)


@pytest.mark.parametrize("name, content, reason", [
    ("passwd", b"root:x:0:0", "is not a STEP, IGES, BREP or STL file"),
    ("fake.stl", b"not a surface at all", "cannot be read as a part"),
])
def test_only_a_part_the_importer_reads_is_embedded(tmp_path, cache, session_folders, name,
                                                    content, reason):
    src = tmp_path / name
    src.write_bytes(content)
    out = tmp_path / "g.qvgeo"
    with pytest.raises(ValueError) as e:
        G.save_qvgeo(str(out), spec_with(src, "stl"), 3)
    assert str(e.value).startswith(f"the imported part '{src}' {reason}")
    assert str(e.value).endswith("; nothing was written") and not out.exists()
    G.save_qvgeo(str(out), spec_with(src, "stl"), 3, embed=False)   # a path gives nothing away
    assert "embedded" not in out.read_text()


@pytest.mark.parametrize("gone, error, said", [
    (lambda src: src.rename(src.with_name("old.step")), FileNotFoundError,
     "is not there (moved, renamed or deleted since it was imported): put it back, or import "
     "the part again"),
    (lambda src: (src.unlink(), src.symlink_to("other.step"),
                  src.with_name("other.step").symlink_to(src.name)), OSError,
     "cannot be opened (too many levels of symbolic links): make it a file you may read, or "
     "import the part again"),
])
def test_a_part_that_went_since_its_import_is_said_so_when_embedded(tmp_path, cache, gone,
                                                                    error, said):
    # Save geometry said "[Errno 2] No such file or directory: '...'" where mesh and solve
    # say what the file is and what to do
    src = tmp_path / "bracket.step"
    shutil.copy(os.path.join(DATA, "holed_box.step"), src)
    gone(src)
    out = tmp_path / "g.qvgeo"
    with pytest.raises(error) as e:
        G.save_qvgeo(str(out), spec_with(src), 3)
    assert str(e.value) == f"the part file '{src}' of 'Part' {said}" and not out.exists()


@pytest.mark.parametrize("ref, own", [
    ("/opt/qorvane-0.9/site-packages/qorvane/examples/cad/rod_mm.stl", "rod_mm.stl"),
    ("/opt/qorvane-0.9/site-packages/qorvane/examples/cad/yours.stl", None),
])
def test_an_example_part_of_another_installation_is_read_from_this_one(tmp_path, cache,
                                                                       session_folders, ref,
                                                                       own):
    path = _referring(tmp_path / "g.qvgeo", ref, "stl")
    if own is None:
        with pytest.raises(G.GeometryFileError, match="lies outside"):
            G.load_qvgeo(path)
        return
    g, _ = G.load_qvgeo(path)
    assert g["features"][0]["params"]["file"] == os.path.join(
        os.path.dirname(G.__file__), "examples", "cad", own)

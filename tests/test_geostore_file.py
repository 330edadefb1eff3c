"""The geometry file: embedding, relative paths, the cache folder and the text form."""

import base64
import hashlib
import json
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


def test_referenced_paths_move_with_the_file(tmp_path, cache):
    proj = tmp_path / "proj"
    (proj / "parts").mkdir(parents=True)
    shutil.copy(os.path.join(DATA, "cube.stl"), proj / "parts" / "cube.stl")
    G.save_qvgeo(str(proj / "g.qvgeo"), spec_with(proj / "parts" / "cube.stl", "stl"), 3, embed=False)
    doc = json.loads((proj / "g.qvgeo").read_text())
    assert doc["geometry"]["features"][0]["params"]["file"] == "parts/cube.stl"
    moved = tmp_path / "moved"
    shutil.move(str(proj), moved)
    g, _ = G.load_qvgeo(str(moved / "g.qvgeo"))
    assert g["features"][0]["params"]["file"] == str(moved / "parts" / "cube.stl")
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
                          "x.qvgeo was written by a newer Qorvane (format 2)")]:
        p.write_text(json.dumps(doc))
        with pytest.raises(ValueError) as e:
            G.load_qvgeo(str(p))
        assert str(e.value) == message
    p.write_text(json.dumps({"format": "qorvane-geometry", "dim": 3,
                             "geometry": spec_with("/no/such/part.step")}))
    with pytest.raises(FileNotFoundError, match="imported file not found: /no/such/part.step"):
        G.load_qvgeo(str(p))


def test_cache_dir_default(monkeypatch, tmp_path):
    monkeypatch.setenv("QORVANE_CACHE", "")
    monkeypatch.setenv("HOME", str(tmp_path))
    assert G._cache_dir() == str(tmp_path / ".qorvane" / "cad") and os.path.isdir(G._cache_dir())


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

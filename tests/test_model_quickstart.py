"""examples/quickstart.py (the ``make run`` example) run as a user runs it."""

import os
import pathlib
import subprocess
import sys

import meshio
import numpy as np
import pytest
from PIL import Image

ROOT = pathlib.Path(__file__).resolve().parents[1]


def run(tmp_path, env_out):
    env = dict(os.environ)
    env.pop("MPLBACKEND", None)
    env.pop("DISPLAY", None)
    if env_out is None:
        env.pop("QORVANE_OUT", None)
    else:
        env["QORVANE_OUT"] = str(env_out)
    return subprocess.run([sys.executable, str(ROOT / "examples" / "quickstart.py")],
                          cwd=tmp_path, env=env, capture_output=True, text=True, check=True)


def test_quickstart_writes_results_into_the_chosen_folder(tmp_path):
    out = tmp_path / "results"
    proc = run(tmp_path, out)
    lines = proc.stdout.splitlines()
    assert lines[0] == "Qorvane 0.9.1"
    assert lines[1].startswith("Mesh(2D, 729 nodes, 160 cells, element=quad9")
    assert any(l.startswith("StaticResult(max |u| = 0.0192") for l in lines)
    tip = next(l for l in lines if l.startswith("tip deflection"))
    got, beam = float(tip.split()[2]), float(tip.split()[6])
    assert abs(got - beam) < 0.01 * beam
    # "heat made inside 5000 W per m: 2952.29 leaves on the left, 2047.71 into the air"
    balance = next(l for l in lines if l.startswith("heat made inside")).split()
    made, left, air = float(balance[3]), float(balance[7]), float(balance[12])
    assert left + air == pytest.approx(made, rel=1e-5) and made == 5000.0
    names = ["cantilever.vtk", "cantilever.png", "plate.vtk", "plate.png"]
    assert lines[-4:] == [f"wrote {out / n}" for n in names]
    assert sorted(p.name for p in out.iterdir()) == sorted(names)
    beam_vtk = meshio.read(str(out / "cantilever.vtk"))
    assert "displacement" in beam_vtk.point_data and "von_mises" in beam_vtk.point_data
    assert np.ravel(meshio.read(str(out / "plate.vtk")).point_data["temperature"]).min() \
        == 100.0
    for n in ("cantilever.png", "plate.png"):
        with Image.open(out / n) as im:
            assert im.format == "PNG"
            assert tuple(round(d) for d in im.info["dpi"]) == (150, 150)
    assert proc.stderr == ""


def test_quickstart_default_folder(tmp_path):
    run(tmp_path, None)
    assert sorted(p.name for p in (tmp_path / "qorvane_output").iterdir()) == [
        "cantilever.png", "cantilever.vtk", "plate.png", "plate.vtk"]

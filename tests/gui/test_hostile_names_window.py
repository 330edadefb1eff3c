"""Opening a project whose labels are script commands in the window: File > Open meshes
at once, and no command may run."""

import time

import pytest

from qorvane import geometry
from qorvane.gui import project as P
from qorvane.study import Study, mm
from tests import test_hostile_names as _script_tests
from tests.test_hostile_names import Attack

pytestmark = [pytest.mark.skipif(geometry.find_gmsh() is None, reason="needs Gmsh"),
              pytest.mark.usefixtures("home", "boxes")]

# The script tests' fixture, asked for by name here.
build_options = _script_tests.build_options


@pytest.mark.parametrize("key", ["quoted command", "command from the environment", "delete all"])
def test_open_meshes_at_once_and_runs_no_label(make_app, tmp_path, monkeypatch, build_options,
                                               key):
    attack = Attack(tmp_path, monkeypatch, build_options)
    label = attack.names[key]
    s = Study("static", label)
    s.box(0, 0, 0, 40 * mm, 20 * mm, 10 * mm, name=label)
    s.fillet((-1 * mm, -1 * mm, -1 * mm, 1 * mm, 1 * mm, 11 * mm), 2 * mm, name=label)
    s.project["mesh"].update(size=8e-3, element="tet4")
    path = s.save(str(tmp_path / "hostile.qorvane"))
    s.close()
    app = make_app()
    app.load_project(P.new_project("static", 2), None)
    app.open_project(path)
    end = time.monotonic() + 60
    while app.meshing and time.monotonic() < end:
        app.root.update()
        time.sleep(0.02)
    assert not app.meshing and app.mesh is not None and app.mesh.n_cells > 0
    assert app.project["geometry"]["features"][1]["name"] == label
    assert not attack.ran()

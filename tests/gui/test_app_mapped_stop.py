"""Stop during a mapped (structured) mesh: the build itself and the steps after it
(quality measure, the view's boundary) leave off, and the former mesh is kept."""

import copy
import time

import pytest

from qorvane import geometry, quality
from qorvane.gui import _meshbuild, _meshing, glstage, runner
from qorvane.gui import templates as T

pytestmark = pytest.mark.usefixtures("boxes")


@pytest.mark.parametrize("when", ["after the build", "during the measure"])
def test_stop_ends_the_work_after_a_mapped_build(make_app, boxes, monkeypatch, when):
    app = make_app()
    app.load_project(T.beam_modal_3d(), None)
    app.show_step("mesh", save=False)
    app.generate_mesh(wait=True)
    mesh, key = app.mesh, app.mesh_key
    assert mesh is not None and app.project["geometry"]["source"] == "simple"
    app.project["mesh"].update(nx=30, ny=4, nz=4)
    app.show_step("mesh", save=False)
    done = []
    real_build, real_groups = runner.build_mesh, quality._groups

    def build(*args, **kw):
        out = real_build(*args, **kw)
        if when == "after the build":
            app.mesher._stop.set()
        return out

    def groups(m):
        for n, item in enumerate(real_groups(m)):
            if when == "during the measure" and n == 1:
                app.mesher._stop.set()
            yield item

    monkeypatch.setattr(runner, "build_mesh", build)
    monkeypatch.setattr(quality, "_BLOCK", 64)
    monkeypatch.setattr(quality, "_groups", groups)
    monkeypatch.setattr(quality, "report", _recorded(quality.report, done, "report"))
    monkeypatch.setattr(glstage, "warm_mesh_skin", _recorded(glstage.warm_mesh_skin, done,
                                                             "skin"))
    app.generate_mesh(wait=True)
    assert app.solve_status == "Meshing stopped; the former mesh is kept."
    assert (app.mesh, app.mesh_key) == (mesh, key)
    assert done == [] and not boxes.titles("showerror")
    assert not app.meshing


def _recorded(fn, done, name):
    def call(*args, **kw):
        out = fn(*args, **kw)
        done.append(name)
        return out
    return call


def test_prepare_measures_a_mesh_that_is_not_stopped():
    m = runner.load_mesh({"kind": "cuboid", "lx": 1.0, "ly": 0.2, "lz": 0.1, "nx": 10,
                          "ny": 2, "nz": 2, "element": "hex8"})
    assert _meshing._prepare(m) == quality.report(m)


def test_stop_ends_the_build_of_a_large_box_and_keeps_the_project(make_app, boxes,
                                                                     monkeypatch):
    app = make_app()
    app.load_project(T.beam_modal_3d(), None)
    app.show_step("mesh", save=False)
    app.generate_mesh(wait=True)
    mesh, key = app.mesh, app.mesh_key
    # 2 million tetrahedra of ten nodes: the build alone takes longer than a poll interval
    app.project["mesh"].update(nx=70, ny=70, nz=70, element="tet10")
    app.show_step("mesh", save=False)
    app.document.remember()
    stored, dirty = copy.deepcopy(app.project), app.document.dirty
    build, real = {}, _meshbuild.load_mesh

    def load(spec):
        time.sleep(0.5)  # the window's own work of starting the meshing done
        build["start"] = time.monotonic()
        try:
            return real(spec)
        except BaseException as e:
            build["raised"] = type(e)
            raise
        finally:
            build["end"] = time.monotonic()

    monkeypatch.setattr(_meshbuild, "load_mesh", load)
    beats = []

    def beat():
        beats.append(time.monotonic())
        # Stop pressed once the window's thread has run three times while the library
        # builds (the lock was free): the builder itself must leave off
        if "start" in build and "end" not in build and "stopped" not in build \
                and sum(t > build["start"] for t in beats) >= 3:
            build["stopped"] = time.monotonic()
            app.mesher._stop.set()
        if app.meshing:
            app.root.after(20, beat)

    app.generate_mesh()
    assert app.meshing
    beat()
    end = time.monotonic() + 30
    while app.meshing and time.monotonic() < end:
        app.root.update()
        time.sleep(0.005)
    assert not app.meshing
    assert build.get("raised") is geometry.GmshStopped
    assert build["end"] - build["stopped"] < 1.0
    assert app.solve_status == "Meshing stopped; the former mesh is kept."
    assert (app.mesh, app.mesh_key) == (mesh, key)
    assert app.project == stored and app.document.dirty == dirty
    assert not boxes.titles("showerror")

"""Hand-crafted damaged project files opened in the window: each opens (every step shows,
without a traceback) or is refused with a sentence saying what is damaged."""

import json

import pytest

from qorvane.gui import project as P
from qorvane.gui import runner
from qorvane.gui.app import STEPS

pytestmark = pytest.mark.usefixtures("home", "boxes")

BARE = ("could not convert", "too big to convert", "object has no attribute",
        "object is not", "unsupported operand", "invalid literal", "can't convert",
        "Traceback", "Error:", "Error(")


def _set(path, value):
    def edit(p):
        rec = p
        for k in path[:-1]:
            rec = rec[k]
        rec[path[-1]] = value
    return edit


def _cases():
    out = []
    for section in ("mesh", "material", "solver", "body", "bcs", "geometry", "fluid"):
        for junk in (None, [1, 2], 7):
            out.append((f"{section}={json.dumps(junk)}", "static", 2, _set((section,), junk)))
    out.append(("fluid=None cfd", "cfd", 2, _set(("fluid",), None)))
    for choice in (("solver", "method"), ("mesh", "element"), ("model2d",),
                   ("geometry", "separate_faces"), ("geometry", "source")):
        for junk in (3, [1], {"a": 1}, None):
            out.append((f"{'.'.join(choice)}={json.dumps(junk)}", "static", 2,
                        _set(choice, junk)))
    for number in (("material", "E"), ("material", "nu"), ("material", "density"),
                   ("mesh", "size"), ("mesh", "nx"), ("geometry", "simple", "lx"), ("thickness",)):
        for label, junk in (("list", [1, 2]), ("record", {"v": 1}), ("nan", float("nan")),
                            ("inf", 1e400), ("10**400", 10 ** 400), ("text", "12")):
            out.append((f"{'.'.join(number)}={label}", "static", 2, _set(number, junk)))
    out.append(("unknown keys", "static", 2, lambda p: p.update(zork=1, mesh={**p["mesh"],
                                                                             "zork": [1]})))
    out.append(("bcs entry a list", "static", 2, lambda p: p["bcs"].update(left=[1, 2])))
    out.append(("bcs entry None", "static", 2, lambda p: p["bcs"].update(left=None)))
    out.append(("bcs entry kind list", "static", 2,
                lambda p: p["bcs"].update(left={"kind": [1], "value": 1})))
    out.append(("bcs entry value list", "static", 2,
                lambda p: p["bcs"].update(left={"kind": "fixed", "value": [1]})))
    for feats in ([1, None], "box", [{"kind": 3}], [{"name": "B", "kind": "box", "op": "add",
                                                    "params": [1, 2]}],
                  [{"name": "B", "kind": "box", "op": "add",
                    "params": {"x": "a", "y": None, "z": [], "dx": float("nan"),
                               "dy": 1e400, "dz": 0.01}}]):
        def edit(p, feats=feats):
            p["geometry"]["source"] = "build"
            p["geometry"]["features"] = feats
        out.append((f"features={json.dumps(feats)}"[:60], "static", 3, edit))
    for name, analysis, dim, edit in (
            ("cfd solver.scheme=3", "cfd", 2, _set(("solver", "scheme"), 3)),
            ("cfd solver.turbulence list", "cfd", 2, _set(("solver", "turbulence"), [1])),
            # texts a newer version may write: shown as they are, named by the solve check
            ("cfd solver.turbulence text", "cfd", 2,
             _set(("solver", "turbulence"), "k-epsilon")),
            ("model2d text", "static", 2, _set(("model2d",), "Plane strain")),
            ("mesh.element blank", "static", 2, _set(("mesh", "element"), "")),
            ("geometry.source text", "static", 2, _set(("geometry", "source"), "Simple")),
            ("plastic solver.inelastic text", "plastic", 2,
             _set(("solver", "inelastic"), "Creep")),
            ("transient load_history text", "transient", 2,
             _set(("solver", "load_history"), "Ramp")),
            ("cfd fluid.conductivity=nan", "cfd", 2,
             _set(("fluid", "conductivity"), float("nan"))),
            ("thermal bcs list", "thermal", 2, _set(("bcs",), [1])),
            ("dynamics dyn_bodies list", "dynamics", 2, _set(("dyn_bodies",), [1])),
            ("dynamics dyn_bodies entry", "dynamics", 2, _set(("dyn_bodies", "b"), 3)),
            ("plastic solver.inelastic=5", "plastic", 2, _set(("solver", "inelastic"), 5)),
            ("transient load_history record", "transient", 2,
             _set(("solver", "load_history"), {"a": 1})),
            ("drawing list", "static", 3, _set(("drawing",), [1])),
            ("geometry.names entries", "static", 2, _set(("geometry", "names"), [1, None])),
            ("mesh.refine entry", "static", 2, _set(("mesh", "refine"), [1])),
            ("body.gravity text", "static", 2, _set(("body", "gravity"), "down")),
            ("body.gravity nan", "static", 2, _set(("body", "gravity"), [float("nan"), 1, 0])),
            ("name list", "static", 2, _set(("name",), [1])),
            # not damaged: the dimension as a program writing every number as a float has it
            ("dim=3.0", "static", 3, _set(("dim",), 3.0)),
            ("dim=2.0 cfd", "cfd", 2, _set(("dim",), 2.0))):
        out.append((name, analysis, dim, edit))
    return out


CASES = _cases()


@pytest.mark.parametrize("analysis, dim, edit", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_damaged_project_opens_or_says_what_is_damaged(make_app, boxes, tmp_path, monkeypatch,
                                                       analysis, dim, edit):
    real = runner.build_mesh

    def mesh(p, folder):
        if (p.get("geometry") or {}).get("source") == "simple":
            return real(p, folder)
        raise ValueError("No Gmsh run in this test.")

    monkeypatch.setattr(runner, "build_mesh", mesh)
    app = make_app()
    caught = []
    app.root.report_callback_exception = lambda *exc: caught.append(exc)
    record = P.new_project(analysis, dim)
    edit(record)
    path = tmp_path / "damaged.qorvane"
    path.write_text(json.dumps(record, allow_nan=True))
    app.document.dirty = False
    app.open_project(str(path))
    for _ in range(200):
        if not app.meshing:
            break
        app.root.update()
        app.root.after(10)
    if app.path == str(path):
        for step, *_rest in STEPS:
            app.show_step(step)
            app.root.update()
    else:
        assert boxes.calls, "refused without a message"
    assert not caught, caught[0][1]
    for _name, _title, text in boxes.calls:
        assert not any(w in str(text) for w in BARE), text
    log = app.msg.get("1.0", "end")
    assert not any(w in log for w in BARE), log
    # errors in the log: only the mesher's own refusal of a value ("Meshing failed: ...")
    ranges = app.msg.tag_ranges("err")
    errors = [app.msg.get(a, b) for a, b in zip(ranges[::2], ranges[1::2])]
    assert all(e.startswith("Meshing failed:") for e in errors), errors


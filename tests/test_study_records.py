"""Project records built or edited by code: a record lacking a section, and values put in as
NumPy arrays, tuples, NumPy scalars or Decimals, are checked, meshed and solved as the saved
file of the same record is."""

import copy
import json
import types

import numpy as np
import pytest

from qorvane import stl
from qorvane.gui import project as P
from qorvane.gui._console import Console
from qorvane.study import Study, mm

from .test_study_run import cube_triangles


def missing(name):
    if name == "dim":
        return "The project's setting 'dim' is missing: set it to 2 or 3 (a 2D or a 3D study)."
    return (f"The project's '{name}' settings are missing: its record has no such section. "
            "Add the section, as a saved project holds it, or make the project anew.")


def ready(analysis):
    """A fixed unit cube ready to solve (not meshed)."""
    s = Study(analysis)
    s.box(0, 0, 0, 1, 1, 1)
    s.name("left", [-0.01, -0.01, -0.01, 0.01, 1.01, 1.01])
    if analysis == "thermal":
        s.temperature("left", 20.0)
    else:
        s.fix("left")
    return s


@pytest.mark.parametrize("analysis, section, refused", [
    ("static", "geometry", True),
    ("static", "mesh", True),
    ("static", "bcs", True),
    ("static", "material", True),
    ("static", "body", True),
    ("static", "solver", True),
    ("static", "dim", True),
    ("thermal", "solver", True),
    ("modal", "body", True),
    ("cfd", "fluid", True),
    # sections the run of the analysis does not read stay unasked for
    ("static", "fluid", False),
    ("static", "initial", False),
    ("static", "dyn_bodies", False),
])
def test_a_record_lacking_a_section_its_run_reads_is_refused_naming_it(analysis, section,
                                                                        refused):
    # the check said it was ready (or crashed) and the solve ended in KeyError 'bcs'
    s = ready(analysis)
    p = copy.deepcopy(s.project)
    s.close()
    del p[section]
    with Study.from_project(p) as t:
        if not refused:
            assert missing(section) not in t.check()
            return
        assert t.check() == [missing(section)]
        with pytest.raises(ValueError) as err:
            t.solve()
        assert str(err.value) == "the study cannot be solved yet:\n- " + missing(section)
        assert t.meshed is None
        if section in ("geometry", "mesh"):
            with pytest.raises(ValueError, match="'" + section + "' settings are missing"):
                t.mesh(0.5)


def test_a_record_lacking_its_geometry_is_not_shown_with_the_default_part():
    # taken into the window, the record got the default part and meshed and solved that
    s = ready("static")
    p = copy.deepcopy(s.project)
    s.close()
    del p["geometry"]
    assert P.form_problems(p) == [missing("geometry")]
    with pytest.raises(ValueError, match="'geometry' settings are missing"):
        # refused before the window is asked anything
        Console.show_in_window(types.SimpleNamespace(app=None), p)
    del p["mesh"]
    assert P.form_problems(p) == [missing("geometry")]  # was KeyError: 'mesh'


def test_a_file_lacking_sections_opens_completed_while_the_record_is_refused(tmp_path):
    s = ready("static")
    p = copy.deepcopy(s.project)
    s.close()
    for key in ("mesh", "solver", "initial"):
        del p[key]
    assert P.form_problems(p) == [missing("mesh")]  # was KeyError: 'mesh'
    path = tmp_path / "hand.qorvane"
    path.write_text(json.dumps(p), encoding="utf-8")
    opened = P.load(str(path))
    assert P.form_problems(opened) == []
    with Study.from_project(opened) as t:
        assert t.check() == []
        assert opened["mesh"] == P.new_project("static", 3)["mesh"]


_NAMED = ("Study.from_project takes a project record, not a file name: read the file with "
          "qorvane.gui.project.load('{path}') and pass the record it returns.")


@pytest.mark.parametrize("given, said", [
    (str, _NAMED),
    (lambda path: path, _NAMED),
    (lambda path: [], "Study.from_project takes a project record (a dict, as "
                      "qorvane.gui.project.load reads one), not list."),
], ids=["text", "path", "list"])
def test_a_study_of_a_project_file_name_is_refused_with_what_to_call(tmp_path, given, said):
    """The file's name went on as the record: 'str' object has no attribute 'get' at the
    solve."""
    path = tmp_path / "plate.qorvane"
    s = ready("static")
    s.save(str(path))
    s.close()
    with pytest.raises(TypeError) as e:
        Study.from_project(given(path))
    assert str(e.value) == said.format(path=path)
    with Study.from_project(P.load(str(path))) as t:
        assert t.check() == []


@pytest.fixture
def cube_stl(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    stl.write_stl("cube_mm.stl", cube_triangles(20.0))


def _rounded():
    s = Study()
    s.box(0, 0, 0, 1, 1, 1)
    s.fillet([-0.01, -0.01, 0.99, 1.01, 0.01, 1.01], 0.1)
    s.chamfer([-0.01, 0.99, 0.99, 1.01, 1.01, 1.01], 0.1)
    s.name("left", [-0.01, -0.01, -0.01, 0.01, 1.01, 1.01]).fix("left")
    s.project["mesh"]["size"] = 0.5
    return s


def _imported():
    s = Study()
    s.import_cad("cube_mm.stl", units="mm")
    s.fix("bottom")
    s.project["mesh"]["size"] = 5 * mm
    return s


def _params(n):
    return lambda p: p["geometry"]["features"][n]["params"]


def _as_array(n, key):
    return lambda p: _params(n)(p).__setitem__(key, np.array(_params(n)(p)[key]))


@pytest.mark.parametrize("make, edit, refusal", [
    # NumPy's "The truth value of an array with more than one element is ambiguous"
    (_rounded, _as_array(1, "edges"), None),
    (_rounded, _as_array(2, "edges"), None),
    (_imported, lambda p: _params(0)(p).__setitem__("bbox", np.array(_params(0)(p)["bbox"])),
     None),
    # refused as "damaged: it is not the number 2 or 3", while its file holds 3
    (_imported, lambda p: p.__setitem__("dim", np.int64(3)), None),
    # ready in memory, while its file's true is no list
    (_rounded, lambda p: p["body"].update(gravity=np.True_, gravity_on=True),
     "the entry 'body.gravity' is not a list"),
    # a refinement box without its box: KeyError 'box' at the mesh, from the file as well
    (_rounded, lambda p: p["mesh"]["boxes"].append({"size": 0.2}),
     "The project's mesh settings are damaged: entry 1 of 'mesh.boxes' has the wrong form. "
     "Mend the file or set them again in the Mesh step."),
], ids=["fillet edges array", "chamfer edges array", "import bbox array", "dim np.int64",
        "gravity np.True_", "refinement box missing"])
def test_a_value_put_into_the_record_is_meshed_and_checked_as_its_saved_file(
        cube_stl, make, edit, refusal):
    outcomes = []
    for from_file in (False, True):
        s = make()
        edit(s.project)
        if from_file:
            s = Study.from_project(P.load(s.save("edited.qorvane")))
        with s:
            try:
                problems = s.check()
                outcome = problems[0] if problems else len(s.mesh().nodes)
            except ValueError as e:
                outcome = str(e)
            outcomes.append(outcome)
    assert outcomes[0] == outcomes[1]
    if refusal is None:
        assert isinstance(outcomes[0], int) and outcomes[0] > 0
    else:
        assert outcomes[0] == refusal


def _loaded():
    s = ready("static")
    s.force("right", fx=1e6)
    s.name("right", [0.99, -0.01, -0.01, 1.01, 1.01, 1.01])
    s.project["mesh"].update(size=0.5, element="tet4")
    return s


@pytest.mark.parametrize("section, key", [
    ("material", "E"),        # refused "Young's modulus: enter a number" as the file solved
    ("material", "nu"),
    ("mesh", "element"),      # KeyError: 'element' at the mesh
    ("mesh", "size"),         # "Element size: enter a number" at the mesh
    ("geometry", "source"),   # "Add at least one shape" while the file meshed
])
def test_a_setting_missing_from_a_section_is_solved_as_its_saved_file_completes_it(
        tmp_path, section, key):
    outcomes = []
    for from_file in (False, True):
        s = _loaded()
        del s.project[section][key]
        before = copy.deepcopy(s.project)
        if from_file:
            s = Study.from_project(P.load(s.save(str(tmp_path / "hand.qorvane"))))
        with s:
            problems = s.check()
            outcomes.append(problems or round(s.solve().max("displacement"), 12))
            if not from_file:
                # the record itself is read completed, not changed
                assert s.project == before
    assert outcomes[0] == outcomes[1]
    assert isinstance(outcomes[0], float) and outcomes[0] > 0


def _named(**values):
    return lambda p: p["geometry"]["names"][0].update(values)


def _edges(value):
    return lambda p: _params(1)(p).__setitem__("edges", value)


@pytest.mark.parametrize("edit, refusal", [
    # "object of type 'int' has no len()"
    (_edges([1, 2]), "fillet 2: a picked edge or face has no box"),
    (_edges(["abcdef"]), "fillet 2: a picked edge or face has no box"),
    # "'int' object is not iterable"
    (_edges(3), "fillet 2: the picked edges are not a list of picks"),
    # "fillet 2: float() argument must be a string or a real number, not 'NoneType'"
    (_edges([[None] * 6]), "'fillet 2' is missing a value or holds one that is not a number "
                           "(float() argument must be a string or a real number, not "
                           "'NoneType')"),
    # KeyError: 'kind'
    (lambda p: p["geometry"]["features"][1].pop("kind"),
     "the geometry: feature 2 ('fillet 2') has no kind"),
    # "'list' object has no attribute 'get'"
    (lambda p: p["geometry"]["features"].__setitem__(2, ["chamfer"]),
     "the geometry: feature 3 is not a record"),
    # TypeError: float() argument must be ... not 'NoneType'
    (_named(box=[None] * 6), "the geometry: boundary name 1 ('left') has no box of six numbers"),
    # "could not convert string to float: 'a'"
    (_named(box=["a"] * 6), "the geometry: boundary name 1 ('left') has no box of six numbers"),
    (_named(how="x", value="abc"), "the geometry: boundary name 1 ('left') has no coordinate "
                                   "value"),
    (_named(how="faces", faces=[None]), "the geometry: boundary name 1 ('left') has no list of "
                                        "face numbers"),
    # "'list' object has no attribute 'get'"
    (lambda p: p["mesh"].update(layer=[1]),
     "The project's mesh settings are damaged: the entry 'mesh.layer' is not a record. Mend "
     "the file or set them again in the Mesh step."),
    # "'int' object is not iterable"
    (lambda p: p["mesh"].update(local=3),
     "The project's mesh settings are damaged: the entry 'mesh.local' is not a list. Mend "
     "the file or set them again in the Mesh step."),
], ids=["edge numbers", "text box", "edges a number", "None in a box", "no kind",
        "feature a list", "name box None", "name box text", "name value text",
        "name faces None", "layer a list", "local a number"])
def test_an_entry_of_the_wrong_form_is_refused_alike_from_memory_and_file(edit, refusal,
                                                                           tmp_path):
    outcomes = []
    for from_file in (False, True):
        s = _rounded()
        edit(s.project)
        if from_file:
            s = Study.from_project(P.load(s.save(str(tmp_path / "hand.qorvane"))))
        with s:
            problems = s.check()
            with pytest.raises(ValueError) as err:
                s.mesh()
            outcomes.append((problems, str(err.value)))
    assert outcomes[0] == outcomes[1]
    problems, message = outcomes[0]
    assert message == refusal
    # the check names what keeps the features from being read and the picks the build
    # cannot read, in the build's words; the mesh names the rest
    assert problems == ([] if refusal.startswith("The project's mesh") else [refusal])


@pytest.mark.parametrize("edit, refusal", [
    (lambda p: p.pop("geometry"), missing("geometry")),                     # KeyError: 'geometry'
    (lambda p: p["geometry"]["features"][1].pop("kind"),
     "the geometry: feature 2 ('fillet 2') has no kind"),                    # KeyError: 'kind'
], ids=["no geometry", "no kind"])
@pytest.mark.parametrize("ext", [".step", ".stl"])
def test_a_part_export_refuses_the_record_as_its_mesh_does(tmp_path, edit, refusal, ext):
    with _rounded() as s:
        edit(s.project)
        with pytest.raises(ValueError) as err:
            s.export(str(tmp_path / ("part" + ext)))
        assert str(err.value) == refusal
        assert not (tmp_path / ("part" + ext)).exists()

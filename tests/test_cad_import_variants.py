"""CAD files as other programs write them, read with the real Gmsh: several bodies in one
file (an assembly's parts side by side), lengths in inches, names with spaces and accents,
extensions in capitals. Gmsh's own OpenCASCADE kernel writes the files."""

import re

import pytest

from qorvane import geometry
from qorvane.geometry import Geometry, cad_info
from tests.test_geometry_solids import meshed

pytestmark = pytest.mark.skipif(geometry.find_gmsh() is None or not geometry.gmsh_api_available(),
                                reason="needs the gmsh program and the gmsh Python package")

INCH = ("#{n} = ( CONVERSION_BASED_UNIT('INCH',#{a}) LENGTH_UNIT() NAMED_UNIT(#{b}) );\n"
        "#{a} = LENGTH_MEASURE_WITH_UNIT(LENGTH_MEASURE(25.4),#{c});\n"
        "#{c} = ( LENGTH_UNIT() NAMED_UNIT(*) SI_UNIT(.MILLI.,.METRE.) );\n"
        "#{b} = DIMENSIONAL_EXPONENTS(1.,0.,0.,0.,0.,0.,0.);")


def _write(path, boxes, inches=False):
    """A STEP or BREP file of separate boxes (x, y, z, dx, dy, dz) in millimetres; with
    ``inches`` the STEP file's length unit says inches instead (the numbers stay)."""
    import gmsh
    gmsh.initialize(readConfigFiles=False)
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        for b in boxes:
            gmsh.model.occ.addBox(*b)
        gmsh.model.occ.synchronize()
        gmsh.option.setString("Geometry.OCCTargetUnit", "MM")
        gmsh.write(str(path.with_suffix(".step" if path.suffix.lower() in (".step", ".stp")
                                        else ".brep")))
    finally:
        gmsh.finalize()
    written = path.with_suffix(".step" if path.suffix.lower() in (".step", ".stp") else ".brep")
    if inches:
        text = written.read_text()
        unit = re.compile(r"#(\d+) = \( LENGTH_UNIT\(\) NAMED_UNIT\(\*\) "
                          r"SI_UNIT\(\.MILLI\.,\.METRE\.\) \);")
        n = [10 ** 6]

        def inch(m):
            n[0] += 3
            return INCH.format(n=m.group(1), a=n[0], b=n[0] + 1, c=n[0] + 2)
        text, count = unit.subn(inch, text)
        assert count
        written.write_text(text)
    written.rename(path)
    return str(path)


TWO = [(0, 0, 0, 1, 2, 3), (5, 0, 0, 1, 1, 1)]


@pytest.mark.parametrize("name, inches, size", [
    ("assembly.step", False, 0.001),
    ("two bodies é.STEP", True, 0.0254),
    ("Parts.Stp", False, 0.001),
])
def test_a_file_of_several_bodies_brings_each_solid_at_its_size(tmp_path, monkeypatch, name,
                                                                 inches, size):
    monkeypatch.setenv("QORVANE_CACHE", str(tmp_path / "cache"))
    path = _write(tmp_path / name, TWO, inches)
    info = cad_info(path)                       # repair on, as the import dialog offers
    assert info["volumes"] == 2 and info["surfaces"] == 12
    assert info["hi"] == pytest.approx([6 * size, 2 * size, 3 * size], abs=1e-6)
    g = Geometry(3)
    g.import_cad(path)
    _, tets, occ = meshed(g, tmp_path, 2 * size)
    assert occ == pytest.approx(7 * size ** 3, rel=1e-9)
    assert tets == pytest.approx(7 * size ** 3, rel=1e-6)


def test_an_assembly_read_beside_a_shape_keeps_that_shape(tmp_path, monkeypatch):
    monkeypatch.setenv("QORVANE_CACHE", str(tmp_path / "cache"))
    path = _write(tmp_path / "a.brep", TWO)
    g = Geometry(3)
    g.box(0, 10, 0, 1, 1, 1)
    g.import_cad(path, units="mm")
    _, tets, occ = meshed(g, tmp_path, 0.5, occ=True)
    # the box of 1 m3 and the two bodies of 6 and 1 mm3
    assert occ == pytest.approx(1 + 7e-9, rel=1e-12)

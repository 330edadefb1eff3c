"""Messages of the solver module speak the script's language: no C-API type names, no
source places; file names that are not UTF-8 name their own file."""
import os
import shutil

import pytest

from qorvane import _core
from qorvane.model import Mesh

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "gmsh")


@pytest.mark.parametrize("call, wanted", [
    (lambda e: e.transient(1.0, 1.0, 1, rayleigh=[0.1, 0.0]), "'list' object cannot be converted to 'tuple'"),
    (lambda e: e.set_orthotropic([1, 2]), "'list' object cannot be converted to 'dict'"),
])
def test_type_errors_name_python_types(call, wanted):
    m = Mesh.rectangle(1.0, 1.0, 1, 1)
    e = _core.Elasticity(m._m, 1.0, 0.3, None, 1.0)
    with pytest.raises(TypeError) as err:
        call(e)
    assert str(err.value) == wanted
    assert "Py" not in str(err.value)


def test_a_file_name_that_is_not_utf8_names_its_own_file(tmp_path):
    folder = os.fsencode(tmp_path)
    src = next(f for f in sorted(os.listdir(DATA)) if f.endswith(".msh"))
    raw = os.path.join(folder, b"caf\xe9.msh")
    shutil.copyfile(os.path.join(DATA, src), raw)
    mesh = Mesh.read(os.fsdecode(raw))
    out = os.path.join(folder, b"r\xe9sultat.vtk")
    mesh.write_vtk(os.fsdecode(out))
    assert os.path.isfile(out)
    assert sorted(os.listdir(folder)) == [b"caf\xe9.msh", b"r\xe9sultat.vtk"]

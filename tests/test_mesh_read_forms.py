"""Mesh.read of the MSH forms Gmsh writes: MSH 2.2 text is read directly, MSH 4.1 and the
binary forms (Gmsh 4's default and -bin) through the gmsh program, and each comes in as
its MSH 2.2 text does: the same cells, element, sets and node positions."""

import os
import tempfile

import numpy as np
import pytest

from qorvane import geometry
from qorvane.model import Mesh

pytestmark = pytest.mark.skipif(geometry.find_gmsh() is None or not geometry.gmsh_api_available(),
                                reason="needs the gmsh program and the gmsh Python package")


def _write(path, version, binary, order, dim):
    import gmsh
    gmsh.initialize(readConfigFiles=False)
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        occ, model = gmsh.model.occ, gmsh.model
        if dim == 3:
            body = occ.addBox(0, 0, 0, 1, 1, 1)
            occ.synchronize()
            model.setPhysicalName(3, model.addPhysicalGroup(3, [body]), "solid body")
            model.setPhysicalName(2, model.addPhysicalGroup(2, [1]), "left face")
        else:
            plate = occ.addRectangle(0, 0, 0, 2, 1)
            occ.synchronize()
            model.setPhysicalName(2, model.addPhysicalGroup(2, [plate]), "plate")
            model.setPhysicalName(1, model.addPhysicalGroup(1, [4]), "left")
        gmsh.option.setNumber("Mesh.MeshSizeMax", 0.4)
        model.mesh.generate(dim)
        model.mesh.setOrder(order)
        gmsh.option.setNumber("Mesh.MshFileVersion", version)
        gmsh.option.setNumber("Mesh.Binary", binary)
        gmsh.write(str(path))
    finally:
        gmsh.finalize()
    return str(path)


def _seen(m):
    nodes = np.asarray(m.nodes)
    return (m.n_cells, m.element, m.sets,
            {s: sorted(map(tuple, np.round(nodes[m.node_set(s)], 9))) for s in m.sets})


@pytest.mark.parametrize("order, dim", [(1, 2), (2, 2), (2, 3)])
@pytest.mark.parametrize("version, binary", [(2.2, 1), (4.1, 0), (4.1, 1)])
def test_every_msh_form_reads_as_its_msh22_text(tmp_path, monkeypatch, version, binary, order,
                                                dim):
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path / "temp"))
    os.mkdir(tmp_path / "temp")
    want = Mesh.read(_write(tmp_path / "text.msh", 2.2, 0, order, dim))
    path = _write(tmp_path / "a mesh é.msh", version, binary, order, dim)
    got = Mesh.read(path)
    assert _seen(got) == _seen(want)
    assert got.element == {1: "tri3", 2: "tri6"}[order] if dim == 2 else got.element == "tet10"
    assert os.listdir(tmp_path / "temp") == []      # the converted copy is gone


def test_an_msh41_file_that_gmsh_cannot_read_says_so(tmp_path):
    path = tmp_path / "cut.msh"
    path.write_text("$MeshFormat\n4.1 0 8\n$EndMeshFormat\n$Nodes\n3 9 1 9\n")
    with pytest.raises(ValueError) as e:
        Mesh.read(str(path))
    assert str(e.value).startswith("cut.msh is written as MSH 4.1, which the gmsh program "
                                   "could not read")
    assert str(e.value).endswith(": save the mesh again as MSH 2.2 text")


def _quad8(path, version, binary):
    """A plate of eight-node quadrilaterals (Gmsh's type 16, no element of the program)."""
    import gmsh
    gmsh.initialize(readConfigFiles=False)
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        gmsh.model.occ.addRectangle(0, 0, 0, 2, 1)
        gmsh.model.occ.synchronize()
        gmsh.option.setNumber("Mesh.MeshSizeMax", 0.5)
        gmsh.option.setNumber("Mesh.RecombineAll", 1)
        gmsh.option.setNumber("Mesh.SecondOrderIncomplete", 1)
        gmsh.model.mesh.generate(2)
        gmsh.model.mesh.setOrder(2)
        gmsh.option.setNumber("Mesh.MshFileVersion", version)
        gmsh.option.setNumber("Mesh.Binary", binary)
        gmsh.write(path)
    finally:
        gmsh.finalize()
    return path


def _refused_as(path, form):
    return (f"Cannot read the mesh file {path} ({form}, read as the MSH 2.2 text the gmsh "
            f"program made of it): line ")


@pytest.mark.parametrize("version, binary, form", [(4.1, 0, "MSH 4.1"), (4.1, 1, "binary MSH 4.1"),
                                                   (2.2, 1, "binary MSH 2.2")])
def test_a_converted_file_refused_by_the_reader_names_the_users_file(tmp_path, version, binary,
                                                                     form):
    """The refusal names the file the user chose, not the converted copy, gone once it is
    read."""
    path = _quad8(str(tmp_path / "plate é.msh"), version, binary)
    with pytest.raises(ValueError) as e:
        Mesh.read(path)
    said = str(e.value)
    assert said.startswith(_refused_as(path, form))
    assert "Gmsh element type 16 cannot be read" in said and "qorvane_msh_" not in said


def test_the_windows_mesh_file_is_refused_naming_the_users_file(tmp_path):
    """The Geometry step's "Gmsh mesh file" source reads through Mesh.read."""
    from qorvane.gui import _meshbuild as B
    from qorvane.gui.project import new_project

    p = new_project("static", 2)
    p["geometry"]["source"] = "file"
    p["geometry"]["file"] = path = _quad8(str(tmp_path / "plate.msh"), 4.1, 0)
    with pytest.raises(ValueError) as e:
        B.build_mesh(p, str(tmp_path / "work"))
    assert str(e.value).startswith(_refused_as(path, "MSH 4.1"))

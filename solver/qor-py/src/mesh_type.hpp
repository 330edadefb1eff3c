// The Python class qorvane._core.Mesh.
//
// Equivalent Python (objects only from the static constructors):
//     class Mesh:
//         rectangle(lx, ly, nx, ny, element="quad4", grading=0.0)
//         cuboid(lx, ly, lz, nx, ny, nz, element="hex8")
//         read_gmsh(path)
//         from_arrays(dim, nodes, element, cells, facet_sets=None, node_sets=None)
//         dim, n_nodes, n_cells, element          read-only properties
//         nodes_bytes(), cells_by_type(), facet_sets(), set_names(),
//         node_set(name), bounds(), write_vtk(path, point_data=..., cell_data=...)
//
// An object holds one PyMesh (py_mesh.hpp), fixed at construction; no
// attribute can be set and the class cannot be called. It holds no Python
// references, so it takes no part in garbage collection.
#pragma once

#include "py_mesh.hpp"
#include "ref.hpp"

namespace _core::mesh {

// Adds the class to the module (a step of the module's execution).
int add_mesh_type(PyObject* module);

// The content of a Mesh object, or nullptr for any other object (borrowed
// from obj).
const PyMesh* as_mesh(PyObject* obj);
// The same for an argument: TypeError for another object.
const PyMesh& to_mesh(PyObject* obj);

}  // namespace _core::mesh

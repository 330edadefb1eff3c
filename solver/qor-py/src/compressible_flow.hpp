// The Python class qorvane._core.CompressibleFlow: compressible flow of an
// ideal gas on a 2D or 3D mesh.
//
// Equivalent Python:
//     class CompressibleFlow:
//         def __init__(self, mesh, gamma=1.4, gas_constant=287.05, viscosity=0.0, prandtl=0.72, periodic=[])
//         patches, time                                             (read-only)
//         supersonic_inlet, farfield, inlet, outlet, extrapolate, slip_wall, wall   (conditions)
//         initial(p, t, velocity), initial_cells(data), settings(cfl=None, second_order=None)
//         solve(tol=1e-6, max_iter=20000, callback=None) -> {"iterations", "converged", "residual"}
//         advance(t_end) -> steps
//         centres(), field(name), force(patch)
//
// The solver is created at the first solve iteration or advance and kept for
// the object's life; conditions and the initial state are fixed from then on.
// Runge-Kutta steps run with the interpreter lock released; the lock is taken
// back between iterations and steps to look for Ctrl+C and call the callback.
// Per-cell data (centres, initial_cells, fields) come in the mesh's cell order.
#pragma once

#include "borrow.hpp"

#include <qor_fv/compressible/compressible_solver.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace _core::flows {

struct PyCompressible {
    std::vector<std::string> patches;
    std::vector<qor_fv::Vec3> centres;
    std::optional<qor_fv::mesh::FvMesh> pending_mesh;
    std::optional<std::vector<qor_fv::compressible::PrimitiveState>> pending_cells;
    std::optional<qor_fv::compressible::CompressibleSolver> solver;
    std::map<std::string, qor_fv::compressible::CompressibleBc> conditions;
    qor_fv::compressible::Gas gas;
    qor_fv::compressible::PrimitiveState uniform{};
    double cfl = 0.8;
    bool second_order = true;
    BorrowFlag borrow;

    qor_fv::compressible::CompressibleSolver& ensure();
    qor_fv::compressible::PrimitiveState state(double p, double t, const qor_fv::Vec3& velocity) const;
};

// n x 3 float64 bytes of a list of points.
Ref centres_bytes(const std::vector<qor_fv::Vec3>& points);

int add_compressible_type(PyObject* module);

// Python's or NumPy's boolean (a numpy.bool_): 1 true, 0 false, -1 anything
// else. The flow callbacks return one of them to stop a run.
int py_boolean(PyObject* obj);

}  // namespace _core::flows

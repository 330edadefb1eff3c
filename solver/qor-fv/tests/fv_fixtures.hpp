// Small meshes and solvers built in code for the flow tests.
#pragma once

#include "qor_fv/mesh/fv_mesh.hpp"
#include "qor_fv/solver/fv_solver.hpp"
#include "qor_mesh/structured.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace fvtest {

using namespace qor_fv;

using qor_fv::Vec3;
using qor_fv::mesh::FvMesh;
using qor_mesh::CellType;
using qor_mesh::MixedMesh;

// Unwraps the result of a mesh build, turning its error string into a recorded test failure and an
// exception. The helpers below can so return plain values: rect and box make a MixedMesh, fv
// builds an FvMesh from it through this function, and make_solver takes that mesh over.
inline FvMesh must(std::variant<FvMesh, std::string> r) {
    if (auto* e = std::get_if<std::string>(&r)) {
        ADD_FAILURE() << *e;
        // ADD_FAILURE only records the failure and carries on; the throw keeps the std::get below
        // from meeting the string alternative.
        throw std::runtime_error(*e);
    }
    return std::move(std::get<FvMesh>(r));
}

inline FvMesh fv(const MixedMesh& m, std::vector<std::pair<std::string, std::string>> periodic = {}) {
    return must(FvMesh::build(m, periodic));
}

inline MixedMesh rect(double lx, double ly, unsigned nx, unsigned ny, CellType t = CellType::Quad4) {
    return MixedMesh::from(qor_mesh::rectangle(lx, ly, nx, ny, t));
}

inline MixedMesh box(double lx, double ly, double lz, unsigned nx, unsigned ny, unsigned nz,
                     CellType t = CellType::Hex8) {
    return MixedMesh::from(qor_mesh::cuboid(lx, ly, lz, nx, ny, nz, t));
}

inline qor_fv::solver::FvSolver make_solver(FvMesh m, const qor_fv::solver::Fluid& fluid,
                                       std::map<std::string, qor_fv::solver::PatchBc> bcs,
                                       const qor_fv::solver::FlowSettings& s = {}) {
    // The mesh and conditions are by-value parameters, so moving them on leaves a caller's lvalue
    // arguments intact.
    auto r = qor_fv::solver::FvSolver::build(std::move(m), fluid, std::move(bcs), s);
    if (auto* e = std::get_if<std::string>(&r)) {
        ADD_FAILURE() << *e;
        throw std::runtime_error(*e);
    }
    return std::move(std::get<qor_fv::solver::FvSolver>(r));
}

}  // namespace fvtest

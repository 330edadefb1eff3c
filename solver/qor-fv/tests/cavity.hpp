// The lid-driven cavity of side 1 with lid speed 1 (tests, probe and bench).
#pragma once

#include "qor_fv/mesh/fv_mesh.hpp"
#include "qor_fv/solver/fv_solver.hpp"
#include "qor_mesh/structured.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace cavity {

inline qor_fv::solver::FvSolver solver(unsigned n, double re, double tol = 1e-5) {
    using namespace qor_fv::solver;
    auto mesh = qor_fv::mesh::FvMesh::build(qor_mesh::MixedMesh::from(
                                                qor_mesh::rectangle(1, 1, n, n, qor_mesh::CellType::Quad4)),
                                            {});
    Fluid fl;
    fl.density = 1;
    fl.viscosity = 1.0 / re;
    PatchBc lid;
    lid.kind = Wall{{1, 0, 0}};
    FlowSettings st;
    st.tol = tol;
    auto s = FvSolver::build(std::move(std::get<qor_fv::mesh::FvMesh>(mesh)), fl, {{"top", lid}}, st);
    if (auto* e = std::get_if<std::string>(&s)) throw std::runtime_error(*e);
    return std::move(std::get<FvSolver>(s));
}

struct Extrema {
    double u_min, v_max, v_min;
};

// Extrema of u on x = 0.5 and of v on y = 0.5, the centrelines lying between
// the two middle columns and rows of cells (n even).
inline Extrema extrema(const qor_fv::solver::FvSolver& s, unsigned n) {
    std::vector<double> u(n, 0.0), v(n, 0.0);
    for (std::uint64_t c = 0; c < s.mesh.n_cells; ++c) {
        unsigned i = static_cast<unsigned>(c % n), j = static_cast<unsigned>(c / n);
        if (i == n / 2 || i + 1 == n / 2) u[j] += 0.5 * s.velocity[c][0];
        if (j == n / 2 || j + 1 == n / 2) v[i] += 0.5 * s.velocity[c][1];
    }
    return {*std::min_element(u.begin(), u.end()), *std::max_element(v.begin(), v.end()),
            *std::min_element(v.begin(), v.end())};
}

}  // namespace cavity

// Small problems shared by the tests of the nonlinear, eigenvalue and
// transient analyses: prescribing components on nodes chosen by position,
// and a quarter annulus.
#pragma once

#include "qor_mech/elasticity.hpp"
#include "qor_mesh/mesh.hpp"
#include "qor_mesh/structured.hpp"

#include <cmath>
#include <cstddef>
#include <functional>
#include <vector>

namespace analysis_fixtures {

using Where = std::function<bool(const qor_mesh::Point&)>;

inline bool near(double a, double b) { return std::abs(a - b) < 1e-9; }

// Prescribes `value` on component c of every node where `where` holds.
inline void fix(qor_mech::ElasticityProblem& p, const Where& where, unsigned c, double value = 0.0) {
    const auto& mesh = p.mesh();
    for (std::size_t n = 0; n < mesh.nodes.size(); ++n)
        if (where(mesh.nodes[n])) p.fixed[n * mesh.dim + c] = value;
}

// A plane strip stretched along x: u_x = 0 at x = 0, u_y = 0 at y = 0 and
// u_x = ux at x = length.
inline void stretch_in_x(qor_mech::ElasticityProblem& p, double length, double ux) {
    fix(p, [](const qor_mesh::Point& x) { return near(x[0], 0); }, 0);
    fix(p, [](const qor_mesh::Point& x) { return near(x[1], 0); }, 1);
    fix(p, [length](const qor_mesh::Point& x) { return near(x[0], length); }, 0, ux);
}

inline std::vector<std::size_t> nodes_where(const qor_mesh::Mesh& mesh, const Where& where) {
    std::vector<std::size_t> out;
    for (std::size_t n = 0; n < mesh.nodes.size(); ++n)
        if (where(mesh.nodes[n])) out.push_back(n);
    return out;
}

// Quarter annulus a <= r <= b, 0 <= theta <= pi/2: facet sets "left" (r = a),
// "right" (r = b), "bottom" (y = 0), "top" (x = 0).
inline qor_mesh::Mesh quarter_annulus(double a, double b, unsigned nr, unsigned nt, qor_mesh::CellType type) {
    auto mesh = qor_mesh::rectangle(b - a, M_PI / 2.0, nr, nt, type);
    for (auto& x : mesh.nodes) {
        const double r = a + x[0], th = x[1];
        x = {r * std::cos(th), r * std::sin(th), 0.0};
    }
    return mesh;
}

}  // namespace analysis_fixtures

#include "solid/mass.hpp"

#include "kernel_support.hpp"
#include "qor_mech/element/eval_point.hpp"
#include "qor_mech/element/gauss_rule.hpp"
#include "element/shape.hpp"

namespace qor_mech::solid {

using qor_mesh::CellType;

Matrix mass(CellType type, std::span<const Vec3> nodes, unsigned dim, double rho, double t) {
    element::require_element_type(type);
    check_cell_nodes("mass", type, nodes, dim);
    const bool quadratic = type == CellType::Tri6 || type == CellType::Quad9 || type == CellType::Tet10;
    const std::size_t nn = nodes.size();
    std::vector<double> m(nn * nn, 0.0);
    for (const auto& q : element::gauss_cell_rule(type, quadratic ? 3u : 2u)) {
        const element::EvalPoint ep = element::eval_cell(type, nodes, {q[0], q[1], q[2]}, dim);
        const double f = q[3] * ep.det_j * rho * t;
        const auto& n = ep.shape_values;
        for (std::size_t a = 0; a < nn; ++a)
            for (std::size_t b = 0; b < nn; ++b) m[a * nn + b] += n[a] * n[b] * f;
    }
    return expand_nodal(m, nn, dim);
}

}  // namespace qor_mech::solid

#include "qor_mech/solid/mass.hpp"

#include "qor_linalg/error.hpp"
#include "qor_mech/element/eval_point.hpp"
#include "qor_mech/element/gauss_rule.hpp"
#include "qor_mech/element/shape.hpp"

#include <string>

namespace qor_mech::solid {

using qor_mesh::CellType;

Matrix mass(CellType type, std::span<const Vec3> nodes, unsigned dim, double rho, double t) {
    element::require_element_type(type);
    QOR_CHECK(dim == 2 || dim == 3, "mass: dim " + std::to_string(dim) + " is not 2 or 3");
    QOR_CHECK(nodes.size() == qor_mesh::nodes_per_cell(type),
              "mass: " + std::to_string(nodes.size()) + " node coordinates for a " +
                  std::string(qor_mesh::name(type)));
    const bool quadratic = type == CellType::Tri6 || type == CellType::Quad9 || type == CellType::Tet10;
    const std::size_t nn = nodes.size(), n_dof = nn * dim;
    std::vector<double> m(nn * nn, 0.0);
    for (const auto& q : element::gauss_cell_rule(type, quadratic ? 3u : 2u)) {
        const element::EvalPoint ep = element::eval_cell(type, nodes, {q[0], q[1], q[2]}, dim);
        const double f = q[3] * ep.det_j * rho * t;
        const auto& n = ep.shape_values;
        for (std::size_t a = 0; a < nn; ++a)
            for (std::size_t b = 0; b < nn; ++b) m[a * nn + b] += n[a] * n[b] * f;
    }
    Matrix out = zero_matrix(n_dof, n_dof);
    for (std::size_t a = 0; a < nn; ++a)
        for (std::size_t b = 0; b < nn; ++b)
            for (unsigned c = 0; c < dim; ++c) out[a * dim + c][b * dim + c] = m[a * nn + b];
    return out;
}

}  // namespace qor_mech::solid

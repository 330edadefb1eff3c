#include "qor_mech/solid/geometric_stiffness.hpp"

#include "qor_linalg/error.hpp"
#include "qor_mech/element/eval_point.hpp"
#include "qor_mech/element/gauss_rule.hpp"
#include "qor_mech/element/shape.hpp"

#include <string>

namespace qor_mech::solid {

using qor_mesh::CellType;

Matrix geometric_stiffness(CellType type, std::span<const Vec3> nodes, unsigned dim, const StressFunction& stress,
                           double t) {
    element::require_element_type(type);
    QOR_CHECK(dim == 2 || dim == 3, "geometric_stiffness: dim " + std::to_string(dim) + " is not 2 or 3");
    QOR_CHECK(nodes.size() == qor_mesh::nodes_per_cell(type),
              "geometric_stiffness: " + std::to_string(nodes.size()) + " node coordinates for a " +
                  std::string(qor_mesh::name(type)));
    const std::size_t nn = nodes.size(), n_dof = nn * dim;
    std::vector<double> kg(nn * nn, 0.0);
    std::vector<Vec3> sg(nn);
    for (const auto& q : element::gauss_cell_rule(type)) {
        const Vec3 xi = {q[0], q[1], q[2]};
        const element::EvalPoint ep = element::eval_cell(type, nodes, xi, dim);
        const std::array<double, 9> s = stress(xi);
        const double f = q[3] * ep.det_j * t;
        const auto& g = ep.shape_gradients;
        // sg_b = sigma . grad N_b
        for (std::size_t b = 0; b < nn; ++b) {
            for (unsigned j = 0; j < dim; ++j) {
                double v = 0.0;
                for (unsigned k = 0; k < dim; ++k) v += s[j * 3 + k] * g[b][k];
                sg[b][j] = v;
            }
        }
        for (std::size_t a = 0; a < nn; ++a) {
            for (std::size_t b = 0; b < nn; ++b) {
                double v = 0.0;
                for (unsigned j = 0; j < dim; ++j) v += g[a][j] * sg[b][j];
                kg[a * nn + b] += v * f;
            }
        }
    }
    Matrix out = zero_matrix(n_dof, n_dof);
    for (std::size_t a = 0; a < nn; ++a)
        for (std::size_t b = 0; b < nn; ++b)
            for (unsigned c = 0; c < dim; ++c) out[a * dim + c][b * dim + c] = kg[a * nn + b];
    return out;
}

}  // namespace qor_mech::solid

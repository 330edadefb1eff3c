/*
 * Integrates the initial-stress stiffness as one scalar per node pair, which expand_nodal then
 * spreads over the coordinate directions. At each Gauss point the stress is first applied to the
 * node gradients, so that product is formed once per node and not once per pair.
 */
#include "solid/geometric_stiffness.hpp"

#include "kernel_support.hpp"
#include "qor_mech/element/eval_point.hpp"
#include "qor_mech/element/gauss_rule.hpp"
#include "element/shape.hpp"

namespace qor_mech::solid {

using qor_mesh::CellType;

Matrix geometric_stiffness(CellType type, std::span<const Vec3> nodes, unsigned dim, const StressFunction& stress,
                           double t) {
    element::require_element_type(type);
    check_cell_nodes("geometric_stiffness", type, nodes, dim);
    const std::size_t nn = nodes.size();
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
                // The stride stays 3 in 2D, where entries 0, 1, 3 and 4 are read.
                for (unsigned k = 0; k < dim; ++k) v += s[j * 3 + k] * g[b][k];
                sg[b][j] = v;
            }
        }
        // All ordered pairs are summed, without mirroring, so an unsymmetric stress keeps its
        // effect.
        for (std::size_t a = 0; a < nn; ++a) {
            for (std::size_t b = 0; b < nn; ++b) {
                double v = 0.0;
                for (unsigned j = 0; j < dim; ++j) v += g[a][j] * sg[b][j];
                kg[a * nn + b] += v * f;
            }
        }
    }
    return expand_nodal(kg, nn, dim);
}

}  // namespace qor_mech::solid

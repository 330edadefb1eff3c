/*
 * Averages the equivalent plastic strain and the stress over each cell, weighting every rule point
 * by its share of the cell volume. The states must come from the Gauss rule of the mesh's cell
 * type, in the same point order, because the weights are rebuilt here from that rule.
 */
#include "qor_mech/plasticity/cell_means.hpp"

#include "qor_linalg/error.hpp"
#include "qor_mech/element/eval_point.hpp"
#include "qor_mech/element/gauss_rule.hpp"
#include "element/shape.hpp"

#include <string>

namespace qor_mech::plasticity {

CellMeans cell_means(const qor_mesh::Mesh& mesh, const CellStates& states) {
    QOR_CHECK(states.size() == mesh.cells.size(), "one state list per cell");
    CellMeans out;
    out.eq_strain.assign(states.size(), 0.0);
    out.stress.assign(states.size(), Voigt6{});
    if (states.empty()) return out;
    const element::Rule rule = element::gauss_cell_rule(mesh.cell_type);
    std::vector<std::vector<Vec3>> derivatives(rule.size());
    for (std::size_t q = 0; q < rule.size(); ++q)
        derivatives[q] = element::shape(mesh.cell_type, {rule[q][0], rule[q][1], rule[q][2]}).derivatives;
    std::vector<Vec3> xs, grad;
    std::array<Vec3, 3> inv{};
    for (std::size_t c = 0; c < states.size(); ++c) {
        // A cell without states keeps the zeros set above.
        if (states[c].empty()) continue;
        QOR_CHECK(states[c].size() == rule.size(), "cell " + std::to_string(c) + " has one state per rule point");
        const auto& cell = mesh.cells[c];
        xs.resize(cell.size());
        for (std::size_t a = 0; a < cell.size(); ++a) {
            QOR_CHECK(cell[a] < mesh.nodes.size(), "index out of range: node " + std::to_string(cell[a]));
            xs[a] = mesh.nodes[cell[a]];
        }
        double volume = 0.0, eq = 0.0;
        Voigt6 stress{};
        for (std::size_t q = 0; q < rule.size(); ++q) {
            grad.resize(derivatives[q].size());
            // No thickness here: a constant one would cancel in the means.
            const double w = rule[q][3] * element::map_gradients(mesh.cell_type, xs, derivatives[q], mesh.dim, inv, grad);
            const PointState& p = states[c][q];
            volume += w;
            eq += w * p.eq_plastic_strain;
            for (int k = 0; k < 6; ++k) stress[k] += w * p.stress[k];
        }
        // Weights 1 and 3 with strains 0.02 and 0.06 give 0.2 / 4 = 0.05, not the plain mean 0.04.
        out.eq_strain[c] = eq / volume;
        for (int k = 0; k < 6; ++k) out.stress[c][k] = stress[k] / volume;
    }
    return out;
}

}  // namespace qor_mech::plasticity

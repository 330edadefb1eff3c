/*
 * Integrates rho t N_a N_b over a cell by Gauss quadrature and repeats each nodal sum for every
 * displacement component. mass evaluates the shapes afresh; mass_into keeps the rule and shape
 * data in a MassWork and picks a mass_fixed instance by dimension and node count. Both must keep
 * the same order of operations, or their results stop agreeing bit for bit. A MassWork is written
 * during the call, so concurrent callers need one each.
 */
#include "solid/mass.hpp"

#include "kernel_support.hpp"
#include "qor_mech/element/eval_point.hpp"
#include "element/jacobian.hpp"
#include "element/shape.hpp"

#include <algorithm>

namespace qor_mech::solid {

using qor_mesh::CellType;

Matrix mass(CellType type, std::span<const Vec3> nodes, unsigned dim, double rho, double t) {
    element::require_element_type(type);
    check_cell_nodes("mass", type, nodes, dim);
    // For Quad4 the products N_a N_b have degree 2 in each direction, and two Gauss points are
    // exact to degree 3. Quad9 gives degree 4 and needs the third point, exact to degree 5.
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

namespace {

// mass for the dimension and node count known when compiling: det J as
// element::map_gradients forms it, the nodal sums in the same order (each
// product N_a N_b is N_b N_a, so the upper triangle is mirrored); a Jacobian
// that is not positive goes to map_gradients for its error.
template <unsigned Dim, unsigned NN>
void mass_fixed(CellType type, std::span<const Vec3> nodes, double rho, double t, MassWork& w, SmallMatrix& m) {
    constexpr unsigned nd = NN * Dim;
    const std::size_t points = w.rule.size();
    double nodal[NN][NN];
    for (auto& row : nodal) std::fill(std::begin(row), std::end(row), 0.0);
    // A cell whose own dimension is not Dim gets det = 0 below, which sends it to the error path
    // instead of integrating.
    const bool same_dim = qor_mesh::cell_dim(type) == Dim;
    for (std::size_t p = 0; p < points; ++p) {
        const Vec3* dn = w.derivatives.data() + p * NN;
        double j[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
        for (unsigned i = 0; i < NN; ++i) {
            const Vec3& x = nodes[i];
            for (unsigned a = 0; a < Dim; ++a)
                for (unsigned b = 0; b < Dim; ++b) j[a][b] += dn[i][b] * x[a];
        }
        const double det = same_dim ? element::jacobian_det(j, Dim) : 0.0;
        // Written as a negation so that a NaN determinant is caught too. map_gradients is called
        // for its error alone; inv and g are not read.
        if (!(det > 0.0)) {
            std::array<Vec3, 3> inv{};
            std::vector<Vec3> g(NN);
            element::map_gradients(type, nodes, std::span<const Vec3>(dn, NN), Dim, inv, g);
        }
        const double f = w.rule[p][3] * det * rho * t;
        const double* n = w.values.data() + p * NN;
        for (unsigned a = 0; a < NN; ++a)
            for (unsigned b = a; b < NN; ++b) nodal[a][b] += n[a] * n[b] * f;
    }
    // The loops below write only entries that join equal components, so the rest must be zeroed
    // here. With Dim = 3, the sum of nodes 1 and 2 goes to (3,6), (4,7) and (5,8).
    m.reshape(nd, nd);
    m.fill(0.0);
    for (unsigned a = 0; a < NN; ++a)
        for (unsigned b = 0; b < NN; ++b) {
            // Only b >= a was summed, so the lower half is read from its mirror entry.
            const double v = b >= a ? nodal[a][b] : nodal[b][a];
            for (unsigned c = 0; c < Dim; ++c) m(a * Dim + c, b * Dim + c) = v;
        }
}

}  // namespace

void mass_into(CellType type, std::span<const Vec3> nodes, unsigned dim, double rho, double t, MassWork& w,
               SmallMatrix& m) {
    element::require_element_type(type);
    check_cell_nodes("mass", type, nodes, dim);
    // The cache depends on the type alone, as coordinates, rho and t enter later. ready is tested
    // as well because a new workspace holds a default type that may equal the one asked for.
    if (!w.ready || w.type != type) {
        const bool quadratic = type == CellType::Tri6 || type == CellType::Quad9 || type == CellType::Tet10;
        w.rule = element::gauss_cell_rule(type, quadratic ? 3u : 2u);
        w.values.clear();
        w.derivatives.clear();
        for (const auto& q : w.rule) {
            const element::ShapeEval s = element::shape(type, {q[0], q[1], q[2]});
            w.values.insert(w.values.end(), s.values.begin(), s.values.end());
            w.derivatives.insert(w.derivatives.end(), s.derivatives.begin(), s.derivatives.end());
        }
        w.type = type;
        w.ready = true;
    }
    // Turns the run-time dimension and node count into template arguments. check_cell_nodes has
    // already limited dim to 2 or 3, so the else branch below can only mean 2.
    auto by_nodes = [&]<unsigned Dim>() {
        switch (nodes.size()) {
            case 3: return mass_fixed<Dim, 3>(type, nodes, rho, t, w, m);
            case 4: return mass_fixed<Dim, 4>(type, nodes, rho, t, w, m);
            case 6: return mass_fixed<Dim, 6>(type, nodes, rho, t, w, m);
            case 8: return mass_fixed<Dim, 8>(type, nodes, rho, t, w, m);
            case 9: return mass_fixed<Dim, 9>(type, nodes, rho, t, w, m);
            case 10: return mass_fixed<Dim, 10>(type, nodes, rho, t, w, m);
        }
        // Any other node count: the general routine.
        const Matrix g = mass(type, nodes, Dim, rho, t);
        m.reshape(g.size(), g.size());
        for (std::size_t i = 0; i < g.size(); ++i) std::copy(g[i].begin(), g[i].end(), m.row(i));
    };
    if (dim == 3)
        by_nodes.template operator()<3>();
    else
        by_nodes.template operator()<2>();
}

}  // namespace qor_mech::solid

/*
 * Builds the strain matrix G of an element's internal modes and condenses those modes out of its
 * stiffness and loads. condensed_stiffness sums the blocks K_uu, K_ua and K_aa over the Gauss
 * points, with G from internal_matrix, then eliminates the amplitudes through a factorisation of
 * K_aa. The column order of G, incompatible modes first and bubble last, also orders f_a, coupling
 * and load_offset, and strain recovery relies on it.
 */
#include "qor_mech/solid/internal_modes.hpp"

#include "b_pattern.hpp"
#include "condensed_stiffness.hpp"
#include "qor_linalg/error.hpp"
#include "qor_mech/element/gauss_rule.hpp"
#include "solid/b_matrix.hpp"
#include "solid/dense_lu.hpp"

#include <algorithm>
#include <optional>
#include <string>

namespace qor_mech::solid {

using qor_mesh::CellType;

bool incompatible_modes_active(CellType type, bool incompatible_modes) {
    return incompatible_modes && (type == CellType::Quad4 || type == CellType::Hex8);
}

bool bubble_active(CellType type, bool bubble) {
    return bubble && (type == CellType::Tri6 || type == CellType::Quad4 || type == CellType::Tet10 ||
                      type == CellType::Hex8);
}

// Each mode has one amplitude per coordinate, and there are dim incompatible modes: a Hex8 with
// both kinds has 9 + 3 = 12, a Quad4 has 4 + 2 = 6.
std::size_t internal_dof_count(unsigned dim, bool incompatible, bool bubble) {
    return (incompatible ? std::size_t{dim} * dim : 0) + (bubble ? dim : 0);
}

// Value and natural gradient of a function that is zero on the cell's boundary and 1 at its
// centre. For Tri6 at x = y = 1/3, l0 is 1/3 and 27 / 27 = 1. The factor l0 - x is the x
// derivative of l0 x, as l0 falls when x grows.
BubbleValue bubble(CellType type, const Vec3& p) {
    const double x = p[0], y = p[1], z = p[2];
    switch (type) {
        case CellType::Tri6: {
            const double l0 = 1.0 - x - y;
            return {27.0 * l0 * x * y, {27.0 * y * (l0 - x), 27.0 * x * (l0 - y), 0.0}};
        }
        case CellType::Quad4: {
            const double a = 1.0 - x * x, b = 1.0 - y * y;
            return {a * b, {-2.0 * x * b, -2.0 * y * a, 0.0}};
        }
        case CellType::Tet10: {
            const double l0 = 1.0 - x - y - z;
            return {256.0 * l0 * x * y * z,
                    {256.0 * y * z * (l0 - x), 256.0 * x * z * (l0 - y), 256.0 * x * y * (l0 - z)}};
        }
        case CellType::Hex8: {
            const double a = 1.0 - x * x, b = 1.0 - y * y, c = 1.0 - z * z;
            return {a * b * c, {-2.0 * x * b * c, -2.0 * y * a * c, -2.0 * z * a * b}};
        }
        default:
            throw qor::InternalError("bubble: " + std::string(qor_mesh::name(type)) +
                                     " has no bubble enrichment");
    }
}

InternalMatrix internal_matrix(CellType type, const element::EvalPoint& ep, const element::EvalPoint* ep0,
                               const Vec3& xi, unsigned dim, bool incompatible, bool with_bubble) {
    std::vector<Vec3> grads;
    if (incompatible) {
        if (ep0 == nullptr) throw qor::InternalError("centre evaluation for incompatible modes");
        // Scaling by the centre determinant cancels det_j in the integration weight. The integral
        // of G then reduces to a sum of w xi_k, zero for a symmetric rule, so a constant stress
        // does no work on these modes.
        const double g = ep0->det_j / ep.det_j;
        for (unsigned k = 0; k < dim; ++k) {
            // The derivative of the mode 1 - xi_k^2; row k of the centre's inverse Jacobian turns
            // it into a spatial gradient.
            const double s = -2.0 * xi[k] * g;
            const Vec3& row = ep0->jacobian_inverse[k];
            grads.push_back({s * row[0], s * row[1], dim == 2 ? 0.0 : s * row[2]});
        }
    }
    InternalMatrix out;
    if (with_bubble) {
        const BubbleValue b = bubble(type, xi);
        Vec3 gx{0.0, 0.0, 0.0};
        for (unsigned a = 0; a < dim; ++a) {
            double s = 0.0;
            for (unsigned c = 0; c < dim; ++c) s += b.gradient[c] * ep.jacobian_inverse[c][a];
            gx[a] = s;
        }
        grads.push_back(gx);
        out.bubble_value = b.value;
    }
    // b_matrix treats each mode gradient like that of a node, so each mode gets dim columns.
    out.g = b_matrix(grads, dim);
    return out;
}

void initial_stress(const Matrix& d, std::size_t v, const std::vector<double>& e0, std::vector<double>& s0) {
    s0.resize(v);
    for (std::size_t r = 0; r < v; ++r) {
        const std::size_t len = std::min(d[r].size(), e0.size());
        double s = 0.0;
        for (std::size_t k = 0; k < len; ++k) s += d[r][k] * e0[k];
        s0[r] = s;
    }
}

Matrix mirror_upper(const std::vector<double>& k_up, std::size_t n) {
    Matrix k = zero_matrix(n, n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i; j < n; ++j) k[i][j] = k[j][i] = k_up[i * n + j];
    return k;
}

ElementStiffness condensed_stiffness(CellType type, std::span<const Vec3> nodes, unsigned dim, const Matrix& d,
                                     std::size_t v, double t, bool incompatible, bool with_bubble,
                                     const ElementLoads& loads) {
    const std::size_t n_dof = nodes.size() * dim;
    const std::size_t n_a = internal_dof_count(dim, incompatible, with_bubble);
    const std::size_t ns = strain_size(dim);
    std::vector<double> k_up(n_dof * n_dof, 0.0);  // K_uu, upper triangle
    Matrix k_ua = zero_matrix(n_dof, n_a);
    Matrix k_aa = zero_matrix(n_a, n_a);
    std::vector<double> f_u(n_dof, 0.0), f_a(n_a, 0.0);

    std::optional<element::EvalPoint> ep0;
    if (incompatible) ep0 = element::eval_cell(type, nodes, {0.0, 0.0, 0.0}, dim);

    std::optional<unsigned> order;
    if (with_bubble) {
        // The chosen rule integrates all blocks, K_uu included, so switching the bubble on can
        // change K_uu as well.
        switch (type) {
            case CellType::Tri6: order = 4; break;
            case CellType::Tet10: order = 5; break;
            default: order = 3; break;  // Quad4, Hex8
        }
    }
    const bool body = with_bubble && static_cast<bool>(loads.body_force);
    const bool has_loads = static_cast<bool>(loads.initial_strain) || body;

    std::vector<double> db, s0(v);
    Matrix dg = zero_matrix(ns, n_a);
    for (const auto& q : element::gauss_cell_rule(type, order)) {
        const Vec3 xi = {q[0], q[1], q[2]};
        const element::EvalPoint ep = element::eval_cell(type, nodes, xi, dim);
        const auto& grads = ep.shape_gradients;
        const double f = q[3] * ep.det_j * t;
        pattern::form_db(grads, dim, d, db);
        pattern::add_upper_btdb(grads, dim, f, db, k_up);
        const InternalMatrix im = internal_matrix(type, ep, ep0 ? &*ep0 : nullptr, xi, dim, incompatible, with_bubble);
        // K_ua += f B^T (D G); K_aa += f G^T D G
        for (std::size_t r = 0; r < ns; ++r) {
            // dg is reused from point to point and summed into, so it must be cleared first.
            std::fill(dg[r].begin(), dg[r].end(), 0.0);
            for (std::size_t s = 0; s < ns; ++s) {
                const double drs = d[r][s];
                if (drs == 0.0) continue;
                for (std::size_t j = 0; j < n_a; ++j) dg[r][j] += drs * im.g[s][j];
            }
        }
        pattern::add_bt_matrix(grads, dim, f, dg, k_ua);
        atdc(im.g, d, im.g, f, k_aa);
        if (loads.initial_strain) {
            initial_stress(d, v, loads.initial_strain(ep), s0);
            pattern::add_bt_vector(grads, dim, f, s0, f_u);
            for (std::size_t l = 0; l < n_a; ++l) {
                double s = 0.0;
                for (std::size_t m = 0; m < ns; ++m) s += im.g[m][l] * s0[m];
                f_a[l] += f * s;
            }
        }
        if (body) {
            const Vec3 bf = loads.body_force(ep.position);
            // The bubble owns the last dim amplitudes: with n_a = 12 in 3D these are entries 9 to
            // 11. No nodal share of the body force goes into f_u.
            for (unsigned c = 0; c < dim; ++c) f_a[n_a - dim + c] += bf[c] * im.bubble_value * f;
        }
    }

    // Needs the finished sums of K_aa; a singular matrix throws here, before any result is built.
    const DenseLu lu = DenseLu::factor(k_aa);
    InternalModes modes;
    modes.incompatible_modes = incompatible;
    modes.bubble = with_bubble;
    modes.coupling.assign(n_a, n_dof);
    for (std::size_t j = 0; j < n_dof; ++j) {
        // Row j of K_ua is column j of its transpose, so each solve yields one column of the
        // coupling.
        const std::vector<double> x = lu.solve(k_ua[j]);
        for (std::size_t i = 0; i < n_a; ++i) modes.coupling(i, j) = x[i];
    }
    // Zeros, not an empty vector: amplitudes takes the shorter of the coupling rows and this
    // vector, so an empty one would drop the modes from the strains.
    modes.load_offset = has_loads ? lu.solve(f_a) : std::vector<double>(n_a, 0.0);

    // K = K_uu - K_ua coupling, then exactly symmetric.
    Matrix k = mirror_upper(k_up, n_dof);
    for (std::size_t i = 0; i < n_dof; ++i) {
        for (std::size_t j = 0; j < n_dof; ++j) {
            double s = 0.0;
            for (std::size_t a = 0; a < n_a; ++a) s += k_ua[i][a] * modes.coupling(a, j);
            k[i][j] -= s;
        }
    }
    // Rounding in the solves can leave the two halves slightly different; both get their mean.
    for (std::size_t i = 0; i < n_dof; ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            const double m = (k[i][j] + k[j][i]) * 0.5;
            k[i][j] = m;
            k[j][i] = m;
        }
    }
    ElementStiffness es;
    if (has_loads) {
        es.loads.assign(n_dof, 0.0);
        for (std::size_t i = 0; i < n_dof; ++i) {
            double s = 0.0;
            // Uses the coupling's transpose for K_ua K_aa^-1, which holds because K_aa is
            // symmetric when D is.
            for (std::size_t a = 0; a < n_a; ++a) s += modes.coupling(a, i) * f_a[a];
            es.loads[i] = f_u[i] - s;
        }
    }
    es.stiffness = std::move(k);
    es.internal = std::move(modes);
    return es;
}

}  // namespace qor_mech::solid

/*
 * Integrates element stiffness matrices and initial-strain loads, and recovers strains from nodal
 * displacements. stiffness_with_loads checks its input, then picks a path: condensed_into for
 * incompatible modes alone, condensed_stiffness when a bubble or an initial strain joins them, and
 * plain_stiffness for no internal modes. stiffness_into keeps its per-type tables and scratch
 * buffers in the caller's KernelWork, so concurrent calls need one each. strains turns the
 * InternalModes kept from the stiffness pass into mode amplitudes and adds their strain to B u,
 * while PointStrains gives B u alone from derivatives evaluated once.
 */
#include "qor_mech/solid/element_stiffness.hpp"

#include "b_pattern.hpp"
#include "condensed_stiffness.hpp"
#include "kernel_support.hpp"
#include "qor_linalg/error.hpp"
#include "qor_mech/element/gauss_rule.hpp"
#include "element/shape.hpp"
#include "solid/b_matrix.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

namespace qor_mech::solid {

using qor_mesh::CellType;

namespace {

// Integrates an element without internal modes. Of the loads it reads initial_strain only; a body
// force has no effect on this path.
ElementStiffness plain_stiffness(CellType type, std::span<const Vec3> nodes, unsigned dim, const Matrix& d,
                                 std::size_t v, double t, const ElementLoads& loads) {
    const std::size_t n_dof = nodes.size() * dim;
    ElementStiffness es;
    // Hex8 and tet10 solids: K from the workspace kernel, so that a cell with
    // loads has the bits of the same cell without.
    const bool kernel = dim == 3 && (type == CellType::Hex8 || type == CellType::Tet10);
    // With an initial strain the kernel's K is kept and the point loop below still runs, but only
    // to sum the load vector.
    if (kernel) {
        KernelWork work;
        SmallMatrix k;
        stiffness_into(type, nodes, dim, d, v, t, work, k);
        es.stiffness = zero_matrix(n_dof, n_dof);
        for (std::size_t i = 0; i < n_dof; ++i) std::copy_n(k.row(i), n_dof, es.stiffness[i].begin());
        if (!loads.initial_strain) return es;
    }
    // k_up stays empty when the kernel has already given K. f_l likewise stays empty without an
    // initial strain, so empty loads mean that there are none, not that they are zero.
    std::vector<double> k_up(kernel ? 0 : n_dof * n_dof, 0.0);
    std::vector<double> db;
    std::vector<double> s0(v);
    std::vector<double> f_l;
    if (loads.initial_strain) f_l.assign(n_dof, 0.0);

    for (const auto& q : element::gauss_cell_rule(type)) {
        const element::EvalPoint ep = element::eval_cell(type, nodes, {q[0], q[1], q[2]}, dim);
        const double f = q[3] * ep.det_j * t;
        if (!kernel) {
            pattern::form_db(ep.shape_gradients, dim, d, db);
            pattern::add_upper_btdb(ep.shape_gradients, dim, f, db, k_up);
        }
        if (loads.initial_strain) {
            initial_stress(d, v, loads.initial_strain(ep), s0);
            pattern::add_bt_vector(ep.shape_gradients, dim, f, s0, f_l);
        }
    }

    if (!kernel) es.stiffness = mirror_upper(k_up, n_dof);
    es.loads = std::move(f_l);
    return es;
}

}  // namespace

ElementStiffness stiffness_with_loads(CellType type, std::span<const Vec3> nodes, unsigned dim, const Matrix& d,
                                      std::size_t v, double t, bool incompatible_modes, bool bubble,
                                      const ElementLoads& loads) {
    element::require_element_type(type);
    check_cell_nodes("element kernel", type, nodes, dim);
    const std::size_t ns = strain_size(dim);
    // D may have more rows than there are strains: with 3 strains, v = 4 passes if D has four
    // rows, and v = 2 throws.
    QOR_CHECK(v >= ns && v <= d.size(),
              "stiffness_with_loads: " + std::to_string(v) + " rows of D for " + std::to_string(ns) + " strains");
    // condensed_stiffness indexes d[r][s] for each strain s without a check, so a short row has to
    // stop here. Longer rows pass, and initial_stress can use their extra columns.
    for (std::size_t r = 0; r < v; ++r) {
        QOR_CHECK(d[r].size() >= ns, "stiffness_with_loads: D row " + std::to_string(r) + " is too short");
    }
    // A request the type has no modes for is dropped, not refused: incompatible modes asked of a
    // Tet10 leave inc false, and without a bubble the cell takes the plain path.
    const bool inc = incompatible_modes_active(type, incompatible_modes);
    const bool bub = bubble_active(type, bubble);
    if (inc && !bub && !loads.initial_strain) {
        // The body force acts through the bubble only: without it, no loads.
        CondensedWork work;
        SmallMatrix k;
        ElementStiffness es;
        // The optional must hold a value before its address is handed to condensed_into, which
        // fills the modes through that pointer.
        es.internal.emplace();
        condensed_into(type, nodes, dim, d, v, t, work, k, &*es.internal);
        es.stiffness = zero_matrix(k.rows(), k.cols());
        for (std::size_t i = 0; i < k.rows(); ++i) std::copy_n(k.row(i), k.cols(), es.stiffness[i].begin());
        return es;
    }
    if (inc || bub) return condensed_stiffness(type, nodes, dim, d, v, t, inc, bub, loads);
    return plain_stiffness(type, nodes, dim, d, v, t, loads);
}

void stiffness_into(CellType type, std::span<const Vec3> nodes, unsigned dim, const Matrix& d, std::size_t v,
                    double t, KernelWork& w, SmallMatrix& k) {
    // The tables depend on the cell type and not on the node positions, so a run of cells of one
    // type builds them once. A change of type rebuilds them all.
    if (!w.ready || w.type != type) {
        element::require_element_type(type);
        w.rule = element::gauss_cell_rule(type);
        w.derivatives.clear();
        for (const auto& q : w.rule) w.derivatives.push_back(element::shape(type, {q[0], q[1], q[2]}).derivatives);
        if (type == CellType::Tet10 && dim == 3)
            pattern::natural_lanes_tet10(w.derivatives, w.natural_lanes);
        else if (type == CellType::Hex8 && dim == 3)
            pattern::natural_lanes(w.derivatives, w.natural_lanes);
        else
            w.natural_lanes.clear();
        w.type = type;
        w.ready = true;
    }
    check_cell_nodes("element kernel", type, nodes, dim);
    const std::size_t ns = strain_size(dim);
    QOR_CHECK(v >= ns && v <= d.size(),
              "stiffness_with_loads: " + std::to_string(v) + " rows of D for " + std::to_string(ns) + " strains");
    const std::size_t n_dof = nodes.size() * dim;
    w.gradients.resize(nodes.size());
    std::array<Vec3, 3> inv{};
    // The fixed-size branch goes by node count: in 3D, 8 nodes are treated as a hex8 and 10 as a
    // tet10. Everything else takes the general loop at the end.
    if (dim == 3 && (nodes.size() == 8 || nodes.size() == 10)) {
        // The points mapped four at a time where every det J is positive,
        // else point by point (which reports the cell): the same numbers.
        // Then K from the products of the gradients summed over the points.
        const bool hex8 = nodes.size() == 8;
        // Rounds the point count up to whole blocks of four: 8 stays 8, 5 becomes 8. For 8 points
        // and 8 nodes the natural lanes must then hold 8 * 3 * 8 = 192 values.
        const std::size_t nn = nodes.size(), np = w.rule.size(), padded = (np + 3) / 4 * 4;
        w.fg.resize(np * n_dof);
        // A tet10's padding point also covers the 2 values the sums read past the last point.
        w.point_gradients.resize(padded * nn);
        // Stays false when the lanes do not fit or the block mapper declines the cell; the loop
        // below then maps each point itself.
        bool mapped = false;
        if (w.natural_lanes.size() == padded * 3 * nn) {
            w.point_dets.resize(padded);
            Vec3* g = w.point_gradients.data();
            double* det = w.point_dets.data();
#if defined(__x86_64__)
            // The instruction set is chosen at run time. Where the macro is not defined, the if
            // and its else vanish and the plain assignment stands alone.
            if (avx2_on())
                mapped = hex8 ? pattern::map_points_hex8_avx2(padded, w.natural_lanes.data(), nodes.data(), g, det)
                              : pattern::map_points_tet10_avx2(padded, w.natural_lanes.data(), nodes.data(), g, det);
            else
#endif
                mapped = hex8 ? pattern::map_points_hex8(padded, w.natural_lanes.data(), nodes.data(), g, det)
                              : pattern::map_points_tet10(padded, w.natural_lanes.data(), nodes.data(), g, det);
        }
        // resize keeps the values of an earlier cell, so without a block mapping the padding must
        // be cleared before the tet10 sums read into it.
        if (!mapped && !hex8) std::fill(w.point_gradients.begin() + np * nn, w.point_gradients.end(), Vec3{});
        for (std::size_t p = 0; p < np; ++p) {
            Vec3* g = w.point_gradients.data() + p * nn;
            // Both routes leave the gradients of point p at g; map_fixed writes them there as it
            // returns the determinant.
            const double det = mapped ? w.point_dets[p]
                               : hex8 ? map_fixed<3, 8>(type, nodes, w.derivatives[p], inv, g)
                                      : map_fixed<3, 10>(type, nodes, w.derivatives[p], inv, g);
            const double f = w.rule[p][3] * det * t;
            // Views the point's gradients as one flat run of n_dof doubles, entry 3 * node +
            // coordinate, which relies on consecutive Vec3 values being packed without gaps.
            const double* gp = &g[0][0];
            double* fgp = w.fg.data() + p * n_dof;
            // The weight goes into one factor of the product only. The kernels get both arrays, so
            // scaling the gradients as well would count f twice.
            for (std::size_t e = 0; e < n_dof; ++e) fgp[e] = f * gp[e];
        }
        k.reshape(n_dof, n_dof);
#if defined(__x86_64__)
        if (avx2_on()) {
            if (hex8)
                pattern::gradient_stiffness_hex8_avx2(np, w.point_gradients.data(), w.fg.data(), d, k.data());
            else
                pattern::gradient_stiffness_tet10_avx2(np, w.point_gradients.data(), w.fg.data(), d, k.data());
        } else
#endif
        {
            if (hex8)
                pattern::gradient_stiffness_hex8(np, w.point_gradients.data(), w.fg.data(), d, k.data());
            else
                pattern::gradient_stiffness_tet10(np, w.point_gradients.data(), w.fg.data(), d, k.data());
        }
        return;
    }
    // Zeroed for each cell because add_upper_btdb adds to it; the buffer still holds the sums of
    // the previous cell.
    w.k_up.assign(n_dof * n_dof, 0.0);
    for (std::size_t p = 0; p < w.rule.size(); ++p) {
        const auto& q = w.rule[p];
        const double det = element::map_gradients(type, nodes, w.derivatives[p], dim, inv, w.gradients);
        const double f = q[3] * det * t;
        pattern::form_db(w.gradients, dim, d, w.db);
        pattern::add_upper_btdb(w.gradients, dim, f, w.db, w.k_up);
    }
    k.assign(n_dof, n_dof);
    // The lower triangle is copied, not computed, so K is symmetric to the last bit.
    for (std::size_t i = 0; i < n_dof; ++i)
        for (std::size_t j = i; j < n_dof; ++j) k(i, j) = k(j, i) = w.k_up[i * n_dof + j];
}

namespace {

// The amplitudes alpha = load_offset - coupling u (a coupling without rows:
// load_offset holds the amplitudes themselves).
std::vector<double> amplitudes(const InternalModes& internal, std::span<const double> u) {
    // As condensed_stiffness fills them, load_offset is K_aa^-1 f_a and coupling is K_aa^-1
    // K_ua^T, so alpha solves the internal rows of the full system for a given u. An offset of 0.5
    // with a coupling row (1, 2) and u = (0.1, 0.1) gives 0.5 - 0.3 = 0.2.
    const std::size_t n_a = internal.coupling.rows() == 0 ? internal.load_offset.size()
                                                          : std::min(internal.coupling.rows(), internal.load_offset.size());
    std::vector<double> alpha(n_a);
    for (std::size_t i = 0; i < n_a; ++i) {
        const double* row = internal.coupling.row(i);
        // Without coupling rows the length is 0, so row is not read and alpha is the offset
        // itself.
        const std::size_t len = internal.coupling.rows() == 0 ? 0 : std::min(internal.coupling.cols(), u.size());
        double s = 0.0;
        for (std::size_t j = 0; j < len; ++j) s += row[j] * u[j];
        alpha[i] = internal.load_offset[i] - s;
    }
    return alpha;
}

// eps = B u with B = b_matrix(gradients, dim), entries of u past its end left
// out: the same sums over B's columns in ascending order, without B itself
// and its zero entries where u is finite (adding a product 0 u_j, a signed
// zero, to a sum that starts at +0 changes no bit of it); with B formed where
// it is not, whose zeros times an infinity or NaN make every component NaN.
void b_times(std::span<const Vec3> gradients, unsigned dim, std::span<const double> u, std::vector<double>& eps) {
    const std::size_t n = gradients.size(), nu = u.size();
    // One infinite or NaN entry anywhere in u sends the whole product through the full matrix.
    if (!std::all_of(u.begin(), u.end(), [](double v) { return std::isfinite(v); })) {
        const Matrix b = b_matrix(gradients, dim);
        eps.assign(b.size(), 0.0);
        for (std::size_t i = 0; i < b.size(); ++i) {
            const std::size_t len = std::min(b[i].size(), nu);
            double s = 0.0;
            for (std::size_t j = 0; j < len; ++j) s += b[i][j] * u[j];
            eps[i] = s;
        }
        return;
    }
    // Entries past the end of u count as zero: in 2D, a u of 3 values covers node 0 and the x
    // displacement of node 1.
    const auto at = [&](std::size_t j) { return j < nu; };
    if (dim == 2) {
        double e0 = 0.0, e1 = 0.0, e2 = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double gx = gradients[i][0], gy = gradients[i][1];
            const std::size_t c = 2 * i;
            // The order is xx, yy, xy, with e2 the engineering shear, the sum of both cross
            // derivatives: a field ux = 0.01 y gives e2 = 0.01, not 0.005.
            if (at(c)) e0 += gx * u[c], e2 += gy * u[c];
            if (at(c + 1)) e1 += gy * u[c + 1], e2 += gx * u[c + 1];
        }
        eps.assign({e0, e1, e2});
        return;
    }
    // The order is xx, yy, zz, yz, xz, xy, again with engineering shears. It has to match the rows
    // of b_matrix, whose product this replaces and whose mode strains are added to it.
    double e[6] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    for (std::size_t i = 0; i < n; ++i) {
        const double gx = gradients[i][0], gy = gradients[i][1], gz = gradients[i][2];
        const std::size_t c = 3 * i;
        if (at(c)) e[0] += gx * u[c], e[4] += gz * u[c], e[5] += gy * u[c];
        if (at(c + 1)) e[1] += gy * u[c + 1], e[3] += gz * u[c + 1], e[5] += gx * u[c + 1];
        if (at(c + 2)) e[2] += gz * u[c + 2], e[3] += gy * u[c + 2], e[4] += gx * u[c + 2];
    }
    eps.assign(e, e + 6);
}

// strain's body, the cell's amplitudes and centre evaluation given.
void strain_with(CellType type, std::span<const Vec3> nodes, unsigned dim, std::span<const double> u,
                 const Vec3& xi, const InternalModes* internal, const std::vector<double>& alpha,
                 const element::EvalPoint* ep0, StrainAtPoint& out) {
    out.point = element::eval_cell(type, nodes, xi, dim);
    b_times(out.point.shape_gradients, dim, u, out.strain);
    if (internal == nullptr) return;
    // The mode flags come from the stored InternalModes, not from a new request, so the columns of
    // G line up with the amplitudes solved for in the stiffness pass.
    const InternalMatrix im =
        internal_matrix(type, out.point, ep0, xi, dim, internal->incompatible_modes, internal->bubble);
    for (std::size_t i = 0; i < im.g.size() && i < out.strain.size(); ++i) {
        const std::size_t len = std::min(im.g[i].size(), alpha.size());
        double s = 0.0;
        for (std::size_t j = 0; j < len; ++j) s += im.g[i][j] * alpha[j];
        out.strain[i] += s;
    }
}

}  // namespace

// Runs the one point through strains, so the checks and the arithmetic are the same, and out holds
// exactly one entry. For several points of a cell, strains does the shared work once.
StrainAtPoint strain(CellType type, std::span<const Vec3> nodes, unsigned dim, std::span<const double> u,
                     const Vec3& xi, const InternalModes* internal) {
    std::vector<StrainAtPoint> out = strains(type, nodes, dim, u, std::span(&xi, 1), internal);
    return std::move(out[0]);
}

std::vector<StrainAtPoint> strains(CellType type, std::span<const Vec3> nodes, unsigned dim,
                                   std::span<const double> u, std::span<const Vec3> xis,
                                   const InternalModes* internal) {
    element::require_element_type(type);
    check_cell_nodes("element kernel", type, nodes, dim);
    std::vector<double> alpha;
    std::optional<element::EvalPoint> ep0;
    if (internal != nullptr) {
        // The amplitudes and the centre evaluation belong to the cell, not to a point, so they are
        // computed once ahead of the loop.
        alpha = amplitudes(*internal, u);
        // internal_matrix throws without a centre evaluation when incompatible modes are on; a
        // bubble alone does not need one.
        if (internal->incompatible_modes) ep0 = element::eval_cell(type, nodes, {0.0, 0.0, 0.0}, dim);
    }
    std::vector<StrainAtPoint> out(xis.size());
    for (std::size_t p = 0; p < xis.size(); ++p)
        strain_with(type, nodes, dim, u, xis[p], internal, alpha, ep0 ? &*ep0 : nullptr, out[p]);
    return out;
}

// Derivatives in natural coordinates depend only on the type and the point, so one object serves
// any number of cells of that type.
PointStrains::PointStrains(CellType type, std::span<const Vec3> xis) : type_(type) {
    element::require_element_type(type);
    derivatives_.reserve(xis.size());
    for (const Vec3& xi : xis) derivatives_.push_back(element::shape(type, xi).derivatives);
}

// Gives the compatible strain B u at stored point p, without the contribution of internal modes.
// Results go to the caller's buffers, which can be reused from call to call.
void PointStrains::at(std::span<const Vec3> nodes, unsigned dim, std::span<const double> u, std::size_t p,
                      std::vector<Vec3>& gradients, std::vector<double>& eps) const {
    // strains' checks, then eval_cell's, in their order.
    check_cell_nodes("element kernel", type_, nodes, dim);
    // An index past the stored points throws here.
    const std::vector<Vec3>& d = derivatives_.at(p);
    const std::size_t n = d.size();
    QOR_CHECK(nodes.size() >= n, "eval_cell: " + std::to_string(nodes.size()) + " node coordinates for a " +
                                     std::string(qor_mesh::name(type_)) + " of " + std::to_string(n) +
                                     " nodes");
    gradients.resize(n);
    std::array<Vec3, 3> inv{};
    element::map_gradients(type_, nodes, d, dim, inv, gradients);
    b_times(gradients, dim, u, eps);
}

}  // namespace qor_mech::solid

// The workspace kernel of the incompatible-mode elements (Quad4, Hex8 with
// the modes 1 - xi_k^2 and nothing else) on fixed-size arrays.
//
// The mode gradients are the centre's, scaled per point: at point p mode m
// has the gradient c_pm row_m(J0^-1) with c_pm = -2 xi_pm det J0 / det J_p.
// So G_p = sum_m c_pm G0_m with G0_m constant over the cell, and
//   K_ua(m) = sum_p f_p c_pm B_p^T D G0_m = B(h_m)^T D G0_m,
//             h_m,a = sum_p f_p c_pm grad N_a(p)   (B is linear in the gradients)
//   K_aa(m, n) = S_mn G0_m^T D G0_n,  S_mn = sum_p f_p c_pm c_pn
// the same matrices as the point-by-point sums, from a few weighted sums of
// the gradients; a hex8's K_uu comes from the products of its gradients
// summed over the points (pattern::upper_gradient_sum_hex8). Then K_aa is factorised by LU with partial pivoting
// (DenseLu's rule: the last of equal pivots wins, a pivot at most 1e-14 x the
// largest entry is singular), coupling = K_aa^-1 K_au column by column, and
// K = K_uu - K_ua coupling on and above the diagonal, mirrored below.
#include "qor_mech/solid/element_stiffness.hpp"

#include "b_pattern.hpp"
#include "kernel_support.hpp"
#include "qor_linalg/error.hpp"
#include "element/jacobian.hpp"
#include "element/shape.hpp"
#include "solid/b_matrix.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>

namespace qor_mech::solid {

using qor_mesh::CellType;

namespace {

typedef double v4 __attribute__((vector_size(32)));

struct Pair {
    unsigned s, g;  // strain row, gradient component
};
constexpr Pair kPairs3[3][3] = {{{0, 0}, {4, 2}, {5, 1}}, {{1, 1}, {3, 2}, {5, 0}}, {{2, 2}, {3, 1}, {4, 0}}};
constexpr Pair kPairs2[2][2] = {{{0, 0}, {2, 1}}, {{1, 1}, {2, 0}}};

template <unsigned Dim>
constexpr const Pair* pairs(unsigned c) {
    if constexpr (Dim == 2)
        return kPairs2[c];
    else
        return kPairs3[c];
}

// K into k and the coupling into modes (either may be null); with u given,
// the amplitudes -coupling u into alpha instead, K_uu not formed. Avx2: the
// hex8's gradient sums built for AVX2 too (the caller is).
template <unsigned Dim, unsigned NN, bool Avx2 = false>
[[gnu::always_inline]] inline void condense(std::span<const Vec3> nodes, const Matrix& d, double t,
                                            CondensedWork& w, SmallMatrix* k, InternalModes* modes,
                                            std::span<const double> u, double* alpha) {
    constexpr unsigned ns = Dim == 2 ? 3 : 6;
    constexpr unsigned np = Dim == 2 ? 2 : 3;
    constexpr unsigned nd = NN * Dim;   // nodal dofs
    constexpr unsigned na = Dim * Dim;  // internal dofs: Dim modes of Dim components
    constexpr CellType type = Dim == 2 ? CellType::Quad4 : CellType::Hex8;
    KernelWork& kw = w.plain;
    const std::size_t points = kw.rule.size();

    std::array<Vec3, 3> inv0{};
    Vec3 centre_gradients[NN];
    const double det0 = map_fixed<Dim, NN>(type, nodes, w.centre_derivatives, inv0, centre_gradients);

    // K_uu point by point, and the weighted sums h and S of the modes.
    Vec3 h[Dim][NN] = {};
    v4 hv[Dim][6] = {};  // a hex8's h, four entries a vector
    double sw[Dim][Dim] = {};
    kw.gradients.resize(NN);
    std::array<Vec3, 3> inv{};
    constexpr bool hex8 = Dim == 3;
    const bool with_k = k != nullptr;
    if (!with_k) {
    } else if (hex8) {
        kw.fg.resize(points * nd);
        kw.point_gradients.resize(points * NN);
    } else {
        kw.k_up.assign(nd * nd, 0.0);
    }
    // A hex8's points mapped four at a time where every det J is positive
    // (otherwise point by point, for the error).
    bool mapped = false;
    if constexpr (hex8) {
        if (kw.natural_lanes.size() == points * 24) {
            kw.point_gradients.resize(points * NN);
            kw.point_dets.resize(points);
#if defined(__x86_64__)
            if constexpr (Avx2)
                mapped = pattern::map_points_hex8_avx2(points, kw.natural_lanes.data(), nodes.data(),
                                                       kw.point_gradients.data(), kw.point_dets.data());
            else
#endif
                mapped = pattern::map_points_hex8(points, kw.natural_lanes.data(), nodes.data(),
                                                  kw.point_gradients.data(), kw.point_dets.data());
        }
    }
    for (std::size_t p = 0; p < points; ++p) {
        const auto& q = kw.rule[p];
        const double det = mapped ? kw.point_dets[p]
                                  : map_fixed<Dim, NN>(type, nodes, kw.derivatives[p], inv, kw.gradients.data());
        const Vec3* grads = mapped ? kw.point_gradients.data() + p * NN : kw.gradients.data();
        const double f = q[3] * det * t;
        if constexpr (hex8) {
            // The point's 24 gradient entries in six vectors: f g into fg,
            // f c_m g into h_m (each entry the operations of the loop below).
            v4 gv[6];
            std::memcpy(gv, grads, sizeof gv);
            if (with_k) {
                if (!mapped) std::copy_n(grads, NN, kw.point_gradients.data() + p * NN);
                for (unsigned v = 0; v < 6; ++v) {
                    const v4 x = f * gv[v];
                    std::memcpy(kw.fg.data() + p * nd + 4 * v, &x, sizeof x);
                }
            }
            double c[Dim];
            for (unsigned m = 0; m < Dim; ++m) c[m] = -2.0 * q[m] * (det0 / det);
            for (unsigned m = 0; m < Dim; ++m) {
                const double fc = f * c[m];
                for (unsigned v = 0; v < 6; ++v) hv[m][v] += fc * gv[v];
                for (unsigned n = 0; n < Dim; ++n) sw[m][n] += fc * c[n];
            }
            continue;
        }
        if (!with_k) {
        } else if (hex8) {
            for (std::size_t a = 0; a < NN; ++a) {
                if (!mapped) kw.point_gradients[p * NN + a] = grads[a];
                for (unsigned g = 0; g < 3; ++g) kw.fg[(p * NN + a) * 3 + g] = f * grads[a][g];
            }
        } else {
            pattern::form_db(kw.gradients, Dim, d, kw.db);
            pattern::add_upper_btdb(kw.gradients, Dim, f, kw.db, kw.k_up);
        }
        double c[Dim];
        for (unsigned m = 0; m < Dim; ++m) c[m] = -2.0 * q[m] * (det0 / det);
        for (unsigned m = 0; m < Dim; ++m) {
            const double fc = f * c[m];
            for (unsigned a = 0; a < NN; ++a)
                for (unsigned g = 0; g < Dim; ++g) h[m][a][g] += fc * grads[a][g];
            for (unsigned n = 0; n < Dim; ++n) sw[m][n] += fc * c[n];
        }
    }
    if constexpr (hex8) std::memcpy(h, hv, sizeof h);
    if (with_k && hex8) {
        kw.k_up.resize(nd * nd);
#if defined(__x86_64__)
        if constexpr (Avx2)
            pattern::upper_gradient_sum_hex8_avx2(points, kw.point_gradients.data(), kw.fg.data(), d,
                                                  kw.k_up.data());
        else
#endif
            pattern::upper_gradient_sum_hex8(points, kw.point_gradients.data(), kw.fg.data(), d, kw.k_up.data());
    }

    // D G0_m: column j of mode m is component j of the gradient row_m(J0^-1).
    double dg0[Dim][ns][Dim];
    for (unsigned m = 0; m < Dim; ++m)
        for (unsigned j = 0; j < Dim; ++j) {
            const Pair* pr = pairs<Dim>(j);
            for (unsigned r = 0; r < ns; ++r) {
                double s = 0.0;
                for (unsigned kk = 0; kk < np; ++kk) s += d[r][pr[kk].s] * inv0[m][pr[kk].g];
                dg0[m][r][j] = s;
            }
        }
    // K_aa(m i, n j) = S_mn (G0_m^T D G0_n)_ij
    double k_aa[na][na];
    for (unsigned m = 0; m < Dim; ++m)
        for (unsigned i = 0; i < Dim; ++i) {
            const Pair* pr = pairs<Dim>(i);
            for (unsigned n = 0; n < Dim; ++n)
                for (unsigned j = 0; j < Dim; ++j) {
                    double s = 0.0;
                    for (unsigned kk = 0; kk < np; ++kk) s += inv0[m][pr[kk].g] * dg0[n][pr[kk].s][j];
                    k_aa[m * Dim + i][n * Dim + j] = sw[m][n] * s;
                }
        }
    // K_au(m j, a i) = (B(h_m)^T D G0_m)_(a i, j), stored by internal dof.
    double k_au[na][nd];
    for (unsigned m = 0; m < Dim; ++m)
        for (unsigned a = 0; a < NN; ++a)
            for (unsigned i = 0; i < Dim; ++i) {
                const Pair* pr = pairs<Dim>(i);
                for (unsigned j = 0; j < Dim; ++j) {
                    double s = 0.0;
                    for (unsigned kk = 0; kk < np; ++kk) s += h[m][a][pr[kk].g] * dg0[m][pr[kk].s][j];
                    k_au[m * Dim + j][a * Dim + i] = s;
                }
            }

    // LU with partial pivoting of K_aa.
    double largest = 0.0;
    for (const auto& row : k_aa)
        for (double v : row)
            if (std::abs(v) > largest) largest = std::abs(v);  // false for NaN: ignored
    const double singular = 1e-14 * largest;
    unsigned perm[na];
    for (unsigned i = 0; i < na; ++i) perm[i] = i;
    // The columns unrolled (every bound a constant) and the pivot search
    // without branches: a NaN is never taken, and fails the column after it.
#pragma GCC unroll 16
    for (unsigned col = 0; col < na; ++col) {
        unsigned piv = col;
        double best = -1.0;
        bool nan = false;
        for (unsigned r = col; r < na; ++r) {
            const double m = std::abs(k_aa[r][col]);
            nan |= std::isnan(m);
            const bool take = m >= best;
            best = take ? m : best;
            piv = take ? r : piv;
        }
        if (nan || best <= singular) throw qor::UserError("singular internal-mode matrix");
        if (piv != col) {
            std::swap(k_aa[col], k_aa[piv]);
            std::swap(perm[col], perm[piv]);
        }
        const double pivot = k_aa[col][col];
        for (unsigned l = col + 1; l < na; ++l) {
            const double m = k_aa[l][col] / pivot;
            k_aa[l][col] = m;
            for (unsigned j = col + 1; j < na; ++j) k_aa[l][j] -= m * k_aa[col][j];
        }
    }
    // coupling = K_aa^-1 K_au: the substitutions of every column at once,
    // row by row, a row's entries in registers (four columns a vector) while
    // the finished rows are subtracted in the order of c: each entry gets the
    // operations of the column-by-column sweeps in the same order.
    double own[na * nd];
    if (modes) modes->coupling.reshape(na, nd);  // every entry written below
    double* cp = modes ? modes->coupling.data() : own;
    static_assert(nd % 4 == 0);
    constexpr unsigned nv = nd / 4;
    v4 x[na][nv];
    for (unsigned i = 0; i < na; ++i) {
        v4 acc[nv];
        std::memcpy(acc, k_au[perm[i]], sizeof acc);
        for (unsigned c = 0; c < i; ++c) {
            const double l = k_aa[i][c];
            for (unsigned v = 0; v < nv; ++v) acc[v] -= l * x[c][v];
        }
        std::memcpy(x[i], acc, sizeof acc);
    }
    for (unsigned i = na; i-- > 0;) {
        v4 acc[nv];
        std::memcpy(acc, x[i], sizeof acc);
        for (unsigned c = i + 1; c < na; ++c) {
            const double u = k_aa[i][c];
            for (unsigned v = 0; v < nv; ++v) acc[v] -= u * x[c][v];
        }
        const double r = 1.0 / k_aa[i][i];
        for (unsigned v = 0; v < nv; ++v) x[i][v] = acc[v] * r;
    }
    std::memcpy(cp, x, sizeof x);

    if (alpha) {
        // alpha = load_offset - coupling u, load_offset 0 (strain's recovery sums).
        for (unsigned i = 0; i < na; ++i) {
            double s = 0.0;
            for (unsigned j = 0; j < nd; ++j) s += cp[i * nd + j] * u[j];
            alpha[i] = 0.0 - s;
        }
    }
    if (modes) {
        modes->incompatible_modes = true;
        modes->bubble = false;
        modes->load_offset.assign(na, 0.0);
    }
    if (!with_k) return;

    // K = K_uu - K_ua coupling (K_ua = K_au^T) on and above the diagonal,
    // four columns at a time from the one holding the diagonal (the few
    // below it are overwritten by the mirror), then mirrored.
    k->reshape(nd, nd);  // every entry written below
    double* kk = k->data();
    const double* up = kw.k_up.data();
    for (unsigned i = 0; i < nd; ++i) {
        for (unsigned j0 = i / 4 * 4; j0 < nd; j0 += 4) {
            // Each sum starts from +0 as written (0 + x is not x for x = -0).
            v4 c, u;
            std::memcpy(&c, cp + j0, sizeof c);
            v4 acc = 0.0 + k_au[0][i] * c;
            for (unsigned a = 1; a < na; ++a) {
                std::memcpy(&c, cp + a * nd + j0, sizeof c);
                acc += k_au[a][i] * c;
            }
            std::memcpy(&u, up + i * nd + j0, sizeof u);
            u -= acc;
            std::memcpy(kk + i * nd + j0, &u, sizeof u);
        }
    }
    // The mirror by 4 x 4 blocks: those below the diagonal transposed from
    // above it, the diagonal blocks entry by entry.
    for (unsigned b = 0; b < nd; b += 4) {
        for (unsigned r = 1; r < 4; ++r)
            for (unsigned c = 0; c < r; ++c) kk[(b + r) * nd + b + c] = kk[(b + c) * nd + b + r];
        for (unsigned a = 0; a < b; a += 4) {
            v4 r0, r1, r2, r3;  // rows a..a+3 of columns b..b+3
            std::memcpy(&r0, kk + a * nd + b, sizeof r0);
            std::memcpy(&r1, kk + (a + 1) * nd + b, sizeof r1);
            std::memcpy(&r2, kk + (a + 2) * nd + b, sizeof r2);
            std::memcpy(&r3, kk + (a + 3) * nd + b, sizeof r3);
            const v4 t0 = __builtin_shufflevector(r0, r1, 0, 4, 2, 6), t1 = __builtin_shufflevector(r0, r1, 1, 5, 3, 7);
            const v4 t2 = __builtin_shufflevector(r2, r3, 0, 4, 2, 6), t3 = __builtin_shufflevector(r2, r3, 1, 5, 3, 7);
            const v4 c0 = __builtin_shufflevector(t0, t2, 0, 1, 4, 5), c1 = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
            const v4 c2 = __builtin_shufflevector(t0, t2, 2, 3, 6, 7), c3 = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
            std::memcpy(kk + b * nd + a, &c0, sizeof c0);
            std::memcpy(kk + (b + 1) * nd + a, &c1, sizeof c1);
            std::memcpy(kk + (b + 2) * nd + a, &c2, sizeof c2);
            std::memcpy(kk + (b + 3) * nd + a, &c3, sizeof c3);
        }
    }
}

// The hex8 condensation, portable and for AVX2: no fused multiply-add, so
// the same operations in the same order, the same bits.
void condense_hex8(std::span<const Vec3> nodes, const Matrix& d, double t, CondensedWork& w, SmallMatrix* k,
                   InternalModes* modes, std::span<const double> u, double* alpha) {
    condense<3, 8>(nodes, d, t, w, k, modes, u, alpha);
}
#if defined(__x86_64__)
__attribute__((target("avx2"))) void condense_hex8_avx2(std::span<const Vec3> nodes, const Matrix& d, double t,
                                                        CondensedWork& w, SmallMatrix* k, InternalModes* modes,
                                                        std::span<const double> u, double* alpha) {
    condense<3, 8, true>(nodes, d, t, w, k, modes, u, alpha);
}
#endif

void hex8(std::span<const Vec3> nodes, const Matrix& d, double t, CondensedWork& w, SmallMatrix* k,
          InternalModes* modes, std::span<const double> u, double* alpha) {
#if defined(__x86_64__)
    if (avx2_on()) return condense_hex8_avx2(nodes, d, t, w, k, modes, u, alpha);
#endif
    condense_hex8(nodes, d, t, w, k, modes, u, alpha);
}

void prepare(CellType type, unsigned dim, const Matrix& d, std::size_t v, std::span<const Vec3> nodes,
             CondensedWork& w) {
    QOR_CHECK((type == CellType::Hex8 && dim == 3) || (type == CellType::Quad4 && dim == 2),
              "condensed_into: incompatible modes of a " + std::string(qor_mesh::name(type)) + " in " +
                  std::to_string(dim) + "D");
    KernelWork& kw = w.plain;
    if (!kw.ready || kw.type != type) {
        kw.rule = element::gauss_cell_rule(type);
        kw.derivatives.clear();
        for (const auto& q : kw.rule) kw.derivatives.push_back(element::shape(type, {q[0], q[1], q[2]}).derivatives);
        w.centre_derivatives = element::shape(type, {0.0, 0.0, 0.0}).derivatives;
        if (type == CellType::Hex8)
            pattern::natural_lanes(kw.derivatives, kw.natural_lanes);
        else
            kw.natural_lanes.clear();
        kw.type = type;
        kw.ready = true;
    }
    check_cell_nodes("element kernel", type, nodes, dim);
    const std::size_t ns = strain_size(dim);
    QOR_CHECK(v >= ns && v <= d.size(),
              "stiffness_with_loads: " + std::to_string(v) + " rows of D for " + std::to_string(ns) + " strains");
    for (std::size_t r = 0; r < ns; ++r)
        QOR_CHECK(d[r].size() >= ns, "stiffness_with_loads: D row " + std::to_string(r) + " is too short");
}

}  // namespace

void condensed_into(CellType type, std::span<const Vec3> nodes, unsigned dim, const Matrix& d, std::size_t v,
                    double t, CondensedWork& w, SmallMatrix& k, InternalModes* modes) {
    prepare(type, dim, d, v, nodes, w);
    if (dim == 3)
        hex8(nodes, d, t, w, &k, modes, {}, nullptr);
    else
        condense<2, 4>(nodes, d, t, w, &k, modes, {}, nullptr);
}

void condensed_amplitudes(CellType type, std::span<const Vec3> nodes, unsigned dim, const Matrix& d, std::size_t v,
                          double t, CondensedWork& w, std::span<const double> u, std::span<double> alpha) {
    prepare(type, dim, d, v, nodes, w);
    QOR_CHECK(u.size() == nodes.size() * dim && alpha.size() == std::size_t{dim} * dim,
              "condensed_amplitudes: " + std::to_string(u.size()) + " displacements and " +
                  std::to_string(alpha.size()) + " amplitudes for a " + std::string(qor_mesh::name(type)));
    if (dim == 3)
        hex8(nodes, d, t, w, nullptr, nullptr, u, alpha.data());
    else
        condense<2, 4>(nodes, d, t, w, nullptr, nullptr, u, alpha.data());
}

}  // namespace qor_mech::solid

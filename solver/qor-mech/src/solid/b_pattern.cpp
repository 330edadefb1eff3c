#include "b_pattern.hpp"

#include "solid/b_matrix.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace qor_mech::solid::pattern {

namespace {

struct Pair {
    unsigned s, g;  // strain row, gradient component
};
constexpr Pair kPairs3[3][3] = {{{0, 0}, {4, 2}, {5, 1}}, {{1, 1}, {3, 2}, {5, 0}}, {{2, 2}, {3, 1}, {4, 0}}};
constexpr Pair kPairs2[2][3] = {{{0, 0}, {2, 1}, {0, 0}}, {{1, 1}, {2, 0}, {0, 0}}};

constexpr const Pair* pairs(unsigned dim, unsigned c) { return dim == 2 ? kPairs2[c] : kPairs3[c]; }
inline unsigned pair_count(unsigned dim) { return dim == 2 ? 2 : 3; }

}  // namespace

namespace {

// The two products for a fixed dimension: the pairs and strain count are
// then constants, so the loops unroll and the dof loops vectorise.
template <unsigned Dim>
void form_db_dim(std::span<const Vec3> grads, const Matrix& d, std::vector<double>& db) {
    constexpr std::size_t ns = Dim == 2 ? 3 : 6;
    constexpr unsigned np = Dim == 2 ? 2 : 3;
    const std::size_t nn = grads.size(), n_dof = nn * Dim;
    db.resize(ns * n_dof);
    // D's strain block in one flat array: the loops below read it per dof.
    double dd[ns][ns];
    for (std::size_t r = 0; r < ns; ++r)
        for (std::size_t k = 0; k < ns; ++k) dd[r][k] = d[r][k];
    double* out = db.data();
    for (std::size_t a = 0; a < nn; ++a) {
        for (unsigned c = 0; c < Dim; ++c) {
            const Pair* pr = pairs(Dim, c);
            const std::size_t p = a * Dim + c;
            for (std::size_t r = 0; r < ns; ++r) {
                double s = 0.0;
                for (unsigned k = 0; k < np; ++k) s += dd[r][pr[k].s] * grads[a][pr[k].g];
                out[r * n_dof + p] = s;
            }
        }
    }
}

// NN > 0 fixes the node count (the loops then unroll and vectorise with
// known lengths); NN == 0 takes it from grads. Same sums in the same order.
template <unsigned Dim, std::size_t NN>
void add_upper_btdb_dim(std::span<const Vec3> grads, double f, const std::vector<double>& db,
                        std::vector<double>& k_up) {
    constexpr unsigned np = Dim == 2 ? 2 : 3;
    const std::size_t nn = NN > 0 ? NN : grads.size(), n_dof = nn * Dim;
    for (std::size_t a = 0; a < nn; ++a) {
        for (unsigned c = 0; c < Dim; ++c) {
            const Pair* pr = pairs(Dim, c);
            const std::size_t p = a * Dim + c;
            double* __restrict row = &k_up[p * n_dof];
            for (unsigned k = 0; k < np; ++k) {
                const double w = f * grads[a][pr[k].g];
                const double* __restrict dbs = &db[pr[k].s * n_dof];
                for (std::size_t q = p; q < n_dof; ++q) row[q] += w * dbs[q];
            }
        }
    }
}

}  // namespace

namespace {

typedef double v4 __attribute__((vector_size(32)));

// s = a b + s per lane, rounded once: a fused multiply-add instruction
// where the caller is built for FMA, the library's fma elsewhere (the same
// bits).
[[gnu::always_inline]] inline void fma_into(v4& s, const v4& a, const v4& b) {
    s = v4{__builtin_fma(a[0], b[0], s[0]), __builtin_fma(a[1], b[1], s[1]), __builtin_fma(a[2], b[2], s[2]),
           __builtin_fma(a[3], b[3], s[3])};
}

// The sizes of a cell of NN nodes in 3D: n dofs, rows of M padded to n4,
// the node pairs a <= b (blocks) padded to b4.
template <std::size_t NN>
struct GradientSizes {
    static constexpr std::size_t n = 3 * NN, n4 = (n + 3) / 4 * 4;
    static constexpr std::size_t blocks = NN * (NN + 1) / 2, b4 = (blocks + 3) / 4 * 4;
};

// Rows R .. R + G - 1 of M = sum_p fg_p g_p^T from the four-column group
// that holds row R's node's first column on (the columns before it are not
// read, nor stored; the group past the last column holds filler): the rows'
// sums in registers over every point, each fma(f_p g_r, g_p, ...) from zero
// in point order. G rows at once keep enough sums going to hide the
// latency of each.
template <std::size_t NN, std::size_t R, std::size_t G>
[[gnu::always_inline]] inline void gradient_rows(std::size_t points, const Vec3* grads, const double* fg,
                                                 double (&m)[GradientSizes<NN>::n][GradientSizes<NN>::n4]) {
    constexpr std::size_t n = GradientSizes<NN>::n, n4 = GradientSizes<NN>::n4;
    constexpr std::size_t first = R / 3 * 3 / 4, chunks = n4 / 4 - first;
    v4 acc[G][chunks];
    for (auto& row : acc)
        for (auto& v : row) v = v4{0.0, 0.0, 0.0, 0.0};
    for (std::size_t p = 0; p < points; ++p) {
        const double* g = &grads[p * NN][0] + 4 * first;
#pragma GCC unroll 8
        for (std::size_t v = 0; v < chunks; ++v) {
            v4 x;
            std::memcpy(&x, g + 4 * v, sizeof x);
#pragma GCC unroll 3
            for (std::size_t r = 0; r < G; ++r) {
                const double w = fg[p * n + R + r];
                fma_into(acc[r][v], v4{w, w, w, w}, x);
            }
        }
    }
    for (std::size_t r = 0; r < G; ++r)
        for (std::size_t v = 0; v < chunks; ++v) std::memcpy(&m[R + r][4 * (first + v)], &acc[r][v], sizeof acc[r][v]);
}

// Every row of M from row R on, in groups of up to three rows that keep
// at most twelve sums in registers.
template <std::size_t NN, std::size_t R = 0>
[[gnu::always_inline]] inline void gradient_rows_from(std::size_t points, const Vec3* grads, const double* fg,
                                                      double (&m)[GradientSizes<NN>::n][GradientSizes<NN>::n4]) {
    constexpr std::size_t n = GradientSizes<NN>::n;
    if constexpr (R < n) {
        constexpr std::size_t chunks = GradientSizes<NN>::n4 / 4 - R / 3 * 3 / 4;
        constexpr std::size_t want = std::max<std::size_t>(1, std::min<std::size_t>(3, 12 / chunks));
        constexpr std::size_t g = std::min(want, n - R);
        gradient_rows<NN, R, g>(points, grads, fg, m);
        gradient_rows_from<NN, R + g>(points, grads, fg, m);
    }
}

// Vectors V0 .. V0 + Len - 1 of every entry (i, j) of the blocks: kb[ij] =
// sum over q of cf[ij][q] mb[q] by fused multiply-adds from zero in q's
// order, zero coefficients left out.
template <std::size_t B4, std::size_t V0, std::size_t Len>
[[gnu::always_inline]] inline void contract_slice(const double (&cf)[9][9], const double (&mb)[9][B4],
                                                  double (&kb)[9][B4]) {
    for (unsigned ij = 0; ij < 9; ++ij) {
        v4 s[Len];
#pragma GCC unroll 16
        for (auto& v : s) v = v4{0.0, 0.0, 0.0, 0.0};
        for (unsigned q = 0; q < 9; ++q) {
            const double c = cf[ij][q];
            if (c == 0.0) continue;
#pragma GCC unroll 16
            for (std::size_t v = 0; v < Len; ++v) {
                v4 x;
                std::memcpy(&x, &mb[q][4 * (V0 + v)], sizeof x);
                fma_into(s[v], v4{c, c, c, c}, x);
            }
        }
#pragma GCC unroll 16
        for (std::size_t v = 0; v < Len; ++v) std::memcpy(&kb[ij][4 * (V0 + v)], &s[v], sizeof s[v]);
    }
}

// The node pairs a <= b of a cell of NN nodes, row by row.
template <std::size_t NN>
constexpr auto kBlockPairs = [] {
    std::array<std::array<unsigned char, 2>, GradientSizes<NN>::blocks> p{};
    for (unsigned a = 0, e = 0; a < NN; ++a)
        for (unsigned b = a; b < NN; ++b, ++e) p[e] = {static_cast<unsigned char>(a), static_cast<unsigned char>(b)};
    return p;
}();

// The body of the gradient sums of a cell of NN nodes, built once for the
// default target and once for AVX2 with FMA (fused multiply-adds in both:
// the same bits): k receives the whole symmetric matrix, each entry below
// the diagonal the one above it.
template <std::size_t NN>
[[gnu::always_inline]] inline void gradient_sum(std::size_t points, const Vec3* grads, const double* fg,
                                                const Matrix& d, double* k) {
    using S = GradientSizes<NN>;
    constexpr std::size_t n = S::n, blocks = S::blocks, b4 = S::b4;
    unsigned srow[3][3];
    for (unsigned c = 0; c < 3; ++c)
        for (unsigned q = 0; q < 3; ++q) srow[c][kPairs3[c][q].g] = kPairs3[c][q].s;
    // M = sum over the points of fg_p g_p^T, its node blocks on and above
    // the diagonal (the only ones read below).
    alignas(32) double m[n][S::n4];
    gradient_rows_from<NN>(points, grads, fg, m);
    // The node blocks side by side: mb[x * 3 + y][pair] = M[a x][b y], the
    // pairs (a, b) in the order of kBlockPairs, zeros past the last.
    alignas(32) double mb[9][b4];
    constexpr auto& pairs_ab = kBlockPairs<NN>;
#pragma GCC unroll 55
    for (std::size_t e = 0; e < blocks; ++e) {
        const std::size_t a = pairs_ab[e][0], b = pairs_ab[e][1];
        for (unsigned x = 0; x < 3; ++x)
            for (unsigned y = 0; y < 3; ++y) mb[x * 3 + y][e] = m[a * 3 + x][b * 3 + y];
    }
    for (std::size_t e = blocks; e < b4; ++e)
        for (auto& row : mb) row[e] = 0.0;
    // Entry (i, j) of every block: sum_k D[s_i(x)][s_j(y)] M[a x][b y] over
    // k = x * 3 + y in order by fused multiply-adds, zero coefficients left
    // out (an isotropic D has three of nine in a diagonal block, two
    // elsewhere): for a finite M their terms would add a signed zero to a
    // sum that starts at +0, which changes no sum.
    double cf[9][9];  // cf[i * 3 + j][x * 3 + y] = D[s_i(x)][s_j(y)]
    for (unsigned i = 0; i < 3; ++i)
        for (unsigned j = 0; j < 3; ++j)
            for (unsigned q = 0; q < 9; ++q) cf[i * 3 + j][q] = d[srow[i][q / 3]][srow[j][q % 3]];
    // The block vectors in slices of at most ten sums held in registers.
    constexpr std::size_t nv = b4 / 4, slice = nv <= 10 ? nv : (nv + 1) / 2;
    alignas(32) double kb[9][b4];
    contract_slice<b4, 0, std::min(slice, nv)>(cf, mb, kb);
    if constexpr (nv > slice) contract_slice<b4, slice, nv - slice>(cf, mb, kb);
    // Each block into k, entry (i, j) of the pair (a, b) at row 3a + i,
    // column 3b + j and at row 3b + j, column 3a + i.
#pragma GCC unroll 55
    for (std::size_t e = 0; e < blocks; ++e) {
        const std::size_t a = pairs_ab[e][0], b = pairs_ab[e][1];
        for (unsigned i = 0; i < 3; ++i)
            for (unsigned j = 0; j < 3; ++j) {
                if (a == b && j < i) continue;
                const double v = kb[i * 3 + j][e];
                k[(a * 3 + i) * n + b * 3 + j] = v;
                k[(b * 3 + j) * n + a * 3 + i] = v;
            }
    }
}

// Row R of M = sum_p fg_p g_p^T from the four-column group that holds its
// node's first column on (the columns before that node's are not read):
// the row's sums in registers over every point, each 0 + f0 g0 + f1 g1 ...
// in point order.
template <std::size_t R>
[[gnu::always_inline]] inline void upper_row_hex8(std::size_t points, const Vec3* grads, const double* fg,
                                                  double (&m)[24][24]) {
    typedef double v4 __attribute__((vector_size(32)));
    constexpr std::size_t n = 24, first = R / 3 * 3 / 4, chunks = n / 4 - first;
    v4 acc[chunks];
    for (std::size_t v = 0; v < chunks; ++v) acc[v] = v4{0.0, 0.0, 0.0, 0.0};
    for (std::size_t p = 0; p < points; ++p) {
        const double w = fg[p * n + R];
        const double* g = &grads[p * 8][0] + 4 * first;
        for (std::size_t v = 0; v < chunks; ++v) {
            v4 x;
            std::memcpy(&x, g + 4 * v, sizeof x);
            acc[v] += w * x;
        }
    }
    std::memcpy(&m[R][4 * first], acc, sizeof acc);
}

template <std::size_t... R>
[[gnu::always_inline]] inline void upper_rows_hex8(std::size_t points, const Vec3* grads, const double* fg,
                                                   double (&m)[24][24], std::index_sequence<R...>) {
    (upper_row_hex8<R>(points, grads, fg, m), ...);
}

// The node pairs a <= b of a hex8, row by row.
constexpr auto kHex8Pairs = [] {
    std::array<std::array<unsigned char, 2>, 36> p{};
    for (unsigned a = 0, e = 0; a < 8; ++a)
        for (unsigned b = a; b < 8; ++b, ++e) p[e] = {static_cast<unsigned char>(a), static_cast<unsigned char>(b)};
    return p;
}();

// The body of upper_gradient_sum_hex8, built once for the default target and
// once for AVX2 (no fused multiply-add: the same operations, so the same bits).
[[gnu::always_inline]] inline void upper_sum_hex8(std::size_t points, const Vec3* grads, const double* fg,
                                                  const Matrix& d, double* k_up) {
    typedef double v4 __attribute__((vector_size(32)));
    constexpr std::size_t n = 24, blocks = 36;  // node pairs a <= b
    static_assert(blocks % 4 == 0);
    unsigned srow[3][3];
    for (unsigned c = 0; c < 3; ++c)
        for (unsigned k = 0; k < 3; ++k) srow[c][kPairs3[c][k].g] = kPairs3[c][k].s;
    // M = sum over the points of fg_p g_p^T, its node blocks on and above
    // the diagonal (the only ones read below).
    alignas(32) double m[n][n];
    upper_rows_hex8(points, grads, fg, m, std::make_index_sequence<n>{});
    // The node blocks side by side: mb[x * 3 + y][pair] = M[a x][b y], the
    // pairs (a, b) in the order of kHex8Pairs (loops unrolled: every index a
    // constant).
    alignas(32) double mb[9][blocks];
#pragma GCC unroll 36
    for (std::size_t e = 0; e < blocks; ++e) {
        const std::size_t a = kHex8Pairs[e][0], b = kHex8Pairs[e][1];
        for (unsigned x = 0; x < 3; ++x)
            for (unsigned y = 0; y < 3; ++y) mb[x * 3 + y][e] = m[a * 3 + x][b * 3 + y];
    }
    // Entry (i, j) of every block: 0 + sum_k D[s_i(x)][s_j(y)] M[a x][b y]
    // over k = x * 3 + y in order, zero coefficients left out (an isotropic D
    // has three of nine in a diagonal block, two elsewhere): for a finite M
    // their terms would add a signed zero to a sum that starts at +0, which
    // changes no sum.
    alignas(32) double kb[9][blocks];
    for (unsigned i = 0; i < 3; ++i)
        for (unsigned j = 0; j < 3; ++j) {
            // The sums of all 36 blocks in registers, four a vector.
            v4 s[blocks / 4];
            for (auto& v : s) v = v4{0.0, 0.0, 0.0, 0.0};
            bool started = false;
#pragma GCC unroll 9
            for (unsigned k = 0; k < 9; ++k) {
                const double c = d[srow[i][k / 3]][srow[j][k % 3]];
                if (c == 0.0) continue;
                v4 mk[blocks / 4];
                std::memcpy(mk, mb[k], sizeof mk);
                if (!started) {
                    for (std::size_t v = 0; v < blocks / 4; ++v) s[v] = 0.0 + c * mk[v];
                    started = true;
                } else {
                    for (std::size_t v = 0; v < blocks / 4; ++v) s[v] += c * mk[v];
                }
            }
            std::memcpy(kb[i * 3 + j], s, sizeof s);
        }
    // Each block into k_up, entry (i, j) of the pair (a, b) at row 3a + i,
    // column 3b + j.
#pragma GCC unroll 36
    for (std::size_t e = 0; e < blocks; ++e) {
        const std::size_t a = kHex8Pairs[e][0], b = kHex8Pairs[e][1];
        for (unsigned i = 0; i < 3; ++i)
            for (unsigned j = 0; j < 3; ++j) k_up[(a * 3 + i) * n + b * 3 + j] = kb[i * 3 + j][e];
    }
}


}  // namespace

void upper_gradient_sum_hex8(std::size_t points, const Vec3* grads, const double* fg, const Matrix& d,
                             double* k_up) {
    upper_sum_hex8(points, grads, fg, d, k_up);
}

void gradient_stiffness_hex8(std::size_t points, const Vec3* grads, const double* fg, const Matrix& d, double* k) {
    gradient_sum<8>(points, grads, fg, d, k);
}

void gradient_stiffness_tet10(std::size_t points, const Vec3* grads, const double* fg, const Matrix& d,
                              double* k) {
    gradient_sum<10>(points, grads, fg, d, k);
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void upper_gradient_sum_hex8_avx2(std::size_t points, const Vec3* grads,
                                                                  const double* fg, const Matrix& d, double* k_up) {
    upper_sum_hex8(points, grads, fg, d, k_up);
}

__attribute__((target("avx2,fma"))) void gradient_stiffness_hex8_avx2(std::size_t points, const Vec3* grads,
                                                                       const double* fg, const Matrix& d,
                                                                       double* k) {
    gradient_sum<8>(points, grads, fg, d, k);
}

__attribute__((target("avx2,fma"))) void gradient_stiffness_tet10_avx2(std::size_t points, const Vec3* grads,
                                                                        const double* fg, const Matrix& d,
                                                                        double* k) {
    gradient_sum<10>(points, grads, fg, d, k);
}
#endif

namespace {

// element::jacobian_det, jacobian_inverse and map_with_inverse in 3D with
// each operation on four points at once, for cells of NN nodes (points a
// multiple of 4): per lane the same operations in the same order.
template <std::size_t NN>
[[gnu::always_inline]] inline bool points_map(std::size_t points, const double* lanes, const Vec3* nodes,
                                              Vec3* grads, double* det) {
    typedef double v4 __attribute__((vector_size(32)));
    typedef long long m4 __attribute__((vector_size(32)));
    for (std::size_t p0 = 0; p0 < points; p0 += 4) {
        const double* nat = lanes + p0 * NN * 3;
        v4 dn[NN][3];
        std::memcpy(dn, nat, sizeof dn);
        v4 j[3][3];
        for (auto& row : j)
            for (auto& v : row) v = v4{0.0, 0.0, 0.0, 0.0};
        for (unsigned i = 0; i < NN; ++i)
            for (unsigned a = 0; a < 3; ++a) {
                const double x = nodes[i][a];
                for (unsigned b = 0; b < 3; ++b) j[a][b] += dn[i][b] * x;
            }
        const v4 dt = j[0][0] * (j[1][1] * j[2][2] - j[1][2] * j[2][1]) -
                      j[0][1] * (j[1][0] * j[2][2] - j[1][2] * j[2][0]) +
                      j[0][2] * (j[1][0] * j[2][1] - j[1][1] * j[2][0]);
        const m4 ok = dt > 0.0;
        if (!(ok[0] & ok[1] & ok[2] & ok[3])) return false;
        v4 inv[3][3];
        inv[0][0] = (j[1][1] * j[2][2] - j[1][2] * j[2][1]) / dt;
        inv[0][1] = (j[0][2] * j[2][1] - j[0][1] * j[2][2]) / dt;
        inv[0][2] = (j[0][1] * j[1][2] - j[0][2] * j[1][1]) / dt;
        inv[1][0] = (j[1][2] * j[2][0] - j[1][0] * j[2][2]) / dt;
        inv[1][1] = (j[0][0] * j[2][2] - j[0][2] * j[2][0]) / dt;
        inv[1][2] = (j[0][2] * j[1][0] - j[0][0] * j[1][2]) / dt;
        inv[2][0] = (j[1][0] * j[2][1] - j[1][1] * j[2][0]) / dt;
        inv[2][1] = (j[0][1] * j[2][0] - j[0][0] * j[2][1]) / dt;
        inv[2][2] = (j[0][0] * j[1][1] - j[0][1] * j[1][0]) / dt;
        for (unsigned l = 0; l < 4; ++l) det[p0 + l] = dt[l];
        for (unsigned i = 0; i < NN; ++i)
            for (unsigned a = 0; a < 3; ++a) {
                v4 g = v4{0.0, 0.0, 0.0, 0.0};
                for (unsigned b = 0; b < 3; ++b) g += dn[i][b] * inv[b][a];
                for (unsigned l = 0; l < 4; ++l) grads[(p0 + l) * NN + i][a] = g[l];
            }
    }
    return true;
}

}  // namespace

void natural_lanes(const std::vector<std::vector<Vec3>>& derivatives, std::vector<double>& lanes) {
    const std::size_t points = derivatives.size();
    lanes.assign(points % 4 == 0 ? points * 24 : 0, 0.0);
    if (lanes.empty()) return;
    for (std::size_t p = 0; p < points; ++p)
        for (unsigned i = 0; i < 8; ++i)
            for (unsigned b = 0; b < 3; ++b) lanes[((p / 4 * 8 + i) * 3 + b) * 4 + p % 4] = derivatives[p][i][b];
}

bool map_points_hex8(std::size_t points, const double* lanes, const Vec3* nodes, Vec3* grads, double* det) {
    return points_map<8>(points, lanes, nodes, grads, det);
}

void natural_lanes_tet10(const std::vector<std::vector<Vec3>>& derivatives, std::vector<double>& lanes) {
    const std::size_t points = derivatives.size(), padded = (points + 3) / 4 * 4;
    lanes.assign(padded * 30, 0.0);
    for (std::size_t p = 0; p < padded; ++p) {
        const std::vector<Vec3>& dn = derivatives[std::min(p, points - 1)];
        for (unsigned i = 0; i < 10; ++i)
            for (unsigned b = 0; b < 3; ++b) lanes[((p / 4 * 10 + i) * 3 + b) * 4 + p % 4] = dn[i][b];
    }
}

bool map_points_tet10(std::size_t points, const double* lanes, const Vec3* nodes, Vec3* grads, double* det) {
    return points_map<10>(points, lanes, nodes, grads, det);
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) bool map_points_hex8_avx2(std::size_t points, const double* lanes,
                                                          const Vec3* nodes, Vec3* grads, double* det) {
    return points_map<8>(points, lanes, nodes, grads, det);
}

__attribute__((target("avx2"))) bool map_points_tet10_avx2(std::size_t points, const double* lanes,
                                                           const Vec3* nodes, Vec3* grads, double* det) {
    return points_map<10>(points, lanes, nodes, grads, det);
}
#endif

void form_db(std::span<const Vec3> grads, unsigned dim, const Matrix& d, std::vector<double>& db) {
    if (dim == 2)
        form_db_dim<2>(grads, d, db);
    else
        form_db_dim<3>(grads, d, db);
}

void add_upper_btdb(std::span<const Vec3> grads, unsigned dim, double f, const std::vector<double>& db,
                    std::vector<double>& k_up) {
    if (dim == 2)
        add_upper_btdb_dim<2, 0>(grads, f, db, k_up);
    else if (grads.size() == 8)
        add_upper_btdb_dim<3, 8>(grads, f, db, k_up);
    else
        add_upper_btdb_dim<3, 0>(grads, f, db, k_up);
}

void add_bt_vector(std::span<const Vec3> grads, unsigned dim, double f, std::span<const double> s,
                   std::span<double> out) {
    const std::size_t nn = grads.size();
    const unsigned np = pair_count(dim);
    for (std::size_t a = 0; a < nn; ++a) {
        for (unsigned c = 0; c < dim; ++c) {
            const Pair* pr = pairs(dim, c);
            double v = 0.0;
            for (unsigned k = 0; k < np; ++k) v += grads[a][pr[k].g] * s[pr[k].s];
            out[a * dim + c] += f * v;
        }
    }
}

void add_bt_matrix(std::span<const Vec3> grads, unsigned dim, double f, const Matrix& m, Matrix& out) {
    const std::size_t nn = grads.size();
    const unsigned np = pair_count(dim);
    if (m.empty()) return;
    const std::size_t cols = m[0].size();
    for (std::size_t a = 0; a < nn; ++a) {
        for (unsigned c = 0; c < dim; ++c) {
            const Pair* pr = pairs(dim, c);
            auto& row = out[a * dim + c];
            for (unsigned k = 0; k < np; ++k) {
                const double w = f * grads[a][pr[k].g];
                const auto& ms = m[pr[k].s];
                for (std::size_t j = 0; j < cols; ++j) row[j] += w * ms[j];
            }
        }
    }
}

}  // namespace qor_mech::solid::pattern

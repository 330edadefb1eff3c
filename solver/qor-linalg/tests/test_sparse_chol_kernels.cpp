// Each instruction-set variant of the trailing update against the plain
// column-by-column update, each variant of the solve kernel against the
// entry-by-entry sequence it must follow, and the run-time choice of both.
#include "../src/sparse_chol/solve_kernel.hpp"
#include "../src/sparse_chol/trailing_kernel.hpp"

#include "qor_linalg/interrupt.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace kernel = qor_linalg::sparse_chol::kernel;

namespace {

// Within `tol` of the plain update: round-off of doubles, or of the single
// kernel's sums in floats (48 products of entries below 1).
void check_kernel(const kernel::TrailingKernel& k, double tol = 1e-13) {
    for (std::size_t m : {5u, 61u, 203u}) {
        const std::size_t j0 = 0, j1 = std::min<std::size_t>(m - 2, 48);
        std::vector<double> f(m * m);
        std::mt19937_64 rng(m);
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        for (double& v : f) v = u(rng);
        for (std::size_t r = j1; r < m; r += 3) f[2 * m + r] = 0.0;
        std::vector<double> ref = f;
        for (std::size_t t = j1; t < m; ++t)
            for (std::size_t kk = j0; kk < j1; ++kk) {
                const double x = f[kk * m + t];
                if (x == 0.0) continue;
                for (std::size_t r = t; r < m; ++r) ref[t * m + r] -= f[kk * m + r] * x;
            }
        const std::size_t nt = (m - j1 + k.tile_rows - 1) / k.tile_rows;
        std::vector<double> pack(nt * (j1 - j0) * k.tile_rows);
        // Columns addressed from their diagonals, as in a front.
        std::vector<double*> col(m);
        for (std::size_t c = 0; c < m; ++c) col[c] = f.data() + c * m + c;
        k.pack_panel(col.data(), m, j0, j1, pack.data());
        const std::size_t pw = j1 - j0;
        const std::size_t nq = (m - 1 - j1) / k.quad + 1;
        std::vector<std::size_t> kcount(nq), kidx(nq * pw);
        std::vector<double> out = f;
        for (std::size_t c = 0; c < m; ++c) col[c] = out.data() + c * m + c;
        k.update_trailing(col.data(), m, j0, j1, j1, m, pack.data(), {kcount.data(), kidx.data()});
        for (std::size_t t = j1; t < m; ++t)
            for (std::size_t r = 0; r < m; ++r) {
                if (r < t) ASSERT_EQ(out[t * m + r], f[t * m + r]) << "upper triangle changed";
                else ASSERT_NEAR(out[t * m + r], ref[t * m + r], tol) << m << " " << r << "," << t;
            }
    }
}

// A stop request leaves the rest of a long update undone (its factorisation
// is thrown away); without one the same call updates every column.
void check_stopped(const kernel::TrailingKernel& k) {
    const std::size_t m = 400, j0 = 0, j1 = 48;
    std::vector<double> f(m * m, 0.5);
    const std::size_t nt = (m - j1 + k.tile_rows - 1) / k.tile_rows;
    std::vector<double> pack(nt * (j1 - j0) * k.tile_rows);
    std::vector<double*> col(m);
    for (std::size_t c = 0; c < m; ++c) col[c] = f.data() + c * m + c;
    k.pack_panel(col.data(), m, j0, j1, pack.data());
    const std::size_t nq = (m - 1 - j1) / k.quad + 1;
    std::vector<std::size_t> kcount(nq), kidx(nq * (j1 - j0));
    std::atomic<bool> stop{true};
    {
        const qor::InheritedStop inherited(&stop);
        k.update_trailing(col.data(), m, j0, j1, j1, m, pack.data(), {kcount.data(), kidx.data()});
    }
    for (std::size_t t = j1; t < m; ++t) ASSERT_EQ(f[t * m + t], 0.5) << t;
    k.update_trailing(col.data(), m, j0, j1, j1, m, pack.data(), {kcount.data(), kidx.data()});
    for (std::size_t t = j1; t < m; ++t) ASSERT_EQ(f[t * m + t], 0.5 - 48 * 0.25) << t;
}

TEST(TrailingKernels, PortableMatchesThePlainUpdate) { check_kernel(kernel::portable_kernel()); }

TEST(TrailingKernels, AStopRequestEndsAnUpdateEarly) {
    check_stopped(kernel::portable_kernel());
    if (const kernel::TrailingKernel* k = kernel::avx2_kernel()) check_stopped(*k);
    if (const kernel::TrailingKernel* k = kernel::avx512_kernel()) check_stopped(*k);
    if (const kernel::TrailingKernel* k = kernel::single_kernel()) check_stopped(*k);
}

void check_group_pack(const kernel::TrailingKernel& k);

// The single-precision update: near the plain one (float round-off, not
// double's), zero quads skipped, the group's shared pack read as its own.
TEST(TrailingKernels, SingleMatchesThePlainUpdateToFloatRoundOffWhereItRuns) {
    const kernel::TrailingKernel* k = kernel::single_kernel();
    if (k == nullptr) GTEST_SKIP() << "no single-precision kernel on this build or processor";
    EXPECT_EQ(k->value_bytes, sizeof(float));
    EXPECT_EQ(k->panel_rows, kernel::avx512_kernel()->panel_rows);
    check_kernel(*k, 2e-5);
    check_group_pack(*k);
}

TEST(TrailingKernels, Avx2MatchesThePlainUpdateWhereItRuns) {
    const kernel::TrailingKernel* k = kernel::avx2_kernel();
    if (k == nullptr) GTEST_SKIP() << "no AVX2+FMA kernel on this build or processor";
    check_kernel(*k);
}

TEST(TrailingKernels, Avx512MatchesThePlainUpdateWhereItRuns) {
    const kernel::TrailingKernel* k = kernel::avx512_kernel();
    if (k == nullptr) GTEST_SKIP() << "no AVX-512 kernel on this build or processor";
    check_kernel(*k);
}

// The rows below a panel: near the plain column sweep, and the same bits for
// any split of the rows (vector blocks and the scalar remainder agree).
void check_panel_rows(const kernel::TrailingKernel& k) {
    for (std::size_t m : {9u, 70u, 203u}) {
        const std::size_t j0 = 2, j1 = std::min<std::size_t>(m - 3, 50);
        std::vector<double> f(m * m);
        std::mt19937_64 rng(m + 1);
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        for (double& v : f) v = u(rng);
        for (std::size_t j = j0; j < j1; j += 4) f[j * m + j1 - 1] = 0.0;  // zero multipliers
        std::vector<double> inv(j1 - j0);
        for (double& v : inv) v = 1.0 + u(rng) * 0.5;
        std::vector<double> ref = f;
        for (std::size_t j = j0; j < j1; ++j)
            for (std::size_t r = j1; r < m; ++r) {
                ref[j * m + r] *= inv[j - j0];
                for (std::size_t jj = j + 1; jj < j1; ++jj)
                    if (f[j * m + jj] != 0.0) ref[jj * m + r] -= ref[j * m + r] * f[j * m + jj];
            }
        std::vector<double> whole = f;
        k.panel_rows(whole.data(), m, j0, j1, j1, m, inv.data());
        for (std::size_t c = 0; c < m; ++c)
            for (std::size_t r = 0; r < m; ++r) {
                if (c < j0 || c >= j1 || r < j1) ASSERT_EQ(whole[c * m + r], f[c * m + r]) << r << "," << c;
                else ASSERT_NEAR(whole[c * m + r], ref[c * m + r], 1e-12) << m << " " << r << "," << c;
            }
        for (std::size_t cut = j1 + 1; cut < m; cut += 7) {
            std::vector<double> split = f;
            k.panel_rows(split.data(), m, j0, j1, j1, cut, inv.data());
            k.panel_rows(split.data(), m, j0, j1, cut, m, inv.data());
            ASSERT_EQ(std::memcmp(split.data(), whole.data(), m * m * sizeof(double)), 0) << m << " cut " << cut;
        }
    }
}

// Every row below the panel gets the same bits as when it is done alone (by
// the one-row path): panels without zero multipliers, with them in one column,
// in every column, and with signed zeros that a skipped multiplier keeps.
void check_panel_rows_by_row(const kernel::TrailingKernel& k) {
    enum Zeros { none, last_column, every_column, signed_zeros };
    for (Zeros zeros : {none, last_column, every_column, signed_zeros})
        for (std::size_t m : {60u, 131u}) {
            const std::size_t j0 = 1, j1 = 49;
            std::vector<double> f(m * m);
            std::mt19937_64 rng(m + 7 * zeros);
            std::uniform_real_distribution<double> u(-1.0, 1.0);
            for (double& v : f) v = u(rng);
            for (std::size_t j = j0; j < j1; ++j)
                for (std::size_t jj = j + 1; jj < j1; ++jj) {
                    double& x = f[j * m + jj];
                    if (zeros == signed_zeros) x = -std::abs(x);  // a row of -0 stays -0 under them
                    if ((zeros == last_column && jj == j1 - 1 && j % 3 == 0) ||
                        ((zeros == every_column || zeros == signed_zeros) && (j + jj) % 5 == 0))
                        x = 0.0;
                }
            if (zeros == signed_zeros)  // rows of -0, which a multiply-add by a zero multiplier would make +0
                for (std::size_t j = j0; j < j1; ++j)
                    for (std::size_t r = j1; r < m; r += 3) f[j * m + r] = -0.0;
            std::vector<double> inv(j1 - j0);
            for (double& v : inv) v = 1.0 + u(rng) * 0.5;
            std::vector<double> whole = f, rows = f;
            k.panel_rows(whole.data(), m, j0, j1, j1, m, inv.data());
            for (std::size_t r = j1; r < m; ++r) k.panel_rows(rows.data(), m, j0, j1, r, r + 1, inv.data());
            ASSERT_EQ(std::memcmp(rows.data(), whole.data(), m * m * sizeof(double)), 0) << "zeros " << zeros << " m " << m;
        }
}

TEST(TrailingKernels, PortablePanelRowsMatchTheColumnSweep) { check_panel_rows(kernel::portable_kernel()); }

TEST(TrailingKernels, PanelRowsGiveEveryRowItsOneRowBits) {
    check_panel_rows_by_row(kernel::portable_kernel());
    if (const kernel::TrailingKernel* k = kernel::avx2_kernel()) check_panel_rows_by_row(*k);
    if (const kernel::TrailingKernel* k = kernel::avx512_kernel()) check_panel_rows_by_row(*k);
}

TEST(TrailingKernels, Avx2PanelRowsMatchTheColumnSweepWhereItRuns) {
    const kernel::TrailingKernel* k = kernel::avx2_kernel();
    if (k == nullptr) GTEST_SKIP() << "no AVX2+FMA kernel on this build or processor";
    check_panel_rows(*k);
}

TEST(TrailingKernels, Avx512PanelRowsMatchTheColumnSweepWhereItRuns) {
    const kernel::TrailingKernel* k = kernel::avx512_kernel();
    if (k == nullptr) GTEST_SKIP() << "no AVX-512 kernel on this build or processor";
    check_panel_rows(*k);
}

// Two panels packed side by side into one pack of their group, each from
// its own first row on: the first panel's update of the second and the
// group's update of the columns behind it read them from there with the same
// bits as from packs of their own (zero multipliers skipped alike).
void check_group_pack(const kernel::TrailingKernel& k) {
    for (std::size_t m : {100u, 203u}) {
        const std::size_t g0 = 0, first = 48, g1 = 96;  // panels 0..47 and 48..95
        std::vector<double> f(m * m);
        std::mt19937_64 rng(m + 7);
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        for (double& v : f) v = u(rng);
        for (std::size_t r = first; r < m; r += 5) f[3 * m + r] = 0.0;
        for (std::size_t c = 0; c < g1; ++c)
            for (std::size_t r = 100; r < 100 + 2 * k.quad && r < m; ++r) f[c * m + r] = 0.0;  // a zero quad
        const auto cols = [m](std::vector<double>& v) {
            std::vector<double*> col(m);
            for (std::size_t c = 0; c < m; ++c) col[c] = v.data() + c * m + c;
            return col;
        };
        const auto tiles = [&](std::size_t j1) { return (m - j1 + k.tile_rows - 1) / k.tile_rows; };
        const std::size_t ld = (g1 - g0) * k.quad;
        std::vector<double> shared(tiles(first) * ld / k.quad * k.tile_rows, -7.0);
        std::vector<double> a = f, b = f;
        std::vector<double*> ca = cols(a), cb = cols(b);
        std::vector<std::size_t> kcount(m), kidx(m * g1);
        const kernel::Scratch s{kcount.data(), kidx.data()};
        k.pack_panel_ld(ca.data(), m, g0, first, shared.data(), ld);
        k.update_trailing_ld(ca.data(), m, g0, first, first, g1, shared.data(), ld, s);
        k.pack_panel_ld(ca.data(), m, first, g1, kernel::pack_at(k, shared.data(), (g1 - first) / k.quad * ld + first * k.quad),
                        ld);
        k.update_trailing_ld(ca.data(), m, g0, g1, g1, m, kernel::pack_at(k, shared.data(), (g1 - first) / k.quad * ld),
                             ld, s);
        std::vector<double> own(tiles(first) * g1 * k.tile_rows);
        k.pack_panel(cb.data(), m, g0, first, own.data());
        k.update_trailing(cb.data(), m, g0, first, first, g1, own.data(), s);
        k.pack_panel(cb.data(), m, g0, g1, own.data());
        k.update_trailing(cb.data(), m, g0, g1, g1, m, own.data(), s);
        ASSERT_EQ(std::memcmp(a.data(), b.data(), m * m * sizeof(double)), 0) << m;
    }
}

TEST(TrailingKernels, PortableGroupPackMatchesOwnPacks) { check_group_pack(kernel::portable_kernel()); }

TEST(TrailingKernels, Avx2GroupPackMatchesOwnPacksWhereItRuns) {
    const kernel::TrailingKernel* k = kernel::avx2_kernel();
    if (k == nullptr) GTEST_SKIP() << "no AVX2+FMA kernel on this build or processor";
    check_group_pack(*k);
}

TEST(TrailingKernels, Avx512GroupPackMatchesOwnPacksWhereItRuns) {
    const kernel::TrailingKernel* k = kernel::avx512_kernel();
    if (k == nullptr) GTEST_SKIP() << "no AVX-512 kernel on this build or processor";
    check_group_pack(*k);
}

TEST(TrailingKernels, ProcessUsesTheFastestAvailable) {
    const kernel::TrailingKernel* wide = kernel::avx512_kernel();
    const kernel::TrailingKernel* fast = kernel::avx2_kernel();
    if (wide) {
        EXPECT_NE(fast, nullptr);
    }
    EXPECT_EQ(&kernel::trailing_kernel(), wide ? wide : fast ? fast : &kernel::portable_kernel());
}

// t - l x as the kernel rounds it: once when fused, else the product first.
double msub(double t, double l, double x, bool fused) {
    if (fused) return std::fma(-l, x, t);
    volatile double p = l * x;
    return t - p;
}

std::vector<double> random_values(std::size_t count, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> v(count);
    for (double& x : v) x = u(rng);
    return v;
}

// Every form of every step (tiles, remainders, one right-hand side or many)
// must give each entry exactly the sequence of the plain loops below, on L
// of doubles and of floats (widened to doubles).
template <class T>
void check_solve_steps(const kernel::SolveSteps<T>& k, bool fused) {
    for (std::size_t r : {1u, 4u, 8u, 12u, 16u, 20u})
        for (std::size_t nrows : {1u, 3u, 4u, 9u, 13u})
            for (std::size_t ncols : {1u, 4u, 5u, 11u, 14u, 19u, 32u}) {
                const std::size_t ld = nrows + ncols + 2;
                const std::vector<double> drawn = random_values(ld * (nrows + ncols), 7 * r + nrows + 100 * ncols);
                const std::vector<T> l(drawn.begin(), drawn.end());
                const std::vector<double> x = random_values((nrows + ncols) * r, 3 + r);
                const std::vector<double> t0 = random_values((nrows + ncols) * r, 5 + nrows);
                SCOPED_TRACE(testing::Message() << "r " << r << " rows " << nrows << " cols " << ncols << " entry "
                                                << sizeof(T));

                std::vector<double> t = t0, ref = t0;
                k.product(l.data(), ld, nrows, ncols, x.data(), t.data(), r);
                for (std::size_t i = 0; i < nrows; ++i)
                    for (std::size_t c = 0; c < r; ++c)
                        for (std::size_t j = 0; j < ncols; ++j)
                            ref[i * r + c] = msub(ref[i * r + c], l[j * ld + i], x[j * r + c], fused);
                ASSERT_EQ(t, ref) << "product";

                t = t0, ref = t0;
                k.product_transposed(l.data(), ld, ncols, nrows, x.data(), t.data(), r);
                for (std::size_t j = 0; j < ncols; ++j)
                    for (std::size_t c = 0; c < r; ++c)
                        for (std::size_t i = 0; i < nrows; ++i)
                            ref[j * r + c] = msub(ref[j * r + c], l[j * ld + i], x[i * r + c], fused);
                ASSERT_EQ(t, ref) << "transposed product";

                // Triangles on rows 1..ncols of a diagonally dominant block.
                std::vector<T> d = l;
                for (std::size_t j = 0; j < ld && j < nrows + ncols; ++j) d[j * ld + j] = T(4.0 + d[j * ld + j]);
                const std::size_t j0 = 1, j1 = 1 + ncols;
                t = t0, ref = t0;
                k.lower_triangle(d.data(), ld, j0, j1, t.data(), r);
                for (std::size_t j = j0; j < j1; ++j)
                    for (std::size_t c = 0; c < r; ++c) {
                        ref[j * r + c] /= d[j * ld + j];
                        for (std::size_t i = j + 1; i < j1; ++i)
                            ref[i * r + c] = msub(ref[i * r + c], d[j * ld + i], ref[j * r + c], fused);
                    }
                ASSERT_EQ(t, ref) << "lower triangle";

                t = t0, ref = t0;
                k.upper_triangle(d.data(), ld, j0, j1, t.data(), r);
                // Groups of eight columns from the last: the rows after the
                // group, then the group's own rows after j, each ascending.
                for (std::size_t b = j1; b > j0; b -= std::min<std::size_t>(8, b - j0)) {
                    const std::size_t a = b - std::min<std::size_t>(8, b - j0);
                    for (std::size_t j = b; j-- > a;)
                        for (std::size_t c = 0; c < r; ++c) {
                            for (std::size_t i = b; i < j1; ++i)
                                ref[j * r + c] = msub(ref[j * r + c], d[j * ld + i], ref[i * r + c], fused);
                            for (std::size_t i = j + 1; i < b; ++i)
                                ref[j * r + c] = msub(ref[j * r + c], d[j * ld + i], ref[i * r + c], fused);
                            ref[j * r + c] /= d[j * ld + j];
                        }
                }
                ASSERT_EQ(t, ref) << "upper triangle";
            }
}

void check_solve_kernel(const kernel::SolveKernel& k, bool fused) {
    check_solve_steps(k.wide, fused);
    check_solve_steps(k.narrow, fused);
}

// Each trailing entry in [t_begin, t_end) gets a sum from zero of the
// products of the panel columns in ascending order, skipping a panel column
// whose multipliers are zero for the whole quad of the entry's column, then
// the sum added to the entry: exactly, for every tile form and grouping.
struct TrailingCase {
    std::size_t m, j0, j1, t_begin, t_end;
    int zeros;  // 0 none, 1 one panel column zero over a quad, 2 a whole quad zero, 3 scattered zeros
};

void check_trailing_sequence(const kernel::TrailingKernel& k, bool fused) {
    const TrailingCase cases[] = {
        {9, 0, 3, 3, 9, 0},          {203, 0, 48, 48, 203, 1},  {203, 0, 48, 48, 203, 2},
        {203, 0, 48, 49, 202, 3},    {300, 5, 25, 28, 293, 1},  {600, 0, 20, 20, 600, 2},
        {160, 0, 1, 1, 160, 0},      {420, 10, 58, 61, 400, 0},
    };
    for (const TrailingCase& tc : cases) {
        const std::size_t m = tc.m, j0 = tc.j0, j1 = tc.j1, pw = j1 - j0, q = k.quad;
        SCOPED_TRACE(testing::Message() << "m " << m << " panel " << j0 << ".." << j1 << " columns " << tc.t_begin
                                        << ".." << tc.t_end << " zeros " << tc.zeros);
        std::vector<double> f = random_values(m * m, 11 * m + pw);
        const std::size_t qz = j1 + 5 * q;  // first column of the quad given zeros
        if (tc.zeros == 1)
            for (std::size_t t = qz; t < qz + q; ++t) f[(j0 + 3) * m + t] = 0.0;
        if (tc.zeros == 2)
            for (std::size_t t = qz; t < qz + q; ++t)
                for (std::size_t kk = j0; kk < j1; ++kk) f[kk * m + t] = 0.0;
        if (tc.zeros == 3)
            for (std::size_t t = j1; t < m; t += 3) f[(j0 + t % pw) * m + t] = 0.0;
        std::vector<double> ref = f;
        for (std::size_t t = tc.t_begin; t < tc.t_end; ++t) {
            const std::size_t q0 = j1 + (t - j1) / q * q;
            for (std::size_t r = t; r < m; ++r) {
                double sum = 0.0;
                for (std::size_t kk = j0; kk < j1; ++kk) {
                    bool used = false;
                    for (std::size_t c = q0; c < q0 + q && c < m; ++c) used = used || f[kk * m + c] != 0.0;
                    if (used) sum = msub(sum, f[kk * m + r], f[kk * m + t], fused);
                }
                ref[t * m + r] = f[t * m + r] + sum;
            }
        }
        std::vector<double> out = f;
        std::vector<double*> col(m);
        for (std::size_t c = 0; c < m; ++c) col[c] = out.data() + c * m + c;
        const std::size_t nt = (m - j1 + k.tile_rows - 1) / k.tile_rows;
        std::vector<double> pack(nt * pw * k.tile_rows);
        k.pack_panel(col.data(), m, j0, j1, pack.data());
        const std::size_t nq = (tc.t_end - 1 - j1) / q + 1 - (tc.t_begin - j1) / q;
        std::vector<std::size_t> kcount(nq), kidx(nq * pw);
        k.update_trailing(col.data(), m, j0, j1, tc.t_begin, tc.t_end, pack.data(), {kcount.data(), kidx.data()});
        for (std::size_t i = 0; i < m * m; ++i)
            ASSERT_EQ(std::memcmp(&out[i], &ref[i], sizeof(double)), 0)
                << "row " << i % m << " column " << i / m << ": " << out[i] << " want " << ref[i];
    }
}

TEST(TrailingKernels, PortableEntriesFollowThePlainSequence) {
    check_trailing_sequence(kernel::portable_kernel(), false);
}

TEST(TrailingKernels, Avx2EntriesFollowTheFusedSequenceWhereItRuns) {
    const kernel::TrailingKernel* k = kernel::avx2_kernel();
    if (k == nullptr) GTEST_SKIP() << "no AVX2+FMA kernel on this build or processor";
    check_trailing_sequence(*k, true);
}

TEST(TrailingKernels, Avx512EntriesFollowTheFusedSequenceWhereItRuns) {
    const kernel::TrailingKernel* k = kernel::avx512_kernel();
    if (k == nullptr) GTEST_SKIP() << "no AVX-512 kernel on this build or processor";
    check_trailing_sequence(*k, true);
}

TEST(SolveKernels, PortableFollowsThePlainSequence) { check_solve_kernel(kernel::portable_solve_kernel(), false); }

TEST(SolveKernels, Avx2FusesEveryStepWhereItRuns) {
    const kernel::SolveKernel* k = kernel::avx2_solve_kernel();
    if (k == nullptr) GTEST_SKIP() << "no AVX2+FMA kernel on this build or processor";
    check_solve_kernel(*k, true);
}

TEST(SolveKernels, ProcessSolvesWithTheFactorisationsInstructionSet) {
    const bool avx2 = kernel::avx2_kernel() != nullptr;
    EXPECT_EQ(kernel::avx2_solve_kernel() != nullptr, avx2);
    EXPECT_EQ(&kernel::solve_kernel(), avx2 ? kernel::avx2_solve_kernel() : &kernel::portable_solve_kernel());
}

}  // namespace

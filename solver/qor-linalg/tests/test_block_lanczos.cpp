#include "qor_linalg/block_lanczos.hpp"

#include "../src/lib/eigen_steps.hpp"
#include "linalg_problems.hpp"
#include "qor_linalg/sparse_chol/sparse_cholesky.hpp"
#include "qor_linalg/subspace_iteration.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <tuple>
#include <variant>
#include <vector>

using namespace qor_linalg;
using qor_linalg::testing::poisson2d;

namespace {

using Vec = std::vector<double>;
using Block = std::vector<Vec>;

// B: a diagonal "mass" with unequal entries, zero on the first `held` unknowns
// (constrained dofs carry no mass).
Vec mass_diagonal(std::size_t n, std::size_t held) {
    Vec d(n);
    for (std::size_t i = 0; i < n; ++i) d[i] = i < held ? 0.0 : 1.0 + 0.5 * std::sin(0.37 * double(i));
    return d;
}

EigenBlockSolve diagonal_block(Vec d) {
    return [d](const Block& w) {
        Block out = w;
        for (auto& v : out)
            for (std::size_t i = 0; i < v.size(); ++i) v[i] *= d[i];
        return out;
    };
}

sparse_chol::SparseCholesky factor_of(const CsrMatrix& k) {
    auto res = sparse_chol::SparseCholesky::factor_symbolic(k, sparse_chol::Symbolic::analyse(k));
    return std::move(std::get<sparse_chol::SparseCholesky>(res));
}

// K^-1 on a block through the sparse factor, counting the columns solved.
EigenBlockSolve factor_block(const sparse_chol::SparseCholesky& f, std::size_t n, std::size_t& columns) {
    return [&f, n, &columns](const Block& w) {
        Vec b(n * w.size());
        for (std::size_t j = 0; j < w.size(); ++j) std::copy(w[j].begin(), w[j].end(), b.begin() + j * n);
        const Vec x = f.solve_block(b, w.size());
        columns += w.size();
        Block z(w.size());
        for (std::size_t j = 0; j < w.size(); ++j) z[j].assign(x.begin() + j * n, x.begin() + (j + 1) * n);
        return z;
    };
}

double k_dot(const CsrMatrix& k, const Vec& x, const Vec& y) {
    const Vec kx = k.matvec(x);
    double s = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) s += kx[i] * y[i];
    return s;
}

struct Case {
    std::size_t nx, p, block;
};

class BlockLanczosPairs : public ::testing::TestWithParam<Case> {};

// The pairs of the subspace iteration on a generalised problem (a 2-D Laplacian
// with some unknowns held by unit rows, a varying diagonal mass) in fewer solves,
// the vectors K-orthonormal and their residuals small.
TEST_P(BlockLanczosPairs, AreTheSubspaceIterationsPairsInFewerSolves) {
    const Case c = GetParam();
    CsrMatrix k = poisson2d(c.nx, c.nx);
    const std::size_t n = k.nrows, held = c.nx;
    for (std::size_t i = 0; i < held; ++i)
        for (std::size_t e = k.row_ptr[i]; e < k.row_ptr[i + 1]; ++e) k.values[e] = k.col_idx[e] == i ? 1.0 : 0.0;
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t e = k.row_ptr[r]; e < k.row_ptr[r + 1]; ++e)
            if (k.col_idx[e] < held && k.col_idx[e] != r) k.values[e] = 0.0;
    const Vec d = mass_diagonal(n, held);
    const auto f = factor_of(k);
    std::size_t lanczos_columns = 0, subspace_columns = 0;
    const EigenResult lz = block_lanczos(n, c.p, c.block, 400, diagonal_block(d),
                                         factor_block(f, n, lanczos_columns), 1e-10, 200);
    const EigenResult si =
        subspace_iteration_blocks(n, c.p, diagonal_block(d), factor_block(f, n, subspace_columns), 1e-10, 200);
    ASSERT_TRUE(lz.converged);
    ASSERT_TRUE(si.converged);
    EXPECT_LT(lanczos_columns, subspace_columns);
    ASSERT_EQ(lz.eigenvalues.size(), c.p);
    ASSERT_EQ(lz.eigenvectors.size(), c.p);
    for (std::size_t j = 0; j < c.p; ++j) {
        EXPECT_NEAR(lz.eigenvalues[j], si.eigenvalues[j], 1e-9 * si.eigenvalues[j]) << "pair " << j;
        if (j > 0) {
            EXPECT_GE(lz.eigenvalues[j - 1], lz.eigenvalues[j]);
        }
        for (std::size_t i = 0; i <= j; ++i)
            EXPECT_NEAR(k_dot(k, lz.eigenvectors[i], lz.eigenvectors[j]), i == j ? 1.0 : 0.0, 1e-9) << i << ", " << j;
        // B x = mu K x
        const Vec kx = k.matvec(lz.eigenvectors[j]);
        double r = 0.0, s = 0.0;
        for (std::size_t e = 0; e < n; ++e) {
            r = std::max(r, std::abs(d[e] * lz.eigenvectors[j][e] - lz.eigenvalues[j] * kx[e]));
            s = std::max(s, std::abs(d[e] * lz.eigenvectors[j][e]));
        }
        EXPECT_LT(r, 1e-4 * s) << "pair " << j;
        for (std::size_t e = 0; e < held; ++e) EXPECT_EQ(lz.eigenvectors[j][e], 0.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, BlockLanczosPairs,
                         ::testing::Values(Case{40, 1, 2}, Case{40, 6, 3}, Case{60, 10, 5}, Case{60, 10, 10},
                                           Case{50, 20, 10}));

// K = diag with a double and a triple lowest value, B = I: a block of three holds
// every copy (a single vector would see one of each).
TEST(BlockLanczos, FindsEveryCopyOfARepeatedValue) {
    const std::size_t n = 3000;
    Vec kd(n);
    for (std::size_t i = 0; i < n; ++i) kd[i] = 4.0 + 0.001 * double(i);
    kd[100] = kd[2000] = 1.0;
    kd[7] = kd[1500] = kd[2999] = 2.0;
    const EigenBlockSolve solve = [kd](const Block& w) {
        Block z = w;
        for (auto& v : z)
            for (std::size_t i = 0; i < v.size(); ++i) v[i] /= kd[i];
        return z;
    };
    const EigenResult r = block_lanczos(n, 5, 3, 400, diagonal_block(Vec(n, 1.0)), solve, 1e-10, 200);
    ASSERT_TRUE(r.converged);
    const Vec want = {1.0, 1.0, 0.5, 0.5, 0.5};
    ASSERT_EQ(r.eigenvalues.size(), want.size());
    for (std::size_t j = 0; j < want.size(); ++j) EXPECT_NEAR(r.eigenvalues[j], want[j], 1e-12) << j;
}

// A basis that may not grow enough to hold the subspace iteration's q vectors, or a
// space exhausted by the blocks, ends unconverged (the caller's cue for the
// subspace iteration) with no pairs; the step limit ends unconverged with the
// last estimates.
TEST(BlockLanczos, ABasisThatCannotGrowEndsUnconverged) {
    const std::size_t n = 500;
    Vec kd(n);
    for (std::size_t i = 0; i < n; ++i) kd[i] = 1.0 + double(i);
    for (const auto& [size, limit, steps, pairs] :
         {std::tuple{n, std::size_t{12}, std::size_t{200}, std::size_t{0}},  // q = 18
          std::tuple{std::size_t{8}, std::size_t{400}, std::size_t{200}, std::size_t{0}},
          std::tuple{n, std::size_t{400}, std::size_t{1}, std::size_t{3}}}) {
        Vec part(kd.begin(), kd.begin() + static_cast<std::ptrdiff_t>(size));
        const EigenBlockSolve s = [part](const Block& w) {
            Block z = w;
            for (auto& v : z)
                for (std::size_t i = 0; i < v.size(); ++i) v[i] /= part[i];
            return z;
        };
        const EigenResult r = block_lanczos(size, 10, 3, limit, diagonal_block(Vec(size, 1.0)), s, 1e-10, steps);
        EXPECT_FALSE(r.converged) << size << " " << limit << " " << steps;
        EXPECT_EQ(r.eigenvalues.size(), pairs);
        EXPECT_EQ(r.eigenvectors.size(), pairs);
    }
}

// Two runs give the same bits (fixed start, fixed sums); the suite also runs on one
// worker and on four, and the modal tests compare the two counts.
TEST(BlockLanczos, RepeatedRunsAreBitIdentical) {
    const CsrMatrix k = poisson2d(50, 50);
    const auto f = factor_of(k);
    std::size_t cols = 0;
    const Vec d = mass_diagonal(k.nrows, 0);
    const EigenResult a = block_lanczos(k.nrows, 8, 4, 400, diagonal_block(d), factor_block(f, k.nrows, cols), 1e-10, 200);
    const EigenResult b = block_lanczos(k.nrows, 8, 4, 400, diagonal_block(d), factor_block(f, k.nrows, cols), 1e-10, 200);
    ASSERT_TRUE(a.converged);
    EXPECT_EQ(a.eigenvalues, b.eigenvalues);
    EXPECT_EQ(a.eigenvectors, b.eigenvectors);
    EXPECT_EQ(a.iterations, b.iterations);
}

// Four inner products at once give each the bits of its own, for ranges whose
// length is and is not a multiple of four, from any first row.
TEST(BlockLanczos, FourInnerProductsAtOnceEqualEachAlone) {
    const std::size_t n = 203;
    Block v(5, Vec(n));
    for (std::size_t k = 0; k < v.size(); ++k)
        for (std::size_t e = 0; e < n; ++e) v[k][e] = std::sin(0.731 * double(e * (k + 2)) + double(k)) * (1.0 + 1e-3 * double(e));
    const double* y[4] = {v[1].data(), v[2].data(), v[3].data(), v[4].data()};
    for (const auto& [e0, e1] : {std::pair<std::size_t, std::size_t>{0, n}, {3, 200}, {5, 8}, {7, 9}, {10, 10}}) {
        double d[4];
        detail::chunk_dot4(v[0].data(), y, e0, e1, d);
        for (std::size_t q = 0; q < 4; ++q) {
            const double one = detail::chunk_dot(v[0].data(), y[q], e0, e1);
            EXPECT_EQ(std::memcmp(&one, &d[q], sizeof one), 0) << e0 << ".." << e1 << " column " << q;
        }
    }
}

TEST(BlockLanczos, FourBasisVectorsAtOnceTakeOutAsEachInTurn) {
    const std::size_t n = 203;
    Block q(4, Vec(n)), z(4, Vec(n));
    for (std::size_t k = 0; k < 4; ++k)
        for (std::size_t e = 0; e < n; ++e) {
            q[k][e] = std::sin(0.731 * double(e * (k + 2)) + double(k)) * (1.0 + 1e-3 * double(e));
            z[k][e] = std::cos(0.417 * double(e * (k + 3)) - double(k)) * (1.0 + 1e-2 * double(e));
        }
    // Coefficients of unequal sizes and signs, so that every reordering of a
    // term or a swapped index rounds differently somewhere.
    double f[4][4];
    for (std::size_t g = 0; g < 4; ++g)
        for (std::size_t j = 0; j < 4; ++j) f[g][j] = (g % 2 ? -1.0 : 1.0) * (0.3 + 0.7 * std::sin(double(5 * g + j + 1)));
    const double* qs[4] = {q[0].data(), q[1].data(), q[2].data(), q[3].data()};
    for (const auto& [e0, e1] : {std::pair<std::size_t, std::size_t>{0, n}, {3, 200}, {5, 8}, {10, 10}}) {
        Block one = z, four = z;
        for (std::size_t g = 0; g < 4; ++g)
            detail::take_out4(one[0].data(), one[1].data(), one[2].data(), one[3].data(), qs[g], f[g][0], f[g][1],
                              f[g][2], f[g][3], e0, e1);
        detail::take_out4x4(four[0].data(), four[1].data(), four[2].data(), four[3].data(), qs, f, e0, e1);
        for (std::size_t j = 0; j < 4; ++j)
            EXPECT_EQ(std::memcmp(one[j].data(), four[j].data(), n * sizeof(double)), 0)
                << e0 << ".." << e1 << " column " << j;
    }
}

}  // namespace

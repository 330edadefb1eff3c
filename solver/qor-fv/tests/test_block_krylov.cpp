#include "solver/block_krylov.hpp"

#include "qor_linalg/csr_matrix.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

using qor_fv::solver::BlockIluCache;
using qor_fv::solver::block_bicgstab;
using qor_linalg::CsrMatrix;

namespace {

// Convection-diffusion on a line of n cells: diagonal 2 + c, left -1 - c, right -1.
CsrMatrix line(std::size_t n, double c) {
    CsrMatrix a;
    a.nrows = a.ncols = n;
    a.row_ptr.assign(1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) a.col_idx.push_back(i - 1), a.values.push_back(-1.0 - c);
        a.col_idx.push_back(i), a.values.push_back(2.0 + c + 0.01);
        if (i + 1 < n) a.col_idx.push_back(i + 1), a.values.push_back(-1.0);
        a.row_ptr.push_back(a.col_idx.size());
    }
    return a;
}

// Convection-diffusion on n x n cells, the cell of (i, j) numbered label(i + n j): the
// natural numbering, or one that scatters neighbours over the whole range (as a mesh
// generator's may).
CsrMatrix grid(std::size_t n, bool scattered) {
    const std::size_t cells = n * n;
    auto label = [&](std::size_t c) { return scattered ? c * 7919 % cells : c; };
    std::vector<std::size_t> cell(cells);  // label -> cell
    for (std::size_t c = 0; c < cells; ++c) cell[label(c)] = c;
    CsrMatrix a;
    a.nrows = a.ncols = cells;
    a.row_ptr.assign(1, 0);
    for (std::size_t r = 0; r < cells; ++r) {
        const std::size_t c = cell[r], i = c % n, j = c / n;
        std::vector<std::pair<std::size_t, double>> row{{r, 4.3}};
        if (i > 0) row.push_back({label(c - 1), -1.2});
        if (i + 1 < n) row.push_back({label(c + 1), -0.8});
        if (j > 0) row.push_back({label(c - n), -1.0});
        if (j + 1 < n) row.push_back({label(c + n), -1.0});
        std::sort(row.begin(), row.end());
        for (auto [col, v] : row) a.col_idx.push_back(col), a.values.push_back(v);
        a.row_ptr.push_back(a.col_idx.size());
    }
    return a;
}

std::vector<double> solved(const CsrMatrix& a, const std::vector<double>& b, BlockIluCache* cache) {
    std::vector<double> x(b.size(), 0.0);
    EXPECT_TRUE(block_bicgstab(a, b, x, 1e-10, 2000, cache).converged);
    return x;
}

}  // namespace

// Kept factors serve only an equal matrix: the same bits as without a cache, and a matrix
// with other values gets its own factors, not the stale ones.
TEST(BlockBicgstab, KeptFactorsServeOnlyAnEqualMatrix) {
    const std::size_t n = 1500;
    std::vector<double> b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = std::sin(0.05 * static_cast<double>(i));
    const CsrMatrix a = line(n, 0.5), other = line(n, 1.5);
    BlockIluCache cache;
    const std::vector<double> plain = solved(a, b, nullptr);
    EXPECT_EQ(solved(a, b, &cache), plain);
    EXPECT_TRUE(cache.factored);
    EXPECT_EQ(solved(a, b, &cache), plain);
    EXPECT_EQ(solved(other, b, &cache), solved(other, b, nullptr));
    EXPECT_EQ(solved(a, b, &cache), plain);
    // Values changed in one block of rows only (the last of three): that block's factors are
    // made again, the others' kept.
    CsrMatrix one_block = a;
    one_block.values[one_block.row_ptr[1200] + 1] += 0.7;
    EXPECT_EQ(solved(one_block, b, &cache), solved(one_block, b, nullptr));
    EXPECT_EQ(solved(a, b, &cache), plain);
}

// A numbering that scatters neighbours over the blocks is solved in an order of its own, which
// the solve keeps for the pattern: it converges about as fast as the natural numbering, gives
// the same bits with kept factors and without, and again after a solve of another pattern.
TEST(BlockBicgstab, ScatteredNumberingsAreSolvedInAnOrderOfTheirOwn) {
    const std::size_t n = 48;
    std::vector<double> b(n * n);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = std::cos(0.03 * static_cast<double>(i));
    const CsrMatrix natural = grid(n, false), scattered = grid(n, true);
    auto iterations = [&](const CsrMatrix& a) {
        std::vector<double> x(b.size(), 0.0);
        const auto st = block_bicgstab(a, b, x, 1e-10, 2000);
        EXPECT_TRUE(st.converged);
        return st.iterations;
    };
    EXPECT_LE(iterations(scattered), iterations(natural) + 3);
    BlockIluCache cache;
    const std::vector<double> plain = solved(scattered, b, nullptr);
    EXPECT_EQ(solved(scattered, b, &cache), plain);
    EXPECT_EQ(solved(scattered, b, &cache), plain);
    const CsrMatrix other = line(n * n, 0.5);
    EXPECT_EQ(solved(other, b, &cache), solved(other, b, nullptr));
    EXPECT_EQ(solved(scattered, b, &cache), plain);
    std::vector<double> ax = scattered.matvec(solved(scattered, b, &cache));
    double r = 0, nb = 0;
    for (std::size_t i = 0; i < b.size(); ++i) r += (b[i] - ax[i]) * (b[i] - ax[i]), nb += b[i] * b[i];
    EXPECT_LT(std::sqrt(r / nb), 1e-9);
}

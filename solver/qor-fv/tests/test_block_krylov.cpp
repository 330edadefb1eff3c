#include "solver/block_krylov.hpp"

#include "qor_linalg/csr_matrix.hpp"

#include <gtest/gtest.h>

#include <cmath>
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
}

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

// Diffusion with a shift on the natural numbering of n x n x n cells (x fastest).
CsrMatrix box(std::size_t n) {
    CsrMatrix a;
    a.nrows = a.ncols = n * n * n;
    a.row_ptr.assign(1, 0);
    for (std::size_t k = 0; k < n; ++k)
        for (std::size_t j = 0; j < n; ++j)
            for (std::size_t i = 0; i < n; ++i) {
                const std::size_t c = i + n * (j + n * k);
                auto add = [&](std::size_t col, double v) { a.col_idx.push_back(col), a.values.push_back(v); };
                if (k > 0) add(c - n * n, -1.0);
                if (j > 0) add(c - n, -1.0);
                if (i > 0) add(c - 1, -1.1);
                add(c, 6.6);
                if (i + 1 < n) add(c + 1, -0.9);
                if (j + 1 < n) add(c + n, -1.0);
                if (k + 1 < n) add(c + n * n, -1.0);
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

namespace {

// x += the correction of a d = b - a x solved from d = 0 (nothing when the residual is all
// zero), one system at a time.
void corrected(const CsrMatrix& a, const std::vector<double>& b, std::vector<double>& x, double tolerance,
               BlockIluCache& cache) {
    std::vector<double> r = b, d(b.size(), 0.0);
    bool any = false;
    for (std::size_t i = 0; i < r.size(); ++i) {
        double s = 0.0;
        for (std::size_t k = a.row_ptr[i]; k < a.row_ptr[i + 1]; ++k) s += a.values[k] * x[a.col_idx[k]];
        r[i] = b[i] - s;
        any = any || r[i] != 0.0;
    }
    if (!any) return;
    block_bicgstab(a, r, d, tolerance, 1000, &cache);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += d[i];
}

}  // namespace

// Systems of one matrix corrected together give the bits of their corrections one after the
// other, also when they stop at different iterations or one has a zero residual; matrices of
// other values are left to the caller (x unchanged) and said to differ.
TEST(BlockBicgstab, CorrectionsOfOneMatrixTogetherGiveTheBitsOfOneByOne) {
    using qor_fv::solver::block_bicgstab_corrections;
    const std::size_t n = 40;
    const CsrMatrix a = grid(n, false), other = line(n * n, 0.5);
    auto field = [&](double f, double scale) {
        std::vector<double> v(n * n);
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = scale * std::sin(f * static_cast<double>(i) + 0.3);
        return v;
    };
    struct Case {
        const char* name;
        double tolerance;
        std::vector<std::vector<double>> b, x;  // per system
    };
    const std::vector<double> zero(n * n, 0.0);
    const std::vector<Case> cases{
        {"two, one tolerance", 0.1, {field(0.05, 1.0), field(0.7, 3.0)}, {field(0.2, 0.1), zero}},
        {"three, tight", 1e-9, {field(0.05, 1.0), field(0.011, 2.0), field(0.9, 0.5)}, {zero, field(0.3, 1.0), zero}},
        {"a zero residual", 1e-6, {field(0.05, 1.0), zero}, {zero, zero}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BlockIluCache kept, together;
        std::vector<double> warm = zero;
        block_bicgstab(a, c.b[0], warm, 0.1, 1000, &together);  // the thread's kept pattern
        std::vector<std::vector<double>> expected = c.x, x = c.x;
        for (std::size_t j = 0; j < c.b.size(); ++j) corrected(a, c.b[j], expected[j], c.tolerance, kept);
        std::vector<const CsrMatrix*> as(c.b.size(), &a);
        std::vector<const std::vector<double>*> bs;
        std::vector<std::vector<double>*> xs;
        for (std::size_t j = 0; j < c.b.size(); ++j) bs.push_back(&c.b[j]), xs.push_back(&x[j]);
        bool apart = true;
        ASSERT_TRUE(block_bicgstab_corrections(as, bs, xs, c.tolerance, 1000, together, &apart));
        EXPECT_FALSE(apart);
        for (std::size_t j = 0; j < x.size(); ++j) EXPECT_EQ(x[j], expected[j]) << "system " << j;
    }
    // Matrices that differ in values: nothing solved.
    BlockIluCache cache;
    std::vector<double> x0 = zero, x1 = zero;
    const std::vector<double> b = field(0.05, 1.0);
    block_bicgstab(a, b, x0, 0.1, 1000, &cache);
    CsrMatrix changed = a;
    changed.values[changed.row_ptr[900]] += 0.5;
    x0 = zero;
    const CsrMatrix* as[2] = {&a, &changed};
    const std::vector<double>* bs[2] = {&b, &b};
    std::vector<double>* xs[2] = {&x0, &x1};
    bool apart = false;
    EXPECT_FALSE(block_bicgstab_corrections(as, bs, xs, 0.1, 1000, cache, &apart));
    EXPECT_TRUE(apart);
    EXPECT_EQ(x0, zero);
    EXPECT_EQ(x1, zero);
    // Another pattern than the kept one: left to block_bicgstab.
    const CsrMatrix* lone[1] = {&other};
    EXPECT_FALSE(block_bicgstab_corrections(lone, {bs, 1}, {xs, 1}, 0.1, 1000, cache, &apart));
}

// A 3D grid in its natural numbering couples two of its seven entries a row across the blocks
// (each block a layer of 32 x 32): it is solved in that order, so its systems are corrected
// together, with the bits of their corrections one after the other.
TEST(BlockBicgstab, AGridOfLayersIsSolvedInItsOwnOrderAndItsSystemsTogether) {
    using qor_fv::solver::block_bicgstab_corrections;
    const CsrMatrix a = box(32);
    const std::size_t n = a.nrows;
    std::vector<std::vector<double>> b(3, std::vector<double>(n)), x(3, std::vector<double>(n, 0.0));
    for (std::size_t j = 0; j < 3; ++j)
        for (std::size_t i = 0; i < n; ++i) b[j][i] = std::cos(0.001 * double((j + 1) * i));
    BlockIluCache kept, together;
    std::vector<double> warm(n, 0.0);
    block_bicgstab(a, b[0], warm, 0.1, 1000, &together);  // the thread's kept pattern
    std::vector<std::vector<double>> expected = x;
    for (std::size_t j = 0; j < 3; ++j) corrected(a, b[j], expected[j], 1e-6, kept);
    const CsrMatrix* as[3] = {&a, &a, &a};
    const std::vector<double>* bs[3] = {&b[0], &b[1], &b[2]};
    std::vector<double>* xs[3] = {&x[0], &x[1], &x[2]};
    ASSERT_TRUE(block_bicgstab_corrections(as, bs, xs, 1e-6, 1000, together));
    for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(x[j], expected[j]) << "system " << j;
}

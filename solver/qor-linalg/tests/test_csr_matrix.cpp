/*
 * Pushes entries into a Triplets, compresses them with to_csr and checks the arrays and the
 * products that come out. Several tests read row_ptr, col_idx and values directly, so they fix the
 * storage order as well: columns ascend within a row and equal positions are summed into one
 * entry. The large matrices exceed the size at which a product is split into row parts. Their
 * results are compared for exact equality, because a split by rows leaves the order of additions
 * within a row unchanged.
 */
#include "qor_linalg/csr_matrix.hpp"
#include "qor_linalg/error.hpp"
#include "qor_linalg/par.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <numeric>
#include <random>

using qor_linalg::CsrMatrix;
using qor_linalg::ColIndex;
using qor_linalg::Triplets;

namespace {

// Row 0 receives 1.0 and 2.0 at column 0 and a stored 0.0 at column 1. It therefore keeps two
// entries, 3.0 and 0.0, and row_ptr reads 0, 2, 3.
TEST(Csr, CompressionSumsDuplicatesAndKeepsZeros) {
    auto t = Triplets::with_capacity(2, 2, 4);
    t.push(0, 0, 1.0);
    t.push(0, 0, 2.0);
    t.push(1, 0, -1.0);
    t.push(0, 1, 0.0);
    CsrMatrix a = t.to_csr();
    EXPECT_EQ(a.row_ptr, (std::vector<std::size_t>{0, 2, 3}));
    EXPECT_EQ(a.col_idx, (std::vector<ColIndex>{0, 1, 0}));
    EXPECT_EQ(a.values, (std::vector<double>{3.0, 0.0, -1.0}));
    EXPECT_TRUE(a.validate());
    EXPECT_EQ(t.size(), 4u);  // triplets stay usable
}

TEST(Csr, EmptyRowsAndProduct) {
    auto t = Triplets::with_capacity(3, 3, 0);
    CsrMatrix a = t.to_csr();
    // row_ptr has one element more than there are rows even with nothing stored, so a row's range
    // can be read without a special case.
    EXPECT_EQ(a.row_ptr, (std::vector<std::size_t>{0, 0, 0, 0}));
    EXPECT_EQ(a.matvec(std::vector<double>{1, 2, 3}), (std::vector<double>{0, 0, 0}));
}

TEST(Csr, OrderOfPushesDoesNotChangePattern) {
    std::vector<std::array<std::size_t, 2>> entries = {{0, 2}, {0, 0}, {1, 1}, {0, 1}, {2, 0}, {1, 2}};
    // std::shuffle may order the entries differently in another standard library, but the expected
    // pattern holds for whatever order comes out.
    std::mt19937 rng(7);
    std::vector<ColIndex> first;
    for (int trial = 0; trial < 5; ++trial) {
        std::shuffle(entries.begin(), entries.end(), rng);
        Triplets t = Triplets::with_capacity(3, 3, entries.size());
        for (auto [r, c] : entries) t.push(r, c, 1.0);
        CsrMatrix a = t.to_csr();
        if (trial == 0) first = a.col_idx;
        EXPECT_EQ(a.col_idx, first);
        EXPECT_EQ(a.col_idx, (std::vector<ColIndex>{0, 1, 2, 1, 2, 0}));
    }
}

TEST(Csr, LongRowsWithDuplicatesSortAndSum) {
    // Rows of 8 and 120 pushed entries (short and long rows take different sorts).
    for (std::size_t width : {4u, 60u}) {
        std::vector<std::size_t> cols;
        for (std::size_t c = 0; c < width; ++c) cols.insert(cols.end(), {c, c});
        std::shuffle(cols.begin(), cols.end(), std::mt19937(5));
        auto t = Triplets::with_capacity(1, width, cols.size());
        // Both copies of column c carry 0.5 + c, so the sum is 1 + 2c, for example 3.5 + 3.5 = 7
        // at c = 3. These values are exact in binary and need no tolerance.
        for (std::size_t c : cols) t.push(0, c, 0.5 + static_cast<double>(c));
        CsrMatrix a = t.to_csr();
        // The loop below indexes up to width, so a wrong count has to end the test here.
        ASSERT_EQ(a.nnz(), width);
        for (std::size_t c = 0; c < width; ++c) {
            EXPECT_EQ(a.col_idx[c], c);
            EXPECT_EQ(a.values[c], 1.0 + 2.0 * static_cast<double>(c));
        }
    }
}

TEST(Csr, LookupsAndDiagonal) {
    auto t = Triplets::with_capacity(3, 3, 4);
    t.push(0, 0, 4.0);
    t.push(1, 1, 5.0);
    t.push(2, 0, 1.0);
    t.push(1, 2, 2.0);
    CsrMatrix a = t.to_csr();
    EXPECT_EQ(a.get(0, 1), 0.0);
    EXPECT_EQ(a.get(1, 2), 2.0);
    EXPECT_EQ(a.diagonal(), (std::vector<double>{4.0, 5.0, 0.0}));
    // Storage order is (0,0), (1,1), (1,2), (2,0), which puts the first two diagonals at positions
    // 0 and 1. Row 2 has none: diagonal() reports that as 0.0, while diag_positions() can tell a
    // missing entry from a stored zero.
    auto pos = a.diag_positions();
    EXPECT_EQ(pos[0], 0u);
    EXPECT_EQ(pos[1], 1u);
    EXPECT_FALSE(pos[2].has_value());
    EXPECT_THROW(a.get(3, 0), qor::InternalError);
}

TEST(Csr, ProductChecksLengthsAndColumns) {
    auto t = Triplets::with_capacity(2, 2, 1);
    t.push(0, 1, 1.0);
    CsrMatrix a = t.to_csr();
    EXPECT_THROW(a.matvec(std::vector<double>{1.0}), qor::InternalError);
    // push has to accept column 5 of a one-column matrix, since it stands outside the expectation;
    // the error must come from the line after it.
    auto bad = Triplets::with_capacity(1, 1, 1);
    bad.push(0, 5, 1.0);
    EXPECT_THROW(bad.to_csr().matvec(std::vector<double>{1.0}), qor::InternalError);
}

TEST(Csr, ProductNamesTheFirstColumnOutOfRange) {
    auto t = Triplets::with_capacity(2, 3, 3);
    t.push(0, 0, 1.0);
    t.push(1, 0, 1.0);
    t.push(1, 2, 1.0);
    CsrMatrix a = t.to_csr();
    // Rewrites the compressed arrays by hand so that row 1 holds columns 0, 4 and 9 of a matrix
    // with 3. Two of them are out of range, and the message must name 4, the first in storage
    // order.
    a.col_idx = {0, 0, 4};
    a.col_idx.push_back(9);
    a.values.push_back(1.0);
    a.row_ptr = {0, 1, 4};
    std::vector<double> y(2, -1.0);
    try {
        a.matvec(std::vector<double>{1.0, 2.0, 3.0}, y);
        FAIL() << "a column past the matrix was read";
    } catch (const qor::InternalError& e) {
        EXPECT_NE(std::string(e.what()).find("column 4 of 3"), std::string::npos) << e.what();
    }
    EXPECT_EQ(y[1], -1.0);  // the bad row is not written
}

TEST(Csr, PatternConstruction) {
    CsrMatrix a = CsrMatrix::with_pattern(3, 3, [](std::size_t i, std::vector<std::size_t>& cols) {
        // The test for i == 0 keeps i - 1 from wrapping around in unsigned arithmetic. The rows
        // get 2, 3 and 2 columns, hence row_ptr 0, 2, 5, 7.
        for (std::size_t j = (i == 0 ? 0 : i - 1); j <= std::min<std::size_t>(i + 1, 2); ++j) cols.push_back(j);
    });
    EXPECT_EQ(a.row_ptr, (std::vector<std::size_t>{0, 2, 5, 7}));
    EXPECT_EQ(a.values, std::vector<double>(7, 0.0));
    EXPECT_TRUE(a.validate());
}

struct PartsCase {
    std::size_t nnz, nrows;
    unsigned workers;
    std::size_t parts;
};

class ProductParts : public ::testing::TestWithParam<PartsCase> {};

TEST_P(ProductParts, FromEntriesRowsAndWorkers) {
    const PartsCase& c = GetParam();
    EXPECT_EQ(CsrMatrix::product_parts(c.nnz, c.nrows, c.workers), c.parts);
}

// 12288 rows are three times 4096, so the rows and not the 15 workers limit that case to 3. With
// zero rows the division gives 0, yet the answer must still be 1.
INSTANTIATE_TEST_SUITE_P(Cases, ProductParts, ::testing::Values(
    PartsCase{300000, 5000, 8, 1},      // 5000 / 4096 gives one part
    PartsCase{250000, 100000, 8, 8},    // 24 row parts, capped by the workers
    PartsCase{250000, 100000, 1, 1},    // one worker: calling thread
    PartsCase{199999, 100000, 8, 1},    // below the entry threshold
    PartsCase{200000, 12288, 15, 3},
    PartsCase{200000, 0, 8, 1}));

TEST(Csr, ThreadedProductMatchesSerialBitForBit) {
    // 100000 rows, 250000 entries: the threaded product uses min(workers, 24) parts.
    const std::size_t n = 100000;
    auto t = Triplets::with_capacity(n, n, 250000);
    std::mt19937_64 rng(1);
    std::uniform_real_distribution<double> u(-1, 1);
    for (std::size_t i = 0; i < n; ++i) {
        t.push(i, i, 4.0 + u(rng));
        if (i + 1 < n) t.push(i, i + 1, u(rng));
        if (i % 2 == 0 && i + 7 < n) t.push(i, i + 7, u(rng));
    }
    CsrMatrix a = t.to_csr();
    // Below 200000 entries the product stays in one part, and the comparison would say nothing
    // about threads.
    ASSERT_GE(a.nnz(), 200000u);
    std::vector<double> x(n);
    for (auto& v : x) v = u(rng);
    std::vector<double> y = a.matvec(x);
    for (std::size_t i = 0; i < n; ++i) {
        double s = 0.0;
        for (std::size_t k = a.row_ptr[i]; k < a.row_ptr[i + 1]; ++k) s += a.values[k] * x[a.col_idx[k]];
        ASSERT_EQ(s, y[i]);
    }
}

// Block widths around the 16 columns of one pass: each column of the
// interleaved product is matvec's bit for bit, on the threaded row parts.
class BlockProduct : public ::testing::TestWithParam<std::size_t> {};

TEST_P(BlockProduct, EveryColumnIsTheOneVectorProduct) {
    const std::size_t n = 100000, m = GetParam();
    auto t = Triplets::with_capacity(n, n, 300000);
    std::mt19937_64 rng(2);
    std::uniform_real_distribution<double> u(-1, 1);
    for (std::size_t i = 0; i < n; ++i) {
        if (i % 1000 == 5) continue;  // empty rows
        t.push(i, i, 4.0 + u(rng));
        if (i + 1 < n) t.push(i, i + 1, u(rng));
        if (i >= 300) t.push(i, i - 300, u(rng));
    }
    const CsrMatrix a = t.to_csr();
    ASSERT_GE(a.nnz(), 200000u);
    std::vector<std::vector<double>> cols(m, std::vector<double>(n));
    // The 7.0 in y must be overwritten, also in the empty rows 5, 1005, 2005 and so on, where the
    // product is 0. Entry i of vector j lies at i * m + j: with m = 3, row 2 of vector 1 is x[7].
    std::vector<double> x(n * m), y(n * m, 7.0);
    for (std::size_t j = 0; j < m; ++j)
        for (std::size_t i = 0; i < n; ++i) x[i * m + j] = cols[j][i] = u(rng);
    a.block_matvec(x, y, m);
    for (std::size_t j = 0; j < m; ++j) {
        const std::vector<double> yj = a.matvec(cols[j]);
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(y[i * m + j], yj[i]) << "column " << j << " row " << i;
    }
}

// 16 fills one pass exactly, 17 is one column more, and 35 is two full passes plus 3 columns.
INSTANTIATE_TEST_SUITE_P(Widths, BlockProduct, ::testing::Values(1, 3, 12, 16, 17, 35));

TEST(Csr, BlockProductChecksLengthsAndColumns) {
    auto t = Triplets::with_capacity(2, 2, 1);
    t.push(0, 1, 1.0);
    const CsrMatrix a = t.to_csr();
    std::vector<double> x(6), y(6);
    EXPECT_THROW(a.block_matvec(std::span<const double>(x).first(5), y, 3), qor::InternalError);
    // Width 0 is an error, not an empty product; the 6 elements passed do not fit it either.
    EXPECT_THROW(a.block_matvec(x, y, 0), qor::InternalError);
    auto bad = Triplets::with_capacity(1, 1, 1);
    bad.push(0, 5, 1.0);
    std::vector<double> x2(2), y2(2);
    EXPECT_THROW(bad.to_csr().block_matvec(x2, y2, 2), qor::InternalError);
}

}  // namespace

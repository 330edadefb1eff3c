#include "qor_mech/cell_loop.hpp"

#include <gtest/gtest.h>

#include "qor_mesh/structured.hpp"

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>

using qor_mech::dof_pattern;
using qor_mech::for_each_cell_par;
using qor_mech::node_neighbours;

namespace {

// Two quad4 cells sharing the edge 1-4:  3-4-5 / 0-1-2; node 6 belongs to no cell.
qor_mesh::Mesh two_quads() {
    qor_mesh::Mesh m;
    m.dim = 2;
    m.cell_type = qor_mesh::CellType::Quad4;
    m.nodes = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {0, 1, 0}, {1, 1, 0}, {2, 1, 0}, {9, 9, 0}};
    m.cells = {{0, 1, 4, 3}, {1, 2, 5, 4}};
    return m;
}

TEST(CellLoop, NeighbourLists) {
    auto nb = node_neighbours(two_quads());
    EXPECT_EQ(nb[1], (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(nb[0], (std::vector<std::uint32_t>{0, 1, 3, 4}));
    EXPECT_TRUE(nb[6].empty());
}

TEST(CellLoop, PatternLeavesConstrainedOut) {
    auto m = two_quads();
    auto fixed = [](std::size_t j) { return j == 0; };
    auto a = dof_pattern(m, 2, fixed, true);
    ASSERT_TRUE(a.validate());
    EXPECT_EQ(a.row_ptr[1] - a.row_ptr[0], 1u);
    EXPECT_EQ(a.col_idx[0], 0u);
    for (std::size_t r = 1; r < a.nrows; ++r)
        for (std::size_t k = a.row_ptr[r]; k < a.row_ptr[r + 1]; ++k) EXPECT_NE(a.col_idx[k], 0u);
    auto b = dof_pattern(m, 2, fixed, false);
    EXPECT_EQ(b.row_ptr[1], 0u);
    // Free rows of the lone node 6 are empty; row 2 (node 1, x) holds 6 nodes x 2 - 1 columns.
    EXPECT_EQ(a.row_ptr[13] - a.row_ptr[12], 0u);
    EXPECT_EQ(a.row_ptr[3] - a.row_ptr[2], 11u);
}

TEST(CellLoop, PatternOfALargeMeshMatchesTheCellCouplings) {
    // Large enough for the pattern to be built by several workers.
    const qor_mesh::Mesh m = qor_mesh::cuboid(1.0, 1.0, 1.0, 24, 24, 24, qor_mesh::CellType::Hex8);
    auto fixed = [&](std::size_t j) { return m.nodes[j / 3][0] == 0.0 && j % 3 != 1; };
    const auto a = dof_pattern(m, 3, fixed, true);
    ASSERT_TRUE(a.validate());
    std::vector<std::set<std::size_t>> want(m.nodes.size() * 3);
    for (const auto& cell : m.cells)
        for (auto p : cell)
            for (auto q : cell)
                for (unsigned i = 0; i < 3; ++i)
                    for (unsigned j = 0; j < 3; ++j)
                        if (!fixed(p * 3 + i) && !fixed(q * 3 + j)) want[p * 3 + i].insert(q * 3 + j);
    for (std::size_t r = 0; r < want.size(); ++r) {
        if (fixed(r)) want[r] = {r};
        const std::vector<std::size_t> got(a.col_idx.begin() + a.row_ptr[r], a.col_idx.begin() + a.row_ptr[r + 1]);
        ASSERT_EQ(got, std::vector<std::size_t>(want[r].begin(), want[r].end())) << "row " << r;
    }
    const auto nb = node_neighbours(m);
    EXPECT_EQ(nb[0], (std::vector<std::uint32_t>{0, 1, 25, 26, 625, 626, 650, 651}));
    EXPECT_EQ(nb[m.nodes.size() / 2].size(), 27u);
}

// Rows written on any number of workers hold the same columns: the cell
// couplings of free dofs (a lone diagonal in fixed rows), for one dof per
// node and for three with some components fixed.
TEST(CellLoop, PatternIsTheSameOnAnyWorkerCount) {
    qor_mesh::Mesh m = qor_mesh::cuboid(1.0, 1.0, 1.0, 30, 20, 28, qor_mesh::CellType::Hex8);
    m.nodes.push_back({5.0, 5.0, 5.0});  // in no cell
    for (unsigned d : {1u, 3u}) {
        std::vector<char> fixed(m.nodes.size() * d, 0);
        for (std::size_t j = 0; j < fixed.size(); ++j)
            fixed[j] = m.nodes[j / d][0] == 0.0 && (d == 1 || j % 3 != 1) ? 1 : 0;
        fixed.back() = 1;
        std::vector<std::set<std::size_t>> want(fixed.size());
        for (const auto& cell : m.cells)
            for (auto p : cell)
                for (auto q : cell)
                    for (unsigned i = 0; i < d; ++i)
                        for (unsigned j = 0; j < d; ++j)
                            if (!fixed[p * d + i] && !fixed[q * d + j]) want[p * d + i].insert(q * d + j);
        for (std::size_t r = 0; r < want.size(); ++r)
            if (fixed[r]) want[r] = {r};
        for (std::size_t workers : {1u, 2u, 3u, 4u, 8u}) {
            const auto a = dof_pattern(m, d, fixed, true, [] {}, workers);
            ASSERT_TRUE(a.validate());
            ASSERT_EQ(a.nrows, want.size());
            for (std::size_t r = 0; r < want.size(); ++r) {
                const std::vector<std::size_t> got(a.col_idx.begin() + a.row_ptr[r], a.col_idx.begin() + a.row_ptr[r + 1]);
                ASSERT_EQ(got, std::vector<std::size_t>(want[r].begin(), want[r].end()))
                    << d << " dofs per node, " << workers << " workers, row " << r;
            }
            EXPECT_EQ(a.values, std::vector<double>(a.nnz(), 0.0));
        }
    }
}

TEST(CellLoop, PatternNamesTheFirstCellsNodeOutOfRange) {
    // Cells counted on several workers: the node of the lowest cell is named,
    // not the first one a worker met.
    qor_mesh::Mesh m = qor_mesh::cuboid(1.0, 1.0, 1.0, 24, 24, 24, qor_mesh::CellType::Hex8);
    const std::size_t n = m.nodes.size();
    m.cells[12000][1] = n + 3;
    m.cells[5000][6] = n + 7;
    try {
        (void)dof_pattern(m, 3, [](std::size_t) { return false; }, true);
        FAIL() << "no exception";
    } catch (const qor::InternalError& e) {
        EXPECT_NE(std::string(e.what()).find("index out of range: node " + std::to_string(n + 7)), std::string::npos)
            << e.what();
    }
}

// A task beside the pattern runs once, on one worker or several (beside the
// values' clearing, or beside the whole build from 16,384 nodes on four
// workers or more), leaves the pattern as it is, and what it throws reaches
// the caller unchanged.
class PatternBeside : public ::testing::TestWithParam<std::size_t> {};

TEST_P(PatternBeside, RunsOnceAndKeepsThePattern) {
    const std::size_t cells = GetParam();
    const qor_mesh::Mesh m = qor_mesh::cuboid(1.0, 1.0, 1.0, cells, cells, cells, qor_mesh::CellType::Hex8);
    std::vector<char> fixed(m.nodes.size() * 3, 0);
    for (std::size_t j = 0; j < fixed.size(); ++j) fixed[j] = m.nodes[j / 3][0] == 0.0 ? 1 : 0;
    const auto plain = dof_pattern(m, 3, fixed, true);
    std::atomic<int> runs{0};
    const auto with = dof_pattern(m, 3, fixed, true, [&] { ++runs; });
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(with.row_ptr, plain.row_ptr);
    EXPECT_EQ(with.col_idx, plain.col_idx);
    EXPECT_EQ(with.values, plain.values);
    try {
        (void)dof_pattern(m, 3, fixed, true, [] { throw std::runtime_error("beside failed"); });
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "beside failed");
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, PatternBeside, ::testing::Values(std::size_t{2}, std::size_t{24}, std::size_t{28}));

TEST(CellLoop, ConsumesInCellOrderAcrossBlocks) {
    for (std::size_t n : {0u, 100u, 1000u, 5000u}) {
        std::vector<std::size_t> seen;
        for_each_cell_par<std::size_t>(
            n, [](std::size_t c) { return c * 3; },
            [&](std::size_t c, std::size_t v) {
                EXPECT_EQ(v, c * 3);
                seen.push_back(c);
            });
        ASSERT_EQ(seen.size(), n);
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(seen[i], i);
    }
}

TEST(CellLoop, SmallLoopsRunOnCallingThread) {
    const auto caller = std::this_thread::get_id();
    bool other = false;
    for_each_cell_par<int>(
        100, [&](std::size_t) { other |= std::this_thread::get_id() != caller; return 0; },
        [](std::size_t, int) {});
    EXPECT_FALSE(other);
}

TEST(CellLoop, WorkerErrorReachesCallerWithItsOwnText) {
    // A folded cell in a large mesh: the first failing cell's own message arrives.
    for (std::size_t n : {100u, 1000u, 9000u}) {
        std::size_t consumed = 0;
        try {
            for_each_cell_par<int>(
                n,
                [](std::size_t c) -> int {
                    if (c % 500 == 23) throw qor::UserError("non-positive Jacobian (-1.000e0) in a Hex8 element: cell " + std::to_string(c));
                    return 1;
                },
                [&](std::size_t, int) { ++consumed; });
            FAIL() << "no exception for " << n;
        } catch (const qor::UserError& e) {
            EXPECT_STREQ(e.what(), "non-positive Jacobian (-1.000e0) in a Hex8 element: cell 23");
        }
        EXPECT_EQ(consumed, 0u);  // the failing block is not consumed
    }
}

struct TimingCase {
    double seconds;
    const char* text;
};

TEST(Timing, LineFormat) {
    for (auto c : {TimingCase{1.23456, "[qorvane] sparsity pattern: 1.235 s"},
                   TimingCase{0.0004, "[qorvane] sparsity pattern: 0.000 s"},
                   TimingCase{0.042, "[qorvane] sparsity pattern: 0.042 s"}})
        EXPECT_EQ(qor_mech::timing_line("sparsity pattern", c.seconds), c.text);
    EXPECT_EQ(qor_mech::elapsed_seconds(qor_mech::now() + std::chrono::hours(1)), 0.0);
}

}  // namespace

// Assembly into a pattern: positions found once, rows added by their owner in
// cell order, errors of the lowest failing cell.
#include "qor_mech/cell_assembly.hpp"

#include "qor_mech/small_matrix.hpp"
#include "qor_mesh/structured.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

using namespace qor_mech;

namespace {

struct Slot {
    SmallMatrix k;
    std::vector<std::size_t> g;
};

// Entry (a, b) of cell c: values whose sums depend on the order of addition.
double entry(std::size_t c, std::size_t a, std::size_t b) {
    return std::sin(1e-3 * double(c) + 0.37 * double(a) + 0.11 * double(b)) * std::pow(10.0, double(c % 7) - 3.0);
}

struct Fixture {
    qor_mesh::Mesh mesh = qor_mesh::rectangle(3.0, 1.0, 60, 20, qor_mesh::CellType::Quad4);  // 1200 cells
    std::vector<char> fixed;
    qor_linalg::CsrMatrix k;
    CellPositions pos;
    Fixture() : fixed(mesh.nodes.size() * 2, 0) {
        for (std::size_t n = 0; n < mesh.nodes.size(); ++n)
            if (mesh.nodes[n][0] == 0.0) fixed[2 * n] = 1;
        k = dof_pattern(mesh, 2, [this](std::size_t j) { return fixed[j] != 0; }, true);
        pos = CellPositions(mesh, 2, k, fixed);
    }
};

}  // namespace

TEST(CellAssembly, RowSplitAddsEqualTheSerialCellOrder) {
    Fixture f;
    // Serial reference: every entry in cell order through find().
    std::vector<double> want(f.k.nnz(), 0.0);
    std::vector<std::size_t> g;
    for (std::size_t c = 0; c < f.mesh.cells.size(); ++c) {
        cell_dof_list(f.mesh, c, 2, g);
        for (std::size_t a = 0; a < g.size(); ++a)
            for (std::size_t b = 0; b < g.size(); ++b)
                if (!f.fixed[g[a]] && !f.fixed[g[b]]) want[*f.k.find(g[a], g[b])] += entry(c, a, b);
    }
    std::vector<int> work(qor_linalg::par::n_threads());
    std::vector<std::size_t> consumed;
    assemble_cells<Slot>(
        f.mesh.cells.size(), f.k.nrows, work,
        [&](std::size_t c, int&, Slot& s) {
            cell_dof_list(f.mesh, c, 2, s.g);
            s.k.assign(8, 8);
            for (std::size_t a = 0; a < 8; ++a)
                for (std::size_t b = 0; b < 8; ++b) s.k(a, b) = entry(c, a, b);
        },
        [&](std::size_t c, Slot& s, const RowOwner& owns) {
            const std::uint32_t* p = f.pos.of(c);
            for (std::size_t a = 0; a < 8; ++a) {
                if (!owns(s.g[a])) continue;
                for (std::size_t b = 0; b < 8; ++b)
                    if (p[a * 8 + b] < CellPositions::kFixedColumn) f.k.values[p[a * 8 + b]] += s.k(a, b);
            }
        },
        [&](std::size_t c, Slot&) { consumed.push_back(c); });
    EXPECT_EQ(f.k.values, want);
    ASSERT_EQ(consumed.size(), f.mesh.cells.size());
    for (std::size_t c = 0; c < consumed.size(); ++c) EXPECT_EQ(consumed[c], c);
}

TEST(CellAssembly, PositionsMarkPrescribedRowsAndColumns) {
    Fixture f;
    std::vector<std::size_t> g;
    for (std::size_t c = 0; c < f.mesh.cells.size(); c += 97) {
        cell_dof_list(f.mesh, c, 2, g);
        const std::uint32_t* p = f.pos.of(c);
        for (std::size_t a = 0; a < 8; ++a)
            for (std::size_t b = 0; b < 8; ++b) {
                if (f.fixed[g[a]])
                    EXPECT_EQ(p[a * 8 + b], CellPositions::kFixedRow);
                else if (f.fixed[g[b]])
                    EXPECT_EQ(p[a * 8 + b], CellPositions::kFixedColumn);
                else
                    EXPECT_EQ(p[a * 8 + b], *f.k.find(g[a], g[b]));
            }
    }
}

TEST(CellAssembly, LowestFailingCellIsReportedAndNothingLaterIsConsumed) {
    Fixture f;
    std::vector<int> work(qor_linalg::par::n_threads());
    std::size_t last_consumed = 0;
    try {
        assemble_cells<Slot>(
            f.mesh.cells.size(), f.k.nrows, work,
            [&](std::size_t c, int&, Slot&) {
                if (c == 1100 || c == 1190) throw std::runtime_error("cell " + std::to_string(c));
            },
            [](std::size_t, Slot&, const RowOwner&) {},
            [&](std::size_t c, Slot&) { last_consumed = c; });
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "cell 1100");
    }
    EXPECT_LT(last_consumed, 1024u);  // the failing block is not consumed
}

// Assembly into a pattern: positions found once, whole cells added by groups
// that share no node, errors of the lowest failing cell.
#include "qor_mech/cell_assembly.hpp"

#include "qor_mech/small_matrix.hpp"
#include "qor_mesh/structured.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <set>
#include <stdexcept>
#include <thread>

using namespace qor_mech;

namespace {

// One cell's result on its way between the callbacks of assemble_cells: the compute callback fills
// it, the add callback reads k. The tests size k and write all 64 entries for each cell, so
// nothing depends on what a slot held before.
struct Slot {
    SmallMatrix k;
    std::vector<std::size_t> g;
};

// Entry (a, b) of cell c: values whose sums depend on the order of addition.
double entry(std::size_t c, std::size_t a, std::size_t b) {
    // The power runs from 1e-3 for c % 7 == 0 to 1e3 for c % 7 == 6, so neighbouring cells differ
    // by orders of magnitude and a sum taken in another order rounds differently. That is what
    // lets the exact comparisons below detect a changed order.
    return std::sin(1e-3 * double(c) + 0.37 * double(a) + 0.11 * double(b)) * std::pow(10.0, double(c % 7) - 3.0);
}

// Shared model of the tests: two dofs per node, dof 2n for x and 2n + 1 for y. The mesh must stay
// declared before fixed, because the constructor sizes fixed from mesh.nodes. The positions in pos
// belong to the k built here; a test that rebuilds k with other fixed dofs must not go on using
// pos.
struct Fixture {
    qor_mesh::Mesh mesh = qor_mesh::rectangle(3.0, 1.0, 60, 20, qor_mesh::CellType::Quad4);  // 1200 cells
    std::vector<char> fixed;
    qor_linalg::CsrMatrix k;
    CellPositions pos;
    Fixture() : fixed(mesh.nodes.size() * 2, 0) {
        // Prescribes x on the left edge and leaves y free, so a cell there has both kinds of dof
        // and yields all three outcomes: fixed row, fixed column and a real position.
        for (std::size_t n = 0; n < mesh.nodes.size(); ++n)
            if (mesh.nodes[n][0] == 0.0) fixed[2 * n] = 1;
        // The last argument keeps a lone diagonal entry in each fixed row. The pattern has to
        // exist before the next line can look up positions in it.
        k = dof_pattern(mesh, 2, [this](std::size_t j) { return fixed[j] != 0; }, true);
        pos = CellPositions(mesh, 2, k, fixed);
    }
};

}  // namespace

TEST(CellAssembly, GroupedAddsHoldEveryCellOnce) {
    // Against a serial reference in cell order through find(): the same sums
    // up to rounding, every cell consumed once in cell order.
    Fixture f;
    // Indexed like k.values, so a position from find() serves both arrays.
    std::vector<double> want(f.k.nnz(), 0.0);
    std::vector<std::size_t> g;
    for (std::size_t c = 0; c < f.mesh.cells.size(); ++c) {
        cell_dof_list(f.mesh, c, 2, g);
        // Entries in a fixed row or column are left out of the reference, as the add callback
        // below leaves them out through the markers.
        for (std::size_t a = 0; a < g.size(); ++a)
            for (std::size_t b = 0; b < g.size(); ++b)
                if (!f.fixed[g[a]] && !f.fixed[g[b]]) want[*f.k.find(g[a], g[b])] += entry(c, a, b);
    }
    // One work element per worker; the tests set the number of workers through the size of this
    // vector.
    std::vector<int> work(qor_linalg::par::n_threads());
    std::vector<std::size_t> consumed;
    // Three callbacks share the work: the first computes a cell into its slot, the second adds the
    // slot to the matrix, the third consumes it. The push_back on a plain vector relies on the
    // consuming calls coming one at a time, while the adds may run side by side because the cells
    // of a group share no node.
    assemble_cells<Slot>(
        CellColouring::of(f.mesh), f.mesh.cells.size(), work,
        [&](std::size_t c, int&, Slot& s) {
            cell_dof_list(f.mesh, c, 2, s.g);
            s.k.assign(8, 8);
            for (std::size_t a = 0; a < 8; ++a)
                for (std::size_t b = 0; b < 8; ++b) s.k(a, b) = entry(c, a, b);
        },
        [&](std::size_t c, Slot& s) {
            // Positions of a cell lie row by row: entry (2, 3) of the 8 by 8 matrix is p[19]. The
            // one comparison below drops both markers, which needs kFixedRow and kFixedColumn to
            // be above every real position, with kFixedColumn the lower of the two.
            const std::uint32_t* p = f.pos.of(c);
            for (std::size_t a = 0; a < 8; ++a)
                for (std::size_t b = 0; b < 8; ++b)
                    if (p[a * 8 + b] < CellPositions::kFixedColumn) f.k.values[p[a * 8 + b]] += s.k(a, b);
        },
        [&](std::size_t c, Slot&) { consumed.push_back(c); });
    ASSERT_EQ(f.k.values.size(), want.size());
    // The reference adds in cell order and the loop in group order, so the sums agree up to
    // rounding and not bit for bit. The bound is relative for large sums and absolute near zero: a
    // sum of 1000 may be off by about 1e-9.
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(f.k.values[i], want[i], 1e-12 * (1.0 + std::abs(want[i])));
    ASSERT_EQ(consumed.size(), f.mesh.cells.size());
    for (std::size_t c = 0; c < consumed.size(); ++c) EXPECT_EQ(consumed[c], c);
}

TEST(CellAssembly, ColouringGroupsCellsThatShareNoNode) {
    Fixture f;
    const CellColouring col = CellColouring::of(f.mesh);
    constexpr std::size_t kBlock = qor_linalg::tuning::kAssemblyBlock;
    ASSERT_EQ(col.cells.size(), f.mesh.cells.size());
    // One start per block and a closing end. With blocks of 1024, for example, 1200 cells would
    // make (1200 + 1023) / 1024 = 2 blocks and 3 entries.
    ASSERT_EQ(col.block_group.size(), (f.mesh.cells.size() + kBlock - 1) / kBlock + 1);
    std::vector<int> seen(f.mesh.cells.size(), 0);
    for (std::size_t b = 0; b + 1 < col.block_group.size(); ++b) {
        // Greedy colouring of a structured quad mesh needs few groups.
        EXPECT_LE(col.block_group[b + 1] - col.block_group[b], 6u);
        for (std::size_t group = col.block_group[b]; group < col.block_group[b + 1]; ++group) {
            // A serial group would be one whose cells may share nodes; this mesh must need none.
            EXPECT_FALSE(col.serial[group]);
            // Cleared for each group, since cells of different groups may well meet at a node.
            std::vector<int> on_node(f.mesh.nodes.size(), 0);
            for (std::size_t i = col.group_start[group]; i < col.group_start[group + 1]; ++i) {
                const std::size_t c = col.cells[i];
                // A group stays within its block, which is what lets the loop finish, add and
                // consume one block before it goes on to the next.
                EXPECT_EQ(c / kBlock, b);
                ++seen[c];
                // The increment comes after the read: the first cell on a node sees 0, and a
                // second cell of the same group sees 1 and fails the check.
                for (auto n : f.mesh.cells[c]) EXPECT_EQ(on_node[n]++, 0) << "cell " << c << " node " << n;
            }
        }
    }
    for (int s : seen) EXPECT_EQ(s, 1);
}

TEST(CellAssembly, ColouredAddsAreTheSameForAnyWorkerCount) {
    Fixture f;
    const CellColouring col = CellColouring::of(f.mesh);
    // Clears the matrix, assembles with the given number of workers and returns a copy of the
    // values, so that the next run can reuse f.k without changing the earlier result.
    auto run = [&](std::size_t workers, std::vector<std::size_t>& consumed) {
        std::fill(f.k.values.begin(), f.k.values.end(), 0.0);
        std::vector<int> work(workers);
        assemble_cells<Slot>(
            col, f.mesh.cells.size(), work,
            [&](std::size_t c, int&, Slot& s) {
                cell_dof_list(f.mesh, c, 2, s.g);
                s.k.assign(8, 8);
                for (std::size_t a = 0; a < 8; ++a)
                    for (std::size_t b = 0; b < 8; ++b) s.k(a, b) = entry(c, a, b);
            },
            [&](std::size_t c, Slot& s) {
                const std::uint32_t* p = f.pos.of(c);
                for (std::size_t a = 0; a < 8; ++a)
                    for (std::size_t b = 0; b < 8; ++b)
                        if (p[a * 8 + b] < CellPositions::kFixedColumn) f.k.values[p[a * 8 + b]] += s.k(a, b);
            },
            [&](std::size_t c, Slot&) { consumed.push_back(c); });
        return f.k.values;
    };
    std::vector<std::size_t> serial_order, parallel_order;
    const auto one = run(1, serial_order);
    // At least four workers are asked for, even where the machine offers fewer threads, so the
    // comparison is not one worker against one.
    const auto many = run(std::max<std::size_t>(qor_linalg::par::n_threads(), 4), parallel_order);
    // Bitwise equality is expected: cells that touch the same entry share a node and so sit in
    // different groups, and the order of the groups does not depend on the number of workers.
    EXPECT_EQ(one, many);
    EXPECT_EQ(serial_order, parallel_order);
    ASSERT_EQ(serial_order.size(), f.mesh.cells.size());
    for (std::size_t c = 0; c < serial_order.size(); ++c) EXPECT_EQ(serial_order[c], c);
    // The sums are those of the cells in the colouring's order (the entries
    // rounded first, as the slots hold them, so no product joins a sum).
    std::vector<double> table(f.mesh.cells.size() * 64);
    for (std::size_t c = 0; c < f.mesh.cells.size(); ++c)
        for (std::size_t a = 0; a < 64; ++a) table[c * 64 + a] = entry(c, a / 8, a % 8);
    // Replays the adds on one thread in the order of col.cells, which pins the sums to that order
    // and not merely to each other.
    std::vector<double> want(f.k.nnz(), 0.0);
    for (std::uint32_t c : col.cells) {
        const std::uint32_t* p = f.pos.of(c);
        for (std::size_t a = 0; a < 64; ++a)
            if (p[a] < CellPositions::kFixedColumn) want[p[a]] += table[c * 64 + a];
    }
    EXPECT_EQ(one, want);
}

TEST(CellAssembly, PositionsMarkPrescribedRowsAndColumns) {
    Fixture f;
    std::vector<std::size_t> g;
    // A sample of 13 cells: 0, 97, 194 and so on up to 1164.
    for (std::size_t c = 0; c < f.mesh.cells.size(); c += 97) {
        cell_dof_list(f.mesh, c, 2, g);
        const std::uint32_t* p = f.pos.of(c);
        for (std::size_t a = 0; a < 8; ++a)
            for (std::size_t b = 0; b < 8; ++b) {
                // The row is tested first, so an entry with both dofs fixed counts as a fixed row.
                // This includes the diagonal that the pattern stores for a fixed row: the cell
                // positions do not lead to it.
                if (f.fixed[g[a]])
                    EXPECT_EQ(p[a * 8 + b], CellPositions::kFixedRow);
                else if (f.fixed[g[b]])
                    EXPECT_EQ(p[a * 8 + b], CellPositions::kFixedColumn);
                else
                    EXPECT_EQ(p[a * 8 + b], *f.k.find(g[a], g[b]));
            }
    }
}

TEST(CellAssembly, NodePairPositionsGiveEveryEntryPosition) {
    Fixture f;
    // Prescribe both components of some nodes too, so that whole node columns drop out.
    for (std::size_t n = 0; n < f.mesh.nodes.size(); n += 5)
        if (f.mesh.nodes[n][1] == 0.0) f.fixed[2 * n] = f.fixed[2 * n + 1] = 1;
    // More fixed dofs mean another pattern, so k is built again. f.pos still describes the earlier
    // pattern and is not used in this test.
    f.k = dof_pattern(f.mesh, 2, [&](std::size_t j) { return f.fixed[j] != 0; }, true);
    NodePairPositions np;
    std::vector<std::size_t> g;
    // Reference for one cell, 8 by 8 entries, written by CellPositions::find, which also refills g
    // with the cell's dofs.
    std::vector<std::uint32_t> want(64);
    for (std::size_t c = 0; c < f.mesh.cells.size(); c += 7) {
        CellPositions::find(f.mesh, c, 2, f.k, f.fixed, g, want.data());
        np.find(f.mesh, c, 2, f.k, f.fixed);
        ASSERT_EQ(np.g, g);
        EXPECT_EQ(np.all_free, std::none_of(g.begin(), g.end(), [&](std::size_t j) { return f.fixed[j] != 0; }));
        for (std::size_t a = 0; a < 8; ++a)
            for (std::size_t b = 0; b < 8; ++b) {
                const std::uint32_t w = want[a * 8 + b];
                // In a fixed row the reference is the row marker for every b, so the check falls
                // on row[a] alone and says nothing about rank[b].
                if (w == CellPositions::kFixedRow) {
                    EXPECT_EQ(np.row[a], CellPositions::kFixedRow);
                } else if (w == CellPositions::kFixedColumn) {
                    EXPECT_EQ(np.rank[b], CellPositions::kFixedColumn);
                } else {
                    // Stops here if the marker turned up for a free column, because a marker added
                    // into the sum below would give a meaningless position.
                    ASSERT_NE(np.rank[b], CellPositions::kFixedColumn);
                    // A position splits into the start of the row, the offset of the column's node
                    // within that row and the rank of the dof among that node's columns. For a = 5
                    // and b = 2 the nodes are 2 and 1, so the sum is row[5] + pair[2 * 4 + 1] +
                    // rank[2].
                    EXPECT_EQ(np.row[a] + np.pair[(a / 2) * 4 + b / 2] + np.rank[b], w);
                }
            }
    }
}

TEST(CellAssembly, LowestFailingCellIsReportedAndNothingLaterIsConsumed) {
    Fixture f;
    std::vector<int> work(qor_linalg::par::n_threads());
    std::size_t last_consumed = 0;
    try {
        assemble_cells<Slot>(
            CellColouring::of(f.mesh), f.mesh.cells.size(), work,
            [&](std::size_t c, int&, Slot&) {
                // Two failures in the same stretch of cells: whichever worker throws first, the
                // message of cell 1100 must reach the caller.
                if (c == 1100 || c == 1190) throw std::runtime_error("cell " + std::to_string(c));
            },
            [](std::size_t, Slot&) {},
            [&](std::size_t c, Slot&) { last_consumed = c; });
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "cell 1100");
    }
    EXPECT_LT(last_consumed, 1024u);  // the failing block is not consumed
}

namespace {
// A plain function, handed to set_interrupt_hook by its address; the tests take it out again by
// passing nullptr.
bool always_stop() { return true; }
}  // namespace

TEST(CellAssembly, AStopRequestEndsTheLoopAfterItsBlock) {
    // Slow cells on several workers: the waiting caller polls the hook, which
    // asks to stop; the loop ends with Interrupted before adding every cell.
    Fixture f;
    qor::set_interrupt_hook(always_stop);
    std::vector<int> work(4);
    std::size_t consumed = 0;
    // Atomic because the add callback may run on several workers at once, whereas consumed is a
    // plain counter like the consumed vectors above.
    std::atomic<std::size_t> added{0};
    bool interrupted = false;
    {
        // The scope covers just the loop under test and closes before the hook is taken out.
        qor::InterruptScope armed;
        try {
            // At 1 ms for each of 1200 cells, four workers would need about 0.3 s for the whole
            // mesh, which leaves the caller time to poll while cells are still being computed.
            assemble_cells<Slot>(
                CellColouring::of(f.mesh), f.mesh.cells.size(), work,
                [&](std::size_t, int&, Slot&) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); },
                [&](std::size_t, Slot&) { ++added; }, [&](std::size_t, Slot&) { ++consumed; });
        } catch (const qor::Interrupted&) {
            interrupted = true;
        }
    }
    // The hook is installed outside this test's own objects, so it is removed before the checks;
    // left in place it could stop loops of later tests.
    qor::set_interrupt_hook(nullptr);
    EXPECT_TRUE(interrupted);
    EXPECT_LT(consumed, f.mesh.cells.size());
    EXPECT_EQ(added.load(), consumed);  // a stopped block is neither added nor consumed
}

namespace {

// Adds cell c's table entries through the kept positions.
void add_entries(Fixture& f, std::size_t c) {
    // No lock is taken: whoever calls this from several workers must make sure that no two cells
    // sharing a node run at the same time. That is the property the loops under test have to
    // provide.
    const std::uint32_t* p = f.pos.of(c);
    // The flat index a stands for row a / 8 and column a % 8, so 19 is entry (2, 3).
    for (std::size_t a = 0; a < 64; ++a)
        if (p[a] < CellPositions::kFixedColumn) f.k.values[p[a]] += entry(c, a / 8, a % 8);
}

}  // namespace

// The parameter is the number of work elements handed to the loop, and so the number of workers
// asked for.
class AddCellsWorkers : public ::testing::TestWithParam<std::size_t> {};

TEST_P(AddCellsWorkers, SumsAreThoseOfTheColouringOrder) {
    Fixture f;
    const CellColouring col = CellColouring::of(f.mesh);
    // The reference: every cell's entries added on one thread in the
    // colouring's order, rounded as add_cells rounds them.
    std::fill(f.k.values.begin(), f.k.values.end(), 0.0);
    // The same function adds the reference and the tested sums, so both round alike and can be
    // compared exactly.
    for (std::uint32_t c : col.cells) add_entries(f, c);
    const std::vector<double> want = f.k.values;
    std::fill(f.k.values.begin(), f.k.values.end(), 0.0);
    std::vector<int> work(GetParam());
    // Atomic counters, starting at zero: the callback runs on several workers, and a cell handed
    // out twice must show up as 2.
    std::vector<std::atomic<int>> seen(f.mesh.cells.size());
    add_cells(col, f.mesh.cells.size(), work, [&](std::size_t c, int&) {
        ++seen[c];
        add_entries(f, c);
    });
    EXPECT_EQ(f.k.values, want);
    for (const auto& s : seen) EXPECT_EQ(s.load(), 1);
}

TEST_P(AddCellsWorkers, LowestFailingCellOfTheBlockEndsTheLoop) {
    Fixture f;
    std::vector<int> work(GetParam());
    std::atomic<std::size_t> latest{0};
    try {
        add_cells(CellColouring::of(f.mesh), f.mesh.cells.size(), work, [&](std::size_t c, int&) {
            // Keeps the highest cell seen. With latest at 10 and c = 25 the exchange stores 25; if
            // another worker has stored 40 meanwhile, the exchange fails, seen becomes 40 and the
            // loop ends because 25 is not greater.
            for (std::size_t seen = latest.load(); c > seen && !latest.compare_exchange_weak(seen, c);) {
            }
            // Cells run group by group, not in cell order, so 700 may throw before 301 does. The
            // lower one must still be reported, which means the loop cannot simply pass on the
            // first error it meets.
            if (c == 700 || c == 301) throw std::runtime_error("cell " + std::to_string(c));
        });
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "cell 301");
    }
    EXPECT_LT(latest.load(), 1024u);  // no cell of the next block is computed
}

// One worker covers the loop without concurrency, four the shared case; both must give the same
// sums.
INSTANTIATE_TEST_SUITE_P(Counts, AddCellsWorkers, ::testing::Values(std::size_t{1}, std::size_t{4}));

namespace {

// A fan of triangles around one node: every cell shares it, so no two
// one-cell tiles may share a colour.
qor_mesh::Mesh fan(std::size_t cells) {
    qor_mesh::Mesh m;
    m.dim = 2;
    m.cell_type = qor_mesh::CellType::Tri3;
    m.nodes.push_back({0.0, 0.0, 0.0});
    // One rim node more than there are cells, since triangle i spans rim nodes i + 1 and i + 2. A
    // fan of 70 cells has 72 nodes, and its last cell is {0, 70, 71}.
    for (std::size_t i = 0; i <= cells; ++i) {
        // The angles end at 6.0, short of a full turn of about 6.283, so the rim does not close
        // and the first and last rim nodes stay apart.
        const double a = 6.0 * double(i) / double(cells);
        m.nodes.push_back({std::cos(a), std::sin(a), 0.0});
    }
    for (std::size_t i = 0; i < cells; ++i)
        m.cells.push_back({0, static_cast<std::uint32_t>(i + 1), static_cast<std::uint32_t>(i + 2)});
    return m;
}

// The sums of every cell's table entries added on one thread in the tile
// colouring's order (colour, tile, cell).
std::vector<double> in_tile_order(Fixture& f, const TileColouring& tc) {
    // Starts from zero, so it can be called for one colouring after another on the same fixture.
    std::fill(f.k.values.begin(), f.k.values.end(), 0.0);
    for (std::uint32_t t : tc.tiles)
        for (std::size_t i = tc.tile_start[t]; i < tc.tile_start[t + 1]; ++i) add_entries(f, tc.cells[i]);
    // Returns a copy; f.k.values still holds the sums, and callers must clear it before they run
    // the loop under test.
    return f.k.values;
}

}  // namespace

// A mesh and a tile size: cells == 0 selects the 1200-cell rectangle, any other value a fan of
// that many triangles. tile is the number of cells per tile.
struct TileCase {
    std::size_t cells, tile;
};

class TileColours : public ::testing::TestWithParam<TileCase> {};

TEST_P(TileColours, TilesOfAColourShareNoNodeAndHoldEveryCellOnce) {
    const TileCase tc = GetParam();
    const qor_mesh::Mesh mesh =
        tc.cells == 0 ? qor_mesh::rectangle(3.0, 1.0, 60, 20, qor_mesh::CellType::Quad4) : fan(tc.cells);
    const TileColouring col = TileColouring::of(mesh, tc.tile);
    // Rounded up, so a short last tile counts: 1200 cells in tiles of 128 make 10 tiles, the last
    // with 48 cells.
    const std::size_t n = mesh.cells.size(), n_tiles = (n + tc.tile - 1) / tc.tile;
    ASSERT_EQ(col.tile_start.size(), n_tiles + 1);
    ASSERT_EQ(col.cells.size(), n);
    for (std::size_t t = 0; t < n_tiles; ++t) {
        // Tiles are consecutive runs of cells in mesh order; the colouring reorders the tiles, not
        // the cells. Other tests rely on this when they get a tile from c / 64.
        EXPECT_EQ(col.tile_start[t], t * tc.tile);
        for (std::size_t i = col.tile_start[t]; i < col.tile_start[t + 1]; ++i) EXPECT_EQ(col.cells[i], i);
    }
    std::vector<int> seen(n_tiles, 0);
    for (std::size_t k = 0; k < col.colours(); ++k) {
        // The last colour alone may hold tiles that share nodes, and then serial_last says so; for
        // it the ownership check below is skipped.
        const bool serial = col.serial_last && k + 1 == col.colours();
        std::vector<int> owner(mesh.nodes.size(), -1);
        std::uint32_t previous = 0;
        for (std::size_t i = col.colour_start[k]; i < col.colour_start[k + 1]; ++i) {
            const std::uint32_t t = col.tiles[i];
            // The first tile of a colour has no predecessor to compare with, and it may be tile 0,
            // which is not greater than the initial value.
            if (i > col.colour_start[k]) {
                EXPECT_GT(t, previous);  // tile order within a colour
            }
            previous = t;
            ++seen[t];
            for (std::size_t j = col.tile_start[t]; j < col.tile_start[t + 1]; ++j)
                for (auto node : mesh.cells[col.cells[j]]) {
                    // Cells of one tile may share nodes, because one worker adds them in turn; a
                    // node owned by another tile of the same colour is the error.
                    if (!serial && owner[node] != -1) {
                        EXPECT_EQ(owner[node], int(t)) << "colour " << k;
                    }
                    owner[node] = int(t);
                }
        }
    }
    for (int s : seen) EXPECT_EQ(s, 1);
    // Of every two tiles that share a node, the later one in `tiles` waits
    // for the earlier: it is listed once after it and counted in before[].
    std::vector<std::set<std::size_t>> nodes_of(n_tiles);
    std::vector<std::size_t> place(n_tiles);
    // The inverse of col.tiles: where each tile stands in the order of adding.
    for (std::size_t i = 0; i < n_tiles; ++i) place[col.tiles[i]] = i;
    for (std::size_t t = 0; t < n_tiles; ++t)
        for (std::size_t j = col.tile_start[t]; j < col.tile_start[t + 1]; ++j)
            nodes_of[t].insert(mesh.cells[col.cells[j]].begin(), mesh.cells[col.cells[j]].end());
    for (std::size_t t = 0; t < n_tiles; ++t) {
        // A multiset, so that a tile listed twice in after differs from the expected single entry.
        std::multiset<std::size_t> want_after;
        std::uint32_t want_before = 0;
        // Compares every pair of tiles by their node sets, without using the colours. In the fan
        // of 70 all tiles meet at node 0, so the tile at place p has p tiles before it and 69 - p
        // after it.
        for (std::size_t u = 0; u < n_tiles; ++u) {
            if (u == t || std::none_of(nodes_of[u].begin(), nodes_of[u].end(),
                                       [&](std::size_t m) { return nodes_of[t].count(m) != 0; }))
                continue;
            if (place[u] > place[t])
                want_after.insert(u);
            else
                ++want_before;
        }
        EXPECT_EQ(col.before[t], want_before) << "tile " << t;
        EXPECT_EQ(std::multiset<std::size_t>(col.after.begin() + col.after_start[t],
                                             col.after.begin() + col.after_start[t + 1]),
                  want_after)
            << "tile " << t;
    }
    // The fan: 64 colours of one tile, the rest in the serial colour.
    if (tc.cells != 0) {
        EXPECT_TRUE(col.serial_last);
        // 70 one-cell tiles fill 64 colours with one tile each, and the remaining 6 go together
        // into colour number 65.
        EXPECT_EQ(col.colours(), 65u);
    } else {
        EXPECT_FALSE(col.serial_last);
        EXPECT_LE(col.colours(), 4u);
    }
}

// Tiles of 128 leave a short last tile, tiles of 50 divide the 1200 cells evenly into 24, and the
// fan forces the serial colour.
INSTANTIATE_TEST_SUITE_P(Meshes, TileColours,
                         ::testing::Values(TileCase{0, 128}, TileCase{0, 50}, TileCase{70, 1}));

class AddTilesWorkers : public ::testing::TestWithParam<std::size_t> {};

TEST_P(AddTilesWorkers, SumsAreThoseOfTheTileOrder) {
    Fixture f;
    // 64 cells per tile give 19 tiles, the last with 48 cells; 7 per tile give 172, the last with
    // 3, and so many more places where tiles meet.
    for (std::size_t tile : {std::size_t{64}, std::size_t{7}}) {
        const TileColouring col = TileColouring::of(f.mesh, tile);
        // Has to come before the clearing, as it computes the reference in f.k.values itself.
        const std::vector<double> want = in_tile_order(f, col);
        std::fill(f.k.values.begin(), f.k.values.end(), 0.0);
        std::vector<int> work(GetParam());
        std::vector<std::atomic<int>> seen(f.mesh.cells.size());
        add_tiles(col, f.mesh.cells.size(), work, [&](std::size_t c, int&) {
            ++seen[c];
            add_entries(f, c);
        });
        EXPECT_EQ(f.k.values, want) << "tile " << tile;
        for (const auto& s : seen) EXPECT_EQ(s.load(), 1);
    }
}

// Two failing cells of the first colour's last tile and one of a later
// colour below them: {bad_a, bad_b, later}.
std::array<std::size_t, 3> failing_cells(const TileColouring& col) {
    // The index just before the second colour's start is the first colour's last tile. The
    // colouring must have at least two colours, and this tile at least six cells for the offsets
    // below. A tile starting at cell 640 would give bad_a = 645 and bad_b = 643, so bad_b is the
    // lower one.
    const std::size_t t1 = col.tiles[col.colour_start[1] - 1];
    const std::size_t later = col.cells[col.tile_start[col.tiles[col.colour_start[1]]]];
    return {col.cells[col.tile_start[t1] + 5], col.cells[col.tile_start[t1] + 3], later};
}

// One-cell tiles of a fan share the centre node: past 64 colours one worker
// adds the rest, and `loop` must give the sums of the tile order bit for bit.
template <class Loop>
void expect_tile_order_on_a_fan(std::size_t workers, Loop loop) {
    // 200 one-cell tiles: 64 of them get a colour each and 136 end up in the serial colour, where
    // the order within the colour decides the rounding.
    const qor_mesh::Mesh mesh = fan(200);
    // With no dof fixed every position is real, so the add below needs no test for markers. Its 36
    // entries are 6 by 6, from three nodes with two dofs each.
    const std::vector<char> fixed(mesh.nodes.size() * 2, 0);
    qor_linalg::CsrMatrix k = dof_pattern(mesh, 2, [](std::size_t) { return false; }, true);
    const CellPositions pos(mesh, 2, k, fixed);
    const TileColouring col = TileColouring::of(mesh, 1);
    // ASSERT macros return from the enclosing function, so this helper has to return void.
    ASSERT_TRUE(col.serial_last);
    auto add = [&](std::size_t c) {
        const std::uint32_t* p = pos.of(c);
        for (std::size_t a = 0; a < 36; ++a) k.values[p[a]] += entry(c, a / 6, a % 6);
    };
    // Each tile holds a single cell, so tile_start[t] already names it and no inner loop is
    // needed.
    for (std::uint32_t t : col.tiles) add(col.cells[col.tile_start[t]]);
    const std::vector<double> want = k.values;
    std::fill(k.values.begin(), k.values.end(), 0.0);
    std::vector<int> work(workers);
    loop(col, mesh.cells.size(), work, [&](std::size_t c, int&) { add(c); });
    EXPECT_EQ(k.values, want);
}

TEST_P(AddTilesWorkers, ASerialColourKeepsTheTileOrder) {
    // The generic lambda wraps the loop so that the same helper can test add_tiles and
    // add_ready_tiles.
    expect_tile_order_on_a_fan(GetParam(), [](auto&&... a) { add_tiles(a...); });
}

TEST_P(AddTilesWorkers, LowestFailingCellOfTheColourEndsTheLoop) {
    Fixture f;
    const TileColouring col = TileColouring::of(f.mesh, 64);
    ASSERT_GE(col.colours(), 2u);
    const auto [bad_a, bad_b, later] = failing_cells(col);
    // Makes the case meaningful: the second colour holds a failing cell below both failures of the
    // first. If the loop went on to that colour, this lower cell could be the one reported.
    ASSERT_LT(later, bad_b);
    std::vector<int> work(GetParam());
    std::atomic<bool> later_colour{false};
    try {
        add_tiles(col, f.mesh.cells.size(), work, [&](std::size_t c, int&) {
            // Tile t starts at cell 64 t, so c / 64 is the tile of c; the flag is set when that
            // tile stands anywhere after the first colour.
            for (std::size_t i = col.colour_start[1]; i < col.tiles.size(); ++i)
                if (col.tiles[i] == c / 64) later_colour = true;
            if (c == bad_a || c == bad_b || c == later) throw std::runtime_error("cell " + std::to_string(c));
        });
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "cell " + std::to_string(std::min(bad_a, bad_b)));
    }
    EXPECT_FALSE(later_colour.load());  // no tile of the next colour is started
}

INSTANTIATE_TEST_SUITE_P(Counts, AddTilesWorkers, ::testing::Values(std::size_t{1}, std::size_t{4}));

TEST(CellAssembly, KeptPairOffsetsAreThoseOfEachCell) {
    Fixture f;
    // Whole prescribed nodes too, so that node columns drop out of rows.
    for (std::size_t n = 0; n < f.mesh.nodes.size(); n += 5)
        if (f.mesh.nodes[n][1] == 0.0) f.fixed[2 * n] = f.fixed[2 * n + 1] = 1;
    // k must match the widened fixed list; kept and np are both built from this new pattern.
    f.k = dof_pattern(f.mesh, 2, [&](std::size_t j) { return f.fixed[j] != 0; }, true);
    const CellPairPositions kept(f.mesh, 2, f.k, f.fixed);
    ASSERT_EQ(kept.cell_nodes(), 4u);
    NodePairPositions np;
    std::size_t free_cells = 0;
    for (std::size_t c = 0; c < f.mesh.cells.size(); ++c) {
        np.find(f.mesh, c, 2, f.k, f.fixed);
        EXPECT_EQ(kept.all_free(c), np.all_free) << "cell " << c;
        free_cells += np.all_free;
        for (std::size_t a = 0; a < 4; ++a) {
            // A node with both rows fixed has no entries to place, so its offsets are not
            // compared.
            if (np.row[2 * a] == CellPositions::kFixedRow && np.row[2 * a + 1] == CellPositions::kFixedRow) continue;
            for (std::size_t b = 0; b < 4; ++b) {
                if (np.rank[2 * b] == CellPositions::kFixedColumn && np.rank[2 * b + 1] == CellPositions::kFixedColumn)
                    continue;  // the offset of a node without free columns is unused
                EXPECT_EQ(kept.of(c)[a * 4 + b], np.pair[a * 4 + b]) << "cell " << c;
            }
        }
    }
    // Both kinds of cell must occur, otherwise the comparison of all_free would have tested one
    // answer only.
    EXPECT_GT(free_cells, 0u);
    EXPECT_LT(free_cells, f.mesh.cells.size());
}

TEST(CellAssembly, FreeCellsAddThroughKeptOffsetsWhereFindPutsThem) {
    Fixture f;
    const CellPairPositions kept(f.mesh, 2, f.k, f.fixed);
    std::vector<double> want(f.k.nnz(), 0.0), got(f.k.nnz(), 0.0);
    SmallMatrix ke;
    std::size_t added = 0;
    for (std::size_t c = 0; c < f.mesh.cells.size(); ++c) {
        // The add below takes offsets and row starts but no list of fixed dofs, so it is used for
        // cells without any.
        if (!kept.all_free(c)) continue;
        ke.assign(8, 8);
        for (std::size_t a = 0; a < 8; ++a)
            for (std::size_t b = 0; b < 8; ++b) ke(a, b) = entry(c, a, b);
        // Called on the same array as the add; the exact comparison at the end also shows that it
        // changes no value.
        prefetch_free_cell<2>(got.data(), f.k.row_ptr.data(), f.mesh.cells[c], kept.of(c));
        add_free_cell<2>(got.data(), f.k.row_ptr.data(), f.mesh.cells[c], kept.of(c), ke);
        const std::uint32_t* p = f.pos.of(c);
        // No marker test here, since all dofs of the cell are free and each position is real.
        for (std::size_t a = 0; a < 64; ++a) want[p[a]] += ke(a / 8, a % 8);
        ++added;
    }
    EXPECT_GT(added, 0u);
    // Both arrays receive the same stored entries in cell order on one thread, so they must agree
    // exactly.
    EXPECT_EQ(got, want);
}

// A stop request that is always on ends `loop` with Interrupted before every
// cell of the fixture is added.
template <class Loop>
void expect_stop_request_ends(std::size_t workers, Loop loop) {
    Fixture f;
    qor::set_interrupt_hook(always_stop);
    std::vector<int> work(workers);
    std::atomic<std::size_t> added{0};
    bool interrupted = false;
    {
        qor::InterruptScope armed;
        try {
            // 16 cells per tile make 75 tiles. At 1 ms per cell even one worker needs over a
            // second, so the request arrives long before the mesh is done.
            loop(TileColouring::of(f.mesh, 16), f.mesh.cells.size(), work, [&](std::size_t, int&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                ++added;
            });
        } catch (const qor::Interrupted&) {
            interrupted = true;
        }
    }
    qor::set_interrupt_hook(nullptr);
    EXPECT_TRUE(interrupted);
    // Some cells may have been added before the loop stopped, so the check asks for fewer than all
    // and not for none.
    EXPECT_LT(added.load(), f.mesh.cells.size());
}

TEST_P(AddTilesWorkers, AStopRequestEndsTheLoopBeforeEveryCellIsAdded) {
    expect_stop_request_ends(GetParam(), [](auto&&... a) { add_tiles(a...); });
}

class TileOrder : public ::testing::TestWithParam<TileCase> {};

TEST_P(TileOrder, EveryTwoTilesOnANodeAreOrderedAsInTheTileList) {
    // Each pair of tiles that share a node: the later one in `tiles` is
    // listed after the earlier one, once; before counts those lists.
    const TileCase tc = GetParam();
    const qor_mesh::Mesh mesh =
        tc.cells == 0 ? qor_mesh::rectangle(3.0, 1.0, 60, 20, qor_mesh::CellType::Quad4) : fan(tc.cells);
    const TileColouring col = TileColouring::of(mesh, tc.tile);
    const std::size_t n_tiles = col.tiles.size();
    ASSERT_EQ(col.before.size(), n_tiles);
    ASSERT_EQ(col.after_start.size(), n_tiles + 1);
    std::vector<std::size_t> position(n_tiles);
    for (std::size_t i = 0; i < n_tiles; ++i) position[col.tiles[i]] = i;
    std::vector<std::vector<char>> shares(n_tiles, std::vector<char>(n_tiles, 0));
    // The tiles that touch each node. A tile with several cells on a node appears several times,
    // which merely sets the same flag in shares again.
    std::vector<std::vector<std::uint32_t>> on(mesh.nodes.size());
    for (std::size_t t = 0; t < n_tiles; ++t)
        for (std::size_t i = col.tile_start[t]; i < col.tile_start[t + 1]; ++i)
            for (auto n : mesh.cells[col.cells[i]]) on[n].push_back(static_cast<std::uint32_t>(t));
    for (const auto& tiles : on)
        for (auto a : tiles)
            for (auto b : tiles)
                if (a != b) shares[a][b] = 1;
    // Counts and not flags, so that a pair listed twice gives 2 and fails against the expected 1.
    std::vector<std::vector<int>> listed(n_tiles, std::vector<int>(n_tiles, 0));
    // Recounted from the after lists, which ties the two arrays together: a tile whose count is
    // too high would wait for ever, one too low would start early.
    std::vector<std::uint32_t> before(n_tiles, 0);
    for (std::size_t t = 0; t < n_tiles; ++t)
        for (std::size_t e = col.after_start[t]; e < col.after_start[t + 1]; ++e) {
            ++listed[t][col.after[e]];
            ++before[col.after[e]];
        }
    std::size_t pairs = 0;
    for (std::size_t a = 0; a < n_tiles; ++a)
        for (std::size_t b = 0; b < n_tiles; ++b) {
            const int want = shares[a][b] && position[a] < position[b] ? 1 : 0;
            EXPECT_EQ(listed[a][b], want) << "tiles " << a << ", " << b;
            pairs += want;
        }
    // Guards against an empty check: without a pair of neighbouring tiles the comparisons above
    // would hold trivially.
    EXPECT_GT(pairs, 0u);
    EXPECT_EQ(col.before, before);
}

INSTANTIATE_TEST_SUITE_P(Meshes, TileOrder, ::testing::Values(TileCase{0, 128}, TileCase{0, 7}, TileCase{70, 1}));

class AddReadyTilesWorkers : public ::testing::TestWithParam<std::size_t> {};

TEST_P(AddReadyTilesWorkers, SumsAreThoseOfTheTileOrderWhileLaterColoursGoOn) {
    // The first tile waits until the other workers have added a cell of a
    // later colour (a loop that waits for each colour to end would not go
    // on: the wait gives up after seconds), and every entry still gets its
    // cells in the tile order.
    Fixture f;
    for (std::size_t tile : {std::size_t{64}, std::size_t{7}}) {
        const TileColouring col = TileColouring::of(f.mesh, tile);
        ASSERT_GE(col.colours(), 2u);
        const std::vector<double> want = in_tile_order(f, col);
        std::fill(f.k.values.begin(), f.k.values.end(), 0.0);
        // The colour of each cell, so that the callback can tell from c alone whether it belongs
        // to a later colour.
        std::vector<std::size_t> colour_of(f.mesh.cells.size());
        for (std::size_t k = 0; k < col.colours(); ++k)
            for (std::size_t i = col.colour_start[k]; i < col.colour_start[k + 1]; ++i)
                for (std::size_t j = col.tile_start[col.tiles[i]]; j < col.tile_start[col.tiles[i] + 1]; ++j)
                    colour_of[col.cells[j]] = k;
        const std::size_t slow = col.cells[col.tile_start[col.tiles[0]]];
        std::vector<int> work(GetParam());
        // With a single worker nobody could add another cell while the first tile waits, so the
        // wait and its check are left out.
        const bool parallel = std::min<std::size_t>(qor_linalg::par::n_threads(), work.size()) > 1;
        std::vector<std::atomic<int>> seen(f.mesh.cells.size());
        std::atomic<bool> slow_done{false}, later_meanwhile{false};
        add_ready_tiles(col, f.mesh.cells.size(), work, [&](std::size_t c, int&) {
            ++seen[c];
            // The wait comes before this cell's own add. Tiles that share a node with the first
            // tile must hold back meanwhile, and a tile of a later colour that does not depend on
            // it can still go ahead and set the flag.
            if (c == slow && parallel) {
                const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (!later_meanwhile && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
                // Set once the wait is over, so later_meanwhile can become true only while the
                // first cell is still held up.
                slow_done = true;
            } else if (colour_of[c] >= 1 && !slow_done) {
                later_meanwhile = true;
            }
            add_entries(f, c);
        });
        EXPECT_EQ(f.k.values, want) << "tile " << tile;
        for (const auto& s : seen) EXPECT_EQ(s.load(), 1);
        if (parallel) {
            EXPECT_TRUE(later_meanwhile.load()) << "tile " << tile;
        }
    }
}

TEST_P(AddReadyTilesWorkers, ASerialColourKeepsTheTileOrder) {
    expect_tile_order_on_a_fan(GetParam(), [](auto&&... a) { add_ready_tiles(a...); });
}

TEST_P(AddReadyTilesWorkers, EveryCellRunsAndTheMeshsLowestFailingCellIsThrown) {
    Fixture f;
    const TileColouring col = TileColouring::of(f.mesh, 64);
    ASSERT_GE(col.colours(), 2u);
    const auto [bad_a, bad_b, later] = failing_cells(col);
    // Since bad_b lies two cells below bad_a, this makes later the lowest failing cell of the
    // whole mesh.
    ASSERT_LT(later, bad_b);
    std::vector<int> work(GetParam());
    std::vector<std::atomic<int>> seen(f.mesh.cells.size());
    try {
        add_ready_tiles(col, f.mesh.cells.size(), work, [&](std::size_t c, int&) {
            ++seen[c];
            if (c == bad_a || c == bad_b || c == later) throw std::runtime_error("cell " + std::to_string(c));
        });
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        // Unlike add_tiles, which stops after the failing colour, this loop goes on, so the lower
        // cell of the second colour is reached and reported.
        EXPECT_EQ(std::string(e.what()), "cell " + std::to_string(later));
    }
    // A failing cell holds up nothing: the rest of its tile and the tiles waiting for it still
    // run, each cell once.
    for (const auto& s : seen) EXPECT_EQ(s.load(), 1);
}

TEST_P(AddReadyTilesWorkers, AStopRequestEndsTheLoopBeforeEveryCellIsAdded) {
    expect_stop_request_ends(GetParam(), [](auto&&... a) { add_ready_tiles(a...); });
}

INSTANTIATE_TEST_SUITE_P(Counts, AddReadyTilesWorkers, ::testing::Values(std::size_t{1}, std::size_t{4}));

/*
 * Prepares what element assembly needs: where each entry of a cell matrix lands in a CSR matrix,
 * and an order of cells or tiles in which those sharing a node are kept apart. The position code
 * numbers dofs as node * d + component, and relies on columns being sorted within a row and on
 * free dofs having their entries in the pattern. Positions are stored either one per matrix entry,
 * or as a row start, a node-pair offset and a rank that add up to the same place. The colourings
 * are greedy, with 64 colours tracked as bits of one word per node and a serial group for what
 * finds no free colour.
 */
#include "qor_mech/cell_assembly.hpp"

#include "qor_linalg/tuning.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace qor_mech {

// Components of a node stay together, so entry j * d + k belongs to corner j. With d = 3, a cell
// on nodes 4 and 7 gives 12, 13, 14, 21, 22, 23. g is resized here, which lets callers reuse one
// buffer for many cells.
void cell_dof_list(const qor_mesh::Mesh& mesh, std::size_t cell, unsigned d, std::vector<std::size_t>& g) {
    const auto& nodes = mesh.cells[cell];
    g.resize(nodes.size() * d);
    for (std::size_t j = 0; j < nodes.size(); ++j)
        for (unsigned k = 0; k < d; ++k) g[j * d + k] = static_cast<std::size_t>(nodes[j]) * d + k;
}

// Writes n * n positions in row-major order, n being the cell's dof count, so out must have room
// for them. Positions index the whole col_idx array, not the row.
void CellPositions::find(const qor_mesh::Mesh& mesh, std::size_t cell, unsigned d, const qor_linalg::CsrMatrix& k,
                         const std::vector<char>& fixed, std::vector<std::size_t>& g, std::uint32_t* out) {
    cell_dof_list(mesh, cell, d, g);
    const std::size_t n = g.size();
    const qor_linalg::ColIndex* cols = k.col_idx.data();
    // Rows of prescribed dofs are skipped below, so they keep this marker.
    std::fill(out, out + n * n, kFixedRow);
    for (std::size_t a = 0; a < n; ++a) {
        const std::size_t i = g[a];
        QOR_CHECK(i < k.nrows, "index out of range: dof " + std::to_string(i));
        if (fixed[i]) continue;
        const qor_linalg::ColIndex* row_begin = cols + k.row_ptr[i];
        const qor_linalg::ColIndex* row_end = cols + k.row_ptr[i + 1];
        // The free components of one node are consecutive columns of the
        // row: one binary search per node, then a walk.
        for (std::size_t b0 = 0; b0 < n; b0 += d) {
            // g[b0] may itself be prescribed and absent from the row; lower_bound then stops at
            // the next larger column, which is still a valid start for the walk.
            const qor_linalg::ColIndex* p = std::lower_bound(row_begin, row_end, g[b0]);
            for (std::size_t b = b0; b < b0 + d; ++b) {
                const std::size_t jj = g[b];
                // Tested before the search because a prescribed column need not be in the pattern,
                // and the check below would reject it.
                if (fixed[jj]) {
                    out[a * n + b] = kFixedColumn;
                    continue;
                }
                while (p != row_end && *p < jj) ++p;
                QOR_CHECK(p != row_end && *p == jj, "element entry lies in the pattern");
                out[a * n + b] = static_cast<std::uint32_t>(p - cols);
            }
        }
    }
}

// Computes the positions of all cells up front, cell c owning the n_ * n_ entries from c * n_ * n_
// on. An empty mesh gives n_ = 0 and no positions.
CellPositions::CellPositions(const qor_mesh::Mesh& mesh, unsigned d, const qor_linalg::CsrMatrix& k,
                             const std::vector<char>& fixed) {
    const std::size_t ncells = mesh.cells.size();
    n_ = ncells == 0 ? 0 : mesh.cells[0].size() * d;
    // Must come before the fill: find indexes fixed by row and narrows positions to 32 bits, and
    // both rest on this check.
    check(k, fixed);
    pos_.assign(ncells * n_ * n_, kFixedRow);
    std::vector<std::vector<std::size_t>> scratch(qor_linalg::par::n_threads());
    // Capped at the number of scratch buffers, since part j works in scratch[j]; a small mesh gets
    // fewer parts.
    const std::size_t parts = std::min<std::size_t>(scratch.size(), ncells / qor_linalg::tuning::kPositionCellsPerPart);
    const auto rs = qor_linalg::par::ranges(ncells, parts);
    // Parts share no output: each writes only the slices of its own cells, so no locking is
    // needed.
    auto fill = [&](std::size_t j) {
        for (std::size_t c = rs[j].first; c < rs[j].second; ++c) {
            // The slices have one fixed size, so a cell with more nodes would write into its
            // neighbour's slice.
            QOR_CHECK(mesh.cells[c].size() * d == n_, "every cell has the first cell's node count");
            find(mesh, c, d, k, fixed, scratch[j], pos_.data() + c * n_ * n_);
        }
    };
    if (rs.size() <= 1) {
        if (!rs.empty()) fill(0);
    } else {
        qor_linalg::par::run_workers(rs.size(), fill, "a scoped thread panicked");
    }
}

// Splits a position into three terms: entry (a, p), (b, q) lies at row[a * d + p] + pair[a * nn +
// b] + rank[b * d + q] when both dofs are free. This holds because the free rows of one node have
// the same columns, so an offset found in the first free row serves the others. If node b has dofs
// 21, 22, 23 and 22 is prescribed, the ranks are 0, kFixedColumn, 1.
void NodePairPositions::find(const qor_mesh::Mesh& mesh, std::size_t cell, unsigned d,
                             const qor_linalg::CsrMatrix& k, const std::vector<char>& fixed) {
    cell_dof_list(mesh, cell, d, g);
    const std::size_t nn = mesh.cells[cell].size();
    row.assign(nn * d, CellPositions::kFixedRow);
    pair.resize(nn * nn);
    rank.assign(nn * d, CellPositions::kFixedColumn);
    first_free_.assign(nn, SIZE_MAX);  // each node's first free dof
    std::vector<std::size_t>& first_free = first_free_;
    all_free = true;
    for (std::size_t b = 0; b < nn; ++b) {
        std::uint32_t r = 0;
        for (unsigned q = 0; q < d; ++q) {
            const std::size_t j = g[b * d + q];
            QOR_CHECK(j < k.nrows, "index out of range: dof " + std::to_string(j));
            if (fixed[j]) {
                all_free = false;
                continue;
            }
            // SIZE_MAX stands for "no free dof yet", so only the first free component is recorded;
            // r counts just the free ones.
            if (first_free[b] == SIZE_MAX) first_free[b] = j;
            rank[b * d + q] = r++;
        }
    }
    // The nodes with free dofs by first free dof: each row is then walked
    // once, from column to column of the cell.
    order_.clear();
    // Insertion sort of the corners. First free dofs 30, 6, 12 for corners 0, 1, 2 give the order
    // 1, 2, 0.
    for (std::size_t b = 0; b < nn; ++b) {
        if (first_free[b] == SIZE_MAX) continue;
        std::size_t at = order_.size();
        order_.push_back(b);
        for (; at > 0 && first_free[order_[at - 1]] > first_free[b]; --at) order_[at] = order_[at - 1];
        order_[at] = b;
    }
    const qor_linalg::ColIndex* cols = k.col_idx.data();
    for (std::size_t a = 0; a < nn; ++a) {
        std::uint32_t* pa = pair.data() + a * nn;
        // No row of this node is assembled: its entries in row keep kFixedRow, and the zeros are
        // only filler.
        if (first_free[a] == SIZE_MAX) {
            std::fill_n(pa, nn, 0);
            continue;
        }
        // order_ leaves these corners out, and resize keeps values from the previous cell, so they
        // are cleared here.
        for (std::size_t b = 0; b < nn; ++b)
            if (first_free[b] == SIZE_MAX) pa[b] = 0;
        for (unsigned p = 0; p < d; ++p)
            if (!fixed[g[a * d + p]]) row[a * d + p] = static_cast<std::uint32_t>(k.row_ptr[g[a * d + p]]);
        const std::size_t r = first_free[a];
        const qor_linalg::ColIndex* row_begin = cols + k.row_ptr[r];
        const qor_linalg::ColIndex* row_end = cols + k.row_ptr[r + 1];
        const qor_linalg::ColIndex* p = row_begin;
        // p is not reset between corners, which is why order_ must be ascending. With d = 3 and
        // columns 3, 4, 5, 9, 10, 11, 15, looking for 9 jumps once, as p[3] is 9, and stops there,
        // as the next p[3] is 15.
        for (std::size_t b : order_) {
            // Whole nodes skipped d columns at a time while the column d
            // ahead does not pass the one sought (every column skipped lies
            // below it), then one by one.
            const std::size_t want = first_free[b];
            while (row_end - p > std::ptrdiff_t(d) && p[d] <= want) p += d;
            while (p != row_end && *p < want) ++p;
            QOR_CHECK(p != row_end && *p == want, "element entry lies in the pattern");
            // Relative to the row start, unlike the absolute positions of CellPositions, so that
            // it can be added to the start of any free row of node a.
            pa[b] = static_cast<std::uint32_t>(p - row_begin);
        }
    }
}

// Finds the same node-pair offsets as NodePairPositions, but for all cells and by node: a node's
// first free row is walked once, however many cells meet there.
CellPairPositions::CellPairPositions(const qor_mesh::Mesh& mesh, unsigned d, const qor_linalg::CsrMatrix& k,
                                     const std::vector<char>& fixed) {
    const std::size_t ncells = mesh.cells.size(), nnodes = mesh.nodes.size();
    nn_ = ncells == 0 ? 0 : mesh.cells[0].size();
    CellPositions::check(k, fixed);
    // Together with check, this gives fixed exactly d flags per node, which the indexing below
    // relies on.
    QOR_CHECK(k.nrows == nnodes * d, "the pattern has d rows per node");
    // Each node's first free dof, and the (cell, corner) places of every node.
    std::vector<std::size_t> first_free(nnodes, SIZE_MAX), start(nnodes + 1, 0);
    // Components are visited from last to first, so the lowest free one is the value that remains.
    for (std::size_t i = 0; i < nnodes; ++i)
        for (unsigned q = d; q-- > 0;)
            if (!fixed[i * d + q]) first_free[i] = i * d + q;
    // Counts go one slot up, so the running sum below turns start[i] into the beginning of node
    // i's list.
    for (const auto& cell : mesh.cells) {
        QOR_CHECK(cell.size() == nn_, "every cell has the first cell's node count");
        for (auto n : cell) {
            QOR_CHECK(n < nnodes, "index out of range: node " + std::to_string(n));
            ++start[n + 1];
        }
    }
    for (std::size_t i = 0; i < nnodes; ++i) start[i + 1] += start[i];
    std::vector<std::size_t> places(start[nnodes]);
    {
        // A separate set of cursors, because start is still needed to delimit the lists. A place
        // is cell * nn_ + corner: with nn_ = 4, corner 2 of cell 5 is 22, 22 / 4 gives back the
        // cell, and its offsets begin at 22 * 4 = 88.
        std::vector<std::size_t> at(start.begin(), start.end() - 1);
        for (std::size_t c = 0; c < ncells; ++c)
            for (std::size_t a = 0; a < nn_; ++a) places[at[mesh.cells[c][a]]++] = c * nn_ + a;
    }
    pair_.resize(ncells * nn_ * nn_);
    all_free_.resize(ncells);
    // Node by node on the workers: its row walked once (it stays in the
    // cache), the offsets of every cell's nodes found in it. Each (cell,
    // corner) row of offsets is written by the corner's node alone.
    const qor_linalg::ColIndex* cols = k.col_idx.data();
    const std::size_t parts = std::max<std::size_t>(
        1, std::min<std::size_t>(qor_linalg::par::n_threads(), nnodes / qor_linalg::tuning::kPositionCellsPerPart));
    const auto rs = qor_linalg::par::ranges(nnodes, parts);
    const auto cs = qor_linalg::par::ranges(ncells, parts);
    // Part j does two independent jobs: the offsets for its range of nodes, then the all-free
    // flags for its range of cells.
    auto fill = [&](std::size_t j) {
        // offset[m]: where node m's first free column lies in the row of
        // node seen[m] (the last one walked there).
        std::vector<std::uint32_t> offset(nnodes, 0);
        // Stamping with the row's node saves clearing offset between nodes; an entry counts only
        // while seen[m] equals the current i.
        std::vector<std::size_t> seen(nnodes, SIZE_MAX);
        // Gives col / d in each branch; a constant divisor is cheaper than one known only at run
        // time, and this runs for each column walked.
        auto node_of = [d](std::size_t col) { return d == 3 ? col / 3 : d == 2 ? col / 2 : d == 1 ? col : col / d; };
        for (std::size_t i = rs[j].first; i < rs[j].second; ++i) {
            const std::size_t r = first_free[i];
            if (r == SIZE_MAX) {
                for (std::size_t e = start[i]; e < start[i + 1]; ++e)
                    std::fill_n(pair_.data() + places[e] * nn_, nn_, 0u);
                continue;
            }
            const std::size_t row_begin = k.row_ptr[r], row_end = k.row_ptr[r + 1];
            for (std::size_t p = row_begin; p < row_end; ++p) {
                const std::size_t col = cols[p], m = node_of(col);
                // Only the column that opens a node's free group is recorded; its other columns
                // follow from the rank.
                if (first_free[m] == col) {
                    offset[m] = static_cast<std::uint32_t>(p - row_begin);
                    seen[m] = i;
                }
            }
            for (std::size_t e = start[i]; e < start[i + 1]; ++e) {
                const auto& nodes = mesh.cells[places[e] / nn_];
                std::uint32_t* out = pair_.data() + places[e] * nn_;
                for (std::size_t b = 0; b < nn_; ++b) {
                    const std::size_t m = nodes[b];
                    if (first_free[m] == SIZE_MAX) {
                        out[b] = 0;
                        continue;
                    }
                    // A different stamp means that node m has no column in this row, and offset[m]
                    // would be left over from another row.
                    QOR_CHECK(seen[m] == i, "element entry lies in the pattern");
                    out[b] = offset[m];
                }
            }
        }
        for (std::size_t c = cs[j].first; c < cs[j].second; ++c) {
            bool free = true;
            for (auto n : mesh.cells[c])
                for (unsigned q = 0; q < d; ++q) free = free && !fixed[std::size_t{n} * d + q];
            all_free_[c] = free ? 1 : 0;
        }
    };
    if (rs.size() == 1)
        fill(0);
    else if (rs.size() > 1)
        qor_linalg::par::run_workers(rs.size(), fill, "a scoped thread panicked");
}

// Colours the cells block by block, giving each the lowest colour not yet on its nodes. Cells of
// one colour in a block share no node; those in a serial group may. Block b owns the groups
// block_group[b] up to block_group[b + 1], and group_start delimits them within cells.
CellColouring CellColouring::of(const qor_mesh::Mesh& mesh) {
    constexpr std::size_t kBlock = qor_linalg::tuning::kAssemblyBlock;
    constexpr unsigned kColours = 64;
    const std::size_t n_cells = mesh.cells.size();
    QOR_CHECK(n_cells < UINT32_MAX, "too many cells for 32-bit cell numbers");
    CellColouring out;
    out.cells.reserve(n_cells);
    std::vector<std::uint64_t> used(mesh.nodes.size(), 0);  // colours on each node, this block
    std::vector<unsigned char> colour(std::min(kBlock, n_cells));
    for (std::size_t block = 0; block < n_cells; block += kBlock) {
        const std::size_t len = std::min(kBlock, n_cells - block);
        for (std::size_t i = 0; i < len; ++i) {
            // The union of the colours on the cell's nodes. Nodes with bits 011 and 001 give 011,
            // so the cell takes colour 2.
            std::uint64_t taken = 0;
            for (auto n : mesh.cells[block + i]) taken |= used[n];
            unsigned c = 0;
            while (c < kColours && (taken >> c) & 1u) ++c;
            colour[i] = static_cast<unsigned char>(c);  // kColours: the serial group
            // A serial cell sets no bit: 64 is outside the mask, and its group promises nothing
            // about shared nodes.
            if (c < kColours)
                for (auto n : mesh.cells[block + i]) used[n] |= std::uint64_t{1} << c;
        }
        out.block_group.push_back(out.group_start.size());
        // The cells of the block by colour, in cell order within a colour.
        std::size_t count[kColours + 2] = {};
        // Counting sort with one slot more than the 65 groups. Colours 0, 1, 0 count as 2 and 1,
        // the groups start at 0 and 2, and the cells come out as 0, 2, 1.
        for (std::size_t i = 0; i < len; ++i) ++count[colour[i] + 1];
        const std::size_t base = out.cells.size();
        for (unsigned c = 0; c <= kColours; ++c) {
            // At this point count[c] is already a start but count[c + 1] is still a plain count,
            // so the test for an empty colour must precede the addition.
            if (count[c + 1] != 0) {
                out.group_start.push_back(base + count[c]);
                out.serial.push_back(c == kColours ? 1 : 0);
            }
            count[c + 1] += count[c];
        }
        out.cells.resize(base + len);
        for (std::size_t i = 0; i < len; ++i) out.cells[base + count[colour[i]]++] = static_cast<std::uint32_t>(block + i);
        // Colours restart in each block. Clearing just the nodes touched keeps the cost in line
        // with the block, not the mesh.
        for (std::size_t i = 0; i < len; ++i)
            for (auto n : mesh.cells[block + i]) used[n] = 0;
    }
    // Closing entries, so that the last block and the last group also have an end.
    out.block_group.push_back(out.group_start.size());
    out.group_start.push_back(out.cells.size());
    return out;
}

// Cuts the cells into runs of consecutive numbers, the last one possibly shorter: 10 cells in
// tiles of 4 give 3 tiles with starts 0, 4, 8, 10.
TileColouring TileColouring::of(const qor_mesh::Mesh& mesh, std::size_t tile) {
    QOR_CHECK(tile > 0, "a tile holds one cell at least");
    const std::size_t n_cells = mesh.cells.size();
    QOR_CHECK(n_cells < UINT32_MAX, "too many cells for 32-bit cell numbers");
    TileColouring out;
    const std::size_t n_tiles = (n_cells + tile - 1) / tile;
    QOR_CHECK(n_tiles < UINT32_MAX, "too many tiles for 32-bit tile numbers");
    out.cells.resize(n_cells);
    for (std::size_t c = 0; c < n_cells; ++c) out.cells[c] = static_cast<std::uint32_t>(c);
    for (std::size_t t = 0; t <= n_tiles; ++t) out.tile_start.push_back(std::min(n_cells, t * tile));
    out.colour_tiles(mesh);
    return out;
}

// Needs cells and tile_start filled in. Colours the tiles greedily and also records which tiles
// share a node, from which it builds a dependency graph: after lists a tile's successors, before
// counts its predecessors.
void TileColouring::colour_tiles(const qor_mesh::Mesh& mesh) {
    constexpr unsigned kColours = 64;
    TileColouring& out = *this;
    const std::size_t n_tiles = out.tile_start.size() - 1, n_nodes = mesh.nodes.size();
    // Per node, mapped fresh (huge pages where the system allows them): the
    // colours of the tiles on it so far, and its list of those tiles
    // (first[node], then pool_next through the pool, the latest first).
    std::vector<std::uint64_t> used;
    qor_linalg::par::fresh_array(used, n_nodes);
    std::vector<std::uint32_t> first;
    qor_linalg::par::reserve_fresh(first, n_nodes);
    first.assign(n_nodes, UINT32_MAX);
    std::vector<unsigned char> colour(n_tiles);
    std::vector<std::uint32_t> near(n_tiles, UINT32_MAX), pool_tile, pool_next, nodes;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;  // (earlier tile, later tile)
    // A tile's entries are its distinct nodes: at most its cells' corners
    // (the room grows past a cell larger than the first), of which only the
    // part used is ever mapped.
    const std::size_t corners = out.cells.size() * (mesh.cells.empty() ? 0 : mesh.cells[0].size());
    pool_tile.reserve(corners);
    pool_next.reserve(corners);
    pairs.reserve(16 * n_tiles);
    for (std::size_t t = 0; t < n_tiles; ++t) {
        const auto tile = static_cast<std::uint32_t>(t);
        nodes.clear();
        std::uint64_t taken = 0;
        for (std::size_t i = out.tile_start[t]; i < out.tile_start[t + 1]; ++i)
            for (auto n : mesh.cells[out.cells[i]]) {
                const std::uint32_t head = first[n];
                // New entries go to the front of a node's list, so looking at the head is enough
                // to tell whether this tile has been here.
                if (head != UINT32_MAX && pool_tile[head] == tile) continue;  // met in this tile
                for (std::uint32_t e = head; e != UINT32_MAX; e = pool_next[e]) {
                    const std::uint32_t u = pool_tile[e];
                    // Two tiles often share several nodes; the stamp makes each pair appear once,
                    // which the counts in before depend on.
                    if (near[u] == tile) continue;
                    near[u] = tile;
                    pairs.emplace_back(u, tile);
                }
                // UINT32_MAX marks the end of a list, so no pool index may reach it.
                QOR_CHECK(pool_tile.size() < UINT32_MAX, "too many tiles on the nodes for 32-bit lists");
                pool_tile.push_back(tile);
                pool_next.push_back(head);
                first[n] = static_cast<std::uint32_t>(pool_tile.size() - 1);
                nodes.push_back(static_cast<std::uint32_t>(n));
                taken |= used[n];
            }
        unsigned k = 0;
        while (k < kColours && (taken >> k) & 1u) ++k;
        colour[t] = static_cast<unsigned char>(k);  // kColours: the serial colour
        // Bits are set only once the whole tile has been seen, as its colour depends on all its
        // nodes.
        if (k < kColours)
            for (auto n : nodes) used[n] |= std::uint64_t{1} << k;
    }
    std::size_t count[kColours + 2] = {};
    for (std::size_t t = 0; t < n_tiles; ++t) ++count[colour[t] + 1];
    for (unsigned k = 0; k <= kColours; ++k) {
        if (count[k + 1] != 0) {
            out.colour_start.push_back(count[k]);
            // Overwritten at each colour in use, so it ends up true only if the last of them is
            // the serial one.
            out.serial_last = k == kColours;
        }
        count[k + 1] += count[k];
    }
    out.colour_start.push_back(n_tiles);
    out.tiles.resize(n_tiles);
    for (std::size_t t = 0; t < n_tiles; ++t) out.tiles[count[colour[t]]++] = static_cast<std::uint32_t>(t);
    // Of two tiles that share a node, the one of the lower colour comes first
    // in `tiles` (in the serial colour, the lower tile).
    out.before.assign(n_tiles, 0);
    out.after_start.assign(n_tiles + 1, 0);
    // Equal colours occur only between serial tiles; the pair then stays as stored, earlier tile
    // first. Edges thus run to a higher colour or a higher tile number, and the graph has no
    // cycle.
    auto ordered = [&](const std::pair<std::uint32_t, std::uint32_t>& p) {
        return colour[p.first] <= colour[p.second] ? p : std::make_pair(p.second, p.first);
    };
    for (const auto& p : pairs) ++out.after_start[ordered(p).first + 1];
    for (std::size_t t = 0; t < n_tiles; ++t) out.after_start[t + 1] += out.after_start[t];
    out.after.resize(pairs.size());
    std::vector<std::size_t> at(out.after_start.begin(), out.after_start.end() - 1);
    // With colours 0, 1, 0 and pairs (0, 1) and (1, 2), the edges are 0 to 1 and 2 to 1:
    // after_start is 0, 1, 1, 2 and before[1] is 2.
    for (const auto& p : pairs) {
        const auto [from, to] = ordered(p);
        out.after[at[from]++] = to;
        ++out.before[to];
    }
}

void CellPositions::check(const qor_linalg::CsrMatrix& k, const std::vector<char>& fixed) {
    // Staying below kFixedColumn keeps a real position from being mistaken for that marker.
    QOR_CHECK(k.nnz() < kFixedColumn, "the pattern has too many entries for 32-bit positions");
    QOR_CHECK(fixed.size() == k.nrows, "one prescribed flag per row");
}

}  // namespace qor_mech

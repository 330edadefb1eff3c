// Assembly of cell matrices straight into the values of a pattern matrix.
//
// CellPositions: for every cell of a single-type mesh and every entry (a, b)
// of its element matrix (dofs node-major, d per node), the index of that
// entry in the values of a dof_pattern matrix, found once per pattern on
// worker threads (4 bytes an entry, kept for patterns assembled many times;
// `find` gives one cell's for a single assembly): kFixedRow when the row dof is
// prescribed (not assembled) and kFixedColumn when only the column dof is
// (the coupling goes to the right-hand side). The pattern must hold every
// free-free pair of a cell, as dof_pattern makes it.
//
// assemble_cells: the cell loop of an assembly into a pattern, workers adding
// whole cell matrices by groups of cells that share no node (below).
#pragma once

#include "qor_linalg/csr_matrix.hpp"
#include "qor_linalg/error.hpp"
#include "qor_linalg/interrupt.hpp"
#include "qor_linalg/par.hpp"
#include "qor_linalg/tuning.hpp"
#include "qor_mech/cell_loop.hpp"
#include "qor_mesh/mesh.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace qor_mech {

class CellPositions {
public:
    static constexpr std::uint32_t kFixedRow = UINT32_MAX;
    static constexpr std::uint32_t kFixedColumn = UINT32_MAX - 1;

    CellPositions() = default;
    // fixed[dof] != 0 for a prescribed dof.
    CellPositions(const qor_mesh::Mesh& mesh, unsigned d, const qor_linalg::CsrMatrix& pattern,
                  const std::vector<char>& fixed);

    std::size_t cell_dofs() const { return n_; }
    const std::uint32_t* of(std::size_t cell) const { return pos_.data() + cell * n_ * n_; }

    // The positions of one cell into out (n x n for its n dofs; g receives
    // the dofs), for a pattern assembled once, where keeping them all would
    // only cost memory. check() first: the pattern's size and the flags.
    static void find(const qor_mesh::Mesh& mesh, std::size_t cell, unsigned d, const qor_linalg::CsrMatrix& k,
                     const std::vector<char>& fixed, std::vector<std::size_t>& g, std::uint32_t* out);
    static void check(const qor_linalg::CsrMatrix& k, const std::vector<char>& fixed);

private:
    std::size_t n_ = 0;
    std::vector<std::uint32_t> pos_;
};

// The positions of one cell by node pairs (n nodes: n*n pair offsets instead
// of (n d)^2 entry positions), for a dof_pattern matrix, where every free row
// of a node has the same columns: entry (a d + p, b d + q) of the element
// matrix lies at row[a d + p] + pair[a n + b] + rank[b d + q]; row is
// kFixedRow for a prescribed row and rank kFixedColumn for a prescribed
// column (the pair offset of a node without free columns is unused). g
// receives the cell's dofs; all_free tells that no dof of the cell is
// prescribed (every rank is then the component). Reused from cell to cell, it
// allocates only for a larger cell. Each row is walked once, from column to
// column of the cell (prefetch_cell_rows fetches them beforehand).
struct NodePairPositions {
    std::vector<std::uint32_t> row, pair, rank;
    std::vector<std::size_t> g;
    bool all_free = true;

    void find(const qor_mesh::Mesh& mesh, std::size_t cell, unsigned d, const qor_linalg::CsrMatrix& k,
              const std::vector<char>& fixed);

private:
    std::vector<std::size_t> first_free_, order_;
};

// The node-pair offsets of every cell (NodePairPositions' pair, n*n per
// cell of n nodes, 4 bytes each), found once per pattern on worker threads
// and kept for patterns assembled many times: entry (a d + p, b d + q) of a
// cell without prescribed dofs lies at row_ptr[node_a d + p] + pair[a n + b]
// + q. Cells with a prescribed dof are flagged (their ranks and rows come
// from NodePairPositions::find when they are added).
class CellPairPositions {
public:
    CellPairPositions() = default;
    CellPairPositions(const qor_mesh::Mesh& mesh, unsigned d, const qor_linalg::CsrMatrix& pattern,
                      const std::vector<char>& fixed);

    std::size_t cell_nodes() const { return nn_; }
    const std::uint32_t* of(std::size_t cell) const { return pair_.data() + cell * nn_ * nn_; }
    bool all_free(std::size_t cell) const { return all_free_[cell] != 0; }

private:
    std::size_t nn_ = 0;
    std::vector<std::uint32_t> pair_;
    std::vector<char> all_free_;
};

// Asks the processor to fetch the columns NodePairPositions::find reads for
// a cell (the first row of each of its nodes), so that they arrive while
// another cell is computed.
inline void prefetch_cell_rows(const qor_mesh::Mesh& mesh, std::size_t cell, unsigned d,
                               const qor_linalg::CsrMatrix& k) {
    const std::size_t* row_ptr = k.row_ptr.data();
    const qor_linalg::ColIndex* col_idx = k.col_idx.data();
    for (auto node : mesh.cells[cell]) {
        const std::size_t r = std::size_t{node} * d;
        const qor_linalg::ColIndex* at = col_idx + row_ptr[r];
        const qor_linalg::ColIndex* end = col_idx + row_ptr[r + 1];
        for (; at < end; at += 16) __builtin_prefetch(at, 0, 3);
        __builtin_prefetch(end - 1, 0, 3);
    }
}

// Asks the processor to fetch the entries add_free_cell will write (for a
// write), so that they arrive while the cell's matrix is computed.
template <unsigned D, class Nodes>
inline void prefetch_free_cell(double* values, const std::size_t* row_ptr, const Nodes& nodes,
                               const std::uint32_t* pair) {
    const std::size_t nn = nodes.size();
    for (std::size_t na = 0; na < nn; ++na) {
        const std::uint32_t* pa = pair + na * nn;
        const std::size_t* rp = row_ptr + std::size_t{nodes[na]} * D;
        for (unsigned p = 0; p < D; ++p) {
            double* row = values + rp[p];
            for (std::size_t b = 0; b < nn; ++b) {
                __builtin_prefetch(row + pa[b], 1, 3);
                __builtin_prefetch(row + pa[b] + D - 1, 1, 3);
            }
        }
    }
}

// Adds the D-dof-per-node matrix ke of a cell without prescribed dofs into
// the values of its dof_pattern matrix through the cell's kept pair offsets:
// node blocks of D consecutive entries, rows in order.
template <unsigned D, class Nodes, class Ke>
inline void add_free_cell(double* values, const std::size_t* row_ptr, const Nodes& nodes, const std::uint32_t* pair,
                          const Ke& ke) {
    const std::size_t nn = nodes.size();
    for (std::size_t na = 0; na < nn; ++na) {
        const std::uint32_t* pa = pair + na * nn;
        const std::size_t* rp = row_ptr + std::size_t{nodes[na]} * D;
        for (unsigned p = 0; p < D; ++p) {
            const double* ka = ke.row(na * D + p);
            double* row = values + rp[p];
            for (std::size_t b = 0; b < nn; ++b) {
                // The block's entries read before any is written (the two
                // arrays may alias as far as the compiler knows), two a vector.
                double* at = row + pa[b];
                const double* kb = ka + b * D;
                if constexpr (D == 2 || D == 3) {
                    typedef double v2 __attribute__((vector_size(16)));
                    v2 x, y;
                    std::memcpy(&x, at, sizeof x);
                    std::memcpy(&y, kb, sizeof y);
                    if constexpr (D == 3) {
                        const double z = at[2] + kb[2];
                        at[2] = z;
                    }
                    x += y;
                    std::memcpy(at, &x, sizeof x);
                } else {
                    for (unsigned q = 0; q < D; ++q) at[q] += kb[q];
                }
            }
        }
    }
}

// The cell's dofs node * d + k, node-major, into g (resized).
void cell_dof_list(const qor_mesh::Mesh& mesh, std::size_t cell, unsigned d, std::vector<std::size_t>& g);

// The cells of every block of tuning::kAssemblyBlock cells, in groups of
// cells that share no node: greedy in cell order (the first group without a
// cell on any of the cell's nodes, at most 64; cells that find none go to a
// last group of their own that one worker adds in cell order). Deterministic,
// so each matrix entry and each row of the right side gets its cells'
// contributions in the same order (block by block, group by group) whatever
// the worker count, and the cells of one group can be added at once.
struct CellColouring {
    std::vector<std::uint32_t> cells;        // block by block, group by group
    std::vector<std::size_t> group_start;    // start of every group in `cells`, then the end
    std::vector<std::size_t> block_group;    // first group of every block, then the group count
    std::vector<char> serial;                // per group: added by one worker

    static CellColouring of(const qor_mesh::Mesh& mesh);
};

// Cells per tile: many whose node rows neighbouring cells reuse from the
// cache, few enough that a colour has tiles to share out among the workers.
inline constexpr std::size_t kAssemblyTile = 128;

// Tiles of `tile` consecutive cells (the last one shorter) in colours: tiles
// of one colour share no node. Greedy in tile order (the first colour free on
// every node of the tile, at most 64; tiles that find none go to a last
// colour that one worker adds in tile order). Deterministic, so each matrix
// entry gets its cells' contributions in the same order (colour by colour,
// tile by tile, cell by cell) whatever the worker count; a worker adds whole
// tiles, its cells in order, so the rows of neighbouring cells stay in its
// cache. Suits meshes whose cell order follows their space (a few colours,
// colours() tells how many).
struct TileColouring {
    std::vector<std::uint32_t> cells;       // tile by tile
    std::vector<std::size_t> tile_start;    // start of every tile in `cells`, then the end
    std::vector<std::uint32_t> tiles;       // colour by colour, in tile order within a colour
    std::vector<std::size_t> colour_start;  // start of every colour in `tiles`, then the end
    bool serial_last = false;               // the last colour's tiles share nodes
    // The order of `tiles` as dependencies: tile t shares a node with
    // before[t] tiles that come before it in `tiles`; the tiles that share a
    // node with tile t and come after it are after[after_start[t] ..
    // after_start[t + 1]).
    std::vector<std::uint32_t> before;     // per tile
    std::vector<std::size_t> after_start;  // per tile, then the end
    std::vector<std::uint32_t> after;

    static TileColouring of(const qor_mesh::Mesh& mesh, std::size_t tile = kAssemblyTile);
    std::size_t colours() const { return colour_start.size() - 1; }

private:
    void colour_tiles(const qor_mesh::Mesh& mesh);
};

// Colours of a TileColouring up to which its tiles share the work out well
// (more: the cell order does not follow the mesh's space).
inline constexpr std::size_t kTileColoursAtMost = 16;

// Whether an assembly takes the tiles (add_ready_tiles) rather than groups of
// cells (add_cells): few colours, none of them added by one worker alone.
inline bool tiles_suit(const TileColouring& tiles) {
    return tiles.colours() <= kTileColoursAtMost && !tiles.serial_last;
}

// A hint to the processor that the thread is spinning.
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// The pause between two looks of a waiting worker, `looks` the looks so
// far: spinning a little, then yielding.
inline void pause_between_looks(unsigned looks) {
    if (looks < 4096)
        spin_pause();
    else
        std::this_thread::yield();
}

// Waits until a step of a cell loop has ended.
inline void await_step(const std::atomic<bool>& ended) {
    for (unsigned looks = 0; !ended.load(std::memory_order_acquire); ++looks) pause_between_looks(looks);
}

// The exception of a cell loop's lowest failing cell, whichever worker met
// its failure first.
class LowestFailure {
public:
    // Keeps the exception being handled if cell is the lowest failed so far.
    void record(std::size_t cell) {
        std::lock_guard<std::mutex> g(lock_);
        if (cell < cell_) {
            cell_ = cell;
            error_ = std::current_exception();
        }
    }
    bool failed() {
        std::lock_guard<std::mutex> g(lock_);
        return error_ != nullptr;
    }
    // Called once the workers have ended.
    void rethrow() const {
        if (error_) std::rethrow_exception(error_);
    }

private:
    std::mutex lock_;
    std::size_t cell_ = SIZE_MAX;
    std::exception_ptr error_;
};

// compute_add on each cell of tile t in the tile's order; a failing cell is
// recorded and the tile goes on.
template <class Work, class ComputeAdd>
void add_tile_cells(const TileColouring& colours, std::size_t t, Work& w, ComputeAdd& compute_add,
                    LowestFailure& failure) {
    for (std::size_t i = colours.tile_start[t]; i < colours.tile_start[t + 1]; ++i) {
        const std::size_t c = colours.cells[i];
        try {
            compute_add(c, w);
        } catch (...) {
            failure.record(c);
        }
    }
}

// The cell loop of an assembly into a pattern, with one workspace per worker
// (work[j] for worker j) and result slots reused from block to block: the
// cells of each block of tuning::kAssemblyBlock cells are computed on the
// workers (compute(cell, work, slot) fills a slot), then the block's groups
// (CellColouring) are added one after the other, the cells of a group shared
// out among the workers: add_cell(cell, slot) adds every row of the cell and
// only touches rows of the cell's nodes. Each step (a block's computing, one
// group, the consuming) starts when the one before has ended; workers take
// its cells in small chunks as they come free. An entry gets its cells' contributions in group order, so the values
// are the same bit for bit for any worker count. consume(cell, slot) then
// runs on one thread in cell order while the others wait. The workers are
// started once for the whole loop. add_cell and consume must not throw; a
// failing compute ends the loop after its block with the exception of the
// block's lowest failing cell, an interrupt with qor::Interrupted.
template <class T, class Work, class Compute, class AddCell, class Consume>
void assemble_cells(const CellColouring& colours, std::size_t n_cells, std::vector<Work>& work, Compute&& compute,
                    AddCell&& add_cell, Consume&& consume) {
    QOR_CHECK(!work.empty(), "the cell loop needs a workspace");
    constexpr std::size_t kBlock = qor_linalg::tuning::kAssemblyBlock;
    QOR_CHECK(colours.cells.size() == n_cells && colours.block_group.size() == (n_cells + kBlock - 1) / kBlock + 1,
              "the colouring is of this mesh");
    const std::size_t workers = std::min<std::size_t>(qor_linalg::par::n_threads(), work.size());
    const std::size_t parts = std::min<std::size_t>(workers, n_cells / qor_linalg::tuning::kCellsPerPart);
    std::vector<T> slots(std::min(kBlock, n_cells));
    auto group_cells = [&](std::size_t group) {
        return std::span<const std::uint32_t>(colours.cells.data() + colours.group_start[group],
                                              colours.group_start[group + 1] - colours.group_start[group]);
    };
    if (parts <= 1) {
        for (std::size_t block = 0, b = 0; block < n_cells; block += kBlock, ++b) {
            qor::poll_interrupt();
            const std::size_t len = std::min(kBlock, n_cells - block);
            for (std::size_t i = 0; i < len; ++i) compute(block + i, work[0], slots[i]);
            for (std::size_t group = colours.block_group[b]; group < colours.block_group[b + 1]; ++group)
                for (std::uint32_t c : group_cells(group)) add_cell(std::size_t{c}, slots[c - block]);
            for (std::size_t i = 0; i < len; ++i) consume(block + i, slots[i]);
        }
        return;
    }
    // The loop as a sequence of phases, each block's: its compute, its groups,
    // its consume. A phase starts once the one before has ended; workers claim
    // chunks of its items from a counter, so a worker that the system keeps
    // waiting holds up at most its chunk (a worker with nothing to do holds up
    // nobody). The worker that ends a compute phase decides whether the loop
    // stops (a failed cell, an interrupt) before it marks the phase ended.
    struct Phase {
        std::size_t block = 0, group = 0, items = 0, chunk = 1;
        enum Kind : unsigned char { Cells, Group, Serial, InOrder } kind = Cells;
    };
    std::vector<Phase> phases;
    for (std::size_t block = 0, b = 0; block < n_cells; block += kBlock, ++b) {
        const std::size_t len = std::min(kBlock, n_cells - block);
        phases.push_back({block, 0, len, 4, Phase::Cells});
        for (std::size_t group = colours.block_group[b]; group < colours.block_group[b + 1]; ++group)
            phases.push_back(colours.serial[group] ? Phase{block, group, 1, 1, Phase::Serial}
                                                   : Phase{block, group, group_cells(group).size(), 16, Phase::Group});
        phases.push_back({block, 0, 1, 1, Phase::InOrder});
    }
    struct alignas(64) Counters {
        std::atomic<std::size_t> claimed{0}, done{0};
        std::atomic<bool> ended{false};
    };
    std::vector<Counters> counters(phases.size());
    std::atomic<bool> stop{false};
    LowestFailure failure;
    auto run = [&](const Phase& ph, std::size_t j, std::size_t from, std::size_t to) {
        switch (ph.kind) {
            case Phase::Cells:
                for (std::size_t i = from; i < to; ++i) {
                    try {
                        compute(ph.block + i, work[j], slots[i]);
                    } catch (...) {
                        failure.record(ph.block + i);
                    }
                }
                break;
            case Phase::Group: {
                const auto cells = group_cells(ph.group);
                for (std::size_t k = from; k < to; ++k) add_cell(std::size_t{cells[k]}, slots[cells[k] - ph.block]);
                break;
            }
            case Phase::Serial:
                for (std::uint32_t c : group_cells(ph.group)) add_cell(std::size_t{c}, slots[c - ph.block]);
                break;
            case Phase::InOrder:
                for (std::size_t i = 0; i < std::min(kBlock, n_cells - ph.block); ++i) consume(ph.block + i, slots[i]);
                break;
        }
    };
    const qor::InterruptibleWait polled;  // a stop ends the loop after its block
    qor_linalg::par::run_workers(
        parts,
        [&](std::size_t j) {
            for (std::size_t p = 0; p < phases.size(); ++p) {
                if (p > 0) await_step(counters[p - 1].ended);
                if (stop.load(std::memory_order_relaxed)) return;
                const Phase& ph = phases[p];
                Counters& c = counters[p];
                for (;;) {
                    const std::size_t from = c.claimed.fetch_add(ph.chunk, std::memory_order_relaxed);
                    if (from >= ph.items) break;
                    const std::size_t to = std::min(ph.items, from + ph.chunk);
                    run(ph, j, from, to);
                    if (c.done.fetch_add(to - from, std::memory_order_acq_rel) + (to - from) == ph.items) {
                        if (ph.kind == Phase::Cells) {
                            if (failure.failed() || qor::interrupt_requested())
                                stop.store(true, std::memory_order_relaxed);
                        }
                        c.ended.store(true, std::memory_order_release);
                    }
                }
            }
        },
        "a scoped thread panicked");
    failure.rethrow();
}

// The cell loop of an assembly whose cells are computed where they are
// added, without a result slot per cell: a cell matrix goes from the worker's
// workspace (its cache) straight into the pattern. compute_add(cell, work)
// computes the cell and adds every row of it, touching only rows of the
// cell's nodes; the groups of each block (CellColouring) run one after the
// other, the cells of a group shared out among the workers in small chunks.
// An entry gets its cells' contributions in group order, so the values are the
// same bit for bit for any worker count (and the same as assemble_cells' with
// the same additions). A failing compute_add ends the loop after its block
// with the exception of the block's lowest failing cell (the block's sums are
// then incomplete), an interrupt with qor::Interrupted.
template <class Work, class ComputeAdd>
void add_cells(const CellColouring& colours, std::size_t n_cells, std::vector<Work>& work, ComputeAdd&& compute_add) {
    QOR_CHECK(!work.empty(), "the cell loop needs a workspace");
    constexpr std::size_t kBlock = qor_linalg::tuning::kAssemblyBlock;
    QOR_CHECK(colours.cells.size() == n_cells && colours.block_group.size() == (n_cells + kBlock - 1) / kBlock + 1,
              "the colouring is of this mesh");
    const std::size_t workers = std::min<std::size_t>(qor_linalg::par::n_threads(), work.size());
    const std::size_t parts = std::min<std::size_t>(workers, n_cells / qor_linalg::tuning::kCellsPerPart);
    auto group_cells = [&](std::size_t group) {
        return std::span<const std::uint32_t>(colours.cells.data() + colours.group_start[group],
                                              colours.group_start[group + 1] - colours.group_start[group]);
    };
    const std::size_t n_blocks = colours.block_group.size() - 1;
    LowestFailure failure;
    if (parts <= 1) {
        for (std::size_t b = 0; b < n_blocks && !failure.failed(); ++b) {
            qor::poll_interrupt();
            for (std::size_t group = colours.block_group[b]; group < colours.block_group[b + 1]; ++group)
                for (std::uint32_t c : group_cells(group)) {
                    try {
                        compute_add(std::size_t{c}, work[0]);
                    } catch (...) {
                        failure.record(c);
                    }
                }
        }
        failure.rethrow();
        return;
    }
    // One phase per group; the worker that ends a block's last group decides
    // whether the loop stops (a failed cell, an interrupt) before it marks the
    // phase ended.
    struct Phase {
        std::size_t group = 0, items = 0, chunk = 1;
        bool serial = false, last = false;
    };
    std::vector<Phase> phases;
    for (std::size_t b = 0; b < n_blocks; ++b)
        for (std::size_t group = colours.block_group[b]; group < colours.block_group[b + 1]; ++group)
            phases.push_back(colours.serial[group] ? Phase{group, 1, 1, true, group + 1 == colours.block_group[b + 1]}
                                                   : Phase{group, group_cells(group).size(), 2, false,
                                                           group + 1 == colours.block_group[b + 1]});
    struct alignas(64) Counters {
        std::atomic<std::size_t> done{0};
        std::atomic<bool> ended{false};
    };
    std::vector<Counters> counters(phases.size());
    // Each group's cells in `parts` consecutive shares, one claim counter a
    // share: worker j takes chunks of share j first (the same stretch of
    // the mesh in every group of a block, so the rows it adds to stay in its
    // cache), then helps with the others' shares in turn.
    struct alignas(64) Share {
        std::atomic<std::size_t> claimed{0};
    };
    std::vector<Share> shares(phases.size() * parts);
    std::atomic<bool> stop{false};
    auto one = [&](std::uint32_t c, Work& w) {
        try {
            compute_add(std::size_t{c}, w);
        } catch (...) {
            failure.record(c);
        }
    };
    const qor::InterruptibleWait polled;  // a stop ends the loop after its block
    qor_linalg::par::run_workers(
        parts,
        [&](std::size_t j) {
            for (std::size_t p = 0; p < phases.size(); ++p) {
                if (p > 0) await_step(counters[p - 1].ended);
                if (stop.load(std::memory_order_relaxed)) return;
                const Phase& ph = phases[p];
                Counters& c = counters[p];
                const auto cells = group_cells(ph.group);
                // The cells this worker added, counted once it finds no more
                // to claim: one update of the shared count per worker and phase.
                std::size_t mine = 0;
                for (std::size_t t = 0; t < parts; ++t) {
                    const std::size_t share = (j + t) % parts;
                    const std::size_t begin = ph.items * share / parts, end = ph.items * (share + 1) / parts;
                    std::atomic<std::size_t>& claimed = shares[p * parts + share].claimed;
                    if (t > 0 && claimed.load(std::memory_order_relaxed) >= end - begin) continue;
                    for (;;) {
                        const std::size_t from = begin + claimed.fetch_add(ph.chunk, std::memory_order_relaxed);
                        if (from >= end) break;
                        const std::size_t to = std::min(end, from + ph.chunk);
                        if (ph.serial)
                            for (std::uint32_t cell : cells) one(cell, work[j]);
                        else
                            for (std::size_t k = from; k < to; ++k) one(cells[k], work[j]);
                        mine += to - from;
                    }
                }
                if (mine != 0 && c.done.fetch_add(mine, std::memory_order_acq_rel) + mine == ph.items) {
                    if (ph.last) {
                        if (failure.failed() || qor::interrupt_requested())
                            stop.store(true, std::memory_order_relaxed);
                    }
                    c.ended.store(true, std::memory_order_release);
                }
            }
        },
        "a scoped thread panicked");
    failure.rethrow();
}

// The cell loop of add_tiles without a wait per colour: a tile starts as soon
// as every tile that shares a node with it and comes before it in the
// colouring's order has been added, so the workers go on with later colours
// while a slow tile ends (a worker that the system keeps waiting holds up
// only the tiles around its own). compute_add as for add_tiles. Each worker
// sweeps the tiles from a start of its own (worker j of p from tile n j / p),
// taking the lowest ready tile it has not passed, so that the rows a tile
// shares with the one before it are still in the worker's cache (one worker
// sweeps all the tiles so); when none is ready there it takes the lowest
// ready tile of all. Each entry gets its cells' contributions in the same
// order as with add_tiles (colour, tile, cell), so the values are the same
// bit for bit, for any worker count. Every tile is added even when a cell
// fails: then the exception of the lowest failing cell of the mesh is thrown
// (the sums are then incomplete); an interrupt ends the loop after the tiles
// under way with qor::Interrupted.
template <class Work, class ComputeAdd>
void add_ready_tiles(const TileColouring& colours, std::size_t n_cells, std::vector<Work>& work,
                     ComputeAdd&& compute_add) {
    QOR_CHECK(!work.empty(), "the cell loop needs a workspace");
    const std::size_t n_tiles = colours.tiles.size();
    QOR_CHECK(colours.cells.size() == n_cells && colours.tile_start.size() == n_tiles + 1 &&
                  colours.before.size() == n_tiles && colours.after_start.size() == n_tiles + 1,
              "the tiles are of this mesh");
    const std::size_t workers = std::min<std::size_t>(qor_linalg::par::n_threads(), work.size());
    const std::size_t parts = std::max<std::size_t>(
        1, std::min<std::size_t>(workers, n_cells / qor_linalg::tuning::kCellsPerPart));
    LowestFailure failure;
    // waiting[t]: the tiles before t not yet added; taken[t]: tile t is
    // claimed. Every tile below `first` is taken. After adding a tile, a
    // worker releases the tiles after it (the release and the acquire of
    // waiting order the additions into shared rows).
    std::vector<std::atomic<std::uint32_t>> waiting(n_tiles);
    for (std::size_t t = 0; t < n_tiles; ++t) waiting[t].store(colours.before[t], std::memory_order_relaxed);
    std::vector<std::atomic<unsigned char>> taken(n_tiles);
    for (auto& x : taken) x.store(0, std::memory_order_relaxed);
    alignas(64) std::atomic<std::size_t> first{0};
    alignas(64) std::atomic<std::size_t> done{0};
    std::atomic<bool> interrupted{false};
    // The first tile from `from` below `to` that is ready and this worker
    // claims (n_tiles if none); lowest_open receives the lowest one not
    // taken that was seen (to if none).
    auto claim = [&](std::size_t from, std::size_t to, std::size_t& lowest_open) {
        lowest_open = to;
        for (std::size_t t = from; t < to; ++t) {
            if (taken[t].load(std::memory_order_relaxed) != 0) continue;
            lowest_open = std::min(lowest_open, t);
            if (waiting[t].load(std::memory_order_acquire) != 0) continue;
            if (taken[t].exchange(1, std::memory_order_acq_rel) != 0) continue;
            return t;
        }
        return n_tiles;
    };
    auto add_tile = [&](std::size_t t, Work& w) {
        add_tile_cells(colours, t, w, compute_add, failure);
        for (std::size_t e = colours.after_start[t]; e < colours.after_start[t + 1]; ++e)
            waiting[colours.after[e]].fetch_sub(1, std::memory_order_release);
        done.fetch_add(1, std::memory_order_acq_rel);
    };
    auto sweep = [&](std::size_t j, bool inline_poll) {
        std::size_t own = n_tiles * j / parts;  // the lowest tile of this worker's sweep not yet taken
        for (unsigned idle = 0;
             done.load(std::memory_order_acquire) < n_tiles && !interrupted.load(std::memory_order_relaxed);) {
            std::size_t open = n_tiles;
            std::size_t t = claim(own, n_tiles, open);
            own = open;
            if (t == n_tiles) {
                const std::size_t from = first.load(std::memory_order_relaxed);
                t = claim(from, n_tiles, open);
                for (std::size_t f = from; f < open && !first.compare_exchange_weak(f, open, std::memory_order_relaxed);) {
                }
            }
            if (t == n_tiles) {
                pause_between_looks(idle++);
                continue;
            }
            idle = 0;
            if (inline_poll) {
                qor::poll_interrupt();
            } else if (qor::interrupt_requested()) {
                interrupted.store(true, std::memory_order_relaxed);  // the tiles under way end, no other starts
                return;
            }
            add_tile(t, work[j]);
        }
    };
    if (parts <= 1) {
        sweep(0, true);
        failure.rethrow();
        return;
    }
    const qor::InterruptibleWait polled;
    qor_linalg::par::run_workers(parts, [&](std::size_t j) { sweep(j, false); }, "a scoped thread panicked");
    if (interrupted.load()) throw qor::Interrupted();
    failure.rethrow();
}

// The cell loop of an assembly by coloured tiles (TileColouring), each cell
// computed where it is added: compute_add(cell, work) computes the cell and
// adds every row of it, touching only rows of the cell's nodes. The colours
// run one after the other; the workers claim the tiles of a colour one by
// one and add their cells in order. An entry gets its cells' contributions in
// colour, tile and cell order, so the values are the same bit for bit for any
// worker count. A failing compute_add ends the loop after its colour with the
// exception of the colour's lowest failing cell (the sums are then
// incomplete); an interrupt ends it after the tiles under way with
// qor::Interrupted.
template <class Work, class ComputeAdd>
void add_tiles(const TileColouring& colours, std::size_t n_cells, std::vector<Work>& work, ComputeAdd&& compute_add) {
    QOR_CHECK(!work.empty(), "the cell loop needs a workspace");
    QOR_CHECK(colours.cells.size() == n_cells && colours.tile_start.size() == colours.tiles.size() + 1,
              "the tiles are of this mesh");
    const std::size_t workers = std::min<std::size_t>(qor_linalg::par::n_threads(), work.size());
    const std::size_t parts = std::min<std::size_t>(workers, n_cells / qor_linalg::tuning::kCellsPerPart);
    LowestFailure failure;
    auto tile = [&](std::uint32_t t, Work& w) { add_tile_cells(colours, t, w, compute_add, failure); };
    const std::size_t n_colours = colours.colours();
    if (parts <= 1) {
        for (std::size_t k = 0; k < n_colours && !failure.failed(); ++k)
            for (std::size_t i = colours.colour_start[k]; i < colours.colour_start[k + 1]; ++i) {
                qor::poll_interrupt();
                tile(colours.tiles[i], work[0]);
            }
        failure.rethrow();
        return;
    }
    struct alignas(64) Counters {
        std::atomic<std::size_t> claimed{0}, done{0};
        std::atomic<bool> ended{false};
    };
    std::vector<Counters> counters(n_colours);
    std::atomic<bool> stop{false}, interrupted{false};
    const qor::InterruptibleWait polled;
    qor_linalg::par::run_workers(
        parts,
        [&](std::size_t j) {
            for (std::size_t k = 0; k < n_colours; ++k) {
                if (k > 0) await_step(counters[k - 1].ended);
                if (stop.load(std::memory_order_relaxed)) return;
                Counters& c = counters[k];
                const std::size_t begin = colours.colour_start[k], items = colours.colour_start[k + 1] - begin;
                const bool serial = colours.serial_last && k + 1 == n_colours;
                std::size_t mine = 0;
                for (;;) {
                    const std::size_t i = c.claimed.fetch_add(serial ? items : 1, std::memory_order_relaxed);
                    if (i >= items) break;
                    if (serial) {
                        for (std::size_t t = 0; t < items; ++t) tile(colours.tiles[begin + t], work[j]);
                        mine += items;
                        break;
                    }
                    if (qor::interrupt_requested()) interrupted.store(true, std::memory_order_relaxed);
                    else tile(colours.tiles[begin + i], work[j]);
                    ++mine;
                }
                if (mine != 0 && c.done.fetch_add(mine, std::memory_order_acq_rel) + mine == items) {
                    if (failure.failed() || interrupted.load() || qor::interrupt_requested())
                        stop.store(true, std::memory_order_relaxed);
                    c.ended.store(true, std::memory_order_release);
                }
            }
        },
        "a scoped thread panicked");
    failure.rethrow();
    if (interrupted.load()) throw qor::Interrupted();
}

}  // namespace qor_mech

// Tuning constants of the solver library, in one place. None changes a
// result: they decide where work runs (threads, blocks) and how it is cut,
// never the arithmetic of an entry.
#pragma once

#include <cstddef>

namespace qor_linalg::tuning {

// Sparse products: below this many stored entries a product stays on the
// calling thread (starting threads costs more than the rows).
inline constexpr std::size_t kProductMinEntries = 200000;
// Rows per worker of a threaded product: keeps each part long enough to pay
// for its thread.
inline constexpr std::size_t kProductRowsPerPart = 4096;
// Parts per thread of a row loop whose parts are dealt to its threads as
// they finish one (par::run_dealt): a thread slowed by another process on
// its core or by the memory gives work away, and each part is still a long
// stream of rows.
inline constexpr std::size_t kDealtPartsPerThread = 4;

// Dot products: below this many terms one serial sum (also keeps short sums
// independent of the worker count).
inline constexpr std::size_t kDotMinTerms = 50000;
// Terms per chunk of a threaded dot product (fixed, so that the sum does not
// depend on the worker count).
inline constexpr std::size_t kDotTermsPerPart = 12500;

// Block SSOR sweeps a single row block below this many rows; above it one
// block per worker (the iteration count then depends on the worker count).
inline constexpr std::size_t kSsorSingleBlockRows = 40000;

// Cholesky fronts are factored in panels of this many columns (a panel's
// columns stay in cache while the rows below are updated) ...
inline constexpr std::size_t kCholPanelWidth = 48;
// ... and panels are grouped by four for the trailing update (fewer passes
// over the trailing columns).
inline constexpr std::size_t kCholGroupPanels = 4;
// A root whose subtree exceeds this work (flops) gets its own worker.
inline constexpr double kCholRootWorkerWork = 1e6;
// A branching supernode splits its children over workers from this work on.
inline constexpr double kCholSubtreeSplitWork = 2e8;
// A front starts a team of workers from this many entries (m * m) ...
inline constexpr std::size_t kCholTeamFrontEntries = 200000;
// ... and this much work of its own (smaller fronts are faster on one thread).
inline constexpr double kCholTeamFrontWork = 12.8e6;
// Steps of a team front are split over its workers from this work on.
inline constexpr std::size_t kCholSplitStepWork = 1000000;
// The trailing update after a group splits from this work on (it is one
// longer step than a panel's).
inline constexpr std::size_t kCholSplitGroupWork = 2000000;

// Automatic solver choice of a static solve: the multigrid-preconditioned
// iterative solve is faster than the sparse Cholesky factorisation (its
// ordering included) once the factorisation takes more than this many flops
// per stored entry of A. On linear cells (bench/bench_choice.py on hex8
// cantilevers, blocks, plates and a slender beam, 1 and 4 threads; the
// multigrid takes 21 to 31 iterations) the two meet near 2.5e3: the direct
// solve is 0.7x the iterative one at 360 and 670 flops per entry (slender
// beam, thin plate), 0.9x at 1.4e3 (a 12^3 block), even at 2.5e3, 1.06x to
// 1.18x at 3.3e3 to 4.2e3 (a 16^3 block, 48 x 12 x 12 and 80 x 12 x 12
// cantilevers) and 1.5x at 6.3e3 (a 20^3 block): the ordering alone costs
// about as much as the factorisation there. On quadratic cells the
// multigrid takes about twice as many iterations (tet10 plates with a hole:
// 39 to 54, the factorisation still faster at 1.5e4). The only constants
// here that change a result, within the solvers' tolerances; the choice
// never depends on the worker count.
inline constexpr double kIterativeFlopsPerEntry = 2500.0;
inline constexpr double kIterativeFlopsPerEntryQuadratic = 24000.0;
// The ordering and symbolic factorisation take about this many times the
// multigrid solve's time per stored entry of the node graph (A's entries over
// the square of the unknowns a node): the ordering works node by node, the
// multigrid entry by entry. Measured through Conduction and Elasticity on 1
// thread: 1.6 to 2.4 on hex8 cantilevers (3 unknowns a node); 0.9 to 2.6 on
// scalar hex8 and quad4 grids of 3.6k to 90k rows, whose multigrid solve is
// faster than the ordering alone. The crossovers above, measured with 3
// unknowns a node, carry a share of 1.5 / 9 of the multigrid's time. On
// quadratic cells (not measured) the share is taken smaller as the crossover
// is larger, 2.5e3 / 2.4e4 times.
inline constexpr double kOrderingPerNodeEntry = 1.5;

// Static solves try the multigrid from this many rows on: below it the
// elasticity multigrid would be one dense factor of the whole matrix.
inline constexpr std::size_t kMultigridMinRows = 1000;

// Cell loops: cells held at a time (bounds the memory of element matrices
// while still feeding up to 64 workers).
inline constexpr std::size_t kCellBlock = 4096;
// Cells of one block of an assembly into a pattern: the block's element
// matrices (24 x 24 doubles for a hex8) stay in the shared cache between
// their computation and their adding by groups of cells.
inline constexpr std::size_t kAssemblyBlock = 1024;
// Cells per worker at least: fewer run on the calling thread.
inline constexpr std::size_t kCellsPerPart = 64;
// Cells per worker when finding the positions of a pattern (cheap per cell).
inline constexpr std::size_t kPositionCellsPerPart = 256;

}  // namespace qor_linalg::tuning

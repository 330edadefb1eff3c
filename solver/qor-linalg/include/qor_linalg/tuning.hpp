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
// per stored entry of A. On linear cells with 3 unknowns a node
// (bench/bench_choice.py on hex8 cantilevers, blocks, plates and a slender
// beam; the multigrid takes 16 to 26 iterations) the direct solve takes this
// share of the iterative one's time at 1 thread and at 4 (best of three
// runs of each): 0.5 and 0.6 at 330 flops per entry (slender beam), 0.75 and
// 0.85 at 690 (60 x 60 x 1 plate), 0.95 and 1.25 at 3.3e3 (16^3 block), 1.0
// and 1.25 at 4.1e3 (80 x 12 x 12 cantilever), 1.2 and 1.25 at 4.1e3 (160 x
// 160 x 2 plate), 1.2 and 1.7 at 6.2e3 (a 20^3 block). The two meet near
// 3.5e3 at 1 thread and below 3e3 at 4 (the multigrid gains more from the
// threads than the ordering): one crossover between them serves both
// counts. On quadratic cells the multigrid takes about twice as many
// iterations (a tet10 plate with a hole: 46; the direct solve 0.6 and 0.75 of
// the iterative time at 1.6e4 flops per entry). The only constants here that
// change a result, within the solvers' tolerances; the choice never depends
// on the worker count.
inline constexpr double kIterativeFlopsPerEntry = 3000.0;
inline constexpr double kIterativeFlopsPerEntryQuadratic = 24000.0;
// The ordering and symbolic factorisation take about this many times the
// multigrid solve's time per stored entry of the node graph (A's entries over
// the square of the unknowns a node): the ordering works node by node, the
// multigrid entry by entry. Measured through Elasticity on hex8 cantilevers,
// a plate and a block with 3 unknowns a node: 2.3 to 3.0 at 1 thread, 3.5 to
// 4.8 at 4 (the ordering runs mostly on one), with a multigrid that took 1.2
// to 1.4 times its present iterations; the factorisation after the ordering
// met that multigrid near 7.2e3 flops per entry at both counts, and this
// share puts it at 3e3 / (1 - 3 / 9) = 4.5e3 now. With one unknown a
// node (scalar hex8 and tet4 grids) the ordering alone is slower than the
// multigrid solve.
inline constexpr double kOrderingPerNodeEntry = 3.0;
// The same on quadratic cells, whose multigrid takes more time per entry:
// measured through Conduction on tet10 boxes of 12^3 and 20^3 cubes, 0.8 at 1
// thread and 1.2 at 4 (the direct solve 1.5 to 2.9 times the iterative one
// there, at 3.6e3 and 1.8e4 flops per entry). Taken as 1: with one unknown a
// node the ordering alone is as slow as the multigrid solve.
inline constexpr double kOrderingPerNodeEntryQuadratic = 1.0;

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

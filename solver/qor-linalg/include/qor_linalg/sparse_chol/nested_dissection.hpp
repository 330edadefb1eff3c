// Nested-dissection ordering of a sparse symmetric pattern.
//
// nested_dissection(A) returns perm, new position -> row of A. Rows with
// identical neighbouring col_idx lists are merged into supervariables (the
// degrees of freedom of one mesh node) and move together. Each part of the
// graph is cut by a vertex separator: a breadth-first level structure from a
// pseudo-peripheral node, the level where the weight passes one half, and a
// minimum vertex cover (Hopcroft-Karp matching, König) of the edges between
// that level and the next. A part of at least 200 rows is also cut
// by the multilevel separator (sparse_chol/separator.hpp: heavy-edge
// coarsening, a breadth-first edge bisection of the coarsest graph refined on
// the way back up, a minimum vertex cover of its cut edges refined by
// Fiduccia-Mattheyses moves; its graph numbered in the level structure's
// breadth-first order, a part of at least 4096 rows in the part's own
// order), and the cut whose separator weighs less per
// product of its side weights is taken (the level cut, as it stands, on a
// tie; refined by the same moves where the multilevel cut leaves a side
// empty). The near
// side is ordered first, then the far side, then the separator. Parts of
// fewer than 200 rows (or fewer than 3 supervariables, or too shallow to
// cut) are leaves: their connected pieces are listed breadth-first, then (up to 512
// supervariables) ordered by minimum degree on the leaf and its outside
// neighbours, which stay uneliminated (the weight of a supervariable's
// neighbours is its degree; ties go to the first in the list), and put in a
// postorder of the leaf's elimination tree, which keeps the fill and brings
// the columns of each chain together.
//
// Only row_ptr and col_idx are read: the pattern must be structurally
// symmetric and stored in full. The result depends on the pattern alone (no
// values, threads or random sources). On workers, each free worker takes the
// heaviest part waiting: a part of at least 4096 rows is split and its parts
// wait in turn (the workers shared among the parts in hand for its graph and
// coarsening, whose loops a worker with no part to take joins; its level
// structure and level cut found on another thread meanwhile), a lighter
// one is ordered whole; all the orders are joined as above. Each part's order depends on the part
// alone, so the permutation is the same for any worker count and schedule.
#pragma once

#include <cstddef>
#include <vector>

#include "qor_linalg/csr_matrix.hpp"

namespace qor_linalg::sparse_chol {

// On par::n_threads() workers, or on `workers` (>= 1).
std::vector<std::size_t> nested_dissection(const CsrMatrix& a);
std::vector<std::size_t> nested_dissection(const CsrMatrix& a, unsigned workers);

// A quick guess at the factor of A under nested_dissection: the
// supervariable graph coarsened by four levels of heavy-edge matching (at
// most sixteen supervariables a vertex), ordered by a rougher nested
// dissection (one multilevel try a part from one coarsest bisection, its
// separator and the level cuts unrefined) with its
// vertices weighing their rows, and each coarse vertex taken as a dense
// block of its rows in the elimination: the entries and flops (as Symbolic
// counts them) of that factor, divided by how far such blocks overstate the
// real ordering's on 3D grids (there within about 30 %). On flatter parts
// the coarse separators are thicker still: the guess overstates the flops of
// plates and beams about 2.5 times, of 2D grids up to 5 times. Graphs whose
// degrees spread widely and irregularly (free meshes of quadratic cells) are
// overstated more the larger they are; a correction by that spread and the
// size keeps the guess within 8 % of the ordering's count on tet10 parts of
// 7k to 400k rows meshed by Gmsh. About a tenth of the ordering's time. Threads as nested_dissection; the guess does not
// depend on them.
struct FactorGuess {
    double entries = 0.0;
    double flops = 0.0;
};
FactorGuess guess_factor(const CsrMatrix& a);
FactorGuess guess_factor(const CsrMatrix& a, unsigned workers);

// The factor of nested dissection on a structured grid of nx x ny x nz nodes
// joined as the nodes of hexahedral cells are (each to the 26 around it),
// `block` rows a node, from the sizes alone: the box is cut across its
// longest side by a plane of nodes, its halves likewise, down to parts of at
// most 16 nodes; a plane's front holds the plane and the planes of the
// enclosing cuts that bound the part, a last part is one dense front. Counted
// as Symbolic counts (entries and flops), scaled to follow the factor of
// nested_dissection on such grids (within 15 % on such grids of 3k to 1M rows).
// Microseconds for any size: what a caller that knows its mesh is such a
// grid uses in place of guess_factor.
FactorGuess grid_factor_guess(std::size_t nx, std::size_t ny, std::size_t nz, std::size_t block);

// Minimum vertex cover of a bipartite graph with sides U (nbrs.size()
// members) and V (nv members); nbrs[u] lists u's neighbours in V.
struct VertexCover {
    std::vector<std::size_t> u;  // covered members of U, ascending
    std::vector<std::size_t> v;  // covered members of V, ascending
};
VertexCover min_vertex_cover(std::size_t nv, const std::vector<std::vector<std::size_t>>& nbrs);

}  // namespace qor_linalg::sparse_chol

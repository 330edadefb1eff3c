// Multilevel vertex separator of a connected weighted graph.
//
// multilevel_separator(g) labels every vertex kSideA, kSideB or kSeparator
// so that no edge joins the two sides. The graph is coarsened level by level
// by heavy-edge matching (vertices visited in index order, each matched to
// its unmatched neighbour of heaviest edge, ties to the lower index; a coarse
// vertex weighs at most 1.5 / 120 of the total; edge weights add up) until
// it has at most 120 vertices or stops shrinking. The coarsest graph is
// bisected on edges from a few roots: breadth-first levels from the root
// until half the weight, then Fiduccia-Mattheyses passes on the cut edge
// weight; the smallest cut (then the better balance) is kept, and with
// tries = 2 every distinct one is taken to a separator of g (orientations
// of a box differ little on the coarsest graph). On the way
// back up the bisection is projected to each finer graph and refined by the
// same passes, on boundary vertices only (an indexed heap of gains). On g
// itself, a minimum vertex cover of the cut edges (bipartite matching,
// König) is the separator, refined by vertex Fiduccia-Mattheyses passes: a
// separator vertex moves to one side and pulls its neighbours on the other
// side into the separator, the move of largest gain first (gain = its
// weight less theirs), each vertex moved once per pass, and the pass is
// rolled back to its smallest separator; sides stay within 60 : 40 of their
// joint weight (a side beyond that only moves towards balance).
// The bisections keep each side within a cap of the total weight: 58 %, and
// with tries = 2 also 55 % (the coarse graphs are shared); the separator of
// least weight per product of the side weights is kept (the first on a tie).
// Before the separator is returned, sweeps move its vertices to the lighter
// side alone, with the patience of a whole separator, which shifts a
// separator of the same weight towards balance (up to 8 sweeps, while the
// imbalance exceeds the separator weight).
//
// Everything depends on the graph alone (indices, weights): no random
// source. With workers >= 2 the candidates climb on workers of their own,
// all of them to the top, and those that would have met an earlier one are
// found from their trails afterwards: the same separator.
#pragma once

#include <cstddef>
#include <vector>

namespace qor_linalg::sparse_chol {

// Compressed rows without self loops; ew parallels adj.
struct WeightedGraph {
    std::vector<std::size_t> ptr{0};
    std::vector<std::size_t> adj;
    std::vector<std::size_t> ew;
    std::vector<std::size_t> vw;
    std::size_t size() const { return vw.size(); }
};

inline constexpr unsigned char kSideA = 0;
inline constexpr unsigned char kSideB = 1;
inline constexpr unsigned char kSeparator = 2;

// One level of the heavy-edge matching above (coarse vertices of at most
// max_vw, where a match allows); cmap[v] is v's coarse vertex. A graph with
// ew empty has unit edge weights here.
WeightedGraph coarsen(const WeightedGraph& g, std::size_t max_vw, std::vector<std::size_t>& cmap);
// The same graph, large ones contracted on `workers` threads.
WeightedGraph coarsen(const WeightedGraph& g, std::size_t max_vw, std::vector<std::size_t>& cmap, unsigned workers);

// rough: one bisection of the coarsest graph, from its first vertex, and
// the cover of its cut edges unrefined (a quick separator for guessing).
std::vector<unsigned char> multilevel_separator(const WeightedGraph& g, std::size_t tries = 1, unsigned workers = 1,
                                                bool rough = false);

// The vertex Fiduccia-Mattheyses passes and sweeps above, on a valid
// separator of g given by label.
void refine_separator(const WeightedGraph& g, std::vector<unsigned char>& label);

}  // namespace qor_linalg::sparse_chol

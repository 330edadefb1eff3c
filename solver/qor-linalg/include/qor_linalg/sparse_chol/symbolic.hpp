// Symbolic analysis of a sparse Cholesky factorisation P A P^T = L L^T.
//
// From the pattern of A and an ordering perm (new position -> row of A) it
// finds the elimination tree (path-compressed ancestor walk), the column
// counts of L (row subtrees), the fundamental supernodes (a column joins the
// previous one when it is its only child and its count is one less), the row
// structure below each supernode (own rows of A merged with the children's
// lists) and the supernodal tree. Consecutive columns whose rows of A hold
// the same columns, their own among them (the unknowns of a mesh node), are
// alike in L: the steps run on such groups, each weighing its columns, and
// the result is that of the columns one by one. with_order keeps exactly the fundamental
// supernodes; analyse also amalgamates them (relaxed supernodes, below).
// factor_entries is always the exact size of L for the ordering.
//
// Supernode s with width w and P rows below stores a dense (w + P) x w block;
// stored_entries sums w*P + w*(w+1)/2 (factor_entries plus the explicit zeros
// of amalgamated supernodes) and flops sums w*P*P + w*w*P + w*w*w/3.
//
// amalgamate merges supernodes into their parents, bottom up: a supernode
// takes its children's groups one by one, last child first, while the merged
// group's explicit zeros stay within a share of its lower trapezoid
// w*P + w*(w+1)/2: any share up to width 4, 80 % up to width 16, 10 % up to
// width 48 and 5 % beyond; a child whose columns do not come just before its
// parent's may add at most 24 explicit zeros to the group (its rows usually
// miss more of the parent's than a chain's do). A child's rows lie in its parent's columns and
// rows, so a group's rows are its head's. The groups are then renumbered in
// postorder, each group's columns contiguous: perm changes to an equivalent
// order (a topological order of the elimination tree), so every column keeps
// its count and factor_entries stays. Wider supernodes feed the blocked
// dense kernel; the merge depends on the pattern alone.
// peak_bytes estimates the memory of the numeric factorisation at 8 bytes an
// entry: the most that its blocks ((w + P) * w entries each, kept) and packed
// updates (P * (P + 1) / 2 each, from the front that makes one until its
// parent has added it) hold at once in a serial postorder, plus the largest
// packed panel of the trailing updates, the position map and the factor's
// permutation. A front has no buffer of its own, so nothing else grows with
// the fronts. Parallel subtrees hold their pending updates at the same time
// and come on top.
// Values of A are never read; the pattern must be stored in both triangles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "qor_linalg/csr_matrix.hpp"

namespace qor_linalg::sparse_chol {

inline constexpr std::size_t no_parent = std::numeric_limits<std::size_t>::max();

class Symbolic {
public:
    std::vector<std::size_t> perm;
    std::vector<std::size_t> iperm;
    std::vector<std::size_t> super_start;
    std::vector<std::vector<std::size_t>> super_rows;
    std::vector<std::size_t> super_parent;  // no_parent for a root
    std::size_t n = 0;
    std::size_t factor_entries = 0;
    std::size_t stored_entries = 0;
    double flops = 0.0;
    std::uint64_t peak_bytes = 0;

    static Symbolic with_order(const CsrMatrix& a, std::vector<std::size_t> perm);
    // with_order(a, nested_dissection(a)), amalgamated.
    static Symbolic analyse(const CsrMatrix& a);

    // Relaxed supernodes (see above); stored_entries, flops and peak_bytes follow.
    void amalgamate();

    std::size_t n_supernodes() const { return super_rows.size(); }
};

// Symbolic analyses (with_order calls) made by this process so far, on any
// thread: the tests count them to prove that a pattern is analysed once.
std::size_t analyses_made();

}  // namespace qor_linalg::sparse_chol

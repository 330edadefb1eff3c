// Symbolic analysis of a sparse Cholesky factorisation P A P^T = L L^T.
//
// From the pattern of A and an ordering perm (new position -> row of A) it
// finds the elimination tree (path-compressed ancestor walk), the column
// counts of L (row subtrees), the fundamental supernodes (a column joins the
// previous one when it is its only child and its count is one less), the row
// structure below each supernode (own rows of A merged with the children's
// lists) and the supernodal tree. Supernodes are exactly the fundamental
// ones, so factor_entries is the exact size of L for this ordering.
//
// Supernode s with width w and P rows below stores a dense (w + P) x w block;
// factor_entries sums w*P + w*(w+1)/2 and flops sums w*P*P + w*w*P + w*w*w/3.
// peak_bytes estimates the memory of the numeric factorisation: its blocks
// ((w + P) * w entries each), the largest front ((w + P)^2), the largest set
// of update matrices pending at once in a serial postorder, and the position
// maps, at 8 bytes an entry; fronts of parallel subtrees come on top.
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
    double flops = 0.0;
    std::uint64_t peak_bytes = 0;

    static Symbolic with_order(const CsrMatrix& a, std::vector<std::size_t> perm);
    // with_order(a, nested_dissection(a)).
    static Symbolic analyse(const CsrMatrix& a);

    std::size_t n_supernodes() const { return super_rows.size(); }
};

// Symbolic analyses (with_order calls) made by this process so far, on any
// thread: the tests count them to prove that a pattern is analysed once.
std::size_t analyses_made();

}  // namespace qor_linalg::sparse_chol

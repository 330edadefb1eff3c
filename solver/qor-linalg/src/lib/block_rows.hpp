// Row products on blocks of vectors stored interleaved: the m values of row
// i sit at i * m .. i * m + m - 1. Each column's sum takes the row's entries
// in storage order from 0.0, as a one-vector product does, so every column
// equals its one-vector result bit for bit; the matrix row is read once for
// all of them.
#pragma once

#include "qor_linalg/csr_matrix.hpp"

#include <cstddef>
#include <cstdint>

namespace qor_linalg::block_rows {

// Columns handled per pass over a row; wider blocks take several passes.
inline constexpr std::size_t kWidth = 16;

// out[j] = sum_k v[k] x[c[k] * stride + j], j < M, over entries k0 .. k1-1.
template <std::size_t M, class Index>
inline void sums(const double* v, const Index* c, std::size_t k0, std::size_t k1, const double* x, std::size_t stride,
                 double* out) {
    double s[M];
    for (std::size_t j = 0; j < M; ++j) s[j] = 0.0;
    for (std::size_t k = k0; k < k1; ++k) {
        const double a = v[k];
        const double* xr = x + static_cast<std::size_t>(c[k]) * stride;
        for (std::size_t j = 0; j < M; ++j) s[j] += a * xr[j];
    }
    for (std::size_t j = 0; j < M; ++j) out[j] = s[j];
}

// out[j] for the m columns from `first` of a block of `stride` columns.
template <class Index>
inline void row_sums(const double* v, const Index* c, std::size_t k0, std::size_t k1, const double* x,
                     std::size_t stride, std::size_t first, std::size_t m, double* out) {
    while (m > 0) {
        const std::size_t w = m < kWidth ? m : kWidth;
        const double* xs = x + first;
        switch (w) {
#define QOR_BLOCK_CASE(W) \
    case W: sums<W>(v, c, k0, k1, xs, stride, out); break;
            QOR_BLOCK_CASE(1) QOR_BLOCK_CASE(2) QOR_BLOCK_CASE(3) QOR_BLOCK_CASE(4) QOR_BLOCK_CASE(5)
            QOR_BLOCK_CASE(6) QOR_BLOCK_CASE(7) QOR_BLOCK_CASE(8) QOR_BLOCK_CASE(9) QOR_BLOCK_CASE(10)
            QOR_BLOCK_CASE(11) QOR_BLOCK_CASE(12) QOR_BLOCK_CASE(13) QOR_BLOCK_CASE(14) QOR_BLOCK_CASE(15)
            QOR_BLOCK_CASE(16)
#undef QOR_BLOCK_CASE
        }
        first += w;
        out += w;
        m -= w;
    }
}

// out[j] = row i of a times column j of the interleaved block x (m columns).
inline void row_dot(const CsrMatrix& a, std::size_t i, const double* x, std::size_t m, double* out) {
    row_sums(a.values.data(), a.col_idx.data(), a.row_ptr[i], a.row_ptr[i + 1], x, m, 0, m, out);
}

}  // namespace qor_linalg::block_rows

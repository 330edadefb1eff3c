// Small matrices shared by the sparse Cholesky tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "qor_linalg/csr_matrix.hpp"

namespace chol_test {

using qor_linalg::CsrMatrix;
using qor_linalg::Triplets;

// A named matrix of the parameterised suites, built on demand.
struct MatrixCase {
    // Serves as the gtest parameter name, so it must be unique within its suite and hold only
    // letters, digits and underscores.
    std::string name;
    std::function<CsrMatrix()> make;
};

// Takes a square matrix. Off-diagonal zeros are left out, but the diagonal is pushed even when
// zero: {{4, 0, 1}, {0, 4, 0}, {1, 0, 4}} pushes five entries.
inline CsrMatrix from_dense(const std::vector<std::vector<double>>& d) {
    const std::size_t n = d.size();
    auto t = Triplets::with_capacity(n, n, n * n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
            if (d[i][j] != 0.0 || i == j) t.push(i, j, d[i][j]);
    return t.to_csr();
}

inline std::vector<std::vector<double>> to_dense(const CsrMatrix& a) {
    std::vector<std::vector<double>> d(a.nrows, std::vector<double>(a.ncols, 0.0));
    // Adds instead of assigning, so a column stored twice in a row would count as the sum of both.
    for (std::size_t i = 0; i < a.nrows; ++i)
        for (std::size_t e = a.row_ptr[i]; e < a.row_ptr[i + 1]; ++e) d[i][a.col_idx[e]] += a.values[e];
    return d;
}

// The diagonal 4 exceeds the off-diagonal sum of at most 2, so the matrix is positive definite for
// any n > 0.
inline CsrMatrix tridiagonal(std::size_t n) {
    auto t = Triplets::with_capacity(n, n, 3 * n);
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) t.push(i, i - 1, -1.0);
        t.push(i, i, 4.0);
        if (i + 1 < n) t.push(i, i + 1, -1.0);
    }
    return t.to_csr();
}

inline CsrMatrix diagonal(const std::vector<double>& v) {
    auto t = Triplets::with_capacity(v.size(), v.size(), v.size());
    for (std::size_t i = 0; i < v.size(); ++i) t.push(i, i, v[i]);
    return t.to_csr();
}

// Truncated 7-point (5-point when nz = 1) Laplacian of an nx x ny x nz grid.
inline CsrMatrix laplace(std::size_t nx, std::size_t ny, std::size_t nz) {
    const std::size_t n = nx * ny * nz;
    // The diagonal stays the same at the boundary, where neighbours are missing. A corner of a 3D
    // grid keeps 6 against three entries of -1, and this surplus makes the matrix positive
    // definite, not just semidefinite.
    const double d = nz > 1 ? 6.0 : 4.0;
    auto t = Triplets::with_capacity(n, n, 7 * n);
    // x runs fastest: with nx = 25, point (3, 2, 0) gets index 2 * 25 + 3 = 53.
    auto id = [&](std::size_t x, std::size_t y, std::size_t z) { return (z * ny + y) * nx + x; };
    for (std::size_t z = 0; z < nz; ++z)
        for (std::size_t y = 0; y < ny; ++y)
            for (std::size_t x = 0; x < nx; ++x) {
                const std::size_t i = id(x, y, z);
                t.push(i, i, d);
                // The bounds are tested before the subtraction, as x - 1 would wrap around at 0.
                // Each grid edge is pushed once from either end, which keeps the matrix symmetric.
                if (x > 0) t.push(i, id(x - 1, y, z), -1.0);
                if (x + 1 < nx) t.push(i, id(x + 1, y, z), -1.0);
                if (y > 0) t.push(i, id(x, y - 1, z), -1.0);
                if (y + 1 < ny) t.push(i, id(x, y + 1, z), -1.0);
                if (z > 0) t.push(i, id(x, y, z - 1), -1.0);
                if (z + 1 < nz) t.push(i, id(x, y, z + 1), -1.0);
            }
    return t.to_csr();
}

// kron(A, B) with B symmetric positive definite (dof = node * k + component):
// the pattern of a k-component field on A's graph, positive definite with A.
inline CsrMatrix blocked(const CsrMatrix& a, const std::vector<std::vector<double>>& b) {
    // b must be k x k. All k rows of a node get the same columns; for k = 3, component 1 of node 2
    // is row 7.
    const std::size_t k = b.size();
    auto t = Triplets::with_capacity(a.nrows * k, a.ncols * k, a.nnz() * k * k);
    for (std::size_t i = 0; i < a.nrows; ++i)
        for (std::size_t e = a.row_ptr[i]; e < a.row_ptr[i + 1]; ++e)
            for (std::size_t p = 0; p < k; ++p)
                for (std::size_t q = 0; q < k; ++q) t.push(i * k + p, a.col_idx[e] * k + q, a.values[e] * b[p][q]);
    return t.to_csr();
}

inline const std::vector<std::vector<double>>& elastic_block() {
    static const std::vector<std::vector<double>> b{{2.0, 0.5, 0.25}, {0.5, 1.5, 0.3}, {0.25, 0.3, 1.0}};
    return b;
}

// Same pattern, values replaced by a random symmetric diagonally dominant set.
inline CsrMatrix reweighted(const CsrMatrix& a, unsigned seed) {
    CsrMatrix b = a;
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> rowsum(a.nrows, 0.0);
    for (std::size_t i = 0; i < a.nrows; ++i)
        for (std::size_t e = a.row_ptr[i]; e < a.row_ptr[i + 1]; ++e) {
            const std::size_t j = a.col_idx[e];
            // Draws once per pair, at the lower entry, and mirrors the value. The pattern must be
            // symmetric, since the result of find(j, i) is dereferenced unchecked.
            if (j < i) {
                const double v = u(rng);
                b.values[e] = v;
                b.values[*b.find(j, i)] = v;
            }
        }
    // Needs a pass of its own: the entries right of the diagonal in row i are written only while
    // later rows are visited.
    for (std::size_t i = 0; i < a.nrows; ++i)
        for (std::size_t e = a.row_ptr[i]; e < a.row_ptr[i + 1]; ++e)
            if (a.col_idx[e] != i) rowsum[i] += std::abs(b.values[e]);
    // Off-diagonals -0.5 and 0.25 give a diagonal of 1.75, and an isolated row gets 1.0 whatever
    // it held. A row without a stored diagonal is skipped, so it would not become dominant.
    for (std::size_t i = 0; i < a.nrows; ++i)
        if (auto p = b.find(i, i)) b.values[*p] = rowsum[i] + 1.0;
    return b;
}

// Entries of L for the ordering perm, by symbolic elimination column by
// column: struct(j) = pattern of column j of P A P^T below j, merged with
// struct(c) minus j for every column c whose first off-diagonal row is j.
inline std::size_t factor_entries_by_elimination(const CsrMatrix& a, const std::vector<std::size_t>& perm) {
    const std::size_t n = a.nrows;
    std::vector<std::size_t> iperm(n);
    for (std::size_t k = 0; k < n; ++k) iperm[perm[k]] = k;
    std::vector<std::set<std::size_t>> cols(n);
    std::vector<std::vector<std::size_t>> kids(n);
    std::size_t total = 0;
    for (std::size_t j = 0; j < n; ++j) {
        std::set<std::size_t>& s = cols[j];
        const std::size_t row = perm[j];
        for (std::size_t e = a.row_ptr[row]; e < a.row_ptr[row + 1]; ++e) {
            // Row perm[j] of a stands in for column j, which relies on a symmetric pattern; iperm
            // turns its columns into elimination positions.
            const std::size_t r = iperm[a.col_idx[e]];
            if (r > j) s.insert(r);
        }
        for (std::size_t c : kids[j]) {
            for (std::size_t r : cols[c])
                if (r > j) s.insert(r);
            // Each column has at most one parent, so its set is finished with after this merge and
            // its memory can go.
            std::set<std::size_t>().swap(cols[c]);
        }
        total += s.size() + 1;
        // The parent is always later than j, so its kids are complete when its turn comes. With
        // edges 0-1 and 0-2 in natural order, column 0 holds {1, 2} and passes 2 to column 1 as
        // fill: 3 + 2 + 1 = 6 entries.
        if (!s.empty()) kids[*s.begin()].push_back(j);
    }
    return total;
}

// The generator starts afresh on each call, so equal seeds repeat the same values; independent
// columns need different seeds.
inline std::vector<double> random_vector(std::size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> x(n);
    for (double& v : x) v = u(rng);
    return x;
}

inline double norm(const std::vector<double>& v) {
    double s = 0.0;
    for (double x : v) s += x * x;
    return std::sqrt(s);
}

// b needs at least one entry per row of a and a nonzero norm: a zero b divides by zero, and a NaN
// result fails the tests' less-than checks.
inline double relative_residual(const CsrMatrix& a, const std::vector<double>& x, const std::vector<double>& b) {
    std::vector<double> r = a.matvec(x);
    for (std::size_t i = 0; i < r.size(); ++i) r[i] -= b[i];
    return norm(r) / norm(b);
}

}  // namespace chol_test

// Compressed sparse rows and the triplet list that assembles them.
//
// CsrMatrix: row i owns entries row_ptr[i] .. row_ptr[i+1]-1 of col_idx and
// values; columns strictly increase within a row (lookups binary-search);
// stored zeros stay stored. Column indices are 32 bits (the products stream
// through them): a matrix has at most kMaxColumns columns, checked where one
// is made (to_csr, with_pattern) with "the system has too many unknowns for
// the sparse solvers"; row_ptr stays 64 bits, so the entries are not bounded. Built from Triplets (duplicates summed once in
// to_csr) or from a fixed pattern (with_pattern) filled in place afterwards.
// matvec splits rows over worker threads from 200000 stored entries and
// 2 x 4096 rows on, in up to 4 row ranges a thread taken as threads finish
// one; every row is summed in storage order, so the result is the same bit
// for bit with any worker count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace qor_linalg {

class CsrMatrix;

// Column index of a stored entry.
using ColIndex = std::uint32_t;
// Columns of a CsrMatrix at most: every valid column is below UINT32_MAX, so
// a column given past the 32 bits is stored as UINT32_MAX, which every
// product rejects as out of range.
inline constexpr std::size_t kMaxColumns = UINT32_MAX;

// Checks that a matrix of ncols columns fits 32-bit column indices.
void check_columns(std::size_t ncols);

struct Triplets {
    std::size_t nrows = 0;
    std::size_t ncols = 0;
    std::vector<std::size_t> rows;
    std::vector<std::size_t> cols;
    std::vector<double> vals;

    static Triplets with_capacity(std::size_t nrows, std::size_t ncols, std::size_t capacity);
    void push(std::size_t row, std::size_t col, double value) {
        rows.push_back(row);
        cols.push_back(col);
        vals.push_back(value);
    }
    std::size_t size() const { return vals.size(); }
    CsrMatrix to_csr() const;
};

class CsrMatrix {
public:
    std::vector<std::size_t> row_ptr{0};
    std::vector<ColIndex> col_idx;
    std::vector<double> values;
    std::size_t nrows = 0;
    std::size_t ncols = 0;

    // columns(row, out) appends row's columns, strictly increasing; called twice per row.
    static CsrMatrix with_pattern(std::size_t nrows, std::size_t ncols,
                                  const std::function<void(std::size_t, std::vector<std::size_t>&)>& columns);

    std::size_t nnz() const { return col_idx.size(); }

    // Parts of a product over `workers` threads: min(workers, nrows / 4096) from
    // 200000 stored entries on, else 1; a result of 1 runs on the calling thread.
    static std::size_t product_parts(std::size_t nnz, std::size_t nrows, unsigned workers);
    // Row ranges a product on `threads` >= 2 of them is cut into, dealt to
    // the threads as they finish one (par::run_dealt): up to
    // kDealtPartsPerThread a thread, each of kProductRowsPerPart rows at least.
    static std::size_t dealt_parts(std::size_t nrows, std::size_t threads);

    // y = A x. Lengths must match (InternalError otherwise).
    void matvec(std::span<const double> x, std::span<double> y) const;
    std::vector<double> matvec(std::span<const double> x) const;
    // Rows r0..r1 of y = A x on the calling thread, each as matvec computes
    // it; y holds the values of those rows (y[0] is row r0's).
    void matvec_rows(std::span<const double> x, std::span<double> y, std::size_t r0) const;
    // Y = A X for m vectors stored interleaved (row i's m values at i * m ..):
    // each column equal to matvec's bit for bit, the matrix read once per
    // pass of up to 16 columns. Lengths must be m x ncols and m x nrows.
    void block_matvec(std::span<const double> x, std::span<double> y, std::size_t m) const;

    double get(std::size_t i, std::size_t j) const;
    std::vector<double> diagonal() const;
    std::vector<std::optional<std::size_t>> diag_positions() const;
    // Position of (i, j) in col_idx/values, if stored.
    std::optional<std::size_t> find(std::size_t i, std::size_t j) const;

    // Checks the structural invariants (tests and debug builds).
    bool validate() const;
};

}  // namespace qor_linalg

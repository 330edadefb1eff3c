/*
 * Builds sparse matrices in compressed row form, from triplets or from a column callback, and
 * multiplies them by vectors. row_ptr bounds each row, whose entries lie side by side in col_idx
 * and values. The products test a row's columns against ncols before they read x, and large ones
 * are split by rows, each part writing its own stretch of y. Lookups search a row by halving, so
 * they need ascending columns, which to_csr produces and validate tests.
 */
#include "qor_linalg/csr_matrix.hpp"

#include "block_rows.hpp"
#include "qor_linalg/error.hpp"
#include "qor_linalg/par.hpp"
#include "qor_linalg/tuning.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>

namespace qor_linalg {

namespace {

// An nrows x ncols matrix whose rows are still to be appended: row_ptr holds
// the leading 0 and has room for the rest.
CsrMatrix without_rows(std::size_t nrows, std::size_t ncols) {
    CsrMatrix a;
    a.nrows = nrows;
    a.ncols = ncols;
    a.row_ptr.clear();
    a.row_ptr.reserve(nrows + 1);
    a.row_ptr.push_back(0);
    return a;
}

}  // namespace

void check_columns(std::size_t ncols) {
    if (ncols > kMaxColumns)
        throw qor::UserError("the system has too many unknowns for the sparse solvers (" + std::to_string(ncols) +
                             " columns, at most " + std::to_string(kMaxColumns) + ")");
}

Triplets Triplets::with_capacity(std::size_t nrows, std::size_t ncols, std::size_t capacity) {
    Triplets t;
    t.nrows = nrows;
    t.ncols = ncols;
    t.rows.reserve(capacity);
    t.cols.reserve(capacity);
    t.vals.reserve(capacity);
    return t;
}

// A counting sort by row, then a sort by column within each row, after which entries sharing a
// place are added up. Row 0 with (2, 1.0), (0, 5.0), (2, 3.0) becomes columns 0, 2 with values
// 5.0, 4.0. Sums that cancel to zero stay stored. rows and cols must be as long as vals.
CsrMatrix Triplets::to_csr() const {
    check_columns(ncols);
    const std::size_t m = vals.size();
    std::vector<std::size_t> counts(nrows + 1, 0);
    for (std::size_t k = 0; k < m; ++k) {
        QOR_CHECK(rows[k] < nrows, "index out of range: row " + std::to_string(rows[k]) +
                                       " of " + std::to_string(nrows));
        // Counted one place up, so that the running sum turns counts into row starts: entries in
        // rows 0, 2, 2 of three give 0, 1, 0, 2 and then 0, 1, 1, 3.
        ++counts[rows[k] + 1];
    }
    for (std::size_t i = 0; i < nrows; ++i) counts[i + 1] += counts[i];
    std::vector<std::size_t> scol(m);
    std::vector<double> sval(m);
    {
        // A copy, because the row starts in counts are read again when the rows are gathered.
        // Entries of one row keep the order they were added in.
        std::vector<std::size_t> next(counts.begin(), counts.end() - 1);
        for (std::size_t k = 0; k < m; ++k) {
            std::size_t slot = next[rows[k]]++;
            scol[slot] = cols[k];
            sval[slot] = vals[k];
        }
    }
    CsrMatrix a = without_rows(nrows, ncols);
    a.col_idx.reserve(m);
    a.values.reserve(m);
    std::vector<std::pair<std::size_t, double>> row;
    for (std::size_t i = 0; i < nrows; ++i) {
        row.clear();
        for (std::size_t k = counts[i]; k < counts[i + 1]; ++k) row.emplace_back(scol[k], sval[k]);
        if (row.size() <= 32) {
            // Insertion sort: rows are short, and stable_sort would allocate per row.
            for (std::size_t k = 1; k < row.size(); ++k) {
                auto e = row[k];
                // This m is the slot for e and hides the entry count m. The strict comparison
                // below stops at an equal column, so duplicates keep their order, as under
                // stable_sort, and are summed in the order they were added.
                std::size_t m = k;
                for (; m > 0 && row[m - 1].first > e.first; --m) row[m] = row[m - 1];
                row[m] = e;
            }
        } else {
            std::stable_sort(row.begin(), row.end(),
                             [](const auto& x, const auto& y) { return x.first < y.first; });
        }
        for (std::size_t k = 0; k < row.size();) {
            std::size_t c = row[k].first;
            double s = 0.0;
            while (k < row.size() && row[k].first == c) s += row[k++].second;
            // Capped before the narrowing, so a column beyond 32 bits does not wrap round to a
            // small number that looks valid.
            a.col_idx.push_back(static_cast<ColIndex>(std::min<std::size_t>(c, UINT32_MAX)));
            a.values.push_back(s);
        }
        a.row_ptr.push_back(a.col_idx.size());
    }
    return a;
}

// Calls columns twice for each row, first to count and then to fill, so col_idx is reserved once
// at its exact size. The callback gets an emptied vector and must give the same columns both
// times. They are stored in the order given, so they have to be ascending and distinct for find to
// work on the result.
CsrMatrix CsrMatrix::with_pattern(
    std::size_t nrows, std::size_t ncols,
    const std::function<void(std::size_t, std::vector<std::size_t>&)>& columns) {
    check_columns(ncols);
    CsrMatrix a = without_rows(nrows, ncols);
    std::vector<std::size_t> scratch;
    for (std::size_t i = 0; i < nrows; ++i) {
        scratch.clear();
        columns(i, scratch);
        a.row_ptr.push_back(a.row_ptr.back() + scratch.size());
    }
    a.col_idx.reserve(a.row_ptr.back());
    for (std::size_t i = 0; i < nrows; ++i) {
        scratch.clear();
        columns(i, scratch);
        QOR_CHECK(a.col_idx.size() + scratch.size() == a.row_ptr[i + 1],
                  "the pattern callback gave different columns on its second call");
        for (std::size_t c : scratch) a.col_idx.push_back(static_cast<ColIndex>(std::min<std::size_t>(c, UINT32_MAX)));
    }
    a.values.assign(a.row_ptr.back(), 0.0);
    return a;
}

namespace {

// Reports the first column of [first, last) that is not below nc.
[[noreturn]] void out_of_range(const ColIndex* first, const ColIndex* last, std::size_t nc) {
    // Called once a row's largest column has failed the test, so there is one to find and bad can
    // be read.
    const auto* bad = std::find_if(first, last, [nc](auto c) { return c >= nc; });
    QOR_CHECK(false, "index out of range: column " + std::to_string(*bad) + " of " + std::to_string(nc));
    std::abort();
}

}  // namespace

// The first value of y belongs to row r0, so a worker can be handed just its part of the result. x
// and y must not overlap, since y is written while x is still being read.
void CsrMatrix::matvec_rows(std::span<const double> x, std::span<double> y, std::size_t r0) const {
    QOR_CHECK(x.size() == ncols, "lengths must be equal: x has " + std::to_string(x.size()) +
                                     " values for " + std::to_string(ncols) + " columns");
    QOR_CHECK(r0 <= nrows && y.size() <= nrows - r0, "index out of range: rows " + std::to_string(r0) + " to " +
                                                         std::to_string(r0 + y.size()) + " of " +
                                                         std::to_string(nrows));
    const std::size_t* rp = row_ptr.data();
    const ColIndex* ci = col_idx.data();
    const double* v = values.data();
    const double* xp = x.data();
    const std::size_t nc = ncols;
    for (std::size_t r = 0; r < y.size(); ++r) {
        const std::size_t i = r0 + r;
        // the row's columns are checked before its sum, so the sum's loop has no branch
        ColIndex top = 0;
        for (std::size_t k = rp[i]; k < rp[i + 1]; ++k) top = std::max(top, ci[k]);
        // An empty row leaves top at 0, which would fail the second test in a matrix without
        // columns.
        if (rp[i + 1] > rp[i] && top >= nc) [[unlikely]]
            out_of_range(ci + rp[i], ci + rp[i + 1], nc);
        double s = 0.0;
        for (std::size_t k = rp[i]; k < rp[i + 1]; ++k) s += v[k] * xp[ci[k]];
        y[r] = s;
    }
}

void CsrMatrix::matvec(std::span<const double> x, std::span<double> y) const {
    QOR_CHECK(x.size() == ncols, "lengths must be equal: x has " + std::to_string(x.size()) +
                                     " values for " + std::to_string(ncols) + " columns");
    QOR_CHECK(y.size() == nrows, "lengths must be equal: y has " + std::to_string(y.size()) +
                                     " values for " + std::to_string(nrows) + " rows");
    const std::size_t parts = product_parts(nnz(), nrows, par::n_threads());
    if (parts <= 1) {
        matvec_rows(x, y, 0);
        return;
    }
    // Each row is summed whole within one range, so the result does not depend on the number of
    // threads.
    const auto rs = par::ranges(nrows, dealt_parts(nrows, parts));
    par::run_dealt(rs.size(), parts, [&](std::size_t, std::size_t j) {
        matvec_rows(x, y.subspan(rs[j].first, rs[j].second - rs[j].first), rs[j].first);
    }, "a scoped thread panicked");
}

// The row limit can lower the number of ranges, but not below threads. With 8 threads and a first
// bound of 32, a row limit of 20 gives 20 and one of 5 gives 8.
std::size_t CsrMatrix::dealt_parts(std::size_t nrows, std::size_t threads) {
    return std::max(threads, std::min(threads * tuning::kDealtPartsPerThread, nrows / tuning::kProductRowsPerPart));
}

// Too few entries give one part, which the products run in the calling thread. The outer max keeps
// the count at 1 when there are fewer rows than one part takes, or when workers is 0.
std::size_t CsrMatrix::product_parts(std::size_t nnz, std::size_t nrows, unsigned workers) {
    if (nnz < tuning::kProductMinEntries) return 1;
    return std::max<std::size_t>(1, std::min<std::size_t>(workers, nrows / tuning::kProductRowsPerPart));
}

// With m = 3 the values for unknown 2 are x[6] to x[8], and row 2 of the result goes to y[6] to
// y[8].
void CsrMatrix::block_matvec(std::span<const double> x, std::span<double> y, std::size_t m) const {
    QOR_CHECK(m > 0 && x.size() == ncols * m && y.size() == nrows * m,
              "lengths must be equal: x has " + std::to_string(x.size()) + " values and y " +
                  std::to_string(y.size()) + " for " + std::to_string(m) + " vectors of " + std::to_string(ncols) +
                  " columns and " + std::to_string(nrows) + " rows");
    const std::size_t* rp = row_ptr.data();
    const ColIndex* ci = col_idx.data();
    const double* v = values.data();
    const double* xp = x.data();
    double* yp = y.data();
    auto rows = [&](std::size_t r0, std::size_t r1) {
        for (std::size_t i = r0; i < r1; ++i) {
            ColIndex top = 0;
            for (std::size_t k = rp[i]; k < rp[i + 1]; ++k) top = std::max(top, ci[k]);
            if (rp[i + 1] > rp[i] && top >= ncols) [[unlikely]]
                QOR_CHECK(false, "index out of range: column " + std::to_string(top) + " of " + std::to_string(ncols));
            block_rows::row_sums(v, ci, rp[i], rp[i + 1], xp, m, 0, m, yp + i * m);
        }
    };
    const std::size_t parts = product_parts(nnz(), nrows, par::n_threads());
    if (parts <= 1) {
        rows(0, nrows);
        return;
    }
    const auto rs = par::ranges(nrows, parts);
    par::run_workers(rs.size(), [&](std::size_t j) { rows(rs[j].first, rs[j].second); }, "a scoped thread panicked");
}

std::vector<double> CsrMatrix::matvec(std::span<const double> x) const {
    std::vector<double> y(nrows);
    matvec(x, y);
    return y;
}

// The position returned indexes both col_idx and values. A place with no stored entry gives
// nullopt, which get reads as 0.0, just like a stored zero.
std::optional<std::size_t> CsrMatrix::find(std::size_t i, std::size_t j) const {
    QOR_CHECK(i < nrows, "index out of range: row " + std::to_string(i) + " of " + std::to_string(nrows));
    // Tested before the cast to ColIndex, which could otherwise turn a large j into the number of
    // a real column.
    if (j >= kMaxColumns) return std::nullopt;
    auto first = col_idx.begin() + static_cast<std::ptrdiff_t>(row_ptr[i]);
    auto last = col_idx.begin() + static_cast<std::ptrdiff_t>(row_ptr[i + 1]);
    auto it = std::lower_bound(first, last, static_cast<ColIndex>(j));
    if (it == last || *it != j) return std::nullopt;
    return static_cast<std::size_t>(it - col_idx.begin());
}

double CsrMatrix::get(std::size_t i, std::size_t j) const {
    auto k = find(i, j);
    return k ? values[*k] : 0.0;
}

std::vector<double> CsrMatrix::diagonal() const {
    std::vector<double> d(nrows);
    for (std::size_t i = 0; i < nrows; ++i) d[i] = get(i, i);
    return d;
}

std::vector<std::optional<std::size_t>> CsrMatrix::diag_positions() const {
    std::vector<std::optional<std::size_t>> d(nrows);
    for (std::size_t i = 0; i < nrows; ++i) d[i] = find(i, i);
    return d;
}

bool CsrMatrix::validate() const {
    if (row_ptr.size() != nrows + 1 || row_ptr[0] != 0) return false;
    if (row_ptr.back() != col_idx.size() || col_idx.size() != values.size()) return false;
    for (std::size_t i = 0; i < nrows; ++i) {
        if (row_ptr[i] > row_ptr[i + 1]) return false;
        for (std::size_t k = row_ptr[i]; k < row_ptr[i + 1]; ++k) {
            if (col_idx[k] >= ncols) return false;
            // Strictly ascending, so a duplicate fails too. A row's first entry is not compared,
            // since the one before it belongs to another row.
            if (k > row_ptr[i] && col_idx[k] <= col_idx[k - 1]) return false;
        }
    }
    return true;
}

}  // namespace qor_linalg

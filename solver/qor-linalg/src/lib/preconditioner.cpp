/*
 * Turns a residual r into a preconditioned vector z by the method its kind selects: a copy,
 * Jacobi, SSOR, ILU(0) or one of the multigrids. The constructor fixes what depends on the pattern
 * and the row blocks, then refresh() computes what depends on the values; apply() only reads that
 * state. The matrix is held by pointer, so it must outlive the object, and its pattern must stay
 * the same between refreshes.
 */
#include "qor_linalg/preconditioner.hpp"

#include "qor_linalg/error.hpp"
#include "qor_linalg/tuning.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace qor_linalg {

// Applies SSOR to rows first to first + len alone, with r and z as slices that start at row first.
// A forward sweep solves with D/omega + L, the result is scaled by D/omega, a backward sweep
// solves with D/omega + U, and a final factor (2 - omega)/omega completes it. For one row with d =
// 4, r = 8 and omega = 1.5 the steps give 3, 8, 3 and finally 1.
void ssor_block(const CsrMatrix& a, const DiagPositions& diag, std::span<const double> r, std::span<double> z,
                double omega, std::size_t len, std::size_t first) {
    QOR_CHECK(r.size() == len && z.size() == len && first + len <= a.nrows && diag.size() == a.nrows,
              "lengths must be equal: SSOR block of " + std::to_string(len) + " rows from row " +
                  std::to_string(first) + " with slices of " + std::to_string(r.size()) + " and " +
                  std::to_string(z.size()));
    const auto& rp = a.row_ptr;
    const auto& ci = a.col_idx;
    const auto& v = a.values;
    const std::size_t end = first + len;
    // A row with no stored diagonal entry is treated as if it held 1.
    auto d = [&](std::size_t i) { return diag[i] ? v[*diag[i]] : 1.0; };
    for (std::size_t i = first; i < end; ++i) {
        double s = r[i - first];
        for (std::size_t k = rp[i]; k < rp[i + 1]; ++k) {
            const std::size_t j = ci[k];
            // Stopping at the diagonal relies on column indices ascending within each row.
            if (j >= i) break;
            // Couplings to rows before the block are left out, as are those past its end in the
            // backward sweep, so z is read only inside the slice.
            if (j >= first) s -= v[k] * z[j - first];
        }
        z[i - first] = s * omega / d(i);
    }
    for (std::size_t i = first; i < end; ++i) z[i - first] = (d(i) / omega) * z[i - first];
    // Testing before decrementing lets the unsigned index count down to first, even when first is
    // 0, without wrapping.
    for (std::size_t i = end; i-- > first;) {
        double s = z[i - first];
        // Without a stored diagonal the scan starts at the row's beginning, and the test i < j
        // below skips the lower entries.
        const std::size_t k0 = diag[i] ? *diag[i] + 1 : rp[i];
        for (std::size_t k = k0; k < rp[i + 1]; ++k) {
            const std::size_t j = ci[k];
            if (i < j && j < end) s -= v[k] * z[j - first];
        }
        z[i - first] = s * omega / d(i);
    }
    const double f = (2.0 - omega) / omega;
    for (std::size_t i = first; i < end; ++i) z[i - first] = z[i - first] * f;
}

Preconditioner::Preconditioner(const CsrMatrix& a, const PrecondKind& kind) : kind_(kind), n_(a.nrows), a_(&a) {
    QOR_CHECK(a.nrows == a.ncols, "a preconditioner needs a square matrix, not " + std::to_string(a.nrows) +
                                      " x " + std::to_string(a.ncols));
    if (kind_.tag == PrecondKind::Tag::Ssor) diag_pos_ = a.diag_positions();
    // Large systems get one block per range of rows, so the SSOR result depends on the thread
    // count; smaller ones are swept whole.
    if (n_ >= tuning::kSsorSingleBlockRows)
        blocks_ = par::ranges(n_, par::n_threads());
    else
        blocks_ = {{0, n_}};
    refresh();
}

// Must run after the matrix values change, since the Jacobi, ILU and multigrid data are computed
// from them.
void Preconditioner::refresh() {
    const CsrMatrix& a = *a_;
    QOR_CHECK(a.nrows == n_, "the matrix changed its order under its preconditioner");
    // Jacobi's alone (a sweep of A the other kinds do not use). A search in
    // every row: on the product's workers (each row alone).
    if (kind_.tag == PrecondKind::Tag::Jacobi) {
        inv_diag_.resize(n_);
        par::par_fill(inv_diag_, CsrMatrix::product_parts(a.nnz(), n_, par::n_threads()), [&](std::size_t i) {
            const double d = a.get(i, i);
            return (d == 0.0 || std::isnan(d)) ? 1.0 : 1.0 / d;
        });
    }
    using Tag = PrecondKind::Tag;
    switch (kind_.tag) {
        case Tag::AmgScalar: amg_ = Amg::build(a); break;
        case Tag::AmgSystem: amg_ = Amg::new_system(a, kind_.block); break;
        case Tag::AmgElastic:
            QOR_CHECK(kind_.coords != nullptr, "the elasticity multigrid needs the node coordinates");
            // The old hierarchy is released before the new one is built, so the two are not held
            // in memory together.
            sa_.reset();
            sa_ = SaAmg::build(a, kind_.block, *kind_.coords);
            break;
        case Tag::AmgSmoothed:
            sa_.reset();
            sa_ = SaAmg::build(a, 1, {});
            break;
        case Tag::Ilu0: factor_ilu0(); break;
        case Tag::Ssor:  // sweeps read the values in place; the positions are the pattern's
        case Tag::None:
        case Tag::Jacobi: break;
    }
}

// Incomplete LU on the matrix's own pattern: L (unit diagonal, not stored) and U overwrite a copy
// of A, and updates that fall outside the pattern are dropped. For rows (4, 2) and (2, 5) the
// multiplier is 2/4 = 0.5 and the second pivot becomes 5 - 0.5 * 2 = 4.
void Preconditioner::factor_ilu0() {
    const CsrMatrix& a = *a_;
    ilu_ = a;
    for (std::size_t i = 0; i < n_; ++i) {
        // The elimination needs a stored slot on every diagonal. The first missing one triggers a
        // rebuild with a zero pushed for all rows, so the search can stop there.
        if (!a.find(i, i)) {
            auto t = Triplets::with_capacity(n_, n_, n_ + a.nnz());
            for (std::size_t r = 0; r < n_; ++r)
                for (std::size_t k = a.row_ptr[r]; k < a.row_ptr[r + 1]; ++k) t.push(r, a.col_idx[k], a.values[k]);
            for (std::size_t r = 0; r < n_; ++r) t.push(r, r, 0.0);
            ilu_ = t.to_csr();
            break;
        }
    }
    CsrMatrix& f = *ilu_;
    const auto& rp = f.row_ptr;
    const auto& ci = f.col_idx;
    auto& v = f.values;
    ilu_diag_.resize(n_);
    for (std::size_t i = 0; i < n_; ++i) ilu_diag_[i] = *f.find(i, i);

    constexpr std::size_t unset = std::numeric_limits<std::size_t>::max();
    // w maps a column to its position in the current row, or unset where the row has no entry, so
    // each update finds its target without a search.
    std::vector<std::size_t> w(n_, unset);
    for (std::size_t i = 0; i < n_; ++i) {
        for (std::size_t k = rp[i]; k < rp[i + 1]; ++k) w[ci[k]] = k;
        // Entries left of the diagonal are taken in ascending column order; each refers to an
        // earlier row c whose U part is already final.
        for (std::size_t k = rp[i]; k < ilu_diag_[i]; ++k) {
            const std::size_t c = ci[k];
            double pivot = v[ilu_diag_[c]];
            if (!(std::abs(pivot) > 1e-300)) pivot = 1.0;
            v[k] = v[k] / pivot;
            const double l = v[k];
            for (std::size_t kk = ilu_diag_[c] + 1; kk < rp[c + 1]; ++kk) {
                const std::size_t wk = w[ci[kk]];
                if (wk != unset) v[wk] = v[wk] - l * v[kk];
            }
        }
        // A vanishing pivot is replaced by 1 so that the division in apply_ilu0() does not blow
        // up.
        if (std::abs(v[ilu_diag_[i]]) < 1e-300) v[ilu_diag_[i]] = 1.0;
        // Only the slots this row set are cleared, which costs the row's length rather than n_.
        for (std::size_t k = rp[i]; k < rp[i + 1]; ++k) w[ci[k]] = unset;
    }
}

// Forward substitution with L, then backward with U, both in z. With the factors of rows (4, 2)
// and (2, 5) and r = (8, 8), the first pass gives (8, 4) and the second (1.5, 1).
void Preconditioner::apply_ilu0(std::span<const double> r, std::span<double> z) const {
    const CsrMatrix& f = *ilu_;
    const auto& rp = f.row_ptr;
    const auto& ci = f.col_idx;
    const auto& v = f.values;
    for (std::size_t i = 0; i < n_; ++i) {
        double s = r[i];
        for (std::size_t k = rp[i]; k < ilu_diag_[i]; ++k) s -= v[k] * z[ci[k]];
        z[i] = s;
    }
    for (std::size_t i = n_; i-- > 0;) {
        double s = z[i];
        for (std::size_t k = ilu_diag_[i] + 1; k < rp[i + 1]; ++k) s -= v[k] * z[ci[k]];
        z[i] = s / v[ilu_diag_[i]];
    }
}

// The m vectors are interleaved by row: with m = 3, row 2 of vector 1 sits at index 7. Kinds
// without an sa_ hierarchy are handled one vector at a time through contiguous copies.
void Preconditioner::apply_block(std::span<const double> r, std::span<double> z, std::size_t m) const {
    QOR_CHECK(m > 0 && r.size() == n_ * m && z.size() == n_ * m,
              "lengths must be equal: r has " + std::to_string(r.size()) + " values, z " + std::to_string(z.size()) +
                  ", for " + std::to_string(m) + " vectors of " + std::to_string(n_) + " rows");
    if (sa_) {
        sa_->apply_block(r, z, m);
        return;
    }
    std::vector<double> rc(n_), zc(n_);
    for (std::size_t j = 0; j < m; ++j) {
        for (std::size_t i = 0; i < n_; ++i) rc[i] = r[i * m + j];
        apply(rc, zc);
        for (std::size_t i = 0; i < n_; ++i) z[i * m + j] = zc[i];
    }
}

void Preconditioner::apply(std::span<const double> r, std::span<double> z) const {
    QOR_CHECK(r.size() == n_ && z.size() == n_, "lengths must be equal: r has " + std::to_string(r.size()) +
                                                    " values, z " + std::to_string(z.size()) + ", rows " +
                                                    std::to_string(n_));
    using Tag = PrecondKind::Tag;
    switch (kind_.tag) {
        case Tag::None:
            std::copy(r.begin(), r.end(), z.begin());
            break;
        case Tag::Jacobi:
            for (std::size_t i = 0; i < n_; ++i) z[i] = r[i] * inv_diag_[i];
            break;
        case Tag::Ssor: {
            const double omega = kind_.omega;
            if (blocks_.size() <= 1) {
                ssor_block(*a_, diag_pos_, r, z, omega, n_, 0);
            } else {
                // Each worker writes its own slice of z and reads no other, so the blocks need no
                // synchronisation.
                par::run_workers(blocks_.size(), [&](std::size_t j) {
                    const auto [first, end] = blocks_[j];
                    ssor_block(*a_, diag_pos_, r.subspan(first, end - first), z.subspan(first, end - first), omega,
                               end - first, first);
                }, "a scoped thread panicked");
            }
            break;
        }
        case Tag::AmgScalar:
        case Tag::AmgSystem:
            // Cleared first so that nothing the caller left in z enters the cycle.
            std::fill(z.begin(), z.end(), 0.0);
            amg_->cycle(0, r, z);
            break;
        case Tag::AmgElastic:
        case Tag::AmgSmoothed:
            sa_->apply(r, z);
            break;
        case Tag::Ilu0:
            apply_ilu0(r, z);
            break;
    }
}

}  // namespace qor_linalg

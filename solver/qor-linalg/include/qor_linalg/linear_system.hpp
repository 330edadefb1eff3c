// A sparse linear system of fixed sparsity pattern, solved many times with
// changing values.
//
// The system owns its matrix (or reads a borrowed one, `over`); the pattern
// (row_ptr, col_idx) is fixed when it is made and only the values change. What depends on the pattern alone is
// computed once and kept for the system's whole life:
//   - the nested-dissection ordering and the symbolic Cholesky analysis
//     (`analysis`, made on first use or shared by a system of the same
//     pattern; `analyses()` counts those made here and is 0 or 1);
//   - the positions of the values, so callers assemble straight into
//     `values()` (see cell assembly in the mechanics library).
// What depends on the values is remade only when they change:
//   - `factorise` runs the numeric factorisation of the current values with
//     the kept analysis (the factor equals a fresh ordering, analysis and
//     factorisation of the same matrix bit for bit: the ordering depends on
//     the pattern only);
//   - `pcg` builds its preconditioner on the first call and keeps it for the
//     following calls with the same kind; after the values change it only
//     remakes what depends on them (Preconditioner::refresh: SSOR keeps its
//     diagonal positions and row blocks).
// Writing through `values()` (or `assign`) drops the factor and marks the
// preconditioner for a refresh, never touching the analysis. The dropped
// factor's blocks' memory, where nothing else reads it, is kept for the next
// `factorise` to write its blocks into (sparse_chol::BlockStorage: the same
// analysis and precision give blocks of the same shapes, whose pages are then
// not cleared by the system again); `release_factor`, `pcg` and the system's
// end free it, and so does a factorisation that cannot take it before it
// maps its own. The matrix sits at a fixed address, so
// a system may be moved while preconditioners borrow its matrix.
#pragma once

#include "qor_linalg/csr_matrix.hpp"
#include "qor_linalg/precond_kind.hpp"
#include "qor_linalg/solve_stats.hpp"
#include "qor_linalg/sparse_chol/sparse_cholesky.hpp"
#include "qor_linalg/sparse_chol/symbolic.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qor_linalg {

class Preconditioner;

class LinearSystem {
public:
    // The pattern and the first values (square, both triangles stored for the
    // Cholesky factorisation).
    explicit LinearSystem(CsrMatrix a);
    // A system over the caller's matrix, which must outlive it unchanged; its
    // values cannot be written (for one-shot set-ups that keep no copy).
    static LinearSystem over(const CsrMatrix& a);
    LinearSystem(LinearSystem&&) noexcept;
    LinearSystem& operator=(LinearSystem&&) noexcept;
    ~LinearSystem();

    const CsrMatrix& matrix() const { return *a_; }
    std::size_t size() const { return a_->nrows; }

    // The values, to overwrite in place; drops the factor and preconditioner.
    std::span<double> values();
    // values() filled with 0.0.
    void clear_values();
    // The values of `b`, which must have this system's pattern (InternalError otherwise).
    void assign(const CsrMatrix& b);

    // Ordering and symbolic analysis of the pattern, made once.
    const sparse_chol::Symbolic& analysis();
    bool analysed() const { return static_cast<bool>(symbolic_); }
    // Hands this system's analysis, when it has one, to `other`, which must
    // have the same pattern (InternalError otherwise): two systems of one
    // pattern (a mass and a stiffness) then cost one analysis.
    void share_analysis(LinearSystem& other) const;

    // Numeric factorisation of the current values with the kept analysis
    // (made first when missing); the factorisation's error text on failure,
    // which leaves no factor.
    std::optional<std::string> factorise();
    std::optional<std::string> factorise(unsigned workers);
    // With the trailing updates' precision (see sparse_chol::UpdatePrecision).
    std::optional<std::string> factorise(unsigned workers, sparse_chol::UpdatePrecision precision);
    const sparse_chol::SparseCholesky* factor() const { return factor_.get(); }
    // Hands the factor to the caller (the system keeps none afterwards, nor
    // the memory of a dropped one, nor the update region of a
    // refactorisation: the factor handed out holds its blocks alone).
    std::optional<sparse_chol::SparseCholesky> release_factor();
    // Bytes of a dropped factor's memory kept for the next factorisation (0
    // when none): memory that factorisation takes over or frees first. Held
    // (resident): its blocks and the pages its update region keeps mapped;
    // address space: its blocks and the whole region.
    std::size_t kept_factor_bytes() const { return spare_.bytes + spare_.update_kept_bytes; }
    std::size_t kept_factor_address() const { return spare_.bytes + spare_.update_bytes; }

    // x with A x = b from the factor (InternalError without one).
    std::vector<double> solve(std::span<const double> b) const;

    // Preconditioned conjugate gradients (qor_linalg::pcg) on the current
    // values; the preconditioner of `kind` is built once per set of values.
    SolveStats pcg(std::span<const double> b, std::span<double> x, double tolerance, const PrecondKind& kind,
                   std::size_t max_iter);

    std::size_t analyses() const { return analyses_; }
    std::size_t factorisations() const { return factorisations_; }
    std::size_t preconditioner_setups() const { return precond_setups_; }
    std::size_t preconditioner_refreshes() const { return precond_refreshes_; }

private:
    explicit LinearSystem(const CsrMatrix* a);
    void check() const;
    void values_changed();

    std::unique_ptr<CsrMatrix> owned_;  // null over a borrowed matrix
    const CsrMatrix* a_ = nullptr;      // owned_ or the borrowed matrix
    std::shared_ptr<const sparse_chol::Symbolic> symbolic_;
    std::unique_ptr<sparse_chol::SparseCholesky> factor_;
    sparse_chol::BlockStorage spare_;  // of a dropped factor, for the next factorisation
    std::unique_ptr<Preconditioner> precond_;
    std::size_t analyses_ = 0;
    std::size_t factorisations_ = 0;
    std::size_t precond_setups_ = 0;
    std::size_t precond_refreshes_ = 0;
    bool precond_stale_ = false;
};

}  // namespace qor_linalg

/*
 * Ties one square sparse matrix, owned or borrowed, to what is computed from it: a symbolic
 * analysis, a Cholesky factor and a preconditioner. The analysis is kept across value changes,
 * while a change made through the class drops the factor and marks the preconditioner stale. A
 * direct solve therefore needs factorise() after the last change and before solve(); pcg() brings
 * its preconditioner up to date itself.
 */
#include "qor_linalg/linear_system.hpp"

#include "qor_linalg/error.hpp"
#include "qor_linalg/krylov.hpp"
#include "qor_linalg/par.hpp"
#include "qor_linalg/preconditioner.hpp"
#include "qor_linalg/sparse_chol/nested_dissection.hpp"

#include <algorithm>
#include <utility>

namespace qor_linalg {

// a_ is read from owned_, so owned_ must be initialised first, which the declaration order in the
// class decides. The matrix sits on the heap, so a_ stays valid when the system is moved.
LinearSystem::LinearSystem(CsrMatrix a) : owned_(std::make_unique<CsrMatrix>(std::move(a))), a_(owned_.get()) {
    check();
}

LinearSystem::LinearSystem(const CsrMatrix* a) : a_(a) { check(); }

LinearSystem LinearSystem::over(const CsrMatrix& a) { return LinearSystem(&a); }

void LinearSystem::check() const {
    QOR_CHECK(a_->nrows == a_->ncols, "a linear system needs a square matrix");
    QOR_CHECK(a_->row_ptr.size() == a_->nrows + 1 && a_->values.size() == a_->col_idx.size(),
              "the matrix must hold one row start per row and one value per column index");
}

LinearSystem::LinearSystem(LinearSystem&&) noexcept = default;
LinearSystem& LinearSystem::operator=(LinearSystem&&) noexcept = default;
LinearSystem::~LinearSystem() = default;

// The old factor's blocks go to spare_ for the next factorise(). Until one succeeds, solve()
// throws.
void LinearSystem::values_changed() {
    if (factor_) spare_ = sparse_chol::SparseCholesky::take_storage(std::move(*factor_));
    factor_.reset();
    precond_stale_ = true;
}

// Invalidation happens when the span is handed out, not when it is written, so call this again
// before writing after a later factorise() or pcg().
std::span<double> LinearSystem::values() {
    QOR_CHECK(owned_ != nullptr, "a system over a borrowed matrix cannot change its values");
    values_changed();
    return owned_->values;
}

void LinearSystem::clear_values() {
    std::span<double> v = values();
    std::fill(v.begin(), v.end(), 0.0);
}

void LinearSystem::assign(const CsrMatrix& b) {
    QOR_CHECK(b.nrows == a_->nrows && b.ncols == a_->ncols && b.row_ptr == a_->row_ptr && b.col_idx == a_->col_idx,
              "the matrix must have the system's pattern");
    QOR_CHECK(owned_ != nullptr, "a system over a borrowed matrix cannot change its values");
    values_changed();
    owned_->values = b.values;
}

const sparse_chol::Symbolic& LinearSystem::analysis() {
    if (!symbolic_) {
        symbolic_ = std::make_shared<const sparse_chol::Symbolic>(sparse_chol::Symbolic::analyse(*a_));
        ++analyses_;
    }
    return *symbolic_;
}

void LinearSystem::share_analysis(LinearSystem& other) const {
    const CsrMatrix& b = *other.a_;
    QOR_CHECK(b.nrows == a_->nrows && b.row_ptr == a_->row_ptr && b.col_idx == a_->col_idx,
              "systems that share an analysis must have one pattern");
    // With no analysis here the other system keeps what it has; otherwise both hold the same const
    // object through the shared pointer.
    if (symbolic_) other.symbolic_ = symbolic_;
}

std::optional<std::string> LinearSystem::factorise() { return factorise(par::n_threads()); }

std::optional<std::string> LinearSystem::factorise(unsigned workers) {
    return factorise(workers, sparse_chol::UpdatePrecision::Double);
}

std::optional<std::string> LinearSystem::factorise(unsigned workers, sparse_chol::UpdatePrecision precision) {
    // The old factor is given up before the new one is tried, so a failure returns its message and
    // leaves the system without a factor.
    if (factor_) spare_ = sparse_chol::SparseCholesky::take_storage(std::move(*factor_));
    factor_.reset();
    const sparse_chol::Symbolic& sym = analysis();
    auto made = sparse_chol::SparseCholesky::factor_symbolic(*a_, sym, workers, precision, spare_);
    if (auto* err = std::get_if<std::string>(&made)) return std::move(*err);
    factor_ = std::make_unique<sparse_chol::SparseCholesky>(std::move(std::get<sparse_chol::SparseCholesky>(made)));
    ++factorisations_;
    return std::nullopt;
}

std::optional<sparse_chol::SparseCholesky> LinearSystem::release_factor() {
    spare_ = sparse_chol::BlockStorage{};
    if (!factor_) return std::nullopt;
    std::optional<sparse_chol::SparseCholesky> f(std::move(*factor_));
    factor_.reset();
    // The update region a refactorisation left serves this system's next
    // factorisation only: a factor the caller keeps beside that one holds
    // its blocks alone.
    f->update_region.reset();
    return f;
}

std::vector<double> LinearSystem::solve(std::span<const double> b) const {
    QOR_CHECK(factor_ != nullptr, "solve: the system has no factor of its current values");
    return factor_->solve(b);
}

SolveStats LinearSystem::pcg(std::span<const double> b, std::span<double> x, double tolerance,
                             const PrecondKind& kind, std::size_t max_iter) {
    QOR_CHECK(b.size() == a_->nrows && x.size() == a_->nrows, "solve: vector length differs from the matrix");
    // The iterative path frees the blocks kept for a refactorisation; a live factor_ stays.
    spare_ = sparse_chol::BlockStorage{};
    // A different kind needs a full setup, the same kind with changed values only a refresh;
    // otherwise the preconditioner is used as it stands.
    if (!precond_ || !(precond_->kind() == kind)) {
        precond_ = std::make_unique<Preconditioner>(*a_, kind);
        ++precond_setups_;
    } else if (precond_stale_) {
        precond_->refresh();
        ++precond_refreshes_;
    }
    precond_stale_ = false;
    return pcg_with(*a_, b, x, tolerance, *precond_, max_iter);
}

}  // namespace qor_linalg

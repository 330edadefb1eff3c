#include "qor_mech/spd_solver.hpp"

#include "qor_linalg/error.hpp"
#include "qor_linalg/format.hpp"
#include "qor_linalg/krylov.hpp"
#include "qor_linalg/memory.hpp"
#include "qor_linalg/par.hpp"
#include "qor_linalg/sparse_chol/symbolic.hpp"
#include "qor_mech/cell_loop.hpp"

#include <cmath>
#include <new>
#include <vector>

namespace qor_mech {

namespace sc = qor_linalg::sparse_chol;
using qor_linalg::CsrMatrix;
using qor_linalg::SolveStats;

SpdSolver SpdSolver::iterative(const CsrMatrix& a, const SolverSettings& settings) {
    SpdSolver s;
    s.matrix_ = &a;
    s.settings_ = settings;
    return s;
}

namespace {

void report_analysis(const sc::Symbolic& sym, Instant t0) {
    report_time("ordering and symbolic factorisation (" + std::to_string(sym.factor_entries) + " entries)", t0);
}

void report_factorisation(const sc::Symbolic& sym, Instant t1) {
    report_time("numeric factorisation (" + qor::fmt_exp(sym.flops, 2) + " flops, " +
                    std::to_string(qor_linalg::par::n_threads()) + " threads)",
                t1);
}

// Whether the analysed system is factorised under these settings.
bool factorises(const sc::Symbolic& sym, const SolverSettings& settings) {
    return settings.method != SolveMethod::Auto || sym.factor_entries <= settings.direct_entries;
}

}  // namespace

std::variant<SpdSolver, std::string> SpdSolver::setup(const CsrMatrix& a, const SolverSettings& settings) {
    if (settings.method == SolveMethod::Iterative) return iterative(a, settings);
    // A system over the caller's matrix: the same steps as on a kept system,
    // then the factor moves into the solver and nothing else is kept.
    qor_linalg::LinearSystem system = qor_linalg::LinearSystem::over(a);
    auto made = setup(system, settings);
    if (auto* err = std::get_if<std::string>(&made)) return std::move(*err);
    if (!std::get<SpdSolver>(made).is_direct()) {
        SpdSolver it = iterative(a, settings);
        it.note_ = std::move(std::get<SpdSolver>(made).note_);
        return it;
    }
    SpdSolver s;
    s.factor_ = system.release_factor();
    s.settings_ = settings;
    return s;
}

std::variant<SpdSolver, std::string> SpdSolver::setup(qor_linalg::LinearSystem& system,
                                                      const SolverSettings& settings) {
    SpdSolver s;
    s.system_ = &system;
    s.settings_ = settings;
    if (settings.method == SolveMethod::Iterative) return s;

    const bool fresh = !system.analysed();
    const Instant t0 = now();
    const sc::Symbolic& sym = system.analysis();
    if (fresh) report_analysis(sym, t0);
    if (!factorises(sym, settings)) return s;
    const std::uint64_t available = qor_linalg::available_memory();
    if (sym.peak_bytes > available) {
        const std::string need = qor_linalg::megabytes(sym.peak_bytes);
        const std::string have = qor_linalg::megabytes(available);
        if (settings.method == SolveMethod::Direct)
            throw qor::OutOfMemory("the direct factorisation needs about " + need + " but only " + have +
                                   " of memory are available (use the iterative method, a coarser mesh or free "
                                   "memory)");
        s.note_ = "the direct factor needs about " + need + " but only " + have +
                  " of memory are available: solved iteratively";
        return s;
    }

    const Instant t1 = now();
    try {
        if (auto err = system.factorise()) return std::move(*err);
    } catch (const std::bad_alloc&) {
        if (settings.method == SolveMethod::Direct) throw;
        s.note_ = "the direct factorisation ran out of memory: solved iteratively";
        return s;
    }
    report_factorisation(sym, t1);
    return s;
}

SolveStats SpdSolver::solve(std::span<const double> b, std::span<double> x) const {
    if (const sc::SparseCholesky* f = factor()) {
        QOR_CHECK(b.size() == f->n && x.size() == f->n, "solve: vector length differs from the matrix");
        std::vector<double> y = f->solve(b);
        std::copy(y.begin(), y.end(), x.begin());
        SolveStats st;
        st.iterations = 0;
        st.residual = 0.0;
        st.converged = true;
        return st;
    }
    const CsrMatrix& a = system_ ? system_->matrix() : *matrix_;
    QOR_CHECK(b.size() == a.nrows && x.size() == a.ncols, "solve: vector length differs from the matrix");
    std::vector<double> r = a.matvec(std::span<const double>(x.data(), x.size()));
    for (std::size_t i = 0; i < r.size(); ++i) r[i] = b[i] - r[i];
    std::vector<double> dx(x.size(), 0.0);
    SolveStats st = system_ ? system_->pcg(r, dx, settings_.rtol, settings_.precond, settings_.max_iter)
                            : qor_linalg::pcg(a, r, dx, settings_.rtol, settings_.precond, settings_.max_iter);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += dx[i];
    st.note = note_;
    return st;
}

namespace {

double norm(const std::vector<double>& v) {
    double s = -0.0;
    for (double e : v) s += e * e;
    return std::sqrt(s);
}

std::vector<double> residual(const CsrMatrix& a, std::span<const double> b, std::span<const double> x) {
    std::vector<double> r = a.matvec(x);
    for (std::size_t i = 0; i < r.size(); ++i) r[i] = b[i] - r[i];
    return r;
}

}  // namespace

SolveStats solve_spd(const CsrMatrix& a, std::span<const double> b, std::span<double> x,
                     const SolverSettings& settings) {
    auto made = SpdSolver::setup(a, settings);
    SpdSolver solver = std::holds_alternative<SpdSolver>(made) ? std::move(std::get<SpdSolver>(made))
                                                               : SpdSolver::iterative(a, settings);
    SolveStats stats = solver.solve(b, x);
    if (!solver.is_direct()) return stats;

    const std::vector<double> bv(b.begin(), b.end());
    const double bnorm = std::max(norm(bv), 1e-300);
    std::vector<double> r = residual(a, b, x);
    double rel = norm(r) / bnorm;
    for (int k = 0; k < 3 && !(rel < 1e-10); ++k) {
        std::vector<double> d = solver.factor()->solve(r);
        for (std::size_t i = 0; i < x.size(); ++i) x[i] += d[i];
        r = residual(a, b, x);
        rel = norm(r) / bnorm;
    }
    stats.iterations = 0;
    stats.residual = rel;
    stats.converged = rel < 1e-8;
    if (!stats.converged && std::isfinite(rel)) {
        SolveStats it = SpdSolver::iterative(a, settings).solve(b, x);
        if (it.converged) stats = it;
    }
    return stats;
}

bool amg_attempted(const CsrMatrix& a, const SolverSettings& settings) {
    if (settings.method == SolveMethod::Direct) return false;
    if (settings.precond.tag != qor_linalg::PrecondKind::Tag::Ssor) return false;
    if (settings.amg_bytes == 0 || a.nrows < 50000) return false;
    // 80 bytes per stored entry; compared in 128 bits so that no product wraps.
    return static_cast<unsigned __int128>(a.nnz()) * 80u <= settings.amg_bytes;
}

SolveStats solve_spd_sys(const CsrMatrix& a, std::span<const double> b, std::span<double> x,
                         const SolverSettings& settings, std::size_t block) {
    if (!amg_attempted(a, settings)) return solve_spd(a, b, x, settings);
    SolverSettings amg = settings;
    amg.precond = block < 2 ? qor_linalg::PrecondKind::amg_scalar() : qor_linalg::PrecondKind::amg_system(block);
    const std::vector<double> start(x.begin(), x.end());
    SolveStats stats = solve_spd(a, b, x, amg);
    if (stats.converged) return stats;
    std::copy(start.begin(), start.end(), x.begin());
    return solve_spd(a, b, x, settings);
}

}  // namespace qor_mech

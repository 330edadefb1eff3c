#include "qor_mech/spd_solver.hpp"

#include "qor_linalg/error.hpp"
#include "qor_linalg/format.hpp"
#include "qor_linalg/krylov.hpp"
#include "qor_linalg/memory.hpp"
#include "qor_linalg/par.hpp"
#include "qor_linalg/preconditioner.hpp"
#include "qor_linalg/sparse_chol/nested_dissection.hpp"
#include "qor_linalg/sparse_chol/symbolic.hpp"
#include "qor_linalg/tuning.hpp"
#include "qor_mech/cell_loop.hpp"
#include "qor_mesh/structured.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <optional>
#include <vector>

namespace qor_mech {

namespace sc = qor_linalg::sparse_chol;

namespace {
// A guessed factor this many times over the direct budget, or a guess of
// its flops this many times over the crossover, goes iterative without an
// ordering; a guess within them is checked on the ordering's exact figures.
// How far the guess may overstate: on 3D meshes of linear cells (hex8
// cantilevers, blocks, plates, a slender beam) 1.1 times in entries and 1.3
// in flops; of quadratic ones (tet10 plates with a hole, brackets and
// cantilevers meshed by Gmsh, 7k to 400k unknowns, and structured tet10
// boxes) 1.04 and 1.08 times; on 2D meshes 2.2 and 4.3 times.
constexpr double kGuessMargin = 1.25;
constexpr double kGuessMarginQuadratic = 1.2;
constexpr double kGuessMargin2d = 5.0;
// The grid count (sparse_chol::grid_factor_guess) overstates by at most 1.15.
constexpr double kGridMargin = 1.15;

// The factor of A from the sizes alone when A is the matrix of a structured
// grid mesh (qor_mesh::grid_nodes) with `block` rows a node, no couplings
// beyond the grid's and no fixed node inside: the count of the grid's
// nested dissection.
std::optional<qor_linalg::sparse_chol::FactorGuess> grid_guess(const qor_linalg::CsrMatrix& a, std::size_t block,
                                                               const qor_mesh::Mesh* mesh) {
    if (mesh == nullptr || block == 0) return std::nullopt;
    const auto grid = qor_mesh::grid_nodes(*mesh);
    if (!grid) return std::nullopt;
    const auto [nx, ny, nz] = *grid;
    if (a.nrows != block * nx * ny * nz) return std::nullopt;
    // Each node is joined to the nodes around it along every axis.
    const double joined = double(3 * nx - 2) * double(3 * ny - 2) * double(3 * nz - 2) * double(block * block);
    if (double(a.nnz()) > joined) return std::nullopt;
    // Fixed unknowns are rows of their own (the diagonal alone). On the
    // grid's outside they leave its cuts as they are; inside they may split
    // the grid into parts whose factors are far smaller than the count.
    for (std::size_t r = 0; r < a.nrows; ++r) {
        if (a.row_ptr[r + 1] - a.row_ptr[r] != 1) continue;
        const std::size_t node = r / block;
        const std::size_t x = node % nx, y = node / nx % ny, z = node / (nx * ny);
        const bool outside =
            x == 0 || x + 1 == nx || y == 0 || y + 1 == ny || (nz > 1 && (z == 0 || z + 1 == nz));
        if (!outside) return std::nullopt;
    }
    return qor_linalg::sparse_chol::grid_factor_guess(nx, ny, nz, block);
}

// How far a guess may overstate the factor of a matrix of `mesh` (null: 3D, linear cells).
double guess_margin(bool counted, const qor_mesh::Mesh* mesh) {
    if (counted) return kGridMargin;
    if (mesh != nullptr && mesh->dim == 2) return kGuessMargin2d;
    if (mesh != nullptr && qor_mesh::is_quadratic(mesh->cell_type)) return kGuessMarginQuadratic;
    return kGuessMargin;
}

// The grid count on a structured grid mesh, else the guess on the graph, with its timing line.
std::pair<qor_linalg::sparse_chol::FactorGuess, bool> timed_guess(const qor_linalg::CsrMatrix& a, std::size_t block,
                                                                  const qor_mesh::Mesh* mesh) {
    const Instant tg = now();
    const auto counted = grid_guess(a, block, mesh);
    const qor_linalg::sparse_chol::FactorGuess guess = counted ? *counted : qor_linalg::sparse_chol::guess_factor(a);
    report_time(std::string(counted ? "grid factor count (" : "factor guess (") + qor::fmt_exp(guess.entries, 2) +
                    " entries (" + qor::fmt_exp(guess.flops, 2) + " flops))",
                tg);
    return {guess, counted.has_value()};
}
}  // namespace
using qor_linalg::CsrMatrix;
using qor_linalg::SolveStats;

SpdSolver SpdSolver::iterative(const CsrMatrix& a, const SolverSettings& settings) {
    using Tag = qor_linalg::PrecondKind::Tag;
    SpdSolver s;
    s.matrix_ = &a;
    s.settings_ = settings;
    const Tag tag = settings.precond.tag;
    if (tag == Tag::AmgElastic || tag == Tag::AmgSmoothed || tag == Tag::AmgScalar || tag == Tag::AmgSystem) {
        const Instant t0 = now();
        s.multigrid_ = std::make_shared<const qor_linalg::Preconditioner>(a, settings.precond);
        report_time("multigrid set-up", t0);
    }
    return s;
}

SolverSettings with_elastic_multigrid(const CsrMatrix& a, SolverSettings settings, std::size_t block,
                                      NodeCoords coords) {
    if ((block == 2 || block == 3) && coords && coords->size() * block == 3 * a.nrows && amg_attempted(a, settings))
        settings.precond = qor_linalg::PrecondKind::amg_elastic(block, std::move(coords));
    return settings;
}

SolverSettings for_repeated_solves(SolverSettings settings) {
    if (settings.method == SolveMethod::Auto && !settings.direct_entries_given)
        settings.direct_entries = UINT64_MAX;
    return settings;
}

NodeCoords node_coords(const qor_mesh::Mesh& mesh) {
    auto coords = std::make_shared<std::vector<double>>();
    coords->reserve(3 * mesh.nodes.size());
    for (const auto& p : mesh.nodes) coords->insert(coords->end(), {p[0], p[1], p[2]});
    return coords;
}

namespace {

void report_analysis(const sc::Symbolic& sym, Instant t0) {
    report_time("ordering and symbolic factorisation (" + std::to_string(sym.factor_entries) + " entries)", t0);
}

void report_factorisation(const sc::Symbolic& sym, Instant t1, unsigned workers, bool single = false) {
    report_time("numeric factorisation (" + qor::fmt_exp(sym.flops, 2) + " flops, " + std::to_string(workers) +
                    " threads" + (single ? ", single-precision updates" : "") + ")",
                t1);
}

// The workers of a factorisation that fits in memory: the most, from
// n_threads() down, whose figures (SparseCholesky::memory, and a malloc arena
// for every thread beyond the most alive so far) fit in the room left; 0
// when one worker does not fit, with its need and the room that is short.
struct DirectFit {
    unsigned workers = 0;
    std::uint64_t need = 0;
    std::uint64_t have = 0;
};

DirectFit direct_fit(const sc::Symbolic& sym, std::uint64_t kept = 0, std::uint64_t kept_address = 0) {
    // `kept`, `kept_address`: memory (held, address space) of a dropped factor that the
    // factorisation takes over or frees first.
    qor_linalg::MemoryRoom room = qor_linalg::memory_room();
    const auto plus = [](std::uint64_t v, std::uint64_t k) { return v > UINT64_MAX - k ? UINT64_MAX : v + k; };
    room.resident = plus(room.resident, kept), room.address = plus(room.address, kept_address);
    DirectFit fit;
    for (unsigned w = qor_linalg::par::n_threads(); w >= 1; w = w > 16 ? w / 2 : w - 1) {
        sc::FactorMemory m = sc::SparseCholesky::memory(sym, w);
        // Threads beyond the most that have been alive at once make new malloc arenas.
        const std::size_t alive = qor_linalg::par::alive_threads() + m.threads;
        const std::size_t peak = qor_linalg::par::peak_threads();
        const std::size_t arenas = alive > peak ? alive - peak : 0;
        m.address += std::uint64_t(arenas) * qor_linalg::par::kArenaBytes;
        if (m.resident <= room.resident && m.address <= room.address) {
            fit.workers = w;
            return fit;
        }
        if (m.resident > room.resident) {
            fit.need = m.resident;
            fit.have = room.resident;
        } else {
            fit.need = m.address;
            fit.have = room.address;
        }
    }
    return fit;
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

std::variant<SpdSolver, std::string> SpdSolver::setup(const CsrMatrix& a, const SolverSettings& settings,
                                                      const qor_mesh::Mesh& mesh, std::size_t block) {
    if (settings.method == SolveMethod::Auto) {
        const auto [guess, counted] = timed_guess(a, block, &mesh);
        // One worker's factorisation holds at least its entries, 8 bytes each.
        const double least = 8.0 * guess.entries / guess_margin(counted, &mesh);
        const qor_linalg::MemoryRoom room = qor_linalg::memory_room();
        const std::uint64_t have = std::min(room.resident, room.address);
        if (least > double(have)) {
            SpdSolver s = iterative(a, settings);
            s.note_ = "the direct factor would need more than " +
                      qor_linalg::megabytes(static_cast<std::uint64_t>(least)) + " but only " +
                      qor_linalg::megabytes(have) + " of memory are available: solved iteratively";
            return s;
        }
    }
    return setup(a, settings);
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
    const DirectFit fit = direct_fit(sym, system.kept_factor_bytes(), system.kept_factor_address());
    if (fit.workers == 0) {
        system.release_factor();  // a dropped factor's memory, kept for a factorisation that does not come
        const std::string need = qor_linalg::megabytes(fit.need);
        const std::string have = qor_linalg::megabytes(fit.have);
        if (settings.method == SolveMethod::Direct)
            throw qor::OutOfMemory("the direct factorisation needs about " + need + " but only " + have +
                                   " of memory are available (use the iterative method, a coarser mesh or free "
                                   "memory)");
        s.note_ = "the direct factor needs about " + need + " but only " + have +
                  " of memory are available: solved iteratively";
        return s;
    }

    const Instant t1 = now();
    const bool single = settings.single_updates && sym.flops >= settings.single_from_flops &&
                        sc::SparseCholesky::single_updates_available();
    try {
        if (auto err = system.factorise(fit.workers, single ? sc::UpdatePrecision::Single
                                                            : sc::UpdatePrecision::Double)) {
            // Single-precision updates can lose a pivot that double ones keep.
            if (!single) return std::move(*err);
            report_factorisation(sym, t1, fit.workers, true);
            const Instant t2 = now();
            if (auto again = system.factorise(fit.workers)) return std::move(*again);
            report_factorisation(sym, t2, fit.workers);
            return s;
        }
    } catch (const std::bad_alloc&) {
        if (settings.method == SolveMethod::Direct) throw;
        s.note_ = "the direct factorisation ran out of memory: solved iteratively";
        return s;
    }
    report_factorisation(sym, t1, fit.workers, single);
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
    SolveStats st = system_      ? system_->pcg(r, dx, settings_.rtol, settings_.precond, settings_.max_iter)
                    : multigrid_ ? qor_linalg::pcg_with(a, r, dx, settings_.rtol, *multigrid_, settings_.max_iter)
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

namespace {

constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

// max_i sum_j |a_ij|; a maximum of row sums does not depend on how the rows are split.
double row_sum_norm(const CsrMatrix& a) {
    const auto rows = qor_linalg::par::ranges(a.nrows, CsrMatrix::product_parts(a.nnz(), a.nrows,
                                                                                 qor_linalg::par::n_threads()));
    const std::vector<double> most = qor_linalg::par::par_map_ranges<double>(rows, [&](qor_linalg::par::Range r) {
        double m = 0.0;
        for (std::size_t i = r.first; i < r.second; ++i) {
            double s = 0.0;
            for (std::size_t e = a.row_ptr[i]; e < a.row_ptr[i + 1]; ++e) s += std::abs(a.values[e]);
            m = std::max(m, s);
        }
        return m;
    });
    double m = 0.0;
    for (double v : most) m = std::max(m, v);
    return m;
}

double max_abs(std::span<const double> v) {
    double m = 0.0;
    for (double e : v) m = std::max(m, std::abs(e));
    return m;
}

// Infinite where x or r is not finite, or the bound overflows: such an answer
// cannot be judged, so it is never accepted (max_abs passes over NaN).
double backward_error(std::span<const double> r, double a_norm, std::span<const double> x, double b_norm) {
    constexpr double kUnjudged = std::numeric_limits<double>::infinity();
    for (double e : x)
        if (!std::isfinite(e)) return kUnjudged;
    for (double e : r)
        if (!std::isfinite(e)) return kUnjudged;
    const double rn = max_abs(r);
    if (rn == 0.0) return 0.0;
    const double scale = a_norm * max_abs(x) + b_norm;
    return std::isfinite(scale) ? rn / scale : kUnjudged;
}

}  // namespace

SolveStats refined_solve(const CsrMatrix& a, const sc::SparseCholesky& factor, std::span<const double> b,
                         std::span<double> x) {
    QOR_CHECK(b.size() == factor.n && x.size() == factor.n && a.nrows == factor.n,
              "solve: vector length differs from the matrix");
    {
        const std::vector<double> y = factor.solve(b);
        std::copy(y.begin(), y.end(), x.begin());
    }
    const double a_norm = row_sum_norm(a), b_norm = max_abs(b);
    std::vector<double> r = residual(a, b, x);
    double eta = backward_error(r, a_norm, x, b_norm);
    std::size_t steps = 0;
    std::vector<double> next(x.size());
    while (eta > kEpsilon && steps < kRefinementSteps) {
        const std::vector<double> d = factor.solve(r);
        for (std::size_t i = 0; i < x.size(); ++i) next[i] = x[i] + d[i];
        std::vector<double> rn = residual(a, b, next);
        const double en = backward_error(rn, a_norm, next, b_norm);
        ++steps;
        if (!(en < eta)) break;  // no gain: the last x stays
        std::copy(next.begin(), next.end(), x.begin());
        r = std::move(rn);
        const bool stalled = en > 0.5 * eta;
        eta = en;
        if (stalled) break;
    }
    SolveStats st;
    st.iterations = 0;
    st.residual = norm(r) / std::max(norm(std::vector<double>(b.begin(), b.end())), 1e-300);
    st.converged = eta <= kBackwardErrorBound;
    if (!st.converged)
        st.note = "the direct solution's backward error is " + qor::fmt_exp(eta, 2) + " after " +
                  std::to_string(steps) + " refinement steps, above the " + qor::fmt_exp(kBackwardErrorBound, 2) +
                  " accepted";
    return st;
}

std::optional<SolveStats> single_factor_solve(const CsrMatrix& a, const sc::SparseCholesky& factor,
                                              std::span<const double> b, std::span<double> x) {
    QOR_CHECK(b.size() == factor.n && x.size() == factor.n && a.nrows == factor.n,
              "solve: vector length differs from the matrix");
    const std::size_t n = x.size();
    const double a_norm = row_sum_norm(a), b_norm = max_abs(b);
    // From x = 0 (r = b): the first step is the factor's answer scaled.
    std::fill(x.begin(), x.end(), 0.0);
    std::vector<double> r(b.begin(), b.end());
    std::vector<double> best(n, 0.0), best_r = r;
    double best_eta = std::numeric_limits<double>::infinity(), eta = best_eta;
    const Instant t0 = now();
    std::vector<double> z = factor.solve(r), p = z;
    double rz = qor_linalg::dot(r, z);
    std::size_t step = 0;
    while (step < kSingleFactorSteps) {
        ++step;
        const std::vector<double> q = a.matvec(std::span<const double>(p.data(), n));
        const double pq = qor_linalg::dot(p, q);
        if (!(pq > 0.0) || !std::isfinite(rz)) break;  // breakdown: the best so far is judged
        const double alpha = rz / pq;
        for (std::size_t i = 0; i < n; ++i) x[i] += alpha * p[i];
        // The true residual, for the test and the next direction alike.
        r = residual(a, b, x);
        eta = backward_error(r, a_norm, x, b_norm);
        const bool gained = eta <= 0.5 * best_eta;
        if (eta < best_eta) {
            best_eta = eta;
            std::copy(x.begin(), x.end(), best.begin());
            best_r = r;
        }
        if (best_eta <= kEpsilon || (!gained && best_eta <= kBackwardErrorBound)) break;  // at round-off
        z = factor.solve(r);
        const double rz_next = qor_linalg::dot(r, z);
        const double beta = rz_next / rz;
        rz = rz_next;
        for (std::size_t i = 0; i < n; ++i) p[i] = z[i] + beta * p[i];
    }
    std::copy(best.begin(), best.end(), x.begin());
    report_time("conjugate gradients on the single-precision factor (" + std::to_string(step) +
                    " steps, backward error " + qor::fmt_exp(best_eta, 2) + ")",
                t0);
    if (!(best_eta <= kBackwardErrorBound)) return std::nullopt;
    SolveStats st;
    st.iterations = 0;
    st.residual = norm(best_r) / std::max(norm(std::vector<double>(b.begin(), b.end())), 1e-300);
    st.converged = true;
    return st;
}

SolveStats factor_solve(qor_linalg::LinearSystem& system, std::span<const double> b, std::span<double> x) {
    const CsrMatrix& a = system.matrix();
    const sc::SparseCholesky* f = system.factor();
    QOR_CHECK(f != nullptr, "solve: the system has no factor of its current values");
    if (!f->single) return refined_solve(a, *f, b, x);
    if (auto st = single_factor_solve(a, *f, b, x)) return *st;
    // Refactorised in double, the single factor's memory given back first.
    const std::vector<double> kept(x.begin(), x.end());
    system.release_factor();
    const sc::Symbolic& sym = system.analysis();
    const DirectFit fit = direct_fit(sym);
    std::string why;
    if (fit.workers == 0) {
        why = "the double-precision factor needs about " + qor_linalg::megabytes(fit.need) + " but only " +
              qor_linalg::megabytes(fit.have) + " of memory are available";
    } else {
        const Instant t = now();
        if (auto err = system.factorise(fit.workers)) {
            why = "the double-precision factorisation failed (" + *err + ")";
        } else {
            report_factorisation(sym, t, fit.workers);
            return refined_solve(a, *system.factor(), b, x);
        }
    }
    std::copy(kept.begin(), kept.end(), x.begin());
    const std::vector<double> r = residual(a, b, x);
    SolveStats st;
    st.iterations = 0;
    st.residual = norm(r) / std::max(norm(std::vector<double>(b.begin(), b.end())), 1e-300);
    st.converged = false;
    st.note = "the factor with single-precision updates did not reach the accepted backward error and " + why;
    return st;
}

namespace {

const char* precond_name(const qor_linalg::PrecondKind& kind) {
    using Tag = qor_linalg::PrecondKind::Tag;
    switch (kind.tag) {
        case Tag::None: return "none";
        case Tag::Jacobi: return "Jacobi";
        case Tag::Ssor: return "block SSOR";
        case Tag::AmgScalar:
        case Tag::AmgSystem: return "pairwise-aggregation multigrid";
        case Tag::AmgElastic:
        case Tag::AmgSmoothed: return "smoothed-aggregation multigrid";
        case Tag::Ilu0: return "ILU(0)";
    }
    return "none";
}

}  // namespace

SolveStats solve_spd(const CsrMatrix& a, std::span<const double> b, std::span<double> x,
                     const SolverSettings& settings) {
    auto made = SpdSolver::setup(a, settings);
    if (auto* err = std::get_if<std::string>(&made)) {
        SolveStats st = SpdSolver::iterative(a, settings).solve(b, x);
        st.note = "the factorisation failed (" + *err + "): solved iteratively";
        return st;
    }
    const SpdSolver& solver = std::get<SpdSolver>(made);
    if (!solver.is_direct()) return solver.solve(b, x);
    return refined_solve(a, *solver.factor(), b, x);
}

namespace {

// pcg on the correction from x with the multigrid of settings.precond, its
// set-up timed apart from the iterations.
SolveStats multigrid_pcg(const CsrMatrix& a, std::span<const double> b, std::span<double> x,
                         const SolverSettings& settings) {
    const Instant t0 = now();
    const qor_linalg::Preconditioner prec(a, settings.precond);
    std::string what = "multigrid set-up";
    if (const qor_linalg::SaAmg* sa = prec.elastic_multigrid()) {
        what += " (" + std::to_string(sa->level_count()) + " levels, operator complexity " +
                qor::fmt_fixed(sa->operator_complexity(), 2) + ")";
    }
    report_time(what, t0);
    // From x = 0 the correction is x itself: no residual and correction held apart.
    if (std::all_of(x.begin(), x.end(), [](double v) { return v == 0.0; }))
        return qor_linalg::pcg_with(a, b, x, settings.rtol, prec, settings.max_iter);
    std::vector<double> r = residual(a, b, x);
    std::vector<double> dx(x.size(), 0.0);
    SolveStats st = qor_linalg::pcg_with(a, r, dx, settings.rtol, prec, settings.max_iter);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += dx[i];
    return st;
}

}  // namespace

bool amg_attempted(const CsrMatrix& a, const SolverSettings& settings) {
    if (settings.method == SolveMethod::Direct) return false;
    if (settings.precond.tag != qor_linalg::PrecondKind::Tag::Ssor) return false;
    if (settings.amg_bytes == 0 || a.nrows < qor_linalg::tuning::kMultigridMinRows) return false;
    // 80 bytes per stored entry; compared in 128 bits so that no product wraps.
    return static_cast<unsigned __int128>(a.nnz()) * 80u <= settings.amg_bytes;
}

namespace {
// The ordering's share of the multigrid solve's time with `block` unknowns a node.
double ordering_share(std::size_t block, bool quadratic) {
    namespace tuning = qor_linalg::tuning;
    const double b = static_cast<double>(std::max<std::size_t>(block, 1));
    const double per_node_entry = quadratic ? tuning::kOrderingPerNodeEntryQuadratic : tuning::kOrderingPerNodeEntry;
    return per_node_entry / (b * b);
}

// In units of the multigrid solve's time per stored entry, the factorisation
// takes (1 - share(3)) / C per flop per entry (C the crossover measured with
// 3 unknowns a node, whose direct time holds the ordering's share(3)). The
// direct solve costs share(block) + flops / entries * that, or without the
// share once the ordering is made; the crossover is where it costs 1.
double crossover(bool quadratic, std::size_t block, bool ordered) {
    namespace tuning = qor_linalg::tuning;
    const double c = quadratic ? tuning::kIterativeFlopsPerEntryQuadratic : tuning::kIterativeFlopsPerEntry;
    const double measured = 1.0 - ordering_share(3, quadratic);
    return c * ((ordered ? 1.0 : 1.0 - ordering_share(block, quadratic)) / measured);
}

// The reason's wording of a crossover that the ordering alone passes.
std::string ordering_alone_text(std::size_t block) {
    const std::size_t b = std::max<std::size_t>(block, 1);
    return "; with " + std::to_string(b) + (b == 1 ? " unknown" : " unknowns") +
           " a node its ordering alone would take longer than the multigrid solve";
}
}  // namespace

bool iterative_pays(double factor_flops, std::size_t entries, bool quadratic, std::size_t block, bool ordered) {
    return factor_flops > crossover(quadratic, block, ordered) * static_cast<double>(entries);
}

SolveStats solve_spd_sys(const CsrMatrix& a, std::span<const double> b, std::span<double> x,
                         const SolverSettings& settings, std::size_t block) {
    return solve_spd_sys(a, b, x, settings, block, nullptr);
}

SolveStats solve_spd_sys(const CsrMatrix& a, std::span<const double> b, std::span<double> x,
                         const SolverSettings& settings, std::size_t block, NodeCoords coords,
                         SolverChoice* choice, const qor_mesh::Mesh* mesh) {
    // A right-hand side so small that its squares underflow (loads of 1e-300) leaves the
    // residual norms and backward errors nothing but round-off to judge, one so large that
    // they overflow (a thermal strain or a prescribed displacement times a modulus of 1e282,
    // its stiffness brought near 1) leaves them NaN: the system is solved with b and x
    // scaled by a power of two that brings b's largest entry to 1, which is exact, and x
    // scaled back (to zero where it underflows).
    constexpr double kTinyRhs = 1e-150, kHugeRhs = 1e150;
    if (const double b_most = max_abs(b);
        b_most > 0.0 && std::isfinite(b_most) && (b_most < kTinyRhs || b_most > kHugeRhs)) {
        int e = 0;
        std::frexp(b_most, &e);
        std::vector<double> bs(b.begin(), b.end());
        for (double& v : bs) v = std::ldexp(v, -e);
        for (double& v : x) v = std::ldexp(v, -e);
        SolveStats st = solve_spd_sys(a, bs, x, settings, block, std::move(coords), choice, mesh);
        for (double& v : x) v = std::ldexp(v, e);
        return st;
    }
    const bool quadratic = mesh != nullptr && qor_mesh::is_quadratic(mesh->cell_type);
    using qor_linalg::PrecondKind;
    auto labelled = [choice](SolveStats st, bool direct, const PrecondKind& kind, std::string reason) {
        if (choice) {
            choice->solver = direct ? "direct" : "iterative";
            choice->preconditioner = direct ? "" : precond_name(kind);
            choice->reason = std::move(reason);
        }
        return st;
    };
    const bool amg = amg_attempted(a, settings);
    SolverSettings multigrid = settings;
    if (amg) {
        if ((block == 2 || block == 3) && coords && coords->size() * block == 3 * a.nrows)
            multigrid.precond = PrecondKind::amg_elastic(block, std::move(coords));
        else
            multigrid.precond = block < 2 ? PrecondKind::amg_smoothed() : PrecondKind::amg_system(block);
    }
    const std::vector<double> start(x.begin(), x.end());
    // The iterative solve with the multigrid; a failed attempt restarts from
    // the caller's x with `then`'s solver.
    auto iterate = [&](const std::string& why) -> std::optional<SolveStats> {
        if (!amg) {
            SolveStats st = SpdSolver::iterative(a, settings).solve(b, x);
            return labelled(st, false, settings.precond, why);
        }
        SolveStats st = multigrid_pcg(a, b, x, multigrid);
        if (st.converged) return labelled(st, false, multigrid.precond, why);
        std::copy(start.begin(), start.end(), x.begin());
        return std::nullopt;
    };

    // One solve with the factor: its updates may run in single precision.
    SolverSettings direct = settings;
    direct.method = SolveMethod::Direct;
    direct.single_updates = true;
    if (settings.method == SolveMethod::Direct) {
        qor_linalg::LinearSystem system = qor_linalg::LinearSystem::over(a);
        auto made = SpdSolver::setup(system, direct);
        if (auto* err = std::get_if<std::string>(&made)) {
            SolveStats st = SpdSolver::iterative(a, settings).solve(b, x);
            st.note = "the factorisation failed (" + *err + "): solved iteratively";
            return labelled(st, false, settings.precond,
                            "the method is \"direct\"; the factorisation failed (" + *err + ")");
        }
        return labelled(factor_solve(system, b, x), true, settings.precond, "the method is \"direct\"");
    }
    if (settings.method == SolveMethod::Iterative) {
        if (auto st = iterate("the method is \"iterative\"")) return *st;
        return labelled(solve_spd(a, b, x, settings), false, settings.precond,
                        "the method is \"iterative\"; the multigrid did not converge");
    }

    // Auto weighs the two methods by their estimated time; the factor's size
    // caps that choice only where the caller gave direct_mb, and otherwise
    // only by the memory that is free (direct_fit below).
    const std::uint64_t budget = settings.direct_entries_given ? settings.direct_entries : UINT64_MAX;
    const double before = crossover(quadratic, block, false);
    const std::string crossover_text = qor::fmt_exp(before, 2);
    const std::string left_text = qor::fmt_exp(crossover(quadratic, block, true), 2);
    std::string guessed;
    if (amg) {
        // A quick guess at the factor first, so that the ordering is made only
        // for a factorisation that is likely to run.
        // On a structured grid the count from its sizes, else the guess on the graph.
        const auto [guess, counted] = timed_guess(a, block, mesh);
        const std::string text = "the factor would hold about " + qor::fmt_exp(guess.entries, 2) + " entries (" +
                                 qor::fmt_exp(guess.flops, 2) + " flops)";
        const double margin = guess_margin(counted, mesh);
        // One worker's factorisation holds at least its entries, 8 bytes each.
        const double least = 8.0 * guess.entries / margin;
        const qor_linalg::MemoryRoom room = qor_linalg::memory_room();
        const std::uint64_t have = std::min(room.resident, room.address);
        if (guess.entries > margin * double(budget))
            guessed = text + ", more than direct_mb allows";
        else if (least > double(have))
            guessed = text + ", at least " + qor_linalg::megabytes(static_cast<std::uint64_t>(least)) +
                      " but only " + qor_linalg::megabytes(have) + " of memory are available";
        else if (before <= 0.0)
            guessed = text + ordering_alone_text(block);
        else if (iterative_pays(guess.flops / margin, a.nnz(), quadratic, block))
            guessed = text + ", above the measured crossover of " + crossover_text +
                      " flops per stored entry where the multigrid is faster";
        if (!guessed.empty()) {
            if (auto st = iterate(guessed)) return *st;
            guessed += "; the multigrid did not converge";
        }
    }

    qor_linalg::LinearSystem system = qor_linalg::LinearSystem::over(a);
    const Instant t0 = now();
    const sc::Symbolic& sym = system.analysis();
    report_analysis(sym, t0);
    const std::string factor_text = "the factor would hold " + std::to_string(sym.factor_entries) + " entries (" +
                                    qor::fmt_exp(sym.flops, 2) + " flops)";
    std::string why;
    if (sym.factor_entries > budget) {
        why = factor_text + ", more than direct_mb allows";
    } else if (amg && guessed.empty() && iterative_pays(sym.flops, a.nnz(), quadratic, block, true)) {
        // The ordering is made: only the factorisation is weighed against the multigrid.
        why = factor_text + ", above the measured crossover of " + left_text +
              " flops per stored entry where the multigrid is faster than the factorisation after the "
              "ordering";
    }
    if (!why.empty()) {
        if (guessed.empty()) {
            if (auto st = iterate(why)) return *st;
            why += "; the multigrid did not converge";
        } else {
            why = guessed;
        }
        if (sym.factor_entries > budget)
            return labelled(SpdSolver::iterative(a, settings).solve(b, x), false, settings.precond, why);
    } else if (!guessed.empty()) {
        why = guessed;
    } else {
        why = factor_text + (amg ? ", below the measured crossover of " + left_text +
                                       " flops per stored entry where the multigrid would be faster than the "
                                       "factorisation after the ordering"
                                 : ", within direct_mb");
    }
    // Too little memory for the factor: the automatic choice solves iteratively and says so.
    auto scarce = [&](std::string note) {
        std::optional<SolveStats> st = iterate(note);
        if (!st) st = labelled(SpdSolver::iterative(a, settings).solve(b, x), false, settings.precond, note);
        st->note = note + ": solved iteratively";
        return *st;
    };
    if (const DirectFit fit = direct_fit(sym); fit.workers == 0)
        return scarce("the direct factor needs about " + qor_linalg::megabytes(fit.need) + " but only " +
                      qor_linalg::megabytes(fit.have) + " of memory are available");
    std::variant<SpdSolver, std::string> made = std::string();
    try {
        made = SpdSolver::setup(system, direct);
    } catch (const std::bad_alloc&) {
        return scarce("the direct factorisation ran out of memory");
    } catch (const qor::OutOfMemory&) {
        return scarce("the direct factorisation ran out of memory");
    }
    if (auto* err = std::get_if<std::string>(&made))
        return labelled(SpdSolver::iterative(a, settings).solve(b, x), false, settings.precond,
                        "the factorisation failed (" + *err + ")");
    return labelled(factor_solve(system, b, x), true, settings.precond, why);
}

SolverChoice repeated_solver_choice(const SpdSolver& solver, const SolverSettings& settings) {
    SolverChoice c;
    if (const sc::SparseCholesky* f = solver.factor()) {
        c.solver = "direct";
        c.reason = settings.method == SolveMethod::Direct
                       ? "the method is \"direct\""
                       : "the factor holds " + std::to_string(f->factor_entries) +
                             " entries and fits in memory: one factorisation serves every solve";
        return c;
    }
    c.solver = "iterative";
    c.preconditioner = precond_name(settings.precond);
    if (settings.method == SolveMethod::Iterative)
        c.reason = "the method is \"iterative\"";
    else if (!solver.note().empty())
        c.reason = solver.note();
    else
        c.reason = "the factor would need more than direct_mb allows";
    return c;
}

}  // namespace qor_mech

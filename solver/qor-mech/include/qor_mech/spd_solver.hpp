// Solution of the symmetric positive definite systems of the finite-element
// library, directly or iteratively.
//
// SpdSolver::setup orders A by nested dissection and analyses it; when the
// method is Direct, or Auto and the factor has at most `direct_entries`
// entries, it factorises (sparse Cholesky, threaded) and keeps only the
// factor. Before it factorises it compares the factorisation's memory on
// each worker count (SparseCholesky::memory: resident memory against
// MemAvailable, address space with a malloc arena for every thread beyond
// the most alive so far against an RLIMIT_AS) with memory_room(), and
// factorises on the most workers, from par::n_threads() down, that fit (the
// factor is the same on any). A Direct set-up that does not fit on one
// worker throws qor::OutOfMemory "the direct factorisation needs about 5123
// MB but only 812 MB of memory are available (use the iterative method, a
// coarser mesh or free memory)"; Auto solves iteratively instead, and every
// solve's SolveStats::note says so: "the direct factor needs about 5123 MB
// but only 812 MB of memory are available: solved iteratively". Should a
// factorisation run out of memory all the same, Direct throws std::bad_alloc
// and Auto solves iteratively, noting "the direct factorisation ran out of
// memory: solved iteratively". Otherwise it keeps the settings and reads A at every solve:
// preconditioned conjugate gradients on the correction, A dx = b - A x0, so
// `rtol` is relative to the start residual. Iterative never orders anything.
//
// solve_spd: one right-hand side. A failed factorisation falls back to the
// iterative form, and the stats' note says so ("the factorisation failed
// (...): solved iteratively"); a direct solution is refined_solve's.
// refined_solve judges a factor's answer by its backward error
//   eta = |b - A x|_inf / (|A|_inf |x|_inf + |b|_inf)
// (|A|_inf the largest row sum of |a_ij|), which a backward stable solve
// keeps near machine precision eps however ill-conditioned A is (the relative
// residual |b - A x| / |b| does not: a slender beam leaves 1e-7). While eta >
// eps it refines with the factor itself, x += F \ (b - A x), at most
// kRefinementSteps times and only while each step at least halves eta (a
// step that does not lower it is dropped). The answer converges when eta <=
// kBackwardErrorBound; otherwise it is the refined x, not converged, with a
// note giving eta; no other solver runs. iterations is 0 and residual the
// relative residual of the returned x.
// solve_spd_sys: one static solve that chooses its solver and says why
// (SolverChoice). The multigrid is
// allowed when the method is not Direct, the kind is the default Ssor, A has
// at least tuning::kMultigridMinRows rows and 80 bytes per stored entry fit
// in `amg_bytes`: the smoothed-aggregation one on
// the rigid-body modes of the node coordinates for 2 or 3 unknowns per node,
// else the pairwise one. Iterative: pcg with the multigrid (or the settings'
// kind when it is not allowed). Direct: the factorisation; one that fails
// (not positive definite) is followed by pcg with the settings' kind, and the
// choice says so. Auto, where the multigrid is allowed: first a guess at the
// factor: on a structured grid mesh (qor_mesh::grid_nodes, A of its size
// with no couplings beyond the grid's and fixed nodes only on its outside)
// sparse_chol::grid_factor_guess from the grid's sizes (microseconds; it
// may overstate 1.15 times), else sparse_chol::guess_factor (a fraction of
// the ordering's time); iterative
// without any ordering when the guessed factor exceeds `direct_entries` or
// its flops the crossover per stored entry of A with its ordering
// (iterative_pays: measured by bench/bench_choice.py) by more than the guess
// may overstate them: 1.25 times on 3D meshes of linear cells, 2.5 times on
// quadratic ones, 5 times on 2D meshes; always with one unknown a node,
// whose ordering alone takes as long as the multigrid solve or longer.
// Otherwise, and always where
// the multigrid is not allowed, the analysis; iterative when the exact
// factor exceeds `direct_entries` or (multigrid allowed) its flops pass the
// crossover of the factorisation alone (the ordering is made by then);
// otherwise direct on that analysis. The choice depends on the
// pattern alone, never on the worker count. A failed multigrid attempt costs
// one more solve from the caller's start vector: the direct one when the
// factor fits, else pcg with the settings' kind.
//
// Single-precision updates: a static solve's factorisation (solve_spd_sys,
// Direct or Auto, one solve with the factor) runs its trailing updates in
// single precision where the factor has at least single_from_flops flops
// and the processor runs them (twice the lanes of a vector: the tet10 plate
// of 316k unknowns factors in 0.65 of the double time on one thread); the
// answer is then single_factor_solve's, which reaches the double factor's
// backward error in a few conjugate-gradient steps on elasticity, and a
// factor too coarse for that (a lost pivot, or steps that do not reach
// kBackwardErrorBound) is made again in double, so the answer is the double
// one there. Set-ups for repeated solves keep double updates.
// SpdSolver::setup(system, ...) does the same on a kept LinearSystem, whose
// ordering and analysis are made once for its pattern and reused by every
// later set-up; each set-up refactors the current values (no timing line for
// an analysis that is reused). Its iterative form solves on the system's
// values and keeps the preconditioner while they stay (one thread at a time).
// The solver borrows the system, which must outlive it; changing the values
// ends the solver's use.
//
// Non-convergence is a result (SolveStats), never an error. A must be stored
// in both triangles. The direct form may solve from several threads at once;
// the iterative form borrows A, which must outlive the solver unchanged.
// for_repeated_solves: the settings of an analysis that solves with one
// matrix many times (modal, buckling, Newmark). The factorisation's cost is
// shared by every solve while each iterative solve costs the same again, so
// Auto then factorises whenever the factor fits in memory (the memory check
// above still holds), unless the caller gave `direct_entries` itself.
//
// Stages write timing lines when QORVANE_TIMING is set.
#pragma once

#include "qor_linalg/csr_matrix.hpp"
#include "qor_linalg/linear_system.hpp"
#include "qor_linalg/preconditioner.hpp"
#include "qor_linalg/precond_kind.hpp"
#include "qor_linalg/solve_stats.hpp"
#include "qor_linalg/sparse_chol/sparse_cholesky.hpp"
#include "qor_mesh/mesh.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace qor_mech {

enum class SolveMethod : std::uint8_t { Auto = 0, Direct = 1, Iterative = 2 };

struct SolverSettings {
    qor_linalg::PrecondKind precond = qor_linalg::PrecondKind::ssor(1.2);
    double rtol = 1e-12;
    std::uint64_t max_iter = 50000;
    std::uint64_t direct_entries = 40000000;  // 320 MB of factor at 8 bytes per entry
    bool direct_entries_given = false;        // set by the caller (direct_mb), not the default
    std::uint64_t amg_bytes = UINT64_MAX;     // 0: never multigrid
    SolveMethod method = SolveMethod::Auto;
    // A factor of at least this many flops (about half a second's
    // factorisation on one core) is made with single-precision trailing
    // updates where the set-up is asked for them (single_updates) and the
    // processor runs them; a set-up whose single factorisation fails makes
    // the double one.
    bool single_updates = false;
    double single_from_flops = 2e10;
};

class SpdSolver {
public:
    // The solver, or the factorisation's error text.
    static std::variant<SpdSolver, std::string> setup(const qor_linalg::CsrMatrix& a, const SolverSettings& settings);
    // The same for A over `mesh`'s nodes (block unknowns a node), Auto
    // first guessing the factor as solve_spd_sys does: a guess whose entries
    // alone, at 8 bytes each and divided by how far the guess may overstate
    // them, need more than memory_room() has goes iterative without an
    // ordering, its note "the direct factor would need more than 9120 MB but
    // only 5880 MB of memory are available: solved iteratively".
    static std::variant<SpdSolver, std::string> setup(const qor_linalg::CsrMatrix& a, const SolverSettings& settings,
                                                      const qor_mesh::Mesh& mesh, std::size_t block);
    // The iterative form, without any analysis.
    static SpdSolver iterative(const qor_linalg::CsrMatrix& a, const SolverSettings& settings);
    // On a kept system (borrowed), its analysis reused.
    static std::variant<SpdSolver, std::string> setup(qor_linalg::LinearSystem& system,
                                                      const SolverSettings& settings);

    // x: start vector in (ignored by the direct form), solution out.
    qor_linalg::SolveStats solve(std::span<const double> b, std::span<double> x) const;

    bool is_direct() const { return factor() != nullptr; }
    // Why the set-up solves iteratively where it meant to factorise (memory), else "".
    const std::string& note() const { return note_; }
    const qor_linalg::sparse_chol::SparseCholesky* factor() const {
        return factor_ ? &*factor_ : system_ ? system_->factor() : nullptr;
    }
    // The iterative form's multigrid over its own matrix (one cycle: z ~ A^-1 r), else null.
    const qor_linalg::Preconditioner* multigrid() const { return system_ ? nullptr : multigrid_.get(); }

private:
    SpdSolver() = default;
    std::optional<qor_linalg::sparse_chol::SparseCholesky> factor_;  // direct form: owned
    const qor_linalg::CsrMatrix* matrix_ = nullptr;                  // iterative form: not owned
    // Iterative form over matrix_ with a multigrid kind: built once, shared by copies.
    std::shared_ptr<const qor_linalg::Preconditioner> multigrid_;
    qor_linalg::LinearSystem* system_ = nullptr;                     // on a kept system: not owned
    SolverSettings settings_;
    std::string note_;  // copied into every solve's stats
};

qor_linalg::SolveStats solve_spd(const qor_linalg::CsrMatrix& a, std::span<const double> b, std::span<double> x,
                                 const SolverSettings& settings);

inline constexpr std::size_t kRefinementSteps = 4;
inline constexpr double kBackwardErrorBound = 64.0 * 2.220446049250313e-16;
// Conjugate-gradient steps preconditioned by a factor with single-precision
// updates before its answer is given up (see factor_solve).
inline constexpr std::size_t kSingleFactorSteps = 25;

// x from the factor of A, refined (see above); x's start values are ignored.
qor_linalg::SolveStats refined_solve(const qor_linalg::CsrMatrix& a,
                                     const qor_linalg::sparse_chol::SparseCholesky& factor,
                                     std::span<const double> b, std::span<double> x);

// x from a factor whose trailing updates ran in single precision (single):
// conjugate gradients in double on A x = b, preconditioned by the factor,
// from x = 0 (its first step F \ b scaled), each step judged by the backward error of its true
// residual b - A x (as refined_solve judges). It stops once that is at most
// eps, or when a step fails to halve the best so far once the best is within
// kBackwardErrorBound, or after kSingleFactorSteps steps; the best x is kept.
// Converged when the best is within kBackwardErrorBound; nullopt otherwise
// (or on a breakdown), x then unspecified: the caller factorises in double.
std::optional<qor_linalg::SolveStats> single_factor_solve(const qor_linalg::CsrMatrix& a,
                                                          const qor_linalg::sparse_chol::SparseCholesky& factor,
                                                          std::span<const double> b, std::span<double> x);

// The direct solve with the factor of `system` (made by SpdSolver::setup):
// refined_solve's for a double factor; for one with single-precision updates
// single_factor_solve's, and where that does not converge the system is
// factorised again in double (on the most workers that fit) and
// refined_solve's answer returned; a double factorisation that fails or
// does not fit leaves the best answer of the single one, not converged, its
// note saying why.
qor_linalg::SolveStats factor_solve(qor_linalg::LinearSystem& system, std::span<const double> b,
                                    std::span<double> x);

SolverSettings for_repeated_solves(SolverSettings settings);

// Which solver a static solve ran and why, for the result records:
// "direct" or "iterative", the preconditioner of an iterative solve ("" for
// a direct one) and a sentence giving the reason.
struct SolverChoice {
    std::string solver;
    std::string preconditioner;
    std::string reason;
};

// The choice of an SpdSolver made for repeated solves (for_repeated_solves
// of `settings`), for the records of the analyses that use it.
SolverChoice repeated_solver_choice(const SpdSolver& solver, const SolverSettings& settings);

// Node coordinates, 3 values per node, shared with the preconditioner.
using NodeCoords = std::shared_ptr<const std::vector<double>>;

// block: unknowns per node; coords: the nodes of the unknowns (null: none,
// so no smoothed aggregation); choice: filled when not null.
qor_linalg::SolveStats solve_spd_sys(const qor_linalg::CsrMatrix& a, std::span<const double> b, std::span<double> x,
                                     const SolverSettings& settings, std::size_t block);
// mesh: the mesh whose nodes carry the unknowns (null: a 3D mesh of linear
// cells); on quadratic cells (tet10, quad9, ...) the multigrid needs about
// twice the iterations, and on a 2D mesh the factor guess overstates the
// flops up to five times.
qor_linalg::SolveStats solve_spd_sys(const qor_linalg::CsrMatrix& a, std::span<const double> b, std::span<double> x,
                                     const SolverSettings& settings, std::size_t block, NodeCoords coords,
                                     SolverChoice* choice = nullptr, const qor_mesh::Mesh* mesh = nullptr);

// Whether a direct solve with a factorisation of `factor_flops` is slower
// than the multigrid solve of a matrix with `entries` stored entries and
// `block` unknowns a node: the measured crossover (tuning::
// kIterativeFlopsPerEntry, or ...Quadratic for quadratic cells, measured
// with 3 unknowns a node) less the ordering's share of the time, which
// grows as the unknowns a node fall (tuning::kOrderingPerNodeEntry and
// ...Quadratic; with one a node the ordering alone is as slow as the
// multigrid or slower), or once the ordering is made (`ordered`) the
// factorisation alone.
bool iterative_pays(double factor_flops, std::size_t entries, bool quadratic = false, std::size_t block = 3,
                    bool ordered = false);

// Whether solve_spd_sys makes its multigrid attempt for A and these settings.
bool amg_attempted(const qor_linalg::CsrMatrix& a, const SolverSettings& settings);

// The settings for the iterative solves of an elasticity system A (block
// unknowns per node, the nodes at coords) kept for many solves (modal
// shift-invert, time steps, Newton corrections): where solve_spd_sys would
// attempt its multigrid and there are 2 or 3 unknowns per node, precond
// becomes the smoothed-aggregation multigrid on the rigid-body modes of
// coords; else the settings are returned as they are. An iterative SpdSolver
// builds that preconditioner once, a kept LinearSystem once per kind (and
// refreshes it when its values change).
SolverSettings with_elastic_multigrid(const qor_linalg::CsrMatrix& a, SolverSettings settings, std::size_t block,
                                      NodeCoords coords);

// The coordinates of the mesh's nodes, 3 per node, for the elastic multigrid.
NodeCoords node_coords(const qor_mesh::Mesh& mesh);

}  // namespace qor_mech

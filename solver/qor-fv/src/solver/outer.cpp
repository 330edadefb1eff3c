// One SIMPLE/SIMPLEC outer iteration and the steady driver.
#include "qor_fv/solver/fv_solver.hpp"

#include "qor_fv/parallel.hpp"
#include "qor_linalg/krylov.hpp"
#include "solver/block_krylov.hpp"
#include "solver/mesh_loops.hpp"
#include "solver/outlet_level.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

namespace qor_fv::solver {

void FvSolver::update_wall_friction() {
    const std::uint64_t ni = mesh.n_internal, nb = mesh.n_boundary();
    std::vector<double> ut(nb, 0.0), yl(nb, 0.0);
    const double nu = viscosity / density;
    constexpr double kappa = 0.41, e_inv = 0.11859985678092198, k_e_inv = 0.04862594128017801;
    for (std::size_t pi = 0; pi < mesh.patches.size(); ++pi) {
        if (!bcs[pi].is_wall()) continue;
        const auto& patch = mesh.patches[pi];
        for (std::uint64_t f = patch.start; f < patch.start + patch.count; ++f) {
            const Vec3& s = mesh.face_area_vectors[f];
            double y = std::fabs(dot((1.0 / mesh.face_areas[f]) * s, mesh.delta(f)));
            yl[f - ni] = y;
            double u = wall_slip_speed(f);
            if (!(y != 0) || !(u > 0) || std::isnan(y)) continue;
            double t = max_num(std::sqrt(nu * u / y), kappa * u / max_num(std::log(max_num(y * u / nu, 2.0)), 1.0));
            for (int it = 0; it < 50; ++it) {
                double up = u / t, yp = y * t / nu, a = kappa * up;
                double e = std::exp(a) - 1 - a - a * a / 2;
                double r = yp - (up + e_inv * (e - a * a * a / 6));
                double rp = y / nu + (1 + k_e_inv * e) * u / (t * t);
                double c = t - r / rp;
                double next = max_num(c, 0.1 * t);
                bool done = std::fabs(next - t) <= 1e-12 * t;
                t = next;
                if (done) break;
            }
            ut[f - ni] = t;
        }
    }
    wall_friction_velocity = std::move(ut);
    wall_normal_distance = std::move(yl);
}

// One outer iteration, stage by stage in the algorithm's order. The stages hand their
// results on in `o` and in the solver's scratch buffers; a stage's loops over the faces and
// cells do the work of several steps in one pass where the stage can, and every value is
// computed as the steps one after the other would compute it (the same bits). A buffer that
// no later stage reads is given back as soon as its last reader is done (release_after), so
// that the stages' buffers take the same memory in turn instead of all being held at once.
Residuals FvSolver::iterate() {
    Outer o = start_outer();
    if (buoyant()) {  // the momentum equations read the temperature of this iteration
        o.energy_residual = energy_step_relaxed(settings.alpha_t);
        o.energy_done = true;
        // In a time step the pressure takes the change of the mean buoyancy this energy step
        // made, as a run takes a body force's change at its start: with long steps the time
        // term is no larger than the viscous diagonal, and water heated throughout (2.5 K a
        // step of 1000 s) stopped at 50 outer iterations short of converging, then diverged.
        // Steady iterations keep their way to the answer.
        if (o.transient) hydrostatic_start();
    }
    pressure_force = held_force();
    assemble_momentum(o);
    release_after(Stage::Assembly, o);
    solve_momentum(o);  // gives back its factors and right-hand sides itself (Stage::MomentumSolve)
    face_fluxes(o);
    release_after(Stage::FaceFluxes, o);
    pressure_equation(o);
    corrections(o);
    release_after(Stage::Corrections, o);
    scalars(o);
    return residuals(o);
}

void FvSolver::release_after(Stage stage, Outer& o) {
    Scratch& ws = scratch_;
    auto drop = [](auto& v) { std::decay_t<decltype(v)>().swap(v); };
    switch (stage) {
    case Stage::Assembly: {
        // The share served the components' assemblies; a component whose matrix is the first
        // one's has its relaxed diagonal and neighbour sums too (the coefficients read those).
        drop(ws.share.diagonal_entry);
        drop(ws.share.diagonal);
        drop(ws.share.neighbour_sum);
        ws.share.values = nullptr;
        for (unsigned k = 1; k < mesh.dim; ++k)
            if (ws.momentum[k].same_matrix) {
                drop(ws.momentum[k].relaxed_diagonal);
                drop(ws.momentum[k].neighbour_sum);
            }
        break;
    }
    case Stage::MomentumSolve:
        // Factors that the next matrix does not reuse (their values are not kept), and the
        // right-hand sides.
        if (ws.momentum_ilu && !ws.momentum_ilu->keep_values) {
            BlockIluCache& c = *ws.momentum_ilu;
            drop(c.diag);
            drop(c.lower);
            drop(c.upper);
            drop(c.lu);
            drop(c.inverse_pivot);
            c.factored = false;
        }
        for (unsigned k = 0; k < mesh.dim; ++k) drop(ws.momentum[k].b);
        break;
    case Stage::FaceFluxes:
        // The fluxes took the relaxation part; the momentum coefficients are formed (in
        // solve_momentum or in face_fluxes' pass).
        drop(o.relax_memory);
        drop(ws.unrelaxed_d);
        for (unsigned k = 0; k < mesh.dim; ++k) {
            drop(ws.momentum[k].relaxed_diagonal);
            drop(ws.momentum[k].neighbour_sum);
        }
        break;
    case Stage::Corrections:
        drop(ws.af);
        drop(ws.pc);
        drop(ws.rhs);
        drop(ws.imbalance);
        drop(ws.cf);
        break;
    }
}

// The velocity relaxation of a steady iteration: the set one, SIMPLE's 0.8, or SIMPLEC's adaptive
// one. Which relaxation makes the residuals fall fastest depends on the flow (a driven cavity
// converges faster the less it is relaxed, a channel slower), so the adaptive one measures it:
// after a start window it runs windows of kAdaptiveWindow iterations at the current relaxation
// (base), then at a trial one a step further from or closer to 1, then at the base again. The
// trial becomes the base if its residuals fell by kAdaptiveGain faster than the mean of the two
// base windows around it (the mean cancels the slow change of the rate along a run); the next
// trial goes on in the same direction, and after a trial that did not pay, in the other one.
// When neither direction pays, the relaxation stays for a rest of kAdaptiveRest iterations, after
// which the search begins again (the rate of a run changes, as a vortex forms: the best relaxation
// may change too), the rest doubling each time the search ends where it began. A residual grown
// to kAdaptiveBlowUp times its level at the start of the window backs the relaxation off and the
// search begins again (single rises by some tens of percent are common in turbulent runs). It reads
// only the residuals' bits, so it takes the same values for any worker count.
// A turbulent run keeps kTurbulentAlpha: its residuals swing over tens of iterations as k and
// omega follow the flow, more than the windows' rates differ between relaxations, so the search
// drifts towards the lower bound (the backward-facing step: from 0.9 to 0.8 in 2613 iterations,
// with windows of 20 from 0.95 to 0.93 in 2243, where a fixed 0.9 took 2401, 0.95 2165 and 0.97
// 2060).
bool FvSolver::adaptive_relaxation() const {
    return !settings.alpha_u && settings.algorithm == Algorithm::Simplec && !sst;
}

double FvSolver::steady_alpha_u() {
    if (!adaptive_relaxation()) return starting_alpha_u(settings, sst.has_value());
    using Phase = AdaptiveRelaxation::Phase;
    AdaptiveRelaxation& a = adaptive_;
    const std::size_t h = history.size();
    const double min_gap = 1 - kAdaptiveAlphaMax, max_gap = 1 - kAdaptiveAlphaMin;
    if (!(a.gap > 0) || h < 2) {
        a = AdaptiveRelaxation{};
        a.gap = 1 - kAdaptiveAlphaStart;
        a.window_start = h + 1;
        return 1 - a.gap;
    }
    auto level = [](const Residuals& r) { return std::max(r.continuity, r.momentum); };
    auto trial_gap = [&] { return std::clamp(a.direction > 0 ? a.gap * kAdaptiveAlphaStep : a.gap / kAdaptiveAlphaStep, min_gap, max_gap); };
    if (h > kAdaptiveStart && a.window_start >= 2 &&
        level(history[h - 1]) > kAdaptiveBlowUp * level(history[a.window_start - 2])) {
        a.gap = std::min(a.gap * kAdaptiveAlphaBackOff, max_gap);
        a.phase = Phase::Base;
        a.direction = -1;
        a.misses = 0;
        a.window_start = h + 1;
        return 1 - a.gap;
    }
    const std::size_t length = a.phase == Phase::Start     ? kAdaptiveStart
                               : a.phase == Phase::Settled ? a.rest
                                                           : kAdaptiveWindow;
    if (h + 1 < a.window_start + length) return a.phase == Phase::Trial ? 1 - trial_gap() : 1 - a.gap;
    if (a.phase == Phase::Settled) {  // the search begins again, after twice the rest the next time
        a.rest *= 2;
        a.phase = Phase::Base;
        a.direction = 1;
        a.misses = 0;
        a.window_start = h + 1;
        return 1 - a.gap;
    }
    // A window ended with iteration h: the mean rate (log of the fall per iteration) over it.
    const double start = level(history[a.window_start - 2]), end = level(history[h - 1]);
    const double rate = start > 0 && end > 0 ? std::log(end / start) / double(h + 1 - a.window_start) : 0.0;
    a.window_start = h + 1;
    switch (a.phase) {
    case Phase::Start:
        a.phase = Phase::Base;
        break;
    case Phase::Base:
        a.base_rate = rate;
        a.phase = Phase::Trial;
        break;
    case Phase::Trial:
        a.trial_rate = rate;
        a.phase = Phase::Check;
        break;
    default:  // Phase::Check: the base again
        if (a.trial_rate < (1 + kAdaptiveGain) * 0.5 * (a.base_rate + rate)) {
            a.gap = trial_gap();
            a.misses = 0;
            a.rest = kAdaptiveRest;
            a.phase = Phase::Base;
        } else {
            a.direction = -a.direction;
            a.base_rate = rate;
            a.phase = ++a.misses >= 2 ? Phase::Settled : Phase::Trial;
        }
        // A trial that the bounds leave where the base is counts as one that did not pay.
        while (a.phase != Phase::Settled && trial_gap() == a.gap) {
            a.direction = -a.direction;
            if (++a.misses >= 2) a.phase = Phase::Settled;
        }
        break;
    }
    return a.phase == Phase::Trial ? 1 - trial_gap() : 1 - a.gap;
}

FvSolver::Outer FvSolver::start_outer() {
    const auto& m = mesh;
    const std::uint64_t nc = m.n_cells;
    Scratch& ws = scratch_;
    Outer o;
    // Scales of the residuals.
    o.u_ref = reference_velocity();
    if (ws.volume_cells != nc) {
        ws.volume_total = chunk_sum(nc, [&](std::size_t c) { return m.cell_volumes[c]; });
        ws.volume_cells = nc;
    }
    o.a_ref = std::pow(std::pow(ws.volume_total, 1.0 / m.dim), m.dim - 1.0);
    // Wall friction of the wall functions.
    if (settings.wall_functions && sst_on()) update_wall_friction();
    o.transient = time_scheme.transient;
    // The inner tolerances: a steady iteration's follow the outer residuals of the last two.
    const std::size_t h = history.size();
    auto level = [&](const Residuals& r) { return std::max(r.continuity, r.momentum); };
    const bool loose = !o.transient && h >= 2 && !(level(history[h - 1]) > kRisingResiduals * level(history[h - 2]));
    o.pressure_tolerance = loose ? kSteadyPressureTolerance : o.transient ? 0.001 : kRisingPressureTolerance;
    o.momentum_tolerance = loose ? kSteadyMomentumTolerance : o.transient ? 0.01 : kRisingMomentumTolerance;
    o.turbulence_tolerance = loose ? kSteadyTurbulenceTolerance : kRisingTurbulenceTolerance;
    o.alpha_u = o.transient ? settings.alpha_u_transient : steady_alpha_u();
    // Velocity limiters carried from the previous iteration (none in the first one), each kept
    // only on a mesh whose faces take its correction.
    const Pattern& pat = pattern();
    o.skewed = pat.skewed;
    o.non_orthogonal = pat.non_orthogonal;
    o.relax_limiters = (o.skewed || o.non_orthogonal) && (!o.skewed || skew_limiter.size() == nc) &&
                       (!o.non_orthogonal || diffusion_limiter.size() == nc);
    if (!o.relax_limiters) {
        for (auto [kept, used] :
             {std::pair{&skew_limiter, o.skewed}, std::pair{&diffusion_limiter, o.non_orthogonal}}) {
            if (used)
                kept->assign(nc, Vec3{1, 1, 1});
            else
                std::vector<Vec3>().swap(*kept);
        }
    }
    return o;
}

// Assembles the momentum components: the pressure gradient, the face viscosities, the
// components' gradients and their systems. Component k is solved in place in ws.component[k],
// which starts from the velocity; the velocity takes the components in momentum_coefficients
// (the assemblies read it).
void FvSolver::assemble_momentum(Outer& o) {
    const auto& m = mesh;
    const std::uint64_t nc = m.n_cells, ni = m.n_internal, nf = m.n_faces();
    const unsigned dim = m.dim;
    Scratch& ws = scratch_;
    const bool transient = o.transient, skewed = o.skewed, non_orthogonal = o.non_orthogonal;
    // The diffusion limiters are carried only on a non-orthogonal mesh (start_outer).
    const bool relax_limiters = o.relax_limiters && non_orthogonal;

    if (transient)  // a time scheme set without advance(): the old levels at rest
        for (std::vector<Vec3>* old : {&velocity_old, &velocity_old2})
            if (old->size() != nc) old->assign(nc, Vec3{0, 0, 0});
    if (!ws.momentum_ilu) ws.momentum_ilu = std::make_shared<BlockIluCache>();
    AssemblyShare& momentum_share = ws.share;
    momentum_share.filled = false;
    // What only the assemblies below read lives in the thread's solve workspace, which the
    // momentum solve takes over after them (the workspace is doubles; a Vec3 is three, a face's
    // terms two): per component the gradient and the widened limiter factors (where the pressure
    // gradient's face values are before), then per component the source, the face diffusion
    // coefficients, and the internal faces' explicit terms of the assemblies (where the plain
    // limiter factors are before, read in the gradients' pass only, on non-orthogonal meshes).
    const std::size_t per_component = 4 * nc, gradients = std::max<std::size_t>(dim * per_component, nf);
    double* const work = solve_workspace(gradients + dim * nc + nf + std::max<std::size_t>(2 * ni, dim * nc)).data();
    double* source[3];
    for (unsigned k = 0; k < dim; ++k) source[k] = work + gradients + k * nc;
    double* const gamma = work + gradients + dim * nc;
    auto* const face_terms = reinterpret_cast<std::array<double, 2>*>(gamma + nf);
    // A body force or buoyancy that the pressure holds is no drive: its size counts in the
    // momentum balance (kBalanceTolerance), which is otherwise round-off over round-off for a
    // fluid at rest under it (a closed box at one temperature away from the reference). It
    // counts as a floor only (AssemblyInput::cancelled_floor): counted in full, the weight across
    // a channel driven along its periodic ends hid the residual along the drive (stopped 0.14 %
    // short at tol 1e-6).
    const Vec3& bf = settings.body_force;
    const bool hydrostatic = buoyant() || bf[0] != 0 || bf[1] != 0 || bf[2] != 0;
    for (unsigned k = 0; k < dim; ++k) {
        ws.component[k].resize(nc);
        if (hydrostatic) ws.cancelled[k].resize(nc);
        if (transient) {
            ws.old[k].resize(nc);
            ws.old2[k].resize(nc);
        }
        if (relax_limiters) ws.limiter[k].resize(nc);
    }
    // The floor of the relaxed diagonals (kDiagonalFloor), in a flow that an inlet drives; not
    // in a buoyant flow or one that only moving walls drive, whose speeds need not be those of
    // its boundaries. A wall drags the fluid by viscosity alone, and where the mesh does not
    // resolve that (water under a lid at 1e3 m/s, 16 x 16 cells: at most 3 m/s inside) a floor
    // at the wall's speed holds for thousands of iterations.
    bool inlet = false;
    for (const PatchBc& bc : bcs) inlet = inlet || bc.is_inlet();
    o.floored = !transient && !buoyant() && inlet;
    // The face fluxes keep the relaxation part (relaxation_memory) wherever the diagonals are
    // relaxed: in time steps that carry their old levels, and in every steady iteration that a
    // relaxation or the floor acts on; for it the components sum their unrelaxed diagonals.
    // Fluxes that were set from a velocity have none: in a cell at rest the floor sets the
    // diagonal, its weight 1 - d_f / D_f is near 1, and their whole difference from F* (the
    // interpolations' on skewed faces next to an inlet) stayed in the fluxes (a water tunnel at
    // 10 m/s on tetrahedra then diverged at iteration 48).
    o.transient_memory = transient && !flux_memory.empty();
    o.relax_part = iterated_fluxes && (transient ? o.transient_memory : true) && (o.alpha_u != 1.0 || o.floored);
    // The old levels' part takes the unrelaxed diagonals too (face_fluxes).
    double* const unrelaxed =
        o.relax_part || o.transient_memory ? (ws.unrelaxed_d.resize(nc), ws.unrelaxed_d.data()) : nullptr;
    // Pressure gradient. Its skewness correction takes a least-squares gradient, which a mesh
    // without skewed faces does without (as the face velocities do). In its loop over the faces
    // the internal faces' diffusion coefficients, in its loop over the cells the components'
    // inputs.
    {
        std::vector<double> pb = pressure_boundary(pressure, false);
        if (skewed) m.gradient_with_limiters(pressure, pb, ws.lsq, 0.0, nullptr, nullptr);
        pressure_gradient.resize(nc);
        mesh::gauss_gradient_each(
            m, pressure, pb, skewed ? &ws.lsq : nullptr, nullptr, work,
            [&](std::size_t f) {
                if (f < ni) gamma[f] = internal_face_viscosity(f);
            },
            [&](std::size_t c, const Vec3& g, std::array<double, 1>&) {
                pressure_gradient[c] = g;
                const Vec3 force = force_density(c);
                for (unsigned k = 0; k < dim; ++k) {
                    ws.component[k][c] = velocity[c][k];
                    if (transient) {
                        ws.old[k][c] = velocity_old[c][k];
                        ws.old2[k][c] = velocity_old2[c][k];
                    }
                    source[k][c] = (force[k] - g[k]) * m.cell_volumes[c];
                    if (hydrostatic)
                        ws.cancelled[k][c] =
                            (std::fabs(force[k]) + std::fabs(g[k])) * m.cell_volumes[c] - std::fabs(source[k][c]);
                    if (relax_limiters) ws.limiter[k][c] = diffusion_limiter[c][k];
                }
                if (unrelaxed) unrelaxed[c] = 0.0;
            });
    }

    // Face diffusion coefficients (the internal faces' in the loop above).
    boundary_face_viscosity(gamma);
    if (!solid_mask.empty()) {
        for (std::uint64_t f = 0; f < ni; ++f) {
            const std::uint64_t p = m.owner[f], n = m.neighbour[f];
            if (is_solid(p) == is_solid(n)) continue;
            const std::uint64_t c = is_solid(p) ? n : p;
            const Vec3& s = m.face_area_vectors[f];
            // the face lies on the owner's side of a periodic pair: the neighbour sees it moved
            // back by the shift (a rib touching the periodic end took the channel's length as
            // its distance to the fluid cell there, and hardly held it back)
            const Vec3 to_face = c == p ? m.face_centres[f] - m.cell_centres[c]
                                        : m.face_centres[f] - (m.cell_centres[c] + m.shift(f));
            gamma[f] = gamma[f] * std::fabs(dot(s, m.delta(f))) / std::max(std::fabs(dot(s, to_face)), 1e-300);
        }
    }

    mesh::GradientJob jobs[3];
    const bool linear_upwind = settings.scheme == Scheme::LinearUpwind;
    // Linear upwind limits strictly in cells of a high Peclet number (kStrictLimiterPeclet); where
    // the largest speed and cell reach none (the eddy viscosity only adds to mu), the plain
    // factors are not formed.
    bool strict = false;
    if (linear_upwind) {
        if (ws.cell_length.size() != nc) {
            ws.cell_length.resize(nc);
            for_range(nc, [&](std::size_t c0, std::size_t c1) {
                for (std::size_t c = c0; c < c1; ++c) ws.cell_length[c] = std::pow(m.cell_volumes[c], 1.0 / dim);
            });
            ws.longest_cell = 0.0;
            for (double h : ws.cell_length) ws.longest_cell = max_num(ws.longest_cell, h);
        }
        double fastest = 0.0;
        for (const Vec3& u : velocity) fastest = max_num(fastest, dot(u, u));
        strict = !(density * std::sqrt(fastest) * ws.longest_cell <= kStrictLimiterPeclet * viscosity);
    }
    Vec3* grad_component[3];
    double *plain[3], *widened[3];
    for (unsigned k = 0; k < dim; ++k) {
        double* at = work + k * per_component;
        grad_component[k] = reinterpret_cast<Vec3*>(at);
        widened[k] = at + 3 * nc;
        plain[k] = reinterpret_cast<double*>(face_terms) + k * nc;
        if (non_orthogonal)
            ws.limiter[k].resize(nc);
        else
            std::vector<double>().swap(ws.limiter[k]);
        o.fbc[k] = velocity_bcs(k);
        o.boundary[k] = boundary_values(ws.component[k], o.fbc[k]);
        jobs[k] = {&ws.component[k], &o.boundary[k], nullptr, nullptr, nullptr, grad_component[k],
                   non_orthogonal || strict ? plain[k] : nullptr, linear_upwind ? widened[k] : nullptr};
    }
    // On a non-orthogonal mesh the diffusion correction's limiter factors (the carried ones moved
    // towards the new ones, or set to them: always in a time step, see kLimiterRelaxation) are
    // formed in the gradients' pass.
    const bool move_limiters = relax_limiters && !transient;
    std::function<void(std::size_t, std::size_t)> limit;
    if (non_orthogonal)
        limit = [&](std::size_t c0, std::size_t c1) {
            for (unsigned k = 0; k < dim; ++k) {
                const double* psi = plain[k];
                std::vector<double>& kept = ws.limiter[k];
                for (std::size_t c = c0; c < c1; ++c) {
                    if (move_limiters)
                        kept[c] += kLimiterRelaxation * (psi[c] - kept[c]);
                    else
                        kept[c] = psi[c];
                }
            }
        };
    // Linear upwind in cells of a high Peclet number: the factors without the margin.
    if (strict) {
        const bool eddy = eddy_viscosity.size() == nc;
        limit = [&, eddy, diffusion = std::move(limit)](std::size_t c0, std::size_t c1) {
            if (diffusion) diffusion(c0, c1);
            for (std::size_t c = c0; c < c1; ++c) {
                const double mu = viscosity + (eddy ? eddy_viscosity[c] : 0.0);
                if (!(density * norm(velocity[c]) * ws.cell_length[c] > kStrictLimiterPeclet * mu)) continue;
                for (unsigned k = 0; k < dim; ++k) widened[k][c] = std::min(widened[k][c], plain[k][c]);
            }
        };
    }
    mesh::gradients_with_limiters(m, jobs, dim, kConvectionLimiterMargin, limit);
    // The fluxes of the interpolated iterate velocity for the relaxation part of the face fluxes
    // (relaxation_memory): on skewed faces they take the velocity gradients just formed (those
    // of the iterate with the velocity's boundary values), limited by the carried skew limiters.
    o.relax_memory.clear();
    if (o.relax_part && skewed) {
        const Pattern& pat = pattern();
        const bool limited = skew_limiter.size() == nc;
        o.relax_memory.resize(ni);
        double* const memory = o.relax_memory.data();
        for_range(ni, [&](std::size_t f0, std::size_t f1) {
            for (std::size_t f = f0; f < f1; ++f) {
                const std::uint64_t p = m.owner[f], n = m.neighbour[f];
                if (is_solid(p) || is_solid(n)) {
                    memory[f] = 0.0;
                    continue;
                }
                const double w = m.face_weights[f];
                Vec3 uf = (1 - w) * velocity[p] + w * velocity[n];
                if (pat.skew_corrected[f]) {
                    const Vec3 sk = skew_offset(f);
                    for (unsigned k = 0; k < dim; ++k) {
                        const Vec3 gp = limited ? skew_limiter[p][k] * grad_component[k][p] : grad_component[k][p];
                        const Vec3 gn = limited ? skew_limiter[n][k] * grad_component[k][n] : grad_component[k][n];
                        uf[k] += dot(sk, (1 - w) * gp + w * gn);
                    }
                }
                memory[f] = density * dot(uf, m.face_area_vectors[f]);
            }
        });
    }
    // The transpose part of the viscous stress, where an eddy viscosity varies across the flow
    // (for a uniform viscosity it is zero for the exact solution, and on coarse grids carrying it
    // moved a sphere's drag and a cube cavity's answer away from their fine grids' values). It
    // takes Green-Gauss gradients of the components (of their linear face values): their trace is
    // the divergence of those face values, near that of the fluxes, where a least-squares
    // gradient's trace on tetrahedra moved the pressure. Held only while the sources are formed.
    if (sst) {
        mesh::Gradient face_gradient[3];
        Vec3* rows[3] = {nullptr, nullptr, nullptr};
        for (unsigned k = 0; k < dim; ++k) {
            face_gradient[k] = m.gauss_gradient(ws.component[k], o.boundary[k], nullptr, nullptr);
            rows[k] = face_gradient[k].data();
        }
        viscous_transpose(rows, o.boundary, gamma, source);
    }
    const bool floored = o.floored;
    if (floored) {
        const double scale = kDiagonalFloor * density * o.u_ref;
        if (ws.diagonal_floor.size() != nc || ws.floor_scale != scale) {
            ws.diagonal_floor.resize(nc);
            const double e = (dim - 1.0) / dim;
            for_range(nc, [&](std::size_t c0, std::size_t c1) {
                for (std::size_t c = c0; c < c1; ++c) ws.diagonal_floor[c] = scale * std::pow(m.cell_volumes[c], e);
            });
            ws.floor_scale = scale;
        }
    }
    o.momentum_sum = o.momentum_scale = 0;
    for (unsigned k = 0; k < dim; ++k) {
        std::vector<double>& x = ws.component[k];
        AssemblyInput in;
        in.phi = &x;
        in.old = &ws.old[k];
        in.old2 = &ws.old2[k];
        in.rho = density;
        in.alpha = o.alpha_u;
        in.gamma = gamma;
        in.bcs = &o.fbc[k];
        in.source = source[k];
        if (hydrostatic) {
            in.cancelled = ws.cancelled[k].data();
            in.cancelled_floor = kBuoyancyRoundOff;
        }
        in.face_terms = face_terms;
        in.scheme = settings.scheme;
        if (non_orthogonal) in.limiter = &ws.limiter[k];
        in.limiter_relaxation = kLimiterRelaxation;
        in.share = &momentum_share;
        in.gradient = grad_component[k];
        if (linear_upwind) in.widened_limiter = widened[k];
        if (non_orthogonal) in.limited_factors = ws.limiter[k].data();
        if (k > 0) in.like = &ws.momentum[0];
        if (floored) in.diagonal_floor = &ws.diagonal_floor;
        in.diagonal_sum = unrelaxed;
        Assembled& sys = ws.momentum[k];
        assemble(in, sys);
        o.momentum_sum += sys.residual;
        o.momentum_scale += sys.residual_scale;
    }
    // Solid cells at rest, once every component is assembled (the share reads the first
    // component's matrix as assembled).
    if (!solid_mask.empty()) {
        for (unsigned k = 0; k < dim; ++k) {
            Assembled& sys = ws.momentum[k];
            for (std::uint64_t c = 0; c < nc; ++c) {
                if (!is_solid(c)) continue;
                if (!sys.same_matrix)  // else the first component's rows are set
                    for (std::size_t j = sys.a.row_ptr[c]; j < sys.a.row_ptr[c + 1]; ++j)
                        sys.a.values[j] = sys.a.col_idx[j] == c ? 1.0 : 0.0;
                sys.b[c] = 0.0;
            }
        }
    }
}

// The relaxation part of the face fluxes (o.relax_memory), formed from the iterate's velocity and
// fluxes (neither has changed since the assembly) once the momentum solve is done, so that it is
// not held beside the solve's vectors; on skewed faces from the interpolated fluxes the assembly
// left in it.
void FvSolver::relaxation_memory(Outer& o) {
    const auto& m = mesh;
    const std::uint64_t ni = m.n_internal;
    // The face fluxes keep the relaxation part of the momentum interpolation, (1 - d_f / D_f)
    // (F - F*) at the iterate (face_fluxes), F* the flux of the interpolated cell velocity, d_f
    // the face's momentum coefficient of the relaxed diagonals and D_f that of the unrelaxed
    // ones: converged (F the iterate's), the pressure term then takes D_f, whatever relaxed the
    // diagonals (alpha_u, the floor), and with the old levels (flux_memory) a step's converged
    // fluxes depend neither on alpha_u nor on the time step. Without it the converged answer
    // moved with the relaxation (an 8 x 8 cavity at Re 100 by 5 % of the lid speed at alpha_u
    // 0.5, for SIMPLE as for SIMPLEC), and every change of the adaptive relaxation moved the
    // converged fluxes and threw the continuity residual back.
    const bool skewed = o.skewed;
    if (o.relax_part) {
        // Without skewed faces F* needs no gradients: one pass over the faces.
        const bool plain = !skewed;
        o.relax_memory.resize(ni);
        std::vector<double>& memory = o.relax_memory;
        for_range(ni, [&](std::size_t f0, std::size_t f1) {
            for (std::size_t f = f0; f < f1; ++f) {
                if (plain) {
                    const std::uint64_t p = m.owner[f], n = m.neighbour[f];
                    const double w = m.face_weights[f];
                    memory[f] = is_solid(p) || is_solid(n)
                                    ? 0.0
                                    : density * dot((1 - w) * velocity[p] + w * velocity[n], m.face_area_vectors[f]);
                }
                memory[f] = mass_flux[f] - memory[f];
            }
        });
    }
}

namespace {

// s . (mu dev2(G^T)) of the gradient rows g[i] = grad(u_i): mu (s_i g[i] - 2/3 tr(G) s). In two
// dimensions the third row and the third components are zero.
inline Vec3 transpose_traction(const Vec3& s, const Vec3* g, double mu) {
    const double d = (2.0 / 3.0) * (g[0][0] + g[1][1] + g[2][2]);
    Vec3 t;
    for (unsigned j = 0; j < 3; ++j) t[j] = mu * (s[0] * g[0][j] + s[1] * g[1][j] + s[2] * g[2][j] - d * s[j]);
    return t;
}

}  // namespace

Vec3 FvSolver::boundary_transpose_traction(std::uint64_t f, const Vec3* const* grad,
                                           const std::vector<double>* boundary, double gamma) const {
    const auto& m = mesh;
    const unsigned dim = m.dim;
    const std::uint64_t c = m.owner[f], ni = m.n_internal;
    const Vec3& s = m.face_area_vectors[f];
    const Vec3 nh = (1.0 / m.face_areas[f]) * s;
    const double dn = dot(nh, m.delta(f));
    Vec3 g[3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
    for (unsigned i = 0; i < dim; ++i) {
        const double normal = (boundary[i][f - ni] - velocity[c][i]) / dn;
        g[i] = grad[i][c] + (normal - dot(nh, grad[i][c])) * nh;
    }
    return transpose_traction(s, g, gamma);
}

// The viscous stress of a Newtonian fluid is mu_eff (grad(u) + grad(u)^T - 2/3 div(u) I); the
// momentum systems take its first part implicitly (the Laplacian), and this adds the rest,
// mu_eff dev2(grad(u)^T), from the cell gradients of the components: zero for a divergence-free
// field of constant viscosity, not so on a grid, and not where the eddy viscosity varies. Its
// face values are the cells' tensors interpolated linearly; at a boundary face the tensor takes
// the face's viscosity and the cell gradient with its normal derivative replaced by the one to
// the face value (boundary_transpose_traction). Each cell sums its faces in ascending order (the
// same bits for any worker count); faces next to a solid cell add nothing.
void FvSolver::viscous_transpose(const Vec3* const* grad, const std::vector<double>* boundary, const double* gamma,
                                 double* const* source) const {
    const auto& m = mesh;
    const std::uint64_t nc = m.n_cells, ni = m.n_internal;
    const unsigned dim = m.dim;
    const bool eddy = eddy_viscosity.size() == nc, solids = !solid_mask.empty();
    mesh::FvMesh::Stencil scratch;
    const mesh::FvMesh::Stencil& st = m.stencil_or(scratch);
    auto mu_of = [&](std::uint64_t c) { return viscosity + (eddy ? eddy_viscosity[c] : 0.0); };
    for_range(nc, [&](std::size_t c0, std::size_t c1) {
        Vec3 g[3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
        for (std::size_t c = c0; c < c1; ++c) {
            if (solids && is_solid(c)) continue;
            // The cell's own tensor enters every internal face with its interpolation weight: their
            // area vectors summed (+ as owner, - as neighbour) meet it once, after the loop.
            Vec3 sum{0, 0, 0}, own{0, 0, 0};
            for (std::size_t e = m.cell_faces.ptr[c]; e < m.cell_faces.ptr[c + 1]; ++e) {
                const std::uint64_t f = m.cell_faces.index[e];
                const bool as_owner = st.as_owner[e];
                if (f >= ni) {
                    const Vec3 t = boundary_transpose_traction(f, grad, boundary, gamma[f]);
                    if (as_owner)
                        sum += t;
                    else
                        sum -= t;
                    continue;
                }
                const std::uint64_t p = m.owner[f], n = m.neighbour[f];
                if (solids && (is_solid(p) || is_solid(n))) continue;
                const double w = m.face_weights[f];
                const Vec3& s = m.face_area_vectors[f];
                const std::uint64_t other = as_owner ? n : p;
                for (unsigned i = 0; i < dim; ++i) g[i] = grad[i][other];
                const Vec3 t = transpose_traction(s, g, mu_of(other));
                if (as_owner) {
                    sum += w * t;
                    own += (1 - w) * s;
                } else {
                    sum -= (1 - w) * t;
                    own -= w * s;
                }
            }
            for (unsigned i = 0; i < dim; ++i) g[i] = grad[i][c];
            sum += transpose_traction(own, g, mu_of(c));
            for (unsigned k = 0; k < dim; ++k) source[k][c] += sum[k];
        }
    });
}

// Solves the momentum components: together while their matrices are equal (no slip walls),
// else one after the other. Then the momentum coefficients and the predicted velocity, unless
// face_fluxes forms them in its pass over the cells.
void FvSolver::solve_momentum(Outer& o) {
    const unsigned dim = mesh.dim;
    Scratch& ws = scratch_;
    {
        const double tolerance = o.momentum_tolerance;
        const qor_linalg::CsrMatrix* a[3];
        const std::vector<double>* b[3];
        std::vector<double>* x[3];
        for (unsigned k = 0; k < dim; ++k) {
            a[k] = ws.momentum[k].same_matrix ? &ws.momentum[0].a : &ws.momentum[k].a;
            b[k] = &ws.momentum[k].b;
            x[k] = &ws.component[k];
        }
        // The matrix changes every outer iteration: its values are kept to reuse the factors of
        // unchanged blocks only while the components are solved one after the other.
        ws.momentum_ilu->keep_values = dim < 2 || ws.momentum_apart;
        bool apart = false;
        if (dim < 2 || ws.momentum_apart ||
            !block_bicgstab_corrections({a, dim}, {b, dim}, {x, dim}, tolerance, tolerance < 1e-6 ? 20000 : 1000,
                                        *ws.momentum_ilu, &apart)) {
            ws.momentum_apart = ws.momentum_apart || apart;
            for (unsigned k = 0; k < dim; ++k)
                solve_transport(*a[k], *b[k], *x[k], tolerance, ws.momentum_ilu.get(), ws.r, ws.delta);
        }
        // The matrices are read no more (their factors are made): the pressure equation and
        // the next assembly take them back, so that one is held, not four.
        for (unsigned k = 0; k < dim; ++k)
            if (!ws.momentum[k].a.values.empty()) recycle(std::move(ws.momentum[k].a));
    }
    // The factors and the right-hand sides are read no more: given back before the relaxation
    // part of the fluxes takes its room.
    release_after(Stage::MomentumSolve, o);
    relaxation_memory(o);
    // Without solid cells (which they set to rest) the coefficients leave the components as
    // they are, and without slip faces (whose boundary values take the velocity) the face
    // velocities' gradients read none of their results: then they are formed in the gradients'
    // pass over the cells.
    bool slip = false;
    for (const FaceBc& b : o.fbc[0]) slip = slip || b.kind == FaceBc::Kind::Slip;
    o.coefficients_in_gradients = o.skewed && solid_mask.empty() && !slip;
    if (!o.coefficients_in_gradients)
        for_range(mesh.n_cells, [&](std::size_t c0, std::size_t c1) { momentum_coefficients(o, c0, c1); });
}

// Cells [c0, c1): the momentum coefficients d (and the pressure correction's, SIMPLE or
// SIMPLEC), the predicted velocity and the carried diffusion limiters.
void FvSolver::momentum_coefficients(const Outer& o, std::size_t c0, std::size_t c1) {
    const auto& m = mesh;
    const unsigned dim = m.dim;
    Scratch& ws = scratch_;
    const bool skewed = o.skewed;
    for (std::size_t c = c0; c < c1; ++c) {
        // The components' diagonals and neighbour sums summed from 0.0 (the bits of sums into
        // zero-filled vectors), and their carried limiters.
        double ap = 0.0, an = 0.0;
        for (unsigned k = 0; k < dim; ++k) {
            // a component whose matrix is the first one's gave its equal copies back
            const Assembled& sys = ws.momentum[k].relaxed_diagonal.empty() ? ws.momentum[0] : ws.momentum[k];
            ap += sys.relaxed_diagonal[c];
            an += sys.neighbour_sum[c];
            if (o.non_orthogonal) diffusion_limiter[c][k] = ws.limiter[k][c];
            velocity[c][k] = ws.component[k][c];
        }
        double abar = ap / dim;
        momentum_d[c] = m.cell_volumes[c] / abar;
        if (o.relax_part || o.transient_memory)
            ws.unrelaxed_d[c] = is_solid(c) ? 0.0 : m.cell_volumes[c] / (ws.unrelaxed_d[c] / dim);
        correction_d[c] = settings.algorithm == Algorithm::Simplec
                              ? m.cell_volumes[c] / max_num(abar - an / dim, 1e-12 * abar)
                              : momentum_d[c];
        if (is_solid(c)) {
            momentum_d[c] = correction_d[c] = 0;
            velocity[c] = {0, 0, 0};
            if (skewed)
                for (unsigned k = 0; k < dim; ++k) ws.component[k][c] = 0.0;
        }
    }
}

// Face mass fluxes by Rhie-Chow interpolation and the coefficients a_f of the pressure
// correction (its off-diagonal entries are -a_f, set per row in pressure_equation).
void FvSolver::face_fluxes(Outer& o) {
    const auto& m = mesh;
    const std::uint64_t ni = m.n_internal, nf = m.n_faces();
    const unsigned dim = m.dim;
    const double rho = density;
    Scratch& ws = scratch_;
    // Relaxed in steady iterations only (kLimiterRelaxation).
    const bool relax_limiters = o.relax_limiters && !o.transient, skewed = o.skewed;

    // Velocity gradients for the skewness correction of the face velocities. They are limited
    // (relaxed limiter factors, see skew_limiter): an unlimited gradient lets the correction
    // feed a cell-to-cell oscillation back through the pressure correction into the
    // velocities, and on tetrahedra, where the face centre lies a good part of |d| off the line
    // between the centres, that loop grows. The components (ws.component, the velocity since
    // the coefficients) in one pass, each limited in it.
    std::vector<mesh::Gradient>& grad_u = ws.grad_u;  // kept: every entry is written below
    grad_u.resize(skewed ? dim : 0);
    if (skewed) {
        mesh::GradientJob jobs[3];
        for (unsigned k = 0; k < dim; ++k) {
            o.boundary[k] = boundary_values(ws.component[k], o.fbc[k]);
            jobs[k] = {&ws.component[k], &o.boundary[k], &grad_u[k], nullptr, &ws.skew_psi[k]};
        }
        const bool coefficients = o.coefficients_in_gradients;
        mesh::gradients_with_limiters(m, jobs, dim, 0.0, [&](std::size_t c0, std::size_t c1) {
            if (coefficients) momentum_coefficients(o, c0, c1);
            for (unsigned k = 0; k < dim; ++k) {
                const std::vector<double>& psi = ws.skew_psi[k];
                for (std::size_t c = c0; c < c1; ++c) {
                    double& kept = skew_limiter[c][k];
                    kept = relax_limiters ? kept + kLimiterRelaxation * (psi[c] - kept) : psi[c];
                    grad_u[k][c] = kept * grad_u[k][c];
                }
            }
        });
    }

    // Internal faces.
    const Pattern& pat = pattern();
    const std::vector<double>& gf = pat.g;
    std::vector<double>& af = ws.af;
    af.resize(nf);
    const bool transient_memory = o.transient_memory;
    const std::vector<double>& relax_memory = o.relax_memory;
    const std::vector<double>& unrelaxed_d = ws.unrelaxed_d;
    // The old levels' part of a face takes the weight (d_f / d0_f) (1 - d0_f / D_f) / a0: d0 the
    // momentum coefficient of the unrelaxed diagonals, D that of the same diagonals without the
    // time term, both interpolated to the face as the steady iterations interpolate theirs. In a
    // cell that is d rho / dt; on the face it makes a flow at rest in time converge to the fluxes
    // of the steady iterations, whatever the step (with d_f rho / dt a skewed channel's steady
    // answer drifted by 4e-4 of the inlet speed in steps of 0.05 s, 5e-5 in steps of 0.5 s).
    const double time_coefficient = transient_memory ? time_scheme.a0 * rho / time_scheme.dt : 0.0;
    const auto steady_d = [&](std::uint64_t c) {
        const double d0 = unrelaxed_d[c];
        return d0 > 0 ? 1.0 / (1.0 / d0 - time_coefficient) : 0.0;
    };
    for_range(ni, [&](std::size_t f0, std::size_t f1) {
        for (std::size_t f = f0; f < f1; ++f) {
            const std::uint64_t p = m.owner[f], n = m.neighbour[f];
            const double w = m.face_weights[f];
            const Vec3& d = m.delta(f);
            const Vec3 uf = face_velocity(pat, f, velocity, grad_u);
            double df = (1 - w) * momentum_d[p] + w * momentum_d[n];
            Vec3 gpf = (1 - w) * pressure_gradient[p] + w * pressure_gradient[n];
            mass_flux[f] =
                rho * (dot(uf, m.face_area_vectors[f]) - df * gf[f] * ((pressure[n] - pressure[p]) - dot(gpf, d)));
            if (transient_memory) {
                const double d0 = (1 - w) * unrelaxed_d[p] + w * unrelaxed_d[n];
                const double ds = (1 - w) * steady_d(p) + w * steady_d(n);
                if (d0 > 0 && ds > 0) mass_flux[f] += (df / d0) * (1 - d0 / ds) / time_scheme.a0 * flux_memory[f];
            }
            if (!relax_memory.empty()) {
                const double d0 = (1 - w) * unrelaxed_d[p] + w * unrelaxed_d[n];
                if (d0 > 0) mass_flux[f] += (1 - df / d0) * relax_memory[f];
            }
            af[f] = rho * ((1 - w) * correction_d[p] + w * correction_d[n]) * gf[f];
            if (is_solid(p) || is_solid(n)) mass_flux[f] = af[f] = 0;
        }
    });

    // Boundary faces: a_f only at outlets.
    boundary_fluxes();
    bool has_outlet = false;
    for (std::size_t pi = 0; pi < m.patches.size(); ++pi) {
        const bool outlet = bcs[pi].is_outlet();
        has_outlet = has_outlet || outlet;
        const auto& patch = m.patches[pi];
        for (std::uint64_t f = patch.start; f < patch.start + patch.count; ++f)
            af[f] = outlet ? rho * correction_d[m.owner[f]] * gf[f] : 0.0;
    }
    o.closed = !has_outlet;
}

// The pressure-correction equation and its solve, with the non-orthogonal correctors.
void FvSolver::pressure_equation(Outer& o) {
    const auto& m = mesh;
    const std::uint64_t nc = m.n_cells, ni = m.n_internal;
    Scratch& ws = scratch_;
    const Pattern& pat = pattern();
    const std::vector<double>& gf = pat.g;
    const std::vector<double>& af = ws.af;
    const bool closed = o.closed;
    // Per cell, over its faces in ascending order: the mass imbalance, the diagonal and the
    // row's off-diagonal values (from zero); the sum of the imbalances' magnitudes and, for a
    // closed domain, of the fluid cells' imbalances.
    o.n_corr =
        settings.non_orthogonal_correctors ? *settings.non_orthogonal_correctors : (max_non_orthogonality > 20 ? 1 : 0);
    const std::uint64_t n_corr = o.n_corr;
    qor_linalg::CsrMatrix mat = pattern_matrix_unset();
    std::vector<double>&pc = ws.pc, &rhs = ws.rhs;
    pc.resize(nc);
    rhs.resize(nc);
    // Without correctors the first pass's right-hand side is the imbalance itself.
    std::vector<double>& imbalance = n_corr > 0 ? ws.imbalance : rhs;
    imbalance.resize(nc);
    mesh::FvMesh::Stencil scratch;
    const mesh::FvMesh::Stencil& st = m.stencil_or(scratch);
    std::vector<double>& vals = mat.values;
    const std::array<double, 2> sums =
        chunk_sums<2>(nc, chunk_for(nc), [&](std::size_t c0, std::size_t c1, auto& sum) {
            for (std::size_t c = c0; c < c1; ++c) {
                std::fill(vals.begin() + pat.row_ptr[c], vals.begin() + pat.row_ptr[c + 1], 0.0);
                double im = 0.0, diag = 0.0;
                for (std::size_t e = m.cell_faces.ptr[c]; e < m.cell_faces.ptr[c + 1]; ++e) {
                    const std::uint64_t f = m.cell_faces.index[e];
                    // a periodic face of the cell with itself couples nothing: its off-diagonal
                    // entries were the diagonal's, which the sum then overwrote, so that the
                    // correction leaked through it (a one-layer slab under a weight diverged)
                    if (f < ni && m.owner[f] == c && m.neighbour[f] == c) continue;
                    if (st.as_owner[e])
                        im -= mass_flux[f];
                    else
                        im += mass_flux[f];
                    diag += af[f];
                    if (f < ni) vals[st.as_owner[e] ? pat.pn[f] : pat.np[f]] -= af[f];
                }
                imbalance[c] = im;
                pc[c] = 0.0;
                vals[pat.diag[c]] = diag > 0 ? diag : 1.0;
                sum[0] += std::fabs(im);
                if (closed) sum[1] += is_solid(c) ? 0.0 : im;
            }
        });
    o.mass_residual = sums[0];

    // Correctors: each pass adds the non-orthogonal part of the last correction's face fluxes.
    if (n_corr > 0) ws.cf.resize(ni);
    std::vector<double>& cf = ws.cf;
    for (std::uint64_t pass = 0; pass <= n_corr; ++pass) {
        if (n_corr > 0) copy_values(imbalance, rhs);
        if (pass > 0) {
            mesh::Gradient gp = m.gradient(pc, pressure_boundary(pc, true));
            for_range(ni, [&](std::size_t f0, std::size_t f1) {
                for (std::size_t f = f0; f < f1; ++f) {
                    const std::uint64_t p = m.owner[f], n = m.neighbour[f];
                    const double w = m.face_weights[f];
                    cf[f] = (af[f] / gf[f]) * dot((1 - w) * gp[p] + w * gp[n], non_orthogonal_part(pat, f));
                }
            });
            for_range(nc, [&](std::size_t c0, std::size_t c1) {
                for (std::size_t c = c0; c < c1; ++c) {
                    const std::size_t e1 = m.cell_faces.ptr[c + 1];
                    for (std::size_t e = m.cell_faces.ptr[c]; e < e1 && m.cell_faces.index[e] < ni; ++e) {
                        const std::uint64_t f = m.cell_faces.index[e];
                        if (st.as_owner[e])
                            rhs[c] += cf[f];
                        else
                            rhs[c] -= cf[f];
                    }
                }
            });
        }
        if (closed) {
            const double sum =
                pass == 0 ? sums[1] : chunk_sum(nc, [&](std::size_t c) { return is_solid(c) ? 0.0 : rhs[c]; });
            std::uint64_t count = nc;
            if (!solid_mask.empty()) {
                count = 0;
                for (std::uint64_t c = 0; c < nc; ++c) count += !is_solid(c);
            }
            double mean = sum / std::max<std::uint64_t>(count, 1);
            for_range(nc, [&](std::size_t c0, std::size_t c1) {
                for (std::size_t c = c0; c < c1; ++c)
                    if (!is_solid(c)) rhs[c] -= mean;
            });
        }
        // Every pressure matrix has the pattern's rows and columns (pattern_matrix_unset).
        const bool same_pattern = pressure_multigrid_.mg != nullptr;
        if (!pressure_multigrid_.mg) pressure_multigrid_.mg = std::make_unique<PressureMultigrid>();
        pressure_multigrid_.mg->solve(mat, rhs, pc, o.pressure_tolerance, 2000, same_pattern);
        if (closed) {
            const double mean = chunk_sum(nc, [&](std::size_t c) { return pc[c]; }) / std::max<std::uint64_t>(nc, 1);
            for_range(nc, [&](std::size_t c0, std::size_t c1) {
                for (std::size_t c = c0; c < c1; ++c) pc[c] -= mean;
            });
        }
    }
    recycle(std::move(mat));
}

// Corrections: of the face fluxes, then of the pressure and, by the gradient of the pressure
// correction, the velocity; the pressure level of a closed domain. Without solid cells (whose
// correction fill_solid sets between the two) the fluxes are corrected in the gradient's loop
// over the faces; the cells are corrected in its loop over the cells, with the sum of the new
// pressures for the level of a closed domain.
void FvSolver::corrections(Outer& o) {
    const auto& m = mesh;
    const std::uint64_t nc = m.n_cells, ni = m.n_internal, nf = m.n_faces();
    const unsigned dim = m.dim;
    Scratch& ws = scratch_;
    const std::vector<double>& af = ws.af;
    const std::vector<double>& pc = ws.pc;
    const std::vector<double>& cf = ws.cf;
    const bool closed = o.closed, skewed = o.skewed;
    const std::uint64_t n_corr = o.n_corr;
    auto correct_flux = [&](std::size_t f) {
        if (f < ni)
            mass_flux[f] -= af[f] * (pc[m.neighbour[f]] - pc[m.owner[f]]) + (n_corr > 0 ? cf[f] : 0.0);
        else if (af[f] != 0)
            mass_flux[f] += af[f] * pc[m.owner[f]];
    };
    const bool solids = !solid_mask.empty();
    if (solids) {
        for_range(nf, [&](std::size_t f0, std::size_t f1) {
            for (std::size_t f = f0; f < f1; ++f) correct_flux(f);
        });
        fill_solid(ws.pc);
    }
    double pressure_sum = 0.0;
    {
        std::vector<double> pcb = pressure_boundary(pc, true);
        if (skewed) m.gradient_with_limiters(pc, pcb, ws.lsq, 0.0, nullptr, nullptr);
        const double alpha_p = settings.alpha_p;
        pressure_sum = mesh::gauss_gradient_each(
            m, pc, pcb, skewed ? &ws.lsq : nullptr, nullptr, solve_workspace(nf).data(),
            [&](std::size_t f) {
                if (!solids) correct_flux(f);
            },
            [&](std::size_t c, const Vec3& gpc, std::array<double, 1>& sum) {
                pressure[c] += alpha_p * pc[c];
                for (unsigned k = 0; k < dim; ++k) velocity[c][k] -= correction_d[c] * gpc[k];
                if (closed) sum[0] += pressure[c];
            });
    }
    if (closed) {
        const double mean = pressure_sum / std::max<std::uint64_t>(nc, 1);
        for_range(nc, [&](std::size_t c0, std::size_t c1) {
            for (std::size_t c = c0; c < c1; ++c) pressure[c] -= mean;
        });
    }
    // Solid cells take the pressure of their fluid neighbours, carried under the force (from
    // their plain mean, the fluid beside a solid across the force felt half the pressure that
    // holds it: water at rest over a solid floor moved at 0.14 m/s, and mostly diverged).
    if (solids) fill_solid(pressure, true);
    iterated_fluxes = true;
}

// The scalars that follow the flow: the energy equation of a time step (a coupled one came
// first) and the turbulence model. An energy equation solved here does not act back on the
// flow, so it is not relaxed (as after a steady flow): relaxed, it lags the step's outer
// iterations for nothing.
void FvSolver::scalars(Outer& o) {
    if (!o.energy_done && settings.energy && o.transient) o.energy_residual = energy_step_relaxed(1.0);
    if (sst) o.turbulence_residual = sst_step(o.turbulence_tolerance);
}

Vec3 FvSolver::held_force() const {
    Vec3 f = settings.body_force;
    if (!buoyant()) return f;
    // as differences from the reference: a fluid at it has none, not their round-off
    double excess = 0.0, volume = 0.0;
    for (std::uint64_t c = 0; c < mesh.n_cells; ++c) {
        if (is_solid(c)) continue;
        excess += (temperature[c] - reference_temperature) * mesh.cell_volumes[c];
        volume += mesh.cell_volumes[c];
    }
    const double mean = volume > 0 ? excess / volume : 0.0;
    return f + (-density * expansion * mean) * settings.gravity;
}

// A domain under a constant body force, or the buoyancy of its mean temperature (the part across
// its periodic pairs, if any), whose outlets all lie on one level of p - f . x (one pressure on
// one level of f . x, or pressures that hold the force, as at the ends of a vertical pipe) starts
// at the pressure that holds the force: p = f . x, at zero mean in a closed domain, else through
// the outlets' pressures.
// From p = 0 the first predictor put the whole force into cells that have only their viscous
// diagonal (water in a tank under its weight: 1e5 m/s, and the run diverged at iteration 6). The
// pressure that holds it is the answer at rest. A run after others starts from their pressure with
// the hydrostatic pressure of the force's change since added (d . x, its mean or its value on the
// outlets' level taken off): a force set, changed or removed between two runs put the change alone
// into those cells and the run diverged as well. Time steps start so too (advance): with a long
// step the time term is no larger than the viscous diagonal, and water under its weight diverged in
// the same way. So did a box of water 60 K above its reference temperature (at iteration 11).
// Solid cells take the pressure of their fluid neighbours, as after each correction (a tank
// with a solid wall diverged under its weight at iteration 8 to 31).
void FvSolver::hydrostatic_start() {
    const Vec3 given = held_force();
    Vec3 f{given[0] - pressure_force[0], given[1] - pressure_force[1], given[2] - pressure_force[2]};
    // With periodic pairs, p = f . x is periodic for the force across them alone: that part is
    // held, the part along them left to the flow (a channel through its periodic ends, driven
    // along them, under its weight or warm and buoyant, diverged). A tank of water periodic
    // across its span, under its weight, reached 8e7 m/s in three steps.
    if (!mesh.face_shifts.empty()) {
        std::vector<Vec3> along;  // an orthonormal basis of the periodic shifts
        for (const Vec3& shift : mesh.face_shifts) {
            Vec3 e = shift;
            for (const Vec3& b : along) e = e - dot(e, b) * b;
            const double n = norm(e);
            if (n > 1e-9 * norm(shift)) along.push_back((1.0 / n) * e);
            if (along.size() == 3) break;
        }
        const double size = norm(f);
        for (const Vec3& b : along) f = f - dot(f, b) * b;
        if (norm(f) <= 1e-9 * size) f = Vec3{0, 0, 0};
    }
    const bool fresh = std::all_of(pressure.begin(), pressure.end(), [](double p) { return p == 0.0; });
    // Without a force, a fresh start still takes the outlets' pressure: from p = 0 the first
    // corrections' jump to it at the outlet faces drove the fluid (a box open at 1e5 Pa diverged
    // at iteration 11, a channel into 1 Pa ran at 6 m/s for 0.01 m/s at its inlet).
    const bool forced = f[0] != 0 || f[1] != 0 || f[2] != 0;
    if (!forced && !fresh) return;
    // Per outlet face, the constant the pressure change d . x + shift must take there: from
    // p = 0 the outlet's pressure less d . x, else (the pressure there already the outlet's)
    // less d . x alone. One constant for every face: the outlets leave the fluid at rest.
    std::optional<double> low, high;
    double level = 0.0;  // the largest |d . x| on an outlet face
    double least = std::numeric_limits<double>::infinity(), greatest = -least;  // the outlets' pressures
    for (std::size_t i = 0; i < mesh.patches.size(); ++i) {
        const auto* o = std::get_if<Outlet>(&bcs[i].kind);
        const auto& patch = mesh.patches[i];
        if (!o || patch.count == 0) continue;
        for (std::uint64_t face = patch.start; face < patch.start + patch.count; ++face) {
            const double dx = dot(f, mesh.face_centres[face]);
            const double t = (fresh ? o->pressure : 0.0) - dx;
            low = low ? std::min(*low, t) : t;
            high = high ? std::max(*high, t) : t;
            level = std::max(level, std::fabs(dx));
            least = std::min(least, o->pressure);
            greatest = std::max(greatest, o->pressure);
        }
    }
    const std::uint64_t nc = mesh.n_cells;
    std::vector<double> change(nc);
    double sum = 0.0, most = 0.0;
    std::uint64_t fluid = 0;
    for (std::uint64_t c = 0; c < nc; ++c) {
        change[c] = dot(f, mesh.cell_centres[c]);
        if (is_solid(c)) continue;
        sum += change[c];
        ++fluid;
        most = std::max(most, std::fabs(change[c]));
    }
    // The previous time level moves with the pressure, so that the extrapolated start of the
    // next step ((1 + r) p - r p_old) holds the change once.
    const bool old_level = pressure_old.size() == nc;
    // Outlets off one level of p - d . x: the force (or their pressures) drive the fluid out
    // of some of them, and it is not held. A fresh start takes the level within their
    // pressures nearest to p = 0 alone (between outlets at 1e5 + 0.1 and 1e5 Pa, 17794 kg/s
    // went through for 0.034; a box open at 1e5 Pa under a tilted weight diverged).
    if (high && *high - *low > 1e-9 * std::max({most, level, std::fabs(*high)})) {
        const double at = fresh ? std::clamp(0.0, least, greatest) : 0.0;
        if (at == 0) return;
        for (std::uint64_t c = 0; c < nc; ++c) {
            pressure[c] = at;
            if (old_level) pressure_old[c] += at;
        }
        fill_solid(pressure, true);
        if (old_level) fill_solid(pressure_old, true);
        return;
    }
    const double mean = sum / static_cast<double>(std::max<std::uint64_t>(fluid, 1));
    const double shift = high ? *high : -mean;
    if (!forced && shift == 0) return;  // nothing to move
    if (fresh) {
        for (std::uint64_t c = 0; c < nc; ++c) {
            pressure[c] = change[c] + shift;
            if (old_level) pressure_old[c] += pressure[c];
        }
        fill_solid(pressure, true);
        if (old_level) fill_solid(pressure_old, true);
        pressure_force = given;
        return;
    }
    // Fields still the held pressures of the last hold plus the outlets' level (OutletLevel)
    // take the change on those, and the next hold takes them back: added at the level, it
    // rounded the pressure to its spacing there, and creeping flow into 101325 Pa, its force
    // changed after a converged solve, ran 36 iterations for 1 and its steps ended unconverged.
    HeldPressure& kept = held_pressure;
    const double at_outlets = OutletLevel::level_of(*this);
    const bool on_kept =
        at_outlets != 0.0 && kept.level == at_outlets && OutletLevel::at_level(kept.pressure, pressure, at_outlets);
    const bool old_on_kept = on_kept && old_level && OutletLevel::at_level(kept.pressure_old, pressure_old, at_outlets);
    std::vector<double>& p = on_kept ? kept.pressure : pressure;
    std::vector<double>& p_old = old_on_kept ? kept.pressure_old : pressure_old;
    for (std::uint64_t c = 0; c < nc; ++c) {
        p[c] += change[c] + shift;
        if (old_level) p_old[c] += change[c] + shift;
    }
    fill_solid(p, true);
    if (old_level) fill_solid(p_old, true);
    if (on_kept)
        for (std::uint64_t c = 0; c < nc; ++c) pressure[c] = kept.pressure[c] + at_outlets;
    if (old_on_kept)
        for (std::uint64_t c = 0; c < nc; ++c) pressure_old[c] = kept.pressure_old[c] + at_outlets;
    pressure_force = given;  // held once, also where a time step's iteration takes it again
}

// The iteration's residuals, normalised by the reference flux rho u_ref a_ref (a_ref: the
// domain's volume to the power (dim - 1) / dim), appended to the history.
Residuals FvSolver::residuals(const Outer& o) {
    const unsigned dim = mesh.dim;
    const double rho = density;
    Residuals r;
    r.iteration = history.size() + 1;
    r.continuity = o.mass_residual / (rho * o.u_ref * o.a_ref);
    r.momentum = o.momentum_sum / (dim * rho * o.u_ref * o.u_ref * o.a_ref);
    r.energy = o.energy_residual;
    r.turbulence = o.turbulence_residual;
    r.alpha_u = o.alpha_u;
    r.momentum_balance = o.momentum_scale > 0 ? o.momentum_sum / o.momentum_scale : 0.0;
    history.push_back(r);
    return r;
}

Residuals FvSolver::solve_steady_monitored(const std::function<bool(const Residuals&)>& monitor) {
    time_scheme = TimeScheme{};
    level_dt = 0.0;
    converged = false;
    hydrostatic_start();
    // The iterations hold the pressure less the outlet's level (OutletLevel); the monitor
    // reads it as set, and they go on from the held one.
    OutletLevel held(*this, false);
    auto shown = [&](const Residuals& r) {
        if (held.level() == 0.0) return monitor(r);
        std::vector<double> kept = pressure;
        held.absolute();
        struct Back {
            OutletLevel& held;
            std::vector<double>& kept;
            std::vector<double>& pressure;
            ~Back() {
                held.relative();
                pressure.swap(kept);
            }
        } back{held, kept, pressure};
        return monitor(r);
    };
    Residuals r;
    const bool coupled = buoyant();
    for (std::uint64_t i = 1; i <= settings.max_iter; ++i) {
        r = iterate();
        if (!shown(r)) return r;
        if (steady_converged(r, coupled)) {
            converged = true;
            if (coupled) return r;
            break;
        }
        if (!std::isfinite(r.continuity) || !std::isfinite(r.momentum)) break;
    }
    if (coupled || !settings.energy) return r;
    // An uncoupled energy equation is solved on the final flow.
    bool reached = false;
    if (settings.max_iter >= 1) {
        r.energy = energy_step_relaxed(1.0);
        for (std::uint64_t i = 1; i < settings.max_iter; ++i) {
            r.energy = energy_step_relaxed(1.0);
            if (r.energy < settings.tol) {
                reached = true;
                break;
            }
        }
    }
    converged = converged && reached;
    return r;
}

}  // namespace qor_fv::solver

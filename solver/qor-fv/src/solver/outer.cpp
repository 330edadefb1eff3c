// One SIMPLE/SIMPLEC outer iteration and the steady driver.
#include "qor_fv/solver/fv_solver.hpp"

#include "qor_fv/parallel.hpp"
#include "qor_linalg/krylov.hpp"
#include "solver/block_krylov.hpp"
#include "solver/mesh_loops.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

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
            double y = std::fabs(dot((1.0 / mesh.face_areas[f]) * s, mesh.face_deltas[f]));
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

Residuals FvSolver::iterate() {
    const auto& m = mesh;
    const std::uint64_t nc = m.n_cells, ni = m.n_internal, nf = m.n_faces();
    const unsigned dim = m.dim;
    const double rho = density;
    Scratch& ws = scratch_;
    const std::size_t cell_chunk = chunk_for(nc);

    // 1. Scales.
    const double u_ref = reference_velocity();
    if (ws.volume_cells != nc) {
        ws.volume_total = chunk_sum(nc, [&](std::size_t c) { return m.cell_volumes[c]; });
        ws.volume_cells = nc;
    }
    const double v_total = ws.volume_total;
    const double a_ref = std::pow(std::pow(v_total, 1.0 / dim), dim - 1.0);

    // 2. Wall friction.
    if (settings.wall_functions && sst_on()) update_wall_friction();

    // 3. Coupled energy comes first.
    double energy_residual = 0;
    bool energy_done = false;
    if (buoyant()) {
        energy_residual = energy_step_relaxed(settings.alpha_t);
        energy_done = true;
    }

    const bool transient = time_scheme.transient;
    const double alpha_u = transient ? settings.alpha_u_transient : settings.alpha_u;

    // Velocity limiters carried from the previous iteration (none in the first one).
    const bool relax_limiters = skew_limiter.size() == nc && diffusion_limiter.size() == nc;
    if (!relax_limiters) {
        skew_limiter.assign(nc, Vec3{1, 1, 1});
        diffusion_limiter.assign(nc, Vec3{1, 1, 1});
    }

    // 6. Momentum predictor. Component k is solved in place in ws.component[k], which starts
    // from the velocity; the velocity takes the components in step 7 (the assemblies read it).
    // The components' inputs come from step 4's pass over the cells, their gradients from
    // another.
    double momentum_sum = 0;
    if (!ws.momentum_ilu) ws.momentum_ilu = std::make_shared<BlockIluCache>();
    AssemblyShare& momentum_share = ws.share;
    momentum_share.filled = false;
    for (unsigned k = 0; k < dim; ++k) {
        ws.component[k].resize(nc);
        ws.source[k].resize(nc);
        if (transient) {
            ws.old[k].resize(nc);
            ws.old2[k].resize(nc);
        }
        if (relax_limiters) ws.limiter[k].resize(nc);
    }
    // 4. Pressure gradient. Its skewness correction takes a least-squares gradient, which a
    // mesh without skewed faces does without (as the face velocities do).
    // In its loop over the faces the internal faces' diffusion coefficients (step 5), in its
    // loop over the cells the components' inputs (step 6).
    const bool skewed = pattern().skewed;
    std::vector<double>& gamma = ws.gamma;
    gamma.resize(nf);
    {
        std::vector<double> pb = pressure_boundary(pressure, false);
        if (skewed) m.gradient_with_limiters(pressure, pb, ws.lsq, 0.0, nullptr, nullptr);
        pressure_gradient.resize(nc);
        mesh::gauss_gradient_each(
            m, pressure, pb, skewed ? &ws.lsq : nullptr, &pattern().skew, ws.face_terms,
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
                    ws.source[k][c] = (force[k] - g[k]) * m.cell_volumes[c];
                    if (relax_limiters) ws.limiter[k][c] = diffusion_limiter[c][k];
                }
            });
    }

    // 5. Face diffusion coefficients (the internal faces' in step 4).
    boundary_face_viscosity(gamma);
    if (!solid_mask.empty()) {
        for (std::uint64_t f = 0; f < ni; ++f) {
            const std::uint64_t p = m.owner[f], n = m.neighbour[f];
            if (is_solid(p) == is_solid(n)) continue;
            const std::uint64_t c = is_solid(p) ? n : p;
            const Vec3& s = m.face_area_vectors[f];
            gamma[f] = gamma[f] * std::fabs(dot(s, m.face_deltas[f])) /
                       std::max(std::fabs(dot(s, m.face_centres[f] - m.cell_centres[c])), 1e-300);
        }
    }

    // 5b. In time steps the face fluxes also keep the relaxation part of the momentum
    // interpolation, (1 - alpha_u) (F - F*) at the iterate, F* the flux of the interpolated
    // cell velocity: with it and the old levels (flux_memory) a step's converged fluxes do not
    // depend on alpha_u or on the time step.
    std::vector<double> relax_memory;
    const bool transient_memory = transient && !flux_memory.empty();
    if (transient_memory && alpha_u != 1.0) {
        relax_memory = interpolated_flux(velocity);
        for (std::uint64_t f = 0; f < ni; ++f)
            relax_memory[f] = (1 - alpha_u) * (mass_flux[f] - relax_memory[f]);
    }

    std::vector<FaceBc> fbc[3];
    std::vector<double> boundary[3];
    mesh::GradientJob jobs[3];
    const bool linear_upwind = settings.scheme == Scheme::LinearUpwind;
    const bool non_orthogonal = pattern().non_orthogonal;
    for (unsigned k = 0; k < dim; ++k) {
        if (non_orthogonal) {
            ws.limiter[k].resize(nc);
            ws.limited_component[k].resize(nc);
        } else if (!relax_limiters) {
            ws.limiter[k].clear();
        }
        fbc[k] = velocity_bcs(k);
        boundary[k] = boundary_values(ws.component[k], fbc[k]);
        jobs[k] = {&ws.component[k], &boundary[k], &ws.grad_component[k], non_orthogonal ? &ws.plain[k] : nullptr,
                   linear_upwind ? &ws.widened[k] : nullptr};
    }
    // On a non-orthogonal mesh the diffusion correction's limited gradients (the carried
    // limiters moved towards the new ones, or set to them) are formed in the gradients' pass.
    std::function<void(std::size_t, std::size_t)> limit;
    if (non_orthogonal)
        limit = [&](std::size_t c0, std::size_t c1) {
            for (unsigned k = 0; k < dim; ++k) {
                const std::vector<double>& psi = ws.plain[k];
                std::vector<double>& kept = ws.limiter[k];
                const mesh::Gradient& g = ws.grad_component[k];
                mesh::Gradient& lg = ws.limited_component[k];
                for (std::size_t c = c0; c < c1; ++c) {
                    double factor = psi[c];
                    if (relax_limiters) {
                        kept[c] += kLimiterRelaxation * (psi[c] - kept[c]);
                        factor = kept[c];
                    } else {
                        kept[c] = psi[c];
                    }
                    lg[c] = factor * g[c];
                }
            }
        };
    mesh::gradients_with_limiters(m, jobs, dim, kConvectionLimiterMargin, limit);
    for (unsigned k = 0; k < dim; ++k) {
        std::vector<double>& x = ws.component[k];
        AssemblyInput in;
        in.phi = &x;
        in.old = &ws.old[k];
        in.old2 = &ws.old2[k];
        in.rho = rho;
        in.alpha = alpha_u;
        in.gamma = &gamma;
        in.bcs = &fbc[k];
        in.source = &ws.source[k];
        in.scheme = settings.scheme;
        in.limiter = &ws.limiter[k];
        in.limiter_relaxation = kLimiterRelaxation;
        in.share = &momentum_share;
        in.gradient = &ws.grad_component[k];
        in.plain_limiter = &ws.plain[k];
        in.widened_limiter = &ws.widened[k];
        if (non_orthogonal) in.limited = &ws.limited_component[k];
        Assembled& sys = ws.momentum[k];
        assemble(in, sys);
        momentum_sum += sys.residual;
        if (!solid_mask.empty()) {
            for (std::uint64_t c = 0; c < nc; ++c) {
                if (!is_solid(c)) continue;
                for (std::size_t j = sys.a.row_ptr[c]; j < sys.a.row_ptr[c + 1]; ++j)
                    sys.a.values[j] = sys.a.col_idx[j] == c ? 1.0 : 0.0;
                sys.b[c] = 0.0;
            }
        }
    }
    // The components' solves together while their matrices are equal (no slip walls), else one
    // after the other.
    {
        const double tolerance = transient ? 0.01 : kSteadyMomentumTolerance;
        const qor_linalg::CsrMatrix* a[3];
        const std::vector<double>* b[3];
        std::vector<double>* x[3];
        for (unsigned k = 0; k < dim; ++k) a[k] = &ws.momentum[k].a, b[k] = &ws.momentum[k].b, x[k] = &ws.component[k];
        bool apart = false;
        if (dim < 2 || ws.momentum_apart ||
            !block_bicgstab_corrections({a, dim}, {b, dim}, {x, dim}, tolerance, tolerance < 1e-6 ? 20000 : 1000,
                                        *ws.momentum_ilu, &apart)) {
            ws.momentum_apart = ws.momentum_apart || apart;
            for (unsigned k = 0; k < dim; ++k)
                solve_transport(*a[k], *b[k], *x[k], tolerance, ws.momentum_ilu.get(), ws.r, ws.delta);
        }
    }

    // 7. Momentum coefficients, and the predicted velocity. Without solid cells (which it
    // sets to rest) it leaves the components as they are, and without slip faces (whose
    // boundary values take the velocity) step 8 reads none of its results: then it runs in
    // step 8's pass over the cells.
    bool slip = false;
    for (const FaceBc& b : fbc[0]) slip = slip || b.kind == FaceBc::Kind::Slip;
    const bool coefficients_in_gradients = skewed && solid_mask.empty() && !slip;
    auto coefficients = [&](std::size_t c0, std::size_t c1) {
        for (std::size_t c = c0; c < c1; ++c) {
            // The components' diagonals and neighbour sums summed from 0.0 (the bits of sums
            // into zero-filled vectors), and their carried limiters.
            double ap = 0.0, an = 0.0;
            for (unsigned k = 0; k < dim; ++k) {
                ap += ws.momentum[k].relaxed_diagonal[c];
                an += ws.momentum[k].neighbour_sum[c];
                diffusion_limiter[c][k] = ws.limiter[k][c];
                velocity[c][k] = ws.component[k][c];
            }
            double abar = ap / dim;
            momentum_d[c] = m.cell_volumes[c] / abar;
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
    };
    if (!coefficients_in_gradients) for_range(nc, coefficients);

    // 8. Velocity gradients for the skewness correction of the face velocities. They are
    // limited (relaxed limiter factors, see skew_limiter): an unlimited gradient lets the
    // correction feed a cell-to-cell oscillation back through the pressure correction into
    // the velocities, and on tetrahedra, where the face centre lies a good part of |d| off the
    // line between the centres, that loop grows.
    // The components (ws.component, the velocity since step 7) in one pass, each limited in it.
    std::vector<mesh::Gradient>& grad_u = ws.grad_u;  // kept: every entry is written below
    grad_u.resize(skewed ? dim : 0);
    if (skewed) {
        for (unsigned k = 0; k < dim; ++k) {
            boundary[k] = boundary_values(ws.component[k], fbc[k]);
            jobs[k] = {&ws.component[k], &boundary[k], &grad_u[k], nullptr, &ws.skew_psi[k]};
        }
        mesh::gradients_with_limiters(m, jobs, dim, 0.0, [&](std::size_t c0, std::size_t c1) {
            if (coefficients_in_gradients) coefficients(c0, c1);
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

    // 9. Rhie-Chow fluxes on internal faces, and the coefficients a_f of the pressure
    // correction (its off-diagonal entries are -a_f, set per row in step 11).
    const Pattern& pat = pattern();
    const std::vector<double>& gf = pat.g;
    std::vector<double>& af = ws.af;
    af.resize(nf);
    qor_linalg::CsrMatrix mat = pattern_matrix_unset();
    for_range(ni, [&](std::size_t f0, std::size_t f1) {
        for (std::size_t f = f0; f < f1; ++f) {
            const std::uint64_t p = m.owner[f], n = m.neighbour[f];
            const double w = m.face_weights[f];
            const Vec3& d = m.face_deltas[f];
            const Vec3 uf = face_velocity(pat, f, velocity, grad_u);
            double df = (1 - w) * momentum_d[p] + w * momentum_d[n];
            Vec3 gpf = (1 - w) * pressure_gradient[p] + w * pressure_gradient[n];
            mass_flux[f] =
                rho * (dot(uf, m.face_area_vectors[f]) - df * gf[f] * ((pressure[n] - pressure[p]) - dot(gpf, d)));
            if (transient_memory) mass_flux[f] += df * rho / time_scheme.dt * flux_memory[f];
            if (!relax_memory.empty()) mass_flux[f] += relax_memory[f];
            af[f] = rho * ((1 - w) * correction_d[p] + w * correction_d[n]) * gf[f];
            if (is_solid(p) || is_solid(n)) mass_flux[f] = af[f] = 0;
        }
    });

    // 10. Boundary faces: a_f only at outlets.
    boundary_fluxes();
    bool has_outlet = false;
    for (std::size_t pi = 0; pi < m.patches.size(); ++pi) {
        const bool outlet = bcs[pi].is_outlet();
        has_outlet = has_outlet || outlet;
        const auto& patch = m.patches[pi];
        for (std::uint64_t f = patch.start; f < patch.start + patch.count; ++f)
            af[f] = outlet ? rho * correction_d[m.owner[f]] * gf[f] : 0.0;
    }
    const bool closed = !has_outlet;

    // 11. Pressure-correction system.
    // Per cell, over its faces in ascending order: the mass imbalance, the diagonal and the
    // row's off-diagonal values (from zero); the sum of the imbalances' magnitudes and, for a
    // closed domain, of the fluid cells' imbalances.
    const std::uint64_t n_corr =
        settings.non_orthogonal_correctors ? *settings.non_orthogonal_correctors : (max_non_orthogonality > 20 ? 1 : 0);
    std::vector<double>&pc = ws.pc, &rhs = ws.rhs;
    pc.resize(nc);
    rhs.resize(nc);
    // Without correctors the first pass's right-hand side is the imbalance itself.
    std::vector<double>& imbalance = n_corr > 0 ? ws.imbalance : rhs;
    imbalance.resize(nc);
    mesh::FvMesh::Stencil scratch;
    const mesh::FvMesh::Stencil& st = m.stencil_or(scratch);
    std::vector<double>& vals = mat.values;
    const std::array<double, 2> sums = chunk_sums<2>(nc, cell_chunk, [&](std::size_t c0, std::size_t c1, auto& sum) {
        for (std::size_t c = c0; c < c1; ++c) {
            std::fill(vals.begin() + pat.row_ptr[c], vals.begin() + pat.row_ptr[c + 1], 0.0);
            double im = 0.0, diag = 0.0;
            for (std::size_t e = st.ptr[c]; e < st.ptr[c + 1]; ++e) {
                const std::uint64_t f = st.face[e];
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
    const double mass_residual = sums[0];

    // 12-13. Correctors.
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
                    cf[f] = (af[f] / gf[f]) * dot((1 - w) * gp[p] + w * gp[n], pat.t[f]);
                }
            });
            for_range(nc, [&](std::size_t c0, std::size_t c1) {
                for (std::size_t c = c0; c < c1; ++c) {
                    for (std::size_t e = st.ptr[c]; e < st.ptr[c + 1] && st.face[e] < ni; ++e) {
                        const std::uint64_t f = st.face[e];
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
        if (!pressure_multigrid_.mg) pressure_multigrid_.mg = std::make_unique<PressureMultigrid>();
        pressure_multigrid_.mg->solve(mat, rhs, pc, transient ? 0.001 : kSteadyPressureTolerance, 2000);
        if (closed) {
            const double mean = chunk_sum(nc, [&](std::size_t c) { return pc[c]; }) / std::max<std::uint64_t>(nc, 1);
            for_range(nc, [&](std::size_t c0, std::size_t c1) {
                for (std::size_t c = c0; c < c1; ++c) pc[c] -= mean;
            });
        }
    }

    recycle(std::move(mat));

    // 14. Corrections: of the face fluxes, then of the pressure and, by the gradient of the
    // pressure correction, the velocity. Without solid cells (whose correction fill_solid sets
    // between the two) the fluxes are corrected in the gradient's loop over the faces; the
    // cells are corrected in its loop over the cells, with the sum of the new pressures for
    // the level of a closed domain (step 15).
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
        fill_solid(pc);
    }
    double pressure_sum = 0.0;
    {
        std::vector<double> pcb = pressure_boundary(pc, true);
        if (skewed) m.gradient_with_limiters(pc, pcb, ws.lsq, 0.0, nullptr, nullptr);
        const double alpha_p = settings.alpha_p;
        pressure_sum = mesh::gauss_gradient_each(
            m, pc, pcb, skewed ? &ws.lsq : nullptr, &pat.skew, ws.face_terms,
            [&](std::size_t f) {
                if (!solids) correct_flux(f);
            },
            [&](std::size_t c, const Vec3& gpc, std::array<double, 1>& sum) {
                pressure[c] += alpha_p * pc[c];
                for (unsigned k = 0; k < dim; ++k) velocity[c][k] -= correction_d[c] * gpc[k];
                if (closed) sum[0] += pressure[c];
            });
    }

    // 15. Pressure level of a closed domain.
    if (closed) {
        const double mean = pressure_sum / std::max<std::uint64_t>(nc, 1);
        for_range(nc, [&](std::size_t c0, std::size_t c1) {
            for (std::size_t c = c0; c < c1; ++c) pressure[c] -= mean;
        });
    }
    // 16.
    if (!solid_mask.empty()) fill_solid(pressure);

    // 17. Energy last in transient runs.
    if (!energy_done && settings.energy && transient) energy_residual = energy_step_relaxed(settings.alpha_t);
    // 18. Turbulence.
    if (sst) sst_step();

    // 19. Residuals.
    Residuals r;
    r.iteration = history.size() + 1;
    r.continuity = mass_residual / (rho * u_ref * a_ref);
    r.momentum = momentum_sum / (dim * rho * u_ref * u_ref * a_ref);
    r.energy = energy_residual;
    history.push_back(r);
    return r;
}

Residuals FvSolver::solve_steady_monitored(const std::function<bool(const Residuals&)>& monitor) {
    time_scheme = TimeScheme{};
    converged = false;
    Residuals r;
    const bool coupled = buoyant();
    for (std::uint64_t i = 1; i <= settings.max_iter; ++i) {
        r = iterate();
        if (!monitor(r)) return r;
        if (r.continuity < settings.tol && r.momentum < settings.tol && (!coupled || r.energy < settings.tol) &&
            r.iteration > 3) {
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

// Transient stepping, patch forces, flows and probes.
#include "qor_fv/solver/fv_solver.hpp"

#include "qor_linalg/error.hpp"
#include "solver/outlet_level.hpp"

#include <cmath>

namespace qor_fv::solver {

std::vector<double> FvSolver::interpolated_flux(const std::vector<Vec3>& u) const {
    const auto& m = mesh;
    const std::uint64_t ni = m.n_internal;
    const unsigned dim = m.dim;
    std::vector<mesh::Gradient> grad(dim);
    std::vector<double> phi(m.n_cells);
    for (unsigned k = 0; k < dim; ++k) {
        for (std::uint64_t c = 0; c < m.n_cells; ++c) phi[c] = u[c][k];
        grad[k] = m.gradient(phi, boundary_values(phi, velocity_bcs(k)));
        // The same limited gradient as the face velocities of the outer iteration.
        if (skew_limiter.size() == m.n_cells)
            for (std::uint64_t c = 0; c < m.n_cells; ++c) grad[k][c] = skew_limiter[c][k] * grad[k][c];
    }
    std::vector<double> out(ni, 0.0);
    const Pattern& pat = pattern();
    for (std::uint64_t f = 0; f < ni; ++f) {
        if (is_solid(m.owner[f]) || is_solid(m.neighbour[f])) continue;
        out[f] = density * dot(face_velocity(pat, f, u, grad), m.face_area_vectors[f]);
    }
    return out;
}

Vec3 FvSolver::face_velocity(std::uint64_t f, const std::vector<Vec3>& u,
                             const std::vector<mesh::Gradient>& grad) const {
    return face_velocity(pattern(), f, u, grad);
}

std::vector<Residuals> FvSolver::advance(std::uint64_t steps, bool bdf2, std::uint64_t max_outer, double dt) {
    std::vector<Residuals> out;
    // A steady run after the steps searches its relaxation afresh: the history's last entries
    // are the steps'.
    adaptive_ = AdaptiveRelaxation{};
    if (steps > 0 && max_outer >= 1) hydrostatic_start();
    OutletLevel held(*this, true);  // the steps' iterations hold the pressure less the outlet's level
    for (std::uint64_t i = 0; i < steps; ++i) {
        // With no step before (time 0, or fields that no step made) the old levels are the
        // present fields; after a step of another size the backward differences take the
        // levels' own spacing (r = dt / level_dt), so that a changed step keeps the order.
        const bool first = (i == 0 && time == 0) || !(level_dt > 0);
        const double r = first ? 1.0 : dt / level_dt;
        const bool old2_kept = !first && mass_flux_old.size() == mass_flux.size();
        const std::vector<double> flux_old2 = old2_kept ? mass_flux_old : mass_flux;
        const bool iterated_old2 = old2_kept ? old_fluxes_iterated : iterated_fluxes;
        mass_flux_old = mass_flux;
        old_fluxes_iterated = iterated_fluxes;
        if (velocity_old.size() != velocity.size()) velocity_old.assign(velocity.size(), Vec3{0, 0, 0});
        velocity_old2 = first ? velocity : velocity_old;
        velocity_old = velocity;
        temperature_old2 = first ? temperature : temperature_old;
        temperature_old = temperature;
        if (sst) {
            turbulence::SstOld o;
            if (!first && sst_old) {
                o.k_old2 = sst_old->k_old;
                o.omega_old2 = sst_old->omega_old;
            } else {
                o.k_old2 = sst->k;
                o.omega_old2 = sst->omega;
            }
            o.k_old = sst->k;
            o.omega_old = sst->omega;
            sst_old = std::move(o);
        }
        time_scheme.transient = true;
        time_scheme.dt = dt;
        if (bdf2 && !first) {
            // (1.5, 2, -0.5) at r = 1, exactly
            time_scheme.a0 = (1.0 + 2.0 * r) / (1.0 + r);
            time_scheme.a1 = 1.0 + r;
            time_scheme.a2 = -(r * r) / (1.0 + r);
        } else {
            time_scheme.a0 = 1.0, time_scheme.a1 = 1.0, time_scheme.a2 = 0.0;
        }
        // Transient Rhie-Chow memory of the face fluxes' old levels. A level whose fluxes were
        // set from a velocity (at the start, or by an initial or a set velocity) has none: their
        // difference from F* is the interpolations' (iterated_fluxes), and with a short step
        // its whole weight stayed in the fluxes (from rest on skewed triangles behind an inlet
        // at 1 m/s, 7.6e-2 m/s in the velocity after ten steps of 1 ms).
        {
            const std::uint64_t ni = mesh.n_internal;
            flux_memory.assign(ni, 0.0);
            if (old_fluxes_iterated) {
                const std::vector<double> g1 = interpolated_flux(velocity_old);
                for (std::uint64_t f = 0; f < ni; ++f) flux_memory[f] = time_scheme.a1 * (mass_flux_old[f] - g1[f]);
            }
            if (time_scheme.a2 != 0 && iterated_old2) {
                const std::vector<double> g2 = interpolated_flux(velocity_old2);
                for (std::uint64_t f = 0; f < ni; ++f) flux_memory[f] += time_scheme.a2 * (flux_old2[f] - g2[f]);
            }
        }
        // The step's outer iterations start from the last two levels extrapolated to the new
        // time (velocity, pressure and face fluxes), not from the last level: the first
        // iterate is then second-order close to the step's answer (the first 300 steps of the
        // vortex-shedding example take 3.6 outer iterations each instead of 6.2).
        if (settings.extrapolated_start && max_outer >= 1 && !first && pressure_old.size() == pressure.size() &&
            velocity_old2.size() == velocity.size() && flux_old2.size() == mass_flux.size()) {
            const std::uint64_t nc = mesh.n_cells;
            // (1 + r) x - r x_old: 2 x - x_old at r = 1, exactly
            const double a = 1.0 + r;
            for (std::uint64_t c = 0; c < nc; ++c) {
                velocity[c] = a * velocity_old[c] - r * velocity_old2[c];
                const double pn = pressure[c];
                pressure[c] = a * pn - r * pressure_old[c];
                pressure_old[c] = pn;
            }
            for (std::size_t f = 0; f < mass_flux.size(); ++f) mass_flux[f] = a * mass_flux_old[f] - r * flux_old2[f];
        } else {
            pressure_old = pressure;
        }
        Residuals res;
        if (max_outer >= 1) {
            res = iterate();
            for (std::uint64_t n = 1; n < max_outer; ++n) {
                res = iterate();
                if (step_converged(res)) break;
            }
        }
        time += dt;
        level_dt = dt;
        out.push_back(res);
    }
    return out;
}

bool FvSolver::below_tolerance(const Residuals& r, bool energy) const {
    const double tol = settings.tol;
    return r.continuity < tol && r.momentum < tol && (!energy || r.energy < tol) && (!sst || r.turbulence < tol);
}

bool FvSolver::step_converged(const Residuals& r) const { return below_tolerance(r, settings.energy); }

bool FvSolver::steady_converged(const Residuals& r, bool energy) const {
    return below_tolerance(r, energy) && r.iteration > 3 &&
           (r.momentum_balance < kBalanceTolerance * settings.tol || !driven());
}

bool FvSolver::driven() const {
    // (components, not the squared length, which underflows for 1e-200 m/s)
    auto moving = [](const Vec3& v) { return v[0] != 0 || v[1] != 0 || v[2] != 0; };
    if (buoyant() || moving(settings.body_force)) return true;
    std::optional<double> outlet_pressure;
    for (std::size_t i = 0; i < mesh.patches.size(); ++i) {
        const auto& patch = mesh.patches[i];
        if (const auto* w = std::get_if<Wall>(&bcs[i].kind)) {
            if (moving(w->velocity)) return true;
        } else if (bcs[i].is_inlet()) {
            for (std::uint64_t f = patch.start; f < patch.start + patch.count; ++f) {
                if (moving(inlet_velocities[f - mesh.n_internal])) return true;
            }
        } else if (const auto* o = std::get_if<Outlet>(&bcs[i].kind)) {
            if (patch.count > 0 && outlet_pressure && *outlet_pressure != o->pressure) return true;
            if (patch.count > 0) outlet_pressure = o->pressure;
        }
    }
    return false;
}

std::optional<PatchForce> FvSolver::patch_force(const std::string& name) const {
    const mesh::Patch* p = mesh.patch(name);
    if (!p) return std::nullopt;
    const std::size_t pi = static_cast<std::size_t>(p - mesh.patches.data());
    Vec3 uw{0, 0, 0};
    if (const auto* w = std::get_if<Wall>(&bcs[pi].kind)) uw = w->velocity;
    PatchForce out;
    // The shear stress of the face's Laplacian and, under an eddy viscosity, the transpose part
    // the momentum equations add (from the same Green-Gauss gradients).
    const unsigned dim = mesh.dim;
    const bool transpose = sst.has_value();
    std::vector<double> boundary[3], phi(transpose ? mesh.n_cells : 0);
    mesh::Gradient grad[3];
    Vec3* grads[3] = {nullptr, nullptr, nullptr};
    for (unsigned k = 0; transpose && k < dim; ++k) {
        for (std::uint64_t c = 0; c < mesh.n_cells; ++c) phi[c] = velocity[c][k];
        boundary[k] = boundary_values(phi, velocity_bcs(k));
        grad[k] = mesh.gauss_gradient(phi, boundary[k], nullptr, nullptr);
        grads[k] = grad[k].data();
    }
    for (std::uint64_t f = p->start; f < p->start + p->count; ++f) {
        const std::uint64_t c = mesh.owner[f];
        const Vec3& s = mesh.face_area_vectors[f];
        const Vec3& d = mesh.delta(f);
        double pf = pressure[c] + dot(pressure_gradient[c], d);
        out.pressure += pf * s;
        double y = std::fabs(dot(s, d)) / mesh.face_areas[f];
        auto mw = wall_viscosity(f);
        double mu_w = mw ? *mw : viscosity;
        for (unsigned k = 0; k < dim; ++k) out.viscous[k] += mu_w * mesh.face_areas[f] * (velocity[c][k] - uw[k]) / y;
        if (transpose && !is_solid(c)) out.viscous -= boundary_transpose_traction(f, grads, boundary, mu_w);
    }
    return out;
}

std::optional<double> FvSolver::patch_heat_flow(const std::string& name) const {
    const mesh::Patch* p = mesh.patch(name);
    if (!p) return std::nullopt;
    const std::size_t pi = static_cast<std::size_t>(p - mesh.patches.data());
    const auto* tb = std::get_if<FixedTemperature>(&bcs[pi].thermal);
    if (!tb) return std::nullopt;
    double q = 0;
    for (std::uint64_t f = p->start; f < p->start + p->count; ++f) {
        const std::uint64_t c = mesh.owner[f];
        double k_eff;
        if (is_solid(c)) {
            k_eff = solid_mask[c];
        } else {
            auto g = bcs[pi].is_wall() ? wall_heat_gamma(f) : std::nullopt;
            k_eff = g ? specific_heat * *g : conductivity;
        }
        const double a = mesh.face_areas[f];
        q += k_eff * (a * a / dot(mesh.face_area_vectors[f], mesh.delta(f))) * (tb->value - temperature[c]);
    }
    return q;
}

std::vector<std::pair<std::string, double>> FvSolver::patch_mass_flow() const {
    std::vector<std::pair<std::string, double>> out;
    for (const auto& p : mesh.patches) {
        double m = 0;
        for (std::uint64_t f = p.start; f < p.start + p.count; ++f) m += mass_flux[f];
        out.emplace_back(p.name, m);
    }
    return out;
}

double FvSolver::probe(const std::vector<double>& values, const std::vector<double>& boundary, const Vec3& x) const {
    QOR_CHECK(mesh.n_cells > 0, "a probe needs a mesh with cells");
    QOR_CHECK(std::isfinite(x[0]) && std::isfinite(x[1]) && std::isfinite(x[2]),
              "a probe point needs finite coordinates");
    std::uint64_t best = 0;
    double best_d = std::numeric_limits<double>::infinity();
    for (std::uint64_t c = 0; c < mesh.n_cells; ++c) {
        double dd = norm(mesh.cell_centres[c] - x);
        if (dd < best_d) best_d = dd, best = c;
    }
    mesh::Gradient g = mesh.gradient(values, boundary);
    return values[best] + dot(g[best], x - mesh.cell_centres[best]);
}

double FvSolver::probe_velocity(unsigned component, const Vec3& x) const {
    QOR_CHECK(component < 3, "velocity component " + std::to_string(component) + " is not 0, 1 or 2");
    std::vector<double> phi(mesh.n_cells);
    for (std::uint64_t c = 0; c < mesh.n_cells; ++c) phi[c] = velocity[c][component];
    return probe(phi, boundary_values(phi, velocity_bcs(component)), x);
}

double FvSolver::probe_pressure(const Vec3& x) const { return probe(pressure, pressure_boundary(pressure, false), x); }

}  // namespace qor_fv::solver

// Energy equation, conducting solid regions and the thermal law of the wall.
#include "qor_fv/solver/fv_solver.hpp"

#include <cmath>
#include <limits>

namespace qor_fv::solver {

std::optional<std::string> FvSolver::set_solid(const std::vector<std::uint64_t>& cells, const Solid& solid) {
    if (!(solid.conductivity > 0 && solid.density > 0 && solid.specific_heat > 0))
        return std::string("solid conductivity, density and specific heat must be positive");
    const std::uint64_t nc = mesh.n_cells;
    if (solid_mask.empty()) {
        solid_mask.assign(nc, 0.0);
        solid_capacity.assign(nc, 0.0);
    }
    for (std::uint64_t c : cells) {
        if (c >= nc) return "cell " + std::to_string(c) + " does not exist (" + std::to_string(nc) + " cells)";
        solid_mask[c] = solid.conductivity;
        solid_capacity[c] = solid.density * solid.specific_heat;
    }
    for (std::size_t i = 0; i < mesh.patches.size(); ++i) {
        if (!bcs[i].is_inlet() && !bcs[i].is_outlet()) continue;
        const auto& p = mesh.patches[i];
        for (std::uint64_t f = p.start; f < p.start + p.count; ++f)
            if (is_solid(mesh.owner[f])) return "the inlet or outlet '" + p.name + "' touches a solid region";
    }
    for (std::uint64_t c = 0; c < nc; ++c)
        if (is_solid(c)) velocity[c] = {0, 0, 0};
    interpolate_fluxes();
    return std::nullopt;
}

void FvSolver::fill_solid(std::vector<double>& field, bool held) const {
    if (solid_mask.empty()) return;
    std::vector<double> sum(mesh.n_cells, 0.0);
    std::vector<std::uint64_t> count(mesh.n_cells, 0);
    for (std::uint64_t f = 0; f < mesh.n_internal; ++f) {
        const std::uint64_t p = mesh.owner[f], n = mesh.neighbour[f];
        if (is_solid(p) == is_solid(n)) continue;
        const std::uint64_t s = is_solid(p) ? p : n, fl = is_solid(p) ? n : p;
        // across a periodic pair the neighbour lies at its centre plus the face's shift
        // (without it a rib touching a periodic end took f . L, not f . d, and the channel
        // driven through those ends ran 20 % faster than with the rib inside)
        const Vec3 d = s == n ? mesh.delta(f) : -1.0 * mesh.delta(f);
        sum[s] += held ? field[fl] + dot(force_density(fl), d) : field[fl];
        ++count[s];
    }
    for (std::uint64_t c = 0; c < mesh.n_cells; ++c)
        if (count[c] > 0) field[c] = sum[c] / static_cast<double>(count[c]);
}

std::optional<double> FvSolver::wall_heat_gamma(std::uint64_t f) const {
    if (!settings.wall_functions || !sst_on() || wall_friction_velocity.empty()) return std::nullopt;
    const double g_lam = conductivity / specific_heat;
    const std::uint64_t i = f - mesh.n_internal;
    const double ut = wall_friction_velocity[i], yp = wall_normal_distance[i];
    if (!(ut > 0)) return g_lam;
    const double nu = viscosity / density;
    const double yplus = yp * ut / nu;
    const double pr = viscosity * specific_heat / conductivity;
    const double gk = 0.01 * std::pow(pr * yplus, 4) / (1 + 5 * pr * pr * pr * yplus);
    const double beta = std::pow(3.85 * std::cbrt(pr) - 1.3, 2) + 2.12 * std::log(pr);
    const double tplus =
        pr * yplus * std::exp(-gk) + (2.12 * std::log(1 + yplus) + beta) * std::exp(-1 / max_num(gk, 1e-300));
    return max_num(density * ut * yp / tplus, g_lam);
}

std::vector<double> FvSolver::energy_diffusivity() const {
    const std::uint64_t nf = mesh.n_faces(), ni = mesh.n_internal;
    const double g_lam = conductivity / specific_heat;
    const std::vector<double> mu_eff = face_viscosity();
    auto cell_gamma = [&](std::uint64_t c) {
        return is_solid(c) ? solid_mask[c] / specific_heat : eddy_viscosity[c] / turbulent_prandtl + g_lam;
    };
    std::vector<double> out(nf);
    for (std::uint64_t f = 0; f < ni; ++f) {
        const std::uint64_t p = mesh.owner[f], n = mesh.neighbour[f];
        const double w = mesh.face_weights[f];
        if (is_solid(p) || is_solid(n))
            out[f] = 1.0 / (w / cell_gamma(p) + (1 - w) / cell_gamma(n));
        else
            out[f] = g_lam + (mu_eff[f] - viscosity) / turbulent_prandtl;
    }
    for (std::size_t i = 0; i < mesh.patches.size(); ++i) {
        const auto& patch = mesh.patches[i];
        const bool wall = bcs[i].is_wall();
        for (std::uint64_t f = patch.start; f < patch.start + patch.count; ++f) {
            const std::uint64_t p = mesh.owner[f];
            if (is_solid(p)) {
                out[f] = solid_mask[p] / specific_heat;
            } else if (wall) {
                auto g = wall_heat_gamma(f);
                out[f] = g ? *g : g_lam;
            } else {
                out[f] = g_lam + (mu_eff[f] - viscosity) / turbulent_prandtl;
            }
        }
    }
    return out;
}

double FvSolver::energy_step_relaxed(double alpha) {
    const std::uint64_t nc = mesh.n_cells, ni = mesh.n_internal;
    std::vector<double> gamma = energy_diffusivity();
    std::vector<double> capacity;
    if (!solid_mask.empty()) {
        capacity.assign(nc, 1.0);
        for (std::uint64_t c = 0; c < nc; ++c)
            if (is_solid(c)) capacity[c] = solid_capacity[c] / (density * specific_heat);
    }
    std::vector<FaceBc> fbc(mesh.n_boundary(), FaceBc::zero_gradient());
    std::vector<char> open_faces(mesh.n_boundary(), 0);
    double t_lo = std::numeric_limits<double>::infinity(), t_hi = -t_lo;
    bool any_fixed = false;
    for (std::size_t i = 0; i < mesh.patches.size(); ++i) {
        const auto& patch = mesh.patches[i];
        const auto& bc = bcs[i];
        FaceBc c = FaceBc::zero_gradient();
        if (const auto* t = std::get_if<FixedTemperature>(&bc.thermal)) {
            any_fixed = true;
            t_lo = min_num(t_lo, t->value);
            t_hi = max_num(t_hi, t->value);
            if (bc.is_wall() || bc.is_inlet()) c = FaceBc::fixed_value(t->value);
        } else if (const auto* q = std::get_if<HeatFlux>(&bc.thermal)) {
            if (bc.is_wall()) c = FaceBc::fixed_flux(q->value / specific_heat);
        }
        for (std::uint64_t f = patch.start; f < patch.start + patch.count; ++f) {
            fbc[f - ni] = c;
            open_faces[f - ni] = bc.is_outlet() || bc.is_inlet();
        }
    }
    std::vector<double> source(nc, 0.0);
    for (std::uint64_t c = 0; c < nc && c < heat_source.size(); ++c)
        source[c] = heat_source[c] * mesh.cell_volumes[c] / specific_heat;
    AssemblyInput in;
    in.phi = &temperature;
    in.old = &temperature_old;
    in.old2 = &temperature_old2;
    in.capacity = capacity.empty() ? nullptr : &capacity;
    in.rho = density;
    in.alpha = alpha;
    in.relax_time_term = true;
    // The temperature's level is no heat source: in the conservative form, the step's fluxes
    // before they conserve mass gave a fluid at one temperature T a source T times their
    // imbalance, and under buoyancy with long steps that grew (water at rest at 60 K moved at
    // 6 cm/s after four steps of 300 s, and diverged with steps of 1000 s).
    in.bounded_in_time = true;
    // An outlet's backflow comes in at its cell's temperature: with linear upwind's face values
    // that cell gained heat without bound (a buoyant channel heated from below, 328 K in a cell
    // beside a 320 K wall and a 310 K inlet after 200 s of steps of 0.5 s).
    // Through outlets and inlets of no temperature only: a moving wall's rounding-level inflow
    // switched its cells to upwind.
    in.upwind_after_backflow = &open_faces;
    in.gamma = gamma.data();
    in.bcs = &fbc;
    in.source = source.data();
    in.scheme = settings.scheme;
    Assembled sys = assemble(in);
    std::vector<double> t = temperature;
    solve_transport(sys.a, sys.b, t, solid_mask.empty() ? 1e-3 : 1e-8);
    temperature = std::move(t);

    double v_total = 0;
    for (double v : mesh.cell_volumes) v_total += v;
    const double l = std::pow(v_total, 1.0 / mesh.dim);
    double dt = any_fixed ? t_hi - t_lo : 1.0;
    if (!(dt > 0)) dt = 1.0;
    return sys.residual / (std::pow(l, mesh.dim - 1.0) * density * reference_velocity() * dt);
}

double FvSolver::solid_to_fluid_heat_flow() const {
    if (solid_mask.empty()) return 0.0;
    std::vector<double> gamma = energy_diffusivity();
    double q = 0;
    for (std::uint64_t f = 0; f < mesh.n_internal; ++f) {
        const std::uint64_t p = mesh.owner[f], n = mesh.neighbour[f];
        if (is_solid(p) == is_solid(n)) continue;
        const std::uint64_t s = is_solid(p) ? p : n, fl = is_solid(p) ? n : p;
        const double a = mesh.face_areas[f];
        q += gamma[f] * specific_heat * (a * a / dot(mesh.face_area_vectors[f], mesh.delta(f))) *
             (temperature[s] - temperature[fl]);
    }
    return q;
}

}  // namespace qor_fv::solver

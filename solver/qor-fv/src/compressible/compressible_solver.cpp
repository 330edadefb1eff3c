// Set-up, conversions, ghost states, stepping and the positivity check.
#include "qor_fv/compressible/compressible_solver.hpp"

#include "qor_fv/parallel.hpp"
#include "qor_linalg/format.hpp"

#include <cmath>
#include <limits>

namespace qor_fv::compressible {

std::variant<CompressibleSolver, std::string> CompressibleSolver::build(
    FvMesh mesh, const Gas& gas, std::map<std::string, CompressibleBc> conditions, const PrimitiveState& initial) {
    if (!(gas.gamma > 1 && gas.gas_constant > 0 && gas.viscosity >= 0 && gas.prandtl > 0))
        return std::string("gas: gamma must exceed 1, R and the Prandtl number must be positive");
    if (!(initial[0] > 0 && initial[4] > 0)) return std::string("the initial density and pressure must be positive");
    for (const auto& [name, bc] : conditions) {
        if (mesh.patch(name)) continue;
        std::string list = "[";
        for (std::size_t i = 0; i < mesh.patches.size(); ++i) list += (i ? ", \"" : "\"") + mesh.patches[i].name + "\"";
        return "boundary condition for unknown patch '" + name + "' (patches: " + list + "])";
    }
    CompressibleSolver s;
    s.gamma = gas.gamma;
    s.gas_constant = gas.gas_constant;
    s.viscosity = gas.viscosity;
    s.prandtl = gas.prandtl;
    for (const auto& p : mesh.patches) {
        auto it = conditions.find(p.name);
        if (it != conditions.end()) {
            s.conditions.push_back(std::move(it->second));
            conditions.erase(it);
        } else if (gas.viscosity > 0) {
            s.conditions.push_back(Wall{});
        } else {
            s.conditions.push_back(SlipWall{});
        }
    }
    s.state.assign(mesh.n_cells, s.to_conservative(initial));
    s.mesh = std::move(mesh);
    return s;
}

ConservativeState CompressibleSolver::to_conservative(const PrimitiveState& w) const {
    const double rho = w[0];
    return {rho, rho * w[1], rho * w[2], rho * w[3],
            w[4] / (gamma - 1) + 0.5 * rho * (w[1] * w[1] + w[2] * w[2] + w[3] * w[3])};
}

PrimitiveState CompressibleSolver::to_primitive(const ConservativeState& u) const {
    const double rho = u[0], vx = u[1] / rho, vy = u[2] / rho, vz = u[3] / rho;
    return {rho, vx, vy, vz, (gamma - 1) * (u[4] - 0.5 * rho * (vx * vx + vy * vy + vz * vz))};
}

PrimitiveState CompressibleSolver::ghost(std::uint64_t f, const PrimitiveState& wi) const {
    const std::size_t pi = mesh.patch_index_of_face(f);
    const Vec3 n = (1.0 / mesh.face_areas[f]) * mesh.face_area_vectors[f];
    const Vec3 vi{wi[1], wi[2], wi[3]};
    const double qi = dot(vi, n);
    const double g = gamma;
    auto make = [](double rho, const Vec3& v, double p) { return PrimitiveState{rho, v[0], v[1], v[2], p}; };
    const auto& bc = conditions[pi];
    if (const auto* c = std::get_if<SupersonicInlet>(&bc)) return c->state;
    if (const auto* c = std::get_if<Farfield>(&bc)) {
        const PrimitiveState& inf = c->state;
        const double ci = std::sqrt(g * wi[4] / wi[0]), cinf = std::sqrt(g * inf[4] / inf[0]);
        if (qi / ci <= -1) return inf;
        if (qi / ci >= 1) return wi;
        const Vec3 vinf{inf[1], inf[2], inf[3]};
        const double rm = dot(vinf, n) - 2 * cinf / (g - 1), rp = qi + 2 * ci / (g - 1);
        const double qb = (rp + rm) / 2, cb = (g - 1) / 4 * (rp - rm);
        const PrimitiveState& up = qb > 0 ? wi : inf;
        const Vec3 vu{up[1], up[2], up[3]};
        const double s = up[4] / std::pow(up[0], g);
        const double rho_b = std::pow(cb * cb / (g * s), 1 / (g - 1));
        return make(rho_b, vu + (qb - dot(vu, n)) * n, rho_b * cb * cb / g);
    }
    if (const auto* c = std::get_if<Inlet>(&bc)) return make(wi[4] / (gas_constant * c->temperature), c->velocity, wi[4]);
    if (const auto* c = std::get_if<Outlet>(&bc)) {
        const double ci = std::sqrt(g * wi[4] / wi[0]);
        if (qi >= ci) return wi;
        return make(wi[0] * std::pow(c->pressure / wi[4], 1 / g), vi, c->pressure);
    }
    if (std::holds_alternative<Extrapolate>(bc)) return wi;
    if (std::holds_alternative<SlipWall>(bc)) return make(wi[0], vi - 2 * qi * n, wi[4]);
    const auto& w = std::get<Wall>(bc);
    const Vec3 vg = 2.0 * w.velocity - vi;
    if (!w.temperature) return make(wi[0], vg, wi[4]);
    const double ti = wi[4] / (wi[0] * gas_constant);
    const double tg = max_num(2 * *w.temperature - ti, 0.1 * *w.temperature);
    return make(wi[4] / (gas_constant * tg), vg, wi[4]);
}

std::vector<PrimitiveState> CompressibleSolver::primitives() const {
    std::vector<PrimitiveState> out(state.size());
    for (std::size_t c = 0; c < state.size(); ++c) out[c] = to_primitive(state[c]);
    return out;
}

std::vector<double> CompressibleSolver::density() const {
    std::vector<double> out(state.size());
    for (std::size_t c = 0; c < state.size(); ++c) out[c] = state[c][0];
    return out;
}

std::vector<double> CompressibleSolver::pressure() const {
    std::vector<double> out(state.size());
    for (std::size_t c = 0; c < state.size(); ++c) out[c] = to_primitive(state[c])[4];
    return out;
}

std::vector<Vec3> CompressibleSolver::velocity() const {
    std::vector<Vec3> out(state.size());
    for (std::size_t c = 0; c < state.size(); ++c) {
        auto w = to_primitive(state[c]);
        out[c] = {w[1], w[2], w[3]};
    }
    return out;
}

std::vector<double> CompressibleSolver::temperature() const {
    std::vector<double> out(state.size());
    for (std::size_t c = 0; c < state.size(); ++c) {
        auto w = to_primitive(state[c]);
        out[c] = w[4] / (w[0] * gas_constant);
    }
    return out;
}

std::vector<double> CompressibleSolver::mach() const {
    std::vector<double> out(state.size());
    for (std::size_t c = 0; c < state.size(); ++c) {
        auto w = to_primitive(state[c]);
        out[c] = std::sqrt(w[1] * w[1] + w[2] * w[2] + w[3] * w[3]) / std::sqrt(gamma * w[4] / w[0]);
    }
    return out;
}

double CompressibleSolver::rk3(std::optional<double> dt) {
    const std::uint64_t nc = mesh.n_cells;
    std::vector<ConservativeState>& u0 = ws_.u0;
    u0 = state;
    auto [r0, dt_local] = residual(u0);
    std::vector<double>& step = ws_.step;
    step.resize(nc);
    for (std::uint64_t c = 0; c < nc; ++c) step[c] = (dt ? *dt : dt_local[c]) / mesh.cell_volumes[c];
    double sum = 0;
    for (std::uint64_t c = 0; c < nc; ++c) {
        double m = r0[c][0] / mesh.cell_volumes[c];
        sum += m * m;
    }
    const double r = std::sqrt(sum / static_cast<double>(nc));
    std::vector<ConservativeState>& u1 = ws_.u1;
    std::vector<ConservativeState>& u2 = ws_.u2;
    u1.resize(nc);
    u2.resize(nc);
    parallel_ranges(nc, [&](std::size_t c0, std::size_t c1) {
        for (std::size_t c = c0; c < c1; ++c)
            for (int k = 0; k < 5; ++k) u1[c][k] = u0[c][k] - step[c] * r0[c][k];
    });
    auto r1 = residual(u1).first;
    parallel_ranges(nc, [&](std::size_t c0, std::size_t c1) {
        for (std::size_t c = c0; c < c1; ++c)
            for (int k = 0; k < 5; ++k) u2[c][k] = 0.75 * u0[c][k] + 0.25 * (u1[c][k] - step[c] * r1[c][k]);
    });
    auto r2 = residual(u2).first;
    parallel_ranges(nc, [&](std::size_t c0, std::size_t c1) {
        for (std::size_t c = c0; c < c1; ++c)
            for (int k = 0; k < 5; ++k)
                state[c][k] = u0[c][k] / 3 + (2.0 / 3.0) * (u2[c][k] - step[c] * r2[c][k]);
    });
    return r;
}

std::variant<std::uint64_t, std::string> CompressibleSolver::advance_to(double t_end,
                                                                        const std::function<bool(double)>& go_on) {
    std::uint64_t steps = 0;
    const double threshold = 0.999999999999 * t_end;
    while (threshold > time) {
        auto dt_local = residual(state).second;
        double dt = std::numeric_limits<double>::max();
        for (double d : dt_local) dt = min_num(dt, d);
        dt = min_num(dt, t_end - time);
        rk3(dt);
        time += dt;
        if (auto e = check()) return *e;
        ++steps;
        if (!go_on(time)) return steps;
    }
    return steps;
}

std::variant<double, std::string> CompressibleSolver::steady_iteration() {
    double r = rk3(std::nullopt);
    if (auto e = check()) return *e;
    return r;
}

std::optional<std::string> CompressibleSolver::check() const {
    for (std::uint64_t c = 0; c < mesh.n_cells; ++c) {
        const auto& u = state[c];
        const double rho = u[0];
        bool ok = std::isfinite(rho) && rho > 0;
        if (ok) {
            const double vx = u[1] / rho, vy = u[2] / rho, vz = u[3] / rho;
            const double p = (gamma - 1) * (u[4] - 0.5 * rho * (vx * vx + vy * vy + vz * vz));
            ok = std::isfinite(vx) && std::isfinite(vy) && std::isfinite(vz) && std::isfinite(p) && p > 0;
        }
        if (!ok)
            return "the solution lost positivity at t = " + qor::fmt_exp(time, 4) + " near " +
                   mesh::format_point(mesh.cell_centres[c]) + " (lower the Courant number)";
    }
    return std::nullopt;
}

std::optional<Vec3> CompressibleSolver::patch_force(const std::string& name) const {
    const mesh::Patch* p = mesh.patch(name);
    if (!p) return std::nullopt;
    Vec3 f{0, 0, 0};
    for (std::uint64_t i = p->start; i < p->start + p->count; ++i)
        f += to_primitive(state[mesh.owner[i]])[4] * mesh.face_area_vectors[i];
    return f;
}

}  // namespace qor_fv::compressible

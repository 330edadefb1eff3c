// Set-up, conversions, ghost states, stepping and the positivity check.
#include "qor_fv/compressible/compressible_solver.hpp"

#include "qor_linalg/format.hpp"

#include <cmath>
#include <limits>

namespace qor_fv::compressible {

// Checks the gas, the initial state, the mesh and the patch names in that order and returns the
// first failure as text; only then is a solver filled. The mesh and the conditions come by value
// because both are moved into the solver.
std::variant<CompressibleSolver, std::string> CompressibleSolver::build(
    FvMesh mesh, const Gas& gas, std::map<std::string, CompressibleBc> conditions, const PrimitiveState& initial) {
    // Written as a negated conjunction so that a NaN, for which every comparison is false, is
    // refused too.
    if (!(gas.gamma > 1 && gas.gas_constant > 0 && gas.viscosity >= 0 && gas.prandtl > 0))
        return std::string("gas: gamma must exceed 1, R and the Prandtl number must be positive");
    if (!(initial[0] > 0 && initial[4] > 0)) return std::string("the initial density and pressure must be positive");
    if (auto folded = mesh.folded_message()) return *folded;
    // A name that matches no patch is an error; otherwise a misspelt one would leave its patch on
    // the default wall unnoticed.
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
    // One condition is pushed per patch, in mesh order, so conditions[i] belongs to
    // mesh.patches[i]. Unnamed patches get a wall that suits the gas: Wall when it is viscous,
    // SlipWall when the viscosity is 0.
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
    // Must follow the assignment of s.gamma, which to_conservative divides with, and precede the
    // move of the mesh, whose n_cells it reads.
    s.state.assign(mesh.n_cells, s.to_conservative(initial));
    s.mesh = std::move(mesh);
    return s;
}

// The last entry is total energy per volume, internal plus kinetic. With gamma = 1.4, density 1,
// velocity (2, 0, 0) and pressure 1 it is 1 / 0.4 + 0.5 * 4 = 4.5.
ConservativeState CompressibleSolver::to_conservative(const PrimitiveState& w) const {
    const double rho = w[0];
    return {rho, rho * w[1], rho * w[2], rho * w[3],
            w[4] / (gamma - 1) + 0.5 * rho * (w[1] * w[1] + w[2] * w[2] + w[3] * w[3])};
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

// Ideal gas law, T = p / (rho R).
std::vector<double> CompressibleSolver::temperature() const {
    std::vector<double> out(state.size());
    for (std::size_t c = 0; c < state.size(); ++c) {
        auto w = to_primitive(state[c]);
        out[c] = w[4] / (w[0] * gas_constant);
    }
    return out;
}

// Speed over the sound speed sqrt(gamma p / rho): gamma 1.4, pressure 1 and density 1.4 give a
// sound speed of 1, so velocity (3, 4, 0) is Mach 5.
std::vector<double> CompressibleSolver::mach() const {
    std::vector<double> out(state.size());
    for (std::size_t c = 0; c < state.size(); ++c) {
        auto w = to_primitive(state[c]);
        out[c] = std::sqrt(w[1] * w[1] + w[2] * w[2] + w[3] * w[3]) / std::sqrt(gamma * w[4] / w[0]);
    }
    return out;
}

// One step of the given size in all cells, or with local steps when dt is empty. The step size
// used is dropped, and positivity is not tested here: check() does that.
double CompressibleSolver::rk3(std::optional<double> dt) {
    double used;
    return dt ? step(StepKind::fixed, *dt, used) : step(StepKind::local, 0.0, used);
}

std::variant<std::uint64_t, std::string> CompressibleSolver::advance_to(double t_end,
                                                                        const std::function<bool(double)>& go_on) {
    std::uint64_t steps = 0;
    // The relative margin keeps rounding in the summed time from causing one more, vanishingly
    // small step. A t_end already reached returns 0 steps.
    const double threshold = 0.999999999999 * t_end;
    while (threshold > time) {
        // The least local time step of the start state (or the time left), taken from the
        // step's first residual; from the second step on, the primitive and ghost states of the
        // start are those the previous step left.
        double dt;
        // The first step of a call passes false and so relies on nothing left from before it.
        // Later steps reuse the stored states, so go_on must not change the solution.
        step(StepKind::global, t_end - time, dt, steps > 0);
        time += dt;
        // first_bad below n_cells names a cell that failed. Time has already moved on, so the
        // message gives the end of the failed step, which is neither counted nor shown to go_on.
        if (ws_.first_bad < mesh.n_cells) return positivity_error(ws_.first_bad);
        ++steps;
        if (!go_on(time)) return steps;
    }
    return steps;
}

std::variant<double, std::string> CompressibleSolver::steady_iteration() {
    double used;
    const double r = step(StepKind::local, 0.0, used);
    if (ws_.first_bad < mesh.n_cells) return positivity_error(ws_.first_bad);
    return r;
}

// NaN and infinity fail as well as a density or pressure of zero or less; velocities need only be
// finite.
bool CompressibleSolver::physical_primitive(const PrimitiveState& w) {
    return std::isfinite(w[0]) && w[0] > 0 && std::isfinite(w[1]) && std::isfinite(w[2]) && std::isfinite(w[3]) &&
           std::isfinite(w[4]) && w[4] > 0;
}

bool CompressibleSolver::physical(const ConservativeState& u) const { return physical_primitive(to_primitive(u)); }

std::string CompressibleSolver::positivity_error(std::uint64_t c) const {
    return "the solution lost positivity at t = " + qor::fmt_exp(time, 4) + " near " +
           mesh::format_point(mesh.cell_centres[c]) + " (lower the Courant number)";
}

// Scans the whole state and reports the failing cell of lowest index.
std::optional<std::string> CompressibleSolver::check() const {
    for (std::uint64_t c = 0; c < mesh.n_cells; ++c)
        if (!physical(state[c])) return positivity_error(c);
    return std::nullopt;
}

// Pressure part of the force only, with the owner cell's pressure taken as the face's. An unknown
// patch gives nullopt, a patch without faces the zero vector.
std::optional<Vec3> CompressibleSolver::patch_force(const std::string& name) const {
    const mesh::Patch* p = mesh.patch(name);
    if (!p) return std::nullopt;
    Vec3 f{0, 0, 0};
    for (std::uint64_t i = p->start; i < p->start + p->count; ++i)
        f += to_primitive(state[mesh.owner[i]])[4] * mesh.face_area_vectors[i];
    return f;
}

}  // namespace qor_fv::compressible

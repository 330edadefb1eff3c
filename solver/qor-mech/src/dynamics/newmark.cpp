#include "qor_mech/dynamics/newmark.hpp"

#include "qor_linalg/error.hpp"
#include "qor_linalg/format.hpp"
#include "qor_linalg/interrupt.hpp"
#include "qor_linalg/memory.hpp"
#include "qor_mech/dynamics/assembly.hpp"
#include "qor_mech/spd_solver.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

namespace qor_mech::dynamics {

namespace {

// A load factor in a message: positional, as the library writes numbers, where that is
// short; a factor of 1e308 was 309 digits.
std::string number_text(double x) {
    const double a = std::abs(x);
    return std::isfinite(x) && (a >= 1e16 || (a != 0.0 && a < 1e-4)) ? qor::fmt_exp_shortest(x)
                                                                     : qor::fmt_shortest(x);
}

// A NaN or infinite load factor would make every later displacement NaN.
std::string load_refusal(double t, double value) {
    return "the load factor load(t) is " + number_text(value) + " at t = " + qor::fmt_shortest(t) +
           ": it must be a finite number";
}

// An iterative solve stopped at its limit (or a factor's answer that failed its
// backward-error check) is no displacement: every later step would build on it.
std::string solve_refusal(const qor_linalg::SolveStats& stats, const std::string& where) {
    return "linear solver failed " + where + " of the transient analysis (" + stats.to_string() +
           "); allow more iterations or solve directly";
}

// A finite factor times the applied loads can still leave the finite numbers: the answer
// was NaN everywhere and read as solved.
std::optional<std::string> scaled_load_refusal(double t, double value, const std::vector<double>& f) {
    for (double fi : f)
        if (!std::isfinite(value * fi))
            return "the load factor load(t) is " + number_text(value) + " at t = " + qor::fmt_shortest(t) +
                   ": times the applied loads it leaves the range of numbers";
    return std::nullopt;
}

}  // namespace

std::variant<TransientResult, std::string> newmark_snapshots(const ElasticityProblem& problem, std::size_t steps,
                                                             const LoadFunction& load,
                                                             std::span<const std::size_t> monitor, double density,
                                                             double dt, double alpha, double beta_r,
                                                             std::size_t snapshots) {
    if (problem.has_thermal_loads())
        return std::string("thermal strain is available in linear static and buckling analyses, not in transient analysis");
    const auto& mesh = problem.mesh();
    const auto& fixed = problem.fixed;
    const std::size_t ndof = fixed.size();
    for (std::size_t d : monitor)
        if (d >= ndof)
            return "monitored dof " + std::to_string(d) + " out of range (" + std::to_string(ndof) + " dofs)";
    // A negative coefficient feeds energy in, NaN spreads through every step.
    if (!(alpha >= 0.0 && beta_r >= 0.0 && std::isfinite(alpha) && std::isfinite(beta_r)))
        return "the Rayleigh damping coefficients (a, b) must be zero or positive and finite, not (" +
               qor::fmt_shortest(alpha) + ", " + qor::fmt_shortest(beta_r) + ")";
    // A step that is no positive number gave NaN fields (or an energy-gaining
    // scheme for dt < 0); one so small that 4 / dt^2 overflows made every
    // entry of K_eff infinite and failed the factorisation with "pivot inf".
    if (!(dt > 0.0 && std::isfinite(dt)))
        return "the time step dt must be a positive finite number, not " + qor::fmt_shortest(dt);
    if (!std::isfinite(4.0 / (dt * dt)))
        return "the time step dt = " + qor::fmt_exp_shortest(dt) +
               " is too small for the transient analysis: 4 / dt^2 is beyond the range of a double";
    const std::size_t s = snapshots == 0 ? 0 : std::max<std::size_t>(1, (steps + snapshots - 1) / snapshots);
    {
        // The times, the histories and the frames grow step by step: a run whose
        // records would not fit in the memory left is refused before it starts,
        // not when the memory runs out after hours of stepping (OutOfMemory, as
        // the direct factorisation refuses).
        const double records = static_cast<double>(steps) + 1.0;
        const double frames = s == 0 ? 0.0 : static_cast<double>(steps / s) + 2.0;
        const double kept = 8.0 * (records * (1.0 + static_cast<double>(monitor.size())) +
                                   frames * (1.0 + static_cast<double>(ndof)));
        qor_linalg::require_memory(kept, [](const std::string& need, const std::string& have) {
            return "the transient run keeps about " + need + " of times, histories and snapshots but only " + have +
                   " of memory are available (ask for fewer steps or snapshots, or free memory)";
        });
    }

    const double a0 = 4.0 / (dt * dt), a1 = 2.0 / dt, a2 = 4.0 / dt, a3 = 1.0, a4 = 1.0, a5 = 0.0;
    const double ck = 1.0 + a1 * beta_r;
    const double cm = a0 + a1 * alpha;

    TransientResult out;
    try {
        auto k_eff = stiffness_and_mass(problem, ck, cm, density);
        const auto k = stiffness(problem);
        const auto m = mass(problem, density, false);
        auto m1 = mass(problem, density, true);

        std::vector<double> f = problem.load_vector();
        for (std::size_t i = 0; i < ndof; ++i)
            if (fixed[i].has_value()) f[i] = 0.0;

        // K_eff and M (unit diagonals) share one pattern: one analysis.
        qor_linalg::LinearSystem eff_system(std::move(k_eff));
        auto made_eff = SpdSolver::setup(
            eff_system, for_repeated_solves(with_elastic_multigrid(eff_system.matrix(), problem.solver, mesh.dim,
                                                                   node_coords(mesh))));
        if (auto* err = std::get_if<std::string>(&made_eff)) return std::move(*err);
        qor_linalg::LinearSystem m1_system(std::move(m1));
        eff_system.share_analysis(m1_system);
        auto made_m1 = SpdSolver::setup(m1_system, problem.solver);
        if (auto* err = std::get_if<std::string>(&made_m1)) return std::move(*err);
        const SpdSolver& solve_eff = std::get<SpdSolver>(made_eff);
        const SpdSolver& solve_m1 = std::get<SpdSolver>(made_m1);

        std::vector<double> u(ndof, 0.0), v(ndof, 0.0), a(ndof, 0.0);
        {
            const double l0 = load(0.0);
            if (!std::isfinite(l0)) return load_refusal(0.0, l0);
            if (auto err = scaled_load_refusal(0.0, l0, f)) return std::move(*err);
            std::vector<double> rhs(ndof);
            for (std::size_t i = 0; i < ndof; ++i) rhs[i] = l0 * f[i];
            const auto stats = solve_m1.solve(rhs, a);
            if (!stats.converged) return solve_refusal(stats, "for the initial acceleration");
            for (std::size_t i = 0; i < ndof; ++i)
                if (fixed[i].has_value()) a[i] = 0.0;
        }
        out.times.push_back(0.0);
        out.history.assign(monitor.size(), std::vector<double>{0.0});
        if (s > 0) {
            out.frame_times.push_back(0.0);
            out.frames.insert(out.frames.end(), u.begin(), u.end());
        }
        std::vector<double> mv(ndof), dv(ndof), r(ndof), u_new(ndof), a_new(ndof);
        for (std::size_t n = 1; n <= steps; ++n) {
            qor::poll_interrupt();
            const double time = static_cast<double>(n) * dt;
            for (std::size_t i = 0; i < ndof; ++i) {
                mv[i] = a0 * u[i] + a2 * v[i] + a3 * a[i];
                dv[i] = a1 * u[i] + a4 * v[i] + a5 * a[i];
            }
            const double ln = load(time);
            if (!std::isfinite(ln)) return load_refusal(time, ln);
            if (auto err = scaled_load_refusal(time, ln, f)) return std::move(*err);
            const auto m_m = m.matvec(mv);
            const auto m_d = m.matvec(dv);
            const auto k_d = k.matvec(dv);
            for (std::size_t i = 0; i < ndof; ++i) {
                r[i] = m_m[i] + ln * f[i] + alpha * m_d[i] + beta_r * k_d[i];
                if (fixed[i].has_value()) r[i] = 0.0;
            }
            u_new = u;
            const auto stats = solve_eff.solve(r, u_new);
            if (!stats.converged)
                return solve_refusal(stats, "at step " + std::to_string(n) + " (t = " + qor::fmt_shortest(time) + ")");
            for (std::size_t i = 0; i < ndof; ++i) {
                a_new[i] = a0 * (u_new[i] - u[i]) - a2 * v[i] - a3 * a[i];
                v[i] = v[i] + dt * (0.5 * a[i] + 0.5 * a_new[i]);
            }
            out.times.push_back(time);
            for (std::size_t j = 0; j < monitor.size(); ++j) out.history[j].push_back(u_new[monitor[j]]);
            if (s > 0 && (n == steps || n % s == 0)) {
                out.frame_times.push_back(time);
                out.frames.insert(out.frames.end(), u_new.begin(), u_new.end());
            }
            std::swap(u, u_new);
            std::swap(a, a_new);
        }
        out.u = std::move(u);
        out.v = std::move(v);
    } catch (const qor::UserError& e) {
        return std::string(e.what());
    }
    return out;
}

}  // namespace qor_mech::dynamics

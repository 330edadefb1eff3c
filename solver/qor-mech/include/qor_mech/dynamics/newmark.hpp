// Linear structural dynamics  M a + C v + K u = L(t) f,  C = alpha M + beta_R K,
// by the Newmark method of constant average acceleration (gamma = 1/2,
// beta = 1/4: unconditionally stable, no numerical damping, period
// elongation omega_h dt = 2 atan(omega dt / 2)), from rest.
//
// K_eff = (1 + a1 beta_R) K + (a0 + a1 alpha) M with a0 = 4/dt^2, a1 = 2/dt,
// factorised once; each step solves K_eff u_new = M m + L(t) f + alpha M d +
// beta_R K d, m = a0 u + a2 v + a3 a, d = a1 u + a4 v + a5 a. Constrained dofs
// are held at zero displacement, velocity and acceleration (the prescribed
// values are not applied). The initial acceleration solves M1 a = L(0) f with
// M1 the mass with a unit diagonal at constrained dofs.
//
// Records: `times` 0, dt, ..., steps dt; one history per monitored dof; with
// snapshots > 0 a frame every s = max(1, ceil(steps / snapshots)) steps, the
// initial field and the last step always included.
//
// Errors: active thermal strain ("thermal strain is available in linear
// static and buckling analyses, not in transient analysis"); a monitored dof
// at or beyond ndof; a time step that is not positive and finite, or so small
// that 4 / dt^2 overflows; the factorisations' texts; a solve that does not converge
// ("linear solver failed at step 3 (t = 0.0003) of the transient analysis
// (...); allow more iterations or solve directly", or "for the initial
// acceleration" in place of the step). The load function must return
// a finite factor for any time.
#pragma once

#include "qor_mech/elasticity.hpp"

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace qor_mech::dynamics {

struct TransientResult {
    std::vector<double> times;
    std::vector<std::vector<double>> history;  // per monitored dof, per entry of times
    std::vector<double> u;
    std::vector<double> v;
    std::vector<double> frame_times;
    std::vector<double> frames;  // ndof per frame, concatenated
};

using LoadFunction = std::function<double(double t)>;

std::variant<TransientResult, std::string> newmark_snapshots(const ElasticityProblem& problem, std::size_t steps,
                                                             const LoadFunction& load,
                                                             std::span<const std::size_t> monitor, double density,
                                                             double dt, double alpha, double beta_r,
                                                             std::size_t snapshots);

}  // namespace qor_mech::dynamics

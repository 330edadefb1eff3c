// Linear buckling of the problem's applied (reference) loads:
//   (K + lambda K_g) x = 0
// with K_g the geometric stiffness of the reference static solution's stress
// (thermal strain included). K is set up once (for_repeated_solves) and
// solves both the reference state and the eigen iteration. Subspace iteration on K^-1 (-K_g) (mu = 1/lambda,
// tolerance 1e-10, at most 300 iterations); only mu > 0 is kept, the load
// factors ascend and each shape has largest absolute component 1.
//
// Errors: the mode-count sentence of check_mode_count; "no displacement
// constraints: the stiffness matrix is singular"; supports that leave
// rigid-body motions free, whose reference state is not defined: "buckling
// analysis needs supports that hold the part: they leave {n} rigid-body
// motions free ({list}); add supports against them"; the reference solve's
// text; the factorisation's text; "no positive buckling load factor: the
// reference load produces no compression".
#pragma once

#include "qor_mech/elasticity.hpp"
#include "qor_mech/spd_solver.hpp"

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

namespace qor_mech::dynamics {

struct BucklingResult {
    std::vector<double> load_factors;         // positive, ascending
    std::vector<std::vector<double>> shapes;  // ndof each, max |component| = 1
    std::size_t iterations = 0;
    bool converged = false;
    SolverChoice choice;  // the stiffness solver and why
};

std::variant<BucklingResult, std::string> buckling_analysis(const ElasticityProblem& problem, std::size_t n_modes);

}  // namespace qor_mech::dynamics

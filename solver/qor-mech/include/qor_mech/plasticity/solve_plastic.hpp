// Incremental small-strain elastoplastic analysis (J2, linear isotropic
// hardening) of an elasticity problem: one Newton load step per load factor
// (absolute factors of the loads and prescribed displacements, in the given
// order; decreasing factors unload), the return map at every Gauss point of
// the type's default rule.
//
// Refused before any work: active thermal strain ("thermal strain is available
// in linear static and buckling analyses, not in plastic analysis"), then an
// orthotropic law ("plastic analysis needs an isotropic material"), then a
// monitored dof at or beyond ndof ("monitored dof {} out of range ({} dofs)").
// A step that does not converge ends the run with `completed` false: u is its
// last iterate, `states` and the histories those of the previous step, and
// `message` says why (a tangent that cannot be factorised, as past the limit
// load, counts as not converged). A factorisation that fails at the first
// predictor, on the elastic tangent, is an error (the constraints leave a
// rigid-body mode).
#pragma once

#include "qor_mech/elasticity.hpp"
#include "qor_mech/plasticity/assemble.hpp"
#include "qor_mech/plasticity/newton_step.hpp"
#include "qor_mech/plasticity/return_map.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace qor_mech::plasticity {

struct PlasticResult {
    std::vector<PlasticStep> steps;
    std::vector<double> u;
    std::vector<std::vector<double>> reaction_history;      // per converged step, per monitored dof
    std::vector<std::vector<double>> displacement_history;  // per converged step, per monitored dof
    CellStates states;
    bool completed = false;
    std::string message;  // why the run stopped early; empty when completed
};

std::variant<PlasticResult, std::string> solve_plastic(const ElasticityProblem& problem,
                                                       const PlasticMaterial& material,
                                                       std::span<const double> load_factors,
                                                       std::span<const std::size_t> monitor, double tol,
                                                       std::size_t max_newton);

}  // namespace qor_mech::plasticity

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
// Each load step starts with the loading-tangent predictor of newton_step.
// A step that does not converge (or whose tangent cannot be factorised) is
// tried again from the last converged state in halves of its increment, and
// so on down to 1/2^kMaxLoadStepCuts of it; once cut, the rest of the step
// goes on in sub-steps of that size. Only the requested load factors are
// results: a step's record counts the correctors of all its sub-steps and
// how often it was cut. A step that fails at the smallest sub-step ends the
// run with `completed` false: u, `states` and the histories are those of the
// last converged step (not the failed iterate, which can be far off), and
// `message` says why: under prescribed displacements that the step did not
// converge and what to try, under loads alone that the load likely exceeds the
// limit load (a tangent that cannot be factorised, as past the limit load,
// counts as not converged). A factorisation that fails at the first
// predictor, on the elastic tangent, is an error (the constraints leave a
// rigid-body mode). max_newton = 0 ends the first step without cuts.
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

inline constexpr unsigned kMaxLoadStepCuts = 4;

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

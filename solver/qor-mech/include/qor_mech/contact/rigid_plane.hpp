// Frictionless node-to-plane contact of a linear elastic body with a rigid,
// fixed plane (small displacements), by an augmented Lagrangian.
//
// Each node k of the surface set has the gap g_k = (X_k + u_k - p) . n along
// the unit normal n (pointing towards the body) and a multiplier lambda_k >= 0,
// a force along n. An augmentation pass solves
//   (K0 + sum_active penalty n n^T) u = f0 + sum_k lambda_k n - sum_active penalty g0_k n
// repeatedly (at most 50 solves) until the active set a_k = (lambda_k > penalty g_k)
// settles, then updates lambda_k = max(lambda_k - penalty g_k, 0); passes stop
// once the largest penetration of a node with a positive force is <= tol.
// Pass 0 starts with the nodes touching or behind the plane active, later
// passes with the nodes of positive force.
//
// K0 is assembled once into a kept LinearSystem on the free-dof pattern
// (prescribed rows hold a unit diagonal, their couplings are lifted to the
// right-hand side); every solve only rewrites the values (K0 plus the penalty
// blocks, which lie in the pattern) and refactors with the kept ordering and
// analysis. Only the first dim components of the point and normal are used;
// the normal must have unit length (a zero or non-finite one is refused).
//
// Errors (sentences): thermal strain, "no set '{name}'", "the contact plane
// normal must be non-zero and finite", the element kernel's errors and the
// linear solver's set-up failure. Not reaching tol is no error: the result
// carries `augmentations` and `max_penetration`.
#pragma once

#include "qor_mech/elasticity.hpp"

#include <array>
#include <cstddef>
#include <string>
#include <variant>
#include <vector>

namespace qor_mech::contact {

struct ContactResult {
    std::vector<double> u;            // ndof, of the last linear solve
    std::vector<std::uint32_t> nodes;  // surface nodes, in set order
    std::vector<double> forces;       // multiplier per node after the last update, >= 0
    std::size_t augmentations = 0;
    double max_penetration = 0.0;
    // Statistics of the kept system (not part of the scripting record).
    std::size_t solves = 0;
    std::size_t factorisations = 0;
    std::size_t analyses = 0;
};

std::variant<ContactResult, std::string> solve_rigid_plane_contact(const ElasticityProblem& problem,
                                                                   const std::string& surface,
                                                                   const std::array<double, 3>& point,
                                                                   const std::array<double, 3>& normal,
                                                                   double penalty, double tol,
                                                                   std::size_t max_augmentations);

}  // namespace qor_mech::contact

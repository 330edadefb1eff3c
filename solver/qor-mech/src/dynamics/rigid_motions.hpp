// The rigid-body motions that a problem's supports leave free.
//
// The candidate motions are the translations along x, y (and z) and the
// rotations about axes parallel to x, y, z (one in-plane rotation in 2D)
// through the centroid of the nodes that cells use, rotations scaled by the
// largest bounding-box extent so that all candidates move by about 1. A
// combination c of them is free when it vanishes at every constrained dof:
// the null space of A = (candidates at the constrained dofs), from the
// eigenvectors of A^T A with eigenvalues at most 1e-9 of the largest. Its
// basis is brought to reduced row-echelon form, rotations pivoted first:
// a row whose pivot is the rotation about x is "rotation about x" (its
// translation part only moves the axis), one with a second rotation
// "rotation about an oblique axis"; pure translations likewise. Motions of
// mechanisms inside the mesh (parts held by nothing) are not looked for: unheld_bodies
// finds the separate bodies that no support touches.
//
// `holding_dofs` picks, for k free motions, k free dofs at which the
// motions' values form a nonsingular k x k block (pivoted Gram-Schmidt on
// the rows of the basis, the row of largest remaining norm first, the lower
// dof on ties): holding them removes the motions and nothing else.
// Everything is serial and deterministic.
#pragma once

#include "qor_mesh/mesh.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace qor_mech::dynamics {

struct FreeMotions {
    std::vector<std::vector<double>> basis;  // ndof each, 0 at constrained dofs and unused nodes
    std::vector<std::string> names;          // one per basis vector, translations first
};

FreeMotions free_rigid_motions(const qor_mesh::Mesh& mesh, const std::vector<std::optional<double>>& fixed);

// The same on `points` of which those marked `used` carry the motions, with
// dim displacements per node, or ux, uy, uz, rx, ry, rz (`rotation_dofs`,
// 3D only; a rotation moves them by its angle). `supports` hold the part;
// the basis is 0 at every `constrained` dof, which may add dofs that nothing
// stiffens to the supports.
FreeMotions free_rigid_motions(const std::vector<std::array<double, 3>>& points, const std::vector<char>& used,
                               unsigned dim, bool rotation_dofs, const std::vector<std::optional<double>>& supports,
                               const std::vector<std::optional<double>>& constrained);

std::vector<std::size_t> holding_dofs(const std::vector<std::vector<double>>& basis,
                                      const std::vector<std::optional<double>>& fixed);

// "translation in y, translation in z and rotation about x".
std::string motion_list(const std::vector<std::string>& names);

// "{analysis} needs supports that hold the part: they leave {n} rigid-body
// motions free ({list}); add supports against them" (one motion: "a
// rigid-body motion", "against it").
std::string free_motions_sentence(const std::string& analysis, const std::vector<std::string>& names);

// The bodies of the mesh (cells that share a node are one body) without a constrained dof:
// the lowest node that a cell of each uses, ascending. Empty for a mesh of one body.
std::vector<std::size_t> unheld_bodies(const qor_mesh::Mesh& mesh, const std::vector<std::optional<double>>& fixed);

// "{analysis} needs supports that hold the part: {n} of its {m} separate bodies are held by
// no support (one of them has its node {i} at (x, y, z)); add a support on each body or
// join the bodies" (one: "1 of its {m} separate bodies is"); nothing where every body
// holds a constrained dof.
std::optional<std::string> unheld_bodies_sentence(const std::string& analysis, const qor_mesh::Mesh& mesh,
                                                  const std::vector<std::optional<double>>& fixed);

// free_motions_sentence for an analysis whose supports leave the part free to move, or
// unheld_bodies_sentence where a body of the mesh is held by none; nothing where they hold
// it, or where nothing is prescribed (see unsupported_or).
std::optional<std::string> unheld_part(const std::string& analysis, const qor_mesh::Mesh& mesh,
                                       const std::vector<std::optional<double>>& fixed);

// The static solve's "no displacement constraints" sentence where nothing is prescribed,
// for an analysis to refuse before its first solve: an iterative solve of the singular
// stiffness does not fail, and an incremental run spent its Newton iterations and halved
// steps on it before it blamed the load.
std::optional<std::string> no_constraints(const std::vector<std::optional<double>>& fixed);

// The error of an analysis' first linear solve: where nothing is prescribed, the static
// solve's "no displacement constraints" sentence with the solver's text after it in
// brackets (a pivot failure alone does not say what to change); else the solver's text as
// it is. Supports that leave the part free to move are refused before, by unheld_part.
std::string unsupported_or(const std::vector<std::optional<double>>& fixed, std::string solver_error);

}  // namespace qor_mech::dynamics

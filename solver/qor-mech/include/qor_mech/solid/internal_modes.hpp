// Internal modes of enriched solid elements: the incompatible modes
// 1 - xi_k^2 (Wilson-Taylor, Quad4 and Hex8, one per natural direction) and a
// conforming bubble (Tri6, Quad4, Tet10, Hex8) that vanishes on the element
// boundary. Each mode carries dim internal dofs, one per displacement
// component: internal dof = mode * dim + component, the incompatible modes
// first (dim of them), the bubble last. They are condensed out of the element
// stiffness (stiffness_with_loads) and recovered by `strain` from the
// InternalModes that the caller keeps per cell.
//
// The incompatible-mode gradients are taken with the Jacobian of the element
// centre and scaled by det J(centre) / det J(point), so they integrate to
// zero over any element and the constant-strain patch test holds on distorted
// cells. The bubble gradient uses the point's own Jacobian.
#pragma once

#include "qor_mech/element/eval_point.hpp"
#include "qor_mech/small_matrix.hpp"
#include "qor_mech/types.hpp"
#include "qor_mesh/cell_type.hpp"

#include <cstddef>
#include <vector>

namespace qor_mech::solid {

// Condensation data of one cell, owned by the caller.
//   alpha = load_offset - coupling * u   (internal amplitudes of a solved cell)
// A solved cell may keep its amplitudes alone: a coupling without rows, and
// load_offset holding alpha itself.
struct InternalModes {
    SmallMatrix coupling;              // n_a x n_dof: K_aa^-1 K_au
    std::vector<double> load_offset;   // n_a: K_aa^-1 f_a, zeros without loads
    bool incompatible_modes = false;   // incompatible modes active
    bool bubble = false;               // bubble active
};

// Whether each enrichment acts on a cell type with the given switches.
bool incompatible_modes_active(qor_mesh::CellType type, bool incompatible_modes);
bool bubble_active(qor_mesh::CellType type, bool bubble);

// Number of internal dofs: (incompatible ? dim^2 : 0) + (bubble ? dim : 0),
// with the flags as active.
std::size_t internal_dof_count(unsigned dim, bool incompatible_active, bool bubble_active);

struct BubbleValue {
    double value = 0.0;
    Vec3 gradient{};  // natural gradient (db/dxi, db/deta, db/dzeta)
};

// Bubble of Tri6 (27 l0 xi eta), Quad4, Tet10 (256 l0 xi eta zeta) and Hex8
// (products of 1 - s^2); 1 at the reference centre, 0 on the boundary.
// Other types: qor::InternalError "bubble: {type} has no bubble enrichment".
BubbleValue bubble(qor_mesh::CellType type, const Vec3& xi);

struct InternalMatrix {
    Matrix g;                   // strain rows x n_a
    double bubble_value = 0.0;  // b at the point, 0 without the bubble
};

// Strain of the internal modes at a point: G = b_matrix of the mode gradients.
// ep: the evaluation at the point xi; ep0: the evaluation at the natural
// point (0, 0, 0), required with incompatible modes (else qor::InternalError
// "centre evaluation for incompatible modes"), may be null otherwise.
InternalMatrix internal_matrix(qor_mesh::CellType type, const element::EvalPoint& ep,
                               const element::EvalPoint* ep0, const Vec3& xi, unsigned dim,
                               bool incompatible_modes, bool bubble);

}  // namespace qor_mech::solid

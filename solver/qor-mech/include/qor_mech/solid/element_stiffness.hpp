// Element stiffness with its load vector, and the strain at a point, for
// continuum cells (plane models with dim 2, solids with dim 3).
//
//   K = sum_points w |J| t B^T D B,   loads = sum_points w |J| t B^T D e0
//
// with the default Gauss rule of the type. dofs are node-major
// (node * dim + component); strains use engineering shears in the order
// xx, yy, xy (2D) or xx, yy, zz, yz, xz, xy (3D). t is the thickness factor
// (the thickness for plane models, 1 in 3D); D arrives already for the
// model. With incompatible modes (Quad4, Hex8) or the bubble (Tri6, Quad4,
// Tet10, Hex8) switched on, the internal modes are integrated with the nodal
// dofs (the bubble with a raised rule: 16, 9, 125, 27 points) and condensed:
//
//   K = K_uu - K_ua K_aa^-1 K_au,  loads = f_u - K_ua K_aa^-1 f_a
//
// and `internal` keeps what `strain` needs to recover their amplitudes.
// Switches are ignored for the other types.
//
// Errors: Prism6 and Pyramid5 as in `element::shape`; the non-positive
// Jacobian error of `element::eval_cell`; "singular internal-mode matrix"
// when D or the element gives an internal mode no stiffness (all
// qor::UserError). Broken preconditions (node count, D size) are
// qor::InternalError. Pure functions: cells may be computed concurrently; the
// load functions are shared read-only and may be called from several threads.
#pragma once

#include "qor_mech/element/eval_point.hpp"
#include "qor_mech/element/gauss_rule.hpp"
#include "qor_mech/small_matrix.hpp"
#include "qor_mech/solid/internal_modes.hpp"
#include "qor_mech/types.hpp"
#include "qor_mesh/cell_type.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace qor_mech::solid {

// Optional load functions of one element call, only read during the call.
struct ElementLoads {
    // Initial (thermal) strain at an integration point, in the strain order.
    std::function<std::vector<double>(const element::EvalPoint&)> initial_strain;
    // Body force per unit volume at a physical position; used only for the
    // bubble dofs (the nodal share is the caller's).
    std::function<Vec3(const Vec3&)> body_force;
};

struct ElementStiffness {
    Matrix stiffness;                       // n_dof x n_dof, symmetric
    std::vector<double> loads;              // n_dof values, empty without load functions
    std::optional<InternalModes> internal;  // present when internal modes were condensed
};

// d: v rows of at least strain_size(dim) entries, v >= strain_size(dim).
ElementStiffness stiffness_with_loads(qor_mesh::CellType type, std::span<const Vec3> nodes, unsigned dim,
                                      const Matrix& d, std::size_t v, double t, bool incompatible_modes,
                                      bool bubble, const ElementLoads& loads = {});

// What stiffness_into keeps from cell to cell on one thread: the type's rule
// with its natural shape derivatives, and the buffers of the products.
struct KernelWork {
    bool ready = false;
    qor_mesh::CellType type{};
    element::Rule rule;
    std::vector<std::vector<Vec3>> derivatives;  // per rule point, per node
    std::vector<Vec3> gradients;
    std::vector<double> db, k_up;
    std::vector<double> fg;             // per rule point, f times the gradients
    std::vector<Vec3> point_gradients;  // per rule point, per node
    // A hex8's or tet10's natural derivatives four points at a time
    // (pattern::map_points_hex8, map_points_tet10), and each point's det J.
    std::vector<double> natural_lanes, point_dets;
};

// The stiffness of stiffness_with_loads for a cell without loads and without
// active internal modes (the caller checks the switches), written into k
// (n_dof x n_dof): the same numbers bit for bit, without allocating once the
// workspace has served a cell of the type. Same errors. Hex8 and tet10
// solids (the kernel of stiffness_with_loads for them too) sum the products
// of the shape gradients over the points, M_(a x)(b y) = sum_p w |J| t
// grad_x N_a grad_y N_b, and contract them with D once,
//   K_(a i)(b j) = sum_xy D[s_i(x)][s_j(y)] M_(a x)(b y)
// (s_c(g) the strain row where component c meets gradient component g), by
// fused multiply-adds, on and above the diagonal, mirrored below: B^T D B
// to round-off for any D constant over the cell, in a third of the
// operations. Other cells sum B^T (D B) point by point.
void stiffness_into(qor_mesh::CellType type, std::span<const Vec3> nodes, unsigned dim, const Matrix& d,
                    std::size_t v, double t, KernelWork& work, SmallMatrix& k);

// What condensed_into keeps from cell to cell on one thread.
struct CondensedWork {
    KernelWork plain;                     // the rule, its shape derivatives, the K_uu buffers
    std::vector<Vec3> centre_derivatives;  // natural shape derivatives at the centre
};

// The stiffness and internal modes of stiffness_with_loads for a Quad4 (dim
// 2) or Hex8 (dim 3) cell with incompatible modes active, no bubble and no
// loads (the path stiffness_with_loads itself takes for such a cell): K into
// k (n_dof x n_dof) and, when modes is given, the modes into it (their
// buffers reused), allocating nothing else once the workspace has served a
// cell of the type. Same errors.
void condensed_into(qor_mesh::CellType type, std::span<const Vec3> nodes, unsigned dim, const Matrix& d,
                    std::size_t v, double t, CondensedWork& work, SmallMatrix& k, InternalModes* modes);

// The internal amplitudes alpha = load_offset - coupling u (dim^2 values) of
// such a cell under the element displacements u, with the coupling of
// condensed_into computed again (the same numbers): what strain recovers,
// without keeping the coupling of every cell.
void condensed_amplitudes(qor_mesh::CellType type, std::span<const Vec3> nodes, unsigned dim, const Matrix& d,
                          std::size_t v, double t, CondensedWork& work, std::span<const double> u,
                          std::span<double> alpha);

// Whether the hex8 cells of stiffness_into, condensed_into and
// condensed_amplitudes, and the tet10 cells of stiffness_into, take the
// kernels built for AVX2 and FMA (the same bits as the portable ones); `on`
// switches them, on only where the processor has both.
bool hex8_avx2(std::optional<bool> on = std::nullopt);

struct StrainAtPoint {
    std::vector<double> strain;  // 3 or 6 components
    element::EvalPoint point;    // the evaluation at the natural point
};

// eps = B u (+ G alpha with the cell's internal modes) at the natural point xi.
StrainAtPoint strain(qor_mesh::CellType type, std::span<const Vec3> nodes, unsigned dim,
                     std::span<const double> u, const Vec3& xi, const InternalModes* internal = nullptr);
// strain at each natural point of xis, the cell's amplitudes and its centre
// evaluated once (the same numbers).
std::vector<StrainAtPoint> strains(qor_mesh::CellType type, std::span<const Vec3> nodes, unsigned dim,
                                   std::span<const double> u, std::span<const Vec3> xis,
                                   const InternalModes* internal = nullptr);

// The natural derivatives of a cell type's shape functions at natural points,
// evaluated once for every cell of that type: at() gives strain's strain at
// point p of a cell without internal modes (the same numbers and errors),
// gradients and eps buffers the caller reuses from cell to cell.
class PointStrains {
public:
    PointStrains(qor_mesh::CellType type, std::span<const Vec3> xis);
    std::size_t size() const { return derivatives_.size(); }
    void at(std::span<const Vec3> nodes, unsigned dim, std::span<const double> u, std::size_t p,
            std::vector<Vec3>& gradients, std::vector<double>& eps) const;

private:
    qor_mesh::CellType type_;
    std::vector<std::vector<Vec3>> derivatives_;
};

}  // namespace qor_mech::solid

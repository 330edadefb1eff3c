// qor_mech::structural::Structure: beams and shells on a fixed list of nodes
// with six unknowns each (ux, uy, uz, rx, ry, rz; unknown 6 node + dof).
//
// Static solution and modal analysis assemble one sparse symmetric matrix in
// which prescribed unknowns (the supports, plus every unknown that no element
// stiffens, fixed at 0) become unit diagonal rows, and solve it with the SPD
// solver of the settings. Each call recomputes frames, matrices and pattern
// and keeps nothing; the model is only read. Failures are message strings.
// Modal analysis returns the rigid-body motions that the supports leave free
// (dynamics/rigid_motions.hpp, rotations moving the rotation unknowns too)
// first, at zero frequency, then the elastic modes, as the solid modal
// analysis does (a shell's drilling stiffness, on the rotation alone, makes
// its free rotations about the normal only nearly stress-free).
// Worker threads may run inside the solver; long loops poll for interrupts
// on a thread that armed polling.
#pragma once

#include "qor_linalg/csr_matrix.hpp"
#include "qor_mech/spd_solver.hpp"
#include "qor_mech/structural/frame_elements.hpp"

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qor_mech::structural {

// Section forces in local axes: (N, Vy, Vz, T, My, Mz) at n1, then at n2;
// N positive in tension at both ends.
using BeamForces = std::array<double, 12>;

struct ShellResult {
    std::optional<composite::LaminateResponse> laminate;
    std::array<double, 3> n{};  // Nx, Ny, Nxy per unit length, element axes
    std::array<double, 3> m{};  // Mx, My, Mxy
    double vm_top = 0.0;
    double vm_bottom = 0.0;
};

struct StructSolution {
    std::vector<double> u;
    std::vector<double> reactions;
    std::vector<BeamForces> beam_forces;
    std::vector<ShellResult> shells;
};

struct StructModes {
    std::vector<double> frequency_hz;
    std::vector<std::vector<double>> shapes;
    bool converged = false;
};

struct ElementEntry {
    std::vector<std::size_t> dofs;
    Matrix matrix;  // model axes
};

class Structure {
public:
    explicit Structure(std::vector<Vec3> coords);

    SolverSettings solver;
    std::vector<Vec3> coords;
    std::vector<Beam> beams;
    std::vector<Shell> shells;
    std::vector<std::optional<double>> fixed;
    std::vector<double> loads;
    Vec3 gravity{0.0, 0.0, 0.0};

    std::variant<std::vector<ElementEntry>, std::string> element_matrices(bool mass) const;
    std::vector<std::optional<double>> constraints(const std::vector<ElementEntry>& stiffness) const;
    qor_linalg::CsrMatrix pattern(const std::function<bool(std::size_t)>& constrained) const;
    qor_linalg::CsrMatrix assemble(const std::vector<ElementEntry>& entries,
                                   const std::vector<std::optional<double>>& constraints,
                                   std::vector<double>* rhs) const;
    std::variant<StructSolution, std::string> solve() const;
    std::variant<StructModes, std::string> modal(std::size_t p) const;
    std::variant<std::vector<ShellResult>, std::string> shell_results(const std::vector<double>& u) const;
};

}  // namespace qor_mech::structural

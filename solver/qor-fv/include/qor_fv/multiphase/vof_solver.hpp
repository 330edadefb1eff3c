// qor_fv::multiphase::VofSolver: two immiscible incompressible fluids on one
// finite-volume mesh under gravity, the interface captured by the volume
// fraction alpha of the first fluid.
//
//   d alpha/dt + div(alpha u) = 0                       (explicit, HRIC faces)
//   d(rho u)/dt + div(m u) = div(mu grad u) - grad p + rho g,  div u = 0
//   rho = alpha rho1 + (1 - alpha) rho2,  mu = alpha mu1 + (1 - alpha) mu2
//
// One step: advect alpha with the previous face fluxes, clip it to [0, 1]
// (the clipped volume is booked), predict the velocity without pressure and
// gravity (BiCGStab + block ILU(0)), project the face fluxes onto a
// divergence-free field with one equation for p_rgh = p - rho g.(x - x0)
// (CG + the aggregation multigrid of solver::PressureMultigrid, kept between
// steps), and rebuild the cell velocities from the flux change by least
// squares. Balanced forces: gravity reaches a face as -(g.(x_f - x0)) times
// the density difference across it, with the coefficient of the p_rgh
// difference, so a fluid at rest stays at rest on any mesh; the predicted
// velocity reaches a face density-weighted (the face's momentum over its mass).
// `pressure` holds p, the hydrostatic part included. A step
// whose linear solve fails changes nothing: alpha and the clipped volume are
// restored. No surface tension, no turbulence.
//
// The solver owns its mesh and fields; one caller at a time.
#pragma once

#include "qor_fv/mesh/fv_mesh.hpp"
#include "qor_fv/solver/pressure_multigrid.hpp"
#include "qor_fv/vec3.hpp"

#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace qor_fv::multiphase {

using mesh::FvMesh;

struct VofBc {
    enum class Kind { Wall, Slip, Pressure };
    Kind kind = Kind::Wall;
    double p = 0.0;         // pressure patches: fixed pressure, Pa
    double alpha_in = 0.0;  // pressure patches: volume fraction of inflow
};

struct PhaseProperties {
    double density1 = 1.0, viscosity1 = 0.0, density2 = 1.0, viscosity2 = 0.0;
};

class VofSolver {
public:
    FvMesh mesh;
    std::vector<VofBc> bcs;
    std::vector<double> alpha;
    std::vector<Vec3> velocity;
    std::vector<double> pressure;
    std::vector<double> flux;
    double density1 = 1.0, viscosity1 = 0.0, density2 = 1.0, viscosity2 = 0.0;
    Vec3 gravity{0, 0, 0};
    double time = 0.0;
    double max_courant = 0.25;
    double max_dt = 1.7976931348623157e308;
    double clipped_volume = 0.0;

    static std::variant<VofSolver, std::string> build(FvMesh mesh, const PhaseProperties& props, const Vec3& gravity,
                                                      const std::map<std::string, VofBc>& bcs);

    double stable_dt() const;
    // One time step; the largest relative continuity imbalance, or the error sentence.
    std::variant<double, std::string> step(double dt);
    double volume_of_first() const;

    double rho(double a) const { return a * density1 + (1 - a) * density2; }
    double mu(double a) const { return a * viscosity1 + (1 - a) * viscosity2; }

private:
    VofSolver() = default;
    // The pressure multigrid kept from one step to the next (the pattern does not change); a
    // copy of the solver takes a copy of it.
    solver::MultigridSlot pressure_multigrid_;

    // The one pattern of the momentum and pressure matrices (a diagonal for every cell, both
    // couplings of every internal face, columns ascending) and each entry's place in it, made
    // at the first step of the mesh. A step writes its values in place, each entry summed in
    // the order of its terms, as a sum of triplets would (the same bits).
    struct MatrixSlots : mesh::CellCoupling {
        std::uint64_t n_cells = 0, n_internal = 0;
        qor_linalg::CsrMatrix matrix;
    };
    MatrixSlots slots_;
    MatrixSlots& matrix_slots();
};

}  // namespace qor_fv::multiphase

// qor_fv::compressible::CompressibleSolver: density-based solver of the
// compressible Euler and Navier-Stokes equations of a calorically perfect gas.
//
//   dU/dt + div F(U) = div Fv(U, grad U),  U = (rho, rho u, rho v, rho w, E)
//
// Cell-centred finite volumes: HLLC fluxes (Roe-averaged Einfeldt wave
// speeds) of face states reconstructed linearly from least-squares gradients
// of the primitive variables with Venkatakrishnan's limiter; viscous stress
// (Stokes hypothesis) and Fourier conduction with a constant Prandtl number
// when the viscosity is positive; three-stage SSP Runge-Kutta steps with one
// global time step up to an end time, or local time steps towards a steady
// state. Patch conditions impose ghost states across boundary faces.
//
// The solver owns its mesh and state. One caller at a time; everything runs on
// the calling thread.
#pragma once

#include "qor_fv/mesh/fv_mesh.hpp"
#include "qor_fv/vec3.hpp"

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qor_fv::compressible {

using mesh::FvMesh;

// (rho, u, v, w, p)
using PrimitiveState = std::array<double, 5>;
// (rho, rho u, rho v, rho w, E)
using ConservativeState = std::array<double, 5>;

struct Gas {
    double gamma = 1.4;
    double gas_constant = 287.05;
    double viscosity = 0.0;
    double prandtl = 0.72;
};

struct SupersonicInlet {
    PrimitiveState state{};
};
struct Farfield {
    PrimitiveState state{};
};
struct Inlet {
    Vec3 velocity{0, 0, 0};
    double temperature = 0.0;
};
struct Outlet {
    double pressure = 0.0;
};
struct Extrapolate {};
struct SlipWall {};
struct Wall {
    Vec3 velocity{0, 0, 0};
    std::optional<double> temperature;  // absent: adiabatic
};

using CompressibleBc = std::variant<SupersonicInlet, Farfield, Inlet, Outlet, Extrapolate, SlipWall, Wall>;

// HLLC flux per unit area of the states W_L | W_R across the unit normal n (left to right).
std::array<double, 5> hllc(double gamma, const PrimitiveState& wl, const PrimitiveState& wr, const Vec3& n);

class CompressibleSolver {
public:
    FvMesh mesh;
    std::vector<CompressibleBc> conditions;
    std::vector<ConservativeState> state;
    std::vector<double> residual_history;
    double gamma = 1.4, gas_constant = 287.05, viscosity = 0.0, prandtl = 0.72;
    double time = 0.0;
    double cfl = 0.8;
    double limiter_k = 5.0;
    bool second_order = true;

    static std::variant<CompressibleSolver, std::string> build(FvMesh mesh, const Gas& gas,
                                                               std::map<std::string, CompressibleBc> conditions,
                                                               const PrimitiveState& initial);

    ConservativeState to_conservative(const PrimitiveState& w) const;
    PrimitiveState to_primitive(const ConservativeState& u) const;

    // The state outside the domain across boundary face f for the inside state wi.
    PrimitiveState ghost(std::uint64_t f, const PrimitiveState& wi) const;

    std::vector<PrimitiveState> primitives() const;
    std::vector<double> density() const;
    std::vector<double> pressure() const;
    std::vector<Vec3> velocity() const;
    std::vector<double> temperature() const;
    std::vector<double> mach() const;

    // Net flux out of every cell (times the face areas) and the local time steps.
    std::pair<std::vector<ConservativeState>, std::vector<double>> residual(
        const std::vector<ConservativeState>& u) const;

    // One SSP-RK3 step (global dt, or local time steps without); returns the
    // RMS density residual of the start state.
    double rk3(std::optional<double> dt);
    // Steps to t_end; the number of steps or the positivity error.
    std::variant<std::uint64_t, std::string> advance_to(double t_end, const std::function<bool(double)>& go_on);
    std::variant<double, std::string> steady_iteration();
    std::optional<std::string> check() const;
    std::optional<Vec3> patch_force(const std::string& name) const;

private:
    CompressibleSolver() = default;

    // Lists of one residual evaluation and one step, kept between calls so
    // that a step does not allocate (and fault in) fresh memory.
    struct Workspace {
        std::vector<PrimitiveState> w, ghosts, lo, hi;
        std::array<mesh::Gradient, 5> grad;
        std::vector<Vec3> scratch;
        std::vector<double> values, boundary;
        std::vector<std::array<double, 5>> phi, face_flux;
        std::vector<double> face_lambda, face_inflow, face_nu;
        std::vector<ConservativeState> u0, u1, u2;
        std::vector<double> step;
    };
    mutable Workspace ws_;
};

}  // namespace qor_fv::compressible

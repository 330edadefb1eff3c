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
// A residual evaluation is three loops over the mesh: per cell the gradients,
// the limiter and the reconstructed state at each of its faces (a cell with
// no step to limit skips the limiter's divisions); per face the flux (internal
// faces four at a time, one per lane of a vector, with the same bits as one at
// a time); per cell the sum of its faces' fluxes and its time step. The cell
// and face kernels are built twice, for the baseline processor and for AVX2
// without fused multiply-add, and the processor picks: the same bits either
// way. A Runge-Kutta stage ends inside the last loop (the stage update and the
// primitive and ghost states of the new cell state, the last stage's being the
// next step's start), only the first stage computes time steps, and a
// time-accurate step takes its global time step from its first stage's
// residual. The geometry these loops
// read (least-squares weights, face offsets, unit normals, the patch of every
// boundary face) is derived from the mesh once, on the first evaluation. Slip
// walls take the HLLC flux of the mirrored state in closed form, and the Riemann
// problem of a no-slip wall has the face state's density on both sides (no mass
// crosses a wall at a fixed temperature, whose ghost keeps its own density for the
// gradients and the viscous flux); a 2D flow
// without z velocity leaves w out of the gradient and limiter loops.
//
// The solver owns its mesh and state. One caller at a time. The loops run on
// the team of qor_fv/parallel.hpp in chunks that depend on the mesh's size
// only, every entry written by one thread: the results have the same bits for
// any number of workers.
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

// Whether the residual runs its kernels built for AVX2 (on processors that have it; the other
// build gives the same bits). `on` switches them (true only takes effect where the processor
// has AVX2), for comparisons of the two builds; set it while no solver steps.
bool avx2_kernels(std::optional<bool> on = std::nullopt);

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
    PrimitiveState to_primitive(const ConservativeState& u) const {
        const double rho = u[0], inv_rho = 1.0 / rho, vx = u[1] * inv_rho, vy = u[2] * inv_rho, vz = u[3] * inv_rho;
        return {rho, vx, vy, vz, (gamma - 1) * (u[4] - 0.5 * rho * (vx * vx + vy * vy + vz * vz))};
    }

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
    // Steps to t_end; the number of steps or the positivity error. go_on receives the time after
    // every step and leaves the state alone.
    std::variant<std::uint64_t, std::string> advance_to(double t_end, const std::function<bool(double)>& go_on);
    std::variant<double, std::string> steady_iteration();
    std::optional<std::string> check() const;
    std::optional<Vec3> patch_force(const std::string& name) const;

private:
    CompressibleSolver() = default;

    // Geometry of the residual's loops, derived from the mesh (and limiter_k) on first use.
    // Entries ptr[c] .. ptr[c + 1] are cell c's faces as cell_faces lists them.
    struct Geometry {
        std::uint64_t n_cells = 0, n_faces = 0;
        double limiter_k = 0;
        std::vector<std::size_t> ptr;
        // The value across the face: a cell, or n_cells + the boundary face's index.
        std::vector<std::uint64_t> other, face;
        // Per entry, dim values each (2 or 3): the least-squares weight of the entry
        // (M^-1 d / |d|^2, times the face's count in the gradient), then the face centre's
        // offset from the (shifted) cell centre.
        std::vector<double> lsq;
        // Bit 0: the cell owns the face; bit 1: it is its neighbour (0 on a second listing).
        std::vector<unsigned char> role;
        // (limiter_k h_c / L)^3 per cell.
        std::vector<double> eps_scale;
        // Per face the unit normal and the entries of its owner and neighbour sides.
        std::vector<Vec3> normal;
        std::vector<std::size_t> owner_entry, neighbour_entry;
        // Per boundary face the index of its patch (and condition).
        std::vector<std::uint32_t> patch;
    };
    const Geometry& geometry() const;

    // Lists of the residual loops and one step, kept between calls so that a step does not
    // allocate (and fault in) fresh memory.
    // A face's spectral terms of the local time steps.
    struct FaceSpectral {
        double lambda, inflow, nu;
    };
    struct Workspace {
        Geometry geo;
        std::vector<PrimitiveState> w, ghosts, face_states;
        std::vector<double> t_cell, t_ghost;
        std::vector<std::array<Vec3, 4>> grad_vt;  // unlimited gradients of u, v, w, T (viscous)
        std::vector<std::array<double, 5>> face_flux;  // times the area
        std::vector<FaceSpectral> face_spectral;
        std::vector<ConservativeState> u0, u1, r0;
        std::vector<double> step, chunk_values;
        std::vector<std::uint64_t> chunk_bad;
        // Per chunk of cells: whether a cell or one of its ghost states has a z velocity.
        std::vector<unsigned char> z_velocity;
        // The first cell of the last step's new state that fails the positivity check
        // (n_cells: none).
        std::uint64_t first_bad = 0;
    };
    mutable Workspace ws_;

    // Whether a state has a finite positive density and pressure and finite velocities.
    bool physical(const ConservativeState& u) const;
    static bool physical_primitive(const PrimitiveState& w);
    std::string positivity_error(std::uint64_t c) const;
    // Primitive states of u and the ghost states (and temperatures when viscous) into ws_.
    void prepare(const std::vector<ConservativeState>& u) const;
    // The primitive and ghost states of cell c from its new conservative state u.
    void renew(std::size_t c, const ConservativeState& u) const;
    // A 2D flow without z velocity in ws_.w and ws_.ghosts (renew flags it per chunk).
    bool planar() const;
    // The gradients, limiter and face states, then the face fluxes (and with `spectral` their
    // spectral terms), of ws_.w and ws_.ghosts.
    void fluxes(bool spectral) const;
    // Net flux out of cell c and, with TimeStep, its local time step into *dt, from the face
    // fluxes.
    template <bool TimeStep>
    void gather(std::size_t c, ConservativeState& res, double* dt) const;
    // One SSP-RK3 step with local time steps, the time step `value` (fixed) or the least local
    // time step of the start state and `value` (global; dt_used receives it). Returns the RMS
    // density residual of the start state. The last stage leaves the primitive and ghost states
    // of the new state in ws_; `renewed` says that they are those of the start state (the
    // previous step of advance_to), which is then not converted again.
    enum class StepKind { local, fixed, global };
    double step(StepKind kind, double value, double& dt_used, bool renewed = false);
};

}  // namespace qor_fv::compressible

// qor_fv::solver::FvSolver: pressure-based incompressible flow of a Newtonian
// fluid of constant density on an FvMesh, SIMPLE or SIMPLEC.
//
//   momentum   div(F u) - div(mu_eff grad u) = -grad p + f      (per component)
//   continuity sum over faces of the mass flux = 0
//
// Cell-centred, collocated: face mass fluxes by Rhie-Chow interpolation; one
// outer iteration (iterate) runs its stages in this order: assemble_momentum,
// solve_momentum (each velocity component by BiCGStab + block ILU(0), in residual
// form), face_fluxes, pressure_equation (CG + aggregation multigrid, with optional
// non-orthogonal correctors), corrections of fluxes, velocity and pressure, scalars
// (energy, turbulence), residuals (in time steps the face fluxes keep their old
// levels and last iterate in the interpolation, and relaxed steady runs their last iterate,
// so that the converged fluxes depend neither on the relaxation nor on the algorithm). A
// buoyant flow solves its energy equation first. Convection: implicit upwind plus a deferred
// correction to linear-upwind or central, in steady runs in the bounded form; diffusion:
// over-relaxed orthogonal part implicit, the non-orthogonal rest explicit. Closed domains
// pin the pressure level by removing its mean.
//
// The solver owns its mesh and every field for its whole life; fields persist
// between iterations and runs. Not thread-safe: one caller at a time. Inside a
// call the face and cell loops and the linear solves run on the worker team of
// qor_fv/parallel.hpp, in fixed chunks: the results are the same bits for any
// worker count. The momentum and scalar solves are BiCGStab with a block ILU(0)
// of fixed blocks (solver/block_krylov.hpp).
#pragma once

#include "qor_fv/mesh/fv_mesh.hpp"
#include "qor_fv/solver/pressure_multigrid.hpp"
#include "qor_fv/turbulence/sst_state.hpp"
#include "qor_fv/vec3.hpp"
#include "qor_linalg/csr_matrix.hpp"

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qor_fv::solver {

using mesh::FvMesh;
struct BlockIluCache;

enum class Scheme { Upwind, Central, LinearUpwind };
enum class Algorithm { Simple, Simplec };

struct FlowSettings {
    Scheme scheme = Scheme::LinearUpwind;
    Algorithm algorithm = Algorithm::Simplec;
    // Velocity relaxation of steady runs. Set: that value throughout. Unset (the default):
    // SIMPLE's 0.8; for SIMPLEC an adaptive one (FvSolver::steady_alpha_u) from
    // kAdaptiveAlphaStart, and kTurbulentAlpha throughout a turbulent run.
    // The consistent form needs little: the 128 x 128 cavity at Re 100 settles in 2578 outer
    // iterations at 0.8, 1148 at 0.9, 539 at 0.95 and 325 at 0.97, but a viscous channel
    // (3 x 1, Re 100) converges in 111 at 0.9, 159 at 0.93 and 223 at 0.95: no fixed value
    // suits both.
    std::optional<double> alpha_u;
    // Velocity relaxation inside time steps: the time term already makes the momentum
    // equations diagonally dominant, and under-relaxing them as in a steady run leaves the
    // steps unconverged within their outer iterations (the flow lags the time steps).
    double alpha_u_transient = 1.0;
    // Time steps after the first start their outer iterations from the velocity, pressure and
    // face fluxes of the last two levels extrapolated linearly to the new time (else from the
    // last level). The converged step is the same to within the tolerance; it is reached in
    // fewer outer iterations.
    bool extrapolated_start = true;
    double alpha_p = 1.0;
    double alpha_t = 0.9;
    double tol = 1e-6;
    std::uint64_t max_iter = 5000;
    bool energy = false;
    Vec3 gravity{0, 0, 0};
    Vec3 body_force{0, 0, 0};
    double reference_velocity = 0.0;
    std::optional<std::uint64_t> non_orthogonal_correctors;
    bool wall_functions = false;
};

// Velocity inlet: a constant vector or a function of the face centre.
using VelocityBc = std::variant<Vec3, std::function<Vec3(const Vec3&)>>;

struct Wall {
    Vec3 velocity{0, 0, 0};
};
struct Inlet {
    VelocityBc velocity = Vec3{0, 0, 0};
};
struct Outlet {
    double pressure = 0.0;
};
struct Symmetry {};

struct FixedTemperature {
    double value = 0.0;
};
struct HeatFlux {
    double value = 0.0;  // W/m^2 into the fluid
};
using ThermalBc = std::variant<std::monostate, FixedTemperature, HeatFlux>;

struct PatchBc {
    std::variant<Wall, Inlet, Outlet, Symmetry> kind = Wall{};
    ThermalBc thermal;
    double turbulence_intensity = 0.05;
    double viscosity_ratio = 10.0;

    bool is_wall() const { return std::holds_alternative<Wall>(kind); }
    bool is_inlet() const { return std::holds_alternative<Inlet>(kind); }
    bool is_outlet() const { return std::holds_alternative<Outlet>(kind); }
    bool is_symmetry() const { return std::holds_alternative<Symmetry>(kind); }
};

// Condition of one boundary face for one transported scalar.
struct FaceBc {
    enum class Kind { FixedValue, ZeroGradient, FixedFlux, Slip };
    Kind kind = Kind::ZeroGradient;
    double value = 0.0;  // fixed value, or flux per unit area into the cell
    Vec3 normal{0, 0, 0};  // slip
    unsigned component = 0;  // slip

    static FaceBc fixed_value(double v) { return {Kind::FixedValue, v, {0, 0, 0}, 0}; }
    static FaceBc zero_gradient() { return {Kind::ZeroGradient, 0.0, {0, 0, 0}, 0}; }
    static FaceBc fixed_flux(double q) { return {Kind::FixedFlux, q, {0, 0, 0}, 0}; }
    static FaceBc slip(const Vec3& n, unsigned k) { return {Kind::Slip, 0.0, n, k}; }
};

// A conducting solid region: all three properties must be positive.
struct Solid {
    double conductivity = 0.0;   // W/(m K)
    double density = 0.0;        // kg/m^3
    double specific_heat = 0.0;  // J/(kg K)
};

// Pressure and viscous force on a patch, N (N/m in 2D).
struct PatchForce {
    Vec3 pressure{0, 0, 0};
    Vec3 viscous{0, 0, 0};
};

struct Residuals {
    std::uint64_t iteration = 0;
    double continuity = 0.0;
    double momentum = 0.0;
    double energy = 0.0;
    // The larger of the k and omega residuals (FvSolver::sst_step), 0 without the turbulence model.
    double turbulence = 0.0;
    double alpha_u = 0.0;  // velocity relaxation the iteration ran with
    // The momentum residual against the size of the equations' own terms at the iterate,
    // sum |b - A u| / sum (|A u| + |b|) over the components (A and b unrelaxed): 1 for a flow
    // at rest, whatever the scales (see kBalanceTolerance).
    double momentum_balance = 0.0;

    // "iter {:6}  continuity {:.3e}  momentum {:.3e}  energy {:.3e}"
    std::string display() const;
};

struct TimeScheme {
    bool transient = false;
    double a0 = 1.0, a1 = 1.0, a2 = 0.0, dt = 1.0;
};

struct Fluid {
    double density = 1.0;
    double viscosity = 1.0;
    double conductivity = 0.0;
    double specific_heat = 1.0;
    double expansion = 0.0;
    double reference_temperature = 0.0;
};

// The linear system of one transport equation and what the outer iteration
// needs of it.
struct Assembled {
    qor_linalg::CsrMatrix a;
    std::vector<double> b;
    std::vector<double> relaxed_diagonal;
    std::vector<double> neighbour_sum;
    // Sum over the cells of |b - A phi| and of |A phi| + |b|, A and b unrelaxed, at the phi assembled.
    double residual = 0.0, residual_scale = 0.0;
    // Set by an assembly given AssemblyInput::like whose matrix equals like's: `a` then holds
    // nothing, and the system's matrix is like->a.
    bool same_matrix = false;
};

// The part of an assembly that does not depend on phi, the source or the boundary conditions:
// the internal faces' off-diagonal matrix values and, per cell, the initial diagonal plus the
// internal faces' diagonal and neighbour coefficients. Assemblies with the same mass fluxes,
// gamma and initial diagonal (the velocity components of one outer iteration) share it.
// The matrix values are not copied: `values` refers to those of the assembly that filled the
// share (its Assembled::a, which must stay as that assembly left it, in the same storage, while
// the share is read), whose diagonal entries are the relaxed diagonal plus diagonal_entry (the
// faces' part of them, 0 but for a face between a cell and itself).
struct AssemblyShare {
    bool filled = false;
    const double* values = nullptr;
    std::vector<double> diagonal_entry, diagonal, neighbour_sum;
};

struct AssemblyInput {
    const std::vector<double>* phi = nullptr;
    const std::vector<double>* old = nullptr;   // transient only
    const std::vector<double>* old2 = nullptr;  // transient only
    const std::vector<double>* capacity = nullptr;
    double rho = 1.0;
    double alpha = 1.0;
    // In a time step, relax against the cell's time term a0 a_c rho V / dt instead of the
    // whole diagonal: the diagonal gains (1/alpha - 1) a0 m_c, so each solve cuts the error of
    // a linear equation by at least 1 - alpha however large the step's diffusion number.
    bool relax_time_term = false;
    // The bounded form of convection (the cell's net mass outflow off the diagonal) in a time
    // step too, as in steady assemblies.
    bool bounded_in_time = false;
    // When given (n_boundary entries, nonzero on outlets and inlets): the convection scheme's
    // correction left out on the faces whose upwind cell takes inflow through one of these
    // faces. That inflow comes at the cell's own value, so nothing holds the cell to its
    // upstream values: with linear upwind a cell with backflow at an outlet sends out less
    // than its value and heats or cools itself without bound (so does an inlet of no given
    // temperature, whose inflow comes at the cell's value too). Walls are not among them: a
    // moving wall's flux is zero only to rounding, and its cells would lose the scheme.
    const std::vector<char>* upwind_after_backflow = nullptr;
    // Steady only, per cell when given: the least relaxed diagonal (see kDiagonalFloor).
    const std::vector<double>* diagonal_floor = nullptr;
    // When given (n_cells entries): each cell's diagonal before the relaxation (the time term
    // included) is added to its entry, so that the components of an iteration sum theirs.
    double* diagonal_sum = nullptr;
    const double* gamma = nullptr;  // per face
    const std::vector<FaceBc>* bcs = nullptr;    // per boundary face
    const double* source = nullptr;  // per cell
    // When given, per cell: the size of the terms that cancelled in `source` (|f| V + |grad p| V
    // less |f - grad p| V), counted in the row's terms' size (Assembled::residual_scale): a fluid
    // at rest under a body force, its pressure holding it, has terms of that size and a residual
    // of round-off.
    const double* cancelled = nullptr;
    // When above 0, `cancelled` times this is a floor under the row's terms' size instead of a
    // part of it: a force that the pressure holds (a closed box at one temperature away from
    // the reference, or under its weight) gives the round-off its scale, while the flow is judged
    // on its own terms (counted in full, a cavity 300 K from the reference stopped at 5 times the
    // error, and a weight across a driven channel hid the residual along the drive).
    double cancelled_floor = 0.0;
    const std::vector<double>* initial_diagonal = nullptr;
    Scheme scheme = Scheme::Upwind;
    // Limiter factors (per cell) of the gradient in the explicit non-orthogonal diffusion
    // correction, FvMesh::gradient_limiter of phi. When `limiter` is given it carries them
    // from one assembly to the next: empty, it receives the new factors; filled, it moves
    // towards them by limiter_relaxation, and the moved factors are used.
    std::vector<double>* limiter = nullptr;
    double limiter_relaxation = 1.0;
    // When given: empty, it receives the phi-independent part of this assembly; filled (by an
    // assembly with the same mass fluxes, gamma and initial diagonal), that part is taken from
    // it instead of being summed again.
    AssemblyShare* share = nullptr;
    // When given with a filled `share`: an earlier assembly with that share (not itself
    // same_matrix). Where this assembly's matrix equals like's (the same relaxed diagonal: the
    // rest is the share's), it is not stored (Assembled::same_matrix): the velocity components
    // of an iteration keep one matrix instead of three.
    const Assembled* like = nullptr;
    // When given: the gradient of phi and its limiters as FvMesh::gradient_with_limiters gives
    // them with kConvectionLimiterMargin (plain on a non-orthogonal mesh, widened for linear
    // upwind), computed by the caller (for several fields in one pass); n_cells entries each.
    const Vec3* gradient = nullptr;
    const double* plain_limiter = nullptr;
    const double* widened_limiter = nullptr;
    // When given (with `gradient`, on a non-orthogonal mesh): the factors of the diffusion
    // correction's gradient, the carried limiter factors with `limiter` already moved; the
    // correction takes each cell's factor times its gradient.
    const double* limited_factors = nullptr;
    // When given: room for the internal faces' explicit terms (n_internal pairs, written before
    // they are read), else the solver's scratch holds them.
    std::array<double, 2>* face_terms = nullptr;
};

// Share of the change of the velocity limiters that one steady outer iteration applies: a
// cell-based limiter can switch between two states from one iteration to the next and so keep
// the residuals from falling; relaxed, its factors settle. The outer iterations of a time step
// take the new factors whole: the time term holds the limiters still enough, and relaxed they
// lag the flow, a change of the factors decaying by 1 - kLimiterRelaxation per iteration, which
// set the pace of the steps (the vortex-shedding example: 12.0 outer iterations per step
// relaxed, 5.1 not, with the same Strouhal number and mean drag to 1e-5).
constexpr double kLimiterRelaxation = 0.2;

// The least relaxed momentum diagonal of a steady iteration, as a share of rho u_ref V^((dim-1)/dim)
// (a face's convective coefficient at the reference speed): a pseudo time step of about
// 1 / kDiagonalFloor cell passages at that speed. A cell without flux through its faces (from
// rest, or in the lee of a body whose start flow ends at the wall) has only its viscous
// diagonal, which at a cell Reynolds number of 1e7 is 1e-7 of a convective one: its
// d = V / a_P made the first pressure correction put 4e4 times the inlet speed into the first
// cells of a water tunnel at 10 m/s (1 m tetrahedra), and the run diverged at iteration 3
// whatever the scheme or the relaxation (with the floor: 11 times in the first iteration,
// then below 1.6 times). Below a cell Reynolds number of some thousands the viscous diagonal
// is larger than the floor; converged, the relaxation drops out. At 0.01 the floor held in the
// first iterations of an SST channel at a cell Reynolds number of 8000 (eddy viscosity 10
// times the fluid's), which then took 499 iterations instead of 456.
constexpr double kDiagonalFloor = 0.001;

// Share of the buoyancy or body force that the pressure holds taken as the momentum rows'
// least size (see AssemblyInput::cancelled_floor): far above the round-off of those terms, far
// below the terms of natural convection.
constexpr double kBuoyancyRoundOff = 1e-6;

// A steady run is converged only with its momentum_balance below kBalanceTolerance times the
// tolerance as well. The momentum residual is scaled by the reference flux rho u_ref^2 a_ref,
// which suits a flow that carries the reference speed through the domain; a flow that a wall
// drags by viscosity alone (water under a lid at 1e8 m/s, 16 x 16 cells) has a residual of
// 1e-13 on that scale while still at rest, and a relaxation that holds its iterates near rest
// (a diagonal floor at the lid's speed) made it 'converged after 4 iterations' with at most
// 3.3 m/s inside. Its balance stays near 1 there, and so it does in a flow that nothing drives
// while it decays to rest (a closed box started moving, whose terms shrink together): there
// the residuals on the reference scale alone judge the run. Where a run converges the balance lies near
// the momentum residual (0.01 to 7 times it in the flow tests, at most 0.86 of the tolerance
// there); the factor keeps it from holding back such runs (at 1 the NACA 0012 tunnel at Re 1000
// took 964 iterations instead of 962).
constexpr double kBalanceTolerance = 10.0;

// Share of a cell's neighbourhood spread by which a linear-upwind face value may pass the
// neighbourhood's bounds before its gradient is limited.
constexpr double kConvectionLimiterMargin = 0.25;

// Cell Peclet number rho |u| h / (mu + mu_t) (h = V^(1/dim)) above which a linear-upwind velocity
// gradient is limited without that margin. Where viscosity damps nothing, the face values the
// margin lets pass their neighbourhood's bounds grow: a 1 m beam in water at 10 m/s (laminar,
// tet4) ran bounded for 20 iterations, then the speeds at the end of its wake refinement (where
// the cells grow fivefold within 0.3 m) rose to 20 times the inlet's and the run diverged at
// iteration 145; limited strictly there they stay below 1.7 times the inlet speed (residuals
// 1e-3 at iteration 100, 4e-4 at 150).
constexpr double kStrictLimiterPeclet = 1e4;

// Relative tolerances of the inner solves of a steady outer iteration (pressure correction,
// momentum components, k and omega), which follow the outer residuals. While they fall, each
// solve goes only part of the way: the outer iteration re-linearises at once, so solving further
// does not lower the number of outer iterations to the converged answer (the 3D cavity takes the
// same number with the pressure at 0.01 and 0.1, the turbulent step with the pressure at 0.01
// and 0.05 and k and omega at 1e-3 and 0.1; the step's momentum needs 0.1: at 0.3, with the
// pressure at 0.1, its residuals stall at 1e-4). After an iteration whose larger residual grew by more than
// kRisingResiduals times (the start of a run from rest, a run thrown off its way; a converging
// run's residuals waver by some percent) and in a run's first two iterations they go fifty, ten
// and a hundred times further, where a rising run needs its corrections whole. Time steps solve
// to 1e-3, 1e-2 and 1e-3.
constexpr double kSteadyPressureTolerance = 0.05;
constexpr double kSteadyMomentumTolerance = 0.1;
constexpr double kSteadyTurbulenceTolerance = 0.1;
constexpr double kRisingPressureTolerance = 0.001;
constexpr double kRisingMomentumTolerance = 0.01;
constexpr double kRisingTurbulenceTolerance = 0.001;
constexpr double kRisingResiduals = 1.25;

// SIMPLEC's adaptive velocity relaxation (FlowSettings::alpha_u unset, FvSolver::steady_alpha_u):
// it starts at kAdaptiveAlphaStart; after a start of kAdaptiveStart iterations, trials of
// kAdaptiveWindow iterations each multiply or divide its distance to 1 by kAdaptiveAlphaStep,
// within [kAdaptiveAlphaMin, kAdaptiveAlphaMax], and a trial is kept when it makes the residuals
// fall kAdaptiveGain faster, the search resting kAdaptiveRest iterations or more when no trial
// pays; after a rise to kAdaptiveBlowUp times the window's first level the distance grows by
// kAdaptiveAlphaBackOff.
constexpr double kAdaptiveAlphaStart = 0.9;
// SIMPLEC's velocity relaxation of a turbulent steady run (not adapted).
constexpr double kTurbulentAlpha = 0.97;

// The velocity relaxation a steady run of these settings starts with: the value set, else
// SIMPLE's 0.8, kTurbulentAlpha with the turbulence model, else kAdaptiveAlphaStart.
inline double starting_alpha_u(const FlowSettings& s, bool turbulent) {
    if (s.alpha_u) return *s.alpha_u;
    if (s.algorithm == Algorithm::Simple) return 0.8;
    return turbulent ? kTurbulentAlpha : kAdaptiveAlphaStart;
}
constexpr double kAdaptiveAlphaMin = 0.8;
constexpr double kAdaptiveAlphaMax = 0.97;
constexpr double kAdaptiveAlphaStep = 0.7;
constexpr double kAdaptiveAlphaBackOff = 2.0;
constexpr double kAdaptiveGain = 0.1;
constexpr double kAdaptiveBlowUp = 3.0;
constexpr std::size_t kAdaptiveStart = 10;
constexpr std::size_t kAdaptiveWindow = 10;
constexpr std::size_t kAdaptiveRest = 40;

class FvSolver {
public:
    FlowSettings settings;
    TimeScheme time_scheme;
    FvMesh mesh;
    std::vector<PatchBc> bcs;
    std::vector<Vec3> inlet_velocities;
    std::vector<Vec3> velocity;
    std::vector<double> pressure;
    // The uniform force the pressure was last iterated under (held_force, hydrostatic_start).
    Vec3 pressure_force{0, 0, 0};
    std::vector<double> temperature;
    std::vector<double> mass_flux;
    std::vector<double> eddy_viscosity;
    std::vector<double> heat_source;
    std::vector<Vec3> pressure_gradient;
    std::vector<double> momentum_d;
    std::vector<double> correction_d;
    // The velocity of the last two time levels: empty until a time step needs them (a steady
    // run keeps none), then zero where no step set them.
    std::vector<Vec3> velocity_old, velocity_old2;
    // Face mass fluxes of the previous time level, and the transient part of the momentum
    // interpolation per internal face, a1 (F_old - F*_old) + a2 (F_old2 - F*_old2) with F* the
    // flux of the interpolated cell velocity at that level: the outer iteration adds it, times
    // the face's d rho / dt (face_fluxes), to each face flux, so that a time step's fluxes keep
    // their own history instead of being rebuilt from the cell velocities (which would make the
    // flow depend on the time step); a level whose fluxes no iteration formed (iterated_fluxes)
    // gives none.
    // Set by advance() at the start of every step; unused in steady runs.
    std::vector<double> mass_flux_old;
    bool old_fluxes_iterated = false;  // mass_flux_old's iterated_fluxes
    std::vector<double> flux_memory;
    std::vector<double> temperature_old, temperature_old2;
    // The pressure at the start of the last time step (the previous level), for the
    // extrapolated start of the next one.
    std::vector<double> pressure_old;
    // The pressure and its previous level less the outlets' level as the last held iterations
    // left them (OutletLevel), and that level. The next run goes on from them while the fields
    // are still these plus the level: taking the level off again rounded the pressure to its
    // stored spacing, and creeping flow into 101325 Pa, converged, ran 36 iterations more in a
    // second solve and every time step after it ended unconverged.
    struct HeldPressure {
        double level = 0.0;
        std::vector<double> pressure, pressure_old;
    };
    HeldPressure held_pressure;
    std::vector<Residuals> history;
    // Gradient limiter factors of the velocity components (per cell, one per component) in the
    // skewness correction of the face velocities and in the non-orthogonal diffusion
    // correction of momentum, relaxed from one steady outer iteration to the next
    // (kLimiterRelaxation); empty until the first outer iteration, and each empty throughout on
    // a mesh without faces that take its correction (Pattern::skewed, non_orthogonal).
    std::vector<Vec3> skew_limiter, diffusion_limiter;
    std::vector<double> wall_friction_velocity;
    std::vector<double> wall_normal_distance;
    std::vector<double> solid_mask, solid_capacity;
    std::optional<turbulence::SstState> sst;
    std::optional<turbulence::SstOld> sst_old;
    double density = 1.0, viscosity = 1.0, conductivity = 0.0, specific_heat = 1.0, expansion = 0.0,
           reference_temperature = 0.0;
    double turbulent_prandtl = 0.85;
    double time = 0.0;
    // The time step between the two levels the next step's backward differences take (the last
    // step's), or 0 when the present fields are no step's: at the set-up, after a steady solve
    // and after the velocity or the temperature is set. The next step then has no older level.
    double level_dt = 0.0;
    double max_non_orthogonality = 0.0;
    bool converged = false;
    // The face fluxes are an outer iteration's (its momentum interpolation, corrected), so that
    // F - F* at the iterate is the relaxation part that the next iteration keeps
    // (relaxation_memory). False at the set-up and after interpolate_fluxes (an initial or a set
    // velocity): those fluxes differ from F* by the interpolation alone (the skewness correction,
    // the boundary values in the gradients).
    bool iterated_fluxes = false;
    // The state of the adaptive velocity relaxation (steady_alpha_u): the base's distance to 1
    // (0 before the first steady iteration), the window running, the direction of the next
    // trial (+1: towards 1), the first iteration of the window, the trials in a row that did not
    // pay, and the rates (log of the residual's fall per iteration) of the base and trial windows.
    struct AdaptiveRelaxation {
        enum class Phase { Start, Base, Trial, Check, Settled };
        double gap = 0.0;
        Phase phase = Phase::Start;
        int direction = 1;
        std::size_t window_start = 0;
        unsigned misses = 0;
        std::size_t rest = kAdaptiveRest;  // iterations of the next rest
        double base_rate = 0.0, trial_rate = 0.0;
    };
    AdaptiveRelaxation adaptive_;

    // Takes the mesh (moves from it) when it succeeds; a refused set-up leaves `mesh` as it
    // was, so that a caller can mend the set-up and build again without a copy of the mesh.
    // The map's keys must name patches of the mesh.
    static std::variant<FvSolver, std::string> build(FvMesh&& mesh, const Fluid& fluid,
                                                     std::map<std::string, PatchBc> bcs,
                                                     const FlowSettings& settings);

    // Without an outlet the fluid can only pass through inlets and moving walls. A message
    // naming the inlets when their flows (u . S over the faces of fluid cells) do not add
    // up to zero, beyond 1e-9 of the sum of |u| |S|: no incompressible flow satisfies that.
    // nullopt when a patch with faces is an outlet, or the flows balance.
    std::optional<std::string> unbalanced_inflow() const;

    // Boundary values and face fluxes.
    std::vector<std::size_t> patch_of_boundary() const;
    std::vector<FaceBc> velocity_bcs(unsigned k) const;
    std::vector<double> boundary_values(const std::vector<double>& phi, const std::vector<FaceBc>& bcs) const;
    std::vector<double> pressure_boundary(const std::vector<double>& p, bool correction) const;
    void boundary_fluxes();
    void interpolate_fluxes();

    // Velocity scale, wall slip speed, face viscosity.
    double reference_velocity() const;
    double wall_slip_speed(std::uint64_t f) const;
    std::optional<double> wall_viscosity(std::uint64_t f) const;
    std::vector<double> face_viscosity() const;
    // The same into `out` (its buffer kept).
    void face_viscosity(std::vector<double>& out) const;
    // Its parts: internal face f, and the boundary faces into `out` (of n_faces entries).
    double internal_face_viscosity(std::uint64_t f) const {
        const std::uint64_t p = mesh.owner[f], n = mesh.neighbour[f];
        const double w = mesh.face_weights[f];
        return (is_solid(p) || is_solid(n)) ? viscosity
                                            : viscosity + w * eddy_viscosity[n] + (1 - w) * eddy_viscosity[p];
    }
    void boundary_face_viscosity(double* out) const;

    // Transport equations.
    Assembled assemble(const AssemblyInput& in) const;
    // The same into `out`, whose buffers (and matrix, when it has the pattern's shape) are reused.
    void assemble(const AssemblyInput& in, Assembled& out) const;
    // With `cache`, a matrix equal to the last one factored there reuses its factors.
    static void solve_transport(const qor_linalg::CsrMatrix& a, const std::vector<double>& b,
                                std::vector<double>& x, double tolerance, BlockIluCache* cache = nullptr);

    // Outer iteration and the steady driver.
    Residuals iterate();
    Residuals solve_steady_monitored(const std::function<bool(const Residuals&)>& monitor);

    // k-omega SST.
    void enable_sst();
    // One step of k and omega, each solved to the relative `tolerance`. Returns the larger of
    // the k and omega residuals at the values it started from: sum |b - A x| over the rows it
    // solves (not those it holds at a value) over sum |a_cc x_c| over them, which does not
    // depend on the field's scale (omega spans decades from the walls to the core flow).
    double sst_step(double tolerance = kRisingTurbulenceTolerance);
    void update_eddy_viscosity(const std::vector<double>* strain);
    std::vector<double> strain_rate() const;
    std::vector<FaceBc> turbulence_bcs(unsigned which) const;

    // Energy and conducting solids. The energy equation is written for T and
    // divided by c_p: div(rho u T) = div(Gamma grad T) + q'''/c_p, Gamma =
    // k/c_p + mu_t/Pr_t in the fluid, k_s/c_p in solids.
    std::optional<std::string> set_solid(const std::vector<std::uint64_t>& cells, const Solid& solid);
    // Solid cells next to fluid take the mean of those fluid neighbours' values; a pressure
    // (`held`) the mean of their values carried to the solid cell's centre under each
    // neighbour's force density, as a wall's face value is, so that the fluid beside a solid
    // feels the pressure that holds the force at rest.
    void fill_solid(std::vector<double>& field, bool held = false) const;
    std::vector<double> energy_diffusivity() const;
    std::optional<double> wall_heat_gamma(std::uint64_t f) const;
    double energy_step_relaxed(double alpha);
    double solid_to_fluid_heat_flow() const;

    // Time stepping: BDF2 (Euler on the first step of a run from time 0) or Euler. A step runs
    // outer iterations until step_converged holds (never after the first) or max_outer ran.
    std::vector<Residuals> advance(std::uint64_t steps, bool bdf2, std::uint64_t max_outer, double dt);
    // Whether an outer iteration of a time step ends it: every equation the iteration solved
    // (continuity, momentum, energy when it is on, k and omega with the turbulence model) is
    // below `tol`.
    bool step_converged(const Residuals& r) const;
    // Continuity, momentum, the energy when `energy` and the turbulence with the model below `tol`.
    bool below_tolerance(const Residuals& r, bool energy) const;
    // A steady iteration that ends the run: below_tolerance, after the third iteration, with the
    // momentum balance below kBalanceTolerance * tol where something drives the flow.
    bool steady_converged(const Residuals& r, bool energy) const;
    // Whether anything sets the fluid moving: a wall or an inlet of non-zero velocity, outlets
    // at different pressures, a body force or buoyancy. Without, the steady flow is at rest.
    bool driven() const;
    // The pressure that holds the constant body force, or its change since the last iteration,
    // where the outlets leave the fluid at rest (at the start of solve_steady_monitored and of
    // advance).
    void hydrostatic_start();
    // The uniform part of the force density: the body force, with the buoyancy at the fluid's
    // mean temperature (by volume) when buoyant.
    Vec3 held_force() const;
    // Mass flux of the linearly interpolated (skew-corrected) cell velocity `u` through
    // every internal face.
    std::vector<double> interpolated_flux(const std::vector<Vec3>& u) const;
    // Velocity at the centre of internal face f, interpolated from the cells of `u` and
    // corrected for the face centre's offset from the line between them with `grad`.
    Vec3 face_velocity(std::uint64_t f, const std::vector<Vec3>& u,
                       const std::vector<mesh::Gradient>& grad) const;

    // Forces, flows and probes.
    std::optional<PatchForce> patch_force(const std::string& name) const;
    std::optional<double> patch_heat_flow(const std::string& name) const;
    std::vector<std::pair<std::string, double>> patch_mass_flow() const;
    double probe(const std::vector<double>& values, const std::vector<double>& boundary, const Vec3& x) const;
    double probe_velocity(unsigned component, const Vec3& x) const;
    double probe_pressure(const Vec3& x) const;

    bool is_solid(std::uint64_t c) const { return !solid_mask.empty() && solid_mask[c] > 0; }
    bool sst_on() const { return sst.has_value(); }
    bool buoyant() const {
        return settings.energy && expansion != 0 && dot(settings.gravity, settings.gravity) > 0;
    }

    // Sparsity of the n_cells x n_cells matrices: diagonal position per cell
    // and the positions of (P, N) and (N, P) per internal face; and whether any face
    // needs the non-orthogonal diffusion correction (S - g d not zero) or the skewness
    // correction of face values (face centre off the line between the cell centres):
    // without them the limiters of those corrections are not computed. With it the face
    // geometry that every outer iteration reads: per face g = |S|^2 / (S.d) and whether the
    // non-orthogonal part t = S - g d of S counts (|t| > 1e-14 |S|); per internal face whether
    // the offset skew_offset(f) counts (> 1e-12 |d|). Neither t nor the offsets of the face
    // centres are kept (non_orthogonal_part, skew_offset, owner_offset, neighbour_offset give
    // them with the same bits): four vectors per face were a tenth of a large 3D case's memory.
    struct Pattern : mesh::CellCoupling {
        bool non_orthogonal = true, skewed = true;
        std::vector<double> g;
        std::vector<unsigned char> corrected, skew_corrected;
    };
    const Pattern& pattern() const;
    // t = S - g d of face f, with g of `pat` (= pattern()).
    Vec3 non_orthogonal_part(const Pattern& pat, std::uint64_t f) const {
        return mesh.face_area_vectors[f] - pat.g[f] * mesh.delta(f);
    }
    // Of internal face f: the offset of the face centre from the point x_P + w d, from the
    // owner's centre and from the (shifted) neighbour's centre.
    Vec3 skew_offset(std::uint64_t f) const {
        return mesh.face_centres[f] - (mesh.cell_centres[mesh.owner[f]] + mesh.face_weights[f] * mesh.delta(f));
    }
    Vec3 owner_offset(std::uint64_t f) const { return mesh.face_centres[f] - mesh.cell_centres[mesh.owner[f]]; }
    Vec3 neighbour_offset(std::uint64_t f) const {
        return mesh.face_centres[f] - (mesh.cell_centres[mesh.neighbour[f]] + mesh.shift(f));
    }
    // Adds the part of the viscous stress that the momentum systems' Laplacian leaves out,
    // div(mu_eff dev2(grad(u)^T)), to the components' sources (per cell, of the momentum
    // equations' units): grad[k] and boundary[k] are component k's cell gradients and boundary
    // face values (the cell values the velocity's), gamma the face viscosities (face_viscosity),
    // mu_eff in a cell the viscosity and the eddy viscosity.
    void viscous_transpose(const Vec3* const* grad, const std::vector<double>* boundary, const double* gamma,
                           double* const* source) const;
    // Boundary face f's part of it: s . (mu dev2(grad(u)^T)) of the face (gamma its viscosity).
    Vec3 boundary_transpose_traction(std::uint64_t f, const Vec3* const* grad, const std::vector<double>* boundary,
                                     double gamma) const;
    // face_velocity with the face geometry of `pat` (= pattern(); for worker loops, which must
    // not build it).
    Vec3 face_velocity(const Pattern& pat, std::uint64_t f, const std::vector<Vec3>& u,
                       const std::vector<mesh::Gradient>& grad) const;

private:
    FvSolver() = default;
    mutable std::shared_ptr<const Pattern> pattern_;
    // Matrices of pattern() given back after a solve (recycle), so that the next assembly
    // re-sums values into them instead of copying the pattern again.
    mutable std::vector<qor_linalg::CsrMatrix> spare_matrices_;
    // A matrix of pattern() with all values zero (or `values`): a spare one, else a new copy.
    qor_linalg::CsrMatrix pattern_matrix(const std::vector<double>* values = nullptr) const;
    // A matrix of pattern() whose values are sized but not set (the caller writes every one).
    qor_linalg::CsrMatrix pattern_matrix_unset() const;
    void recycle(qor_linalg::CsrMatrix&& a) const;
    // solve_transport with the residual and the correction in the given buffers.
    static void solve_transport(const qor_linalg::CsrMatrix& a, const std::vector<double>& b, std::vector<double>& x,
                                double tolerance, BlockIluCache* cache, std::vector<double>& r,
                                std::vector<double>& delta);
    // Buffers of the outer iteration and of the assemblies, kept from one call to the next so
    // that an iteration neither allocates nor zero-fills them; a copy of the solver starts
    // with empty ones.
    struct Scratch {
        // Outer iteration.
        std::vector<double> af, imbalance, rhs, pc, cf, r, delta;
        // Per velocity component.
        std::vector<double> component[3], old[3], old2[3], limiter[3];
        // Per component and cell the part of the body force and the pressure gradient that
        // cancelled in the source, with a body force (AssemblyInput::cancelled).
        std::vector<double> cancelled[3];
        // kDiagonalFloor per cell, for the density and reference speed it was computed with.
        std::vector<double> diagonal_floor;
        double floor_scale = 0.0;
        // V^(1/dim) per cell and its largest value (kStrictLimiterPeclet).
        std::vector<double> cell_length;
        double longest_cell = 0.0;
        // Per cell the momentum coefficient V / a of the unrelaxed diagonals (their mean over
        // the components), for the relaxation part of the face fluxes.
        std::vector<double> unrelaxed_d;
        std::vector<double> skew_psi[3];
        std::vector<mesh::Gradient> grad_u;
        Assembled momentum[3];
        mesh::Gradient lsq;
        AssemblyShare share;
        std::shared_ptr<BlockIluCache> momentum_ilu;
        bool momentum_apart = false;  // the components' matrices differ: solved one by one
        // The sum of the cell volumes, taken once for the mesh of volume_cells cells.
        double volume_total = 0.0;
        std::uint64_t volume_cells = ~std::uint64_t{0};
        // Assembly.
        std::vector<double> psi, cpsi;
        mesh::Gradient grad, limited;
        std::vector<std::array<double, 2>> terms;

        Scratch() = default;
        Scratch(const Scratch&) {}
        Scratch(Scratch&&) noexcept = default;
        Scratch& operator=(const Scratch&) { return *this = Scratch{}; }
        Scratch& operator=(Scratch&&) noexcept = default;
    };
    mutable Scratch scratch_;
    // The pressure multigrid kept between outer iterations.
    MultigridSlot pressure_multigrid_;
    Vec3 force_density(std::uint64_t c) const;
    void update_wall_friction();

    // The stages of iterate() and what one hands on to the next.
    struct Outer {
        double u_ref = 0.0, a_ref = 0.0;  // scales of the residuals
        double energy_residual = 0.0;
        double turbulence_residual = 0.0;
        bool energy_done = false;  // a coupled energy equation came first
        bool transient = false;
        double alpha_u = 1.0;
        double pressure_tolerance = 0.0, momentum_tolerance = 0.0, turbulence_tolerance = 0.0;  // inner solves
        bool relax_limiters = false;  // limiters carried from the previous iteration
        bool skewed = false;          // pattern().skewed
        bool non_orthogonal = false;  // pattern().non_orthogonal
        std::vector<FaceBc> fbc[3];   // the velocity components' boundary conditions
        std::vector<double> boundary[3];
        double momentum_sum = 0.0;    // the components' residuals
        double momentum_scale = 0.0;  // and their residual_scale
        bool transient_memory = false;
        // The face fluxes keep the relaxation part (relaxation_memory); on a mesh with skewed
        // faces its interpolated fluxes are formed with the assembly's velocity gradients.
        bool relax_part = false;
        bool floored = false;  // the steady momentum diagonals have a floor (kDiagonalFloor)
        std::vector<double> relax_memory;  // per internal face F - F* at the iterate
        bool coefficients_in_gradients = false;  // momentum_coefficients in face_fluxes' pass
        bool closed = false;  // no outlet: the pressure level is pinned by its mean
        std::uint64_t n_corr = 0;  // non-orthogonal correctors
        double mass_residual = 0.0;
    };
    // The stages after which iterate() gives back the buffers no later stage reads.
    enum class Stage { Assembly, MomentumSolve, FaceFluxes, Corrections };
    void release_after(Stage stage, Outer& o);
    Outer start_outer();
    double steady_alpha_u();
    bool adaptive_relaxation() const;
    void assemble_momentum(Outer& o);
    void relaxation_memory(Outer& o);
    void solve_momentum(Outer& o);
    void momentum_coefficients(const Outer& o, std::size_t c0, std::size_t c1);
    void face_fluxes(Outer& o);
    void pressure_equation(Outer& o);
    void corrections(Outer& o);
    void scalars(Outer& o);
    Residuals residuals(const Outer& o);
};

// Inline: the flux loops call it per face.
inline Vec3 FvSolver::face_velocity(const Pattern& pat, std::uint64_t f, const std::vector<Vec3>& u,
                                    const std::vector<mesh::Gradient>& grad) const {
    const auto& m = mesh;
    const std::uint64_t p = m.owner[f], n = m.neighbour[f];
    const double w = m.face_weights[f];
    Vec3 uf = (1 - w) * u[p] + w * u[n];
    if (pat.skew_corrected[f]) {
        const Vec3 sk = skew_offset(f);
        for (unsigned k = 0; k < m.dim; ++k) uf[k] += dot(sk, (1 - w) * grad[k][p] + w * grad[k][n]);
    }
    return uf;
}

}  // namespace qor_fv::solver

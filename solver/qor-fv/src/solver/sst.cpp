// Menter's k-omega SST model (incompressible form) with its wall treatment.
#include "qor_fv/solver/fv_solver.hpp"

#include "qor_linalg/error.hpp"

#include <cmath>

namespace qor_fv::solver {

namespace {

// Advances the turbulent kinetic energy k and the frequency omega of a k-omega closure and turns
// them into the eddy viscosity. enable_sst must run first: it builds the wall distances and
// uniform starting fields, and without them the other steps throw. Each sst_step then reads the
// current velocity, k, omega and eddy viscosity, solves the two transport equations one after the
// other from that frozen state, and writes the new fields and viscosity at the end. The boundary
// values come from turbulence_bcs, and the strain rate feeds production as well as the viscosity
// limiter.
constexpr double kBetaStar = 0.09, kBeta1 = 0.075, kBeta2 = 0.0828, kA1 = 0.31;
constexpr double kProductionLimit = 0.8999999999999999;  // 10 beta* in floating point
// kappa times sqrt(beta*), 0.41 * 0.3 = 0.123, the divisor of the log-layer omega at a wall.
constexpr double kKappa = 0.41, kKappaSqrtBetaStar = 0.12299999999999998;

// Row c of a with the identity row and right-hand side v.
void identity_row(Assembled& s, std::uint64_t c, double v) {
    // Only row c changes: the neighbours' rows keep their coefficients on c, so they see v through
    // the solution.
    for (std::size_t j = s.a.row_ptr[c]; j < s.a.row_ptr[c + 1]; ++j) s.a.values[j] = s.a.col_idx[j] == c ? 1.0 : 0.0;
    s.b[c] = v;
}

// sum |b - A x| over the rows not held, over sum |a_cc x_c| over them (0 when that is 0). The
// relaxation cancels at x, so the relaxed system gives the unrelaxed residual. A row whose value
// is at the field's floor and whose equation would take it lower is held by the floor, and is
// left out as well: in a fluid at rest k decays to its floor in every cell, and the residual of
// those rows stayed near 1 (the run went on for its 5000 iterations).
double relative_residual(const Assembled& s, const std::vector<double>& x, const std::vector<char>& held,
                         double floor) {
    double r = 0.0, size = 0.0;
    for (std::size_t c = 0; c < x.size(); ++c) {
        if (held[c]) continue;
        double y = 0.0, own = 0.0;
        for (std::size_t j = s.a.row_ptr[c]; j < s.a.row_ptr[c + 1]; ++j) {
            y += s.a.values[j] * x[s.a.col_idx[j]];
            if (s.a.col_idx[j] == c) own = std::fabs(s.a.values[j] * x[c]);
        }
        if (x[c] <= floor && s.b[c] - y < 0) continue;
        size += own;
        r += std::fabs(s.b[c] - y);
    }
    return size > 0 ? r / size : 0.0;
}

// omega is a divisor throughout the model, so it has to stay above zero.
constexpr double kOmegaFloor = 1e-12;

}  // namespace

// sqrt(2 Sij Sij) per cell, with Sij the symmetric part of the velocity gradient. In a pure shear
// du/dy = 10 the two off-diagonal entries are 5 each, the sum is 50 and the result is 10, the
// shear rate itself.
std::vector<double> FvSolver::strain_rate() const {
    const unsigned dim = mesh.dim;
    const std::uint64_t nc = mesh.n_cells;
    std::vector<mesh::Gradient> g(dim);
    std::vector<double> phi(nc);
    for (unsigned k = 0; k < dim; ++k) {
        for (std::uint64_t c = 0; c < nc; ++c) phi[c] = velocity[c][k];
        g[k] = mesh.gradient(phi, boundary_values(phi, velocity_bcs(k)));
    }
    std::vector<double> out(nc);
    for (std::uint64_t c = 0; c < nc; ++c) {
        double sum = 0;
        for (unsigned i = 0; i < dim; ++i)
            for (unsigned j = 0; j < dim; ++j) {
                double sij = 0.5 * (g[i][c][j] + g[j][c][i]);
                sum += sij * sij;
            }
        out[c] = std::sqrt(2 * sum);
    }
    return out;
}

// which = 0 gives the conditions of k, any other value those of omega. Faces that are neither
// inlet nor wall keep the zero gradient set here.
std::vector<FaceBc> FvSolver::turbulence_bcs(unsigned which) const {
    const std::uint64_t ni = mesh.n_internal;
    const double nu = viscosity / density;
    const bool wall_fn = settings.wall_functions && sst_on() && !wall_friction_velocity.empty();
    std::vector<FaceBc> out(mesh.n_boundary(), FaceBc::zero_gradient());
    for (std::size_t i = 0; i < mesh.patches.size(); ++i) {
        const auto& patch = mesh.patches[i];
        const auto& bc = bcs[i];
        for (std::uint64_t f = patch.start; f < patch.start + patch.count; ++f) {
            FaceBc& o = out[f - ni];
            if (bc.is_inlet()) {
                double uf = norm(inlet_velocities[f - ni]);
                double k_in = 1.5 * (bc.turbulence_intensity * uf) * (bc.turbulence_intensity * uf);
                // omega is chosen so that rho k / omega equals viscosity_ratio times the laminar
                // viscosity. At intensity 0.05 and 10 m/s, k_in is 1.5 * 0.5 * 0.5 = 0.375.
                o = FaceBc::fixed_value(which == 0 ? k_in : density * k_in / (bc.viscosity_ratio * viscosity));
            } else if (bc.is_wall()) {
                if (which == 0) {
                    o = wall_fn ? FaceBc::zero_gradient() : FaceBc::fixed_value(0.0);
                } else {
                    // The wall-normal distance from cell to face, not the length of delta, which
                    // is longer on a skewed cell.
                    double y = std::fabs(dot(mesh.face_area_vectors[f], mesh.delta(f))) / mesh.face_areas[f];
                    // Ten times the near-wall value 6 nu / (beta1 y^2) that sst_step sets in the
                    // cell itself; this one acts through the gradient and the assembly.
                    o = FaceBc::fixed_value(60 * nu / (0.075 * y * y));
                }
            }
        }
    }
    return out;
}

void FvSolver::enable_sst() {
    std::vector<std::uint64_t> walls;
    for (std::size_t i = 0; i < mesh.patches.size(); ++i) {
        if (!bcs[i].is_wall()) continue;
        const auto& p = mesh.patches[i];
        for (std::uint64_t f = p.start; f < p.start + p.count; ++f) walls.push_back(f);
    }
    // Internal faces between fluid and solid cells count as walls for the distance too.
    if (!solid_mask.empty())
        for (std::uint64_t f = 0; f < mesh.n_internal; ++f)
            if (is_solid(mesh.owner[f]) != is_solid(mesh.neighbour[f])) walls.push_back(f);
    turbulence::SstState st;
    st.wall_distance = mesh.wall_distance(walls);
    const double u = reference_velocity();
    const double k0 = 1.5 * (0.05 * u) * (0.05 * u);
    // With k0 at 5 % intensity, this makes rho k / omega ten times the laminar viscosity.
    const double w0 = density * k0 / (10 * viscosity);
    st.k.assign(mesh.n_cells, k0);
    st.omega.assign(mesh.n_cells, w0);
    // 0.9, as the velocity of SIMPLEC: at 0.7 k and omega lagged the flow, and the backward-
    // facing step needed 3530 iterations to bring them below the tolerance (916 at 0.9, the
    // same answer to 2e-5 of the inlet speed).
    st.relaxation = 0.9;
    // The state has to be in place before the viscosity update, which throws without it.
    sst = std::move(st);
    update_eddy_viscosity(nullptr);
}

// A null strain makes the function compute its own from the present velocity; sst_step passes the
// one it already has.
void FvSolver::update_eddy_viscosity(const std::vector<double>* strain) {
    if (!sst) throw qor::InternalError("the SST model is not switched on");
    std::vector<double> own;
    if (!strain) {
        own = strain_rate();
        strain = &own;
    }
    const double nu = viscosity / density;
    const auto& st = *sst;
    for (std::uint64_t c = 0; c < mesh.n_cells; ++c) {
        if (is_solid(c)) {
            eddy_viscosity[c] = 0;
            continue;
        }
        const double k = st.k[c], w = st.omega[c], d = st.wall_distance[c];
        double chi2 = max_num(2 * std::sqrt(k) / (kBetaStar * w * d), 500 * nu / (d * d * w));
        double f2 = std::tanh(chi2 * chi2);
        // Where a1 omega is the larger this is rho k / omega; in strong shear near a wall F2 S
        // takes over and limits the stress. With rho = k = 1, omega = 100, S = 200 and F2 = 1 the
        // divisor is 200 instead of 31, and the viscosity 0.00155 instead of 0.01.
        eddy_viscosity[c] = kA1 * density * k / max_num(kA1 * w, f2 * (*strain)[c]);
    }
}

// Returns the larger of the two equations' residuals, both measured with the fields as they were
// on entry, before the solves.
double FvSolver::sst_step(double tolerance) {
    if (!sst) throw qor::InternalError("the SST model is not switched on");
    auto& st = *sst;
    const std::uint64_t nc = mesh.n_cells, ni = mesh.n_internal, nf = mesh.n_faces();
    const double rho = density, mu = viscosity, nu = mu / rho;
    // Copies, so that both equations and their coefficients see the same entry state whatever is
    // written to st later.
    const std::vector<double> k = st.k, omega = st.omega;
    const std::vector<double>& d = st.wall_distance;
    const std::vector<double> mut = eddy_viscosity;

    // 1-2.
    const std::vector<double> s = strain_rate();
    std::vector<FaceBc> kbc = turbulence_bcs(0), wbc = turbulence_bcs(1);
    mesh::Gradient gk = mesh.gradient(k, boundary_values(k, kbc));
    mesh::Gradient gw = mesh.gradient(omega, boundary_values(omega, wbc));

    // 3. Blending function.
    std::vector<double> f1(nc);
    for (std::uint64_t c = 0; c < nc; ++c) {
        double a = std::sqrt(max_num(k[c], 0.0)) / (kBetaStar * omega[c] * d[c]);
        double b = 500 * nu / (d[c] * d[c] * omega[c]);
        double cd = max_num(1.712 * dot(gk[c], gw[c]) / omega[c], 1e-10);
        double cc = 3.424 * k[c] / (cd * d[c] * d[c]);
        // F1 tends to 1 close to a wall and to 0 far from it, and blends the two sets of model
        // constants; the cc bound keeps it from staying near 1 in the free stream.
        double chi1 = min_num(max_num(a, b), cc);
        f1[c] = std::tanh(chi1 * chi1 * chi1 * chi1);
    }

    // 4. Face diffusivities.
    std::vector<char> wall_face(nf, 0);
    for (std::size_t i = 0; i < mesh.patches.size(); ++i)
        if (bcs[i].is_wall())
            for (std::uint64_t f = mesh.patches[i].start; f < mesh.patches[i].start + mesh.patches[i].count; ++f)
                wall_face[f] = 1;
    // s1 applies where F1 = 1 and s2 where F1 = 0. Internal faces interpolate with the weight on
    // the neighbour; wall faces get the laminar viscosity alone.
    auto diffusivity = [&](double s1, double s2) {
        std::vector<double> g(nf);
        for (std::uint64_t f = 0; f < nf; ++f) {
            const std::uint64_t p = mesh.owner[f];
            double f1f, mtf;
            if (f < ni) {
                const std::uint64_t n = mesh.neighbour[f];
                const double w = mesh.face_weights[f];
                f1f = w * f1[n] + (1 - w) * f1[p];
                mtf = w * mut[n] + (1 - w) * mut[p];
            } else {
                f1f = f1[p];
                mtf = wall_face[f] ? 0.0 : mut[p];
            }
            g[f] = mu + mtf * (s1 * f1f + s2 * (1 - f1f));
        }
        return g;
    };
    std::vector<double> gamma_k = diffusivity(0.85, 1.0), gamma_w = diffusivity(0.5, 0.856);

    // 5. Friction velocity per cell.
    const bool have_ut = settings.wall_functions && !wall_friction_velocity.empty();
    std::vector<double> ut;
    if (have_ut) {
        ut.assign(nc, 0.0);
        // A cell with several wall faces takes the largest friction velocity among them.
        for (std::uint64_t f = ni; f < nf; ++f)
            if (wall_face[f]) ut[mesh.owner[f]] = max_num(ut[mesh.owner[f]], wall_friction_velocity[f - ni]);
    }

    // 6-9. k equation.
    const double u_ref = reference_velocity();
    const double k_min = 1e-14 * u_ref * u_ref;
    std::vector<double> src(nc), diag(nc);
    for (std::uint64_t c = 0; c < nc; ++c) {
        double p = min_num(mut[c] * s[c] * s[c], kProductionLimit * rho * k[c] * omega[c]);
        // Beyond y+ = 11 the log-law production replaces the limited one, and is not limited
        // itself. For ut = 0.05, d = 0.01 and nu = 1e-5, y+ is 50 and p is about 0.0305 rho.
        if (have_ut && ut[c] > 0 && ut[c] * d[c] / nu > 11) p = rho * ut[c] * ut[c] * ut[c] / (kKappa * d[c]);
        src[c] = p * mesh.cell_volumes[c];
        // The destruction beta* rho omega k goes on the diagonal with omega frozen, so it is
        // implicit and cannot drive k negative as an explicit sink could.
        diag[c] = kBetaStar * rho * omega[c] * mesh.cell_volumes[c];
    }
    AssemblyInput in;
    in.phi = &k;
    in.old = sst_old ? &sst_old->k_old : &k;
    in.old2 = sst_old ? &sst_old->k_old2 : &k;
    in.rho = rho;
    in.alpha = st.relaxation;
    in.gamma = gamma_k.data();
    in.bcs = &kbc;
    in.source = src.data();
    in.initial_diagonal = &diag;
    in.scheme = Scheme::Upwind;
    Assembled ks = assemble(in);
    std::vector<char> held(nc, 0);
    for (std::uint64_t c = 0; c < nc; ++c)
        if (is_solid(c)) identity_row(ks, c, k_min), held[c] = 1;
    // Taken after the solid rows are fixed and before the solve, at the old k.
    const double k_residual = relative_residual(ks, k, held, k_min);
    std::vector<double> k_new = k;
    solve_transport(ks.a, ks.b, k_new, tolerance);

    // 10-14. omega equation.
    for (std::uint64_t c = 0; c < nc; ++c) {
        double cdt = (1 - f1[c]) * 2 * rho * 0.856 / omega[c] * dot(gk[c], gw[c]);
        double gamma = 5.0 / 9.0 * f1[c] + 0.44 * (1 - f1[c]);
        double beta = kBeta1 * f1[c] + kBeta2 * (1 - f1[c]);
        // Only the positive part of the cross-diffusion is a source; the negative part goes to the
        // diagonal divided by omega. For cdt = -6 and omega = 3 the diagonal gains 2 per volume,
        // and 2 * 3 gives the 6 back.
        src[c] = (gamma * rho * s[c] * s[c] + max_num(cdt, 0.0)) * mesh.cell_volumes[c];
        diag[c] = (max_num(-cdt, 0.0) / omega[c] + beta * rho * omega[c]) * mesh.cell_volumes[c];
    }
    // The input is reused: the source and diagonal pointers still refer to src and diag, now
    // refilled for omega, so the k system must be assembled before that loop.
    in.phi = &omega;
    in.old = sst_old ? &sst_old->omega_old : &omega;
    in.old2 = sst_old ? &sst_old->omega_old2 : &omega;
    in.gamma = gamma_w.data();
    in.bcs = &wbc;
    Assembled ws = assemble(in);
    for (std::uint64_t f = ni; f < nf; ++f) {
        if (!wall_face[f]) continue;
        const std::uint64_t p = mesh.owner[f];
        double w_vis = 6 * nu / (kBeta1 * d[p] * d[p]);
        double wp = w_vis;
        if (have_ut) {
            double w_log = ut[p] / (kKappaSqrtBetaStar * d[p]);
            // Root of the squares of the viscous and log-layer values, smooth between the two. For
            // nu = 1e-5, d = 1e-3 and ut = 0.05 they are 800 and about 407, giving about 897.
            wp = std::sqrt(w_vis * w_vis + w_log * w_log);
        }
        identity_row(ws, p, wp);
        held[p] = 1;
    }
    if (!solid_mask.empty()) {
        for (std::uint64_t f = 0; f < ni; ++f) {
            const std::uint64_t p = mesh.owner[f], n = mesh.neighbour[f];
            if (is_solid(p) == is_solid(n)) continue;
            const std::uint64_t fl = is_solid(p) ? n : p, so = is_solid(p) ? p : n;
            identity_row(ws, fl, 6 * nu / (kBeta1 * d[fl] * d[fl]));
            // The solid side uses a thousandth of the fluid cell's distance, hence a value 1e6
            // times larger.
            identity_row(ws, so, 6 * nu / (kBeta1 * (0.001 * d[fl]) * (0.001 * d[fl])));
            held[fl] = held[so] = 1;
        }
    }
    const double w_residual = relative_residual(ws, omega, held, kOmegaFloor);
    std::vector<double> w_new = omega;
    solve_transport(ws.a, ws.b, w_new, tolerance);

    // 15-16.
    for (std::uint64_t c = 0; c < nc; ++c) {
        st.k[c] = is_solid(c) ? k_min : max_num(k_new[c], k_min);  // a solid's row is its floor
        st.omega[c] = w_new[c] > kOmegaFloor ? w_new[c] : kOmegaFloor;
    }
    // Comes after the floors, since it takes the root of k and divides by omega; s still holds
    // because the velocity has not changed.
    update_eddy_viscosity(&s);
    return max_num(k_residual, w_residual);
}

}  // namespace qor_fv::solver

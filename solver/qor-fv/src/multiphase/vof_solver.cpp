// Volume-fraction advection (HRIC), momentum predictor and pressure projection.
#include "qor_fv/multiphase/vof_solver.hpp"

#include "qor_linalg/format.hpp"
#include "qor_linalg/krylov.hpp"
#include "solver/block_krylov.hpp"

#include <algorithm>
#include <cmath>

namespace qor_fv::multiphase {

// Returns a message instead of a solver when the input can't be used. The test is written as !(x >
// 0 && ...) so that a NaN property fails it too. A density of zero must be refused because step
// divides by the face density.
std::variant<VofSolver, std::string> VofSolver::build(FvMesh mesh, const PhaseProperties& props, const Vec3& gravity,
                                                      const std::map<std::string, VofBc>& bcs) {
    if (!(props.density1 > 0 && props.density2 > 0 && props.viscosity1 >= 0 && props.viscosity2 >= 0))
        return std::string("each phase needs a positive density and a viscosity of zero or more");
    if (auto folded = mesh.folded_message()) return *folded;
    // A condition naming no patch is an error rather than ignored, so a misspelt name can't leave
    // its patch on the default condition unnoticed.
    for (const auto& [name, bc] : bcs) {
        if (mesh.patch(name)) continue;
        std::string list = "[";
        for (std::size_t i = 0; i < mesh.patches.size(); ++i) list += (i ? ", \"" : "\"") + mesh.patches[i].name + "\"";
        return "boundary condition for unknown patch '" + name + "' (patches: " + list + "])";
    }
    VofSolver s;
    // bcs ends up in the order of mesh.patches, one entry per patch, and step pairs the two by
    // index. Patches the caller didn't list get a default VofBc.
    for (const auto& p : mesh.patches) {
        auto it = bcs.find(p.name);
        s.bcs.push_back(it != bcs.end() ? it->second : VofBc{});
    }
    s.density1 = props.density1;
    s.viscosity1 = props.viscosity1;
    s.density2 = props.density2;
    s.viscosity2 = props.viscosity2;
    s.gravity = gravity;
    s.alpha.assign(mesh.n_cells, 0.0);
    s.velocity.assign(mesh.n_cells, Vec3{0, 0, 0});
    s.pressure.assign(mesh.n_cells, 0.0);
    s.flux.assign(mesh.n_faces(), 0.0);
    // The mesh is moved last because the assignments above still read its patches and sizes.
    s.mesh = std::move(mesh);
    return s;
}

// Adds up the volume leaving each cell per unit time and limits the step so that no cell loses
// more than max_courant of its volume. With max_courant 0.5, a volume of 2 and an outflow of 4,
// the limit is 0.5 * 2 / 4 = 0.25. Cells without outflow set no limit, so before the first step,
// when the fluxes are all zero, the result is max_dt.
double VofSolver::stable_dt() const {
    std::vector<double> out(mesh.n_cells, 0.0);
    for (std::uint64_t f = 0; f < mesh.n_faces(); ++f) {
        out[mesh.owner[f]] += std::max(flux[f], 0.0);
        // A negative flux runs from neighbour to owner, so it is the neighbour's outflow. Boundary
        // faces have no neighbour.
        if (f < mesh.n_internal) out[mesh.neighbour[f]] += std::max(-flux[f], 0.0);
    }
    double dt = max_dt;
    for (std::uint64_t c = 0; c < mesh.n_cells; ++c)
        if (out[c] > 0) dt = min_num(dt, max_courant * mesh.cell_volumes[c] / out[c]);
    return dt;
}

double VofSolver::volume_of_first() const {
    double v = 0;
    for (std::uint64_t c = 0; c < mesh.n_cells; ++c) v += alpha[c] * mesh.cell_volumes[c];
    return v;
}

// Builds the sparsity pattern and the position of each coefficient once, then hands the same
// storage to every later assembly. The test compares only counts, so the mesh's connectivity must
// stay as it was when the slots were made.
VofSolver::MatrixSlots& VofSolver::matrix_slots() {
    MatrixSlots& sl = slots_;
    const FvMesh& m = mesh;
    const std::uint64_t nc = m.n_cells, ni = m.n_internal;
    if (sl.n_cells == nc && sl.n_internal == ni && sl.diag.size() == nc) return sl;
    static_cast<mesh::CellCoupling&>(sl) = mesh::cell_coupling(m);
    sl.matrix = qor_linalg::CsrMatrix();
    sl.matrix.nrows = sl.matrix.ncols = nc;
    sl.matrix.row_ptr.assign(sl.row_ptr.begin(), sl.row_ptr.end());
    sl.matrix.col_idx.assign(sl.col_idx.begin(), sl.col_idx.end());
    sl.matrix.values.assign(sl.col_idx.size(), 0.0);
    sl.n_cells = nc;
    sl.n_internal = ni;
    return sl;
}

// Advances alpha explicitly with the old fluxes, predicts a velocity, then solves for the pressure
// that makes the new fluxes conserve volume. Returns a continuity measure, or a message on
// failure. Velocity, pressure, flux and time are replaced only at the end, so the stages before
// that read the old values. A NaN step is refused because !(dt > 0) holds for it.
std::variant<double, std::string> VofSolver::step(double dt) {
    // The assembly divides by the step.
    if (!(dt > 0) || !std::isfinite(dt))
        return "the time step must be positive and finite (got " + qor::fmt_shortest(dt) + ")";
    const auto& m = mesh;
    const std::uint64_t nc = m.n_cells, ni = m.n_internal, nf = m.n_faces(), nb = nf - ni;
    const unsigned dim = m.dim;
    std::vector<VofBc::Kind> kind(nb);
    // Boundary arrays are indexed by f - ni. The patches must cover every boundary face, since a
    // face left out would keep a null pointer here that is dereferenced below.
    std::vector<const VofBc*> face_bc(nb);
    for (std::size_t i = 0; i < m.patches.size(); ++i)
        for (std::uint64_t f = m.patches[i].start; f < m.patches[i].start + m.patches[i].count; ++f) {
            kind[f - ni] = bcs[i].kind;
            face_bc[f - ni] = &bcs[i];
        }
    // With no pressure patch, pressure is fixed only up to a constant, and the pressure stage
    // needs the two mean corrections below.
    bool open = false;
    for (auto k : kind) open = open || k == VofBc::Kind::Pressure;

    // 1-3. Face values of alpha.
    std::vector<double> ab(nb);
    for (std::uint64_t f = ni; f < nf; ++f) {
        const VofBc& bc = *face_bc[f - ni];
        // Only fluid entering through a pressure patch brings its own alpha_in. Outflow, walls and
        // slip faces take the owner's value.
        ab[f - ni] = bc.kind == VofBc::Kind::Pressure && flux[f] < 0 ? bc.alpha_in : alpha[m.owner[f]];
    }
    const mesh::Gradient ga = m.gradient(alpha, ab);
    std::vector<double> af(nf);
    for (std::uint64_t f = 0; f < ni; ++f) {
        const bool own = flux[f] >= 0;
        // d is the donor cell the flow leaves and a the acceptor it enters. dda points from donor
        // to acceptor, hence the sign change when the neighbour is the donor.
        const std::uint64_t d = own ? m.owner[f] : m.neighbour[f], a = own ? m.neighbour[f] : m.owner[f];
        const Vec3 dda = (own ? 1.0 : -1.0) * m.delta(f);
        // Estimates the value one cell upstream of the donor by stepping back two spacings from
        // the acceptor along the donor's gradient. The clamp keeps it a valid fraction on steep or
        // skewed gradients.
        const double au = std::clamp(alpha[a] - 2 * dot(ga[d], dda), 0.0, 1.0);
        // Upstream and acceptor values this close would make the division below blow up, so the
        // donor value is used.
        if (std::fabs(alpha[a] - au) < 1e-12) {
            af[f] = alpha[d];
            continue;
        }
        const double an = (alpha[d] - au) / (alpha[a] - au);
        // Take upstream 0.2, donor 0.4 and acceptor 1: an = 0.2 / 0.8 = 0.25 and h = 0.5, so at a
        // low Courant number, with the gradient along dda, the face gets 0.2 + 0.8 * 0.5 = 0.6
        // rather than the donor's 0.4. Outside 0 to 1, h = an, which reproduces the donor value
        // exactly.
        double h = (an >= 0 && an <= 1) ? (an < 0.5 ? 2 * an : 1.0) : an;
        const double co = std::fabs(flux[f]) * dt / m.cell_volumes[d];
        // The compressive value fades linearly into the donor value as the Courant number goes
        // from 0.3 to 0.7. At 0.5 half of the difference is left, so the example above gives h =
        // 0.375 and a face value of 0.5.
        if (co > 0.7)
            h = an;
        else if (co > 0.3)
            h = an + (h - an) * (0.7 - co) / 0.4;
        const double g = norm(ga[d]);
        // c is 1 where the gradient of alpha lies along dda and 0 where it is perpendicular, that
        // is, where the surface runs along the flow direction. There the donor value is used, as
        // compression would wrinkle the surface.
        if (g > 1e-12) {
            const double c = std::sqrt(std::fabs(dot(ga[d], dda)) / (norm(dda) * g));
            h = c * h + (1 - c) * an;
        }
        af[f] = au + (alpha[a] - au) * h;
    }
    for (std::uint64_t f = ni; f < nf; ++f) af[f] = ab[f - ni];

    // 4-6.
    std::vector<double> rho_old(nc), rho_star(nc);
    // Must be taken before alpha is overwritten below, because the momentum balance needs the
    // density at the start of the step.
    for (std::uint64_t c = 0; c < nc; ++c) rho_old[c] = rho(alpha[c]);
    std::vector<double> net(nc, 0.0);
    for (std::uint64_t f = 0; f < nf; ++f) {
        net[m.owner[f]] -= flux[f] * af[f];
        if (f < ni) net[m.neighbour[f]] += flux[f] * af[f];
    }
    // Kept so that a failed solve can undo the only two members changed before the end of the
    // step.
    const std::vector<double> alpha_before = alpha;
    const double clipped_before = clipped_volume;
    for (std::uint64_t c = 0; c < nc; ++c) {
        const double raw = alpha[c] + dt * net[c] / m.cell_volumes[c];
        // Uses the unclipped value, so this density matches what the face fluxes carried in and
        // out. The clipped alpha would create or remove mass the momentum equation never saw
        // transported.
        rho_star[c] = rho(raw);
        const double a = std::min(1.0, std::max(0.0, raw));
        // Signed: positive where clipping added first-phase volume, negative where it removed
        // some. It accumulates over steps.
        clipped_volume += (a - raw) * m.cell_volumes[c];
        alpha[c] = a;
    }
    std::vector<double> mf(nf);
    // Built from the same face values and fluxes as the alpha update, so momentum is carried by
    // the mass that actually moved.
    for (std::uint64_t f = 0; f < nf; ++f) mf[f] = rho(af[f]) * flux[f];
    auto fail = [&](const char* what, const qor_linalg::SolveStats& st) {
        alpha = alpha_before;
        clipped_volume = clipped_before;
        return std::string(what) + " solve failed at t = " + qor::fmt_exp(time, 4) + " (" + st.to_string() + ")";
    };

    // 7. Momentum predictor.
    std::vector<double> mu_c(nc), mu_f(nf), kf(nf);
    for (std::uint64_t c = 0; c < nc; ++c) mu_c[c] = mu(alpha[c]);
    for (std::uint64_t f = 0; f < nf; ++f) {
        const std::uint64_t p = m.owner[f];
        mu_f[f] = f < ni ? m.face_weights[f] * mu_c[m.neighbour[f]] + (1 - m.face_weights[f]) * mu_c[p] : mu_c[p];
        // Equals area over distance when the face is perpendicular to the line between centres:
        // area 2 and spacing 0.5 give 4 / 1 = 4. It grows as the mesh becomes skewed.
        kf[f] = m.face_areas[f] * m.face_areas[f] / dot(m.face_area_vectors[f], m.delta(f));
    }
    std::vector<Vec3> us = velocity;
    std::vector<double> phi(nc), bnd(nb);
    MatrixSlots& sl = matrix_slots();
    qor_linalg::CsrMatrix& mat = sl.matrix;
    std::vector<double>& vals = mat.values;
    // Each component is solved on its own, reading the old velocity and writing us, so the order
    // of components doesn't matter. The matrix is refilled each time because slip faces add a
    // different diagonal term per component.
    for (unsigned c = 0; c < dim; ++c) {
        for (std::uint64_t i = 0; i < nc; ++i) phi[i] = velocity[i][c];
        for (std::uint64_t f = ni; f < nf; ++f) {
            const Vec3& up = velocity[m.owner[f]];
            const Vec3 n = (1.0 / m.face_areas[f]) * m.face_area_vectors[f];
            switch (kind[f - ni]) {
                case VofBc::Kind::Wall: bnd[f - ni] = 0; break;
                case VofBc::Kind::Slip: bnd[f - ni] = up[c] - dot(up, n) * n[c]; break;
                case VofBc::Kind::Pressure: bnd[f - ni] = up[c]; break;
            }
        }
        const mesh::Gradient gu = m.gradient(phi, bnd);
        std::fill(vals.begin(), vals.end(), 0.0);
        std::vector<double> b(nc, 0.0);
        for (std::uint64_t i = 0; i < nc; ++i) {
            vals[sl.diag[i]] += rho_star[i] * m.cell_volumes[i] / dt;
            b[i] += rho_old[i] * m.cell_volumes[i] / dt * phi[i];
        }
        for (std::uint64_t f = 0; f < ni; ++f) {
            const std::uint64_t p = m.owner[f], n = m.neighbour[f];
            const double d = mu_f[f] * kf[f];
            // Upwind convection and diffusion are implicit, which keeps the off-diagonal entries
            // from being positive.
            vals[sl.diag[p]] += d + std::max(mf[f], 0.0);
            vals[sl.diag[n]] += d + std::max(-mf[f], 0.0);
            vals[sl.pn[f]] += -(d + std::max(-mf[f], 0.0));
            vals[sl.np[f]] += -(d + std::max(mf[f], 0.0));
            const bool own = mf[f] >= 0;
            const std::uint64_t dn = own ? p : n;
            const Vec3 xd = own ? m.cell_centres[p] : m.cell_centres[n] + m.shift(f);
            // The difference between a linear reconstruction from the upwind cell and its plain
            // value goes to the right-hand side, from old gradients. It is taken from one cell and
            // given to the other, so momentum is conserved.
            const double corr = mf[f] * dot(gu[dn], m.face_centres[f] - xd);
            b[p] -= corr;
            b[n] += corr;
        }
        for (std::uint64_t f = ni; f < nf; ++f) {
            const std::uint64_t p = m.owner[f];
            const double d = mu_c[p] * kf[f];
            const Vec3 n = (1.0 / m.face_areas[f]) * m.face_area_vectors[f];
            switch (kind[f - ni]) {
                case VofBc::Kind::Wall: vals[sl.diag[p]] += d; break;
                case VofBc::Kind::Slip: {
                    // Slip friction acts only on the normal velocity. This component's share is
                    // implicit; the other two enter from the old velocity, since they are not
                    // unknowns of this system.
                    double others = 0;
                    for (unsigned k = 0; k < 3; ++k)
                        if (k != c) others += n[k] * velocity[p][k];
                    vals[sl.diag[p]] += d * n[c] * n[c];
                    b[p] -= d * n[c] * others;
                    break;
                }
                case VofBc::Kind::Pressure:
                    if (mf[f] >= 0) vals[sl.diag[p]] += mf[f];
                    break;
            }
        }
        std::vector<double> x = phi;
        auto st = solver::block_bicgstab(mat, b, x, 1e-10, 2000);
        if (!st.converged) return fail("momentum", st);
        for (std::uint64_t i = 0; i < nc; ++i) us[i][c] = x[i];
    }

    // 8. Pressure equation, for p_rgh = p - rho g.(x - x0): gravity enters a face as
    // -(g.(x_f - x0)) (rho_N - rho_P) with the coefficient of the pressure difference, so that
    // the two balance face by face wherever the fluid is at rest (within one fluid gravity then
    // leaves no force at all, on any mesh). The predicted velocity reaches a face as the face's
    // momentum over its mass (each side weighted by its density): interpolated by volume, the
    // light fluid's velocity beside a surface moved the heavy fluid through it, work that
    // gravity never paid, and a tank at rest started to move.
    const Vec3 x0 = nc > 0 ? m.cell_centres[0] : Vec3{0, 0, 0};
    // Returns gravity times position, a potential rather than a length. Measuring from x0 keeps
    // the numbers small on meshes far from the origin.
    auto height = [&](const Vec3& x) { return dot(gravity, x - x0); };
    std::vector<double> rho_c(nc);
    for (std::uint64_t c = 0; c < nc; ++c) rho_c[c] = rho(alpha[c]);
    std::vector<Vec3> uface(ni);
    for (std::uint64_t f = 0; f < ni; ++f) {
        const std::uint64_t p = m.owner[f], n = m.neighbour[f];
        const double mn = m.face_weights[f] * rho_c[n], mp = (1 - m.face_weights[f]) * rho_c[p];
        // With equal weights, density 1000 at rest beside density 1 moving at 10, the face gets 5
        // / 500.5, about 0.01, where a volume average would give 5.
        uface[f] = (1.0 / (mn + mp)) * (mn * us[n] + mp * us[p]);
    }
    std::vector<double> fs(nf, 0.0), a_f(nf, 0.0), p_fixed(nb, 0.0);
    std::vector<double> b_weight(nc, 0.0);  // the gravity impulse through each cell's faces
    for (std::uint64_t f = 0; f < nf; ++f) {
        const std::uint64_t p = m.owner[f];
        const bool internal = f < ni;
        // Walls and slip faces keep zero fs and a_f, so nothing crosses them and they add nothing
        // to the matrix.
        if (!internal && kind[f - ni] != VofBc::Kind::Pressure) continue;
        const double w = internal ? m.face_weights[f] : 0.0;
        const double rf = internal ? rho(w * alpha[m.neighbour[f]] + (1 - w) * alpha[p]) : rho_c[p];
        a_f[f] = dt * kf[f] / rf;
        const double g_face = dt * std::fabs(dot(gravity, m.face_area_vectors[f]));
        b_weight[p] += g_face;
        if (internal) {
            b_weight[m.neighbour[f]] += g_face;
            fs[f] = dot(m.face_area_vectors[f], uface[f]) -
                    a_f[f] * height(m.face_centres[f]) * (rho_c[m.neighbour[f]] - rho_c[p]);
        } else {
            fs[f] = dot(m.face_area_vectors[f], us[p]);
            p_fixed[f - ni] = face_bc[f - ni]->p - rho_c[p] * height(m.face_centres[f]);
        }
    }
    // The momentum matrix's storage is reused here; the pattern is the same, so only the values
    // are cleared.
    std::fill(vals.begin(), vals.end(), 0.0);
    std::vector<double> b(nc, 0.0);
    for (std::uint64_t f = 0; f < ni; ++f) {
        const std::uint64_t p = m.owner[f], n = m.neighbour[f];
        vals[sl.diag[p]] += a_f[f];
        vals[sl.diag[n]] += a_f[f];
        vals[sl.pn[f]] += -a_f[f];
        vals[sl.np[f]] += -a_f[f];
        b[p] -= fs[f];
        b[n] += fs[f];
    }
    for (std::uint64_t f = ni; f < nf; ++f) {
        if (kind[f - ni] != VofBc::Kind::Pressure) continue;
        const std::uint64_t p = m.owner[f];
        vals[sl.diag[p]] += a_f[f];
        b[p] -= fs[f];
        b[p] += a_f[f] * p_fixed[f - ni];
    }
    // Without a pressure patch each matrix row sums to zero, so a solution exists only if b sums
    // to zero too. The face terms cancel in pairs, and this removes the round-off left over.
    if (!open) {
        double mean = 0;
        for (double v : b) mean += v;
        mean /= static_cast<double>(nc);
        for (double& v : b) v -= mean;
    }
    std::vector<double> p(nc);
    for (std::uint64_t c = 0; c < nc; ++c) p[c] = pressure[c] - rho_c[c] * height(m.cell_centres[c]);
    // To 3e-11 of the gravity impulse through the faces (or of b where that is larger): a step
    // that starts within the tolerance does not solve, and at 1e-10 the residuals so carried
    // over let the volume drift by more than 1e-12 in a thousand steps. A fluid at rest has a
    // right-hand side of round-off only, which no tolerance relative to it can meet.
    double b_norm = 0, w_norm = 0;
    for (std::uint64_t c = 0; c < nc; ++c) {
        b_norm += b[c] * b[c];
        w_norm += b_weight[c] * b_weight[c];
    }
    b_norm = std::sqrt(b_norm);
    w_norm = std::sqrt(w_norm);
    if (!pressure_multigrid_.mg) pressure_multigrid_.mg = std::make_unique<solver::PressureMultigrid>();
    if (b_norm > 0) {
        // The solver's tolerance is relative to b, so the wanted absolute size is divided by
        // b_norm: with b_norm 1 and w_norm 100 it receives 3e-9.
        auto st = pressure_multigrid_.mg->solve(mat, b, p, 3e-11 * std::max(b_norm, w_norm) / b_norm, 2000);
        if (!st.converged) return fail("pressure", st);
    } else {
        std::fill(p.begin(), p.end(), 0.0);
    }

    // 9. New fluxes.
    std::vector<double> fnew(nf, 0.0);
    // Uses the very fs and a_f the matrix was assembled from, so each cell's net flux equals its
    // residual in the pressure solve. Changing one without the other would break volume
    // conservation.
    for (std::uint64_t f = 0; f < ni; ++f) fnew[f] = fs[f] - a_f[f] * (p[m.neighbour[f]] - p[m.owner[f]]);
    for (std::uint64_t f = ni; f < nf; ++f)
        if (kind[f - ni] == VofBc::Kind::Pressure) fnew[f] = fs[f] - a_f[f] * (p_fixed[f - ni] - p[m.owner[f]]);
    // The pressure itself, hydrostatic part included.
    for (std::uint64_t c = 0; c < nc; ++c) p[c] += rho_c[c] * height(m.cell_centres[c]);
    // Fixes the free constant by making the plain average over cells zero, so the level can't
    // wander between steps.
    if (!open) {
        double mean = 0;
        for (double v : p) mean += v;
        mean /= static_cast<double>(nc);
        for (double& v : p) v -= mean;
    }

    // 10. Cell velocities from the flux change.
    std::vector<std::array<double, 6>> mm(nc, {0, 0, 0, 0, 0, 0});  // xx xy xz yy yz zz
    std::vector<Vec3> rr(nc, Vec3{0, 0, 0});
    for (std::uint64_t f = 0; f < nf; ++f) {
        const std::uint64_t pc = m.owner[f];
        const Vec3& s = m.face_area_vectors[f];
        const double a = m.face_areas[f];
        double q = 0;
        if (f < ni) {
            q = dot(s, uface[f]);
        } else if (kind[f - ni] == VofBc::Kind::Pressure) {
            q = dot(s, us[pc]);
        }
        const std::array<double, 6> e{s[0] * s[0] / a, s[0] * s[1] / a, s[0] * s[2] / a,
                                      s[1] * s[1] / a, s[1] * s[2] / a, s[2] * s[2] / a};
        const Vec3 rv = ((fnew[f] - q) / a) * s;
        for (int k = 0; k < 6; ++k) mm[pc][k] += e[k];
        rr[pc] += rv;
        if (f < ni) {
            const std::uint64_t n = m.neighbour[f];
            for (int k = 0; k < 6; ++k) mm[n][k] += e[k];
            rr[n] += rv;
        }
    }
    std::vector<Vec3> vnew = us;
    for (std::uint64_t c = 0; c < nc; ++c) {
        auto e = mm[c];
        Vec3 r = rr[c];
        // In 2D nothing fills the z row, which would make the matrix singular. A unit diagonal
        // with zero right-hand side makes it solvable with dz = 0.
        if (dim == 2) {
            e[2] = e[4] = 0;
            e[5] = 1;
            r[2] = 0;
        }
        const double a00 = e[0], a01 = e[1], a02 = e[2], a11 = e[3], a12 = e[4], a22 = e[5];
        const double det = a00 * (a11 * a22 - a12 * a12) - a01 * (a01 * a22 - a12 * a02) + a02 * (a01 * a12 - a11 * a02);
        // A cell whose faces don't determine a velocity keeps the predicted one. Otherwise the 3x3
        // system is solved by Cramer's rule.
        if (std::fabs(det) < 1e-300) continue;
        const double dx = (r[0] * (a11 * a22 - a12 * a12) - a01 * (r[1] * a22 - a12 * r[2]) + a02 * (r[1] * a12 - a11 * r[2])) / det;
        const double dy = (a00 * (r[1] * a22 - a12 * r[2]) - r[0] * (a01 * a22 - a12 * a02) + a02 * (a01 * r[2] - r[1] * a02)) / det;
        const double dz = (a00 * (a11 * r[2] - r[1] * a12) - a01 * (a01 * r[2] - r[1] * a02) + r[0] * (a01 * a12 - a11 * a02)) / det;
        vnew[c][0] += dx;
        vnew[c][1] += dy;
        if (dim == 3) vnew[c][2] += dz;
    }

    // 11. Continuity measure.
    std::vector<double> cnet(nc, 0.0), ctot(nc, 0.0);
    for (std::uint64_t f = 0; f < nf; ++f) {
        cnet[m.owner[f]] += fnew[f];
        ctot[m.owner[f]] += std::fabs(fnew[f]);
        if (f < ni) {
            cnet[m.neighbour[f]] -= fnew[f];
            ctot[m.neighbour[f]] += std::fabs(fnew[f]);
        }
    }
    double worst = 0;
    for (std::uint64_t c = 0; c < nc; ++c)
        if (ctot[c] > 1e-300) worst = max_num(worst, cnet[c] / ctot[c]);

    // 12-13.
    pressure = std::move(p);
    flux = std::move(fnew);
    velocity = std::move(vnew);
    time += dt;
    // The new state is already stored at this point, so unlike a failed solve, this error leaves
    // the diverged fields and the advanced time in place.
    for (const auto& v : velocity)
        if (!std::isfinite(v[0]) || !std::isfinite(v[1]) || !std::isfinite(v[2]))
            return "the solution diverged at t = " + qor::fmt_exp(time, 4);
    return worst;
}

}  // namespace qor_fv::multiphase

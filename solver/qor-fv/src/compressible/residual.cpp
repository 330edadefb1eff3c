// HLLC fluxes of limited linear reconstructions, viscous fluxes and the local time steps.
#include "qor_fv/compressible/compressible_solver.hpp"
#include "qor_fv/parallel.hpp"

#include <cmath>

namespace qor_fv::compressible {

std::array<double, 5> hllc(double g, const PrimitiveState& wl, const PrimitiveState& wr, const Vec3& n) {
    struct Side {
        double rho, u, v, w, p, q, e, h, c;
    };
    auto side = [&](const PrimitiveState& s) {
        Side k{s[0], s[1], s[2], s[3], s[4], 0, 0, 0, 0};
        k.q = k.u * n[0] + k.v * n[1] + k.w * n[2];
        k.e = k.p / (g - 1) + 0.5 * k.rho * (k.u * k.u + k.v * k.v + k.w * k.w);
        k.h = (k.e + k.p) / k.rho;
        k.c = std::sqrt(g * k.p / k.rho);
        return k;
    };
    const Side l = side(wl), r = side(wr);
    const double sl_ = std::sqrt(l.rho), sr_ = std::sqrt(r.rho), den = sl_ + sr_;
    auto avg = [&](double a, double b) { return (sl_ * a + sr_ * b) / den; };
    const double qt = avg(l.q, r.q), ut = avg(l.u, r.u), vt = avg(l.v, r.v), wt = avg(l.w, r.w), ht = avg(l.h, r.h);
    const double ct = std::sqrt(max_num((g - 1) * (ht - 0.5 * (ut * ut + vt * vt + wt * wt)), 1e-300));
    const double s_l = min_num(l.q - l.c, qt - ct), s_r = max_num(r.q + r.c, qt + ct);
    auto flux = [&](const Side& k) {
        return std::array<double, 5>{k.rho * k.q, k.rho * k.u * k.q + k.p * n[0], k.rho * k.v * k.q + k.p * n[1],
                                     k.rho * k.w * k.q + k.p * n[2], (k.e + k.p) * k.q};
    };
    if (s_l >= 0) return flux(l);
    if (s_r <= 0) return flux(r);
    const double ss = (r.p - l.p + l.rho * l.q * (s_l - l.q) - r.rho * r.q * (s_r - r.q)) /
                      (l.rho * (s_l - l.q) - r.rho * (s_r - r.q));
    const Side& k = ss >= 0 ? l : r;
    const double sk = ss >= 0 ? s_l : s_r;
    const double rs = k.rho * (sk - k.q) / (sk - ss);
    const double dq = ss - k.q;
    const std::array<double, 5> us{rs, rs * (k.u + dq * n[0]), rs * (k.v + dq * n[1]), rs * (k.w + dq * n[2]),
                                   rs * (k.e / k.rho + dq * (ss + k.p / (k.rho * (sk - k.q))))};
    const std::array<double, 5> uk{k.rho, k.rho * k.u, k.rho * k.v, k.rho * k.w, k.e};
    auto f = flux(k);
    for (int i = 0; i < 5; ++i) f[i] += sk * (us[i] - uk[i]);
    return f;
}

std::pair<std::vector<ConservativeState>, std::vector<double>> CompressibleSolver::residual(
    const std::vector<ConservativeState>& u) const {
    const auto& m = mesh;
    const std::uint64_t nc = m.n_cells, ni = m.n_internal, nf = m.n_faces(), nb = nf - ni;
    const bool viscous = viscosity > 0;

    // 1-2.
    Workspace& ws = ws_;
    std::vector<PrimitiveState>& w = ws.w;
    w.resize(nc);
    parallel_ranges(nc, [&](std::size_t c0, std::size_t c1) {
        for (std::size_t c = c0; c < c1; ++c) w[c] = to_primitive(u[c]);
    });
    std::vector<PrimitiveState>& gh = ws.ghosts;
    gh.resize(nb);
    parallel_ranges(nb, [&](std::size_t b0, std::size_t b1) {
        for (std::size_t b = b0; b < b1; ++b) gh[b] = ghost(ni + b, w[m.owner[ni + b]]);
    });

    // 3. Gradients of the primitive variables.
    std::array<mesh::Gradient, 5>& grad = ws.grad;
    if (second_order || viscous) {
        std::vector<double>& vals = ws.values;
        std::vector<double>& bnd = ws.boundary;
        vals.resize(nc);
        bnd.resize(nb);
        for (int k = 0; k < 5; ++k) {
            parallel_ranges(nc, [&](std::size_t c0, std::size_t c1) {
                for (std::size_t c = c0; c < c1; ++c) vals[c] = w[c][k];
            });
            for (std::uint64_t f = ni; f < nf; ++f) bnd[f - ni] = 0.5 * (w[m.owner[f]][k] + gh[f - ni][k]);
            m.gradient(vals, bnd, grad[k], ws.scratch);
        }
    }
    // 4. Temperature gradient.
    mesh::Gradient grad_t;
    std::vector<double> tc, tg;
    if (viscous) {
        tc.resize(nc);
        tg.resize(nb);
        std::vector<double> bnd(nb);
        for (std::uint64_t c = 0; c < nc; ++c) tc[c] = w[c][4] / (w[c][0] * gas_constant);
        for (std::uint64_t f = ni; f < nf; ++f) {
            tg[f - ni] = gh[f - ni][4] / (gh[f - ni][0] * gas_constant);
            bnd[f - ni] = 0.5 * (tg[f - ni] + tc[m.owner[f]]);
        }
        grad_t = m.gradient(tc, bnd);
    }

    // 5. Limiter.
    std::vector<std::array<double, 5>>& phi = ws.phi;
    if (second_order) {
        phi.assign(nc, {1, 1, 1, 1, 1});
        std::vector<PrimitiveState>& lo = ws.lo;
        std::vector<PrimitiveState>& hi = ws.hi;
        lo = w;
        hi = w;
        double vt = 0;
        for (double v : m.cell_volumes) vt += v;
        const double l = std::pow(vt, 1.0 / m.dim);
        parallel_ranges(nc, [&](std::size_t c0, std::size_t c1) {
            for (std::size_t c = c0; c < c1; ++c) {
                // Bounds over the cell, its face neighbours and its boundary faces' ghosts.
                for (std::uint64_t f : m.cell_faces[c]) {
                    const PrimitiveState& v = f >= ni ? gh[f - ni] : w[m.owner[f] == c ? m.neighbour[f] : m.owner[f]];
                    for (int k = 0; k < 5; ++k) lo[c][k] = min_num(lo[c][k], v[k]), hi[c][k] = max_num(hi[c][k], v[k]);
                }
                const double h = std::pow(m.cell_volumes[c], 1.0 / m.dim);
                const double ratio = limiter_k * h / l;
                std::array<double, 5> eps2;
                for (int k = 0; k < 5; ++k) {
                    double floor = (k >= 1 && k <= 3) ? std::sqrt(w[c][4] / w[c][0]) : 1e-300;
                    double sc = max_num(std::fabs(w[c][k]), floor);
                    eps2[k] = ratio * ratio * ratio * sc * sc;
                }
                for (std::uint64_t f : m.cell_faces[c]) {
                    Vec3 d = m.face_centres[f] - m.cell_centres[c];
                    if (f < ni && m.neighbour[f] == c) d -= m.face_shifts[f];
                    for (int k = 0; k < 5; ++k) {
                        const double d2 = dot(grad[k][c], d);
                        if (std::fabs(d2) < 1e-300) continue;
                        const double d1 = d2 > 0 ? hi[c][k] - w[c][k] : lo[c][k] - w[c][k];
                        double pf = (d2 * (d1 * d1 + eps2[k]) + 2 * d2 * d2 * d1) /
                                    (d2 * (d1 * d1 + 2 * d2 * d2 + d1 * d2 + eps2[k]));
                        if (std::isnan(pf)) continue;
                        pf = std::min(std::max(pf, 0.0), 1.0);
                        phi[c][k] = std::min(phi[c][k], pf);
                    }
                }
            }
        });
    }
    auto reconstruct = [&](std::uint64_t c, std::uint64_t f, const Vec3& shift) {
        if (!second_order) return w[c];
        const Vec3 d = m.face_centres[f] - (m.cell_centres[c] + shift);
        PrimitiveState r;
        for (int k = 0; k < 5; ++k) r[k] = w[c][k] + phi[c][k] * dot(grad[k][c], d);
        if (!(r[0] > 0) || !(r[4] > 0)) return w[c];
        return r;
    };

    // 6. Face loop.
    const double cp = gamma * gas_constant / (gamma - 1);
    const double kcond = cp * viscosity / prandtl;
    const double av = std::max(gamma / prandtl, 4.0 / 3.0) * viscosity;
    std::vector<std::array<double, 5>>& face_flux = ws.face_flux;
    std::vector<double>& face_lambda = ws.face_lambda;
    std::vector<double>& face_inflow = ws.face_inflow;
    std::vector<double>& face_nu = ws.face_nu;
    face_flux.resize(nf);
    face_lambda.resize(nf);
    face_inflow.resize(nf);
    face_nu.resize(nf);
    const Vec3 zero{0, 0, 0};
    parallel_ranges(nf, [&](std::size_t f0, std::size_t f1) {
    for (std::uint64_t f = f0; f < f1; ++f) {
        const std::uint64_t p = m.owner[f];
        const double area = m.face_areas[f];
        const Vec3& s = m.face_area_vectors[f];
        const Vec3 n = (1.0 / area) * s;
        const PrimitiveState wl = reconstruct(p, f, zero);
        const PrimitiveState wr = f < ni ? reconstruct(m.neighbour[f], f, m.face_shifts[f]) : ghost(f, wl);
        auto fl = hllc(gamma, wl, wr, n);
        const double ql = wl[1] * n[0] + wl[2] * n[1] + wl[3] * n[2], qr = wr[1] * n[0] + wr[2] * n[1] + wr[3] * n[2];
        const double cl = std::sqrt(gamma * wl[4] / wl[0]), cr = std::sqrt(gamma * wr[4] / wr[0]);
        // A slip wall sends into the cell only the reflection of the cell's normal velocity (the
        // mirrored ghost's normal velocity is its negative): no acoustic wave crosses it when that
        // velocity is zero, so a one-row tube takes the steps of the one-dimensional problem.
        const bool slip = f >= ni && std::holds_alternative<SlipWall>(conditions[m.patch_index_of_face(f)]);
        const double lambda = (max_num(std::fabs(ql), std::fabs(qr)) + max_num(cl, cr)) * area;
        face_inflow[f] = slip ? std::fabs(ql) * area : lambda;
        double nu_f = 0;
        if (viscous) {
            // Face gradients of u, v, w, T and the face velocity.
            std::array<Vec3, 3> gv;
            Vec3 gt, vf;
            const Vec3& d = m.face_deltas[f];
            const double dd = dot(d, d);
            if (f < ni) {
                const std::uint64_t nn = m.neighbour[f];
                const double wt = m.face_weights[f];
                for (int k = 0; k < 3; ++k) {
                    Vec3 g = (1 - wt) * grad[k + 1][p] + wt * grad[k + 1][nn];
                    gv[k] = g + ((w[nn][k + 1] - w[p][k + 1] - dot(g, d)) / dd) * d;
                    vf[k] = (1 - wt) * w[p][k + 1] + wt * w[nn][k + 1];
                }
                Vec3 g = (1 - wt) * grad_t[p] + wt * grad_t[nn];
                gt = g + ((tc[nn] - tc[p] - dot(g, d)) / dd) * d;
            } else {
                const auto& bc = conditions[m.patch_index_of_face(f)];
                const PrimitiveState& g0 = gh[f - ni];
                const Vec3 vp{w[p][1], w[p][2], w[p][3]};
                bool adiabatic = false;
                double tf = 0.5 * (tc[p] + tg[f - ni]);
                if (std::holds_alternative<SlipWall>(bc)) {
                    vf = vp - dot(vp, n) * n;
                    adiabatic = true;
                } else if (const auto* wall = std::get_if<Wall>(&bc)) {
                    vf = wall->velocity;
                    if (wall->temperature)
                        tf = *wall->temperature;
                    else
                        adiabatic = true;
                } else {
                    vf = {0.5 * (vp[0] + g0[1]), 0.5 * (vp[1] + g0[2]), 0.5 * (vp[2] + g0[3])};
                }
                for (int k = 0; k < 3; ++k)
                    gv[k] = grad[k + 1][p] + ((vf[k] - w[p][k + 1] - dot(grad[k + 1][p], d)) / dd) * d;
                gt = adiabatic ? grad_t[p] - dot(grad_t[p], n) * n
                               : grad_t[p] + ((tf - tc[p] - dot(grad_t[p], d)) / dd) * d;
            }
            const double div = gv[0][0] + gv[1][1] + gv[2][2];
            double tau[3][3];
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j)
                    tau[i][j] = i == j ? 2 * viscosity * gv[i][i] - (2.0 / 3.0) * viscosity * div
                                       : viscosity * (gv[i][j] + gv[j][i]);
            Vec3 t{tau[0][0] * s[0] + tau[0][1] * s[1] + tau[0][2] * s[2],
                   tau[1][0] * s[0] + tau[1][1] * s[1] + tau[1][2] * s[2],
                   tau[2][0] * s[0] + tau[2][1] * s[1] + tau[2][2] * s[2]};
            const double fv[5] = {0, t[0], t[1], t[2], dot(t, vf) + kcond * dot(gt, s)};
            for (int k = 0; k < 5; ++k) fl[k] -= fv[k] / area;
            nu_f = av / (0.5 * (wl[0] + wr[0])) * area * area;
        }
        for (int k = 0; k < 5; ++k) face_flux[f][k] = fl[k] * area;
        face_lambda[f] = lambda;
        face_nu[f] = nu_f;
    }
    });
    // Per cell over its faces in ascending order: out of the owner, into the neighbour.
    std::vector<ConservativeState> res(nc, ConservativeState{0, 0, 0, 0, 0});
    std::vector<double> dt(nc);
    parallel_ranges(nc, [&](std::size_t c0, std::size_t c1) {
        for (std::size_t c = c0; c < c1; ++c) {
            double conv = 0, all = 0, visc = 0;
            const auto& faces = m.cell_faces[c];
            for (std::size_t i = 0; i < faces.size(); ++i) {
                const std::uint64_t f = faces[i];
                if (i > 0 && faces[i - 1] == f) continue;
                if (m.owner[f] == c) {
                    for (int k = 0; k < 5; ++k) res[c][k] += face_flux[f][k];
                    conv += face_inflow[f];
                    all += face_lambda[f];
                    visc += face_nu[f];
                }
                if (f < ni && m.neighbour[f] == c) {
                    for (int k = 0; k < 5; ++k) res[c][k] -= face_flux[f][k];
                    conv += face_inflow[f];
                    all += face_lambda[f];
                    visc += face_nu[f];
                }
            }
            // A cell closed by slip walls at rest keeps the acoustic bound of all its faces.
            if (!(conv > 0)) conv = all;
            dt[c] = cfl * m.cell_volumes[c] / (conv + 4 * visc / m.cell_volumes[c]);
        }
    });
    return {std::move(res), std::move(dt)};
}

}  // namespace qor_fv::compressible

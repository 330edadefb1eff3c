// Assembly of one scalar transport equation and its solve in residual form.
#include "qor_fv/solver/fv_solver.hpp"

#include "qor_fv/parallel.hpp"
#include "qor_linalg/error.hpp"
#include "qor_linalg/krylov.hpp"
#include "solver/block_krylov.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <memory>

namespace qor_fv::solver {

const FvSolver::Pattern& FvSolver::pattern() const {
    if (pattern_) return *pattern_;
    auto p = std::make_shared<Pattern>();
    static_cast<mesh::CellCoupling&>(*p) = mesh::cell_coupling(mesh);
    const std::uint64_t ni = mesh.n_internal;
    p->non_orthogonal = p->skewed = false;
    const std::uint64_t nf = mesh.n_faces();
    p->g.resize(nf);
    p->corrected.resize(nf);
    p->skew_corrected.resize(ni);
    for (std::uint64_t f = 0; f < nf; ++f) {
        const Vec3& s = mesh.face_area_vectors[f];
        const Vec3& d = mesh.delta(f);
        const double area = mesh.face_areas[f];
        const double g = area * area / dot(s, d);
        p->g[f] = g;
        p->corrected[f] = norm(s - g * d) > 1e-14 * area;
        if (p->corrected[f]) p->non_orthogonal = true;
        if (f < ni) {
            p->skew_corrected[f] = norm(skew_offset(f)) > 1e-12 * norm(d);
            if (p->skew_corrected[f]) p->skewed = true;
        }
    }
    pattern_ = p;
    return *pattern_;
}

qor_linalg::CsrMatrix FvSolver::pattern_matrix(const std::vector<double>* values) const {
    qor_linalg::CsrMatrix a = pattern_matrix_unset();
    if (values)
        a.values = *values;
    else
        std::fill(a.values.begin(), a.values.end(), 0.0);
    return a;
}

qor_linalg::CsrMatrix FvSolver::pattern_matrix_unset() const {
    const Pattern& pat = pattern();
    qor_linalg::CsrMatrix a;
    if (!spare_matrices_.empty()) {
        a = std::move(spare_matrices_.back());
        spare_matrices_.pop_back();
    }
    if (a.row_ptr.size() != pat.row_ptr.size() || a.col_idx.size() != pat.col_idx.size()) {
        a.row_ptr.assign(pat.row_ptr.begin(), pat.row_ptr.end());
        a.col_idx.assign(pat.col_idx.begin(), pat.col_idx.end());
    }
    a.nrows = a.ncols = mesh.n_cells;
    a.values.resize(pat.col_idx.size());
    return a;
}

void FvSolver::recycle(qor_linalg::CsrMatrix&& a) const {
    if (spare_matrices_.size() < 2) spare_matrices_.push_back(std::move(a));
}

Assembled FvSolver::assemble(const AssemblyInput& in) const {
    Assembled out;
    assemble(in, out);
    return out;
}

void FvSolver::assemble(const AssemblyInput& in, Assembled& out) const {
    const auto& m = mesh;
    const std::uint64_t nc = m.n_cells, ni = m.n_internal;
    const std::vector<double>& phi = *in.phi;
    const double* gamma = in.gamma;
    const std::vector<FaceBc>& fbc = *in.bcs;
    const double* source = in.source;
    Scratch& ws = scratch_;

    const Pattern& pat = pattern();
    // The gradient and both limiters of phi (plain for the diffusion correction, widened for
    // linear upwind) come from one pass over the cells (or the caller's).
    const bool linear_upwind = in.scheme == Scheme::LinearUpwind;
    if (!in.gradient) {
        std::vector<double> phib = boundary_values(phi, fbc);
        m.gradient_with_limiters(phi, phib, ws.grad, kConvectionLimiterMargin,
                                 pat.non_orthogonal ? &ws.psi : nullptr, linear_upwind ? &ws.cpsi : nullptr);
    }
    const Vec3* grad = in.gradient ? in.gradient : ws.grad.data();
    const double* psi = in.gradient && pat.non_orthogonal ? in.plain_limiter : ws.psi.data();
    const double* cpsi = in.gradient && linear_upwind ? in.widened_limiter : ws.cpsi.data();
    // The explicit non-orthogonal diffusion correction takes the limited gradient, so that it
    // cannot feed an oscillation of the solution back into itself.
    //
    // Linear upwind extrapolates with a gradient limited only past a margin of the
    // neighbourhood's spread (cpsi times the gradient, formed per face): on coarse distorted
    // cells the full gradient overshoots to twice the free stream, while smooth fields keep
    // their second-order face values. The central scheme interpolates with the full gradient.
    mesh::Gradient& limited = ws.limited;
    std::vector<double>* kept = pat.non_orthogonal && !in.limited_factors ? in.limiter : nullptr;
    const bool relax = kept && kept->size() == nc;
    if (kept && !relax) kept->assign(psi, psi + nc);
    if (!pat.non_orthogonal && in.limiter && in.limiter->size() != nc) in.limiter->assign(nc, 1.0);
    if (pat.non_orthogonal && !in.limited_factors) {
        limited.resize(nc);
        for_range(nc, [&](std::size_t c0, std::size_t c1) {
            for (std::size_t c = c0; c < c1; ++c) {
                double factor = psi[c];
                if (kept) {
                    double& k = (*kept)[c];
                    if (relax) k += in.limiter_relaxation * (psi[c] - k);
                    factor = k;
                }
                limited[c] = factor * grad[c];
            }
        });
    }
    // The diffusion correction's gradient of cell c: the caller's factors times the gradient,
    // else the one formed above (the gradient itself on an orthogonal mesh).
    const double* factors = pat.non_orthogonal ? in.limited_factors : nullptr;
    const Vec3* lgrad = !pat.non_orthogonal || factors ? grad : limited.data();
    auto limited_at = [&](std::uint64_t c) { return factors ? factors[c] * lgrad[c] : lgrad[c]; };

    // The internal faces' implicit coefficients depend on the fluxes, gamma and the initial
    // diagonal only: a share filled by an earlier assembly gives them (the same bits), else
    // they are computed (and kept in an empty share).
    AssemblyShare* share = in.share;
    const bool shared = share && share->filled;
    const bool keep_share = share && !shared;
    // A shared assembly's matrix is the share's values plus its relaxed diagonal: with `like`
    // it is compared with like's by that diagonal and only stored where they differ.
    const Assembled* like = shared && in.like && !in.like->same_matrix ? in.like : nullptr;
    out.same_matrix = false;
    if (like) {
        if (!out.a.values.empty()) recycle(std::move(out.a));
        out.a = qor_linalg::CsrMatrix{};
    } else {
        if (out.a.row_ptr.size() != pat.row_ptr.size() || out.a.col_idx.size() != pat.col_idx.size())
            out.a = pattern_matrix_unset();
        out.a.values.resize(pat.col_idx.size());
    }
    out.b.resize(nc);
    out.neighbour_sum.resize(nc);
    out.relaxed_diagonal.resize(nc);
    if (keep_share) {
        share->values = out.a.values.data();
        share->diagonal_entry.resize(nc);
        share->diagonal.resize(nc);
        share->neighbour_sum.resize(nc);
    }
    std::vector<double>& vals = out.a.values;
    std::vector<double>& b = out.b;

    // Internal faces: each face's explicit terms, then per cell the sums over its faces in
    // ascending order. A face has two coefficients, out = F+ + D and in = D + F-, formed where
    // each of its cells takes them (kept per face they were half the terms' memory): the
    // owner's diagonal takes `out` (`in` in the bounded form below) and its neighbour sum `in`,
    // the neighbour's the other way round; the owner's row takes -in at the neighbour's column,
    // the neighbour's row -out at the owner's.
    enum { kDiffusion, kConvection };
    if (!in.face_terms) ws.terms.resize(ni);  // every entry is written before it is read
    std::array<double, 2>* terms = in.face_terms ? in.face_terms : ws.terms.data();
    auto coefficients = [&](std::size_t f) {
        const double dcoef = gamma[f] * pat.g[f];
        const double flux = mass_flux[f];
        const double fpos = std::max(flux, 0.0), fneg = std::max(-flux, 0.0);
        return std::array<double, 2>{fpos + dcoef, dcoef + fneg};  // out, in
    };
    const bool convection = in.scheme != Scheme::Upwind;
    // Cells that take inflow through a zero-gradient face the caller names (an outlet's
    // backflow, at the cell's own value): their outflow faces take the upwind value.
    std::vector<char> backflow;
    if (convection && in.upwind_after_backflow) {
        const std::vector<char>& named = *in.upwind_after_backflow;
        for (std::uint64_t f = ni; f < m.n_faces(); ++f)
            if (named[f - ni] && fbc[f - ni].kind == FaceBc::Kind::ZeroGradient && mass_flux[f] < 0) {
                if (backflow.empty()) backflow.assign(nc, 0);
                backflow[m.owner[f]] = 1;
            }
    }
    for_range(ni, [&](std::size_t f0, std::size_t f1) {
        for (std::size_t f = f0; f < f1; ++f) {
            const std::uint64_t p = m.owner[f], n = m.neighbour[f];
            const double w = m.face_weights[f];
            const double flux = mass_flux[f];
            std::array<double, 2>& t = terms[f];
            t[kDiffusion] =
                pat.corrected[f]
                    ? gamma[f] * dot((1 - w) * limited_at(p) + w * limited_at(n), non_orthogonal_part(pat, f))
                    : 0.0;
            t[kConvection] = 0.0;
            if (convection) {
                const bool up_p = flux >= 0;
                if (!backflow.empty() && backflow[up_p ? p : n]) continue;
                const double phi_u = up_p ? phi[p] : phi[n];
                double phi_h;
                if (linear_upwind) {
                    phi_h = up_p ? phi[p] + dot(cpsi[p] * grad[p], owner_offset(f))
                                 : phi[n] + dot(cpsi[n] * grad[n], neighbour_offset(f));
                } else {
                    phi_h = (1 - w) * phi[p] + w * phi[n] + dot(skew_offset(f), (1 - w) * grad[p] + w * grad[n]);
                }
                t[kConvection] = flux * (phi_h - phi_u);
            }
        }
    });

    // Per cell in one pass, each sum in the order of the separate passes it replaces: the
    // row's off-diagonal values (from zero over its internal faces in ascending order, or the
    // share's), the internal faces in ascending order, then the boundary faces in ascending
    // order, then the time term; the residual of the unrelaxed system at the current values;
    // the relaxation.
    mesh::FvMesh::Stencil scratch;
    const mesh::FvMesh::Stencil& st = m.stencil_or(scratch);
    const bool transient = time_scheme.transient;
    const std::vector<double>* initial = in.initial_diagonal;
    // Steady assemblies take the cell's net mass outflow off the diagonal (the bounded form of
    // convection, div(F phi) - phi div(F)): across an internal face each cell's diagonal takes
    // the coefficient its neighbour sum takes, a boundary face's outflow drops out and its
    // inflow is added. While the fluxes do not conserve mass (from
    // rest, or after a pressure correction solved only part of the way) a cell with a net inflow
    // would otherwise have a diagonal below its neighbour sum, or none at all: the first
    // iteration of a channel from rest put 680 times the inlet speed into its first cells, and
    // the iterations diverged. Converged, the fluxes conserve mass and both forms agree.
    const bool bounded = !transient || in.bounded_in_time;
    std::atomic<bool> differs{false};
    auto row = [&](std::size_t c, double& terms_size) {
        const std::size_t r0 = pat.row_ptr[c], r1 = pat.row_ptr[c + 1];
        double a, ns, bc = source[c];
        if (shared) {
            a = share->diagonal[c];
            ns = share->neighbour_sum[c];
        } else {
            std::fill(vals.begin() + r0, vals.begin() + r1, 0.0);
            a = initial ? (*initial)[c] : 0.0;
            ns = 0.0;
        }
        std::size_t e = m.cell_faces.ptr[c];
        const std::size_t e1 = m.cell_faces.ptr[c + 1];
        for (; e < e1; ++e) {
            const std::uint64_t f = m.cell_faces.index[e];
            if (f >= ni) break;
            // A periodic face of a cell with itself (one layer across the pair) couples nothing:
            // its coefficients cancelled in the row but stood in the diagonal and the neighbour
            // sum, which the relaxation and the pressure coupling read (a one-layer slab's cavity
            // ran 3.8e-3 m/s off the plane one).
            if (m.owner[f] == c && m.neighbour[f] == c) continue;
            const std::array<double, 2>& t = terms[f];
            const bool corrected = pat.corrected[f];
            if (st.as_owner[e]) {
                if (!shared) {
                    const auto [c_out, c_in] = coefficients(f);
                    a += bounded ? c_in : c_out, ns += c_in, vals[pat.pn[f]] += -c_in;
                }
                if (corrected) bc += t[kDiffusion];
                if (convection) bc -= t[kConvection];
            } else {
                if (!shared) {
                    const auto [c_out, c_in] = coefficients(f);
                    a += bounded ? c_out : c_in, ns += c_out, vals[pat.np[f]] += -c_out;
                }
                if (corrected) bc -= t[kDiffusion];
                if (convection) bc += t[kConvection];
            }
        }
        if (keep_share) {
            share->diagonal[c] = a;
            share->neighbour_sum[c] = ns;
        }
        for (; e < e1; ++e) {
            const std::uint64_t f = m.cell_faces.index[e];
            const FaceBc& bcf = fbc[f - ni];
            const double dcoef = gamma[f] * pat.g[f];
            const double flux = mass_flux[f];
            switch (bcf.kind) {
                case FaceBc::Kind::FixedValue:
                    a += dcoef;
                    bc += dcoef * bcf.value + gamma[f] * dot(non_orthogonal_part(pat, f), limited_at(c));
                    if (flux < 0)
                        bc -= flux * bcf.value, a -= bounded ? flux : 0.0;
                    else if (!bounded)
                        a += flux;
                    break;
                case FaceBc::Kind::ZeroGradient:
                    if (flux >= 0) {
                        if (!bounded) a += flux;
                    } else {
                        bc -= flux * phi[c];
                        if (bounded) a -= flux;
                    }
                    break;
                case FaceBc::Kind::FixedFlux:
                    bc += bcf.value * m.face_areas[f];
                    if (bounded) a -= flux;
                    break;
                case FaceBc::Kind::Slip: {
                    const unsigned k = bcf.component;
                    const Vec3& v = velocity[c];
                    double others = 0;
                    for (unsigned j = 0; j < 3; ++j)
                        if (j != k) others += bcf.normal[j] * v[j];
                    a += dcoef * bcf.normal[k] * bcf.normal[k];
                    bc -= dcoef * bcf.normal[k] * others;
                    if (bounded) a -= flux;
                    break;
                }
            }
        }
        double time_term = 0.0;
        if (transient) {
            double mc = (in.capacity ? (*in.capacity)[c] : 1.0) * in.rho * m.cell_volumes[c] / time_scheme.dt;
            time_term = time_scheme.a0 * mc;
            a += time_term;
            bc += mc * (time_scheme.a1 * (*in.old)[c] + time_scheme.a2 * (*in.old2)[c]);
        }
        out.neighbour_sum[c] = ns;
        // The row's values (the share's, or kept in it) with the product.
        double y = a * phi[c];
        if (shared) {
            const double* from = share->values;
            const std::size_t d = pat.diag[c];
            for (std::size_t k = r0; k < r1; ++k) {
                const double v = k == d ? share->diagonal_entry[c] : from[k];
                if (!like) vals[k] = v;
                y += v * phi[pat.col_idx[k]];
            }
        } else if (keep_share) {
            share->diagonal_entry[c] = vals[pat.diag[c]];
            for (std::size_t k = r0; k < r1; ++k) y += vals[k] * phi[pat.col_idx[k]];
        } else {
            for (std::size_t k = r0; k < r1; ++k) y += vals[k] * phi[pat.col_idx[k]];
        }
        const bool counted = in.capacity || solid_mask.empty() || !(solid_mask[c] > 0);
        if (in.diagonal_sum) in.diagonal_sum[c] += a;
        const double relaxed =
            transient && in.relax_time_term ? a + (1 / in.alpha - 1) * time_term
            : !transient && in.diagonal_floor ? max_num(a / in.alpha, (*in.diagonal_floor)[c])
                                              : a / in.alpha;
        b[c] = bc + (relaxed - a) * phi[c];
        out.relaxed_diagonal[c] = relaxed;
        if (!like)
            vals[pat.diag[c]] += relaxed;
        else if (std::bit_cast<std::uint64_t>(relaxed) != std::bit_cast<std::uint64_t>(like->relaxed_diagonal[c]))
            differs.store(true, std::memory_order_relaxed);
        if (!counted) return 0.0;
        terms_size = std::fabs(y) + std::fabs(bc);
        if (in.cancelled)
            terms_size = in.cancelled_floor > 0 ? max_num(terms_size, in.cancelled_floor * in.cancelled[c])
                                                : terms_size + in.cancelled[c];
        return std::fabs(bc - y);
    };
    const std::array<double, 2> sums =
        chunk_sums<2>(nc, chunk_for(nc), [&](std::size_t c0, std::size_t c1, std::array<double, 2>& sum) {
            for (std::size_t c = c0; c < c1; ++c) {
                double size = 0.0;
                sum[0] += row(c, size);
                sum[1] += size;
            }
        });
    out.residual = sums[0];
    out.residual_scale = sums[1];
    if (keep_share) share->filled = true;
    if (!like) return;
    if (!differs.load()) {
        out.same_matrix = true;
        return;
    }
    // The matrix as the shared branch above writes it when it stores it.
    out.a = pattern_matrix_unset();
    double* to = out.a.values.data();
    const double* from = share->values;
    for_range(nc, [&](std::size_t c0, std::size_t c1) {
        for (std::size_t c = c0; c < c1; ++c) {
            for (std::size_t k = pat.row_ptr[c]; k < pat.row_ptr[c + 1]; ++k) to[k] = from[k];
            to[pat.diag[c]] = share->diagonal_entry[c];
            to[pat.diag[c]] += out.relaxed_diagonal[c];
        }
    });
}

void FvSolver::solve_transport(const qor_linalg::CsrMatrix& a, const std::vector<double>& b, std::vector<double>& x,
                               double tolerance, BlockIluCache* cache) {
    std::vector<double> r, delta;
    solve_transport(a, b, x, tolerance, cache, r, delta);
}

void FvSolver::solve_transport(const qor_linalg::CsrMatrix& a, const std::vector<double>& b, std::vector<double>& x,
                               double tolerance, BlockIluCache* cache, std::vector<double>& r,
                               std::vector<double>& delta) {
    if (cache) {
        const qor_linalg::CsrMatrix* ap = &a;
        const std::vector<double>* bp = &b;
        std::vector<double>* xp = &x;
        if (block_bicgstab_corrections({&ap, 1}, {&bp, 1}, {&xp, 1}, tolerance, tolerance < 1e-6 ? 20000 : 1000,
                                       *cache))
            return;
    }
    const std::size_t n = x.size();
    r.resize(n);
    delta.resize(n);
    std::vector<char> nonzero((n + kRows - 1) / kRows, 0);
    for_each_chunk(n, kRows, [&](std::size_t first, std::size_t last) {
        bool any = false;
        for (std::size_t i = first; i < last; ++i) {
            double s = 0.0;
            for (std::size_t k = a.row_ptr[i]; k < a.row_ptr[i + 1]; ++k) s += a.values[k] * x[a.col_idx[k]];
            r[i] = b[i] - s;
            delta[i] = 0.0;
            if (!(r[i] == 0.0)) any = true;
        }
        nonzero[first / kRows] = any;
    });
    if (std::find(nonzero.begin(), nonzero.end(), 1) == nonzero.end()) return;
    block_bicgstab(a, r, delta, tolerance, tolerance < 1e-6 ? 20000 : 1000, cache);
    for_range(n, [&](std::size_t i0, std::size_t i1) {
        for (std::size_t i = i0; i < i1; ++i) x[i] += delta[i];
    });
}

}  // namespace qor_fv::solver

// Least-squares matrices, cell gradients and the non-orthogonality measure.
#include "qor_fv/mesh/fv_mesh.hpp"
#include "qor_fv/parallel.hpp"
#include "qor_linalg/error.hpp"
#include "solver/mesh_loops.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

namespace qor_fv::mesh {

void FvMesh::build_lsq() {
    lsq_matrices.assign(n_cells, {});
    for_range(n_cells, [&](std::size_t c0, std::size_t c1) {
        for (std::uint64_t c = c0; c < c1; ++c) {
            double xx = 0, xy = 0, xz = 0, yy = 0, yz = 0, zz = 0;
            for (std::uint64_t f : cell_faces[c]) {
                Vec3 r = delta(f);
                if (f < n_internal && neighbour[f] == c && owner[f] != c) r = -1.0 * r;
                double q = 1.0 / dot(r, r);
                xx += q * r[0] * r[0];
                xy += q * r[0] * r[1];
                yy += q * r[1] * r[1];
                if (dim == 3) {
                    xz += q * r[0] * r[2];
                    yz += q * r[1] * r[2];
                    zz += q * r[2] * r[2];
                }
            }
            auto& out = lsq_matrices[c];
            if (dim == 2) {
                double det = xx * yy - xy * xy;
                out = {yy / det, -xy / det, 0, xx / det, 0, 0};
            } else {
                double a00 = yy * zz - yz * yz, a01 = xz * yz - xy * zz, a02 = xy * yz - xz * yy;
                double a11 = xx * zz - xz * xz, a12 = xy * xz - xx * yz, a22 = xx * yy - xy * xy;
                double det = xx * a00 + xy * a01 + xz * a02;
                out = {a00 / det, a01 / det, a02 / det, a11 / det, a12 / det, a22 / det};
            }
        }
    });
}

void FvMesh::build_stencil(Stencil& out) const {
    const std::size_t n = cell_faces.index.size();
    QOR_CHECK(n_cells + n_boundary() < (std::uint64_t{1} << 32) && n_faces() < (std::uint64_t{1} << 32),
              "the mesh has " + std::to_string(n_cells) + " cells and " + std::to_string(n_faces()) +
                  " faces, more than the flow solver can number (at most 4294967295 of each)");
    out.other.resize(n);
    out.times.resize(n);
    out.as_owner.resize(n);
    for_range(n_cells, [&](std::size_t c0, std::size_t c1) {
        for (std::uint64_t c = c0; c < c1; ++c) {
            const auto& faces = cell_faces[c];
            for (std::size_t i = 0; i < faces.size(); ++i) {
                const std::uint64_t f = faces[i];
                const std::size_t e = cell_faces.ptr[c] + i;
                const bool second = i > 0 && faces[i - 1] == f;
                out.other[e] = static_cast<std::uint32_t>(f >= n_internal ? n_cells + (f - n_internal)
                                                          : owner[f] == c ? neighbour[f] : owner[f]);
                const bool as_owner = owner[f] == c, as_neighbour = f < n_internal && neighbour[f] == c;
                out.times[e] = second ? 0 : static_cast<unsigned char>(as_owner + as_neighbour);
                out.as_owner[e] = as_owner && !second;
            }
        }
    });
}

const FvMesh::Stencil& FvMesh::stencil_or(Stencil& scratch) const {
    const std::size_t n = cell_faces.index.size();
    if (stencil.other.size() == n && stencil.times.size() == n && stencil.as_owner.size() == n &&
        cell_faces.size() == n_cells)
        return stencil;
    build_stencil(scratch);
    return scratch;
}

Gradient FvMesh::gradient(const std::vector<double>& values, const std::vector<double>& boundary) const {
    Gradient g;
    std::vector<Vec3> scratch;
    gradient(values, boundary, g, scratch);
    return g;
}

namespace {

// Least-squares gradient of cell c: the sum over its stencil entries of m d, m = (other -
// phi_c) times 1 / |d|^2 (each entry counted `times`), times the cell's inverted matrix (the
// reciprocal, not a division per field: the fields sharing a stencil share it). With
// `bounds`, also the least and greatest of phi_c and the values of every entry.
template <bool bounds>
inline Vec3 cell_gradient(const FvMesh& m, const FvMesh::Stencil& st, const std::array<double, 9>& a, unsigned dim,
                          std::size_t nc, std::size_t c, const double* values, const double* boundary, double& lo,
                          double& hi) {
    Vec3 v{0, 0, 0};
    const double vc = values[c];
    if constexpr (bounds) lo = hi = vc;
    for (std::size_t e = m.cell_faces.ptr[c]; e < m.cell_faces.ptr[c + 1]; ++e) {
        const unsigned times = st.times[e];
        const std::uint64_t o = st.other[e];
        if (!bounds && times == 0) continue;
        const double other = o < nc ? values[o] : boundary[o - nc];
        if constexpr (bounds) {
            lo = std::min(lo, other);
            hi = std::max(hi, other);
            if (times == 0) continue;
        }
        // An entry counted at least once is its face's owner or neighbour listing: d of its face
        // (FvMesh::delta) from the centres of c and the cell across.
        const std::uint64_t f = m.cell_faces.index[e];
        const Vec3& cc = m.cell_centres[c];
        const Vec3 fd = o >= nc ? m.face_centres[f] - cc
                        : st.as_owner[e] ? m.cell_centres[o] + m.shift(f) - cc
                                         : cc + m.shift(f) - m.cell_centres[o];
        const Vec3 d = st.as_owner[e] ? fd : -1.0 * fd;
        const double k = (other - vc) * (1.0 / dot(fd, fd));  // |d|^2, the same bits for d and -d
        const Vec3 t{k * d[0], k * d[1], dim == 3 ? k * d[2] : 0.0};
        v += t;
        if (times == 2) v += t;
    }
    if (dim == 2) return {a[0] * v[0] + a[1] * v[1], a[3] * v[0] + a[4] * v[1], 0.0};
    return {a[0] * v[0] + a[1] * v[1] + a[2] * v[2], a[3] * v[0] + a[4] * v[1] + a[5] * v[2],
            a[6] * v[0] + a[7] * v[1] + a[8] * v[2]};
}

// Least and greatest of phi_c and the values of c's stencil entries.
inline void cell_bounds(const FvMesh& m, const FvMesh::Stencil& st, std::size_t nc, std::size_t c, const double* values,
                        const double* boundary, double& lo, double& hi) {
    lo = hi = values[c];
    for (std::size_t e = m.cell_faces.ptr[c]; e < m.cell_faces.ptr[c + 1]; ++e) {
        const std::uint64_t o = st.other[e];
        const double other = o < nc ? values[o] : boundary[o - nc];
        lo = std::min(lo, other);
        hi = std::max(hi, other);
    }
}

// Limiter factors of a cell (value vc, neighbourhood bounds lo, hi) from its largest positive
// and most negative steps: without (psi0) and with the margin (psi1).
inline void limiters_from_steps(double vc, double lo, double hi, double up, double down, double margin, double& psi0,
                                double& psi1) {
    double lo1 = lo, hi1 = hi;
    if (margin > 0) {
        const double spread = margin * (hi - lo);
        hi1 += spread;
        lo1 -= spread;
    }
    double f0 = 1.0, f1 = 1.0;
    auto take = [](double p, double& f) {
        if (p < f) f = p > 0 ? p : 0.0;
    };
    if (up > 0) {
        take((hi - vc) / up, f0);
        take((hi1 - vc) / up, f1);
    }
    if (down < 0) {
        take((lo - vc) / down, f0);
        take((lo1 - vc) / down, f1);
    }
    psi0 = f0;
    psi1 = f1;
}

// Limiter factors of cell c (value vc, neighbourhood bounds lo, hi) for gradient g, without
// (psi0) and with the margin (psi1): the least over the entries of the room to the bound on
// the step's side over the step, clamped to [0, 1]. The room is the same for all steps of
// one sign and a correctly rounded division is monotonic in the divisor, so the least ratio
// is the room over the largest step of that sign: two divisions per bound, the bits of one
// per entry.
inline void cell_limiters(const FvMesh& m, const FvMesh::Stencil& st, std::size_t c, double vc, double lo, double hi,
                          const Vec3& g, double margin, double& psi0, double& psi1) {
    double up = 0.0, down = 0.0;  // largest positive step, most negative step
    const Vec3& cc = m.cell_centres[c];
    for (std::size_t e = m.cell_faces.ptr[c]; e < m.cell_faces.ptr[c + 1]; ++e) {
        const std::uint64_t f = m.cell_faces.index[e];
        // The offset of the face centre from the cell's centre (shifted but on the owner's listing).
        const Vec3 offset = st.as_owner[e] ? m.face_centres[f] - cc : m.face_centres[f] - (cc + m.shift(f));
        const double step = dot(g, offset);
        up = step > up ? step : up;
        down = step < down ? step : down;
    }
    limiters_from_steps(vc, lo, hi, up, down, margin, psi0, psi1);
}

// Fields per cell and stencil entries per cell up to which gradients_with_limiters forms each
// entry's geometry once for all its fields (on the stack); one field, more fields or larger
// stencils take each field alone.
constexpr std::size_t kSharedJobs = 4, kSharedEntries = 32;

}  // namespace

void FvMesh::gradient(const std::vector<double>& values, const std::vector<double>& boundary, Gradient& g,
                      std::vector<Vec3>& term) const {
    // Each face gives both its cells the same term m d, m = (other - phi_P) / |d|^2 (each cell
    // computes it from its own side: the signs cancel exactly); the terms are summed per cell
    // over its faces in ascending order.
    (void)term;
    gradient_with_limiters(values, boundary, g, 0.0, nullptr, nullptr);
}

void FvMesh::gradient_with_limiters(const std::vector<double>& values, const std::vector<double>& boundary,
                                    Gradient& g, double margin, std::vector<double>* plain,
                                    std::vector<double>* widened) const {
    const GradientJob job{&values, &boundary, &g, plain, widened};
    gradients_with_limiters(*this, &job, 1, margin);
}

namespace {

// Cell c's gradients and limiter factors of every job, with the bits of cell_gradient and
// cell_limiters for each job alone: each stencil entry's geometry (its d, |d|^2 and the face
// centre's offset) formed once for all the jobs, the jobs' sums each in entry order.
template <std::size_t count, class OutOf>
inline void shared_cell_gradients(const FvMesh& m, const FvMesh::Stencil& st, const std::array<double, 9>& a,
                                  unsigned dim, std::size_t nc, std::size_t c, std::size_t e0, std::size_t e1,
                                  const GradientJob* jobs, bool any_limited, double margin, OutOf&& out_of) {
    Vec3 offsets[kSharedEntries];
    Vec3 v[count];
    double lo[count], hi[count], vc[count];
    const double* values[count];
    const double* boundary[count];
    bool bounds[count];
    for (std::size_t j = 0; j < count; ++j) {
        values[j] = jobs[j].values->data();
        boundary[j] = jobs[j].boundary->data();
        vc[j] = values[j][c];
        lo[j] = hi[j] = vc[j];
        v[j] = {0, 0, 0};
        const auto& o = out_of(j);
        bounds[j] = o.plain || o.widened;
    }
    const Vec3& cc = m.cell_centres[c];
    for (std::size_t e = e0; e < e1; ++e) {
        const unsigned times = st.times[e];
        const std::uint64_t o = st.other[e];
        const std::uint64_t f = m.cell_faces.index[e];
        const bool as_owner = st.as_owner[e];
        if (any_limited) offsets[e - e0] = as_owner ? m.face_centres[f] - cc : m.face_centres[f] - (cc + m.shift(f));
        double other[count];
        for (std::size_t j = 0; j < count; ++j) {
            other[j] = o < nc ? values[j][o] : boundary[j][o - nc];
            if (bounds[j]) {
                lo[j] = std::min(lo[j], other[j]);
                hi[j] = std::max(hi[j], other[j]);
            }
        }
        if (times == 0) continue;
        const Vec3 fd = o >= nc ? m.face_centres[f] - cc
                        : as_owner ? m.cell_centres[o] + m.shift(f) - cc
                                   : cc + m.shift(f) - m.cell_centres[o];
        const Vec3 d = as_owner ? fd : -1.0 * fd;
        const double inv = 1.0 / dot(fd, fd);
        for (std::size_t j = 0; j < count; ++j) {
            const double k = (other[j] - vc[j]) * inv;
            const Vec3 t{k * d[0], k * d[1], dim == 3 ? k * d[2] : 0.0};
            v[j] += t;
            if (times == 2) v[j] += t;
        }
    }
    for (std::size_t j = 0; j < count; ++j) {
        const auto& o = out_of(j);
        const Vec3& w = v[j];
        const Vec3 g = dim == 2 ? Vec3{a[0] * w[0] + a[1] * w[1], a[3] * w[0] + a[4] * w[1], 0.0}
                                : Vec3{a[0] * w[0] + a[1] * w[1] + a[2] * w[2], a[3] * w[0] + a[4] * w[1] + a[5] * w[2],
                                       a[6] * w[0] + a[7] * w[1] + a[8] * w[2]};
        o.grad[c] = g;
        if (!bounds[j]) continue;
        double up = 0.0, down = 0.0;
        for (std::size_t e = 0; e < e1 - e0; ++e) {
            const double step = dot(g, offsets[e]);
            up = step > up ? step : up;
            down = step < down ? step : down;
        }
        double psi0, psi1;
        limiters_from_steps(vc[j], lo[j], hi[j], up, down, margin, psi0, psi1);
        if (o.plain) o.plain[c] = psi0;
        if (o.widened) o.widened[c] = psi1;
    }
}

}  // namespace

void gradients_with_limiters(const FvMesh& m, const GradientJob* jobs, std::size_t count, double margin,
                             const std::function<void(std::size_t, std::size_t)>& after) {
    FvMesh::Stencil scratch;
    const FvMesh::Stencil& st = m.stencil_or(scratch);
    const std::size_t nc = m.n_cells;
    // Each job's outputs: its vectors sized, or the storage it gives.
    struct Out {
        Vec3* grad;
        double *plain, *widened;
    };
    std::vector<Out> out(count);
    for (std::size_t j = 0; j < count; ++j) {
        const GradientJob& job = jobs[j];
        if (!job.grad) {
            out[j] = {job.grad_out, job.plain_out, job.widened_out};
            continue;
        }
        job.grad->resize(nc);
        if (job.plain) job.plain->resize(nc);
        if (job.widened) job.widened->resize(nc);
        out[j] = {job.grad->data(), job.plain ? job.plain->data() : nullptr,
                  job.widened ? job.widened->data() : nullptr};
    }
    const unsigned dim = m.dim;
    bool any_limited = false;
    for (std::size_t j = 0; j < count; ++j) any_limited = any_limited || out[j].plain || out[j].widened;
    for_range(nc, [&](std::size_t c0, std::size_t c1) {
        for (std::size_t c = c0; c < c1; ++c) {
            const std::array<double, 9> lsq = m.lsq_matrix(c);
            const std::size_t e0 = m.cell_faces.ptr[c], e1 = m.cell_faces.ptr[c + 1];
            if (count >= 2 && count <= kSharedJobs && e1 - e0 <= kSharedEntries) {
                auto out_of = [&](std::size_t j) -> const Out& { return out[j]; };
                if (count == 2)
                    shared_cell_gradients<2>(m, st, lsq, dim, nc, c, e0, e1, jobs, any_limited, margin, out_of);
                else if (count == 3)
                    shared_cell_gradients<3>(m, st, lsq, dim, nc, c, e0, e1, jobs, any_limited, margin, out_of);
                else
                    shared_cell_gradients<4>(m, st, lsq, dim, nc, c, e0, e1, jobs, any_limited, margin, out_of);
                continue;
            }
            for (std::size_t j = 0; j < count; ++j) {
                const GradientJob& job = jobs[j];
                const double* v = job.values->data();
                const double* b = job.boundary->data();
                const Out& o = out[j];
                Vec3* g = o.grad;
                double lo, hi;
                if (!o.plain && !o.widened) {
                    g[c] = cell_gradient<false>(m, st, lsq, dim, nc, c, v, b, lo, hi);
                    continue;
                }
                g[c] = cell_gradient<true>(m, st, lsq, dim, nc, c, v, b, lo, hi);
                double psi0, psi1;
                cell_limiters(m, st, c, v[c], lo, hi, g[c], margin, psi0, psi1);
                if (o.plain) o.plain[c] = psi0;
                if (o.widened) o.widened[c] = psi1;
            }
        }
        if (after) after(c0, c1);
    });
}

Gradient FvMesh::gauss_gradient(const std::vector<double>& values, const std::vector<double>& boundary,
                                const Gradient* correction, const std::vector<Vec3>* skew) const {
    Gradient g;
    std::vector<double> terms;
    mesh::gauss_gradient(*this, values, boundary, correction, skew, terms, g);
    return g;
}

void FvMesh::gradient_limiters(const std::vector<double>& values, const std::vector<double>& boundary,
                               const Gradient& grad, double margin, std::vector<double>* plain,
                               std::vector<double>* widened) const {
    if (plain) plain->resize(n_cells);
    if (widened) widened->resize(n_cells);
    double* out0 = plain ? plain->data() : nullptr;
    double* out1 = widened ? widened->data() : nullptr;
    Stencil scratch;
    const Stencil& st = stencil_or(scratch);
    const std::size_t nc = n_cells;
    for_range(n_cells, [&](std::size_t c0, std::size_t c1) {
        for (std::size_t c = c0; c < c1; ++c) {
            double lo, hi, psi0, psi1;
            cell_bounds(*this, st, nc, c, values.data(), boundary.data(), lo, hi);
            cell_limiters(*this, st, c, values[c], lo, hi, grad[c], margin, psi0, psi1);
            if (out0) out0[c] = psi0;
            if (out1) out1[c] = psi1;
        }
    });
}

std::vector<double> FvMesh::gradient_limiter(const std::vector<double>& values, const std::vector<double>& boundary,
                                             const Gradient& grad, double margin) const {
    std::vector<double> factor;
    gradient_limiters(values, boundary, grad, margin, nullptr, &factor);
    return factor;
}

Gradient FvMesh::limited_gradient(const std::vector<double>& values, const std::vector<double>& boundary,
                                  const Gradient& grad, double margin) const {
    std::vector<double> factor = gradient_limiter(values, boundary, grad, margin);
    Gradient out(n_cells);
    for_range(n_cells, [&](std::size_t c0, std::size_t c1) {
        for (std::size_t c = c0; c < c1; ++c) out[c] = factor[c] * grad[c];
    });
    return out;
}

double FvMesh::max_non_orthogonality() const {
    double worst = 0;
    for (std::uint64_t f = 0; f < n_internal; ++f) {
        const Vec3& d = delta(f);
        double c = dot(face_area_vectors[f], d) / (norm(d) * face_areas[f]);
        c = std::clamp(c, -1.0, 1.0);
        double theta = std::acos(c) * 57.29577951308232;
        if (!std::isnan(theta) && theta > worst) worst = theta;
    }
    return worst;
}

}  // namespace qor_fv::mesh

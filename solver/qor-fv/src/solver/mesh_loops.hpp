// Mesh operators of the outer iteration: FvMesh::gauss_gradient into kept buffers and fused
// with the loops around it, and least-squares gradients of several fields in one pass.
#pragma once

#include "qor_fv/mesh/fv_mesh.hpp"
#include "qor_fv/parallel.hpp"

#include <array>
#include <functional>
#include <vector>

namespace qor_fv::mesh {

// One field of gradients_with_limiters: FvMesh::gradient_with_limiters(*values, *boundary,
// *grad, margin, plain, widened). With grad null the outputs go to grad_out and, when not
// null, plain_out and widened_out instead, n_cells entries each in the caller's storage (the
// momentum assembly's are in the thread's solve workspace).
struct GradientJob {
    const std::vector<double>* values = nullptr;
    const std::vector<double>* boundary = nullptr;
    Gradient* grad = nullptr;
    std::vector<double>* plain = nullptr;
    std::vector<double>* widened = nullptr;
    Vec3* grad_out = nullptr;
    double* plain_out = nullptr;
    double* widened_out = nullptr;
};

// The jobs' gradients and limiters with the bits of one gradient_with_limiters call each, all
// in one pass over the cells (each cell's stencil read once for all fields). `after`, when
// given, runs on each chunk [c0, c1) of cells once their gradients and limiters are written.
void gradients_with_limiters(const FvMesh& m, const GradientJob* jobs, std::size_t count, double margin,
                             const std::function<void(std::size_t, std::size_t)>& after = {});

// The bits of m.gauss_gradient(values, boundary, correction, skew), the face values in
// `face_terms` (n_faces entries of the caller's, not zero-filled; the cells multiply them by the area
// vectors, a third of the bytes of keeping the products). face(f) runs for every face in the loop
// over the faces (it must not write `values`); cell(c, g, sum) takes each cell's gradient g in
// the loop over the cells and may add to sum[0]. Returns the sum of those terms: each chunk of
// chunk_for(n_cells) cells summed from +0.0, the chunk sums in chunk order (as chunk_sum).
template <class Face, class Cell>
double gauss_gradient_each(const FvMesh& m, const std::vector<double>& values, const std::vector<double>& boundary,
                           const Gradient* correction, const std::vector<Vec3>* skew, double* face_terms,
                           Face&& face, Cell&& cell) {
    // Face values phi_f S on every face, then per cell the sum over its faces in ascending
    // order (+ as owner, - as neighbour).
    const std::uint64_t nf = m.owner.size(), ni = m.n_internal;
    double* term = face_terms;
    for_range(nf, [&](std::size_t f0, std::size_t f1) {
        for (std::size_t f = f0; f < f1; ++f) {
            face(f);
            double phi;
            if (f < ni) {
                const std::uint64_t p = m.owner[f], n = m.neighbour[f];
                const double w = m.face_weights[f];
                phi = w * values[n] + (1 - w) * values[p];
                if (correction) {
                    Vec3 gf = w * (*correction)[n] + (1 - w) * (*correction)[p];
                    phi += dot(gf, skew ? (*skew)[f] : m.face_centres[f] - (m.cell_centres[p] + w * m.delta(f)));
                }
            } else {
                phi = boundary[f - ni];
            }
            term[f] = phi;
        }
    });
    FvMesh::Stencil scratch;
    const FvMesh::Stencil& st = m.stencil_or(scratch);
    return chunk_sums<1>(m.n_cells, chunk_for(m.n_cells), [&](std::size_t c0, std::size_t c1, std::array<double, 1>& sum) {
        for (std::size_t c = c0; c < c1; ++c) {
            Vec3 v{0, 0, 0};
            for (std::size_t e = m.cell_faces.ptr[c]; e < m.cell_faces.ptr[c + 1]; ++e) {
                const std::uint64_t f = m.cell_faces.index[e];
                const Vec3 t = term[f] * m.face_area_vectors[f];
                if (st.as_owner[e])
                    v += t;
                else
                    v -= t;
            }
            cell(c, (1.0 / m.cell_volumes[c]) * v, sum);
        }
    })[0];
}

// The bits of m.gauss_gradient(values, boundary, correction, skew) into `out`.
inline void gauss_gradient(const FvMesh& m, const std::vector<double>& values, const std::vector<double>& boundary,
                           const Gradient* correction, const std::vector<Vec3>* skew, std::vector<double>& face_terms,
                           Gradient& out) {
    out.resize(m.n_cells);
    face_terms.resize(m.n_faces());
    gauss_gradient_each(
        m, values, boundary, correction, skew, face_terms.data(), [](std::size_t) {},
        [&](std::size_t c, const Vec3& g, std::array<double, 1>&) { out[c] = g; });
}

}  // namespace qor_fv::mesh

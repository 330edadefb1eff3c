// qor_fv::mesh::FvMesh: the cell-centred finite-volume view of a MixedMesh.
//
// Cells keep the mixed mesh's order unless it scatters neighbours far apart
// (poorly_numbered): then they are numbered in reverse Cuthill-McKee order of
// the face graph, and input_cell / cell_of_input map between the two orders.
// Faces come internal first (cell-to-cell faces in the order they were
// matched walking the cells in their order, owner < neighbour, then periodic
// faces pair by pair), then the boundary faces patch by patch in ascending byte order
// of the patch names, each patch sorted by its faces' sorted corner lists.
// Every area vector S points out of its owner; boundary face f has the
// boundary-value index f - n_internal. 2D meshes have unit depth: volumes are
// areas, face areas edge lengths, every z is 0.
//
// Per face: d = neighbour centre + shift - owner centre (internal) or
// face centre - owner centre (boundary), given by delta(f); w = S.(x_f - C_P) / S.d, the
// neighbour's share of linear interpolation (0.5 when S.d is 0 or NaN, 0 on
// boundary faces). Periodic faces carry the shift that brings the neighbour
// centre next to the face.
//
// Operators (all pure, one pass over the faces):
//   gradient        weighted least squares, grad = M^-1 sum (dphi / |d|^2) d,
//                   M = sum d d^T / |d|^2 (inverted once, lsq_matrices)
//   gauss_gradient  Green-Gauss with linear face values and an optional
//                   skewness correction by a given gradient
//   limited_gradient  a gradient scaled down per cell (cell-based limiter) so
//                   that face-centre reconstructions make no new extrema
//   wall_distance   per cell the minimum over wall faces of
//                   max(|S.e| / |S|, |e| - r_f), e = C - x_f, r_f the face's
//                   equivalent radius; found through a k-d tree of the wall
//                   face centres (same minimum as the all-pairs search,
//                   wall_distance_brute_force)
//   max_non_orthogonality  the largest angle between S and d over internal
//                   faces, degrees
//
// Construction reports the user's errors as sentences (std::string in the
// variant); malformed input that the mesh core never produces (node numbers
// out of range, short node lists) is refused with a sentence too. Immutable
// after construction; safe to read from any number of threads. The solvers
// refuse a folded mesh (folded_faces, folded_message) when they are built.
#pragma once

#include "qor_fv/vec3.hpp"
#include "qor_mesh/mixed_mesh.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace qor_fv::mesh {

struct Patch {
    std::string name;
    std::uint64_t start = 0;
    std::uint64_t count = 0;
};

using Gradient = std::vector<Vec3>;

// The faces of every cell, ascending (a face between a cell and itself twice), flattened:
// cell c's are index[ptr[c]] .. index[ptr[c + 1] - 1]; 32-bit face numbers (FvMesh::build
// refuses larger meshes). One array instead of a vector per cell: a fifth of the bytes.
struct CellFaces {
    std::vector<std::size_t> ptr{0};
    std::vector<std::uint32_t> index;
    std::span<const std::uint32_t> operator[](std::size_t c) const {
        return {index.data() + ptr[c], ptr[c + 1] - ptr[c]};
    }
    std::size_t size() const { return ptr.size() - 1; }
    bool operator==(const CellFaces&) const = default;
};

class FvMesh {
public:
    unsigned dim = 3;
    std::uint64_t n_cells = 0;
    std::uint64_t n_internal = 0;
    std::vector<Vec3> cell_centres;
    std::vector<double> cell_volumes;
    // 32-bit cell numbers (build refuses a mesh of 2^32 faces or more, so of as many cells):
    // the face loops stream through them.
    std::vector<std::uint32_t> owner;
    std::vector<std::uint32_t> neighbour;
    std::vector<Vec3> face_area_vectors;
    std::vector<double> face_areas;
    std::vector<Vec3> face_centres;
    // Per face the shift of a periodic face; empty when the mesh has no periodic faces (every
    // shift zero): read it through shift(f).
    std::vector<Vec3> face_shifts;
    std::vector<double> face_weights;
    std::vector<Patch> patches;
    CellFaces cell_faces;
    // Per cell the inverse of the least-squares matrix, symmetric: its upper triangle by rows
    // (xx, xy, xz, yy, yz, zz); lsq_matrix(c) gives it whole.
    std::vector<std::array<double, 6>> lsq_matrices;
    std::array<double, 9> lsq_matrix(std::uint64_t c) const {
        const auto& s = lsq_matrices[c];
        return {s[0], s[1], s[2], s[1], s[3], s[4], s[2], s[4], s[5]};
    }

    // The mixed mesh's index of each cell and the cell of each mixed-mesh index, both empty
    // when the cells keep the mixed mesh's order.
    std::vector<std::uint64_t> input_cell;
    std::vector<std::uint64_t> cell_of_input;
    bool renumbered() const { return !input_cell.empty(); }
    std::uint64_t input_of(std::uint64_t c) const { return input_cell.empty() ? c : input_cell[c]; }
    std::uint64_t cell_of(std::uint64_t input) const { return cell_of_input.empty() ? input : cell_of_input[input]; }
    // A per-cell field in the mixed mesh's order, and one given in that order in this mesh's.
    template <class T>
    std::vector<T> to_input_order(const std::vector<T>& v) const {
        if (input_cell.empty()) return v;
        std::vector<T> out(v.size());
        for (std::size_t c = 0; c < v.size(); ++c) out[input_cell[c]] = v[c];
        return out;
    }
    template <class T>
    std::vector<T> from_input_order(const std::vector<T>& v) const {
        if (input_cell.empty()) return v;
        std::vector<T> out(v.size());
        for (std::size_t c = 0; c < v.size(); ++c) out[c] = v[input_cell[c]];
        return out;
    }

    // Per entry of cell_faces (cell c's are entries cell_faces.ptr[c] .. ptr[c + 1], the face
    // cell_faces.index[e]), for the cell loops of the gradient and the limiter: the value across
    // the face (a cell index, or n_cells + the boundary face's index), how often the face's term
    // enters the least-squares gradient (0 for the second listing of a face, 2 for a face
    // between a cell and itself), and whether the cell takes it as its owner (not on the second
    // listing). The loops take d, |d|^2 and the offset of the face centre from the cell centre
    // (the second side of a face listed twice shifted by shift(f)) from the face arrays, and
    // the entries' faces from cell_faces: neither is stored twice.
    // build() fills it; code that changes the geometry afterwards rebuilds it
    // (build_stencil(stencil)) or clears it.
    struct Stencil {
        // 32 bits: the cell loops stream through them (build_stencil refuses larger meshes).
        std::vector<std::uint32_t> other;
        std::vector<unsigned char> times, as_owner;
    };
    Stencil stencil;
    // `stencil` when it matches the mesh's cell_faces, else `scratch` filled with it.
    const Stencil& stencil_or(Stencil& scratch) const;
    void build_stencil(Stencil& out) const;

    // The mesh with the given periodic pairs (first patch, second patch), or
    // the error sentence.
    static std::variant<FvMesh, std::string> build(
        const qor_mesh::MixedMesh& mesh, const std::vector<std::pair<std::string, std::string>>& periodic);

    std::uint64_t n_faces() const { return owner.size(); }
    Vec3 shift(std::uint64_t f) const { return face_shifts.empty() ? Vec3{0, 0, 0} : face_shifts[f]; }
    // d of face f (see above), formed from the centres each time: as a stored vector per face it
    // was a tenth of a large 3D case's memory, and the sums are the same bits.
    Vec3 delta(std::uint64_t f) const {
        const Vec3& cp = cell_centres[owner[f]];
        return f < n_internal ? cell_centres[neighbour[f]] + shift(f) - cp : face_centres[f] - cp;
    }
    std::uint64_t n_boundary() const { return owner.size() - n_internal; }

    const Patch* patch(const std::string& name) const;
    // Index in `patches` of the patch holding boundary face f; InternalError
    // "not a boundary face" otherwise.
    std::size_t patch_index_of_face(std::uint64_t f) const;
    const Patch& patch_of_face(std::uint64_t f) const { return patches[patch_index_of_face(f)]; }

    Gradient gradient(const std::vector<double>& values, const std::vector<double>& boundary) const;
    // The same into `out`, with `scratch` (one entry per face) as workspace; both are resized.
    void gradient(const std::vector<double>& values, const std::vector<double>& boundary, Gradient& out,
                  std::vector<Vec3>& scratch) const;
    // `skew`, when given: per internal face x_f - (C_P + w d), the vector the correction
    // takes (the same bits as computed in place).
    Gradient gauss_gradient(const std::vector<double>& values, const std::vector<double>& boundary,
                            const Gradient* correction, const std::vector<Vec3>* skew = nullptr) const;
    // Per cell the largest factor in [0, 1] by which `grad` can be scaled so that the
    // reconstruction at every face centre of the cell, phi_c + grad_c . (x_f - C_c), stays
    // within the smallest and largest of phi_c and the values across its faces (boundary
    // values at boundary faces). A `margin` > 0 widens those bounds on both sides by that
    // fraction of their spread, so that only larger overshoots are limited.
    std::vector<double> gradient_limiter(const std::vector<double>& values, const std::vector<double>& boundary,
                                         const Gradient& grad, double margin = 0) const;
    // The factors of gradient_limiter without a margin (into `plain`) and with `margin` (into
    // `widened`) in one pass; either may be null.
    void gradient_limiters(const std::vector<double>& values, const std::vector<double>& boundary,
                           const Gradient& grad, double margin, std::vector<double>* plain,
                           std::vector<double>* widened) const;
    // gradient (into `grad`) and gradient_limiters of it in one pass over the cells, with the
    // same bits as the two calls; with both limiter outputs null, gradient alone.
    void gradient_with_limiters(const std::vector<double>& values, const std::vector<double>& boundary,
                                Gradient& grad, double margin, std::vector<double>* plain,
                                std::vector<double>* widened) const;
    // `grad` scaled by `gradient_limiter` (with its `margin`).
    Gradient limited_gradient(const std::vector<double>& values, const std::vector<double>& boundary,
                              const Gradient& grad, double margin = 0) const;
    std::vector<double> wall_distance(const std::vector<std::uint64_t>& wall_faces) const;
    std::vector<double> wall_distance_brute_force(const std::vector<std::uint64_t>& wall_faces) const;
    double max_non_orthogonality() const;
    // The internal faces (ascending) that do not lie between their two cells: the owner's and
    // the neighbour's centres are not on opposite sides of the face (a folded cell, turned over
    // onto its neighbours). Faces of no area are not counted.
    std::vector<std::uint64_t> folded_faces() const;
    // The sentence refusing a mesh with such faces (where they are, what to do), or nullopt.
    std::optional<std::string> folded_message() const;

private:
    void build_lsq();
};

// The n cells of the graph whose edges are the pairs (a[k], b[k]) in reverse Cuthill-McKee
// order (entry i: the cell that comes i-th). Each connected part starts from a
// pseudo-peripheral cell found from its lowest cell; neighbours are taken by ascending
// degree, then index; the parts come in order of their lowest cells before the reversal.
std::vector<std::uint64_t> reverse_cuthill_mckee(std::uint64_t n, const std::vector<std::uint64_t>& a,
                                                 const std::vector<std::uint64_t>& b);

// Gaps |a - b| up to kNearGap count as near: pairs within a chunk of the split loops.
constexpr std::uint64_t kNearGap = 512;
// A grid numbered row by row (or layer by layer) couples its cells at a few fixed gaps.
constexpr std::size_t kRegularGaps = 8;

// Of the pairs (a[k], b[k]) (cell numbers, or their places rank[cell] when rank is given):
// the share whose gap exceeds kNearGap, and the share of those whose gap is not one of the
// kRegularGaps most common of those gaps.
struct NumberingSpread {
    double far = 0;
    double scattered = 0;
};
NumberingSpread numbering_spread(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b,
                                 const std::vector<std::uint64_t>* rank = nullptr);

// Whether the cells numbered 0..n-1 joined by the pairs (a[k], b[k]) are numbered poorly:
// at least kScatteredShare of the pairs scattered, and reverse Cuthill-McKee order at least
// halving the share of far pairs. If so, `order` is that order, else it is left empty.
constexpr double kScatteredShare = 0.2;
bool poorly_numbered(std::uint64_t n, const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b,
                     std::vector<std::uint64_t>& order);

// A point as "[x, y, z]", each coordinate in the shortest form that reads back
// exactly, ".0" on whole numbers, exponent form below 1e-4 and from 1e16.
std::string format_point(const Vec3& p);

// The pattern of a matrix of the cells' couplings (a diagonal for every cell, both couplings
// of every internal face, columns ascending; 32-bit entry numbers, which the assembly loops
// stream through) and each entry's place in it: `diag` per cell, `pn` (owner, neighbour) and
// `np` (neighbour, owner) per internal face.
struct CellCoupling {
    std::vector<std::uint32_t> row_ptr, col_idx, diag, pn, np;
};
CellCoupling cell_coupling(const FvMesh& m);

}  // namespace qor_fv::mesh

// Products with the strain-displacement matrix B through its fixed sparse
// pattern (at most three entries per column), without forming B:
// column p = a * dim + c of B holds grad_g N_a in strain row s for the pairs
// (s, g) of component c.
#pragma once

#include "qor_mech/types.hpp"

#include <cstddef>
#include <span>
#include <vector>

namespace qor_mech::solid::pattern {

// db (strain rows x n_dof, row-major) = D B over the strain rows of D.
void form_db(std::span<const Vec3> grads, unsigned dim, const Matrix& d, std::vector<double>& db);

// Upper triangle (q >= p) of k_up (n_dof x n_dof, row-major) += f B^T (D B).
void add_upper_btdb(std::span<const Vec3> grads, unsigned dim, double f, const std::vector<double>& db,
                    std::vector<double>& k_up);

// For a hex8 cell in 3D: the upper triangle (q >= p) of k_up (24 x 24,
// row-major) set to sum over the points of f B^T D B, from the gradient
// products M_(a x)(b y) = sum_p f_p grad_x N_a grad_y N_b: entry (a i, b j)
// is sum_xy D[s_i(x)][s_j(y)] M_(a x)(b y), s_c(g) the strain row where
// component c meets gradient component g (each g once per c). A third of
// the products of the point-by-point sums; the rest of k_up is filler.
// grads holds 8 gradients a point, fg per point f times them (8 x 3). D is
// any symmetric strain matrix, one for the cell.
void upper_gradient_sum_hex8(std::size_t points, const Vec3* grads, const double* fg, const Matrix& d,
                             double* k_up);
// The same sums, each by fused multiply-adds, into the whole of k (24 x 24,
// row-major, symmetric: each entry below the diagonal the one above it).
void gradient_stiffness_hex8(std::size_t points, const Vec3* grads, const double* fg, const Matrix& d, double* k);
// The same for a tet10 cell (10 gradients a point, fg 10 x 3 a point; k 30 x
// 30): grads is read 2 values past the last point's (not used).
void gradient_stiffness_tet10(std::size_t points, const Vec3* grads, const double* fg, const Matrix& d,
                              double* k);
#if defined(__x86_64__)
// The same, built for AVX2 (and FMA for the fused sums; the same bits); only
// where the processor has both.
void upper_gradient_sum_hex8_avx2(std::size_t points, const Vec3* grads, const double* fg, const Matrix& d,
                                  double* k_up);
void gradient_stiffness_hex8_avx2(std::size_t points, const Vec3* grads, const double* fg, const Matrix& d,
                                  double* k);
void gradient_stiffness_tet10_avx2(std::size_t points, const Vec3* grads, const double* fg, const Matrix& d,
                                   double* k);
#endif

// The hex8 map at every point at once, four points a vector: lanes holds
// the natural derivatives of the points p0..p0+3 at
// ((p0 / 4 * 8 + node) * 3 + component) * 4 + p - p0 (natural_lanes lays
// them out; points a multiple of 4). Each point's gradients (8 a point) into
// grads and det J into det, the numbers of element::map_gradients bit for
// bit; false, with the outputs unspecified, where a det J is not positive.
bool map_points_hex8(std::size_t points, const double* lanes, const Vec3* nodes, Vec3* grads, double* det);
void natural_lanes(const std::vector<std::vector<Vec3>>& derivatives, std::vector<double>& lanes);
#if defined(__x86_64__)
bool map_points_hex8_avx2(std::size_t points, const double* lanes, const Vec3* nodes, Vec3* grads, double* det);
#endif

// The same for a tet10 cell (10 gradients a point): natural_lanes_tet10
// lays out any number of points, the last repeated up to a multiple of 4,
// and map_points_tet10 takes that padded count (grads and det hold it).
void natural_lanes_tet10(const std::vector<std::vector<Vec3>>& derivatives, std::vector<double>& lanes);
bool map_points_tet10(std::size_t points, const double* lanes, const Vec3* nodes, Vec3* grads, double* det);
#if defined(__x86_64__)
bool map_points_tet10_avx2(std::size_t points, const double* lanes, const Vec3* nodes, Vec3* grads, double* det);
#endif

// out[p] += f (B^T s)[p] for a vector s over the strain rows.
void add_bt_vector(std::span<const Vec3> grads, unsigned dim, double f, std::span<const double> s,
                   std::span<double> out);

// out (n_dof x m rows) += f B^T M for M (strain rows x m).
void add_bt_matrix(std::span<const Vec3> grads, unsigned dim, double f, const Matrix& m, Matrix& out);

}  // namespace qor_mech::solid::pattern

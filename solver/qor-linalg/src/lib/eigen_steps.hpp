#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>
#include <vector>

namespace qor_linalg::detail {

// The sum of x[e] y[e] over [e0, e1) in four running sums (terms e, e + 4, ...
// in each, from +0.0), added as (s0 + s1) + (s2 + s3): the sums do not wait on
// each other, and the order is fixed by the range alone.
inline double chunk_dot(const double* x, const double* y, std::size_t e0, std::size_t e1) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    std::size_t e = e0;
    for (; e + 4 <= e1; e += 4) {
        s0 += x[e] * y[e];
        s1 += x[e + 1] * y[e + 1];
        s2 += x[e + 2] * y[e + 2];
        s3 += x[e + 3] * y[e + 3];
    }
    for (; e < e1; ++e) s0 += x[e] * y[e];
    return (s0 + s1) + (s2 + s3);
}

// chunk_dot of x with y[0..3] at once (x read once, sixteen sums in flight),
// each out[k] the same bits as chunk_dot(x, y[k], e0, e1).
inline void chunk_dot4(const double* x, const double* const* y, std::size_t e0, std::size_t e1, double* out) {
    typedef double V4 __attribute__((vector_size(32), aligned(8), may_alias));
    const double* y0 = y[0];
    const double* y1 = y[1];
    const double* y2 = y[2];
    const double* y3 = y[3];
    V4 a0 = {0.0, 0.0, 0.0, 0.0}, a1 = a0, a2 = a0, a3 = a0;
    std::size_t e = e0;
    for (; e + 4 <= e1; e += 4) {
        const V4 xv = *reinterpret_cast<const V4*>(x + e);
        a0 += xv * *reinterpret_cast<const V4*>(y0 + e);
        a1 += xv * *reinterpret_cast<const V4*>(y1 + e);
        a2 += xv * *reinterpret_cast<const V4*>(y2 + e);
        a3 += xv * *reinterpret_cast<const V4*>(y3 + e);
    }
    for (; e < e1; ++e) {
        a0[0] += x[e] * y0[e];
        a1[0] += x[e] * y1[e];
        a2[0] += x[e] * y2[e];
        a3[0] += x[e] * y3[e];
    }
    out[0] = (a0[0] + a0[1]) + (a0[2] + a0[3]);
    out[1] = (a1[0] + a1[1]) + (a1[2] + a1[3]);
    out[2] = (a2[0] + a2[1]) + (a2[2] + a2[3]);
    out[3] = (a3[0] + a3[1]) + (a3[2] + a3[3]);
}

// Rows [e0, e1) of z_j -= f_j q for four columns.
inline void take_out4(double* __restrict z0, double* __restrict z1, double* __restrict z2, double* __restrict z3,
                      const double* __restrict q, double f0, double f1, double f2, double f3, std::size_t e0,
                      std::size_t e1) {
    for (std::size_t e = e0; e < e1; ++e) {
        const double v = q[e];
        z0[e] -= f0 * v;
        z1[e] -= f1 * v;
        z2[e] -= f2 * v;
        z3[e] -= f3 * v;
    }
}

// take_out4 with q[0], q[1], q[2], q[3] in turn (coefficients f[g][0..3] for
// q[g]), each entry of z loaded and stored once: every entry gets the same
// terms in the same order, so the same bits.
inline void take_out4x4(double* __restrict z0, double* __restrict z1, double* __restrict z2, double* __restrict z3,
                        const double* const* q, const double (&f)[4][4], std::size_t e0, std::size_t e1) {
    const double* __restrict q0 = q[0];
    const double* __restrict q1 = q[1];
    const double* __restrict q2 = q[2];
    const double* __restrict q3 = q[3];
    const double f00 = f[0][0], f01 = f[0][1], f02 = f[0][2], f03 = f[0][3];
    const double f10 = f[1][0], f11 = f[1][1], f12 = f[1][2], f13 = f[1][3];
    const double f20 = f[2][0], f21 = f[2][1], f22 = f[2][2], f23 = f[2][3];
    const double f30 = f[3][0], f31 = f[3][1], f32 = f[3][2], f33 = f[3][3];
    for (std::size_t e = e0; e < e1; ++e) {
        double a0 = z0[e], a1 = z1[e], a2 = z2[e], a3 = z3[e];
        const double v0 = q0[e], v1 = q1[e], v2 = q2[e], v3 = q3[e];
        a0 -= f00 * v0;
        a1 -= f01 * v0;
        a2 -= f02 * v0;
        a3 -= f03 * v0;
        a0 -= f10 * v1;
        a1 -= f11 * v1;
        a2 -= f12 * v1;
        a3 -= f13 * v1;
        a0 -= f20 * v2;
        a1 -= f21 * v2;
        a2 -= f22 * v2;
        a3 -= f23 * v2;
        a0 -= f30 * v3;
        a1 -= f31 * v3;
        a2 -= f32 * v3;
        a3 -= f33 * v3;
        z0[e] = a0;
        z1[e] = a1;
        z2[e] = a2;
        z3[e] = a3;
    }
}

// The positions of ``values`` from the largest to the smallest, NaNs last, ties in
// their order.
inline std::vector<std::size_t> descending_order(const std::vector<double>& values) {
    std::vector<std::size_t> order(values.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const double ma = values[a], mb = values[b];
        if (std::isnan(ma)) return false;
        if (std::isnan(mb)) return true;
        return ma > mb;
    });
    return order;
}

}  // namespace qor_linalg::detail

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

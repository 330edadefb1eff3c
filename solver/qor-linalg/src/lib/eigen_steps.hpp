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

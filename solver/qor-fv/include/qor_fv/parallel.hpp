// Loops of the flow solvers over cells or faces, split over worker threads.
//
// Every index is handled by exactly one call of body(first, last) on one
// thread; bodies write only the entries of their own range, so results do not
// depend on the worker count. Below 20000 indices everything runs on the
// calling thread.
#pragma once

#include "qor_linalg/par.hpp"

#include <cstddef>

namespace qor_fv {

template <class F>
void parallel_ranges(std::size_t n, F&& body) {
    const std::size_t parts = n >= 20000 ? qor_linalg::par::n_threads() : 1;
    auto rs = qor_linalg::par::ranges(n, parts);
    if (rs.size() <= 1) {
        if (n > 0) body(std::size_t{0}, n);
        return;
    }
    qor_linalg::par::run_workers(rs.size(), [&](std::size_t j) { body(rs[j].first, rs[j].second); },
                                 "a flow loop thread failed");
}

}  // namespace qor_fv

// Loops of the flow solvers over cells, faces or matrix rows, split over a team
// of worker threads.
//
// A loop of n indices is cut into fixed chunks of chunk_for(n) (the last may be
// shorter); the chunks are dealt to at most n_threads() threads in contiguous
// runs. Chunks depend on the loop's length only, never on the worker count, so a
// body that writes only the entries of its own indices, and sums that add per
// chunk and then the chunk sums in chunk order, give the same bits for any number
// of workers. Below four chunks everything runs on the calling thread.
//
// The team (the process's one, qor_linalg/team.hpp, shared with par::run_workers) keeps its
// threads between loops and hands a loop over by
// one atomic store, the threads spinning for a short while after each loop
// before they sleep: a flow iteration runs a few hundred loops of some tens of
// microseconds each, too short for a hand-over through a mutex. One caller at a
// time uses the team; a loop started while it is busy (another thread's, or one
// nested in a body) runs on its caller alone, with the same result.
//
// Bodies run concurrently: they read shared data and write only their own
// indices. A body that throws: the loop waits for every other part and rethrows
// the first part's exception on the calling thread.
#pragma once

#include "qor_linalg/par.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace qor_fv {

// Bounds of the chunk length of a split loop.
constexpr std::size_t kMinChunk = 512;
constexpr std::size_t kMaxChunk = 2048;

// Entries per chunk of a split loop over n indices: the largest power of two at or below
// n / 32, clamped to [kMinChunk, kMaxChunk]. Long chunks run faster per entry (fewer
// hand-overs, longer inner loops); at least 32 chunks from 16384 entries on keep a loop
// balanced over the threads of a busy machine, where a descheduled worker holds up the
// chunk it runs.
constexpr std::size_t chunk_for(std::size_t n) {
    return std::clamp<std::size_t>(std::bit_floor(std::max<std::size_t>(n / 32, 1)), kMinChunk, kMaxChunk);
}

// Runs body(j) for j in 0..k (k >= 1) on the calling thread and at most
// min(max_threads, n_threads()) - 1 workers. Each thread has its own contiguous run of the
// parts, the same for every loop of k parts, and takes what the others leave once its own
// are done.
void run_team(std::size_t k, const std::function<void(std::size_t)>& body, std::size_t max_threads = SIZE_MAX);

// Most runs of chunks per thread in a split loop (for_range).
constexpr std::size_t kPartsPerThread = 32;

// Threads a loop of `chunks` chunks runs on: one per two chunks, at most n_threads(). A
// thread gets at least two chunks' entries, enough to pay for its hand-over; a small level
// of the pressure multigrid runs on fewer threads or on its caller alone. Depends on the
// loop's length only, and never changes a result (the chunks stay the same).
inline std::size_t threads_for(std::size_t chunks) {
    return std::min<std::size_t>(qor_linalg::par::n_threads(), chunks / 2);
}

// Calls body(first, last) on contiguous runs of whole chunks of 0..n, for loops whose
// indices are independent of one another. There are up to kPartsPerThread runs per thread,
// each a chunk or a few: a thread that ends its own early takes the runs the others have not
// begun, so a thread slowed by its memory or its processor holds up at most one run (with two
// runs per thread, the iterations of a 262k-cell cube on 4 threads took 9-13% longer).
template <class F>
void for_range(std::size_t n, F&& body, std::size_t chunk) {
    const std::size_t chunks = (n + chunk - 1) / chunk;
    const std::size_t threads = threads_for(chunks);
    if (threads <= 1) {
        if (n > 0) body(std::size_t{0}, n);
        return;
    }
    const std::size_t parts = std::min<std::size_t>(kPartsPerThread * threads, chunks);
    run_team(parts, [&](std::size_t j) {
        const std::size_t c0 = j * chunks / parts, c1 = (j + 1) * chunks / parts;
        body(c0 * chunk, std::min(n, c1 * chunk));
    }, threads);
}

// for_range with the chunks of chunk_for(n).
template <class F>
void for_range(std::size_t n, F&& body) {
    for_range(n, std::forward<F>(body), chunk_for(n));
}

// Calls body(first, last) once per chunk of 0..n, for bodies whose result depends on
// the chunk's bounds (block smoothers).
template <class F>
void for_each_chunk(std::size_t n, std::size_t chunk, F&& body) {
    const std::size_t chunks = (n + chunk - 1) / chunk;
    for_range(chunks, [&](std::size_t k0, std::size_t k1) {
        for (std::size_t k = k0; k < k1; ++k) body(k * chunk, std::min(n, (k + 1) * chunk));
    }, 1);
}

// Sum of term(i), i in 0..n: each chunk summed from +0.0 in index order, the chunk
// sums added in chunk order from -0.0 (for n <= chunk the plain left-to-right sum).
template <class F>
double chunk_sum(std::size_t n, F&& term, std::size_t chunk) {
    const std::size_t chunks = (n + chunk - 1) / chunk;
    if (chunks <= 1) {
        double s = -0.0;
        for (std::size_t i = 0; i < n; ++i) s += term(i);
        return s;
    }
    std::vector<double> sums(chunks);
    for_range(chunks, [&](std::size_t k0, std::size_t k1) {
        for (std::size_t k = k0; k < k1; ++k) {
            const std::size_t last = std::min(n, (k + 1) * chunk);
            double s = 0.0;
            for (std::size_t i = k * chunk; i < last; ++i) s += term(i);
            sums[k] = s;
        }
    }, 1);
    double total = -0.0;
    for (double s : sums) total += s;
    return total;
}

// A loop fused with K sums: body(first, last, sums) runs once per chunk of `chunk` entries of
// 0..n, updates that chunk's entries and adds its terms of each sum to sums[0..K) in index
// order. Each total is the chunk sums added in chunk order from -0.0, the sums of a chunk
// starting at +0.0 (at -0.0 when there is one chunk only): the same bits as chunk_sum of each
// term, one parallel loop instead of 1 + K.
template <std::size_t K, class F>
std::array<double, K> chunk_sums(std::size_t n, std::size_t chunk, F&& body) {
    std::array<double, K> total;
    total.fill(-0.0);
    const std::size_t chunks = (n + chunk - 1) / chunk;
    if (chunks <= 1) {
        if (n > 0) body(std::size_t{0}, n, total);
        return total;
    }
    std::vector<std::array<double, K>> sums(chunks);
    for_range(chunks, [&](std::size_t k0, std::size_t k1) {
        for (std::size_t k = k0; k < k1; ++k) {
            // Summed on this thread's stack: the chunks' sums share cache lines.
            std::array<double, K> s;
            s.fill(0.0);
            body(k * chunk, std::min(n, (k + 1) * chunk), s);
            sums[k] = s;
        }
    }, 1);
    for (const auto& s : sums)
        for (std::size_t j = 0; j < K; ++j) total[j] += s[j];
    return total;
}

// chunk_sum with the chunks of chunk_for(n).
template <class F>
double chunk_sum(std::size_t n, F&& term) {
    return chunk_sum(n, std::forward<F>(term), chunk_for(n));
}

// Whether a and b hold equal values, compared chunk by chunk on the team.
template <class T>
bool equal_values(const std::vector<T>& a, const std::vector<T>& b) {
    if (a.size() != b.size()) return false;
    const std::size_t n = a.size(), chunk = chunk_for(n);
    std::vector<char> same((n + chunk - 1) / chunk, 1);
    for_range(n, [&](std::size_t first, std::size_t last) {
        same[first / chunk] = std::equal(a.begin() + first, a.begin() + last, b.begin() + first);
    }, chunk);
    return std::find(same.begin(), same.end(), 0) == same.end();
}

// to = from, copied chunk by chunk on the team.
template <class T>
void copy_values(const std::vector<T>& from, std::vector<T>& to) {
    to.resize(from.size());
    for_range(from.size(), [&](std::size_t first, std::size_t last) {
        std::copy(from.begin() + first, from.begin() + last, to.begin() + first);
    });
}

// The loops of the compressible solver: body(first, last) on contiguous ranges,
// split from 20000 indices on.
template <class F>
void parallel_ranges(std::size_t n, F&& body) {
    if (n < 20000) {
        if (n > 0) body(std::size_t{0}, n);
        return;
    }
    for_range(n, std::forward<F>(body));
}

}  // namespace qor_fv

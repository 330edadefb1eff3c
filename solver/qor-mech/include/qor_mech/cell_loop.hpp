// The frame of every finite-element analysis: degree-of-freedom numbering,
// node neighbours, the sparsity pattern, the parallel cell loop and the
// timing lines.
//
// Numbering: a problem with d unknowns per node numbers them node by node,
// dof = node * d + component.
//
// for_each_cell_par computes one value per cell on worker threads, in blocks
// of 4096 cells, and hands the values to `consume` on the calling thread in
// cell order 0, 1, ..., N-1 whatever the worker count, so assembly is
// deterministic. A failure inside `compute` ends the loop after the block's
// workers have finished and is rethrown on the calling thread unchanged (the
// exception of the lowest failing cell of the block), so a message such as
// "non-positive Jacobian ..." reaches the caller from any thread. The calling
// thread polls for an interrupt before every block.
//
// Timing: when QORVANE_TIMING is present (any value), solver stages write
// "[qorvane] {stage}: {seconds:.3} s" to stderr.
#pragma once

#include "qor_linalg/csr_matrix.hpp"
#include "qor_linalg/error.hpp"
#include "qor_linalg/interrupt.hpp"
#include "qor_linalg/par.hpp"
#include "qor_linalg/tuning.hpp"
#include "qor_mesh/mesh.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qor_mech {

using Instant = std::chrono::steady_clock::time_point;
inline Instant now() { return std::chrono::steady_clock::now(); }

std::vector<qor_mesh::Point> cell_coords(const qor_mesh::Mesh& mesh, std::size_t cell);

// The nodes that share a cell with each node (itself included when it lies
// in a cell), sorted and distinct, in one array: the neighbours of node i are
// nodes[start[i] .. start[i + 1]). Built on at most `workers` worker threads
// (0: par::n_threads()); the lists do not depend on the worker count.
struct NodeAdjacency {
    std::vector<std::size_t> start{0};
    std::vector<std::uint32_t> nodes;

    static NodeAdjacency of(const qor_mesh::Mesh& mesh, std::size_t workers = 0);
    std::size_t count() const { return start.size() - 1; }
};

std::vector<std::vector<std::uint32_t>> node_neighbours(const qor_mesh::Mesh& mesh);

using qor_linalg::par::fresh_array;

// The matrix pattern of the mesh's node couplings with d unknowns per node: a
// free row holds every free dof of the nodes that share a cell with its node,
// a constrained row nothing (its diagonal with keep_diagonal). Rows of one
// node that are free have the same columns. Built on worker threads, the same
// for any worker count; values are zeros.
qor_linalg::CsrMatrix dof_pattern(const qor_mesh::Mesh& mesh, unsigned dofs_per_node,
                                  const std::function<bool(std::size_t)>& is_constrained, bool keep_diagonal);
// The same from one flag per dof (non-zero: constrained), nodes * d of them,
// on at most `workers` workers (0: par::n_threads()). `beside`, when given,
// runs once: on a thread of its own beside the whole build, which takes one
// worker fewer, where there are four workers or more and nodes enough, else
// on a worker beside the writing of the columns (before it on one worker);
// what it throws reaches the caller as itself (an error of the pattern
// first).
qor_linalg::CsrMatrix dof_pattern(const qor_mesh::Mesh& mesh, unsigned dofs_per_node, const std::vector<char>& fixed,
                                  bool keep_diagonal, const std::function<void()>& beside = nullptr,
                                  std::size_t workers = 0);

// At every prescribed dof j < x.size(): K_jj += 1, r_j = x_j = the prescribed
// value (QOR_CHECK with `missing_diagonal` when row j has no diagonal entry).
void prescribe_rows(qor_linalg::CsrMatrix& k, const std::vector<std::optional<double>>& fixed,
                    std::vector<double>& r, std::vector<double>& x, const char* missing_diagonal);

bool timing();
// Seconds since `start` (0 when start lies in the future).
double elapsed_seconds(Instant start);
// The line report_time writes, without the line feed.
std::string timing_line(const std::string& stage, double seconds);
void report_time(const std::string& stage, Instant start);

inline constexpr std::size_t kCellBlock = qor_linalg::tuning::kCellBlock;

template <class T, class Compute, class Consume>
void for_each_cell_par(std::size_t n_cells, Compute&& compute, Consume&& consume) {
    const std::size_t workers = qor_linalg::par::n_threads();
    std::vector<std::optional<T>> slots;
    for (std::size_t block = 0; block < n_cells; block += kCellBlock) {
        qor::poll_interrupt();
        const std::size_t len = std::min(kCellBlock, n_cells - block);
        slots.clear();
        slots.resize(len);
        const std::size_t parts = std::min<std::size_t>(workers, len / qor_linalg::tuning::kCellsPerPart);
        if (parts <= 1) {
            for (std::size_t i = 0; i < len; ++i) slots[i] = compute(block + i);
        } else {
            std::mutex lock;
            std::size_t first_cell = SIZE_MAX;
            std::exception_ptr first_error;
            qor_linalg::par::par_fill(slots, parts, [&](std::size_t i) -> std::optional<T> {
                try {
                    return compute(block + i);
                } catch (...) {
                    std::lock_guard<std::mutex> g(lock);
                    if (block + i < first_cell) {
                        first_cell = block + i;
                        first_error = std::current_exception();
                    }
                    return std::nullopt;
                }
            });
            if (first_error) std::rethrow_exception(first_error);
        }
        for (std::size_t i = 0; i < len; ++i) {
            QOR_CHECK(slots[i].has_value(), "cell value");
            consume(block + i, std::move(*slots[i]));
        }
    }
}

}  // namespace qor_mech

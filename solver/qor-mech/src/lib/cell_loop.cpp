#include "qor_mech/cell_loop.hpp"

#include "qor_linalg/format.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace qor_mech {

std::vector<qor_mesh::Point> cell_coords(const qor_mesh::Mesh& mesh, std::size_t cell) {
    QOR_CHECK(cell < mesh.cells.size(), "index out of range: cell " + std::to_string(cell));
    const auto& nodes = mesh.cells[cell];
    std::vector<qor_mesh::Point> xs;
    xs.reserve(nodes.size());
    for (auto n : nodes) {
        QOR_CHECK(n < mesh.nodes.size(), "index out of range: node " + std::to_string(n));
        xs.push_back(mesh.nodes[n]);
    }
    return xs;
}

namespace {

// Worker parts for `len` items of about `grain` each at least.
std::size_t parts_for(std::size_t len, std::size_t grain) {
    return std::max<std::size_t>(1, std::min<std::size_t>(qor_linalg::par::n_threads(), len / grain));
}

// body(j) for every range of rs, on the workers when there are several.
template <class F>
void run_parts(const std::vector<qor_linalg::par::Range>& rs, F&& body) {
    if (rs.size() == 1)
        body(std::size_t{0});
    else if (rs.size() > 1)
        qor_linalg::par::run_workers(rs.size(), body, "a scoped thread panicked");
}

// Sorts [first, last): by insertion for the few neighbours a node has in a
// mesh, else std::sort.
void sort_short(std::uint32_t* first, std::uint32_t* last) {
    if (last - first > 48) {
        std::sort(first, last);
        return;
    }
    for (std::uint32_t* i = first + (first != last); i < last; ++i) {
        const std::uint32_t v = *i;
        std::uint32_t* j = i;
        for (; j > first && j[-1] > v; --j) *j = j[-1];
        *j = v;
    }
}

}  // namespace

NodeAdjacency NodeAdjacency::of(const qor_mesh::Mesh& mesh) {
    const std::size_t n = mesh.nodes.size();
    QOR_CHECK(n < UINT32_MAX, "too many nodes for 32-bit node numbers");
    // The cells of every node.
    std::vector<std::size_t> cell_start(n + 1, 0);
    for (const auto& cell : mesh.cells)
        for (auto c : cell) {
            QOR_CHECK(c < n, "index out of range: node " + std::to_string(c));
            ++cell_start[c + 1];
        }
    for (std::size_t i = 0; i < n; ++i) cell_start[i + 1] += cell_start[i];
    std::vector<std::uint32_t> node_cells(cell_start[n]);
    {
        std::vector<std::size_t> at(cell_start.begin(), cell_start.end() - 1);
        for (std::size_t c = 0; c < mesh.cells.size(); ++c)
            for (auto m : mesh.cells[c]) node_cells[at[m]++] = static_cast<std::uint32_t>(c);
    }
    // Each part counts the neighbours of its nodes, a stamp per node marking
    // the ones already met; then it lists them in place, sorted.
    NodeAdjacency out;
    out.start.assign(n + 1, 0);
    const auto rs = qor_linalg::par::ranges(n, parts_for(n, 4096));
    std::vector<std::vector<std::uint32_t>> stamps(rs.size());
    run_parts(rs, [&](std::size_t j) {
        std::vector<std::uint32_t>& stamp = stamps[j];
        stamp.assign(n, UINT32_MAX);
        for (std::size_t i = rs[j].first; i < rs[j].second; ++i) {
            std::size_t count = 0;
            for (std::size_t k = cell_start[i]; k < cell_start[i + 1]; ++k)
                for (auto m : mesh.cells[node_cells[k]])
                    if (stamp[m] != i) {
                        stamp[m] = static_cast<std::uint32_t>(i);
                        ++count;
                    }
            out.start[i + 1] = count;
        }
    });
    for (std::size_t i = 0; i < n; ++i) out.start[i + 1] += out.start[i];
    fresh_array(out.nodes, out.start[n]);
    run_parts(rs, [&](std::size_t j) {
        std::vector<std::uint32_t>& stamp = stamps[j];
        std::fill(stamp.begin(), stamp.end(), UINT32_MAX);
        for (std::size_t i = rs[j].first; i < rs[j].second; ++i) {
            std::uint32_t* list = out.nodes.data() + out.start[i];
            std::uint32_t* end = list;
            for (std::size_t k = cell_start[i]; k < cell_start[i + 1]; ++k)
                for (auto m : mesh.cells[node_cells[k]])
                    if (stamp[m] != i) {
                        stamp[m] = static_cast<std::uint32_t>(i);
                        *end++ = static_cast<std::uint32_t>(m);
                    }
            sort_short(list, end);
        }
    });
    return out;
}

std::vector<std::vector<std::uint32_t>> node_neighbours(const qor_mesh::Mesh& mesh) {
    const NodeAdjacency adj = NodeAdjacency::of(mesh);
    std::vector<std::vector<std::uint32_t>> lists(adj.count());
    for (std::size_t i = 0; i < lists.size(); ++i)
        lists[i].assign(adj.nodes.begin() + static_cast<std::ptrdiff_t>(adj.start[i]),
                        adj.nodes.begin() + static_cast<std::ptrdiff_t>(adj.start[i + 1]));
    return lists;
}

void prescribe_rows(qor_linalg::CsrMatrix& k, const std::vector<std::optional<double>>& fixed,
                    std::vector<double>& r, std::vector<double>& x, const char* missing_diagonal) {
    for (std::size_t j = 0; j < x.size(); ++j) {
        if (!fixed[j]) continue;
        auto pos = k.find(j, j);
        QOR_CHECK(pos.has_value(), missing_diagonal);
        k.values[*pos] += 1.0;
        r[j] = *fixed[j];
        x[j] = *fixed[j];
    }
}

qor_linalg::CsrMatrix dof_pattern(const qor_mesh::Mesh& mesh, unsigned d,
                                  const std::function<bool(std::size_t)>& is_constrained, bool keep_diagonal) {
    qor_linalg::check_columns(std::size_t{mesh.nodes.size()} * d);
    const NodeAdjacency adj = NodeAdjacency::of(mesh);
    const std::size_t n = adj.count(), ndof = n * d;
    // One answer per dof, asked once on this thread (the callable may not be
    // safe on workers).
    std::vector<char> fixed(ndof);
    std::vector<std::uint32_t> free_count(n, 0);
    for (std::size_t j = 0; j < ndof; ++j) {
        fixed[j] = is_constrained(j) ? 1 : 0;
        free_count[j / d] += fixed[j] ? 0 : 1;
    }
    qor_linalg::CsrMatrix a;
    a.nrows = a.ncols = ndof;
    a.row_ptr.assign(ndof + 1, 0);
    const auto rs = qor_linalg::par::ranges(n, parts_for(n, 4096));
    // Row lengths, then their running sum on this thread.
    run_parts(rs, [&](std::size_t j) {
        for (std::size_t i = rs[j].first; i < rs[j].second; ++i) {
            std::size_t len = 0;
            for (std::size_t k = adj.start[i]; k < adj.start[i + 1]; ++k) len += free_count[adj.nodes[k]];
            for (unsigned c = 0; c < d; ++c) a.row_ptr[i * d + c + 1] = fixed[i * d + c] ? (keep_diagonal ? 1 : 0) : len;
        }
    });
    for (std::size_t r = 0; r < ndof; ++r) a.row_ptr[r + 1] += a.row_ptr[r];
    fresh_array(a.col_idx, a.row_ptr[ndof]);
    run_parts(rs, [&](std::size_t j) {
        for (std::size_t i = rs[j].first; i < rs[j].second; ++i) {
            const qor_linalg::ColIndex* first_free = nullptr;  // the node's first free row, written
            for (unsigned c = 0; c < d; ++c) {
                const std::size_t r = i * d + c;
                qor_linalg::ColIndex* out = a.col_idx.data() + a.row_ptr[r];
                if (fixed[r]) {
                    if (keep_diagonal) *out = r;
                    continue;
                }
                if (first_free) {
                    std::copy_n(first_free, a.row_ptr[r + 1] - a.row_ptr[r], out);
                    continue;
                }
                first_free = out;
                for (std::size_t k = adj.start[i]; k < adj.start[i + 1]; ++k) {
                    const std::size_t node = adj.nodes[k];
                    if (free_count[node] == d) {
                        for (unsigned q = 0; q < d; ++q) *out++ = node * d + q;
                        continue;
                    }
                    for (unsigned q = 0; q < d; ++q) {
                        const std::size_t col = node * d + q;
                        if (!fixed[col]) *out++ = col;
                    }
                }
            }
        }
    });
    fresh_array(a.values, a.row_ptr[ndof]);
    return a;
}

bool timing() {
    static const bool flag = std::getenv("QORVANE_TIMING") != nullptr;
    return flag;
}

double elapsed_seconds(Instant start) {
    auto t = now();
    if (start > t) return 0.0;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t - start).count();
    return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

std::string timing_line(const std::string& stage, double seconds) {
    return "[qorvane] " + stage + ": " + qor::fmt_fixed(seconds, 3) + " s";
}

void report_time(const std::string& stage, Instant start) {
    if (!timing()) return;
    std::string line = timing_line(stage, elapsed_seconds(start)) + "\n";
    std::fputs(line.c_str(), stderr);
}

}  // namespace qor_mech

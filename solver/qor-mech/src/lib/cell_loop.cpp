#include "qor_mech/cell_loop.hpp"

#include "qor_linalg/format.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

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

// Worker parts for `len` items of about `grain` each at least, on at most
// `workers` workers.
std::size_t parts_for(std::size_t len, std::size_t grain, std::size_t workers) {
    return std::max<std::size_t>(1, std::min<std::size_t>(workers, len / grain));
}

// body(j) for every range of rs, on the workers when there are several.
template <class F>
void run_parts(const std::vector<qor_linalg::par::Range>& rs, F&& body) {
    if (rs.size() == 1)
        body(std::size_t{0});
    else if (rs.size() > 1)
        qor_linalg::par::run_workers(rs.size(), body, "a scoped thread panicked");
}

// v[i + 1] += v[i] for i in 0..len, on the workers for long arrays: each
// part sums its own entries, then adds the parts before it.
void running_sum(std::vector<std::size_t>& v, std::size_t len, std::size_t workers) {
    const auto rs = qor_linalg::par::ranges(len, parts_for(len, std::size_t{1} << 16, workers));
    if (rs.size() <= 1) {
        for (std::size_t i = 0; i < len; ++i) v[i + 1] += v[i];
        return;
    }
    std::vector<std::size_t> base(rs.size() + 1, 0);
    run_parts(rs, [&](std::size_t j) {
        std::size_t s = 0;
        for (std::size_t i = rs[j].first; i < rs[j].second; ++i) s += v[i + 1];
        base[j + 1] = s;
    });
    base[0] = v[0];
    for (std::size_t j = 0; j < rs.size(); ++j) base[j + 1] += base[j];
    run_parts(rs, [&](std::size_t j) {
        std::size_t s = base[j];
        for (std::size_t i = rs[j].first; i < rs[j].second; ++i) v[i + 1] = s += v[i + 1];
    });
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

// The cells of every node, in cell order: node i's are cells[start[i] ..
// start[i + 1]). Each part of the cells counts its corners per node; a
// node's list holds the cells of part 0, then part 1, ..., each part's in
// order, as one pass over the cells would.
struct NodeCells {
    std::vector<std::size_t> start;
    std::vector<std::uint32_t> cells;
    std::vector<std::vector<std::uint32_t>> scratch;  // the parts' counts, one per node: storage to reuse
};

NodeCells node_cells(const qor_mesh::Mesh& mesh, std::size_t workers) {
    const std::size_t n = mesh.nodes.size(), n_cells = mesh.cells.size();
    QOR_CHECK(n < UINT32_MAX, "too many nodes for 32-bit node numbers");
    QOR_CHECK(n_cells < UINT32_MAX, "too many cells for 32-bit cell numbers");
    const auto cs = qor_linalg::par::ranges(n_cells, parts_for(n_cells, 4096, workers));
    std::vector<std::vector<std::uint32_t>> at(cs.size());
    std::vector<std::uint64_t> bad(cs.size(), UINT64_MAX);  // each part's first node out of range
    run_parts(cs, [&](std::size_t j) {
        std::vector<std::uint32_t>& count = at[j];
        count.assign(n, 0);
        for (std::size_t c = cs[j].first; c < cs[j].second; ++c)
            for (auto m : mesh.cells[c]) {
                if (m >= n) {
                    bad[j] = m;
                    return;
                }
                ++count[m];
            }
    });
    for (std::uint64_t m : bad) QOR_CHECK(m == UINT64_MAX, "index out of range: node " + std::to_string(m));
    NodeCells out;
    out.start.assign(n + 1, 0);
    const auto rs = qor_linalg::par::ranges(n, parts_for(n, 4096, workers));
    // A node's corner count, and where each part's cells start in its list.
    run_parts(rs, [&](std::size_t j) {
        for (std::size_t i = rs[j].first; i < rs[j].second; ++i) {
            std::uint32_t before = 0;
            for (auto& count : at) before += std::exchange(count[i], before);
            out.start[i + 1] = before;
        }
    });
    running_sum(out.start, n, workers);
    fresh_array(out.cells, out.start[n]);
    run_parts(cs, [&](std::size_t j) {
        std::uint32_t* next = at[j].data();
        for (std::size_t c = cs[j].first; c < cs[j].second; ++c)
            for (auto m : mesh.cells[c]) out.cells[out.start[m] + next[m]++] = static_cast<std::uint32_t>(c);
    });
    out.scratch = std::move(at);
    return out;
}

}  // namespace

NodeAdjacency NodeAdjacency::of(const qor_mesh::Mesh& mesh, std::size_t workers) {
    if (workers == 0) workers = qor_linalg::par::n_threads();
    const std::size_t n = mesh.nodes.size();
    const NodeCells nc = node_cells(mesh, workers);
    const std::vector<std::size_t>& cell_start = nc.start;
    const std::vector<std::uint32_t>& node_cells = nc.cells;
    const auto rs = qor_linalg::par::ranges(n, parts_for(n, 4096, workers));
    // Each part counts the neighbours of its nodes, a stamp per node marking
    // the ones already met; then it lists them in place, sorted.
    NodeAdjacency out;
    out.start.assign(n + 1, 0);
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
    running_sum(out.start, n, workers);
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
    // One answer per dof, asked once on this thread (the callable may not be
    // safe on workers).
    std::vector<char> fixed(std::size_t{mesh.nodes.size()} * d);
    for (std::size_t j = 0; j < fixed.size(); ++j) fixed[j] = is_constrained(j) ? 1 : 0;
    return dof_pattern(mesh, d, fixed, keep_diagonal);
}

namespace {

// Nodes per part of the row passes, dealt to the workers as they come free
// (a worker the system keeps waiting takes fewer).
constexpr std::size_t kRowPassNodes = 8192;

// dof_pattern on at most `workers` workers, `beside` run on one of them
// beside the rows' columns (before them on one worker). The rows are
// written straight from the cells of each node: a pass counts every node's
// distinct neighbours (a stamp per node marks the ones met), a second lists
// them into the node's first free row, sorted, and copies that row to the
// node's other free rows.
qor_linalg::CsrMatrix pattern_on(const qor_mesh::Mesh& mesh, unsigned d, const std::vector<char>& fixed,
                                 bool keep_diagonal, const std::function<void()>& beside, std::size_t workers) {
    NodeCells nc = node_cells(mesh, workers);
    const std::size_t n = mesh.nodes.size(), ndof = n * d;
    const auto rs = qor_linalg::par::ranges(n, parts_for(n, 4096, workers));
    std::vector<std::uint32_t> free_count(n, 0);
    run_parts(rs, [&](std::size_t j) {
        for (std::size_t i = rs[j].first; i < rs[j].second; ++i)
            for (unsigned c = 0; c < d; ++c) free_count[i] += fixed[i * d + c] ? 0 : 1;
    });
    const auto ps = qor_linalg::par::ranges(n, n / kRowPassNodes);
    const std::size_t threads = rs.size();
    // One stamp array per worker, made (or cleared for the next pass) by the
    // worker on its first part of a pass, in the storage of the node counts
    // where there is one (mapped already).
    std::vector<std::vector<std::uint32_t>> stamps(threads);
    for (std::size_t j = 0; j < threads && j < nc.scratch.size(); ++j) {
        stamps[j] = std::move(nc.scratch[j]);
        stamps[j].clear();
    }
    std::vector<unsigned> stamp_pass(threads, 0);
    auto stamp_of = [&](std::size_t slot, unsigned pass) -> std::uint32_t* {
        std::vector<std::uint32_t>& stamp = stamps[slot];
        if (stamp.empty())
            stamp.assign(n, UINT32_MAX);
        else if (stamp_pass[slot] != pass)
            std::fill(stamp.begin(), stamp.end(), UINT32_MAX);
        stamp_pass[slot] = pass;
        return stamp.data();
    };
    // Calls at(m) once for every distinct node m that shares a cell with node i.
    auto each_neighbour = [&](std::size_t i, std::uint32_t* stamp, auto&& at) {
        const auto mark = static_cast<std::uint32_t>(i);
        for (std::size_t k = nc.start[i]; k < nc.start[i + 1]; ++k)
            for (auto m : mesh.cells[nc.cells[k]])
                if (stamp[m] != mark) {
                    stamp[m] = mark;
                    at(static_cast<std::uint32_t>(m));
                }
    };
    qor_linalg::CsrMatrix a;
    a.nrows = a.ncols = ndof;
    fresh_array(a.row_ptr, ndof + 1);
    // Row lengths, then their running sum.
    qor_linalg::par::run_dealt(
        ps.size(), threads,
        [&](std::size_t slot, std::size_t j) {
            std::uint32_t* stamp = stamp_of(slot, 0);
            for (std::size_t i = ps[j].first; i < ps[j].second; ++i) {
                std::size_t len = 0;
                if (free_count[i] != 0) each_neighbour(i, stamp, [&](std::uint32_t m) { len += free_count[m]; });
                for (unsigned c = 0; c < d; ++c)
                    a.row_ptr[i * d + c + 1] = fixed[i * d + c] ? (keep_diagonal ? 1 : 0) : len;
            }
        },
        "a scoped thread panicked");
    running_sum(a.row_ptr, ndof, workers);
    // The columns; the values are zeroed by one worker and `beside` runs on
    // another (the first parts dealt), the rows' parts after them.
    const std::size_t nnz = a.row_ptr[ndof];
    fresh_array(a.col_idx, nnz);
    qor_linalg::par::reserve_fresh(a.values, nnz);
    std::exception_ptr beside_error;
    std::vector<std::vector<std::uint32_t>> near(threads);
    auto columns = [&](std::size_t slot, std::size_t j) {
        std::uint32_t* stamp = stamp_of(slot, 1);
        std::vector<std::uint32_t>& nodes = near[slot];
        for (std::size_t i = ps[j].first; i < ps[j].second; ++i) {
            const std::size_t r0 = i * d;
            qor_linalg::ColIndex* first_free = nullptr;  // the node's first free row
            for (unsigned c = 0; c < d; ++c) {
                const std::size_t r = r0 + c;
                qor_linalg::ColIndex* out = a.col_idx.data() + a.row_ptr[r];
                if (fixed[r]) {
                    if (keep_diagonal) *out = static_cast<qor_linalg::ColIndex>(r);
                } else if (!first_free) {
                    first_free = out;
                }
            }
            if (!first_free) continue;
            if (d == 1) {
                // The free neighbours are the columns.
                qor_linalg::ColIndex* end = first_free;
                each_neighbour(i, stamp, [&](std::uint32_t m) {
                    if (free_count[m] != 0) *end++ = m;
                });
                sort_short(first_free, end);
                continue;
            }
            nodes.clear();
            each_neighbour(i, stamp, [&](std::uint32_t m) {
                if (free_count[m] != 0) nodes.push_back(m);
            });
            sort_short(nodes.data(), nodes.data() + nodes.size());
            qor_linalg::ColIndex* out = first_free;
            for (const std::uint32_t node : nodes) {
                const std::size_t base = std::size_t{node} * d;
                for (unsigned q = 0; q < d; ++q)
                    if (free_count[node] == d || !fixed[base + q]) *out++ = static_cast<qor_linalg::ColIndex>(base + q);
            }
            // The node's later free rows have the same columns.
            const std::size_t len = static_cast<std::size_t>(out - first_free);
            for (unsigned c = 0; c < d; ++c) {
                const std::size_t r = r0 + c;
                qor_linalg::ColIndex* row = a.col_idx.data() + a.row_ptr[r];
                if (!fixed[r] && row != first_free) std::copy_n(first_free, len, row);
            }
        }
    };
    const std::size_t lead = beside ? 2 : 1;  // the values' part, then `beside`'s
    qor_linalg::par::run_dealt(
        lead + ps.size(), threads,
        [&](std::size_t slot, std::size_t j) {
            if (j == 0) {
                a.values.resize(nnz);
            } else if (j < lead) {
                try {
                    beside();
                } catch (...) {
                    beside_error = std::current_exception();
                }
            } else {
                columns(slot, j - lead);
            }
        },
        "a scoped thread panicked");
    if (beside_error) std::rethrow_exception(beside_error);
    return a;
}

}  // namespace

qor_linalg::CsrMatrix dof_pattern(const qor_mesh::Mesh& mesh, unsigned d, const std::vector<char>& fixed,
                                  bool keep_diagonal, const std::function<void()>& beside, std::size_t workers) {
    qor_linalg::check_columns(std::size_t{mesh.nodes.size()} * d);
    QOR_CHECK(fixed.size() == std::size_t{mesh.nodes.size()} * d, "one prescribed flag per dof");
    if (workers == 0) workers = qor_linalg::par::n_threads();
    // With three workers or more for the pattern, `beside` runs on a thread
    // of its own for the whole build, the pattern on the others (its loops on
    // the workers, not on threads started for loops nested in a part); both
    // here, one after the other, when no thread starts.
    if (!beside || workers < 4 || parts_for(mesh.nodes.size(), 4096, workers) < 4)
        return pattern_on(mesh, d, fixed, keep_diagonal, beside, workers);
    struct Beside {
        const std::function<void()>* task;
        std::exception_ptr error;
    } job{&beside, nullptr};
    auto entry = [](void* p) -> void* {
        qor_linalg::par::touch_thread_storage();
        auto* j = static_cast<Beside*>(p);
        try {
            (*j->task)();
        } catch (...) {
            j->error = std::current_exception();
        }
        return nullptr;
    };
    pthread_t thread;
    const bool apart = qor_linalg::par::start_thread(&thread, entry, &job) == 0;
    qor_linalg::CsrMatrix a;
    std::exception_ptr pattern_error;
    try {
        a = pattern_on(mesh, d, fixed, keep_diagonal, nullptr, apart ? workers - 1 : workers);
    } catch (...) {
        pattern_error = std::current_exception();
    }
    if (apart)
        pthread_join(thread, nullptr);
    else if (!pattern_error)
        entry(&job);
    if (pattern_error) std::rethrow_exception(pattern_error);
    if (job.error) std::rethrow_exception(job.error);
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

#include "qor_mech/cell_loop.hpp"

#include "qor_linalg/format.hpp"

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
void sort_unique(std::vector<std::uint32_t>& v) {
    if (v.size() <= 20) {
        for (std::size_t i = 1; i < v.size(); ++i)
            for (std::size_t j = i; j > 0 && v[j - 1] > v[j]; --j) std::swap(v[j - 1], v[j]);
    } else {
        std::sort(v.begin(), v.end());
    }
    v.erase(std::unique(v.begin(), v.end()), v.end());
}
}  // namespace

std::vector<std::vector<std::uint32_t>> node_neighbours(const qor_mesh::Mesh& mesh) {
    const std::size_t n = mesh.nodes.size();
    std::vector<std::vector<std::uint32_t>> lists(n);
    for (const auto& cell : mesh.cells) {
        for (auto c : cell) {
            QOR_CHECK(c < n, "index out of range: node " + std::to_string(c));
            auto& l = lists[c];
            for (auto m : cell) {
                QOR_CHECK(m < n, "index out of range: node " + std::to_string(m));
                l.push_back(static_cast<std::uint32_t>(m));
            }
            if (l.size() > 256) {
                std::sort(l.begin(), l.end());
                l.erase(std::unique(l.begin(), l.end()), l.end());
            }
        }
    }
    for (auto& l : lists) {
        if (l.size() > 1) sort_unique(l);
        l.shrink_to_fit();
    }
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
    auto nb = node_neighbours(mesh);
    const std::size_t ndof = mesh.nodes.size() * d;
    // One answer per dof, asked once: the rows below read them twice per neighbour.
    std::vector<char> fixed(ndof);
    for (std::size_t j = 0; j < ndof; ++j) fixed[j] = is_constrained(j) ? 1 : 0;
    return qor_linalg::CsrMatrix::with_pattern(ndof, ndof, [&](std::size_t r, std::vector<std::size_t>& cols) {
        if (fixed[r]) {
            if (keep_diagonal) cols.push_back(r);
            return;
        }
        for (auto m : nb[r / d])
            for (unsigned k = 0; k < d; ++k) {
                std::size_t c = static_cast<std::size_t>(m) * d + k;
                if (!fixed[c]) cols.push_back(c);
            }
    });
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

#include "qor_fv/mesh/fv_mesh.hpp"

#include <algorithm>
#include <unordered_map>

namespace qor_fv::mesh {

namespace {

// Adjacency of the cell graph, each cell's neighbours ascending by (degree, index).
struct Graph {
    std::vector<std::size_t> ptr;
    std::vector<std::uint64_t> adj;
    std::uint64_t degree(std::uint64_t c) const { return ptr[c + 1] - ptr[c]; }
};

Graph make_graph(std::uint64_t n, const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
    Graph g;
    g.ptr.assign(n + 1, 0);
    for (std::size_t k = 0; k < a.size(); ++k)
        if (a[k] != b[k]) ++g.ptr[a[k] + 1], ++g.ptr[b[k] + 1];
    for (std::uint64_t c = 0; c < n; ++c) g.ptr[c + 1] += g.ptr[c];
    g.adj.resize(g.ptr[n]);
    std::vector<std::size_t> at(g.ptr.begin(), g.ptr.end() - 1);
    for (std::size_t k = 0; k < a.size(); ++k)
        if (a[k] != b[k]) g.adj[at[a[k]]++] = b[k], g.adj[at[b[k]]++] = a[k];
    for (std::uint64_t c = 0; c < n; ++c)
        std::sort(g.adj.begin() + g.ptr[c], g.adj.begin() + g.ptr[c + 1], [&](std::uint64_t x, std::uint64_t y) {
            return g.degree(x) != g.degree(y) ? g.degree(x) < g.degree(y) : x < y;
        });
    return g;
}

// Breadth-first levels from `root` over the cells not `taken`: the cells in visiting order
// (neighbours in adjacency order) and the number of levels. `mark` holds `stamp` for the
// cells reached.
std::uint64_t levels_from(const Graph& g, std::uint64_t root, const std::vector<char>& taken,
                          std::vector<std::uint64_t>& mark, std::uint64_t stamp, std::vector<std::uint64_t>& order,
                          std::size_t& last_level_start) {
    order.clear();
    order.push_back(root);
    mark[root] = stamp;
    std::uint64_t depth = 0;
    std::size_t begin = 0;
    last_level_start = 0;
    while (begin < order.size()) {
        const std::size_t end = order.size();
        last_level_start = begin;
        ++depth;
        for (std::size_t i = begin; i < end; ++i)
            for (std::size_t k = g.ptr[order[i]]; k < g.ptr[order[i] + 1]; ++k) {
                const std::uint64_t d = g.adj[k];
                if (!taken[d] && mark[d] != stamp) mark[d] = stamp, order.push_back(d);
            }
        begin = end;
    }
    return depth;
}

}  // namespace

std::vector<std::uint64_t> reverse_cuthill_mckee(std::uint64_t n, const std::vector<std::uint64_t>& a,
                                                 const std::vector<std::uint64_t>& b) {
    const Graph g = make_graph(n, a, b);
    std::vector<char> taken(n, 0);
    std::vector<std::uint64_t> mark(n, 0), level, order;
    order.reserve(n);
    std::uint64_t stamp = 0;
    for (std::uint64_t seed = 0; seed < n; ++seed) {
        if (taken[seed]) continue;
        // A pseudo-peripheral start (George and Liu): from the seed, move to the cell of least
        // degree (then least index) in the last level while that deepens the level structure.
        std::uint64_t root = seed;
        std::size_t last = 0;
        std::uint64_t depth = levels_from(g, root, taken, mark, ++stamp, level, last);
        for (;;) {
            std::uint64_t best = level[last];
            for (std::size_t i = last; i < level.size(); ++i)
                if (g.degree(level[i]) < g.degree(best) || (g.degree(level[i]) == g.degree(best) && level[i] < best))
                    best = level[i];
            std::size_t best_last = 0;
            std::vector<std::uint64_t> trial;
            const std::uint64_t d = levels_from(g, best, taken, mark, ++stamp, trial, best_last);
            if (d <= depth) break;
            root = best, depth = d, last = best_last, level.swap(trial);
        }
        // Cuthill-McKee from the start: the component in breadth-first order.
        const std::size_t from = order.size();
        order.push_back(root);
        taken[root] = 1;
        for (std::size_t i = from; i < order.size(); ++i)
            for (std::size_t k = g.ptr[order[i]]; k < g.ptr[order[i] + 1]; ++k)
                if (!taken[g.adj[k]]) taken[g.adj[k]] = 1, order.push_back(g.adj[k]);
    }
    std::reverse(order.begin(), order.end());
    return order;
}

NumberingSpread numbering_spread(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b,
                                 const std::vector<std::uint64_t>* rank) {
    NumberingSpread s;
    if (a.empty()) return s;
    // Far gaps, and how often each comes: a grid numbered row by row couples its cells at a few
    // fixed ones.
    std::vector<std::uint64_t> gap;
    std::unordered_map<std::uint64_t, std::uint64_t> count;
    for (std::size_t k = 0; k < a.size(); ++k) {
        const std::uint64_t x = rank ? (*rank)[a[k]] : a[k], y = rank ? (*rank)[b[k]] : b[k];
        const std::uint64_t d = x > y ? x - y : y - x;
        if (d > kNearGap) gap.push_back(d), ++count[d];
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> common(count.begin(), count.end());
    const std::size_t keep = std::min<std::size_t>(kRegularGaps, common.size());
    std::partial_sort(common.begin(), common.begin() + keep, common.end(), [](const auto& x, const auto& y) {
        return x.second != y.second ? x.second > y.second : x.first < y.first;
    });
    std::vector<std::uint64_t> regular;
    for (std::size_t i = 0; i < keep; ++i) regular.push_back(common[i].first);
    const std::uint64_t far = gap.size();
    std::uint64_t scattered = 0;
    for (std::uint64_t d : gap)
        if (std::find(regular.begin(), regular.end(), d) == regular.end()) ++scattered;
    s.far = double(far) / double(a.size());
    s.scattered = double(scattered) / double(a.size());
    return s;
}

}  // namespace qor_fv::mesh

#include "sparse_chol/separator.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <queue>
#include <tuple>
#include <utility>

#include "qor_linalg/interrupt.hpp"
#include "qor_linalg/sparse_chol/nested_dissection.hpp"

namespace qor_linalg::sparse_chol {

namespace {

constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
constexpr std::size_t kCoarsest = 120;
constexpr int kFmPasses = 4;
constexpr std::size_t kInitialRoots = 4;

using Labels = std::vector<unsigned char>;

std::size_t total_weight(const WeightedGraph& g) {
    std::size_t t = 0;
    for (std::size_t w : g.vw) t += w;
    return t;
}

// Heavy-edge matching; cmap[v] is v's coarse vertex.
WeightedGraph coarsen(const WeightedGraph& g, std::size_t max_vw, std::vector<std::size_t>& cmap) {
    const std::size_t n = g.size();
    std::vector<std::size_t> match(n, none);
    for (std::size_t v = 0; v < n; ++v) {
        if (match[v] != none) continue;
        std::size_t best = none, best_w = 0;
        for (std::size_t e = g.ptr[v]; e < g.ptr[v + 1]; ++e) {
            const std::size_t u = g.adj[e];
            if (match[u] != none || g.vw[u] + g.vw[v] > max_vw) continue;
            if (g.ew[e] > best_w || (g.ew[e] == best_w && u < best)) {
                best = u;
                best_w = g.ew[e];
            }
        }
        match[v] = best == none ? v : best;
        if (best != none) match[best] = v;
    }
    cmap.assign(n, none);
    std::vector<std::size_t> rep;
    for (std::size_t v = 0; v < n; ++v) {
        if (cmap[v] != none) continue;
        cmap[v] = cmap[match[v]] = rep.size();
        rep.push_back(v);
    }
    const std::size_t nc = rep.size();
    WeightedGraph c;
    c.vw.resize(nc);
    c.ptr.reserve(nc + 1);
    std::vector<std::size_t> slot(nc, none);
    for (std::size_t k = 0; k < nc; ++k) {
        const std::size_t begin = c.adj.size();
        const std::size_t members[2] = {rep[k], match[rep[k]]};
        const std::size_t count = members[1] == members[0] ? 1 : 2;
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t v = members[i];
            c.vw[k] += g.vw[v];
            for (std::size_t e = g.ptr[v]; e < g.ptr[v + 1]; ++e) {
                const std::size_t ck = cmap[g.adj[e]];
                if (ck == k) continue;
                if (slot[ck] == none || slot[ck] < begin) {
                    slot[ck] = c.adj.size();
                    c.adj.push_back(ck);
                    c.ew.push_back(g.ew[e]);
                } else {
                    c.ew[slot[ck]] += g.ew[e];
                }
            }
        }
        c.ptr.push_back(c.adj.size());
    }
    return c;
}

// Breadth-first levels from root; the visiting order.
std::vector<std::size_t> levels_from(const WeightedGraph& g, std::size_t root, std::vector<std::size_t>& level) {
    level.assign(g.size(), none);
    std::vector<std::size_t> q{root};
    level[root] = 0;
    for (std::size_t h = 0; h < q.size(); ++h) {
        const std::size_t y = q[h];
        for (std::size_t e = g.ptr[y]; e < g.ptr[y + 1]; ++e) {
            const std::size_t z = g.adj[e];
            if (level[z] == none) {
                level[z] = level[y] + 1;
                q.push_back(z);
            }
        }
    }
    return q;
}

// The level separator of the existing ordering, on a local graph.
Labels level_separator(const WeightedGraph& g, std::size_t root) {
    std::vector<std::size_t> level;
    std::vector<std::size_t> q = levels_from(g, root, level);
    for (int i = 0; i < 3; ++i) {  // pseudo-peripheral root
        std::vector<std::size_t> l2;
        std::vector<std::size_t> q2 = levels_from(g, q.back(), l2);
        if (l2[q2.back()] <= level[q.back()]) break;
        q = std::move(q2);
        level = std::move(l2);
    }
    const std::size_t n = g.size();
    Labels label(n, kSideB);
    const std::size_t levels = level[q.back()] + 1;
    for (std::size_t v = 0; v < n; ++v)
        if (level[v] == none) label[v] = kSideB;  // unreachable: never in a connected part
    if (levels < 3) {
        for (std::size_t v : q) label[v] = level[v] == 0 ? kSideA : kSeparator;
        return label;
    }
    std::vector<std::size_t> lw(levels, 0);
    std::size_t total = 0;
    for (std::size_t v : q) {
        lw[level[v]] += g.vw[v];
        total += g.vw[v];
    }
    std::size_t running = 0, first = 0;
    for (std::size_t l = 0; l < levels; ++l) {
        running += lw[l];
        if (2 * running > total) {
            first = l;
            break;
        }
    }
    const std::size_t m = first == 0 ? 1 : std::min(first, levels - 2);
    std::vector<std::size_t> us, vs, vpos(n, none);
    for (std::size_t v : q) {
        if (level[v] == m + 1) {
            vpos[v] = vs.size();
            vs.push_back(v);
        } else if (level[v] == m) {
            us.push_back(v);
        }
    }
    std::vector<std::vector<std::size_t>> nbrs(us.size());
    for (std::size_t i = 0; i < us.size(); ++i)
        for (std::size_t e = g.ptr[us[i]]; e < g.ptr[us[i] + 1]; ++e)
            if (vpos[g.adj[e]] != none) nbrs[i].push_back(vpos[g.adj[e]]);
    const VertexCover cover = min_vertex_cover(vs.size(), nbrs);
    for (std::size_t v : q) label[v] = level[v] <= m ? kSideA : kSideB;
    for (std::size_t i : cover.u) label[us[i]] = kSeparator;
    for (std::size_t i : cover.v) label[vs[i]] = kSeparator;
    return label;
}

bool balanced(std::size_t a, std::size_t b) { return 5 * std::max(a, b) <= 3 * (a + b); }

std::size_t imbalance(std::size_t a, std::size_t b) { return a > b ? a - b : b - a; }

// The order of two states: balanced first, then a lighter separator, then balance.
std::tuple<int, std::size_t, std::size_t> state_key(const std::size_t w[3]) {
    return {balanced(w[kSideA], w[kSideB]) ? 0 : 1, w[kSeparator], imbalance(w[kSideA], w[kSideB])};
}

// Fiduccia-Mattheyses passes on a valid separator (see the header). The
// gain of moving v to side A (B) is its weight less that of its neighbours
// on side B (A); both are kept for every vertex and follow each change of a
// label.
void refine(const WeightedGraph& g, Labels& label) {
    const std::size_t n = g.size();
    std::size_t w[3] = {0, 0, 0};
    for (std::size_t v = 0; v < n; ++v) w[label[v]] += g.vw[v];
    std::vector<std::int64_t> gains[2];
    gains[kSideA].resize(n);
    gains[kSideB].resize(n);
    for (std::size_t v = 0; v < n; ++v) {
        std::int64_t to_a = static_cast<std::int64_t>(g.vw[v]), to_b = to_a;
        for (std::size_t e = g.ptr[v]; e < g.ptr[v + 1]; ++e) {
            const unsigned char l = label[g.adj[e]];
            if (l == kSideB) to_a -= static_cast<std::int64_t>(g.vw[g.adj[e]]);
            else if (l == kSideA) to_b -= static_cast<std::int64_t>(g.vw[g.adj[e]]);
        }
        gains[kSideA][v] = to_a;
        gains[kSideB][v] = to_b;
    }
    // u's label becomes `to`: its neighbours' gains follow.
    auto relabel = [&](std::size_t u, unsigned char to) {
        const unsigned char from = label[u];
        label[u] = to;
        const std::int64_t x = static_cast<std::int64_t>(g.vw[u]);
        const std::int64_t da = (from == kSideB ? x : 0) - (to == kSideB ? x : 0);
        const std::int64_t db = (from == kSideA ? x : 0) - (to == kSideA ? x : 0);
        if (da == 0 && db == 0) return;
        for (std::size_t e = g.ptr[u]; e < g.ptr[u + 1]; ++e) {
            gains[kSideA][g.adj[e]] += da;
            gains[kSideB][g.adj[e]] += db;
        }
    };
    std::vector<std::size_t> locked(n, 0);
    std::size_t pass_stamp = 0;
    // Largest gain first, then the lower vertex, then side A.
    using Entry = std::tuple<std::int64_t, std::size_t, unsigned char>;
    auto later = [](const Entry& a, const Entry& b) {
        if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) < std::get<0>(b);
        if (std::get<1>(a) != std::get<1>(b)) return std::get<1>(a) > std::get<1>(b);
        return std::get<2>(a) > std::get<2>(b);
    };
    std::vector<std::pair<std::size_t, unsigned char>> log;
    std::vector<Entry> store;
    const std::size_t patience = std::max<std::size_t>(50, n / 200);
    for (int pass = 0; pass < kFmPasses; ++pass) {
        ++pass_stamp;
        store.clear();
        std::priority_queue<Entry, std::vector<Entry>, decltype(later)> heap(later, std::move(store));
        for (std::size_t v = 0; v < n; ++v)
            if (label[v] == kSeparator) {
                heap.push({gains[kSideA][v], v, kSideA});
                heap.push({gains[kSideB][v], v, kSideB});
            }
        log.clear();
        const auto start_key = state_key(w);
        auto best_key = start_key;
        std::size_t best_len = 0, since_best = 0;
        std::size_t best_w[3] = {w[0], w[1], w[2]};
        while (!heap.empty() && since_best < patience) {
            const auto [gv, v, side] = heap.top();
            heap.pop();
            if (label[v] != kSeparator || locked[v] == pass_stamp) continue;
            const std::int64_t actual = gains[side][v];
            if (actual != gv) {
                heap.push({actual, v, side});
                continue;
            }
            const unsigned char other = side == kSideA ? kSideB : kSideA;
            const std::size_t pulled = static_cast<std::size_t>(static_cast<std::int64_t>(g.vw[v]) - actual);
            const std::size_t ns = w[side] + g.vw[v], no = w[other] - pulled;
            const bool was_balanced = balanced(w[kSideA], w[kSideB]);
            if (!balanced(ns, no) && (was_balanced || imbalance(ns, no) >= imbalance(w[side], w[other]))) continue;
            log.push_back({v, kSeparator});
            relabel(v, side);
            locked[v] = pass_stamp;
            w[kSeparator] -= g.vw[v];
            w[side] = ns;
            const std::size_t first_pulled = log.size();
            for (std::size_t e = g.ptr[v]; e < g.ptr[v + 1]; ++e) {
                const std::size_t u = g.adj[e];
                if (label[u] != other) continue;
                log.push_back({u, other});
                relabel(u, kSeparator);
                w[kSeparator] += g.vw[u];
            }
            w[other] = no;
            // Pulled vertices may move now; their separator neighbours gained towards `side`.
            for (std::size_t i = first_pulled; i < log.size(); ++i) {
                const std::size_t u = log[i].first;
                heap.push({gains[kSideA][u], u, kSideA});
                heap.push({gains[kSideB][u], u, kSideB});
                for (std::size_t f = g.ptr[u]; f < g.ptr[u + 1]; ++f) {
                    const std::size_t x = g.adj[f];
                    if (label[x] == kSeparator && x != v && locked[x] != pass_stamp)
                        heap.push({gains[side][x], x, side});
                }
            }
            const auto key = state_key(w);
            if (key < best_key) {
                best_key = key;
                best_len = log.size();
                std::copy(w, w + 3, best_w);
                since_best = 0;
            } else {
                ++since_best;
            }
        }
        for (std::size_t i = log.size(); i-- > best_len;) relabel(log[i].first, log[i].second);
        std::copy(best_w, best_w + 3, w);
        if (!(best_key < start_key)) break;
    }
}

}  // namespace

std::vector<unsigned char> multilevel_separator(const WeightedGraph& g) {
    std::vector<WeightedGraph> graphs;
    std::vector<std::vector<std::size_t>> maps;
    const std::size_t max_vw = std::max<std::size_t>(1, 3 * total_weight(g) / (2 * kCoarsest));
    const WeightedGraph* cur = &g;
    graphs.reserve(64);
    while (cur->size() > kCoarsest) {
        qor::poll_interrupt();
        std::vector<std::size_t> cmap;
        WeightedGraph c = coarsen(*cur, max_vw, cmap);
        if (10 * c.size() > 9 * cur->size()) break;  // no longer shrinking
        maps.push_back(std::move(cmap));
        graphs.push_back(std::move(c));
        cur = &graphs.back();
    }

    // First separators on the coarsest graph, from spread roots.
    const std::size_t nc = cur->size();
    Labels best;
    std::tuple<int, std::size_t, std::size_t> best_key{2, 0, 0};
    for (std::size_t t = 0; t < std::min(kInitialRoots, nc); ++t) {
        Labels label = level_separator(*cur, t * nc / kInitialRoots);
        refine(*cur, label);
        std::size_t w[3] = {0, 0, 0};
        for (std::size_t v = 0; v < nc; ++v) w[label[v]] += cur->vw[v];
        const auto key = state_key(w);
        if (best.empty() || key < best_key) {
            best_key = key;
            best = std::move(label);
        }
    }

    // Projection and refinement on the way up.
    for (std::size_t lv = graphs.size(); lv-- > 0;) {
        qor::poll_interrupt();
        const WeightedGraph& fine = lv == 0 ? g : graphs[lv - 1];
        const std::vector<std::size_t>& cmap = maps[lv];
        Labels up(fine.size());
        for (std::size_t v = 0; v < fine.size(); ++v) up[v] = best[cmap[v]];
        refine(fine, up);
        best = std::move(up);
    }
    return best;
}

}  // namespace qor_linalg::sparse_chol

#include "sparse_chol/separator.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <system_error>
#include <thread>
#include <functional>
#include <cstdint>
#include <limits>
#include <queue>
#include <tuple>
#include <type_traits>
#include <iterator>
#include <utility>

#include "qor_linalg/interrupt.hpp"
#include "qor_linalg/par.hpp"
#include "qor_linalg/tuning.hpp"
#include "qor_linalg/sparse_chol/nested_dissection.hpp"

namespace qor_linalg::sparse_chol {

namespace {

constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
constexpr std::size_t kCoarsest = 120;
constexpr int kFmPasses = 2;
constexpr int kSweeps = 8;
// Fiduccia-Mattheyses passes on the cut edge weight per level: a second
// one took a twelfth of the ordering and seldom lowered the fill, but on
// the coarse graphs of kSecondPassFrom vertices and more (the first splits
// of large parts) it did: without it the 300k elasticity block's factor grew
// by a sixth. On the part's own graph one pass did as well (the vertex
// passes follow; the factors of grids, elasticity blocks and tet10 plates
// within 0.3 %) and the second was a serial stretch of the first splits.
constexpr std::size_t kEdgePasses = 1, kEdgePassesLarge = 2;
constexpr std::size_t kSecondPassFrom = 20000;
// Moves without a better state before a pass gives up: at least these, and
// a share of the graph's vertices. On the many small parts the least
// patience of the vertex passes was most of their moves (30 from 50: the
// same fill on grids, elasticity blocks and tet10 plates); the edge passes
// need theirs to bring a cut of a box to its middle.
constexpr std::size_t kEdgePatience = 64, kEdgePatiencePer = 100;
constexpr std::size_t kVertexPatience = 30, kVertexPatiencePer = 200;
// Side caps of the bisections, percent of the total weight, one per try.
constexpr std::size_t kCaps[] = {58, 55};
// Bisections of the coarsest graph, from spread roots; graphs of fewer than
// kFewRootsBelow vertices take kFewRoots (their cuts weigh little in the
// fill, and those bisections were most of their time).
constexpr std::size_t kInitialRoots = 4;
constexpr std::size_t kFewRoots = 2;
constexpr std::size_t kFewRootsBelow = 1000;
// Coarsest bisections taken up to g per cap when tries > 1 (kCaps' order):
// the 58 % cap's best alone. With its others the order was the same on
// tet10 plates of cells 0.045, 0.07, 0.09 and 0.12 and on hex8 blocks of 12
// to 46 cells a side (0.1 % fewer flops at 0.06), and they took a third of
// the candidates' work on the heaviest parts of a 0.09 plate.
constexpr std::size_t kTopCandidates[] = {1, 4};
static_assert(std::size(kTopCandidates) == std::size(kCaps));

// Graphs from this many vertices have their candidates refined on workers.
constexpr std::size_t kParallelClimb = 2000;
// Passes over every vertex (degrees, projections, gains) run in ranges on
// the threads given from this many vertices.
constexpr std::size_t kParallelPass = 16384;

using Labels = std::vector<unsigned char>;


// The weight of edge e (ew empty: 1).
inline std::int64_t edge_weight(const WeightedGraph& g, std::size_t e) {
    return g.ew.empty() ? 1 : std::int64_t(g.ew[e]);
}

std::size_t total_weight(const WeightedGraph& g) {
    std::size_t t = 0;
    for (std::size_t w : g.vw) t += w;
    return t;
}

// The ranges over_ranges cuts 0..n into.
std::vector<par::Range> pass_ranges(std::size_t n, unsigned threads) {
    if (threads < 2 || n < kParallelPass) return {{0, n}};
    return par::ranges(n, threads);
}

// body(j, first, last) for each range j of pass_ranges(n, threads), on
// deal()'s threads; each range writes its own items.
template <class F>
void over_ranges(std::size_t n, unsigned threads, F&& body) {
    const std::vector<par::Range> rs = pass_ranges(n, threads);
    deal(rs.size(), threads, [&](std::size_t j) { body(j, rs[j].first, rs[j].second); });
}

}  // namespace

namespace {
thread_local const LoopLender* t_lender = nullptr;
}  // namespace

LendingScope::LendingScope(const LoopLender* lender) : saved_(t_lender) { t_lender = lender; }

LendingScope::~LendingScope() { t_lender = saved_; }

void deal(std::size_t k, unsigned threads, const std::function<void(std::size_t)>& body) {
    const std::size_t t = std::min<std::size_t>(threads, k);
    if (t <= 1) {
        for (std::size_t j = 0; j < k; ++j) body(j);
        return;
    }
    if (t_lender != nullptr) {
        (*t_lender)(k, unsigned(t), body);
        return;
    }
    std::atomic<std::size_t> next{0};
    par::run_parts(t, [&](std::size_t) {
        for (std::size_t j = next.fetch_add(1, std::memory_order_relaxed); j < k;
             j = next.fetch_add(1, std::memory_order_relaxed))
            body(j);
    }, "a scoped thread panicked");
}

void beside(const std::function<void()>& main, const std::function<void()>& other) {
    if (t_lender != nullptr) {
        (*t_lender)(2, 2, [&](std::size_t j) { (j == 0 ? other : main)(); });
        return;
    }
    std::exception_ptr error;
    std::thread helper;
    try {
        helper = std::thread([&] {
            try {
                other();
            } catch (...) {
                error = std::current_exception();
            }
        });
    } catch (const std::system_error&) {
        other();
        main();
        return;
    }
    try {
        main();
    } catch (...) {
        helper.join();
        throw;
    }
    helper.join();
    if (error) std::rethrow_exception(error);
}

// Heavy-edge matching; cmap[v] is v's coarse vertex.
WeightedGraph coarsen(const WeightedGraph& g, std::size_t max_vw, std::vector<GraphIndex>& cmap) {
    return coarsen(g, max_vw, cmap, 1);
}

namespace {

// The lists of a WeightedGraph for coarsen_graph (ew empty: unit weights).
struct GraphLists {
    const WeightedGraph& g;
    std::size_t bound(std::size_t v) const { return g.ptr[v + 1] - g.ptr[v]; }
    template <class F>
    void each(std::size_t v, F&& f) const {
        if (g.ew.empty())
            for (std::size_t e = g.ptr[v]; e < g.ptr[v + 1]; ++e) f(g.adj[e], std::size_t{1});
        else
            for (std::size_t e = g.ptr[v]; e < g.ptr[v + 1]; ++e) f(g.adj[e], g.ew[e]);
    }
};

}  // namespace

WeightedGraph coarsen(const WeightedGraph& g, std::size_t max_vw, std::vector<GraphIndex>& cmap, unsigned workers) {
    return coarsen_graph(g.vw, GraphLists{g}, g.adj.size(), max_vw, cmap, workers);
}

namespace {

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

bool balanced(std::size_t a, std::size_t b) { return 5 * std::max(a, b) <= 3 * (a + b); }

std::size_t imbalance(std::size_t a, std::size_t b) { return a > b ? a - b : b - a; }

// Max-heap of vertices by key (largest key, then the lower vertex), with
// the position of each member for updates and removals. An item packs the
// key and the vertex into one number of that order: 64 bits where every key
// and vertex fits in 32 (Wide false; half the bytes moved by each sift),
// else 128.
template <bool Wide>
class GainHeap {
public:
    // Its table's pages mapped on `threads` threads where large.
    GainHeap(std::size_t n, unsigned threads) {
        dealt_array(pos_, n, threads);
        std::fill(pos_.begin(), pos_.end(), kAbsent);
    }
    bool empty() const { return items_.empty(); }
    std::size_t top() const { return vertex(items_.front()); }
    void clear() {
        for (Item it : items_) pos_[vertex(it)] = kAbsent;
        items_.clear();
    }
    void set(std::size_t v, std::int64_t key) {
        const Item it = item(v, key);
        if (pos_[v] == kAbsent) {
            pos_[v] = GraphIndex(items_.size());
            items_.push_back(it);
            up(pos_[v], it);
        } else {
            const std::size_t i = pos_[v];
            const Item old = items_[i];
            if (it > old) up(i, it);
            else down(i, it);
        }
    }
    // v, not a member, joins unordered; order() then makes the heap (the
    // members decide the top, not the way they were added).
    void append(std::size_t v, std::int64_t key) {
        pos_[v] = GraphIndex(items_.size());
        items_.push_back(item(v, key));
    }
    void order() {
        for (std::size_t i = items_.size() / 2; i-- > 0;) down(i, items_[i]);
    }
    void erase(std::size_t v) {
        const std::size_t i = pos_[v];
        if (i == kAbsent) return;
        pos_[v] = kAbsent;
        const Item last = items_.back();
        items_.pop_back();
        if (vertex(last) == v) return;
        if (i > 0 && last > items_[(i - 1) / 2]) up(i, last);
        else down(i, last);
    }

private:
    // Positions are below the vertex count, so below kMaxGraphVertices.
    static constexpr GraphIndex kAbsent = std::numeric_limits<GraphIndex>::max();
    using Half = std::conditional_t<Wide, std::uint64_t, std::uint32_t>;
    using Item = std::conditional_t<Wide, unsigned __int128, std::uint64_t>;
    static constexpr int kBits = 8 * sizeof(Half);
    static constexpr Half kSign = Half{1} << (kBits - 1);
    static constexpr Half kTop = ~Half{0};
    static Item item(std::size_t v, std::int64_t key) {
        return (Item(Half(key) ^ kSign) << kBits) | Item(kTop - Half(v));
    }
    static std::size_t vertex(Item it) { return std::size_t(Half(kTop - Half(it))); }
    // Puts `it` at hole i and sifts it up.
    void up(std::size_t i, Item it) {
        while (i > 0) {
            const std::size_t p = (i - 1) / 2;
            if (!(it > items_[p])) break;
            items_[i] = items_[p];
            pos_[vertex(items_[i])] = GraphIndex(i);
            i = p;
        }
        items_[i] = it;
        pos_[vertex(it)] = GraphIndex(i);
    }
    void down(std::size_t i, Item it) {
        const std::size_t n = items_.size();
        for (;;) {
            std::size_t c = 2 * i + 1;
            if (c >= n) break;
            if (c + 1 < n && items_[c + 1] > items_[c]) ++c;
            if (!(items_[c] > it)) break;
            items_[i] = items_[c];
            pos_[vertex(items_[i])] = GraphIndex(i);
            i = c;
        }
        items_[i] = it;
        pos_[vertex(it)] = GraphIndex(i);
    }
    std::vector<GraphIndex> pos_;
    std::vector<Item> items_;
};

// Keys of at most this size take the narrow heap items.
constexpr std::int64_t kNarrowKey = std::numeric_limits<std::int32_t>::max();

// Cut edge weight of a bisection.
std::int64_t cut_weight(const WeightedGraph& g, const std::vector<unsigned char>& side) {
    std::int64_t cut = 0;
    for (std::size_t v = 0; v < g.size(); ++v)
        for (std::size_t e = g.ptr[v]; e < g.ptr[v + 1]; ++e)
            if (side[g.adj[e]] != side[v]) cut += edge_weight(g, e);
    return cut / 2;
}

// Fiduccia-Mattheyses passes on the cut edge weight of a bisection, on the
// boundary vertices only: the move of largest gain first (ties to the lower
// vertex), each vertex once per pass, a side above cap only moving towards
// balance; a pass stops after a run of moves without a better state and is
// rolled back to its best (within the cap, then the smaller cut, then the
// better balance).
//
// A bisection projected from a coarser graph may come with `hint`: the
// weighted degrees of g and, for each vertex, whether its coarse vertex had
// a neighbour on the other side; one that had not has none either (its
// neighbours belong to that coarse vertex or to its neighbours), so its
// edges are not read. `boundary`, when given, receives whether each vertex
// of the result has a neighbour on the other side (the next finer level's
// hint).
struct ProjectionHint {
    const std::vector<std::int64_t>& degree;
    const std::vector<unsigned char>& maybe_boundary;
};

// Unit: every edge weighs 1 (g.ew empty), the weights not read.
template <bool Unit>
void edge_refine_with(const WeightedGraph& g, std::vector<unsigned char>& side, std::size_t cap,
                      const ProjectionHint* hint, std::vector<unsigned char>* boundary, bool finest,
                      unsigned threads) {
    const auto edge_weight = [&g](std::size_t e) -> std::int64_t {
        if constexpr (Unit) return 1;
        else return std::int64_t(g.ew[e]);
    };
    const std::size_t n = g.size();
    // gain = external less internal edge weight; ext = external alone.
    // The cut is half the external weights' sum (each cut edge seen from both ends).
    std::vector<std::int64_t> gain, ext;
    dealt_array(gain, n, threads);
    dealt_array(ext, n, threads);
    // Side weights and the external weight per range, added in range order.
    struct Sums {
        std::size_t w[2] = {0, 0};
        std::int64_t out = 0;
        std::int64_t degree = 0;  // the largest weighted degree (bounds every gain)
    };
    std::vector<Sums> sums(pass_ranges(n, threads).size());
    over_ranges(n, threads, [&](std::size_t j, std::size_t first, std::size_t last) {
        Sums& sm = sums[j];
        for (std::size_t v = first; v < last; ++v) {
            sm.w[side[v]] += g.vw[v];
            if (hint != nullptr && !hint->maybe_boundary[v]) {
                gain[v] = -hint->degree[v];
                ext[v] = 0;
                sm.degree = std::max(sm.degree, hint->degree[v]);
                continue;
            }
            const unsigned char sv = side[v];
            std::int64_t all = 0, out = 0;
            for (std::size_t e = g.ptr[v]; e < g.ptr[v + 1]; ++e) {
                const std::int64_t x = edge_weight(e);
                all += x;
                out += side[g.adj[e]] != sv ? x : 0;
            }
            gain[v] = 2 * out - all;
            ext[v] = out;
            sm.out += out;
            sm.degree = std::max(sm.degree, all);
        }
    });
    std::size_t w[2] = {0, 0};
    std::int64_t cut = 0, degree = 0;
    for (const Sums& sm : sums) {
        w[0] += sm.w[0];
        w[1] += sm.w[1];
        cut += sm.out;
        degree = std::max(degree, sm.degree);
    }
    cut /= 2;
    auto flip = [&](std::size_t v) {
        const unsigned char from = side[v], to = from ^ 1;
        side[v] = to;
        w[from] -= g.vw[v];
        w[to] += g.vw[v];
        cut -= gain[v];
        gain[v] = -gain[v];
        ext[v] = 0;
        for (std::size_t e = g.ptr[v]; e < g.ptr[v + 1]; ++e) {
            const std::size_t u = g.adj[e];
            const std::int64_t x = edge_weight(e);
            if (side[u] == to) {
                gain[u] -= 2 * x;
                ext[u] -= x;
            } else {
                gain[u] += 2 * x;
                ext[u] += x;
                ext[v] += x;
            }
        }
    };
    auto key = [&]() { return std::make_tuple(std::max(w[0], w[1]) <= cap ? 0 : 1, cut, imbalance(w[0], w[1])); };
    std::vector<unsigned char> locked;  // the pass (1 or 2) that moved the vertex
    static_assert(kEdgePassesLarge < 256);
    dealt_array(locked, n, threads);
    std::vector<std::size_t> log;
    const std::size_t patience = std::max(kEdgePatience, n / kEdgePatiencePer);
    const std::size_t passes = n >= kSecondPassFrom && !finest ? kEdgePassesLarge : kEdgePasses;
    // A gain lies within the weighted degree of its vertex.
    auto run = [&](auto& heap) {
        for (std::size_t pass = 1; pass <= passes; ++pass) {
            heap.clear();
            for (std::size_t v = 0; v < n; ++v)
                if (ext[v] > 0) heap.append(v, gain[v]);
            heap.order();
            log.clear();
            const auto start = key();
            auto best = start;
            std::size_t best_len = 0, since = 0;
            while (!heap.empty() && since < patience) {
                const std::size_t v = heap.top();
                heap.erase(v);
                const unsigned char from = side[v], to = from ^ 1;
                const std::size_t nt = w[to] + g.vw[v], nf = w[from] - g.vw[v];
                if (std::max(nt, nf) > cap && imbalance(nt, nf) >= imbalance(w[to], w[from])) continue;
                flip(v);
                locked[v] = pass;
                for (std::size_t e = g.ptr[v]; e < g.ptr[v + 1]; ++e) {
                    const std::size_t u = g.adj[e];
                    if (locked[u] == pass) continue;
                    if (ext[u] > 0) heap.set(u, gain[u]);
                    else heap.erase(u);
                }
                log.push_back(v);
                const auto now = key();
                if (now < best) {
                    best = now;
                    best_len = log.size();
                    since = 0;
                } else {
                    ++since;
                }
            }
            for (std::size_t i = log.size(); i-- > best_len;) flip(log[i]);
            if (!(best < start)) break;
        }
    };
    if (degree <= kNarrowKey) {
        GainHeap<false> heap(n, threads);
        run(heap);
    } else {
        GainHeap<true> heap(n, threads);
        run(heap);
    }
    if (boundary != nullptr) {
        boundary->resize(n);
        over_ranges(n, threads, [&](std::size_t, std::size_t first, std::size_t last) {
            for (std::size_t v = first; v < last; ++v) (*boundary)[v] = ext[v] > 0;
        });
    }
}

// finest: g is the separator's own graph (one pass at any size); threads
// map the pages of the large tables.
void edge_refine(const WeightedGraph& g, std::vector<unsigned char>& side, std::size_t cap,
                 const ProjectionHint* hint = nullptr, std::vector<unsigned char>* boundary = nullptr,
                 bool finest = false, unsigned threads = 1) {
    if (g.ew.empty())
        edge_refine_with<true>(g, side, cap, hint, boundary, finest, threads);
    else
        edge_refine_with<false>(g, side, cap, hint, boundary, finest, threads);
}

// Weighted degree of each vertex (threads map the table's pages).
std::vector<std::int64_t> weighted_degrees(const WeightedGraph& g, unsigned threads) {
    std::vector<std::int64_t> d;
    dealt_array(d, g.size(), threads);
    over_ranges(g.size(), threads, [&](std::size_t, std::size_t first, std::size_t last) {
        if (g.ew.empty()) {
            for (std::size_t v = first; v < last; ++v) d[v] = std::int64_t(g.ptr[v + 1] - g.ptr[v]);
            return;
        }
        for (std::size_t v = first; v < last; ++v) {
            std::int64_t sum = 0;
            for (std::size_t e = g.ptr[v]; e < g.ptr[v + 1]; ++e) sum += std::int64_t(g.ew[e]);
            d[v] = sum;
        }
    });
    return d;
}

// Whether each vertex has a neighbour on the other side.
std::vector<unsigned char> boundary_of(const WeightedGraph& g, const std::vector<unsigned char>& side) {
    std::vector<unsigned char> b(g.size(), 0);
    for (std::size_t v = 0; v < g.size(); ++v)
        for (std::size_t e = g.ptr[v]; e < g.ptr[v + 1] && !b[v]; ++e) b[v] = side[g.adj[e]] != side[v];
    return b;
}

// Edge bisection of the coarsest graph: breadth-first growth from root
// until half the weight, then refined (edge_refine).
std::vector<unsigned char> edge_bisection(const WeightedGraph& g, std::size_t root, std::size_t cap) {
    const std::size_t total = total_weight(g);
    std::vector<unsigned char> side(g.size(), 1);
    std::vector<std::size_t> level;
    std::size_t w0 = 0;
    for (std::size_t v : levels_from(g, root, level)) {
        if (2 * (w0 + g.vw[v]) > total + g.vw[v]) break;
        side[v] = 0;
        w0 += g.vw[v];
    }
    edge_refine(g, side, cap);
    return side;
}

// Whether two bisections are the same up to a swap of the sides.
bool same_bisection(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
    const unsigned char swap = a[0] ^ b[0];
    return std::equal(a.begin(), a.end(), b.begin(), [swap](unsigned char x, unsigned char y) { return x == (y ^ swap); });
}

// The vertex separator of an edge bisection: a minimum vertex cover of its
// cut edges.
// boundary (empty: found here) tells the vertices with a neighbour across.
// threads map the pages of its table.
Labels cover_separator(const WeightedGraph& g, const std::vector<unsigned char>& side,
                       const std::vector<unsigned char>& boundary, unsigned threads) {
    const std::size_t n = g.size();
    std::vector<std::size_t> us, vpos, vs;
    dealt_array(vpos, n, threads);
    std::fill(vpos.begin(), vpos.end(), none);
    for (std::size_t v = 0; v < n; ++v) {
        bool cut = false;
        if (!boundary.empty())
            cut = boundary[v] != 0;
        else
            for (std::size_t e = g.ptr[v]; e < g.ptr[v + 1] && !cut; ++e) cut = side[g.adj[e]] != side[v];
        if (!cut) continue;
        if (side[v] == 0) {
            us.push_back(v);
        } else {
            vpos[v] = vs.size();
            vs.push_back(v);
        }
    }
    std::vector<std::vector<std::size_t>> nbrs(us.size());
    for (std::size_t i = 0; i < us.size(); ++i)
        for (std::size_t e = g.ptr[us[i]]; e < g.ptr[us[i] + 1]; ++e)
            if (vpos[g.adj[e]] != none) nbrs[i].push_back(vpos[g.adj[e]]);
    const VertexCover cover = min_vertex_cover(vs.size(), nbrs);
    Labels label(n);
    for (std::size_t v = 0; v < n; ++v) label[v] = side[v] == 0 ? kSideA : kSideB;
    for (std::size_t i : cover.u) label[us[i]] = kSeparator;
    for (std::size_t i : cover.v) label[vs[i]] = kSeparator;
    return label;
}

// The order of two states: balanced first, then a lighter separator, then balance.
std::tuple<int, std::size_t, std::size_t> state_key(const std::size_t w[3]) {
    return {balanced(w[kSideA], w[kSideB]) ? 0 : 1, w[kSeparator], imbalance(w[kSideA], w[kSideB])};
}

// A max-heap of separator moves (gain, vertex, side), each packed into one
// key whose order is theirs: the largest gain, then the lower vertex, then
// side A; 64 bits where gains fit in 32 and vertices in 31 (Wide false),
// else 128. Copies of a move may wait in it; the caller skips stale ones.
template <bool Wide>
class MoveQueue {
public:
    using Half = std::conditional_t<Wide, std::uint64_t, std::uint32_t>;
    using Key = std::conditional_t<Wide, unsigned __int128, std::uint64_t>;
    struct Move {
        std::int64_t gain;
        std::size_t v;
        unsigned char side;
    };
    bool empty() const { return keys_.empty(); }
    void clear() { keys_.clear(); }
    void push(const Move& m) {
        append(m);
        std::push_heap(keys_.begin(), keys_.end());
    }
    // m joins unordered; order() then makes the heap.
    void append(const Move& m) {
        const Half high = Half(m.gain) ^ kSign;
        const Half low = Half((kTop - Half(m.v)) << 1) | Half(m.side == kSideA);
        keys_.push_back((Key(high) << kBits) | low);
    }
    void order() { std::make_heap(keys_.begin(), keys_.end()); }
    Move pop() {
        std::pop_heap(keys_.begin(), keys_.end());
        const Key k = keys_.back();
        keys_.pop_back();
        const Half high = Half(k >> kBits), low = Half(k);
        return {std::int64_t(std::make_signed_t<Half>(high ^ kSign)), std::size_t(kTop - Half(low >> 1)),
                (low & 1) != 0 ? kSideA : kSideB};
    }

private:
    static constexpr int kBits = 8 * sizeof(Half);
    static constexpr Half kSign = Half{1} << (kBits - 1);
    static constexpr Half kTop = kSign - 1;  // vertices stay below it
    std::vector<Key> keys_;
};

// Fiduccia-Mattheyses passes on a valid separator (see the header). The
// gain of moving v to side A (B) is its weight less that of its neighbours
// on side B (A). Only separator vertices move, so only theirs are kept: taken
// afresh when a vertex joins the separator, then following each change of a
// neighbour's label.
void refine(const WeightedGraph& g, Labels& label, unsigned threads) {
    const std::size_t n = g.size();
    std::vector<std::int64_t> gains[2];
    dealt_array(gains[kSideA], n, threads);
    dealt_array(gains[kSideB], n, threads);
    auto count_gains = [&](std::size_t v) {
        std::int64_t to_a = static_cast<std::int64_t>(g.vw[v]), to_b = to_a;
        for (std::size_t e = g.ptr[v]; e < g.ptr[v + 1]; ++e) {
            const unsigned char l = label[g.adj[e]];
            if (l == kSideB) to_a -= static_cast<std::int64_t>(g.vw[g.adj[e]]);
            else if (l == kSideA) to_b -= static_cast<std::int64_t>(g.vw[g.adj[e]]);
        }
        gains[kSideA][v] = to_a;
        gains[kSideB][v] = to_b;
    };
    // The label weights per range, added in range order.
    std::vector<std::array<std::size_t, 3>> range_w(pass_ranges(n, threads).size(), {0, 0, 0});
    over_ranges(n, threads, [&](std::size_t j, std::size_t first, std::size_t last) {
        for (std::size_t v = first; v < last; ++v) {
            range_w[j][label[v]] += g.vw[v];
            if (label[v] == kSeparator) count_gains(v);
        }
    });
    std::size_t w[3] = {0, 0, 0};
    for (const auto& rw : range_w)
        for (int k = 0; k < 3; ++k) w[k] += rw[k];
    // u's label becomes `to`: its separator neighbours' gains follow.
    auto relabel = [&](std::size_t u, unsigned char to) {
        const unsigned char from = label[u];
        label[u] = to;
        if (to == kSeparator) count_gains(u);
        const std::int64_t x = static_cast<std::int64_t>(g.vw[u]);
        const std::int64_t da = (from == kSideB ? x : 0) - (to == kSideB ? x : 0);
        const std::int64_t db = (from == kSideA ? x : 0) - (to == kSideA ? x : 0);
        if (da == 0 && db == 0) return;
        for (std::size_t e = g.ptr[u]; e < g.ptr[u + 1]; ++e) {
            const std::size_t z = g.adj[e];
            if (label[z] != kSeparator) continue;
            gains[kSideA][z] += da;
            gains[kSideB][z] += db;
        }
    };
    // locked: the pass that moved a vertex (at most kFmPasses + 1 + kSweeps
    // passes); queued: the move that last queued it.
    static_assert(kFmPasses + 1 + kSweeps < 256);
    std::vector<unsigned char> locked;
    std::vector<std::size_t> queued;
    dealt_array(locked, n, threads);
    dealt_array(queued, n, threads);
    std::size_t pass_stamp = 0;
    std::size_t move_stamp = 0;
    std::vector<std::pair<std::size_t, unsigned char>> log;
    const std::size_t patience = std::max(kVertexPatience, n / kVertexPatiencePer);
    // Passes of moves to both sides, then sweeps: moves to the lighter side
    // alone, with patience for a whole separator, which shift a separator of
    // the same weight towards balance.
    // Moves waiting, largest gain first, then the lower vertex, then side A;
    // a gain lies within the total weight.
    auto run = [&](auto& heap) {
        int passes = 0, sweeps = 0;
        for (;;) {
            ++pass_stamp;
            const bool sweep = passes == kFmPasses;
            const unsigned char only = !sweep ? kSeparator : w[kSideA] < w[kSideB] ? kSideA : kSideB;
            std::size_t limit = patience;
            heap.clear();
            for (std::size_t v = 0; v < n; ++v)
                if (label[v] == kSeparator) {
                    if (only != kSideB) heap.append({gains[kSideA][v], v, kSideA});
                    if (only != kSideA) heap.append({gains[kSideB][v], v, kSideB});
                    limit += sweep;
                }
            heap.order();
            log.clear();
            const auto start_key = state_key(w);
            auto best_key = start_key;
            std::size_t best_len = 0, since_best = 0;
            std::size_t best_w[3] = {w[0], w[1], w[2]};
            while (!heap.empty() && since_best < limit) {
                const auto [gv, v, side] = heap.pop();
                if (label[v] != kSeparator || locked[v] == pass_stamp || (only != kSeparator && side != only)) continue;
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
                // Pulled vertices may move now (those moved before in this pass not:
                // their entries would only be skipped); their separator neighbours
                // gained towards `side`. The gains are final here, so each vertex goes
                // in once a move (an entry more of the same key would change no pop).
                ++move_stamp;
                for (std::size_t i = first_pulled; i < log.size(); ++i) queued[log[i].first] = move_stamp;
                for (std::size_t i = first_pulled; i < log.size(); ++i) {
                    const std::size_t u = log[i].first;
                    if (locked[u] != pass_stamp) {
                        if (only != kSideB) heap.push({gains[kSideA][u], u, kSideA});
                        if (only != kSideA) heap.push({gains[kSideB][u], u, kSideB});
                    }
                    for (std::size_t f = g.ptr[u]; f < g.ptr[u + 1]; ++f) {
                        const std::size_t x = g.adj[f];
                        if (label[x] == kSeparator && x != v && locked[x] != pass_stamp && queued[x] != move_stamp) {
                            queued[x] = move_stamp;
                            heap.push({gains[side][x], x, side});
                        }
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
            const bool better = best_key < start_key;
            if (!sweep) {
                passes = better ? passes + 1 : kFmPasses;
            } else if (!better || ++sweeps == kSweeps) {
                break;
            }
            // A shift changes the imbalance by about twice the separator.
            if (passes == kFmPasses && imbalance(w[kSideA], w[kSideB]) <= w[kSeparator]) break;
        }
    };
    if (w[kSideA] + w[kSideB] + w[kSeparator] <= std::size_t(kNarrowKey) && n <= std::size_t(kNarrowKey)) {
        MoveQueue<false> heap;
        run(heap);
    } else {
        MoveQueue<true> heap;
        run(heap);
    }
}

}  // namespace

void refine_separator(const WeightedGraph& g, std::vector<unsigned char>& label, unsigned threads) {
    refine(g, label, threads);
}

std::vector<unsigned char> multilevel_separator(const WeightedGraph& g, std::size_t tries, unsigned workers,
                                                bool rough, const std::atomic<bool>* stop,
                                                const std::atomic<bool>* cancel) {
    auto stopped = [stop, cancel] {
        return (stop != nullptr && stop->load(std::memory_order_relaxed)) ||
               (cancel != nullptr && cancel->load(std::memory_order_relaxed));
    };
    std::vector<WeightedGraph> graphs;
    std::vector<std::vector<GraphIndex>> maps;
    const std::size_t total = total_weight(g);
    const std::size_t max_vw = std::max<std::size_t>(1, 3 * total / (2 * kCoarsest));
    const WeightedGraph* cur = &g;
    graphs.reserve(64);
    while (cur->size() > kCoarsest) {
        qor::poll_interrupt();
        if (stopped()) return {};
        std::vector<GraphIndex> cmap;
        WeightedGraph c = coarsen(*cur, max_vw, cmap, workers);
        if (10 * c.size() > 9 * cur->size()) break;  // no longer shrinking
        maps.push_back(std::move(cmap));
        graphs.push_back(std::move(c));
        cur = &graphs.back();
    }
    const std::size_t nc = cur->size();

    // One candidate: a coarsest bisection taken up level by level. trail
    // holds its side after each level (when it is compared with the others).
    struct Candidate {
        std::size_t cap = 0;
        std::vector<unsigned char> side;
        std::vector<unsigned char> boundary;  // of side (boundary_of)
        std::vector<std::vector<unsigned char>> trail;
        bool compared = false;
        bool met = false;
        Labels label;
    };
    // Weighted degrees of the graphs finer than the coarsest (degrees[lv]:
    // level lv's, g's at 0).
    std::vector<std::vector<std::int64_t>> degrees(graphs.size());
    for (std::size_t lv = 0; lv < graphs.size(); ++lv)
        degrees[lv] = weighted_degrees(lv == 0 ? g : graphs[lv - 1], workers);
    // Candidate c's bisection projected to level lv's graph and refined there.
    auto step_up = [&](Candidate& c, std::size_t lv) {
        const WeightedGraph& fine = lv == 0 ? g : graphs[lv - 1];
        const std::vector<GraphIndex>& map = maps[lv];
        if (c.boundary.empty()) c.boundary = boundary_of(graphs[lv], c.side);
        std::vector<unsigned char> up(fine.size()), maybe(fine.size());
        over_ranges(fine.size(), workers, [&](std::size_t, std::size_t first, std::size_t last) {
            for (std::size_t v = first; v < last; ++v) {
                up[v] = c.side[map[v]];
                maybe[v] = c.boundary[map[v]];
            }
        });
        const ProjectionHint hint{degrees[lv], maybe};
        edge_refine(fine, up, c.cap, &hint, &c.boundary, lv == 0, workers);
        c.side = std::move(up);
    };
    auto climb = [&](Candidate& c, const std::vector<const Candidate*>& earlier, bool stop_when_met) {
        for (std::size_t lv = graphs.size(); lv-- > 0 && !(stop_when_met && c.met);) {
            qor::poll_interrupt();
            if (stopped()) return;
            step_up(c, lv);
            if (!c.compared) continue;
            const std::size_t step = graphs.size() - 1 - lv;
            for (const Candidate* o : earlier)
                if (!c.met) c.met = o->trail.size() > step && same_bisection(o->trail[step], c.side);
            c.trail.push_back(c.side);
        }
    };
    auto separate = [&](Candidate& c) {
        c.label = cover_separator(g, c.side, graphs.empty() ? std::vector<unsigned char>{} : c.boundary, workers);
        if (!rough) refine(g, c.label, workers);
    };

    if (stopped()) return {};
    tries = std::clamp<std::size_t>(tries, 1, std::size(kCaps));
    std::vector<std::vector<Candidate>> by_try(tries);
    for (std::size_t tr = 0; tr < tries; ++tr) {
        const std::size_t cap = std::max<std::size_t>(total * kCaps[tr] / 100, total / 2 + 1);
        // Edge bisections of the coarsest graph from spread roots; the distinct
        // ones (a side swap is the same) by cut, then balance.
        std::vector<std::pair<std::tuple<std::int64_t, std::size_t, std::size_t>, std::vector<unsigned char>>> cands;
        const std::size_t roots = rough ? 1 : g.size() < kFewRootsBelow ? kFewRoots : kInitialRoots;
        for (std::size_t t = 0; t < std::min(roots, nc); ++t) {
            if (stopped()) return {};
            std::vector<unsigned char> s1 = edge_bisection(*cur, t * nc / roots, cap);
            if (std::any_of(cands.begin(), cands.end(), [&](const auto& c) { return same_bisection(c.second, s1); }))
                continue;
            std::size_t w[2] = {0, 0};
            for (std::size_t v = 0; v < nc; ++v) w[s1[v]] += cur->vw[v];
            cands.emplace_back(std::make_tuple(cut_weight(*cur, s1), imbalance(w[0], w[1]), t), std::move(s1));
        }
        std::sort(cands.begin(), cands.end());
        // The best one goes up, with tries > 1 up to kTopCandidates of them; one
        // that meets an earlier one on the way (up to a side swap) stops there.
        const std::size_t ncand = std::min(cands.size(), tries > 1 ? kTopCandidates[tr] : 1);
        by_try[tr].resize(ncand);
        for (std::size_t ci = 0; ci < ncand; ++ci) {
            by_try[tr][ci].cap = cap;
            by_try[tr][ci].side = std::move(cands[ci].second);
            by_try[tr][ci].compared = ncand > 1;
        }
    }

    std::vector<Candidate*> all;
    for (auto& cs : by_try)
        for (Candidate& c : cs) all.push_back(&c);
    if (workers >= 2 && all.size() >= 2) {
        // The candidates climb level by level together, those still going
        // refined on the workers, then compared in the serial walk's order
        // (each with the earlier ones of its try at the same level): the
        // serial walk's candidates, each stopped where it met an earlier one.
        std::vector<Candidate*> going;
        for (std::size_t lv = graphs.size(); lv-- > 0;) {
            qor::poll_interrupt();
            if (stopped()) return {};
            going.clear();
            for (Candidate* c : all)
                if (!c->met) going.push_back(c);
            if (going.empty()) break;
            const WeightedGraph& fine = lv == 0 ? g : graphs[lv - 1];
            deal(going.size(), fine.size() >= kParallelClimb ? workers : 1,
                 [&](std::size_t j) { step_up(*going[j], lv); });
            const std::size_t step = graphs.size() - 1 - lv;
            for (auto& cs : by_try)
                for (std::size_t ci = 0; ci < cs.size(); ++ci) {
                    Candidate& c = cs[ci];
                    if (c.met || !c.compared) continue;
                    for (std::size_t cj = 0; cj < ci && !c.met; ++cj)
                        c.met = cs[cj].trail.size() > step && same_bisection(cs[cj].trail[step], c.side);
                    c.trail.push_back(c.side);
                }
        }
        if (stopped()) return {};
        std::vector<Candidate*> kept_ones;
        for (Candidate* c : all)
            if (!c->met) kept_ones.push_back(c);
        deal(kept_ones.size(), workers, [&](std::size_t i) { separate(*kept_ones[i]); });
    } else {
        for (auto& cs : by_try)
            for (std::size_t ci = 0; ci < cs.size(); ++ci) {
                std::vector<const Candidate*> earlier;
                for (std::size_t cj = 0; cj < ci; ++cj) earlier.push_back(&cs[cj]);
                climb(cs[ci], earlier, true);
                if (stopped()) return {};
                if (!cs[ci].met) separate(cs[ci]);
            }
    }

    // The lighter separator per product of the side weights, in try and candidate order.
    Labels kept;
    std::size_t kept_w[3] = {0, 0, 0};
    for (Candidate* c : all) {
        if (c->met) continue;
        std::size_t w[3] = {0, 0, 0};
        for (std::size_t v = 0; v < g.size(); ++v) w[c->label[v]] += g.vw[v];
        using Wide = unsigned __int128;
        if (kept.empty() ||
            Wide(w[kSeparator]) * kept_w[kSideA] * kept_w[kSideB] < Wide(kept_w[kSeparator]) * w[kSideA] * w[kSideB]) {
            kept = std::move(c->label);
            std::copy(w, w + 3, kept_w);
        }
    }
    return kept;
}

}  // namespace qor_linalg::sparse_chol

// Multilevel vertex separator of a connected weighted graph.
//
// multilevel_separator(g) labels every vertex kSideA, kSideB or kSeparator
// so that no edge joins the two sides. The graph is coarsened level by level
// by heavy-edge matching (vertices visited in index order, each matched to
// its unmatched neighbour of heaviest edge, ties to the lower index; a coarse
// vertex weighs at most 1.5 / 120 of the total; edge weights add up) until
// it has at most 120 vertices or stops shrinking. The coarsest graph is
// bisected on edges from four spread roots (two where g has fewer than 1000
// vertices): breadth-first levels from the root until half the weight, then
// a Fiduccia-Mattheyses pass on the cut edge weight (two on coarse graphs of
// 20000 vertices and more); the smallest cut (then the better balance) is
// kept, and with tries = 2 the 55 % cap's distinct ones (up to four) are
// taken to a separator of g (orientations of a box differ little on the
// coarsest graph). On the way back up the bisection is projected to each
// finer graph and refined by the same pass (one on g itself), on boundary
// vertices only (an indexed heap of gains). On g itself, a minimum vertex cover of the cut edges (bipartite
// matching, König) is the separator, refined by up to two vertex Fiduccia-Mattheyses passes: a
// separator vertex moves to one side and pulls its neighbours on the other
// side into the separator, the move of largest gain first (gain = its
// weight less theirs), each vertex moved once per pass, and the pass is
// rolled back to its smallest separator; sides stay within 60 : 40 of their
// joint weight (a side beyond that only moves towards balance).
// The bisections keep each side within a cap of the total weight: 58 %, and
// with tries = 2 also 55 % (the coarse graphs are shared); the separator of
// least weight per product of the side weights is kept (the first on a tie).
// Before the separator is returned, sweeps move its vertices to the lighter
// side alone, with the patience of a whole separator, which shifts a
// separator of the same weight towards balance (up to 8 sweeps, while the
// imbalance exceeds the separator weight).
//
// Everything depends on the graph alone (indices, weights): no random
// source. With workers >= 2 the candidates climb level by level together,
// those still going refined on the workers (graphs of 2000 vertices and
// more) and then compared in the serial order: the same separator.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "qor_linalg/par.hpp"
#include "qor_linalg/tuning.hpp"

namespace qor_linalg::sparse_chol {

// Compressed rows without self loops; ew parallels adj, or is empty where
// every edge weighs 1. Neighbours and edge weights are 32-bit (half the
// memory traffic of the passes over the lists): graphs hold fewer than
// kMaxGraphVertices vertices, and a sum of edge weights stops at the
// largest weight (the weights only rank the matches and cuts).
using GraphIndex = std::uint32_t;
inline constexpr std::size_t kMaxGraphVertices = std::numeric_limits<GraphIndex>::max();
struct WeightedGraph {
    std::vector<std::size_t> ptr{0};
    std::vector<GraphIndex> adj;
    std::vector<GraphIndex> ew;
    std::vector<std::size_t> vw;
    std::size_t size() const { return vw.size(); }
};

// a + b, at most the largest edge weight.
inline GraphIndex add_edge_weights(GraphIndex a, std::size_t b) {
    return GraphIndex(std::min<std::size_t>(std::size_t{a} + b, kMaxGraphVertices));
}

// body(j) for j in 0..k on up to `threads` threads of par's team, each
// taking the next j not yet taken; on the calling thread alone, in order,
// when threads or k is 1 or no worker starts. Within a LendingScope the
// threads are the calling one and those its lender gives.
void deal(std::size_t k, unsigned threads, const std::function<void(std::size_t)>& body);

// other() on a thread lent by the LendingScope's lender, else on a thread of
// its own, while main() runs on the calling thread; returns once both have
// run (main's exception first, then other's). Where no thread is there to
// take it (or none starts), other() runs first, then main(), here.
void beside(const std::function<void()>& main, const std::function<void()>& other);

// lend(k, threads, body): body(j) for every j in 0..k on the calling thread
// and on up to threads - 1 idle threads of the lender's own, returning once
// every j has run (a body's exception then thrown here).
using LoopLender = std::function<void(std::size_t, unsigned, const std::function<void(std::size_t)>&)>;

// While one is alive, deal() on the thread that made it goes to `lender`
// (threads busy with a loop of par's team would otherwise start threads of
// their own for every nested loop).
class LendingScope {
public:
    explicit LendingScope(const LoopLender* lender);
    ~LendingScope();
    LendingScope(const LendingScope&) = delete;
    LendingScope& operator=(const LendingScope&) = delete;

private:
    const LoopLender* saved_;
};

// Bytes from which dealt_array maps its pages on several threads.
inline constexpr std::size_t kDealtArrayBytes = std::size_t{256} << 10;

// v becomes n value-initialised entries (T trivially constructible) of
// storage whose pages up to `threads` threads of deal() map first: the
// ordering's graphs of a few MiB live for one split, and mapping their pages
// on the calling thread took ten times the copy that then filled them.
template <class T>
void dealt_array(std::vector<T>& v, std::size_t n, unsigned threads) {
    v.clear();
    v.shrink_to_fit();
    v.reserve(n);
    const std::size_t bytes = n * sizeof(T);
    if (threads >= 2 && bytes >= kDealtArrayBytes) {
        auto* at = reinterpret_cast<unsigned char*>(v.data());
        const std::vector<par::Range> rs = par::ranges(bytes, threads);
        deal(rs.size(), threads, [&](std::size_t j) {
            for (std::size_t b = rs[j].first; b < rs[j].second; b += 4096) at[b] = 0;
        });
    }
    v.resize(n);
}

inline constexpr unsigned char kSideA = 0;
inline constexpr unsigned char kSideB = 1;
inline constexpr unsigned char kSeparator = 2;

// One level of the heavy-edge matching above (coarse vertices of at most
// max_vw, where a match allows); cmap[v] is v's coarse vertex.
WeightedGraph coarsen(const WeightedGraph& g, std::size_t max_vw, std::vector<GraphIndex>& cmap);
// The same graph, large ones contracted on `workers` threads.
WeightedGraph coarsen(const WeightedGraph& g, std::size_t max_vw, std::vector<GraphIndex>& cmap, unsigned workers);

// rough: one bisection of the coarsest graph, from its first vertex, and
// the cover of its cut edges unrefined (a quick separator for guessing).
// coarsen on a graph given by its vertex weights vw and `lists`, whose
// each(v, f) calls f(u, w) for every neighbour u != v of v (distinct, in the
// list's order) with the edge's weight w, and whose bound(v) bounds that
// count; `edges` (about the number of list entries) decides the workers.
template <class Lists>
WeightedGraph coarsen_graph(const std::vector<std::size_t>& vw, const Lists& lists, std::size_t edges,
                            std::size_t max_vw, std::vector<GraphIndex>& cmap, unsigned workers) {
    constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
    constexpr GraphIndex unset = std::numeric_limits<GraphIndex>::max();  // never a vertex
    const std::size_t n = vw.size();
    // Large graphs are contracted in ranges of coarse vertices on the
    // workers and joined in order: the same graph for any worker count.
    const unsigned parts = edges >= tuning::kProductMinEntries ? std::max(1u, workers) : 1u;
    std::vector<GraphIndex> match;
    dealt_array(match, n, parts);
    std::fill(match.begin(), match.end(), unset);
    for (std::size_t v = 0; v < n; ++v) {
        if (match[v] != unset) continue;
        std::size_t best = none, best_w = 0;
        lists.each(v, [&](std::size_t u, std::size_t w) {
            if (match[u] != unset || vw[u] + vw[v] > max_vw) return;
            if (w > best_w || (w == best_w && u < best)) {
                best = u;
                best_w = w;
            }
        });
        match[v] = GraphIndex(best == none ? v : best);
        if (best != none) match[best] = GraphIndex(v);
    }
    // Coarse vertex k holds rep[k] and its match: the k-th vertex matched to
    // itself or to a later one.
    dealt_array(cmap, n, parts);
    std::vector<std::size_t> rep;
    // By blocks of vertices on the workers from four blocks (on fewer,
    // starting the loops cost more than they shared).
    constexpr std::size_t block = std::size_t{1} << 14;
    if (parts <= 1 || n < 4 * block) {
        std::fill(cmap.begin(), cmap.end(), unset);
        rep.reserve(n);
        for (std::size_t v = 0; v < n; ++v) {
            if (cmap[v] != unset) continue;
            cmap[v] = cmap[match[v]] = GraphIndex(rep.size());
            rep.push_back(v);
        }
    } else {
        // Each block's count, then its coarse vertices numbered from those
        // of the blocks before it.
        const std::size_t blocks = (n + block - 1) / block;
        std::vector<std::size_t> first_of(blocks + 1, 0);
        deal(blocks, parts, [&](std::size_t b) {
            std::size_t count = 0;
            for (std::size_t v = b * block; v < std::min(n, (b + 1) * block); ++v) count += match[v] >= v;
            first_of[b + 1] = count;
        });
        for (std::size_t b = 0; b < blocks; ++b) first_of[b + 1] += first_of[b];
        dealt_array(rep, first_of[blocks], parts);
        deal(blocks, parts, [&](std::size_t b) {
            std::size_t k = first_of[b];
            for (std::size_t v = b * block; v < std::min(n, (b + 1) * block); ++v) {
                if (match[v] < v) continue;
                cmap[v] = cmap[match[v]] = GraphIndex(k);
                rep[k++] = v;
            }
        });
    }
    const std::size_t nc = rep.size();
    // The members' lists of coarse vertices first .. last-1, which bound
    // their coarse lists.
    auto bound_of = [&](std::size_t first, std::size_t last) {
        std::size_t bound = 0;
        for (std::size_t k = first; k < last; ++k) {
            const std::size_t v = rep[k], u = match[v];
            bound += lists.bound(v) + (u == v ? 0 : lists.bound(u));
        }
        return bound;
    };
    // The lists of coarse vertices first .. last-1 into adj and ew (room for
    // their bound), their ends, counted from 0, in ends[k - first], their
    // weights in cvw[k]; slot: nc entries of `none`. Returns their length.
    auto contract = [&](std::size_t first, std::size_t last, GraphIndex* adj, GraphIndex* ew, std::size_t* ends,
                        std::size_t* cvw, std::vector<std::size_t>& slot) {
        std::size_t at = 0;
        for (std::size_t k = first; k < last; ++k) {
            // slot[ck] + 1 <= begin: ck not yet in this list (`none` wraps to 0).
            const std::size_t begin = at;
            const std::size_t members[2] = {rep[k], match[rep[k]]};
            const std::size_t count = members[1] == members[0] ? 1 : 2;
            cvw[k] = 0;
            for (std::size_t i = 0; i < count; ++i) {
                const std::size_t v = members[i];
                cvw[k] += vw[v];
                lists.each(v, [&](std::size_t u, std::size_t w) {
                    const std::size_t ck = cmap[u];
                    if (ck == k) return;
                    if (slot[ck] + 1 <= begin) {
                        slot[ck] = at;
                        adj[at] = GraphIndex(ck);
                        ew[at++] = add_edge_weights(0, w);
                    } else {
                        ew[slot[ck]] = add_edge_weights(ew[slot[ck]], w);
                    }
                });
            }
            ends[k - first] = at;
        }
        return at;
    };
    WeightedGraph c;
    if (parts <= 1) {
        // In place, within room for the bound.
        const std::size_t bound = bound_of(0, nc);
        c.adj.resize(bound);
        c.ew.resize(bound);
        c.vw.resize(nc);
        c.ptr.assign(nc + 1, 0);
        std::vector<std::size_t> slot(nc, none);
        const std::size_t length = contract(0, nc, c.adj.data(), c.ew.data(), c.ptr.data() + 1, c.vw.data(), slot);
        c.adj.resize(length);
        c.ew.resize(length);
        return c;
    }
    // On the workers, by ranges of coarse vertices, each into storage of its
    // bound left unwritten beyond its lists (zeroing the bound mapped pages
    // that no list used), then joined in order into fresh storage whose
    // pages the workers map (small pages: a coarse graph lives for one
    // separator).
    struct Piece {
        std::unique_ptr<GraphIndex[]> adj, ew;
        std::vector<std::size_t> ends;
        std::size_t length = 0;
    };
    const std::vector<par::Range> rs = par::ranges(nc, parts);
    std::vector<Piece> pieces(rs.size());
    dealt_array(c.vw, nc, parts);
    deal(rs.size(), parts, [&](std::size_t j) {
        const auto [first, last] = rs[j];
        Piece& p = pieces[j];
        const std::size_t bound = bound_of(first, last);
        p.adj = std::make_unique_for_overwrite<GraphIndex[]>(bound);
        p.ew = std::make_unique_for_overwrite<GraphIndex[]>(bound);
        p.ends.resize(last - first);
        std::vector<std::size_t> slot(nc, none);
        p.length = contract(first, last, p.adj.get(), p.ew.get(), p.ends.data(), c.vw.data(), slot);
    });
    std::vector<std::size_t> base(rs.size() + 1, 0);
    for (std::size_t j = 0; j < rs.size(); ++j) base[j + 1] = base[j] + pieces[j].length;
    c.ptr.resize(nc + 1);
    c.ptr[0] = 0;
    dealt_array(c.adj, base.back(), parts);
    dealt_array(c.ew, base.back(), parts);
    deal(rs.size(), parts, [&](std::size_t j) {
        Piece& p = pieces[j];
        const std::size_t first = rs[j].first;
        for (std::size_t i = 0; i < p.ends.size(); ++i) c.ptr[first + i + 1] = base[j] + p.ends[i];
        std::copy(p.adj.get(), p.adj.get() + p.length, c.adj.begin() + std::ptrdiff_t(base[j]));
        std::copy(p.ew.get(), p.ew.get() + p.length, c.ew.begin() + std::ptrdiff_t(base[j]));
        p = Piece{};
    });
    return c;
}

// Once *stop or *cancel is set the work ends early and the labels are not
// to be used.
std::vector<unsigned char> multilevel_separator(const WeightedGraph& g, std::size_t tries = 1, unsigned workers = 1,
                                                bool rough = false, const std::atomic<bool>* stop = nullptr,
                                                const std::atomic<bool>* cancel = nullptr);

// The vertex Fiduccia-Mattheyses passes and sweeps above, on a valid
// separator of g given by label (threads: those that map its tables' pages).
void refine_separator(const WeightedGraph& g, std::vector<unsigned char>& label, unsigned threads = 1);

}  // namespace qor_linalg::sparse_chol

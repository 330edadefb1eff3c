#include "qor_linalg/sparse_chol/nested_dissection.hpp"

#include "qor_linalg/interrupt.hpp"
#include "qor_linalg/par.hpp"
#include "qor_linalg/tuning.hpp"

#include <algorithm>
#include <bit>
#include <malloc.h>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <iterator>
#include <utility>

#include "qor_linalg/error.hpp"
#include "sparse_chol/separator.hpp"

namespace qor_linalg::sparse_chol {

namespace {

constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
// Parts of at least this weight (columns of the matrix) take the multilevel
// separator too; lighter ones are leaves (the rough ordering's from
// kRoughLeafWeight, which its calibration assumes). Leaves up to 121 rows
// cost as much time on tet10 parts and elasticity blocks and left their
// factors 0.1 to 0.8 % larger.
constexpr std::size_t kMultilevelWeight = 200;
constexpr std::size_t kRoughLeafWeight = 121;
// Leaves of at most this many supervariables are ordered by minimum degree.
constexpr std::size_t kMinDegreeLeaf = 512;
// Searches after the first for a pseudo-peripheral root (each deeper one
// adopted): more of them seldom changed the fill and cost a tenth of the
// ordering on 3D grids. The rough ordering of the guess keeps three, which
// its calibration assumes.
constexpr int kPeripheralTrials = 1;
constexpr int kRoughPeripheralTrials = 3;

// On workers, parts of at least this weight are split one at a time, their
// parts handed out in turn; lighter ones are ordered whole.
constexpr std::size_t kParallelWeight = 4096;

// Parts of at least this share of the graph's weight (the first two levels
// of the dissection, where most of the factor's flops are spent) take the
// better of two multilevel tries where the supervariables weigh at least
// kTwoTriesBlock on average: the flops grow with the cube of the block while
// the ordering works on the compressed graph. Hex8 elasticity blocks of 46
// cells a side: 2.6 % fewer flops for 0.2 to 0.5 s more ordering (a 38 s
// factor); tet10 plates: 6.6 % and 0.8 %. A 7-point grid of 50 gained 3 %
// of a factor only twice as long as the ordering, whose time grew by 40 %.
constexpr double kTwoTriesShare = 1.0 / 3.0;
constexpr double kTwoTriesBlock = 2.0;

// A part's separator may move up to this many layers into a side (planes of
// a structured grid cut off the middle, the side bordered by more of the
// ancestors' separators the smaller), where the estimated fronts drop by more
// than kShiftGain; in parts of at least kShiftWeight columns of graphs whose
// supervariables weigh kTwoTriesBlock on average (on 7-point grids, whose
// level cuts are diagonal planes, the estimate misled: 3 to 8 % more flops
// at 30 and 40 a side). kShiftSlab scales the sides' estimated separators
// (0.6 to 0.9 about alike on hex8 blocks). Hex8 elasticity blocks of 24 to
// 46 cells a side: 1.4 to 4.9 % fewer flops; tet10 plates unchanged.
constexpr unsigned kShiftLayers = 2;
constexpr double kShiftGain = 0.01;
constexpr std::size_t kShiftWeight = 4096;
constexpr double kShiftSlab = 0.8;

// Bytes of free memory each malloc arena keeps at its top while the ordering
// runs on workers: parts' tables and graphs of a few MiB are freed and taken
// again many times, and handing them back to the system at each free made
// the pages fault in anew (a tenth of the ordering of a 125k-row grid).
constexpr std::size_t kKeptArenaTop = std::size_t{16} << 20;

// Supervariables from which the ordering's tables are made on workers.
constexpr std::size_t kParallelTables = std::size_t{1} << 16;

// Item of the explicit work stack.
struct NdWork {
    enum class Kind { Split, Emit };
    Kind kind;
    std::vector<std::size_t> list;
};

// What one split of a part leaves: nothing more to split (the part was a
// leaf, its order appended), parts to order one after the other, or the two
// sides of a separator to order before it.
struct SplitResult {
    enum class Kind { Done, Parts, Separator };
    Kind kind = Kind::Done;
    std::vector<std::vector<std::size_t>> parts;  // Parts: in order
    std::vector<std::size_t> near, far, sep;      // Separator
};

// Working state of one ordering. Marks are stamps that are never reused, so
// nothing needs clearing between parts and searches. Parts ordered at the
// same time on several threads share no supervariable and are not adjacent
// (a separator lies between them): each thread writes the per-supervariable
// tables of its own part's members only, and reads those of outside
// neighbours (separators, written before their sides were handed out) only.
class Nd {
public:
    // The graph ordered: its lists, its supervariables' weights as vertex
    // weights, unit edge weights (ew empty).
    WeightedGraph graph;
    std::vector<std::size_t>& weight = graph.vw;
    double graph_weight = 0.0;  // of every supervariable
    bool two_tries = false;     // the heaviest parts take two multilevel tries (unless rough)
    std::vector<std::size_t> mark;
    std::vector<std::size_t> level;
    std::vector<std::size_t> other_level;  // peripheral_bfs's trials
    std::vector<std::size_t>& adj_ptr = graph.ptr;  // adj[g] = adj_idx[adj_ptr[g] .. adj_ptr[g+1]]
    std::vector<GraphIndex>& adj_idx = graph.adj;
    std::atomic<std::size_t> stamp{1};
    std::size_t total_weight = 0;
    // A rough ordering (guess_factor's): the multilevel cut of a part from
    // one coarsest bisection, its cover unrefined, and no level cut refined.
    bool rough = false;

    // Lookup tables of one split, valid where their tag equals the split's stamp.
    std::vector<std::size_t> vpos;
    std::vector<std::size_t> vtag;
    std::vector<std::size_t> ctag;
    // The part graph's numbering (part_graph), valid where gtag holds its stamp.
    std::vector<std::size_t> gpos;
    std::vector<std::size_t> gtag;

    // The state of a graph whose supervariables weigh w; its tables of zeros
    // made on `workers` threads where large (mapping their pages took a
    // hundredth of the ordering of a 125k-row grid on one thread).
    Nd(std::vector<std::size_t> w, unsigned workers) {
        weight = std::move(w);
        for (std::size_t x : weight) graph_weight += double(x);
        two_tries = graph_weight >= kTwoTriesBlock * double(weight.size());
        std::vector<std::size_t>* tables[] = {&mark, &level, &other_level, &vpos, &vtag, &ctag, &gpos, &gtag};
        const std::size_t g = weight.size();
        auto make = [&](std::size_t j) { tables[j]->assign(g, 0); };
        if (workers >= 2 && g >= kParallelTables)
            par::run_parts(std::size(tables), make, "a scoped thread panicked");
        else
            for (std::size_t j = 0; j < std::size(tables); ++j) make(j);
    }

    std::size_t fresh() { return stamp.fetch_add(1, std::memory_order_relaxed); }

    // Appends the order of `part` to `out`, on the calling thread.
    void order_part(std::vector<std::size_t>&& part, std::vector<std::size_t>& out);
    // The same order of `all` (weighing total_weight) on `workers` threads:
    // a heavy `all` is split first on the calling thread, its graph and
    // coarsening on the team; then each free worker takes the heaviest part
    // waiting; one of at least
    // kParallelWeight is split and its parts wait in turn (the workers shared
    // among the parts in hand for its graph and coarsening; a worker with no
    // part to take joins those splits' loops), a lighter one is ordered whole
    // by order_part. No worker waits for a round of others.
    // Every split depends on its part alone, so the order is order_part's for
    // any worker count and any schedule.
    void order_parallel(std::vector<std::size_t>&& all, unsigned workers, std::vector<std::size_t>& out);

    // Breadth-first search from x within the region marked v; returns the
    // number of levels and leaves the region's marks as they were.
    std::size_t bfs(std::size_t x, std::size_t v, std::vector<std::size_t>& q) { return bfs(x, v, q, level); }
    // The same, the levels written to lev (level or other_level).
    std::size_t bfs(std::size_t x, std::size_t v, std::vector<std::size_t>& q, std::vector<std::size_t>& lev) {
        const std::size_t t = fresh();
        q.clear();
        q.push_back(x);
        lev[x] = 0;
        mark[x] = t;
        std::size_t deepest = 0;
        for (std::size_t head = 0; head < q.size(); ++head) {
            const std::size_t y = q[head];
            const std::size_t ly = lev[y];
            deepest = std::max(deepest, ly);
            for (std::size_t e = adj_ptr[y]; e < adj_ptr[y + 1]; ++e) {
                const std::size_t z = adj_idx[e];
                if (mark[z] == v) {
                    mark[z] = t;
                    lev[z] = ly + 1;
                    q.push_back(z);
                }
            }
        }
        for (std::size_t y : q) mark[y] = v;
        return deepest + 1;
    }

    // Orders the list: its connected pieces breadth-first from their first
    // members, then (up to kMinDegreeLeaf supervariables) by minimum degree.
    void leaf(std::vector<std::size_t>&& list, std::vector<std::size_t>& order) {
        if (list.size() < 3) {
            order.insert(order.end(), list.begin(), list.end());
            return;
        }
        const std::size_t s = fresh();
        for (std::size_t x : list) mark[x] = s;
        std::vector<std::size_t> q;
        std::vector<std::size_t> ordered;
        ordered.reserve(list.size());
        for (std::size_t x : list) {
            if (mark[x] != s) continue;
            bfs(x, s, q);
            const std::size_t t = fresh();
            for (std::size_t y : q) mark[y] = t;
            ordered.insert(ordered.end(), q.begin(), q.end());
        }
        if (ordered.size() > kMinDegreeLeaf) {
            order.insert(order.end(), ordered.begin(), ordered.end());
            return;
        }
        minimum_degree(ordered, order);
    }

    // Minimum degree on the graph of q and its outside neighbours (which stay
    // uneliminated): each step eliminates the member of q whose neighbours
    // weigh least (the first in q on a tie) and joins its neighbours into a
    // clique.
    void minimum_degree(const std::vector<std::size_t>& q, std::vector<std::size_t>& order) {
        const std::size_t k = q.size();
        const std::size_t t = fresh();
        for (std::size_t i = 0; i < k; ++i) {
            vtag[q[i]] = t;
            vpos[q[i]] = i;
        }
        // Outside neighbours (which other threads' leaves may share) are
        // numbered from k in a sorted list of their own; the numbering of
        // outside members changes no degree.
        std::vector<std::size_t> outside;
        for (std::size_t i = 0; i < k; ++i)
            for (std::size_t e = adj_ptr[q[i]]; e < adj_ptr[q[i] + 1]; ++e)
                if (vtag[adj_idx[e]] != t) outside.push_back(adj_idx[e]);
        std::sort(outside.begin(), outside.end());
        outside.erase(std::unique(outside.begin(), outside.end()), outside.end());
        std::vector<std::size_t> local(q);
        local.insert(local.end(), outside.begin(), outside.end());
        auto index = [&](std::size_t z) {
            if (vtag[z] == t) return vpos[z];
            return k + std::size_t(std::lower_bound(outside.begin(), outside.end(), z) - outside.begin());
        };
        const std::size_t words = (local.size() + 63) / 64;
        std::vector<std::uint64_t> bits(k * words, 0);
        for (std::size_t i = 0; i < k; ++i)
            for (std::size_t e = adj_ptr[q[i]]; e < adj_ptr[q[i] + 1]; ++e) {
                const std::size_t j = index(adj_idx[e]);
                bits[i * words + j / 64] |= std::uint64_t(1) << (j % 64);
            }
        auto degree = [&](std::size_t i) {
            std::size_t d = 0;
            for (std::size_t w = 0; w < words; ++w)
                for (std::uint64_t b = bits[i * words + w]; b != 0; b &= b - 1)
                    d += weight[local[w * 64 + std::size_t(__builtin_ctzll(b))]];
            return d;
        };
        std::vector<std::size_t> deg(k);
        for (std::size_t i = 0; i < k; ++i) deg[i] = degree(i);
        // Each member's degree and index in one number, the eliminated ones
        // the largest: the least is the next to go (the first on a tie).
        const unsigned shift = unsigned(std::bit_width(k));
        const std::uint64_t index_bits = (std::uint64_t(1) << shift) - 1;
        std::vector<std::uint64_t> key(k);
        for (std::size_t i = 0; i < k; ++i) key[i] = (std::uint64_t(deg[i]) << shift) | i;
        std::vector<std::size_t> nbr;
        std::vector<std::size_t> seq;  // local members in elimination order
        seq.reserve(k);
        for (std::size_t step = 0; step < k; ++step) {
            std::uint64_t least = std::numeric_limits<std::uint64_t>::max();
            for (const std::uint64_t x : key) least = std::min(least, x);
            const std::size_t v = std::size_t(least & index_bits);
            key[v] = std::numeric_limits<std::uint64_t>::max();
            seq.push_back(v);
            const std::uint64_t* rv = bits.data() + v * words;
            nbr.clear();
            for (std::size_t w = 0; w < words; ++w)
                for (std::uint64_t b = rv[w]; b != 0; b &= b - 1) {
                    const std::size_t j = w * 64 + std::size_t(__builtin_ctzll(b));
                    if (j < k) nbr.push_back(j);
                }
            // u's row takes v's; its degree gains the weights of what was
            // new to it and loses those of u itself and v.
            for (std::size_t u : nbr) {
                std::uint64_t* ru = bits.data() + u * words;
                std::size_t d = deg[u];
                for (std::size_t w = 0; w < words; ++w) {
                    for (std::uint64_t b = rv[w] & ~ru[w]; b != 0; b &= b - 1)
                        d += weight[local[w * 64 + std::size_t(__builtin_ctzll(b))]];
                    ru[w] |= rv[w];
                }
                for (const std::size_t x : {u, v}) {
                    const std::uint64_t bit = std::uint64_t(1) << (x % 64);
                    if (ru[x / 64] & bit) {
                        ru[x / 64] &= ~bit;
                        d -= weight[local[x]];
                    }
                }
                deg[u] = d;
                key[u] = (std::uint64_t(d) << shift) | u;
            }
        }
        postorder(q, seq, t, order);
    }

    // Appends q[seq[..]] in a postorder of its elimination tree (children in
    // elimination order, each subtree contiguous): the same fill, and chains
    // of columns next to each other for the supernodes.
    void postorder(const std::vector<std::size_t>& q, const std::vector<std::size_t>& seq, std::size_t t,
                   std::vector<std::size_t>& order) {
        const std::size_t k = seq.size();
        std::vector<std::size_t> pos(k);
        for (std::size_t i = 0; i < k; ++i) pos[seq[i]] = i;
        std::vector<std::size_t> parent(k, none), ancestor(k, none);
        for (std::size_t i = 0; i < k; ++i) {
            const std::size_t v = seq[i];
            for (std::size_t e = adj_ptr[q[v]]; e < adj_ptr[q[v] + 1]; ++e) {
                const std::size_t z = adj_idx[e];
                if (vtag[z] != t) continue;  // members of q only
                std::size_t u = pos[vpos[z]];
                if (u >= i) continue;
                while (ancestor[u] != none && ancestor[u] != i) {
                    const std::size_t next = ancestor[u];
                    ancestor[u] = i;
                    u = next;
                }
                if (ancestor[u] == none) {
                    ancestor[u] = i;
                    parent[u] = i;
                }
            }
        }
        // Children lists by elimination position, ascending.
        std::vector<std::size_t> head(k, none), next(k, none);
        for (std::size_t i = k; i-- > 0;)
            if (parent[i] != none) {
                next[i] = head[parent[i]];
                head[parent[i]] = i;
            }
        std::vector<std::size_t> stack;
        for (std::size_t r = 0; r < k; ++r) {
            if (parent[r] != none) continue;
            stack.assign(1, r);
            while (!stack.empty()) {
                const std::size_t x = stack.back();
                if (head[x] != none) {
                    const std::size_t c = head[x];
                    head[x] = next[c];
                    stack.push_back(c);
                } else {
                    order.push_back(q[seq[x]]);
                    stack.pop_back();
                }
            }
        }
    }

    // on_level_cut(near, far), where given, is called from the search of a
    // part that is the whole graph with the level cut's sides once that cut
    // is made (the split's sides where the multilevel cut costs more); the
    // split writes and reads no table of the members after that call (the
    // level cut's labels are taken before it), so that splits of those
    // sides may run meanwhile.
    using LevelCutHook = std::function<void(const std::vector<std::size_t>&, const std::vector<std::size_t>&)>;
    // Once *cancel is set the split may end early with nothing ordered (its
    // result not to be used).
    SplitResult split(std::vector<std::size_t>&& part, std::vector<std::size_t>& order, unsigned budget,
                      const LevelCutHook* on_level_cut = nullptr, const std::atomic<bool>* cancel = nullptr);

    // Breadth-first list of the connected piece of `start` within the region
    // marked v, from a pseudo-peripheral root: at most 1 + kPeripheralTrials
    // searches (kRoughPeripheralTrials when rough), each from the last
    // supervariable reached by the previous adopted one; its number of
    // levels in `levels`; returns the table of the members' levels.
    // The adopted search's levels and the trial's alternate between level
    // and other_level, so that a trial that is not adopted is not redone.
    const std::vector<std::size_t>& peripheral_bfs(std::size_t start, std::size_t v, std::vector<std::size_t>& q,
                                                   std::size_t& levels) {
        std::vector<std::size_t> q2;
        std::vector<std::size_t>* lev[2] = {&level, &other_level};
        int kept = 0;
        levels = bfs(start, v, q, *lev[kept]);
        q2.reserve(q.size());  // a trial reaches what the first search did
        for (int i = 0, trials = rough ? kRoughPeripheralTrials : kPeripheralTrials; i < trials; ++i) {
            const std::size_t c = q.back();
            const std::size_t l = bfs(c, v, q2, *lev[1 - kept]);
            if (l <= levels) break;
            levels = l;
            std::swap(q, q2);
            kept = 1 - kept;
        }
        return *lev[kept];
    }

    // The graph of part q, vertex i for q[i], its edges of weight 1 (ew
    // empty); a large one made on `workers` threads (in ranges of q: the same
    // graph). It reads the lists and weights alone and writes gpos and gtag
    // of q's members, so that a search of the same part may run meanwhile.
    WeightedGraph part_graph(const std::vector<std::size_t>& q, unsigned workers) {
        const std::size_t s = fresh();
        std::size_t entries = 0;
        for (std::size_t g : q) entries += adj_ptr[g + 1] - adj_ptr[g];
        if (workers >= 2 && entries >= tuning::kProductMinEntries) return part_graph_on(q, s, workers);
        const std::size_t k = q.size();
        WeightedGraph wg;
        wg.vw.resize(k);
        wg.ptr.assign(k + 1, 0);
        for (std::size_t i = 0; i < k; ++i) {
            gpos[q[i]] = i;
            gtag[q[i]] = s;
            wg.vw[i] = weight[q[i]];
        }
        // Written in place within the bound of the whole lists, then cut to
        // what the part keeps; the edges weigh 1 (ew left empty).
        wg.adj.resize(entries);
        GraphIndex* out = wg.adj.data();
        std::size_t at = 0;
        for (std::size_t i = 0; i < k; ++i) {
            const std::size_t g = q[i];
            for (std::size_t e = adj_ptr[g]; e < adj_ptr[g + 1]; ++e) {
                const std::size_t z = adj_idx[e];
                if (gtag[z] == s) out[at++] = GraphIndex(gpos[z]);
            }
            wg.ptr[i + 1] = at;
        }
        wg.adj.resize(at);
        return wg;
    }

    WeightedGraph part_graph_on(const std::vector<std::size_t>& q, std::size_t s, unsigned workers) {
        const std::size_t k = q.size();
        const std::vector<par::Range> rs = par::ranges(k, workers);
        WeightedGraph wg;
        dealt_array(wg.vw, k, workers);
        dealt_array(wg.ptr, k + 1, workers);
        deal(rs.size(), workers, [&](std::size_t j) {
            for (std::size_t i = rs[j].first; i < rs[j].second; ++i) {
                gpos[q[i]] = i;
                gtag[q[i]] = s;
                wg.vw[i] = weight[q[i]];
            }
        });
        auto inside = [&](std::size_t z) { return gtag[z] == s; };
        deal(rs.size(), workers, [&](std::size_t j) {
            for (std::size_t i = rs[j].first; i < rs[j].second; ++i) {
                std::size_t c = 0;
                for (std::size_t e = adj_ptr[q[i]]; e < adj_ptr[q[i] + 1]; ++e) c += inside(adj_idx[e]);
                wg.ptr[i + 1] = c;
            }
        });
        for (std::size_t i = 0; i < k; ++i) wg.ptr[i + 1] += wg.ptr[i];
        // Fresh storage whose pages the workers map (a serial first touch
        // of the lists took as long as filling them); small pages, as it
        // lives for one split.
        dealt_array(wg.adj, wg.ptr[k], workers);
        deal(rs.size(), workers, [&](std::size_t j) {
            for (std::size_t i = rs[j].first; i < rs[j].second; ++i) {
                std::size_t at = wg.ptr[i];
                for (std::size_t e = adj_ptr[q[i]]; e < adj_ptr[q[i] + 1]; ++e) {
                    const std::size_t z = adj_idx[e];
                    if (!inside(z)) continue;
                    wg.adj[at++] = GraphIndex(gpos[z]);
                }
            }
        });
        return wg;
    }

    // The lists of a labelled q, each in q's order; false when a side is empty.
    static bool lists(const std::vector<std::size_t>& q, const std::vector<unsigned char>& label,
                      std::vector<std::size_t>& sep, std::vector<std::size_t>& near, std::vector<std::size_t>& far) {
        for (std::size_t i = 0; i < q.size(); ++i)
            (label[i] == kSeparator ? sep : label[i] == kSideA ? near : far).push_back(q[i]);
        return !near.empty() && !far.empty();
    }

    std::size_t weight_of(const std::vector<std::size_t>& list) const {
        std::size_t w = 0;
        for (std::size_t g : list) w += weight[g];
        return w;
    }

    // Whether separator s1 with sides a1, b1 costs less than s2 with a2, b2:
    // a lighter separator per product of the side weights (ties keep the
    // second), by more than `factor` times.
    bool cheaper(const std::vector<std::size_t>& s1, const std::vector<std::size_t>& a1,
                 const std::vector<std::size_t>& b1, const std::vector<std::size_t>& s2,
                 const std::vector<std::size_t>& a2, const std::vector<std::size_t>& b2,
                 std::size_t factor = 1) const {
        using Wide = unsigned __int128;
        return Wide(weight_of(s1)) * weight_of(a2) * weight_of(b2) * factor <
               Wide(weight_of(s2)) * weight_of(a1) * weight_of(b1);
    }

    // Moves the separator up to kShiftLayers layers into either side where
    // that costs less by the estimate below: the fronts of a part grow with
    // the square of its border (the ancestors' separators next to it), so
    // the side bordered by more of them should weigh less than the other.
    // Layer k of a side is what lies k edges from the separator within it;
    // a shift of k into side A makes layer k the separator, A what lies
    // beyond it and the old separator and nearer layers part of B. The
    // estimate: the separator's front (its weight w and the part's border p:
    // w p^2 + w^2 p + w^3 / 3) and the fronts of the sides' own separators,
    // each taken as min(w, kShiftSlab b^(1/3) x^(2/3)) for a side of weight
    // x (about a cube of x / b supervariables of the average weight b, or a
    // slab no wider than this separator), its border the separator and the
    // side's members next to the outside (which stand for the outside
    // supervariables they touch, about as many on a structured grid).
    // The part is numbered[i] for vertex i of its graph wg: a member with
    // fewer neighbours there than in the whole graph borders the outside.
    void shift_separator(const std::vector<std::size_t>& numbered, const WeightedGraph& wg,
                         std::vector<std::size_t>& sep, std::vector<std::size_t>& near, std::vector<std::size_t>& far) {
        constexpr unsigned K = kShiftLayers;
        const std::size_t t = fresh();
        // Member codes: side (0 separator, 1 near, 2 far) * 16 + layer (0 .. K + 1, K + 1 beyond).
        for (std::size_t g : sep) vtag[g] = t, vpos[g] = 0;
        for (std::size_t g : near) vtag[g] = t, vpos[g] = 16 + K + 1;
        for (std::size_t g : far) vtag[g] = t, vpos[g] = 32 + K + 1;
        std::vector<std::size_t> frontier(sep), next;
        for (unsigned l = 1; l <= K && !frontier.empty(); ++l) {
            next.clear();
            for (std::size_t g : frontier)
                for (std::size_t e = adj_ptr[g]; e < adj_ptr[g + 1]; ++e) {
                    const std::size_t z = adj_idx[e];
                    if (vtag[z] != t || vpos[z] % 16 != K + 1) continue;
                    vpos[z] = vpos[z] / 16 * 16 + l;
                    next.push_back(z);
                }
            std::swap(frontier, next);
        }
        // Layer weights of each side (index K + 1: beyond).
        double lw[2][K + 2] = {};
        for (const auto* list : {&near, &far})
            for (std::size_t g : *list) lw[vpos[g] / 16 - 1][vpos[g] % 16] += double(weight[g]);
        // The weights of the members next to the outside (the ancestors'
        // separators) by side and layer, the separator as side 2.
        double bw[3][K + 2] = {};
        for (std::size_t i = 0; i < numbered.size(); ++i) {
            const std::size_t g = numbered[i];
            if (wg.ptr[i + 1] - wg.ptr[i] == adj_ptr[g + 1] - adj_ptr[g]) continue;
            const std::size_t side = vpos[g] / 16;
            bw[side == 0 ? 2 : side - 1][vpos[g] % 16] += double(weight[g]);
        }
        double border = bw[2][0];
        for (unsigned l = 0; l < K + 2; ++l) border += bw[0][l] + bw[1][l];
        const double block = graph_weight / double(weight.size());
        auto front = [](double w, double p) { return w * p * p + w * w * p + w * w * w / 3.0; };
        auto side_front = [&](double x, double p, double s) {
            return front(std::min(s, kShiftSlab * std::cbrt(block) * std::pow(x, 2.0 / 3.0)), p);
        };
        const double wsep = double(weight_of(sep));
        const double wside[2] = {double(weight_of(near)), double(weight_of(far))};
        // The cost of a shift of k layers into side `into` (0 near, 1 far).
        auto cost = [&](unsigned into, unsigned k) {
            const unsigned other = 1 - into;
            const double s = k == 0 ? wsep : lw[into][k];
            double moved = 0.0;  // the layers before layer k, and layer k
            for (unsigned l = 1; l <= k; ++l) moved += lw[into][l];
            const double x_into = wside[into] - moved;
            const double x_other = wside[other] + wsep + moved - s;
            if (x_into <= 0.0 || s <= 0.0) return std::numeric_limits<double>::infinity();
            // The new separator's members next to the outside border both sides.
            double p_into = s, p_other = s + bw[2][0];
            for (unsigned l = 1; l < K + 2; ++l) {
                if (l >= k) p_into += bw[into][l];
                if (l <= k) p_other += bw[into][l];
                p_other += bw[other][l];
            }
            if (k == 0) p_into += bw[2][0];
            return front(s, border) + side_front(x_into, p_into, s) + side_front(x_other, p_other, s);
        };
        double best = cost(0, 0) * (1.0 - kShiftGain);
        unsigned best_into = 0, best_k = 0;
        for (unsigned into = 0; into < 2; ++into)
            for (unsigned k = 1; k <= K; ++k) {
                const double c = cost(into, k);
                if (c < best) best = c, best_into = into, best_k = k;
            }
        if (best_k == 0) return;
        // The lists anew, in the graph's order.
        std::vector<std::size_t> lists[3];  // separator, near, far
        for (std::size_t g : numbered) {
            const unsigned side = unsigned(vpos[g] / 16), layer = unsigned(vpos[g] % 16);
            unsigned to;
            if (side == best_into + 1)
                to = layer == best_k ? 0 : layer > best_k ? side : 2 - best_into;
            else
                to = side == 0 ? 2 - best_into : side;
            lists[to].push_back(g);
        }
        sep = std::move(lists[0]);
        near = std::move(lists[1]);
        far = std::move(lists[2]);
    }
};

SplitResult Nd::split(std::vector<std::size_t>&& part, std::vector<std::size_t>& order, unsigned budget,
                      const LevelCutHook* on_level_cut, const std::atomic<bool>* cancel) {
    SplitResult result;
    std::size_t total = 0;
    for (std::size_t g : part) total += weight[g];
    const std::size_t leaf_weight = rough ? kRoughLeafWeight : kMultilevelWeight;
    if (part.size() < 3 || total < leaf_weight) {
        leaf(std::move(part), order);
        return result;
    }
    const std::size_t s = fresh();
    for (std::size_t g : part) mark[g] = s;

    // The multilevel cut works on the part's graph in the search's order;
    // for a part of at least kParallelWeight in the part's own order, which
    // needs no search: with workers that graph and its cut are made while the
    // searches and the level cut below run beside them (and dropped where
    // the part turns out to be disconnected or too shallow).
    const bool heavy = total >= kParallelWeight;
    const unsigned workers = heavy ? budget : 1;
    const bool multilevel_cut = total >= kMultilevelWeight;
    std::vector<std::size_t> q;
    const std::vector<std::size_t>& numbered = heavy ? part : q;  // the graph's vertex i is numbered[i]
    // A part of every supervariable in their own order (the first split)
    // has the whole graph as its graph.
    bool whole = heavy && part.size() == weight.size();
    for (std::size_t i = 0; whole && i < part.size(); ++i) whole = part[i] == i;
    WeightedGraph own;
    const WeightedGraph* wg = nullptr;  // the multilevel cut's graph, once made
    std::vector<unsigned char> mlabel;
    std::atomic<bool> needless{false};  // the search found no use for the multilevel cut
    auto multilevel = [&] {
        if (needless.load(std::memory_order_relaxed)) return;
        if (whole) {
            wg = &graph;
        } else {
            own = part_graph(numbered, workers);
            wg = &own;
        }
        const bool heaviest = !rough && two_tries && double(total) >= kTwoTriesShare * graph_weight;
        mlabel = multilevel_separator(*wg, heaviest ? 2 : 1, workers, rough, &needless, cancel);
    };

    q.reserve(part.size());
    std::size_t levels = 0;
    const std::vector<std::size_t>* depth = nullptr;
    SplitResult searched;  // a disconnected part's pieces, or a leaf (Done)
    bool cut = false;      // the level cut below is made
    std::vector<unsigned char> label;
    std::vector<std::size_t> sep, near, far;
    std::vector<unsigned char> level_labels;  // the level cut's labels in the graph's order, taken for the hook
    std::size_t m = 0;
    auto search = [&] {
        depth = &peripheral_bfs(part.front(), s, q, levels);
        if (q.size() < part.size() || levels < 3) needless.store(true, std::memory_order_relaxed);
        if (q.size() < part.size()) {
            // Connected pieces, each split on its own in the order in which their
            // first members come in the part: a piece's list is its search from
            // a pseudo-peripheral root, and once what is left is too light to
            // split, or one piece, it goes on as one part in the part's order.
            searched.kind = SplitResult::Kind::Parts;
            std::size_t left = part.size(), left_weight = total, cursor = 0;
            for (;;) {
                const std::size_t done = fresh();
                for (std::size_t g : q) mark[g] = done;
                left -= q.size();
                for (std::size_t g : q) left_weight -= weight[g];
                searched.parts.push_back(std::move(q));
                q = {};
                while (mark[part[cursor]] != s) ++cursor;
                std::size_t piece_levels = 0;
                if (!(left < 3 || left_weight < leaf_weight)) peripheral_bfs(part[cursor], s, q, piece_levels);
                if (left < 3 || left_weight < leaf_weight || q.size() == left) {
                    std::vector<std::size_t> rest;
                    rest.reserve(left);
                    for (std::size_t i = cursor; i < part.size(); ++i)
                        if (mark[part[i]] == s) rest.push_back(part[i]);
                    searched.parts.push_back(std::move(rest));
                    return;
                }
            }
        }
        if (levels < 3) return;  // a leaf
        cut = true;
        std::vector<std::size_t> level_weight(levels, 0);
        for (std::size_t g : q) level_weight[(*depth)[g]] += weight[g];
        const std::size_t half = total / 2;
        std::size_t running = 0;
        std::size_t first = 0;
        for (std::size_t l = 0; l < levels; ++l) {
            running += level_weight[l];
            if (running > half) {
                first = l;
                break;
            }
        }
        m = first == 0 ? 1 : std::min(first, levels - 2);

        // Bipartite graph between levels m and m + 1, both sides in queue order.
        auto has_nbr_at = [&](std::size_t g, std::size_t lv) {
            for (std::size_t e = adj_ptr[g]; e < adj_ptr[g + 1]; ++e) {
                const std::size_t z = adj_idx[e];
                if (mark[z] == s && (*depth)[z] == lv) return true;
            }
            return false;
        };
        std::vector<std::size_t> us;
        std::vector<std::size_t> vs;
        for (std::size_t g : q) {
            if ((*depth)[g] == m && has_nbr_at(g, m + 1)) us.push_back(g);
            if ((*depth)[g] == m + 1 && has_nbr_at(g, m)) {
                vpos[g] = vs.size();
                vtag[g] = s;
                vs.push_back(g);
            }
        }
        std::vector<std::vector<std::size_t>> nbrs(us.size());
        for (std::size_t i = 0; i < us.size(); ++i) {
            const std::size_t u = us[i];
            for (std::size_t e = adj_ptr[u]; e < adj_ptr[u + 1]; ++e) {
                const std::size_t z = adj_idx[e];
                if (mark[z] == s && (*depth)[z] == m + 1 && vtag[z] == s) nbrs[i].push_back(vpos[z]);
            }
        }
        const VertexCover cover = min_vertex_cover(vs.size(), nbrs);
        for (std::size_t i : cover.u) ctag[us[i]] = s;
        for (std::size_t i : cover.v) ctag[vs[i]] = s;

        label.resize(q.size());
        for (std::size_t i = 0; i < q.size(); ++i)
            label[i] = ctag[q[i]] == s ? kSeparator : (*depth)[q[i]] <= m ? kSideA : kSideB;
        lists(q, label, sep, near, far);
        if (on_level_cut != nullptr && whole) {
            level_labels.resize(numbered.size());
            for (std::size_t i = 0; i < numbered.size(); ++i)
                level_labels[i] = ctag[numbered[i]] == s ? kSeparator : (*depth)[numbered[i]] <= m ? kSideA : kSideB;
            (*on_level_cut)(near, far);
        }
    };
    if (workers >= 2 && multilevel_cut)
        beside(multilevel, search);
    else
        search();
    if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) return result;
    if (searched.kind == SplitResult::Kind::Parts) return searched;
    if (!cut) {
        leaf(std::move(part), order);
        return result;
    }
    if (multilevel_cut) {
        // The multilevel cut, or the level cut where it is cheaper as it
        // stands (planes of a structured grid); the level cut refined where
        // the multilevel one leaves a side empty.
        if (wg == nullptr) multilevel();
        std::vector<std::size_t> msep, mnear, mfar;
        const bool multilevel_split = lists(numbered, mlabel, msep, mnear, mfar);
        if (!rough && !multilevel_split) {
            // The level cut's labels in the graph's order.
            std::vector<unsigned char> refined = std::move(level_labels);
            if (refined.empty()) {
                refined.resize(numbered.size());
                for (std::size_t i = 0; i < numbered.size(); ++i)
                    refined[i] = ctag[numbered[i]] == s ? kSeparator : (*depth)[numbered[i]] <= m ? kSideA : kSideB;
            }
            refine_separator(*wg, refined, workers);
            std::vector<std::size_t> rsep, rnear, rfar;
            if (lists(numbered, refined, rsep, rnear, rfar)) {
                sep = std::move(rsep);
                near = std::move(rnear);
                far = std::move(rfar);
            }
        }
        if (multilevel_split && cheaper(msep, mnear, mfar, sep, near, far)) {
            sep = std::move(msep);
            near = std::move(mnear);
            far = std::move(mfar);
        }
    }
    if (!rough && two_tries && multilevel_cut && total >= kShiftWeight && wg->size() == numbered.size())
        shift_separator(numbered, *wg, sep, near, far);
    result.kind = SplitResult::Kind::Separator;
    result.sep = std::move(sep);
    result.near = std::move(near);
    result.far = std::move(far);
    return result;
}

void Nd::order_part(std::vector<std::size_t>&& part, std::vector<std::size_t>& out) {
    std::vector<NdWork> stack;
    stack.push_back({NdWork::Kind::Split, std::move(part)});
    while (!stack.empty()) {
        NdWork item = std::move(stack.back());
        stack.pop_back();
        qor::poll_interrupt();
        if (item.kind == NdWork::Kind::Emit) {
            out.insert(out.end(), item.list.begin(), item.list.end());
            continue;
        }
        SplitResult r = split(std::move(item.list), out, 1);
        if (r.kind == SplitResult::Kind::Parts) {
            for (std::size_t i = r.parts.size(); i-- > 0;)
                stack.push_back({NdWork::Kind::Split, std::move(r.parts[i])});
            continue;
        }
        if (r.kind != SplitResult::Kind::Separator) continue;
        stack.push_back({NdWork::Kind::Emit, std::move(r.sep)});
        stack.push_back({NdWork::Kind::Split, std::move(r.far)});
        stack.push_back({NdWork::Kind::Split, std::move(r.near)});
    }
}


void Nd::order_parallel(std::vector<std::size_t>&& all, unsigned workers, std::vector<std::size_t>& out) {
    // The tree of splits: a node is a part; once taken, what its split
    // ordered at once (a leaf, or the whole order of a light part), then its
    // children's orders in turn, then its separator: order_part's sequence.
    struct Node {
        std::vector<std::size_t> list;
        std::size_t weight = 0;
        std::vector<std::size_t> done;
        std::vector<std::size_t> children;
        std::vector<std::size_t> sep;
        // A side of the first split's level cut split ahead of that split's
        // result: its own result is held until that result keeps or drops it.
        enum class Ahead { No, Held, Kept, Dropped } ahead = Ahead::No;
        bool finished = false;
        SplitResult held;
    };
    std::deque<Node> nodes;  // grows at the back only: references stay valid
    nodes.push_back({std::move(all), total_weight, {}, {}, {}, Node::Ahead::No, false, {}});
    // Parts waiting to be taken, heaviest first (then the earlier node).
    auto lighter = [&](std::size_t x, std::size_t y) {
        return nodes[x].weight != nodes[y].weight ? nodes[x].weight < nodes[y].weight : x > y;
    };
    // The tree walked in order: each node's own order, its children, its separator.
    // The lists in that order, then copied into out on the workers (ranges
    // of out, each from the lists it overlaps; its pages mapped by them).
    auto emit = [&] {
        std::vector<const std::vector<std::size_t>*> seq;
        std::vector<std::pair<std::size_t, std::size_t>> walk{{0, 0}};  // node, next child
        while (!walk.empty()) {
            auto& [i, c] = walk.back();
            Node& node = nodes[i];
            if (c == 0 && !node.done.empty()) seq.push_back(&node.done);
            if (c < node.children.size()) {
                const std::size_t next = node.children[c++];
                walk.push_back({next, 0});
                continue;
            }
            if (!node.sep.empty()) seq.push_back(&node.sep);
            walk.pop_back();
        }
        std::vector<std::size_t> at(seq.size() + 1, 0);  // where each list starts in out
        for (std::size_t j = 0; j < seq.size(); ++j) at[j + 1] = at[j] + seq[j]->size();
        if (!out.empty() || at.back() < kParallelTables) {
            for (const std::vector<std::size_t>* list : seq) out.insert(out.end(), list->begin(), list->end());
            return;
        }
        dealt_array(out, at.back(), workers);
        const std::vector<par::Range> rs = par::ranges(at.back(), workers);
        deal(rs.size(), workers, [&](std::size_t r) {
            const auto [first, last] = rs[r];
            std::size_t j = std::size_t(std::upper_bound(at.begin(), at.end(), first) - at.begin()) - 1;
            for (std::size_t x = first; x < last; ++j) {
                const std::size_t end = std::min(last, at[j + 1]);
                std::copy(seq[j]->begin() + std::ptrdiff_t(x - at[j]), seq[j]->begin() + std::ptrdiff_t(end - at[j]),
                          out.begin() + std::ptrdiff_t(x));
                x = end;
            }
        });
    };
    std::vector<std::size_t> waiting{0};
    // Node i's split result: its parts wait in turn.
    auto settle = [&](std::size_t i, SplitResult& r) {
        auto child = [&](std::vector<std::size_t>&& part) {
            const std::size_t w = weight_of(part);
            nodes[i].children.push_back(nodes.size());
            nodes.push_back({std::move(part), w, {}, {}, {}, Node::Ahead::No, false, {}});
            waiting.push_back(nodes.size() - 1);
            std::push_heap(waiting.begin(), waiting.end(), lighter);
        };
        if (r.kind == SplitResult::Kind::Parts) {
            for (std::vector<std::size_t>& p : r.parts) child(std::move(p));
        } else if (r.kind == SplitResult::Kind::Separator) {
            child(std::move(r.near));
            child(std::move(r.far));
            nodes[i].sep = std::move(r.sep);
        }
    };
    // The first split runs here, before the workers' loop, so that its graph
    // and coarsening have the team's threads (parallel loops within that
    // loop start threads of their own), except where it can end in its
    // level cut (one try, no shift of its separator): then it runs in the
    // workers' loop below, and that cut's sides wait there as parts as soon
    // as the cut is made, split by the workers that the multilevel cut
    // leaves free (on a 125k-row grid the search and level cut take half of
    // the multilevel cut's time, and the level cut is kept). They are kept
    // where the first split's sides are theirs (each split depends on its
    // part alone), else dropped: those being split are told to end, and the
    // first split's own sides wait until they have (they share tables).
    const bool ahead = workers >= 2 && !two_tries && !rough && total_weight >= kParallelWeight;
    if (total_weight >= kParallelWeight && !ahead) {
        waiting.clear();
        SplitResult r = split(std::move(nodes[0].list), nodes[0].done, workers);
        settle(0, r);
        if (waiting.empty()) {
            emit();
            return;
        }
    }
    std::size_t running = 0;
    bool failed = false;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::size_t> ahead_lists[2];
    std::size_t ahead_first = 0;    // the first of the two sides' nodes, once made
    std::atomic<bool> drop{false};  // set once the first split drops them
    std::size_t dropped_running = 0;  // sides dropped while being split: the first split's sides wait for them
    const LevelCutHook start = [&](const std::vector<std::size_t>& near, const std::vector<std::size_t>& far) {
        {
            const std::lock_guard<std::mutex> guard(lock);
            ahead_lists[0] = near;
            ahead_lists[1] = far;
            ahead_first = nodes.size();
            for (const std::vector<std::size_t>* list : {&near, &far}) {
                nodes.push_back({*list, weight_of(*list), {}, {}, {}, Node::Ahead::Held, false, {}});
                waiting.push_back(nodes.size() - 1);
                std::push_heap(waiting.begin(), waiting.end(), lighter);
            }
        }
        changed.notify_all();
    };
    // Node i's split result, under lock: the first split's keeps or drops
    // the sides split ahead; theirs wait for it.
    auto finish = [&](std::size_t i, SplitResult& r) {
        Node& node = nodes[i];
        if (node.ahead == Node::Ahead::Held) {
            node.held = std::move(r);
            node.finished = true;
            return;
        }
        if (node.ahead == Node::Ahead::Dropped) {
            // Its tables are free for the first split's own sides now.
            if (--dropped_running == 0) settle(0, nodes[0].held);
            return;
        }
        if (i != 0 || !ahead || ahead_first == 0) {
            settle(i, r);
            return;
        }
        const bool kept =
            r.kind == SplitResult::Kind::Separator && r.near == ahead_lists[0] && r.far == ahead_lists[1];
        for (std::size_t j = ahead_first; j < ahead_first + 2; ++j) {
            Node& side = nodes[j];
            side.ahead = kept ? Node::Ahead::Kept : Node::Ahead::Dropped;
            if (kept) {
                nodes[0].children.push_back(j);
                if (side.finished) settle(j, side.held);
                continue;
            }
            const auto at = std::find(waiting.begin(), waiting.end(), j);
            if (at != waiting.end()) {
                waiting.erase(at);
                std::make_heap(waiting.begin(), waiting.end(), lighter);
            } else if (!side.finished) {
                ++dropped_running;
            }
        }
        if (kept) {
            nodes[0].sep = std::move(r.sep);
        } else if (dropped_running == 0) {
            settle(0, r);
        } else {
            drop.store(true, std::memory_order_relaxed);
            nodes[0].held = std::move(r);
        }
    };
    // A loop of a split's deal() that workers without a part join: they take
    // its next j as its own thread does, up to `seats` of them.
    struct Loan {
        std::size_t k = 0;
        const std::function<void(std::size_t)>* body = nullptr;
        std::atomic<std::size_t> next{0};
        unsigned seats = 0;   // under lock
        unsigned active = 0;  // helpers inside, under lock
        std::exception_ptr error;  // the first body's failure, under lock
    };
    std::vector<Loan*> loans;  // open to helpers, under lock
    auto run_loan = [](Loan& loan) {
        std::exception_ptr error;
        for (std::size_t j = loan.next.fetch_add(1, std::memory_order_relaxed); j < loan.k;
             j = loan.next.fetch_add(1, std::memory_order_relaxed)) {
            try {
                (*loan.body)(j);
            } catch (...) {
                error = std::current_exception();
                loan.next.store(loan.k, std::memory_order_relaxed);
                break;
            }
        }
        return error;
    };
    const LoopLender lender = [&](std::size_t k, unsigned threads, const std::function<void(std::size_t)>& body) {
        Loan loan;
        loan.k = k;
        loan.body = &body;
        loan.seats = threads - 1;
        {
            const std::lock_guard<std::mutex> guard(lock);
            loans.push_back(&loan);
        }
        changed.notify_all();
        std::exception_ptr error = run_loan(loan);
        std::unique_lock<std::mutex> held(lock);
        loans.erase(std::find(loans.begin(), loans.end(), &loan));
        changed.wait(held, [&] { return loan.active == 0; });
        if (!error) error = loan.error;
        held.unlock();
        if (error) std::rethrow_exception(error);
    };
    // A loan a free worker may join (nullptr: none).
    auto open_loan = [&]() -> Loan* {
        for (Loan* l : loans)
            if (l->seats > 0 && l->next.load(std::memory_order_relaxed) < l->k) return l;
        return nullptr;
    };
    // Each worker takes the heaviest waiting part as it is free: a heavy one
    // is split and its parts wait in turn (the workers shared among the parts
    // in hand for its graph and coarsening), a light one ordered whole. A
    // worker with no part to take helps the loops of the splits running.
    auto work = [&](std::size_t) {
        const LendingScope lending(&lender);
        std::unique_lock<std::mutex> held(lock);
        for (;;) {
            changed.wait(held, [&] { return failed || !waiting.empty() || running == 0 || open_loan() != nullptr; });
            if (failed) return;
            if (waiting.empty()) {
                Loan* loan = open_loan();
                if (loan == nullptr) {
                    if (running == 0) return;
                    continue;  // taken up meanwhile
                }
                --loan->seats;
                ++loan->active;
                held.unlock();
                std::exception_ptr error = run_loan(*loan);
                held.lock();
                if (error && !loan->error) loan->error = error;
                --loan->active;
                changed.notify_all();
                continue;
            }
            std::pop_heap(waiting.begin(), waiting.end(), lighter);
            const std::size_t i = waiting.back();
            waiting.pop_back();
            ++running;
            const unsigned budget = std::max(1u, unsigned(workers / (running + waiting.size())));
            Node& node = nodes[i];
            std::vector<std::size_t> list = std::move(node.list);
            const std::size_t weight = node.weight;
            const bool side_ahead = node.ahead != Node::Ahead::No;
            held.unlock();
            SplitResult r;
            try {
                if (i == 0 && ahead)
                    r = split(std::move(list), node.done, budget, &start);
                else if (weight >= kParallelWeight)
                    r = side_ahead ? split(std::move(list), node.done, std::max(budget, 2u), nullptr, &drop)
                                   : split(std::move(list), node.done, budget);
                else
                    order_part(std::move(list), node.done);
            } catch (...) {
                held.lock();
                failed = true;
                changed.notify_all();
                throw;
            }
            held.lock();
            finish(i, r);
            --running;
            changed.notify_all();
        }
    };
    par::run_parts(workers, work, "a scoped thread panicked");
    emit();
}


}  // namespace

VertexCover min_vertex_cover(std::size_t nv, const std::vector<std::vector<std::size_t>>& nbrs) {
    const std::size_t nu = nbrs.size();
    std::vector<std::size_t> pu(nu, none);
    std::vector<std::size_t> pv(nv, none);
    std::vector<std::size_t> dist(nu);
    std::vector<std::size_t> queue;
    std::vector<std::size_t> ptr(nu);
    std::vector<std::size_t> walk;
    constexpr std::size_t inf = none;

    // Hopcroft-Karp phases.
    for (;;) {
        queue.clear();
        for (std::size_t u = 0; u < nu; ++u) {
            if (pu[u] == none) {
                dist[u] = 0;
                queue.push_back(u);
            } else {
                dist[u] = inf;
            }
        }
        if (queue.empty()) break;
        bool found = false;
        for (std::size_t h = 0; h < queue.size(); ++h) {
            const std::size_t u = queue[h];
            for (std::size_t v : nbrs[u]) {
                if (pv[v] == none) {
                    found = true;
                } else {
                    const std::size_t w = pv[v];
                    if (dist[w] == inf) {
                        dist[w] = dist[u] + 1;
                        queue.push_back(w);
                    }
                }
            }
        }
        if (!found) break;
        std::fill(ptr.begin(), ptr.end(), 0);
        for (std::size_t u = 0; u < nu; ++u) {
            if (pu[u] != none) continue;
            walk.assign(1, u);
            while (!walk.empty()) {
                const std::size_t x = walk.back();
                if (ptr[x] >= nbrs[x].size()) {
                    dist[x] = inf;
                    walk.pop_back();
                    continue;
                }
                std::size_t v = nbrs[x][ptr[x]++];
                if (pv[v] == none) {
                    for (std::size_t i = walk.size(); i-- > 0;) {
                        const std::size_t y = walk[i];
                        const std::size_t prev = pu[y];
                        pu[y] = v;
                        pv[v] = y;
                        v = prev;
                    }
                    break;
                }
                const std::size_t w = pv[v];
                if (dist[w] != inf && dist[w] == dist[x] + 1) walk.push_back(w);
            }
        }
    }

    // König: alternating reachability from the free members of U.
    std::vector<char> vis_u(nu, 0);
    std::vector<char> vis_v(nv, 0);
    walk.clear();
    for (std::size_t u = 0; u < nu; ++u) {
        if (pu[u] == none) {
            vis_u[u] = 1;
            walk.push_back(u);
        }
    }
    while (!walk.empty()) {
        const std::size_t x = walk.back();
        walk.pop_back();
        for (std::size_t v : nbrs[x]) {
            if (!vis_v[v] && v != pu[x]) {
                vis_v[v] = 1;
                const std::size_t w = pv[v];
                if (w != none && !vis_u[w]) {
                    vis_u[w] = 1;
                    walk.push_back(w);
                }
            }
        }
    }
    VertexCover cover;
    for (std::size_t u = 0; u < nu; ++u)
        if (!vis_u[u]) cover.u.push_back(u);
    for (std::size_t v = 0; v < nv; ++v)
        if (vis_v[v]) cover.v.push_back(v);
    return cover;
}

std::vector<std::size_t> nested_dissection(const CsrMatrix& a) { return nested_dissection(a, par::n_threads()); }

namespace {


// The supervariable graph of a (n >= 1): runs of neighbouring rows with
// identical column lists, supervariable g holding rows starts[g] ..
// starts[g+1]-1 and weighing their count.
struct SupervariableGraph {
    std::vector<std::size_t> weight;
    std::vector<std::size_t> adj_ptr;  // adj[g] = adj_idx[adj_ptr[g] .. adj_ptr[g+1]]
    std::vector<GraphIndex> adj_idx;
};

// Threads for the passes over the rows and groups: the workers on a matrix
// of many entries, else one.
unsigned list_threads(const CsrMatrix& a, unsigned workers) {
    return workers >= 2 && a.nnz() >= tuning::kProductMinEntries ? workers : 1;
}

// Rows (groups) per block of those passes: blocks fixed by the count, each
// block's part of a table made the same way on any thread. An elasticity
// block of 24 cells a side has 15625 groups of 81 entries.
constexpr std::size_t kListBlock = std::size_t{1} << 11;

// body(first, last) for each block of 0..n, on `threads` threads (in turn
// here when 1).
template <class F>
void over_blocks(std::size_t n, unsigned threads, F&& body) {
    const std::size_t blocks = (n + kListBlock - 1) / kListBlock;
    auto run = [&](std::size_t b) { body(b * kListBlock, std::min(n, (b + 1) * kListBlock)); };
    if (threads <= 1 || blocks <= 1) {
        for (std::size_t b = 0; b < blocks; ++b) run(b);
        return;
    }
    deal(blocks, threads, run);
}

// The checks of a's shape and columns, those in blocks of 131072 entries
// on `workers` threads where a has many entries.
void check_square(const CsrMatrix& a, unsigned workers) {
    const std::size_t n = a.nrows;
    QOR_CHECK(a.ncols == n, "nested dissection needs a square matrix");
    QOR_CHECK(n < kMaxGraphVertices,
              "Nested dissection orders matrices of fewer than 4294967295 rows; solve a larger system iteratively.");
    QOR_CHECK(a.row_ptr.size() == n + 1, "row_ptr must hold nrows + 1 entries");
    constexpr std::size_t block = std::size_t{1} << 17;
    const std::size_t nnz = a.col_idx.size(), blocks = (nnz + block - 1) / block;
    std::vector<char> out_of_range(blocks, 0);
    auto check = [&](std::size_t b) {
        bool bad = false;
        for (std::size_t e = b * block; e < std::min(nnz, (b + 1) * block); ++e) bad |= a.col_idx[e] >= n;
        out_of_range[b] = bad;
    };
    const unsigned threads = list_threads(a, workers);
    if (threads <= 1)
        for (std::size_t b = 0; b < blocks; ++b) check(b);
    else
        deal(blocks, threads, check);
    for (char bad : out_of_range) QOR_CHECK(!bad, "column index out of range");
}

// The supervariable of each row (runs of neighbouring rows with identical
// column lists), their first rows in starts (and n last).
std::vector<std::size_t> supervariable_groups(const CsrMatrix& a, unsigned workers, std::vector<std::size_t>& starts) {
    const std::size_t n = a.nrows;
    auto same_row = [&](std::size_t i, std::size_t j) {
        const std::size_t li = a.row_ptr[i + 1] - a.row_ptr[i];
        if (li != a.row_ptr[j + 1] - a.row_ptr[j]) return false;
        return std::equal(a.col_idx.begin() + a.row_ptr[i], a.col_idx.begin() + a.row_ptr[i + 1],
                          a.col_idx.begin() + a.row_ptr[j]);
    };
    const unsigned threads = list_threads(a, workers);
    // Whether each row starts a group, and how many start in each block.
    std::vector<char> starts_group;
    dealt_array(starts_group, n, threads);
    std::vector<std::size_t> count((n + kListBlock - 1) / kListBlock + 1, 0);
    over_blocks(n, threads, [&](std::size_t first, std::size_t last) {
        std::size_t c = 0;
        for (std::size_t i = first; i < last; ++i) {
            starts_group[i] = i == 0 || !same_row(i, i - 1);
            c += std::size_t(starts_group[i]);
        }
        count[first / kListBlock + 1] = c;
    });
    for (std::size_t b = 1; b < count.size(); ++b) count[b] += count[b - 1];
    dealt_array(starts, count.back() + 1, threads);
    std::vector<std::size_t> group;
    dealt_array(group, n, threads);
    over_blocks(n, threads, [&](std::size_t first, std::size_t last) {
        std::size_t g = count[first / kListBlock];
        for (std::size_t i = first; i < last; ++i) {
            if (starts_group[i]) starts[g++] = i;
            group[i] = g - 1;
        }
    });
    starts.back() = n;
    return group;
}

SupervariableGraph supervariable_lists(const CsrMatrix& a, unsigned workers, std::vector<std::size_t>& starts) {
    const std::vector<std::size_t> group = supervariable_groups(a, workers, starts);
    const unsigned threads = list_threads(a, workers);
    const std::size_t ng = starts.size() - 1;

    // Group g's list into l: the groups of its first row's columns, its own
    // left out, sorted and distinct.
    auto list_of = [&](std::size_t g, std::vector<GraphIndex>& l) {
        l.clear();
        const std::size_t r = starts[g];
        std::size_t last = none;
        for (std::size_t e = a.row_ptr[r]; e < a.row_ptr[r + 1]; ++e) {
            const std::size_t h = group[a.col_idx[e]];
            if (h == g || h == last) continue;
            l.push_back(GraphIndex(h));
            last = h;
        }
        // Sorted rows among single-row groups give sorted, distinct lists.
        if (!std::is_sorted(l.begin(), l.end())) {
            std::sort(l.begin(), l.end());
            l.erase(std::unique(l.begin(), l.end()), l.end());
        }
    };
    SupervariableGraph sg;
    if (threads <= 1) {
        // In one pass, each list written once.
        sg.weight.resize(ng);
        sg.adj_ptr.reserve(ng + 1);
        sg.adj_ptr.push_back(0);
        std::size_t bound = 0;
        for (std::size_t g = 0; g < ng; ++g) bound += a.row_ptr[starts[g] + 1] - a.row_ptr[starts[g]];
        sg.adj_idx.reserve(bound);
        std::vector<GraphIndex> l;
        for (std::size_t g = 0; g < ng; ++g) {
            sg.weight[g] = starts[g + 1] - starts[g];
            list_of(g, l);
            sg.adj_idx.insert(sg.adj_idx.end(), l.begin(), l.end());
            sg.adj_ptr.push_back(sg.adj_idx.size());
        }
        return sg;
    }
    // On the workers: the lists' lengths by blocks of groups, then the lists
    // made again and written in place (fresh storage whose pages the workers
    // map, of small pages: it lives for one ordering).
    dealt_array(sg.weight, ng, threads);
    dealt_array(sg.adj_ptr, ng + 1, threads);
    std::vector<std::size_t> base((ng + kListBlock - 1) / kListBlock + 1, 0);
    over_blocks(ng, threads, [&](std::size_t first, std::size_t last) {
        std::vector<GraphIndex> l;
        std::size_t at = 0;
        for (std::size_t g = first; g < last; ++g) {
            sg.weight[g] = starts[g + 1] - starts[g];
            list_of(g, l);
            at += l.size();
            sg.adj_ptr[g + 1] = at;
        }
        base[first / kListBlock + 1] = at;
    });
    for (std::size_t b = 1; b < base.size(); ++b) base[b] += base[b - 1];
    dealt_array(sg.adj_idx, base.back(), threads);
    over_blocks(ng, threads, [&](std::size_t first, std::size_t last) {
        std::vector<GraphIndex> l;
        const std::size_t offset = base[first / kListBlock];
        for (std::size_t g = first; g < last; ++g) {
            list_of(g, l);
            sg.adj_ptr[g + 1] += offset;
            std::copy(l.begin(), l.end(), sg.adj_idx.begin() + std::ptrdiff_t(sg.adj_ptr[g + 1] - l.size()));
        }
    });
    return sg;
}

// The ordering state on the supervariable graph of a.
std::unique_ptr<Nd> supervariable_graph(const CsrMatrix& a, unsigned workers, std::vector<std::size_t>& starts) {
    SupervariableGraph sg = supervariable_lists(a, workers, starts);
    auto made = std::make_unique<Nd>(std::move(sg.weight), workers);
    made->total_weight = a.nrows;
    made->adj_ptr = std::move(sg.adj_ptr);
    made->adj_idx = std::move(sg.adj_idx);
    return made;
}

std::vector<std::size_t> order_all(Nd& nd, unsigned workers) {
    const std::size_t ng = nd.weight.size();
    std::vector<std::size_t> all;
    dealt_array(all, ng, ng >= kParallelTables ? workers : 1);
    over_blocks(ng, ng >= kParallelTables ? workers : 1, [&](std::size_t first, std::size_t last) {
        for (std::size_t g = first; g < last; ++g) all[g] = g;
    });
    std::vector<std::size_t> order;
    order.reserve(ng);
    {
        const qor::InterruptibleWait polled;
        if (workers <= 1)
            nd.order_part(std::move(all), order);
        else
            nd.order_parallel(std::move(all), workers, order);
    }
    QOR_CHECK(order.size() == ng, "ordering must list every supervariable once");
    return order;
}

// The supervariable graph's lists read from the rows of a, for
// coarsen_graph: the groups of a row's columns, its own left out (columns
// increase along a row and groups are runs of rows, so they come sorted).
struct RowLists {
    const CsrMatrix& a;
    const std::vector<std::size_t>& starts;
    const std::vector<std::size_t>& group;
    std::size_t bound(std::size_t g) const { return a.row_ptr[starts[g] + 1] - a.row_ptr[starts[g]]; }
    template <class F>
    void each(std::size_t g, F&& f) const {
        const std::size_t r = starts[g];
        std::size_t last = none;
        for (std::size_t e = a.row_ptr[r]; e < a.row_ptr[r + 1]; ++e) {
            const std::size_t h = group[a.col_idx[e]];
            if (h == g || h == last) continue;
            f(h, std::size_t{1});
            last = h;
        }
    }
};

// Levels of heavy-edge matching before the guess's ordering, and the most
// supervariables a coarse vertex may hold.
constexpr int kGuessLevels = 4;
constexpr std::size_t kGuessMerge = 16;
// How far the dense blocks of the coarse vertices, under the rough ordering,
// overstate the factor of the real ordering: measured on 3D Poisson grids
// (7- and 27-point, 9k to 314k rows) and hex8 elasticity blocks of 10k to
// 89k rows, 4.2 to 5.8 in entries and 12.7 to 20 in flops (tet4 cubes of 9k
// to 227k rows: 3.9 to 4.8 and 10 to 13).
constexpr double kGuessEntriesBias = 4.75;
constexpr double kGuessFlopsBias = 14.0;
// Graphs whose vertex degrees spread widely (quadratic cells: a corner node
// has about twice the neighbours of a mid-edge one) and irregularly (free
// meshes, where the number of cells at an edge varies) are overstated more,
// and more the larger they are: on tet10 parts meshed by Gmsh (plates with a
// hole, brackets, cantilevers of 15k to 400k rows) the biased guess over the
// count was 1.11 (n / 1e4)^0.100 in entries and 1.57 (n / 1e4)^0.095 in
// flops (those of the amalgamated supernodes), within 6 % and 9 % of the
// measured ratios; on structured tet10 boxes about 0.9 and 0.86, as on grids.
// The spread is the coefficient of variation of the coupled supervariables'
// degrees: 0.05 to 0.27 on grids and tet4 meshes, 0.45 to 0.55 on tet10
// ones. The irregularity is that of the degrees at or below the mean (the
// mid-edge nodes of tet10 cells): 0.10 on structured tet10 boxes, 0.18 to
// 0.20 on free ones. The correction grows from none to all of it as the
// spread goes from kSpreadLow to kSpreadHigh, times as the irregularity goes
// from kIrregularLow to kIrregularHigh.
constexpr double kSpreadLow = 0.3, kSpreadHigh = 0.45;
constexpr double kIrregularLow = 0.13, kIrregularHigh = 0.17;
constexpr double kSpreadEntries = 1.11, kSpreadEntriesPower = 0.100;
constexpr double kSpreadFlops = 1.57, kSpreadFlopsPower = 0.095;

// The share of the correction above for a, from the row lengths of the
// supervariables coupled to others (a fixed unknown's row holds its
// diagonal alone).
double spread_share(const CsrMatrix& a, const std::vector<std::size_t>& starts) {
    auto coupled = [&](std::size_t g, double& len) {
        const std::size_t r = starts[g];
        len = double(a.row_ptr[r + 1] - a.row_ptr[r]);
        return len > double(starts[g + 1] - r);
    };
    // Coefficient of variation of the lengths at most `below` (all: infinity).
    auto variation = [&](double below) {
        double count = 0.0, sum = 0.0, squares = 0.0, len = 0.0;
        for (std::size_t g = 0; g + 1 < starts.size(); ++g) {
            if (!coupled(g, len) || len > below) continue;
            count += 1.0;
            sum += len;
            squares += len * len;
        }
        if (count < 2.0) return std::pair{0.0, 0.0};
        const double mean = sum / count;
        return std::pair{std::sqrt(std::max(0.0, squares / count - mean * mean)) / mean, mean};
    };
    const auto [spread, mean] = variation(std::numeric_limits<double>::infinity());
    auto ramp = [](double x, double lo, double hi) { return std::clamp((x - lo) / (hi - lo), 0.0, 1.0); };
    const double share = ramp(spread, kSpreadLow, kSpreadHigh);
    if (share == 0.0) return 0.0;
    return share * ramp(variation(mean).first, kIrregularLow, kIrregularHigh);
}

}  // namespace

std::vector<std::size_t> nested_dissection(const CsrMatrix& a, unsigned workers) {
    check_square(a, workers);
    const std::size_t n = a.nrows;
    if (n == 0) return {};
    // What the workers free goes back to the system rather than staying in
    // their malloc arenas, where it would add to the peak of what comes next
    // (the factorisation); until the ordering ends each arena keeps what its
    // parts free and take again.
    const par::TrimmedArenas trimmed(workers > 1, kKeptArenaTop);
    std::vector<std::size_t> starts;
    std::unique_ptr<Nd> nd = supervariable_graph(a, workers, starts);
    const std::vector<std::size_t> order = order_all(*nd, workers);
    // The rows of each supervariable in turn: in blocks of the order on the
    // workers, each block's rows from where the blocks before it end.
    std::vector<std::size_t> perm;
    const unsigned threads = order.size() >= kParallelTables ? list_threads(a, workers) : 1;
    if (threads <= 1) {
        perm.reserve(n);
        for (std::size_t g : order)
            for (std::size_t r = starts[g]; r < starts[g + 1]; ++r) perm.push_back(r);
    } else {
        std::vector<std::size_t> at((order.size() + kListBlock - 1) / kListBlock + 1, 0);
        over_blocks(order.size(), threads, [&](std::size_t first, std::size_t last) {
            std::size_t rows = 0;
            for (std::size_t i = first; i < last; ++i) rows += starts[order[i] + 1] - starts[order[i]];
            at[first / kListBlock + 1] = rows;
        });
        for (std::size_t b = 1; b < at.size(); ++b) at[b] += at[b - 1];
        dealt_array(perm, n, threads);
        over_blocks(order.size(), threads, [&](std::size_t first, std::size_t last) {
            std::size_t p = at[first / kListBlock];
            for (std::size_t i = first; i < last; ++i)
                for (std::size_t r = starts[order[i]]; r < starts[order[i] + 1]; ++r) perm[p++] = r;
        });
    }
    nd.reset();
    return perm;
}

FactorGuess guess_factor(const CsrMatrix& a) { return guess_factor(a, par::n_threads()); }

FactorGuess guess_factor(const CsrMatrix& a, unsigned workers) {
    check_square(a, workers);
    const std::size_t n = a.nrows;
    FactorGuess guess;
    if (n == 0) return guess;
    // No trimmed arenas: the guess holds a fraction of what the ordering
    // does, and returning its memory to the system made the multigrid set-up
    // that follows it fault its pages in anew.
    std::vector<std::size_t> starts;
    WeightedGraph g;
    std::size_t heaviest = 1;
    int level = 0;
    double share = 0.0;
    {
        // The first matching reads the supervariable graph's lists straight
        // from the rows of a (unit edge weights): the graph itself is made
        // only when that matching does not shrink it.
        const std::vector<std::size_t> group = supervariable_groups(a, workers, starts);
        share = spread_share(a, starts);
        const std::size_t ng = starts.size() - 1;
        std::vector<std::size_t> vw(ng);
        for (std::size_t v = 0; v < ng; ++v) {
            vw[v] = starts[v + 1] - starts[v];
            heaviest = std::max(heaviest, vw[v]);
        }
        const RowLists lists{a, starts, group};
        std::vector<GraphIndex> cmap;
        WeightedGraph c = coarsen_graph(vw, lists, a.nnz(), kGuessMerge * heaviest, cmap, workers);
        if (10 * c.size() > 9 * ng) {
            SupervariableGraph fine = supervariable_lists(a, workers, starts);
            g.vw = std::move(fine.weight);
            g.ptr = std::move(fine.adj_ptr);
            g.adj = std::move(fine.adj_idx);  // unit edge weights: ew left empty
            level = kGuessLevels;
        } else {
            g = std::move(c);
            level = 1;
        }
    }
    for (; level < kGuessLevels; ++level) {
        qor::poll_interrupt();
        std::vector<GraphIndex> cmap;
        WeightedGraph c = coarsen(g, kGuessMerge * heaviest, cmap, workers);
        if (10 * c.size() > 9 * g.size()) break;
        g = std::move(c);
    }
    const std::size_t nc = g.size();
    Nd nd(g.vw, workers);
    nd.total_weight = n;
    nd.rough = true;
    nd.adj_ptr = std::move(g.ptr);
    nd.adj_idx = std::move(g.adj);
    const std::vector<std::size_t> order = order_all(nd, workers);

    // Column counts of the coarse graph's factor in that order (row subtrees
    // of the elimination tree), each row weighing its rows of A.
    std::vector<std::size_t> pos(nc);
    for (std::size_t k = 0; k < nc; ++k) pos[order[k]] = k;
    std::vector<std::size_t> parent(nc, none), ancestor(nc, none);
    for (std::size_t k = 0; k < nc; ++k) {
        const std::size_t v = order[k];
        for (std::size_t e = nd.adj_ptr[v]; e < nd.adj_ptr[v + 1]; ++e) {
            std::size_t i = pos[nd.adj_idx[e]];
            while (i < k) {
                const std::size_t next = ancestor[i];
                ancestor[i] = k;
                if (next == none) {
                    parent[i] = k;
                    break;
                }
                i = next;
            }
        }
    }
    std::vector<double> below(nc, 0.0);
    std::vector<std::size_t> mark(nc, none);
    for (std::size_t l = 0; l < nc; ++l) {
        mark[l] = l;
        const std::size_t v = order[l];
        const double w = double(nd.weight[v]);
        for (std::size_t e = nd.adj_ptr[v]; e < nd.adj_ptr[v + 1]; ++e) {
            std::size_t i = pos[nd.adj_idx[e]];
            while (i != none && i < l && mark[i] != l) {
                mark[i] = l;
                below[i] += w;
                i = parent[i];
            }
        }
    }
    // Each coarse vertex a dense block of its rows.
    for (std::size_t k = 0; k < nc; ++k) {
        const double w = double(nd.weight[order[k]]), p = below[k];
        guess.entries += w * p + w * (w + 1.0) / 2.0;
        guess.flops += (w * p) * p + ((w * w) * p + (w * w * w) / 3.0);
    }
    guess.entries /= kGuessEntriesBias;
    guess.flops /= kGuessFlopsBias;
    if (share > 0.0) {
        const double size = double(n) / 1e4;
        guess.entries /= 1.0 + share * std::max(0.0, kSpreadEntries * std::pow(size, kSpreadEntriesPower) - 1.0);
        guess.flops /= 1.0 + share * std::max(0.0, kSpreadFlops * std::pow(size, kSpreadFlopsPower) - 1.0);
    }
    return guess;
}

namespace {

// A part of the grid: its nodes along each axis and, per face, whether an
// enclosing cut bounds it there.
struct GridBox {
    double d[3];
    bool bound[3][2];
};

constexpr double kGridLeafNodes = 16.0;
// The plane model's entries and flops over those of nested_dissection,
// measured on cubes, bars, plates and a 2D grid of 3k to 1M rows (one and
// three rows a node): 0.88 to 1.03 in entries, 0.82 to 0.96 in flops.
constexpr double kGridEntriesBias = 0.9;
constexpr double kGridFlopsBias = 0.9;

void grid_front(double w, double p, FactorGuess& g) {
    g.entries += w * p + w * (w + 1.0) / 2.0;
    g.flops += (w * p) * p + ((w * w) * p + (w * w * w) / 3.0);
}

void grid_part(const GridBox& b, double block, FactorGuess& g) {
    double border = 0.0;
    for (int i = 0; i < 3; ++i) {
        const double face = b.d[(i + 1) % 3] * b.d[(i + 2) % 3];
        border += face * (double(b.bound[i][0]) + double(b.bound[i][1]));
    }
    border *= block;
    const double nodes = b.d[0] * b.d[1] * b.d[2];
    int axis = 0;
    for (int i = 1; i < 3; ++i)
        if (b.d[i] > b.d[axis]) axis = i;
    if (nodes <= kGridLeafNodes || b.d[axis] < 3.0) {
        grid_front(block * nodes, border, g);
        return;
    }
    const double length = b.d[axis];
    const double near = std::floor((length - 1.0) / 2.0);
    GridBox lo = b, hi = b;
    lo.d[axis] = near;
    lo.bound[axis][1] = true;
    hi.d[axis] = length - 1.0 - near;
    hi.bound[axis][0] = true;
    FactorGuess part;
    grid_part(lo, block, part);
    if (hi.d[axis] == lo.d[axis] && b.bound[axis][0] == b.bound[axis][1]) {
        // Mirror images: the same fronts twice.
        part.entries *= 2.0;
        part.flops *= 2.0;
    } else {
        grid_part(hi, block, part);
    }
    g.entries += part.entries;
    g.flops += part.flops;
    grid_front(block * nodes / length, border, g);
}

}  // namespace

FactorGuess grid_factor_guess(std::size_t nx, std::size_t ny, std::size_t nz, std::size_t block) {
    FactorGuess g;
    if (nx == 0 || ny == 0 || nz == 0 || block == 0) return g;
    GridBox b{{double(nx), double(ny), double(nz)}, {{false, false}, {false, false}, {false, false}}};
    grid_part(b, double(block), g);
    g.entries /= kGridEntriesBias;
    g.flops /= kGridFlopsBias;
    return g;
}

}  // namespace qor_linalg::sparse_chol

// Context of one numeric factorisation and its thread schedule.
//
// Numeric holds what every worker reads (the matrix, the Symbolic, the
// children lists and the estimated work of every subtree) and the blocks,
// each filled once by the front of its supernode. The blocks are laid out
// one after the other (on 64-byte boundaries) in one mapping of fresh pages:
// they read as zero until their front writes them, so no block is cleared.
// Blocks written into an earlier factor's memory (BlockStorage, taken where
// it raises no peak) are mapped whole already: blocks of floats are written
// whole from their diagonals down, blocks of doubles are cleared there by
// their fronts, and the upper triangles nothing writes are still zero.
// A front maps its block's pages for writing when it starts (its team
// sharing them, page sizes as PagePolicy), so a page costs memory only from
// its front on.
//
// Schedule (all threads scoped, started and joined inside the call):
// - roots: with p >= 2 workers and two or more roots, each root whose subtree
//   work exceeds 1e6 gets its own worker with a budget share of p; the small
//   roots then run on the calling thread, ascending;
// - subtree(root, budget): below the chain of single children from the root,
//   a branching supernode whose root work is at least 2e8 and budget at
//   least 2 gives each child its own worker and share of the budget, then
//   runs the chain's fronts on this thread; otherwise the subtree is serial;
// - front: a front with m*m >= 200000 and at least 12.8e6 operations of its
//   own starts a team of `budget` workers (plus idle ones, up to p in all)
//   that lives until the front is done; workers that fall idle meanwhile
//   (another subtree done) join it before its next step that splits, up to
//   p in all. The team shares the extend-add of
//   each update, the rows below each panel, the updates inside each group of
//   four panels and the trailing update after each group, each split by
//   column (or row) ranges of about equal work once the step is big enough
//   to pay for it.
// share(B, w, total) = min(B, max(1, round(w*B/total))).
// Workers that sit idle (their subtree done, or waiting at a join) are
// counted in `idle` so that large fronts can take them. Ranges never change
// the arithmetic of an entry (its operations and their order are fixed), so
// the schedule moves time, never values.
//
// Interrupts: the thread that owns a front polls (qor::poll_interrupt) when
// the front starts and before every panel and group update; the calling
// thread polls while it waits for subtree workers (an InterruptibleWait), so
// a stop request ends the factorisation within one panel step of the
// largest front. Memory: a front has no buffer of its own (its first w
// columns are factored in its block, the rest in its packed update), large
// updates come from a pool shared by all workers, and std::bad_alloc of any
// worker or team member reaches the caller once, as itself.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "qor_linalg/csr_matrix.hpp"
#include "qor_linalg/sparse_chol/sparse_cholesky.hpp"
#include "qor_linalg/sparse_chol/symbolic.hpp"

namespace qor_linalg::sparse_chol {

// Page sizes for the fresh memory of one factorisation (its blocks and large
// updates): huge pages while they come fast (memory the system has just
// freed), small pages from the first large populate that finds them slow
// (memory handed back to the host, which costs far more to clear in huge
// pages than in small ones). Page sizes never change a value.
class PagePolicy {
public:
    // A mapping that lives through the factorisation: huge pages asked for
    // while they pay, dropped for all of them when they stop paying.
    void add(void* p, std::size_t bytes);
    // Maps the pages of [p, p + bytes) for writing in one call (no fault per
    // page); a page already mapped is left as it is. Times the large calls.
    void populate(void* p, std::size_t bytes);
    bool huge() const { return huge_.load(std::memory_order_relaxed); }

private:
    std::mutex mutex_;
    std::vector<std::pair<void*, std::size_t>> mappings_;
    std::atomic<bool> huge_{true};
};

// Maps the pages of entries [lo, hi) of the m x w column-major block f for
// writing, except those wholly above the diagonal of a column (from column
// kWideBlockColumn on, where that part spans two pages or more): nothing
// writes there, so they are mapped to the zero page for reading and hold no
// memory, as the solves read them.
inline constexpr std::size_t kWideBlockColumn = 1024;
template <class T>
void map_block(PagePolicy& pages, T* f, std::size_t m, std::size_t w, std::size_t lo, std::size_t hi);

// An update region after its factorisation, with the parts whose pages its
// freed updates left mapped (offset -> bytes); unmapped when it ends.
struct KeptRegion {
    char* at = nullptr;
    std::size_t bytes = 0;
    std::map<std::size_t, std::size_t> kept;
    std::size_t kept_bytes = 0;
    KeptRegion() = default;
    KeptRegion(const KeptRegion&) = delete;
    KeptRegion& operator=(const KeptRegion&) = delete;
    ~KeptRegion();
};

// Large update buffers of one factorisation: pages mapped for them and
// kept, once freed, for later updates of any worker (up to kKeepBytes;
// beyond it and when the pool ends they go back to the system). Updates made
// by one worker and freed by another would otherwise stay behind in that
// worker's heap, and the heaps of all workers grow with the worker count.
// A pool made with a region size carves the buffers from one mapping of
// that size instead (the smallest free part that fits, freed parts merged);
// a buffer given back returns its pages to the system, so the region costs
// the memory of the updates alive now (pages kept until the pool ends would
// stay beside the blocks made later and add to the peak), and a buffer taken
// is new zero pages, mapped in one call. Given a ceiling (keep_pages), freed
// pages of the region stay mapped while the bytes held and the pages kept
// together stay under it: a later buffer over them costs no page faults (and
// a clear only when asked zeroed), and make_room hands kept pages back
// before the memory held grows past the ceiling. With the ceiling at the
// peak the factorisation reaches anyway, kept pages never raise the peak.
class UpdatePool {
public:
    // Buffers from kRegionBytes on come from the region while it has room
    // (small ones made and freed by the threads of parallel subtrees would
    // otherwise stay behind in their malloc arenas, pinned there by later
    // ones, and add to the peak); past the region, or without one, those
    // from kMappedBytes on are mapped apart and smaller ones come from the heap.
    static constexpr std::size_t kRegionBytes = std::size_t(1) << 12;
    static constexpr std::size_t kMappedBytes = std::size_t(1) << 18;
    static constexpr std::size_t kKeepBytes = std::size_t(64) << 20;
    UpdatePool() = default;
    // With pages, fresh memory follows its page sizes; small pages otherwise.
    explicit UpdatePool(std::size_t region_bytes, PagePolicy* pages = nullptr);  // std::bad_alloc when out of memory
    // The same, its region `adopt`'s where that has the size (taken from it,
    // its kept pages kept as if freed here); a region of its own otherwise.
    UpdatePool(std::size_t region_bytes, PagePolicy* pages, KeptRegion* adopt);
    UpdatePool(const UpdatePool&) = delete;
    UpdatePool& operator=(const UpdatePool&) = delete;
    ~UpdatePool();
    // A zero-filled buffer of at least `bytes` (>= kRegionBytes); its size in
    // `got`. With zero false, memory an earlier buffer held is left as it was.
    // Null for one below kMappedBytes that the region has no room for.
    double* take(std::size_t bytes, std::size_t& got, bool zero = true);
    void give(double* p, std::size_t bytes);
    // Keeps freed pages of the region while *held plus the pages kept stay
    // at most `ceiling` bytes.
    void keep_pages(const std::atomic<std::uint64_t>* held, std::uint64_t ceiling);
    // Hands kept pages back until `bytes` more can be held under the ceiling.
    // Given a range [to, to + room) of fresh memory (page aligned, holding
    // nothing yet), the pages handed back are moved there first instead of
    // being given to the system, from `to` on; returns the bytes moved
    // (they hold what an earlier buffer left there). A fresh page costs far
    // more than one moved and cleared.
    std::size_t make_room(std::size_t bytes, char* to = nullptr, std::size_t room = 0);
    // The region with its kept pages, taken out of the pool (which then has
    // none), once every buffer of it is given back; null otherwise. Kept
    // pages go back first where they and the bytes held pass `ceiling`.
    std::shared_ptr<KeptRegion> release_region(std::uint64_t ceiling);

private:
    double* take_from_region(std::size_t bytes, std::size_t& got, bool zero);
    std::size_t trim(std::size_t bytes, char* to, std::size_t room);  // make_room with the mutex held
    std::mutex mutex_;
    std::vector<std::pair<double*, std::size_t>> free_;
    std::size_t free_bytes_ = 0;
    PagePolicy* pages_ = nullptr;
    char* region_ = nullptr;
    std::size_t region_bytes_ = 0;
    std::map<std::size_t, std::size_t> holes_;  // free parts of the region: offset -> bytes
    std::map<std::size_t, std::size_t> kept_;   // free parts whose pages stay mapped: offset -> bytes
    std::size_t kept_bytes_ = 0;
    std::size_t moves_ = 0;  // kept parts moved out by make_room
    const std::atomic<std::uint64_t>* held_ = nullptr;
    std::uint64_t ceiling_ = 0;
};

// Storage of an update, zero-filled unless `zero` is false: from the pool
// when large, else the heap.
class UpdateValues {
public:
    UpdateValues() = default;
    UpdateValues(std::size_t count, UpdatePool* pool, bool zero = true);  // std::bad_alloc when out of memory
    UpdateValues(UpdateValues&& o) noexcept : p_(o.p_), bytes_(o.bytes_), pool_(o.pool_) { o.release(); }
    UpdateValues& operator=(UpdateValues&& o) noexcept {
        if (this != &o) {
            reset();
            p_ = o.p_, bytes_ = o.bytes_, pool_ = o.pool_;
            o.release();
        }
        return *this;
    }
    UpdateValues(const UpdateValues&) = delete;
    UpdateValues& operator=(const UpdateValues&) = delete;
    ~UpdateValues() { reset(); }
    double* get() const { return p_; }
    void reset();

private:
    void release() { p_ = nullptr, bytes_ = 0, pool_ = nullptr; }
    double* p_ = nullptr;
    std::size_t bytes_ = 0;  // nonzero for pool buffers
    UpdatePool* pool_ = nullptr;
};

// Update matrix of a supernode: the lower triangle of the P x P Schur
// complement, packed by columns (column k holds rows k..P-1 and starts at
// k*P - k*(k-1)/2).
struct Update {
    std::vector<std::size_t> rows;
    UpdateValues values;
    static std::size_t packed_size(std::size_t p) { return p * (p + 1) / 2; }
    static std::size_t column_start(std::size_t p, std::size_t k) { return k * p - k * (k - 1) / 2; }
};

using UpdateResult = std::variant<Update, std::string>;

// Uncleared storage of `bytes` on 64-byte boundaries. From
// UpdatePool::kMappedBytes on it is a mapping of its own, whose pages go back
// to the system when it is freed: working storage made and freed by the
// threads of parallel subtrees would otherwise stay behind in their malloc
// arenas (pinned there by the updates allocated after it) and add to the
// factorisation's peak; and only the pages a thread writes cost memory.
class FreshBuffer {
public:
    FreshBuffer() = default;
    explicit FreshBuffer(std::size_t bytes);  // std::bad_alloc when out of memory
    FreshBuffer(FreshBuffer&& o) noexcept : p_(o.p_), bytes_(o.bytes_) { o.p_ = nullptr, o.bytes_ = 0; }
    FreshBuffer& operator=(FreshBuffer&& o) noexcept;
    FreshBuffer(const FreshBuffer&) = delete;
    FreshBuffer& operator=(const FreshBuffer&) = delete;
    ~FreshBuffer();
    void* get() const { return p_; }
    std::size_t bytes() const { return bytes_; }

private:
    void free() noexcept;
    void* p_ = nullptr;
    std::size_t bytes_ = 0;
};

// Storage on 64-byte boundaries that only grows: the packed panel, whose
// tiles the kernel loads whole vectors at a time from (no load across two
// cache lines).
class AlignedBuffer {
public:
    double* reserve(std::size_t count);  // std::bad_alloc when out of memory
private:
    FreshBuffer buf_;
};

// Working storage of one thread's fronts: position map (n entries), the
// column addresses of the front, the packed panel of the trailing update,
// the front rows of the children's updates and their runs of consecutive rows.
// A front has no buffer of its own: its first columns are its block (or,
// where the blocks are stored in single precision, factored in columns from
// the update pool), the rest its update.
struct FrontWork {
    FreshBuffer map_storage;
    std::size_t* map;  // n entries, each set by a front before it reads it
    std::vector<double*> col;
    AlignedBuffer pack;
    std::vector<std::size_t> idx;     // front rows of every child's update rows, child after child
    std::vector<std::size_t> runs;    // their runs of consecutive front rows, child after child
    std::vector<std::size_t> kid_at;  // where each child's rows start in idx (one more: the end)
    std::vector<std::size_t> run_at;  // where each child's runs start in runs (one more: the end)
    explicit FrontWork(std::size_t n)
        : map_storage(std::max<std::size_t>(n, 1) * sizeof(std::size_t)),
          map(static_cast<std::size_t*>(map_storage.get())) {}
};

class FrontTeam;
namespace kernel {
struct TrailingKernel;
}

class Numeric {
public:
    // `trailing`: the kernel of the trailing updates (nullptr: the process's).
    // With `single_store`, every front's own columns are factored in doubles
    // from the pool and stored as floats in single_blocks (blocks stays
    // empty of entries): the factor of single-precision updates keeps no more
    // than a float's precision anyway, and its solves read half the bytes.
    // `reuse`: the blocks' memory of an earlier factor of sym in the same
    // store (BlockStorage), taken when it has the bytes of these blocks.
    Numeric(const CsrMatrix& a, const Symbolic& sym, unsigned workers,
            const kernel::TrailingKernel* trailing = nullptr, bool single_store = false,
            BlockStorage* reuse = nullptr);
    // The bytes of the blocks of sym, stored in floats or doubles.
    static std::size_t block_bytes(const Symbolic& sym, bool single_store);
    // The most bytes held and freed pages kept together (UpdatePool::keep_pages):
    // what every schedule holds when its last front starts, less the other
    // workers' working storage.
    static std::uint64_t kept_ceiling(const Symbolic& sym, unsigned workers);
    // Whether blocks held whole from the start (memory taken over) keep the
    // serial factorisation's peak of blocks and updates held (as hold counts
    // them) at most that of blocks held from their fronts on or the ceiling
    // of held and kept pages, which fresh blocks reach with kept pages.
    static bool whole_blocks_keep_peak(const Symbolic& sym, bool single_store);
    // Whether a factorisation of sym on `workers` takes `reuse` over: the
    // blocks' shapes and store are its own, and held whole from the start
    // they raise no peak (one worker: parallel subtrees hold updates beside
    // them that fresh blocks do not meet, measured 3 % above at 4 workers).
    static bool takes(const BlockStorage& reuse, const Symbolic& sym, bool single_store, unsigned workers);

    const CsrMatrix& matrix;
    const Symbolic& symbolic;
    std::vector<std::vector<std::size_t>> children;
    std::vector<std::size_t> roots;
    std::vector<double> work;
    std::vector<std::span<double>> blocks;
    std::shared_ptr<double> block_memory;
    bool single_store;
    std::vector<std::span<float>> single_blocks;
    std::shared_ptr<float> single_block_memory;
    std::size_t block_bytes_made = 0;
    // The blocks are in memory an earlier factor wrote (mapped whole, held
    // from the start, the upper triangles still zero; blocks of doubles are
    // cleared by their fronts).
    bool reused = false;
    const kernel::TrailingKernel& kern;
    PagePolicy pages;  // of the blocks and the pool
    UpdatePool pool;  // before every update of the factorisation ends; its region fits a serial factorisation
    unsigned workers;
    std::atomic<long> idle;  // workers not computing right now (may dip below 0)
    std::atomic<std::size_t> threads_started{0};
    // Bytes of blocks and updates allocated now, and the most at any time
    // (what Symbolic::peak_bytes estimates for a serial factorisation).
    std::atomic<std::uint64_t> held_bytes{0};
    std::atomic<std::uint64_t> most_held_bytes{0};
    void hold(std::size_t entries);
    void release(std::size_t entries) { held_bytes.fetch_sub(8 * entries); }

    // Factors every root with its subtree (blocks filled); the first error
    // text in schedule order, if any.
    std::optional<std::string> factor_forest();

    // Runs body(i), i < k, on k scoped workers while the calling thread waits.
    void run_subtree_workers(std::size_t k, const std::function<void(std::size_t)>& body);
    // body(b, e) over ranges of 0..count, one per member of the front's team
    // when there is one and the step is `large` (one range on this thread
    // otherwise). Ranges have about equal work for triangular columns (item c
    // weighs count - c), or equal length when `uniform`.
    void split_columns(FrontTeam* team, std::size_t count, bool large,
                       const std::function<void(std::size_t, std::size_t)>& body, bool uniform = false);

    UpdateResult subtree(std::size_t root, unsigned budget);
    UpdateResult subtree_serial(std::size_t root, FrontWork& ws);
    UpdateResult front(std::size_t s, std::vector<Update>& kids, FrontWork& ws, unsigned budget);
};

// Budget share for work w out of total.
unsigned budget_share(unsigned budget, double w, double total);

// Boundaries (first 0, last g) of up to `parts` ranges of trailing columns of
// about equal work, column c weighing g - c.
std::vector<std::size_t> trailing_ranges(std::size_t g, unsigned parts);

// Front columns are addressed from their diagonal on: entry (r, c), r >= c,
// of an m x m front is col[c][r - c]. The overloads on f take a column-major
// m x m front.

// Packs rows j1..m-1 of panel columns j0..j1-1 for update_trailing.
void pack_panel(const double* const* col, std::size_t m, std::size_t j0, std::size_t j1,
                std::vector<double>& pack);
void pack_panel(const double* f, std::size_t m, std::size_t j0, std::size_t j1, std::vector<double>& pack);
// The same into an aligned buffer; the packed panel's address.
const double* pack_panel(const double* const* col, std::size_t m, std::size_t j0, std::size_t j1,
                         AlignedBuffer& pack);
const double* pack_panel(const kernel::TrailingKernel& k, const double* const* col, std::size_t m, std::size_t j0,
                         std::size_t j1, AlignedBuffer& pack);

// Rank-(j1 - j0) update of trailing columns t_begin..t_end-1 of the lower
// triangle: F(r, t) -= F(r, k) * F(t, k) for k = j0..j1-1 ascending, r >= t.
// A panel column is skipped for an aligned group of four trailing columns
// (eight on AVX-512 builds) when all their multipliers are zero; groups are
// aligned at j1, so the result does not depend on the ranges.
void update_trailing(double* const* col, std::size_t m, std::size_t j0, std::size_t j1, std::size_t t_begin,
                     std::size_t t_end, const double* pack);
void update_trailing(double* f, std::size_t m, std::size_t j0, std::size_t j1, std::size_t t_begin,
                     std::size_t t_end, const double* pack);
// The same on a pack whose blocks hold ld values each (kernel::TrailingKernel::update_trailing_ld).
void update_trailing(double* const* col, std::size_t m, std::size_t j0, std::size_t j1, std::size_t t_begin,
                     std::size_t t_end, const double* pack, std::size_t ld);
void update_trailing(const kernel::TrailingKernel& k, double* const* col, std::size_t m, std::size_t j0,
                     std::size_t j1, std::size_t t_begin, std::size_t t_end, const double* pack, std::size_t ld);

}  // namespace qor_linalg::sparse_chol

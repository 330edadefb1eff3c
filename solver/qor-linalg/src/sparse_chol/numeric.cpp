#include "sparse_chol/numeric.hpp"

#include "qor_linalg/sparse_chol/sparse_cholesky.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iterator>
#include <limits>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <pthread.h>
#include <sys/mman.h>

#include <cerrno>

#include "qor_linalg/error.hpp"
#include "qor_linalg/format.hpp"
#include "qor_linalg/interrupt.hpp"
#include "qor_linalg/par.hpp"
#include "qor_linalg/tuning.hpp"
#include "trailing_kernel.hpp"

namespace qor_linalg::sparse_chol {

namespace {

constexpr std::size_t panel_width = tuning::kCholPanelWidth;
constexpr std::size_t group_width = tuning::kCholGroupPanels * panel_width;

std::string pivot_error(double d, std::size_t column) {
    const std::string head = qor::fill("matrix is not positive definite (pivot {})", {qor::fmt_exp(d, 3)});
    return qor::fill("{} at column {}", {head, std::to_string(column)});
}

}  // namespace

unsigned budget_share(unsigned budget, double w, double total) {
    const double x = std::round(w * static_cast<double>(budget) / total);
    if (!(x >= 1.0)) return 1;
    if (x >= static_cast<double>(budget)) return budget;
    return static_cast<unsigned>(x);
}

std::vector<std::size_t> trailing_ranges(std::size_t g, unsigned parts) {
    std::vector<std::size_t> bounds{0};
    const double total = static_cast<double>(g) * static_cast<double>(g + 1) / 2.0;
    double running = 0.0;
    for (std::size_t c = 0; c < g; ++c) {
        running += static_cast<double>(g - c);
        if (bounds.size() < parts && running >= static_cast<double>(bounds.size()) * total / parts)
            bounds.push_back(c + 1);
    }
    if (bounds.back() != g) bounds.push_back(g);
    return bounds;
}
void pack_panel(const double* const* col, std::size_t m, std::size_t j0, std::size_t j1,
                std::vector<double>& pack) {
    const auto& k = kernel::trailing_kernel();
    const std::size_t nt = (m - j1 + k.tile_rows - 1) / k.tile_rows;
    const std::size_t need = nt * (j1 - j0) * k.tile_rows;
    if (pack.size() < need) pack.resize(need);
    k.pack_panel(col, m, j0, j1, pack.data());
}

FreshBuffer::FreshBuffer(std::size_t bytes) : bytes_(bytes) {
    if (bytes == 0) return;
    if (bytes >= UpdatePool::kMappedBytes) {
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc{};
        p_ = p;
    } else {
        p_ = ::operator new[](bytes, std::align_val_t(64));
    }
}

FreshBuffer& FreshBuffer::operator=(FreshBuffer&& o) noexcept {
    if (this != &o) {
        free();
        p_ = o.p_, bytes_ = o.bytes_;
        o.p_ = nullptr, o.bytes_ = 0;
    }
    return *this;
}

FreshBuffer::~FreshBuffer() { free(); }

void FreshBuffer::free() noexcept {
    if (p_ == nullptr) return;
    if (bytes_ >= UpdatePool::kMappedBytes)
        munmap(p_, bytes_);
    else
        ::operator delete[](p_, std::align_val_t(64));
    p_ = nullptr;
    bytes_ = 0;
}

double* AlignedBuffer::reserve(std::size_t count) {
    if (count * sizeof(double) > buf_.bytes()) {
        buf_ = FreshBuffer();
        buf_ = FreshBuffer(count * sizeof(double));
    }
    return static_cast<double*>(buf_.get());
}

const double* pack_panel(const double* const* col, std::size_t m, std::size_t j0, std::size_t j1,
                         AlignedBuffer& pack) {
    return pack_panel(kernel::trailing_kernel(), col, m, j0, j1, pack);
}

const double* pack_panel(const kernel::TrailingKernel& k, const double* const* col, std::size_t m, std::size_t j0,
                         std::size_t j1, AlignedBuffer& pack) {
    const std::size_t nt = (m - j1 + k.tile_rows - 1) / k.tile_rows;
    double* p = pack.reserve(std::max<std::size_t>(nt * (j1 - j0) * k.tile_rows, 1));
    k.pack_panel(col, m, j0, j1, p);
    return p;
}

void update_trailing(double* const* col, std::size_t m, std::size_t j0, std::size_t j1, std::size_t t_begin,
                     std::size_t t_end, const double* pack) {
    update_trailing(col, m, j0, j1, t_begin, t_end, pack, (j1 - j0) * kernel::trailing_kernel().quad);
}

void update_trailing(double* const* col, std::size_t m, std::size_t j0, std::size_t j1, std::size_t t_begin,
                     std::size_t t_end, const double* pack, std::size_t ld) {
    update_trailing(kernel::trailing_kernel(), col, m, j0, j1, t_begin, t_end, pack, ld);
}

void update_trailing(const kernel::TrailingKernel& k, double* const* col, std::size_t m, std::size_t j0,
                     std::size_t j1, std::size_t t_begin, std::size_t t_end, const double* pack, std::size_t ld) {
    if (t_begin >= t_end) return;
    const std::size_t pw = j1 - j0;
    const std::size_t nq = (t_end - 1 - j1) / k.quad + 1 - (t_begin - j1) / k.quad;
    const auto scratch = std::make_unique_for_overwrite<std::size_t[]>(nq * (pw + 1));
    k.update_trailing_ld(col, m, j0, j1, t_begin, t_end, pack, ld, {scratch.get(), scratch.get() + nq});
}

namespace {

std::vector<double*> square_columns(double* f, std::size_t m) {
    std::vector<double*> col(m);
    for (std::size_t c = 0; c < m; ++c) col[c] = f + c * m + c;
    return col;
}

}  // namespace

void pack_panel(const double* f, std::size_t m, std::size_t j0, std::size_t j1, std::vector<double>& pack) {
    const std::vector<double*> col = square_columns(const_cast<double*>(f), m);
    pack_panel(col.data(), m, j0, j1, pack);
}

void update_trailing(double* f, std::size_t m, std::size_t j0, std::size_t j1, std::size_t t_begin,
                     std::size_t t_end, const double* pack) {
    const std::vector<double*> col = square_columns(f, m);
    update_trailing(col.data(), m, j0, j1, t_begin, t_end, pack);
}

namespace {

constexpr std::size_t region_unit = 4096;

std::size_t region_size(std::size_t bytes) { return (bytes + region_unit - 1) / region_unit * region_unit; }

// Bytes of the region for the large updates of sym: a quarter more than a
// serial factorisation in supernode order holds at once (their sum at most),
// with `own` each front's own columns beside them while it is computed.
// Parallel subtrees hold more at the same time; what does not fit is mapped
// apart and given back when freed, as without a region, so that the memory
// stays near the serial one.
std::size_t update_region_bytes(const Symbolic& sym, bool own) {
    const std::size_t ns = sym.n_supernodes();
    std::vector<std::size_t> children_bytes(ns, 0);
    std::size_t total = 0, held = 0, most = 0, most_own = 0;
    for (std::size_t s = 0; s < ns; ++s) {
        const std::size_t bytes = Update::packed_size(sym.super_rows[s].size()) * sizeof(double);
        const std::size_t u = bytes >= UpdatePool::kRegionBytes ? region_size(bytes) : 0;
        total += u;
        held += u;
        std::size_t o = 0;
        if (own) {
            const std::size_t w = sym.super_start[s + 1] - sym.super_start[s];
            const std::size_t ob = (w + sym.super_rows[s].size()) * w * sizeof(double);
            o = ob >= UpdatePool::kRegionBytes ? region_size(ob) : 0;
            most_own = std::max(most_own, o);
        }
        most = std::max(most, held + o);
        held -= children_bytes[s];
        if (sym.super_parent[s] != no_parent) children_bytes[sym.super_parent[s]] += u;
    }
    return std::min(total + most_own, most + most / 4);
}

// Working storage of one thread computing fronts: the position map, the
// largest packed panel, the front's column addresses and child rows.
double front_work_bytes(const Symbolic& sym) {
    double front_rows = 0.0, pack = 0.0;
    for (std::size_t s = 0; s < sym.n_supernodes(); ++s) {
        const double w = double(sym.super_start[s + 1] - sym.super_start[s]);
        const double np = double(sym.super_rows[s].size());
        front_rows = std::max(front_rows, w + np);
        const double pw = std::min(w, double(tuning::kCholGroupPanels * tuning::kCholPanelWidth));
        pack = std::max(pack, 8.0 * pw * (w + np - std::min(w, double(tuning::kCholPanelWidth)) + 8.0));
    }
    return 8.0 * double(sym.n) + pack + 24.0 * front_rows;
}

constexpr std::size_t wide = kWideBlockColumn;

}  // namespace

template <class T>
void map_block(PagePolicy& pages, T* f, std::size_t m, std::size_t w, std::size_t lo, std::size_t hi) {
    std::size_t at = lo;
    for (std::size_t c = std::max(wide, lo / m); c < w && c * m < hi; ++c) {
        const std::size_t ub = std::max(c * m, lo), ue = std::min(c * m + c, hi);
        if (ue <= ub) continue;
        if (ub > at) pages.populate(f + at, (ub - at) * sizeof(T));
#ifdef MADV_POPULATE_READ
        constexpr std::uintptr_t page = 4096;
        const std::uintptr_t b = (reinterpret_cast<std::uintptr_t>(f + ub) + page - 1) & ~(page - 1);
        const std::uintptr_t e = reinterpret_cast<std::uintptr_t>(f + ue) & ~(page - 1);
        if (e > b) madvise(reinterpret_cast<void*>(b), e - b, MADV_POPULATE_READ);
#endif
        at = ue;
    }
    if (hi > at) pages.populate(f + at, (hi - at) * sizeof(T));
}

template void map_block<double>(PagePolicy&, double*, std::size_t, std::size_t, std::size_t, std::size_t);
template void map_block<float>(PagePolicy&, float*, std::size_t, std::size_t, std::size_t, std::size_t);

void PagePolicy::add(void* p, std::size_t bytes) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (huge()) madvise(p, bytes, MADV_HUGEPAGE);  // a hint only
    mappings_.emplace_back(p, bytes);
}

void PagePolicy::populate(void* p, std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
    constexpr std::uintptr_t page = 4096;
    const std::uintptr_t b = reinterpret_cast<std::uintptr_t>(p) & ~(page - 1);
    const std::uintptr_t e = (reinterpret_cast<std::uintptr_t>(p) + bytes + page - 1) & ~(page - 1);
    if (e <= b) return;
    // Small pages populate at about 2.7 GB/s, fresh huge ones at over 10
    // where the system has just freed them and near 1 where it has not.
    constexpr std::uintptr_t timed = std::uintptr_t(2) << 20;
    constexpr double slow_bytes_per_s = 3e9;
    const bool time = e - b >= timed && huge();
    const auto t0 = time ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    madvise(reinterpret_cast<void*>(b), e - b, MADV_POPULATE_WRITE);
    if (!time) return;
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (double(e - b) >= s * slow_bytes_per_s) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!huge_.exchange(false)) return;
    for (auto& [q, n] : mappings_) madvise(q, n, MADV_NOHUGEPAGE);
#else
    (void)p, (void)bytes;
#endif
}

KeptRegion::~KeptRegion() {
    if (at != nullptr) munmap(at, bytes);
}

UpdatePool::UpdatePool(std::size_t region_bytes, PagePolicy* pages) : UpdatePool(region_bytes, pages, nullptr) {}

UpdatePool::UpdatePool(std::size_t region_bytes, PagePolicy* pages, KeptRegion* adopt) : pages_(pages) {
    region_bytes = region_size(region_bytes);
    if (region_bytes == 0) return;
    if (adopt != nullptr && adopt->at != nullptr && adopt->bytes == region_bytes) {
        if (pages_ != nullptr) pages_->add(adopt->at, region_bytes);
        region_ = std::exchange(adopt->at, nullptr);
        region_bytes_ = region_bytes;
        holes_.emplace(0, region_bytes);
        kept_ = std::move(adopt->kept);
        kept_bytes_ = adopt->kept_bytes;
        return;
    }
    void* p = mmap(nullptr, region_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc{};
    if (pages_ != nullptr) pages_->add(p, region_bytes);
    region_ = static_cast<char*>(p);
    region_bytes_ = region_bytes;
    holes_.emplace(0, region_bytes);
}

UpdatePool::~UpdatePool() {
    for (auto& [p, bytes] : free_) munmap(p, bytes);
    if (region_ != nullptr) munmap(region_, region_bytes_);
}

double* UpdatePool::take_from_region(std::size_t bytes, std::size_t& got, bool zero) {
    const std::size_t size = region_size(bytes);
    std::size_t at = 0;
    std::vector<std::pair<std::size_t, std::size_t>> kept;  // parts of the buffer whose pages were kept
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // The smallest hole that fits (the lowest of those); the hole at the
        // region's end only when no other fits.
        auto h = holes_.end();
        const auto better = [&](auto i) {
            if (h == holes_.end()) return true;
            const bool it = i->first + i->second == region_bytes_, ht = h->first + h->second == region_bytes_;
            return it != ht ? ht : i->second < h->second;
        };
        for (auto i = holes_.begin(); i != holes_.end(); ++i)
            if (i->second >= size && better(i)) h = i;
        if (h == holes_.end()) return nullptr;
        at = h->first;
        if (h->second > size) holes_.emplace(at + size, h->second - size);
        holes_.erase(h);
        auto k = kept_.upper_bound(at);
        if (k != kept_.begin()) --k;
        while (k != kept_.end() && k->first < at + size) {
            const std::size_t b = k->first, e = b + k->second;
            if (e <= at) {
                ++k;
                continue;
            }
            const std::size_t ob = std::max(b, at), oe = std::min(e, at + size);
            kept.emplace_back(ob, oe - ob);
            kept_bytes_ -= oe - ob;
            k = kept_.erase(k);
            if (b < ob) kept_.emplace(b, ob - b);
            if (oe < e) k = kept_.emplace(oe, e - oe).first;
        }
    }
    // Parts without pages are new zero pages; kept ones hold what an earlier
    // buffer left there.
    const auto fresh = [&](std::size_t b, std::size_t e) {
        if (e <= b) return;
        if (pages_ != nullptr) {
            pages_->populate(region_ + b, e - b);
        } else {
#ifdef MADV_POPULATE_WRITE
            madvise(region_ + b, e - b, MADV_POPULATE_WRITE);
#endif
        }
    };
    std::size_t next = at;
    for (const auto& [b, n] : kept) {
        fresh(next, b);
        if (zero) std::memset(region_ + b, 0, n);
        next = b + n;
    }
    fresh(next, at + size);
    got = size;
    return reinterpret_cast<double*>(region_ + at);
}

std::shared_ptr<KeptRegion> UpdatePool::release_region(std::uint64_t ceiling) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (region_ == nullptr || holes_.size() != 1 || holes_.begin()->first != 0 ||
        holes_.begin()->second != region_bytes_)
        return nullptr;
    if (held_ != nullptr) {
        ceiling_ = std::min(ceiling_, ceiling);
        trim(0, nullptr, 0);
    }
    auto kept = std::make_shared<KeptRegion>();
    kept->at = std::exchange(region_, nullptr);
    kept->bytes = std::exchange(region_bytes_, 0);
    kept->kept = std::move(kept_);
    kept->kept_bytes = std::exchange(kept_bytes_, 0);
    kept_.clear();
    holes_.clear();
    return kept;
}

void UpdatePool::keep_pages(const std::atomic<std::uint64_t>* held, std::uint64_t ceiling) {
    const std::lock_guard<std::mutex> lock(mutex_);
    held_ = held;
    ceiling_ = ceiling;
}

std::size_t UpdatePool::make_room(std::size_t bytes, char* to, std::size_t room) {
    if (held_ == nullptr) return 0;
    const std::lock_guard<std::mutex> lock(mutex_);
    return trim(bytes, to, room);
}

std::size_t UpdatePool::trim(std::size_t bytes, char* to, std::size_t room) {
    const std::uint64_t held = held_->load(std::memory_order_relaxed) + bytes;
    std::size_t moved = 0;
    while (kept_bytes_ > 0 && held + kept_bytes_ > ceiling_) {
        // From the region's end down, a part's tail first.
        auto k = std::prev(kept_.end());
        const std::uint64_t over = held + kept_bytes_ - ceiling_;
        std::size_t n = std::min<std::size_t>(k->second, region_size(std::size_t(over)));
        char* from = region_ + k->first + k->second - n;
        bool gone = false;
#ifdef MREMAP_DONTUNMAP
        // The pages move with their page table entries; the region keeps
        // its range, empty. Every move splits mappings: small parts are not
        // worth it, and a few thousand moves at most keep the process far
        // from its limit of mappings.
        constexpr std::size_t least_move = std::size_t(64) << 10;
        constexpr std::size_t most_moves = 2048;
        const std::size_t fit = std::min(n, (room - moved) / region_unit * region_unit);
        if (to != nullptr && fit >= least_move && moves_ < most_moves) {
            char* part = from + (n - fit);
            if (mremap(part, fit, fit, MREMAP_MAYMOVE | MREMAP_FIXED | MREMAP_DONTUNMAP, to + moved) != MAP_FAILED) {
                ++moves_;
                moved += fit;
                n = fit;
                from = part;
                gone = true;
            }
        }
#else
        (void)to, (void)room;
#endif
        if (!gone) madvise(from, n, MADV_DONTNEED);
        kept_bytes_ -= n;
        if (n == k->second)
            kept_.erase(k);
        else
            k->second -= n;
    }
    return moved;
}

double* UpdatePool::take(std::size_t bytes, std::size_t& got, bool zero) {
    if (region_ != nullptr)
        if (double* p = take_from_region(bytes, got, zero)) return p;
    if (bytes < kMappedBytes) return nullptr;
    double* kept = nullptr;
    {
        // The smallest kept buffer that fits, unless it is twice too big.
        const std::lock_guard<std::mutex> lock(mutex_);
        std::size_t best = free_.size();
        for (std::size_t i = 0; i < free_.size(); ++i)
            if (free_[i].second >= bytes && free_[i].second / 2 <= bytes &&
                (best == free_.size() || free_[i].second < free_[best].second))
                best = i;
        if (best < free_.size()) {
            kept = free_[best].first;
            got = free_[best].second;
            free_bytes_ -= got;
            free_[best] = free_.back();
            free_.pop_back();
        }
    }
    if (kept != nullptr) {
        if (zero) std::memset(kept, 0, bytes);
        return kept;
    }
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc{};
    if (pages_ != nullptr && pages_->huge()) madvise(p, bytes, MADV_HUGEPAGE);  // a hint only
#ifdef MADV_POPULATE_WRITE
    // Zeroed pages now, in one call: the first access would otherwise be a
    // read (an extend-add), mapping the zero page that its write then copies.
    madvise(p, bytes, MADV_POPULATE_WRITE);
#endif
    got = bytes;
    return static_cast<double*>(p);  // fresh pages read as zero
}

void UpdatePool::give(double* p, std::size_t bytes) {
    const auto* c = reinterpret_cast<const char*>(p);
    if (region_ != nullptr && c >= region_ && c < region_ + region_bytes_) {
        // Its pages go back to the system before the hole is offered again,
        // so the region holds only the updates alive now, unless they are
        // kept under the ceiling.
        if (held_ == nullptr) madvise(p, bytes, MADV_DONTNEED);
        const std::lock_guard<std::mutex> lock(mutex_);
        if (held_ != nullptr) {  // pages held become pages kept: nothing grows
            kept_.emplace(std::size_t(c - region_), bytes);
            kept_bytes_ += bytes;
        }
        std::size_t at = std::size_t(c - region_), size = bytes;
        auto next = holes_.lower_bound(at);
        if (next != holes_.end() && next->first == at + size) {
            size += next->second;
            next = holes_.erase(next);
        }
        if (next != holes_.begin()) {
            auto prev = std::prev(next);
            if (prev->first + prev->second == at) {
                at = prev->first;
                size += prev->second;
                holes_.erase(prev);
            }
        }
        holes_.emplace(at, size);
        return;
    }
    {
        // Beside a region (which is full), buffers are not kept.
        const std::lock_guard<std::mutex> lock(mutex_);
        if (region_ == nullptr && free_bytes_ + bytes <= kKeepBytes) {
            free_.emplace_back(p, bytes);
            free_bytes_ += bytes;
            return;
        }
    }
    munmap(p, bytes);
}

UpdateValues::UpdateValues(std::size_t count, UpdatePool* pool, bool zero) {
    if (count == 0) return;
    const std::size_t bytes = count * sizeof(double);
    if (pool != nullptr && bytes >= UpdatePool::kRegionBytes) {
        p_ = pool->take(bytes, bytes_, zero);
        if (p_ != nullptr) {
            pool_ = pool;
            return;
        }
    }
    p_ = zero ? new double[count]() : new double[count];
}

void UpdateValues::reset() {
    if (p_ == nullptr) return;
    if (pool_ != nullptr)
        pool_->give(p_, bytes_);
    else
        delete[] p_;
    release();
}

std::optional<std::string> Numeric::factor_forest() {
    const qor::InterruptibleWait polled;
    const unsigned p = workers;
    std::vector<UpdateResult> results;
    if (p >= 2 && roots.size() >= 2) {
        double total = -0.0;
        for (std::size_t r : roots) total += work[r];
        total = std::max(total, 1.0);
        std::vector<std::size_t> big;
        std::vector<std::size_t> small;
        for (std::size_t r : roots) (work[r] > tuning::kCholRootWorkerWork ? big : small).push_back(r);
        results.resize(big.size());
        if (!big.empty()) {
            run_subtree_workers(big.size(), [&](std::size_t i) {
                results[i] = subtree(big[i], budget_share(p, work[big[i]], total));
            });
        }
        FrontWork ws(symbolic.n);
        for (std::size_t r : small) results.push_back(subtree_serial(r, ws));
    } else {
        for (std::size_t r : roots) results.push_back(subtree(r, p));
    }
    for (auto& r : results)
        if (auto* err = std::get_if<std::string>(&r)) return std::move(*err);
    return std::nullopt;
}

void Numeric::hold(std::size_t entries) {
    const std::uint64_t now = held_bytes.fetch_add(8 * entries) + 8 * entries;
    std::uint64_t most = most_held_bytes.load();
    while (now > most && !most_held_bytes.compare_exchange_weak(most, now)) {
    }
}

void Numeric::run_subtree_workers(std::size_t k, const std::function<void(std::size_t)>& body) {
    threads_started.fetch_add(k);
    idle.fetch_add(1);
    try {
        par::run_workers(k, [&](std::size_t i) {
            idle.fetch_sub(1);
            try {
                body(i);
            } catch (...) {
                idle.fetch_add(1);
                throw;
            }
            idle.fetch_add(1);
        }, "factorisation thread panicked");
    } catch (...) {
        idle.fetch_sub(1);
        throw;
    }
    idle.fetch_sub(1);
}

namespace {

// Offsets of the blocks of sym in entries of `entry` bytes, every block on a
// 64-byte boundary (ns + 1 of them, the last the total).
std::vector<std::size_t> block_offsets(const Symbolic& sym, std::size_t entry) {
    const std::size_t ns = sym.n_supernodes();
    const std::size_t line = 64 / entry;
    std::vector<std::size_t> offset(ns + 1, 0);
    for (std::size_t s = 0; s < ns; ++s) {
        const std::size_t w = sym.super_start[s + 1] - sym.super_start[s];
        offset[s + 1] = offset[s] + ((w + sym.super_rows[s].size()) * w + line - 1) / line * line;
    }
    return offset;
}

}  // namespace

std::size_t Numeric::block_bytes(const Symbolic& sym, bool single_store) {
    const std::size_t entry = single_store ? sizeof(float) : sizeof(double);
    return block_offsets(sym, entry).back() * entry;
}

std::uint64_t Numeric::kept_ceiling(const Symbolic& sym, unsigned workers) {
    const std::size_t ns = sym.n_supernodes();
    // What every schedule holds at once (blocks and pending updates, as hold
    // counts them) when its last front starts: every block and that root's
    // children's updates. Freed update pages are kept under it, less the
    // working storage of the other workers (parallel subtrees hold theirs,
    // the last front one) and the pages above the diagonals left to the zero
    // page (at least two pages short of each wide column's upper part).
    double blocks_made = 0.0, last_kids = -1.0;
    const auto packed = [&](std::size_t s) { return double(Update::packed_size(sym.super_rows[s].size())); };
    std::vector<double> kids_packed(ns, 0.0);
    for (std::size_t s = 0; s < ns; ++s)
        if (sym.super_parent[s] != no_parent) kids_packed[sym.super_parent[s]] += packed(s);
    for (std::size_t s = 0; s < ns; ++s) {
        const double w = double(sym.super_start[s + 1] - sym.super_start[s]);
        blocks_made += (w + double(sym.super_rows[s].size())) * w;
        if (w > double(wide)) blocks_made -= (w - double(wide)) * (w + double(wide) - 1.0) / 2.0 - (w - double(wide)) * 1024.0;
        if (sym.super_parent[s] != no_parent) continue;
        double kids = packed(s);
        kids += kids_packed[s];
        last_kids = last_kids < 0.0 ? kids : std::min(last_kids, kids);
    }
    // Blocks of floats hold half that; their ceiling stays that of double
    // blocks all the same (the peak a factor of doubles reaches, never more):
    // pages kept for later updates cost far less than fresh ones.
    const double least_peak = 8.0 * (blocks_made + std::max(last_kids, 0.0));
    const double others = double(workers - 1) * (front_work_bytes(sym) + double(std::size_t{256} << 10));
    return std::uint64_t(std::max(0.0, least_peak - others));
}

bool Numeric::whole_blocks_keep_peak(const Symbolic& sym, bool single_store) {
    // Fronts in supernode order (the serial schedule), each holding its
    // block, own columns and update while its children's updates are alive.
    const std::size_t ns = sym.n_supernodes();
    std::vector<std::size_t> children_entries(ns, 0);
    std::size_t all_blocks = 0;
    for (std::size_t s = 0; s < ns; ++s) {
        const std::size_t w = sym.super_start[s + 1] - sym.super_start[s];
        const std::size_t mw = (w + sym.super_rows[s].size()) * w;
        all_blocks += single_store ? (mw + 1) / 2 : mw;
    }
    std::size_t blocks = 0, alive = 0, fresh_peak = 0, whole_peak = 0;
    for (std::size_t s = 0; s < ns; ++s) {
        const std::size_t w = sym.super_start[s + 1] - sym.super_start[s];
        const std::size_t mw = (w + sym.super_rows[s].size()) * w;
        const std::size_t up = Update::packed_size(sym.super_rows[s].size());
        const std::size_t front = (single_store ? mw : 0) + up;
        blocks += single_store ? (mw + 1) / 2 : mw;
        fresh_peak = std::max(fresh_peak, blocks + alive + front);
        whole_peak = std::max(whole_peak, all_blocks + alive + front);
        alive = alive + up - children_entries[s];
        if (sym.super_parent[s] != no_parent) children_entries[sym.super_parent[s]] += up;
    }
    // Pages freed by updates are kept up to the ceiling either way.
    return 8 * std::uint64_t(whole_peak) <= std::max<std::uint64_t>(8 * std::uint64_t(fresh_peak), kept_ceiling(sym, 1));
}

bool Numeric::takes(const BlockStorage& reuse, const Symbolic& sym, bool single_store, unsigned workers) {
    return reuse && workers <= 1 && reuse.single == single_store && reuse.bytes == block_bytes(sym, single_store) &&
           reuse.shape == block_shape(sym.super_start, sym.super_rows) && whole_blocks_keep_peak(sym, single_store);
}

Numeric::Numeric(const CsrMatrix& a, const Symbolic& sym, unsigned workers_, const kernel::TrailingKernel* trailing,
                 bool single_store_, BlockStorage* reuse)
    : matrix(a), symbolic(sym), single_store(single_store_), kern(trailing ? *trailing : kernel::trailing_kernel()),
      pool(update_region_bytes(sym, single_store_), &pages,
           reuse != nullptr && reuse->updates && takes(*reuse, sym, single_store_, workers_ == 0 ? 1 : workers_)
               ? static_cast<KeptRegion*>(reuse->updates.get())
               : nullptr),
      workers(workers_ == 0 ? 1 : workers_), idle(long(workers) - 1) {
    const std::size_t ns = sym.n_supernodes();
    children.assign(ns, {});
    work.assign(ns, 0.0);
    const std::size_t entry = single_store ? sizeof(float) : sizeof(double);
    const std::vector<std::size_t> offset = block_offsets(sym, entry);
    const std::size_t bytes = offset[ns] * entry;
    block_bytes_made = bytes;
    void* mem = nullptr;
    std::shared_ptr<void> taken;
    if (reuse != nullptr && bytes > 0 && takes(*reuse, sym, single_store, workers)) {
        taken = std::move(reuse->memory);
        mem = taken.get();
        reused = true;
    }
    if (reuse != nullptr) *reuse = BlockStorage{};
    if (bytes > 0 && !reused) {
        mem = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mem == MAP_FAILED) throw std::bad_alloc{};
        pages.add(mem, bytes);
    }
    blocks.resize(ns);
    if (single_store) {
        if (reused)
            single_block_memory = std::shared_ptr<float>(taken, static_cast<float*>(mem));
        else if (mem != nullptr)
            single_block_memory.reset(static_cast<float*>(mem), [bytes](float* p) { munmap(p, bytes); });
        single_blocks.resize(ns);
        for (std::size_t s = 0; s < ns; ++s) {
            const std::size_t w = sym.super_start[s + 1] - sym.super_start[s];
            single_blocks[s] = {single_block_memory.get() + offset[s], (w + sym.super_rows[s].size()) * w};
        }
    } else {
        if (reused)
            block_memory = std::shared_ptr<double>(taken, static_cast<double*>(mem));
        else if (mem != nullptr)
            block_memory.reset(static_cast<double*>(mem), [bytes](double* p) { munmap(p, bytes); });
        for (std::size_t s = 0; s < ns; ++s) {
            const std::size_t w = sym.super_start[s + 1] - sym.super_start[s];
            blocks[s] = {block_memory.get() + offset[s], (w + sym.super_rows[s].size()) * w};
        }
    }
    for (std::size_t s = 0; s < ns; ++s) {
        const std::size_t p = sym.super_parent[s];
        if (p == no_parent)
            roots.push_back(s);
        else
            children[p].push_back(s);
        const double w = static_cast<double>(sym.super_start[s + 1] - sym.super_start[s]);
        const double np = static_cast<double>(sym.super_rows[s].size());
        work[s] += w * np * np + (w * w * np + w * w * w / 3.0);
        if (p != no_parent) work[p] += work[s];
    }
    pool.keep_pages(&held_bytes, kept_ceiling(sym, workers));
    if (reused) {
        // Memory taken over is held from the start, as its fronts would hold it.
        std::size_t entries = 0;
        for (std::size_t s = 0; s < ns; ++s) {
            const std::size_t mw = (sym.super_start[s + 1] - sym.super_start[s] + sym.super_rows[s].size()) *
                                   (sym.super_start[s + 1] - sym.super_start[s]);
            entries += single_store ? (mw + 1) / 2 : mw;
        }
        hold(entries);
        // Pages kept by the factorisation before go back where they and the
        // blocks held would pass the ceiling.
        pool.make_room(0);
    }
}

// Workers of one front, started once and joined when the front is done; each
// phase hands every member one range and waits for all of them. The calling
// thread is member 0. Waiting spins briefly, then sleeps on the atomic.
class FrontTeam {
public:
    // A team of `size` that may grow to `most` members.
    FrontTeam(unsigned size, unsigned most) : size_(1), members_(std::max(size, most)) {
        threads_.reserve(members_.size() - 1);
        for (unsigned i = 1; i < size; ++i) {
            const int error = start_member(i);
            if (error != 0) {
                stop();
                // A thread's stack is memory, as for par::run_workers.
                if (error == EAGAIN || error == ENOMEM) throw std::bad_alloc{};
                throw qor::InternalError("cannot start a worker thread");
            }
        }
    }
    FrontTeam(const FrontTeam&) = delete;
    FrontTeam& operator=(const FrontTeam&) = delete;
    ~FrontTeam() { stop(); }

    unsigned size() const { return size_; }
    unsigned most() const { return unsigned(members_.size()); }
    // The idle slots its front holds, given back when the front is done.
    long* slots = nullptr;

    // Up to `extra` more members for the steps to come, between steps; the
    // members started (fewer where a thread cannot start).
    unsigned grow(unsigned extra) {
        unsigned started = 0;
        while (started < extra && size_ < members_.size() && start_member(size_) == 0) ++started;
        return started;
    }

    void run(std::size_t count, bool uniform, const std::function<void(std::size_t, std::size_t)>& body) {
        bounds_.clear();
        if (uniform) {
            bounds_.push_back(0);
            for (const par::Range& r : par::ranges(count, size_)) bounds_.push_back(r.second);
        } else {
            bounds_ = trailing_ranges(count, size_);
        }
        const std::size_t parts = bounds_.size() - 1;
        if (parts <= 1) {
            body(0, count);
            return;
        }
        body_ = &body;
        parts_ = parts;
        remaining_.store(long(size_) - 1, std::memory_order_relaxed);  // every member answers
        generation_.fetch_add(1, std::memory_order_release);
        generation_.notify_all();
        std::exception_ptr own;
        try {
            body(bounds_[0], bounds_[1]);
        } catch (...) {
            own = std::current_exception();
        }
        for (int spin = 0;; ++spin) {
            const long left = remaining_.load(std::memory_order_acquire);
            if (left == 0) break;
            if (spin > 2000) remaining_.wait(left, std::memory_order_acquire);
        }
        if (own) std::rethrow_exception(own);
        if (out_of_memory_.exchange(false)) {
            failed_.store(false);
            throw std::bad_alloc{};
        }
        if (failed_.exchange(false)) throw qor::InternalError("a scoped thread panicked");
    }

private:
    struct Member {
        FrontTeam* team = nullptr;
        unsigned index = 0;
        std::atomic<bool>* stop = nullptr;  // the owner's stop request
        unsigned long seen = 0;             // the steps before it joined
    };

    // Starts member i (= size_) and counts it; 0 or the error of start_thread.
    int start_member(unsigned i) {
        members_[i] = {this, i, qor::stop_request(), generation_.load(std::memory_order_relaxed)};
        pthread_t t;
        const int error = par::start_thread(&t, &FrontTeam::member_main, &members_[i]);
        if (error != 0) return error;
        threads_.push_back(t);
        ++size_;
        return 0;
    }

    static void* member_main(void* p) {
        par::touch_thread_storage();
        auto* m = static_cast<Member*>(p);
        const qor::InheritedStop inherited(m->stop);
        m->team->serve(m->index, m->seen);
        return nullptr;
    }

    void serve(unsigned i, unsigned long seen) {
        for (;;) {
            for (int spin = 0;; ++spin) {
                const unsigned long g = generation_.load(std::memory_order_acquire);
                if (g != seen) {
                    seen = g;
                    break;
                }
                if (spin > 2000) generation_.wait(g, std::memory_order_acquire);
            }
            if (stopping_.load(std::memory_order_acquire)) return;
            if (i < parts_) {
                try {
                    (*body_)(bounds_[i], bounds_[i + 1]);
                } catch (const std::bad_alloc&) {
                    out_of_memory_.store(true);
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "front worker %u failed: %s\n", i, e.what());
                    failed_.store(true);
                } catch (...) {
                    failed_.store(true);
                }
            }
            if (remaining_.fetch_sub(1, std::memory_order_acq_rel) == 1) remaining_.notify_one();
        }
    }

    void stop() {
        stopping_.store(true, std::memory_order_release);
        generation_.fetch_add(1, std::memory_order_release);
        generation_.notify_all();
        for (pthread_t t : threads_) pthread_join(t, nullptr);
        threads_.clear();
    }

    unsigned size_;
    std::vector<Member> members_;
    std::vector<pthread_t> threads_;
    std::vector<std::size_t> bounds_;
    const std::function<void(std::size_t, std::size_t)>* body_ = nullptr;
    std::size_t parts_ = 0;
    std::atomic<unsigned long> generation_{0};
    std::atomic<long> remaining_{0};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> failed_{false};
    std::atomic<bool> out_of_memory_{false};
};

void Numeric::split_columns(FrontTeam* team, std::size_t count, bool large,
                            const std::function<void(std::size_t, std::size_t)>& body, bool uniform) {
    if (count == 0) return;
    if (team == nullptr || !large) {
        body(0, count);
        return;
    }
    // Workers that have fallen idle since the front started join it.
    if (team->size() < team->most()) {
        long avail = idle.load();
        while (avail > 0) {
            const long take = std::min<long>(avail, long(team->most()) - long(team->size()));
            if (idle.compare_exchange_weak(avail, avail - take)) {
                const unsigned joined = team->grow(unsigned(take));
                if (long(joined) < take) idle.fetch_add(take - long(joined));
                *team->slots += long(joined);
                threads_started.fetch_add(joined);
                break;
            }
        }
    }
    team->run(count, uniform, body);
}

UpdateResult Numeric::front(std::size_t s, std::vector<Update>& kids, FrontWork& ws, unsigned budget) {
    const Symbolic& sym = symbolic;
    const std::size_t f0 = sym.super_start[s];
    const std::size_t w = sym.super_start[s + 1] - f0;
    const std::vector<std::size_t>& rows = sym.super_rows[s];
    const std::size_t np = rows.size();
    const std::size_t m = w + np;
    std::size_t* const map = ws.map;
    qor::poll_interrupt();

    for (std::size_t i = 0; i < w; ++i) map[f0 + i] = i;
    for (std::size_t k = 0; k < np; ++k) map[rows[k]] = w + k;

    // Workers for this front: its budget, plus idle workers when the front
    // is large, up to the worker count.
    long team_extra = 0;
    long team_change = 0;
    struct TeamSlots {  // gives the slots back after the team has ended
        std::atomic<long>& idle;
        long& back;
        ~TeamSlots() { idle.fetch_add(back); }
    } slots{idle, team_change};
    std::optional<FrontTeam> team_store;
    FrontTeam* team = nullptr;
    {
        const double wf = double(w), pf = double(np);
        const double own = wf * pf * pf + wf * wf * pf + wf * wf * wf / 3.0;
        if (m * m >= tuning::kCholTeamFrontEntries && own >= tuning::kCholTeamFrontWork) {
            unsigned size = budget;
            if (size < workers) {
                long avail = idle.load();
                while (avail > 0) {
                    const long take = std::min<long>(avail, long(workers) - long(size));
                    if (idle.compare_exchange_weak(avail, avail - take)) {
                        team_extra = take;
                        break;
                    }
                }
                size += unsigned(team_extra);
            }
            team_change = team_extra;
            const long more = long(size) - 1 - team_extra;  // budget beyond this thread
            idle.fetch_sub(more);
            team_change += more;
            threads_started.fetch_add(size - 1);
            team = &team_store.emplace(size, workers);
            team->slots = &team_change;
        }
    }

    // The first w columns are factored in place in the supernode's block
    // (m x w, column-major), or, where the blocks are floats, in own
    // columns rounded into it; the trailing np x np part is the update itself,
    // packed by columns. col[c] addresses column c from its diagonal on.
    float* single = single_store ? single_blocks[s].data() : nullptr;
    // Counted before its pages are mapped, so that pages kept for other
    // fronts make room for it whichever worker maps first.
    hold((single ? m * w + (reused ? 0 : (m * w + 1) / 2) : (reused ? 0 : m * w)) + Update::packed_size(np));
    // Own columns in doubles come from the pool (pages kept from freed
    // updates), zeroed for a front without children; with children, the
    // first child's extend-add writes them whole.
    UpdateValues own;
    if (single) own = UpdateValues(std::max<std::size_t>(m * w, 1), &pool, kids.empty());
    double* f = single ? own.get() : blocks[s].data();
    if (reused) {
        pool.make_room(0);
    } else {
        // Pages kept for updates that have to go make the block's first
        // pages (past the shared ones at its ends; columns from
        // kWideBlockColumn on keep their zero pages), cleared here.
        constexpr std::uintptr_t page = 4096;
        const auto at = [&](std::size_t k) {
            return single ? reinterpret_cast<std::uintptr_t>(single + k) : reinterpret_cast<std::uintptr_t>(f + k);
        };
        const std::uintptr_t b = (at(0) + page - 1) & ~(page - 1);
        const std::uintptr_t e = at(m * std::min(w, wide)) & ~(page - 1);
        char* to = reinterpret_cast<char*>(b);
        const std::size_t moved = pool.make_room(0, e > b ? to : nullptr, e > b ? e - b : 0);
        if (moved > 0) std::memset(to, 0, moved);
    }
    const bool big = m * w >= tuning::kCholTeamFrontEntries;
    if (!single && reused) {
        // What the earlier factor wrote, on and below the diagonals.
        split_columns(team, w, big, [&](std::size_t b, std::size_t e) {
            for (std::size_t c = b; c < e; ++c) std::memset(f + c * m + c, 0, (m - c) * sizeof(double));
        });
    } else if (!single) {
        // The block's pages, mapped before anything reads them (a read would
        // map the zero page and the first write then fault again).
        split_columns(team, m * w / 512 + 1, big, [&](std::size_t b, std::size_t e) {
            map_block(pages, f, m, w, std::min(b * 512, m * w), std::min(e * 512, m * w));
        }, true);
    }
    Update up;
    up.rows = rows;
    // The first child's extend-add copies its entries into the update (as
    // added to zero: updates hold no negative zeros, their sums start from
    // zero) and clears the entries it does not reach, so the update is not
    // cleared first.
    const bool first_copies = !kids.empty() && np > 0;
    up.values = UpdateValues(Update::packed_size(np), &pool, !first_copies);
    double* uv = up.values.get();
    std::vector<double*>& col = ws.col;
    col.resize(m);
    for (std::size_t c = 0; c < w; ++c) col[c] = f + c * m + c;
    for (std::size_t k = 0; k < np; ++k) col[w + k] = uv + Update::column_start(np, k);

    // Columns of A on or below the diagonal of P A P^T: added to the block
    // before the children's updates, or after them into own columns that
    // the first child's extend-add wrote whole.
    const CsrMatrix& a = matrix;
    const auto add_a = [&] {
        for (std::size_t i = f0; i < f0 + w; ++i) {
            const std::size_t row = sym.perm[i];
            double* cf = f + (i - f0) * m;
            for (std::size_t e = a.row_ptr[row]; e < a.row_ptr[row + 1]; ++e) {
                const std::size_t o = sym.iperm[a.col_idx[e]];
                if (o < i) continue;
                const std::size_t pos = map[o];
                QOR_CHECK(pos < m && (pos < w ? f0 + pos == o : rows[pos - w] == o),
                          "matrix entry outside the analysed pattern");
                cf[pos] += a.values[e];
            }
        }
    };
    if (!single || kids.empty()) add_a();

    // Extend-add of the children's updates, front column by front column:
    // each column takes its piece of every child in turn (in the children's
    // order, so every entry gets its additions in the same order as child by
    // child) while it is in cache, instead of one pass over the front per
    // child. A child's rows fall in runs of consecutive front rows (run i of
    // child c covers its rows runs[i]..runs[i+1]-1 from run_at[c] on), each
    // added as one contiguous piece of a column.
    if (!kids.empty()) {
        const std::size_t nk = kids.size();
        ws.idx.clear();
        ws.runs.clear();
        ws.kid_at.assign(nk + 1, 0);
        ws.run_at.assign(nk + 1, 0);
        for (std::size_t c = 0; c < nk; ++c) {
            const std::vector<std::size_t>& ur = kids[c].rows;
            const std::size_t base = ws.idx.size();
            ws.kid_at[c] = base;
            ws.run_at[c] = ws.runs.size();
            for (std::size_t k = 0; k < ur.size(); ++k) {
                ws.idx.push_back(map[ur[k]]);
                if (k == 0 || ws.idx[base + k] != ws.idx[base + k - 1] + 1) ws.runs.push_back(k);
            }
            ws.runs.push_back(ur.size());
        }
        ws.kid_at[nk] = ws.idx.size();
        ws.run_at[nk] = ws.runs.size();
        // One child's column k (in run r) into front column idx[k].
        const auto add_column = [&](std::size_t c, std::size_t k, std::size_t r, bool copy) {
            const std::size_t q = kids[c].rows.size();
            const std::size_t* idx = ws.idx.data() + ws.kid_at[c];
            const std::size_t* runs = ws.runs.data() + ws.run_at[c];
            const std::size_t nruns = ws.run_at[c + 1] - ws.run_at[c] - 1;
            const std::size_t ck = idx[k];
            double* dst = col[ck] - ck;
            const double* src = kids[c].values.get() + Update::column_start(q, k) - k;
            if (copy) {
                std::size_t next = ck;  // the column's first row not written yet
                for (std::size_t i = r; i < nruns; ++i) {
                    const std::size_t l0 = i == r ? k : runs[i];
                    const std::size_t l1 = runs[i + 1];
                    if (idx[l0] > next) std::memset(dst + next, 0, (idx[l0] - next) * sizeof(double));
                    std::memcpy(dst + idx[l0], src + l0, (l1 - l0) * sizeof(double));
                    next = idx[l1 - 1] + 1;
                }
                if (next < m) std::memset(dst + next, 0, (m - next) * sizeof(double));
                return;
            }
            for (std::size_t i = r; i < nruns; ++i) {
                const std::size_t l0 = i == r ? k : runs[i];
                const std::size_t l1 = runs[i + 1];
                double* d = dst + idx[l0];
                const double* sv = src + l0;
                for (std::size_t t = 0; t < l1 - l0; ++t) d[t] += sv[t];
            }
        };
        // A child's update is given back once its last column is added when
        // one thread does all the columns (a team gives them back at the end).
        const auto free_kid = [&](Update& u) {
            const std::size_t q = u.rows.size();
            std::vector<std::size_t>().swap(u.rows);
            u.values.reset();
            release(Update::packed_size(q));
        };
        std::vector<char> freed(nk, 0);
        split_columns(team, m, m * m >= tuning::kCholTeamFrontEntries, [&](std::size_t b, std::size_t e) {
            const bool whole = b == 0 && e == m;
            // Per child: its first column at or after front column b, and that column's run.
            std::vector<std::size_t> next(nk), run(nk);
            for (std::size_t c = 0; c < nk; ++c) {
                const std::size_t q = ws.kid_at[c + 1] - ws.kid_at[c];
                const std::size_t* idx = ws.idx.data() + ws.kid_at[c];
                const std::size_t* runs = ws.runs.data() + ws.run_at[c];
                const std::size_t nruns = ws.run_at[c + 1] - ws.run_at[c] - 1;
                next[c] = std::size_t(std::lower_bound(idx, idx + q, b) - idx);
                run[c] = std::size_t(std::upper_bound(runs, runs + nruns, next[c]) - runs) - 1;
            }
            for (std::size_t j = b; j < e; ++j) {
                for (std::size_t c = 0; c < nk; ++c) {
                    // The first child's update is copied into the front's
                    // (as added to zero: updates hold no negative zeros),
                    // which it clears where it does not reach.
                    const bool copy = c == 0 && (j >= w ? first_copies : single != nullptr);
                    const std::size_t q = ws.kid_at[c + 1] - ws.kid_at[c];
                    const std::size_t k = next[c];
                    if (k < q && ws.idx[ws.kid_at[c] + k] == j) {
                        add_column(c, k, run[c], copy);
                        next[c] = k + 1;
                        if (k + 1 == ws.runs[ws.run_at[c] + run[c] + 1]) ++run[c];
                        if (whole && k + 1 == q) {
                            free_kid(kids[c]);
                            freed[c] = 1;
                        }
                    } else if (copy) {
                        std::memset(col[j], 0, (m - j) * sizeof(double));
                    }
                }
            }
        });
        for (std::size_t c = 0; c < nk; ++c)
            if (!freed[c]) free_kid(kids[c]);
        if (single) add_a();
    }

    // Partial factorisation of the first w columns in panels of 48. A panel's
    // update reaches the rest of its group of panels at once and the columns
    // behind the group when the group is done: every entry still receives
    // the panel columns in ascending order, as after panel-by-panel updates,
    // but the trailing matrix streams through memory once per group.
    for (std::size_t g0 = 0; g0 < w; g0 += group_width) {
        const std::size_t g1 = std::min(g0 + group_width, w);
        // With two panels or more whose rows start on a tile of the first
        // one's pack (the group's last panel may be narrower), the panels are
        // packed side by side into one pack of the group, each once from its
        // own first row on: the group's update then reads them from there
        // instead of packing the whole group again.
        const std::size_t first = std::min(g0 + panel_width, g1);
        const bool shared = first < g1 && (g1 - first) % kern.tile_rows == 0;
        const std::size_t ld = (g1 - g0) * kern.quad;
        double* gpack = nullptr;
        if (shared)
            gpack = ws.pack.reserve(
                std::max<std::size_t>((m - first + kern.tile_rows - 1) / kern.tile_rows * ld / kern.quad * kern.tile_rows, 1));
        for (std::size_t j0 = g0; j0 < g1; j0 += panel_width) {
            const std::size_t j1 = std::min(j0 + panel_width, g1);
            qor::poll_interrupt();
            // Pivots and the panel's diagonal block first, then the rows below
            // it: each row gets the same operations in the same order as in a
            // column-by-column sweep, so the rows can be split over workers.
            double inv[panel_width];
            for (std::size_t j = j0; j < j1; ++j) {
                double* cj = f + j * m;
                const double d = cj[j];
                if (!(d > 0.0 && d <= std::numeric_limits<double>::max())) return pivot_error(d, f0);
                const double l = std::sqrt(d);
                cj[j] = l;
                inv[j - j0] = 1.0 / l;
                for (std::size_t r = j + 1; r < j1; ++r) cj[r] *= inv[j - j0];
                for (std::size_t jj = j + 1; jj < j1; ++jj) {
                    const double x = cj[jj];
                    if (x == 0.0) continue;
                    double* cjj = f + jj * m;
                    for (std::size_t r = jj; r < j1; ++r) cjj[r] -= cj[r] * x;
                }
            }
            const bool tall = m * m >= tuning::kCholTeamFrontEntries &&
                              (m - j1) * (j1 - j0) * (j1 - j0) >= tuning::kCholSplitStepWork;
            split_columns(team, m - j1, tall, [&](std::size_t b, std::size_t e) {
                kern.panel_rows(f, m, j0, j1, j1 + b, j1 + e, inv);
            }, true);
            const std::size_t pw = j1 - j0;
            const double* pack = nullptr;
            if (shared) {
                double* at = kernel::pack_at(kern, gpack, (j1 - first) / kern.quad * ld + (j0 - g0) * kern.quad);
                kern.pack_panel_ld(col.data(), m, j0, j1, at, ld);
                pack = at;
            }
            if (j1 >= g1) continue;
            // The later panels of the group.
            if (!shared) pack = pack_panel(kern, col.data(), m, j0, j1, ws.pack);
            const std::size_t pld = shared ? ld : pw * kern.quad;
            const bool large = m * m >= tuning::kCholTeamFrontEntries &&
                               (g1 - j1) * (m - j1) * pw >= tuning::kCholSplitStepWork;
            split_columns(team, g1 - j1, large, [&](std::size_t b, std::size_t e) {
                update_trailing(kern, col.data(), m, j0, j1, j1 + b, j1 + e, pack, pld);
            });
        }
        if (single) {
            // The group's factored columns into the float block while they
            // are in cache, from their diagonals down (the upper part keeps
            // its zero pages), its pages mapped first.
            const std::size_t lo = g0 * m, hi = g1 * m;
            if (!reused)
                split_columns(team, (hi - lo) / 512 + 1, big, [&](std::size_t b, std::size_t e) {
                    map_block(pages, single, m, w, std::min(lo + b * 512, hi), std::min(lo + e * 512, hi));
                }, true);
            split_columns(team, g1 - g0, big, [&](std::size_t b, std::size_t e) {
                for (std::size_t c = g0 + b; c < g0 + e; ++c) {
                    const double* from = f + c * m;
                    float* to = single + c * m;
                    for (std::size_t r = c; r < m; ++r) to[r] = static_cast<float>(from[r]);
                }
            });
        }
        if (g1 >= m) continue;
        qor::poll_interrupt();
        const std::size_t g = m - g1;
        const std::size_t pw = g1 - g0;
        const double* pack = shared ? kernel::pack_at(kern, static_cast<const double*>(gpack), (g1 - first) / kern.quad * ld)
                                    : pack_panel(kern, col.data(), m, g0, g1, ws.pack);
        const bool large = m * m >= tuning::kCholTeamFrontEntries && g * g * pw >= tuning::kCholSplitGroupWork;
        split_columns(team, g, large, [&](std::size_t b, std::size_t e) {
            update_trailing(kern, col.data(), m, g0, g1, g1 + b, g1 + e, pack, ld);
        });
    }

    if (single) {
        own.reset();
        release(m * w);
    }
    return up;
}

UpdateResult Numeric::subtree_serial(std::size_t root, FrontWork& ws) {
    std::vector<std::size_t> post;
    std::vector<std::pair<std::size_t, bool>> todo{{root, false}};
    while (!todo.empty()) {
        auto [s, expanded] = todo.back();
        todo.pop_back();
        if (expanded) {
            post.push_back(s);
            continue;
        }
        todo.push_back({s, true});
        const auto& ch = children[s];
        for (std::size_t i = ch.size(); i-- > 0;) todo.push_back({ch[i], false});
    }
    std::vector<Update> pending;
    std::vector<Update> kids;
    for (std::size_t s : post) {
        const std::size_t c = children[s].size();
        kids.clear();
        for (std::size_t i = pending.size() - c; i < pending.size(); ++i) kids.push_back(std::move(pending[i]));
        pending.resize(pending.size() - c);
        UpdateResult r = front(s, kids, ws, 1);
        if (auto* err = std::get_if<std::string>(&r)) return std::move(*err);
        pending.push_back(std::move(std::get<Update>(r)));
    }
    QOR_CHECK(pending.size() == 1, "postorder must leave the root's update alone");
    return std::move(pending.back());
}

namespace {

// The schedule of factor_forest and subtree replayed on the structure alone
// for their memory: updates held (bytes), threads computing fronts (each
// with a FrontWork) and threads alive.
class MemoryWalk {
public:
    struct Use {
        double updates = 0.0;
        double computing = 0.0;
        double alive = 0.0;
    };

    MemoryWalk(const Symbolic& sym, unsigned workers) : sym_(sym), workers_(workers == 0 ? 1 : workers) {
        const std::size_t ns = sym.n_supernodes();
        children_.assign(ns, {});
        work_.assign(ns, 0.0);
        update_.assign(ns, 0.0);
        serial_.assign(ns, 0.0);
        for (std::size_t s = 0; s < ns; ++s) {
            const std::size_t p = sym.super_parent[s];
            if (p == no_parent)
                roots_.push_back(s);
            else
                children_[p].push_back(s);
            const double w = double(sym.super_start[s + 1] - sym.super_start[s]);
            const double np = double(sym.super_rows[s].size());
            work_[s] += w * np * np + (w * w * np + w * w * w / 3.0);
            if (p != no_parent) work_[p] += work_[s];
            const double bytes = 8.0 * np * (np + 1.0) / 2.0;
            update_[s] = bytes >= double(UpdatePool::kRegionBytes) ? std::ceil(bytes / 4096.0) * 4096.0 : bytes;
        }
        // Serial peaks, children (lower numbers) first: the children's updates
        // made so far while the next child's subtree peaks, then all of them
        // with the front's own update.
        for (std::size_t s = 0; s < ns; ++s) {
            double held = 0.0, most = 0.0;
            for (std::size_t c : children_[s]) {
                most = std::max(most, held + serial_[c]);
                held += update_[c];
            }
            serial_[s] = std::max(most, held + update_[s]);
        }
    }

    Use forest() const {
        Use u;
        if (workers_ >= 2 && roots_.size() >= 2) {
            double total = -0.0;
            for (std::size_t r : roots_) total += work_[r];
            total = std::max(total, 1.0);
            Use big;
            big.alive = 1.0;
            double small = 0.0;
            for (std::size_t r : roots_) {
                if (work_[r] > tuning::kCholRootWorkerWork) {
                    const Use v = subtree(r, budget_share(workers_, work_[r], total));
                    big.updates += v.updates;
                    big.computing += v.computing;
                    big.alive += v.alive;
                } else {
                    small = std::max(small, serial_[r]);
                }
            }
            u.updates = std::max(big.updates, small);
            u.computing = std::max(big.computing, 1.0);
            u.alive = big.alive;
        } else {
            for (std::size_t r : roots_) {
                const Use v = subtree(r, workers_);
                u.updates = std::max(u.updates, v.updates);
                u.computing = std::max(u.computing, v.computing);
                u.alive = std::max(u.alive, v.alive);
            }
        }
        return u;
    }

    double update(std::size_t s) const { return update_[s]; }

private:
    Use subtree(std::size_t root, unsigned budget) const {
        std::vector<std::size_t> chain{root};
        while (children_[chain.back()].size() == 1) chain.push_back(children_[chain.back()].front());
        const std::size_t b = chain.back();
        const auto& kids = children_[b];
        if (!(budget >= 2 && !kids.empty() && work_[root] >= tuning::kCholSubtreeSplitWork))
            return {serial_[root], 1.0, 1.0};
        double total = -0.0;
        for (std::size_t t : kids) total += work_[t];
        total = std::max(total, 1.0);
        Use u;
        u.alive = 1.0;  // this thread waits for the children's
        double held = 0.0;
        for (std::size_t t : kids) {
            const Use v = subtree(t, budget_share(budget, work_[t], total));
            u.updates += v.updates;
            u.computing += v.computing;
            u.alive += v.alive;
            held += update_[t];
        }
        u.updates = std::max(u.updates, held + update_[b]);
        for (std::size_t i = chain.size() - 1; i-- > 0;)
            u.updates = std::max(u.updates, update_[chain[i + 1]] + update_[chain[i]]);
        return u;
    }

    const Symbolic& sym_;
    unsigned workers_;
    std::vector<std::vector<std::size_t>> children_;
    std::vector<std::size_t> roots_;
    std::vector<double> work_, update_, serial_;
};

}  // namespace

FactorMemory SparseCholesky::memory(const Symbolic& sym, unsigned workers) {
    const unsigned p = workers == 0 ? 1 : workers;
    const std::size_t ns = sym.n_supernodes();
    const double n = double(sym.n);
    double blocks = 0.0, rows = 0.0, front = 0.0;
    for (std::size_t s = 0; s < ns; ++s) {
        const double w = double(sym.super_start[s + 1] - sym.super_start[s]);
        const double np = double(sym.super_rows[s].size());
        blocks += std::ceil((w + np) * w / 8.0) * 8.0 * 8.0;
        rows += np;
        front = std::max(front, 8.0 * (w + np) * w);
    }
    // Blocks of floats hold half of these, and each front factors its own
    // columns in doubles beside them: a front larger than that half (one
    // dense front) needs the difference on top.
    const double own = std::max(0.0, front - blocks / 2.0);
    const MemoryWalk walk(sym, p);
    const MemoryWalk::Use use = walk.forest();
    // The update region reserves a quarter more than the serial peak of the
    // large updates in address space; its pages are those of the updates alive.
    const double region = double(update_region_bytes(sym, false));
    // Each thread computing fronts: its working storage; each thread: its
    // touched stack and heap bookkeeping. Threads of front teams come from
    // the idle ones.
    const double front_work = front_work_bytes(sym);
    // Threads started: those of the parallel subtrees (the calling thread
    // aside), and front teams drawn from the idle slots, which count the
    // p - 1 workers beyond the caller and every thread that waits at a join.
    const double started = use.alive - 1.0;
    const double threads = p >= 2 ? 2.0 * started + double(p) - 1.0 : 0.0;
    // The factor's own copies (ordering, supernodes, their rows, the solve's
    // plan) and the schedule's bookkeeping per supernode.
    const double kept = 8.0 * n + 8.0 * rows + 120.0 * double(ns) + 4.0 * n;
    // Heap bookkeeping and the small allocations of the fronts: a few per cent of the blocks.
    const double slack = 0.03 * blocks + double(std::size_t{16} << 20);
    const double resident = blocks + own + use.updates + use.computing * front_work +
                            (threads + 1.0) * double(std::size_t{256} << 10) + kept + slack;
    const double address = resident + region + threads * double(par::kThreadStackBytes);
    auto bytes = [](double v) {
        return v >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(v);
    };
    return {bytes(resident), bytes(address), static_cast<std::size_t>(threads)};
}

UpdateResult Numeric::subtree(std::size_t root, unsigned budget) {
    std::vector<std::size_t> chain{root};
    while (children[chain.back()].size() == 1) chain.push_back(children[chain.back()].front());
    const std::size_t b = chain.back();
    const auto& kids_of_b = children[b];
    if (budget >= 2 && !kids_of_b.empty() && work[root] >= tuning::kCholSubtreeSplitWork) {
        double total = -0.0;
        for (std::size_t t : kids_of_b) total += work[t];
        total = std::max(total, 1.0);
        std::vector<UpdateResult> results(kids_of_b.size());
        run_subtree_workers(kids_of_b.size(), [&](std::size_t i) {
            const std::size_t t = kids_of_b[i];
            results[i] = subtree(t, budget_share(budget, work[t], total));
        });
        std::vector<Update> kids;
        kids.reserve(results.size());
        for (auto& r : results) {
            if (auto* err = std::get_if<std::string>(&r)) return std::move(*err);
            kids.push_back(std::move(std::get<Update>(r)));
        }
        results.clear();
        FrontWork ws(symbolic.n);
        UpdateResult up = front(b, kids, ws, budget);
        for (std::size_t i = chain.size() - 1; i-- > 0;) {
            if (std::holds_alternative<std::string>(up)) return up;
            kids.clear();
            kids.push_back(std::move(std::get<Update>(up)));
            up = front(chain[i], kids, ws, budget);
        }
        return up;
    }
    FrontWork ws(symbolic.n);
    return subtree_serial(root, ws);
}

}  // namespace qor_linalg::sparse_chol

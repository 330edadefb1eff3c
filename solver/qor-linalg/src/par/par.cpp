#include "qor_linalg/par.hpp"

#include "qor_linalg/error.hpp"
#include "qor_linalg/format.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace qor_linalg::par {

unsigned threads_from_env_value(const char* value, unsigned processors) {
    unsigned fallback = processors == 0 ? 1u : processors;
    if (value == nullptr) return fallback;
    std::string_view text(value);
    if (!qor::is_utf8(text)) return fallback;
    auto parsed = qor::parse_u64(qor::trim_unicode(text));
    if (!parsed) return fallback;
    if (*parsed == 0) return 1;
    if (*parsed > 1024) return 1024;
    return static_cast<unsigned>(*parsed);
}

unsigned n_threads() {
    static const unsigned count =
        threads_from_env_value(std::getenv("QORVANE_THREADS"), std::thread::hardware_concurrency());
    return count;
}

std::vector<Range> ranges(std::size_t len, std::size_t parts) {
    std::size_t p = parts < 1 ? 1 : parts;
    std::size_t cap = len < 1 ? 1 : len;
    if (p > cap) p = cap;
    std::vector<Range> out;
    out.reserve(p);
    for (std::size_t j = 0; j < p; ++j) {
        // j*len/p in 128-bit arithmetic: len*p may exceed 64 bits.
        auto start = static_cast<std::size_t>(static_cast<unsigned __int128>(j) * len / p);
        auto end = static_cast<std::size_t>(static_cast<unsigned __int128>(j + 1) * len / p);
        if (start < end) out.emplace_back(start, end);
    }
    return out;
}

void run_workers(std::size_t k, const std::function<void(std::size_t)>& body, const char* message) {
    std::vector<std::thread> workers;
    workers.reserve(k);
    std::vector<char> failed(k, 0);
    static std::mutex stderr_lock;
    auto guarded = [&](std::size_t j) {
        try {
            body(j);
        } catch (const std::exception& e) {
            failed[j] = 1;
            std::lock_guard<std::mutex> g(stderr_lock);
            std::fprintf(stderr, "worker %zu failed: %s\n", j, e.what());
        } catch (...) {
            failed[j] = 1;
            std::lock_guard<std::mutex> g(stderr_lock);
            std::fprintf(stderr, "worker %zu failed\n", j);
        }
    };
    std::string start_error;
    for (std::size_t j = 0; j < k; ++j) {
        try {
            workers.emplace_back(guarded, j);
        } catch (const std::system_error& e) {
            start_error = std::string("cannot start a worker thread: ") + e.what();
            break;
        }
    }
    for (auto& w : workers) w.join();
    if (!start_error.empty()) throw qor::InternalError(start_error);
    for (char f : failed)
        if (f) throw qor::InternalError(message);
}

}  // namespace qor_linalg::par

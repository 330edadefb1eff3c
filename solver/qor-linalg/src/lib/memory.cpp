/*
 * Estimates how many bytes the process can still take, as the smaller of the system's available
 * memory and what is left under the address space limit, and throws when a request exceeds that. A
 * figure that cannot be read counts as the largest integer, so it never wins the minimum. A test
 * override replaces both figures.
 */
#include "qor_linalg/memory.hpp"

#include "qor_linalg/error.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <limits>

namespace qor_linalg {

namespace {

constexpr std::uint64_t kUnknown = std::numeric_limits<std::uint64_t>::max();
std::atomic<std::uint64_t> g_override{0};
std::atomic<bool> g_overridden{false};

std::uint64_t mem_available() {
    std::FILE* f = std::fopen("/proc/meminfo", "r");
    if (f == nullptr) return kUnknown;
    char line[256];
    std::uint64_t out = kUnknown;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        unsigned long long kb = 0;
        if (std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1) {
            out = static_cast<std::uint64_t>(kb) * 1024u;
            break;
        }
    }
    std::fclose(f);
    return out;
}

}  // namespace

std::uint64_t address_space_left() {
    rlimit lim{};
    if (getrlimit(RLIMIT_AS, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return kUnknown;
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return kUnknown;
    unsigned long long pages = 0;
    const bool read = std::fscanf(f, "%llu", &pages) == 1;
    std::fclose(f);
    if (!read) return kUnknown;
    const long page = sysconf(_SC_PAGESIZE);
    // The first field of statm is the total program size in pages, the quantity RLIMIT_AS bounds.
    const std::uint64_t used = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page > 0 ? page : 4096);
    const std::uint64_t limit = static_cast<std::uint64_t>(lim.rlim_cur);
    // The comparison keeps the unsigned subtraction from wrapping when usage has reached the
    // limit.
    return limit > used ? limit - used : 0;
}

MemoryRoom memory_room() {
    if (g_overridden.load()) return {g_override.load(), g_override.load()};
    return {mem_available(), address_space_left()};
}

std::uint64_t available_memory() {
    const MemoryRoom room = memory_room();
    return std::min(room.resident, room.address);
}

void set_available_memory_for_tests(std::optional<std::uint64_t> bytes) {
    // The value is stored before the flag, so a reader that sees the override switched on also
    // finds its bytes.
    g_override.store(bytes.value_or(0));
    g_overridden.store(bytes.has_value());
}

std::string megabytes(std::uint64_t bytes) {
    // Rounds up to decimal megabytes: 2000000 gives 2 MB, 2000001 gives 3 MB.
    return std::to_string(bytes / 1000000u + (bytes % 1000000u != 0 ? 1u : 0u)) + " MB";
}

void require_memory(double bytes, const MemorySentence& sentence) {
    const std::uint64_t room = available_memory();
    if (!(bytes > static_cast<double>(room))) return;
    // The cap lies just below 2^64, which keeps the conversion to an integer defined for huge
    // requests.
    const auto need = static_cast<std::uint64_t>(std::min(bytes, 1.8e19));
    throw qor::OutOfMemory(sentence(megabytes(need), megabytes(room)));
}

}  // namespace qor_linalg

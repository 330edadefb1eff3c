// Memory the process may still take, for computations that check before
// they allocate (the direct factorisation).
//
// available_memory() is the smaller of the system's MemAvailable
// (/proc/meminfo) and, under an address-space limit (RLIMIT_AS), the limit
// less the process's current size (/proc/self/statm); UINT64_MAX when
// neither is known. Tests may replace the figure with
// set_available_memory_for_tests (nullopt restores the measurement).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qor_linalg {

std::uint64_t available_memory();

// The two figures apart: `resident` the system's MemAvailable, `address` the
// address space left under RLIMIT_AS (UINT64_MAX when unknown); the test
// override sets both.
struct MemoryRoom {
    std::uint64_t resident;
    std::uint64_t address;
};
MemoryRoom memory_room();

// The address space left under RLIMIT_AS (the limit less the process's
// size); UINT64_MAX without a limit. Not affected by the test override.
std::uint64_t address_space_left();

void set_available_memory_for_tests(std::optional<std::uint64_t> bytes);

// Bytes as whole megabytes (10^6 bytes, rounded up) for messages: "1235 MB".
std::string megabytes(std::uint64_t bytes);

}  // namespace qor_linalg

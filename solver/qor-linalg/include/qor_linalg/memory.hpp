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
#include <functional>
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

// The check of computations whose arrays are sized by the user's input (the
// records of many steps, dense blocks of many modes): throws qor::OutOfMemory
// with sentence(need, have), both figures as megabytes() gives them ("the
// transient run keeps about 540 MB ... but only 101 MB of memory are
// available (...)"), when `bytes` exceeds available_memory(). Call before
// the first of them is made. Bytes beyond 1.8e19 (an overflowed count) are
// named as 1.8e19.
using MemorySentence = std::function<std::string(const std::string& need, const std::string& have)>;
void require_memory(double bytes, const MemorySentence& sentence);

}  // namespace qor_linalg

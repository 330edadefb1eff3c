// libFuzzer target of the Gmsh reader: any input either parses into meshes
// that keep their invariants or fails with MeshError.
//
// Build (clang), then run with the fixtures as the seed corpus:
//   CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DQOR_FUZZ=ON -DQOR_TESTS=OFF \
//     -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined,fuzzer-no-link"
//   cmake --build build-fuzz --target fuzz_gmsh_reader
//   build-fuzz/solver/qor-mesh/fuzz_gmsh_reader -max_total_time=60 CORPUS tests/data/gmsh
#include "qor_mesh/gmsh_reader.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        qor_mesh::parse_gmsh(text).validate();
    } catch (const qor_mesh::MeshError&) {
    }
    try {
        qor_mesh::parse_gmsh_mixed(text).validate();
    } catch (const qor_mesh::MeshError&) {
    }
    return 0;
}

// Reading a Gmsh MSH 2.2 file and writing it as legacy VTK.
//
// Usage: mesh_io INPUT.msh OUTPUT.vtk [REPEATS]
// Prints one JSON line with the best time over the repeats of each stage
// (read the file, parse it into a single-type mesh, write the VTK file) and
// of the whole, in seconds, with the mesh's counts.
#include "qor_mesh/gmsh_reader.hpp"
#include "qor_mesh/text_file.hpp"
#include "qor_mesh/vtk_writer.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s INPUT.msh OUTPUT.vtk [REPEATS]\n", argv[0]);
        return 2;
    }
    const int repeats = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
    using clock = std::chrono::steady_clock;
    auto seconds = [](clock::time_point a, clock::time_point b) {
        return std::chrono::duration<double>(b - a).count();
    };
    double best_read = std::numeric_limits<double>::infinity(), best_parse = best_read,
           best_write = best_read, best_total = best_read;
    std::size_t nodes = 0, cells = 0;
    try {
        for (int r = 0; r < repeats; ++r) {
            auto t0 = clock::now();
            std::string text = qor_mesh::read_text_file(argv[1]);
            auto t1 = clock::now();
            qor_mesh::Mesh mesh = qor_mesh::parse_gmsh(text);
            auto t2 = clock::now();
            qor_mesh::write_vtk(argv[2], mesh, {}, {});
            auto t3 = clock::now();
            best_read = std::min(best_read, seconds(t0, t1));
            best_parse = std::min(best_parse, seconds(t1, t2));
            best_write = std::min(best_write, seconds(t2, t3));
            best_total = std::min(best_total, seconds(t0, t3));
            nodes = mesh.nodes.size();
            cells = mesh.cells.size();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "mesh_io: %s\n", e.what());
        return 1;
    }
    std::printf("{\"read\": %.6f, \"parse\": %.6f, \"write\": %.6f, \"total\": %.6f, \"nodes\": %zu, "
                "\"cells\": %zu}\n",
                best_read, best_parse, best_write, best_total, nodes, cells);
    return 0;
}

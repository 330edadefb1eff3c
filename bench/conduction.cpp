// The heat conduction system of a unit cube, written for a reference solver.
//
//   conduction N FILE
//
// Unit cube of N x N x N hex8 cells, conductivity 1, T = 0 on the face x = 0
// and a uniform source of 1: the system as the library solves it (the fixed
// rows a unit diagonal with b = 0 there, their columns removed), written as
// int64 rows, cols, nnz, row_ptr, col_idx, then float64 values and b.
#include "qor_mech/cell_loop.hpp"
#include "qor_mech/conduction.hpp"
#include "qor_mesh/structured.hpp"
#include "system_file.hpp"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

using namespace qor_mech;

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: conduction N FILE\n");
        return 2;
    }
    const unsigned n = std::stoul(argv[1]);
    const qor_mesh::Mesh m = qor_mesh::cuboid(1.0, 1.0, 1.0, n, n, n, qor_mesh::CellType::Hex8);
    ConductionProblem p(m, 1.0);
    for (std::size_t i = 0; i < m.nodes.size(); ++i)
        if (m.nodes[i][0] == 0.0) p.fixed[i] = 0.0;
    p.source = [](const Vec3&) { return 1.0; };
    auto fixed = [&](std::size_t j) { return p.fixed[j].has_value(); };
    qor_linalg::CsrMatrix k = dof_pattern(m, 1, fixed, true);
    std::vector<double> rhs(m.nodes.size(), 0.0);
    for (std::size_t c = 0; c < m.cells.size(); ++c) {
        const Matrix ke = p.cell_matrix(c, &rhs);
        const auto& nodes = m.cells[c];
        for (std::size_t a = 0; a < nodes.size(); ++a) {
            if (fixed(nodes[a])) continue;
            for (std::size_t b = 0; b < nodes.size(); ++b)
                if (!fixed(nodes[b])) k.values[*k.find(nodes[a], nodes[b])] += ke[a][b];
        }
    }
    for (std::size_t j = 0; j < rhs.size(); ++j)
        if (fixed(j)) {
            k.values[*k.find(j, j)] = 1.0;
            rhs[j] = 0.0;
        }
    if (!write_system_file(argv[2], k, rhs)) return 1;
    std::printf("unknowns=%zu\nnnz=%zu\n", k.nrows, k.nnz());
    return 0;
}

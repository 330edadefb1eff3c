// Static solve of a hex8 cantilever: assembly rate, solve time, peak memory.
//
//   elasticity NX NY NZ MODE [--inp FILE] [--out FILE] [--rtol R] [--mtx FILE]
//
// Box [0, NX/NY*... ] : length NX/NY x 1 x NZ/NY (cells of edge 1/NY), clamped
// at x = 0, a total downward load of 1 spread over the nodes of the far end
// face; E = 210000, nu = 0.3, plain hex8 (no incompatible modes) so that it
// matches CalculiX's C3D8. MODE: direct | iterative | amg (iterative with
// the multigrid attempt allowed any memory) | assembly (assembly
// only: the solve is cut off after it) | analyse (the factor size of the
// direct path, without factorising) | deck (write --inp and stop).
// Prints key=value lines: cells, unknowns, assembly_s, cells_per_s, solve_s,
// total_s, iterations, peak_mb, max_u. --out writes u as text, one node a
// line (ux uy uz). --inp writes the same problem as a CalculiX deck. --rtol
// sets the relative tolerance; --mtx writes the system as the library solves
// it (int64 rows, cols, nnz, row_ptr, col_idx, then float64 values and b) and
// stops. MODE auto lets the library choose; ssor is iterative without the
// multigrid. Solves also print solver, preconditioner and reason.
// --element default: hex8 with incompatible modes (a user's default); tet10:
// the box in tet10 cells, six a cube (not with deck).
#include "qor_mech/cell_loop.hpp"
#include "qor_mech/elasticity.hpp"
#include "qor_linalg/sparse_chol/symbolic.hpp"
#include "qor_mesh/structured.hpp"
#include "system_file.hpp"

#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

using namespace qor_mech;

namespace {

double peak_mb() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss / 1024.0;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void write_deck(const std::string& path, const qor_mesh::Mesh& m, const ElasticityProblem& p) {
    std::ofstream f(path);
    char buf[160];
    f << "*NODE, NSET=Nall\n";
    for (std::size_t i = 0; i < m.nodes.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%zu, %.12e, %.12e, %.12e\n", i + 1, m.nodes[i][0], m.nodes[i][1], m.nodes[i][2]);
        f << buf;
    }
    f << "*ELEMENT, TYPE=C3D8, ELSET=Eall\n";
    for (std::size_t c = 0; c < m.cells.size(); ++c) {
        f << c + 1;
        for (auto n : m.cells[c]) f << ", " << n + 1;
        f << "\n";
    }
    f << "*MATERIAL, NAME=M\n*ELASTIC\n210000, 0.3\n*SOLID SECTION, ELSET=Eall, MATERIAL=M\n*STEP\n*STATIC\n*BOUNDARY\n";
    for (std::size_t j = 0; j < p.fixed.size(); ++j)
        if (p.fixed[j]) f << j / 3 + 1 << ", " << j % 3 + 1 << ", " << j % 3 + 1 << ", 0\n";
    f << "*CLOAD\n";
    for (const auto& pl : p.point_loads) {
        std::snprintf(buf, sizeof buf, "%llu, 3, %.12e\n", (unsigned long long)pl.node + 1, pl.force[2]);
        f << buf;
    }
    f << "*NODE PRINT, NSET=Nall\nU\n*END STEP\n";
}

// K and b as the library solves them: prescribed rows and columns removed
// (a unit diagonal, b = 0 there), the cell matrices added into the pattern.
bool write_system(const std::string& path, const qor_mesh::Mesh& m, const ElasticityProblem& p) {
    auto fixed = [&](std::size_t j) { return p.fixed[j].has_value(); };
    qor_linalg::CsrMatrix k = dof_pattern(m, 3, fixed, true);
    const Matrix d = p.d_matrix();
    for (std::size_t c = 0; c < m.cells.size(); ++c) {
        const solid::ElementStiffness e = p.element_with(c, d, 1.0);
        const auto& nodes = m.cells[c];
        for (std::size_t a = 0; a < nodes.size() * 3; ++a) {
            const std::size_t i = nodes[a / 3] * 3 + a % 3;
            if (fixed(i)) continue;
            for (std::size_t b = 0; b < nodes.size() * 3; ++b) {
                const std::size_t j = nodes[b / 3] * 3 + b % 3;
                if (!fixed(j)) k.values[*k.find(i, j)] += e.stiffness[a][b];
            }
        }
    }
    std::vector<double> rhs = p.load_vector();
    for (std::size_t j = 0; j < rhs.size(); ++j)
        if (fixed(j)) {
            k.values[*k.find(j, j)] = 1.0;
            rhs[j] = 0.0;
        }
    return write_system_file(path, k, rhs);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: elasticity NX NY NZ direct|iterative|amg|assembly|analyse|deck [--inp FILE] [--out FILE]\n");
        return 2;
    }
    const unsigned nx = std::stoul(argv[1]), ny = std::stoul(argv[2]), nz = std::stoul(argv[3]);
    const std::string mode = argv[4];
    std::string inp, out, mtx, element = "plain";
    double rtol = 0.0;
    for (int i = 5; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--inp")) inp = argv[i + 1];
        if (!std::strcmp(argv[i], "--out")) out = argv[i + 1];
        if (!std::strcmp(argv[i], "--mtx")) mtx = argv[i + 1];
        if (!std::strcmp(argv[i], "--rtol")) rtol = std::stod(argv[i + 1]);
        if (!std::strcmp(argv[i], "--element")) element = argv[i + 1];
    }
    const double h = 1.0 / ny;
    const bool tet10 = element == "tet10";
    if (tet10 && mode == "deck") {
        std::fprintf(stderr, "the deck is written for hex8 cells only\n");
        return 2;
    }
    const qor_mesh::Mesh m = qor_mesh::cuboid(nx * h, 1.0, nz * h, nx, ny, nz,
                                              tet10 ? qor_mesh::CellType::Tet10 : qor_mesh::CellType::Hex8);
    ElasticityProblem p(m, Material{210000.0, 0.3, 1.0, Model::Solid3D});
    p.incompatible_modes = element == "default";
    std::size_t end_nodes = 0;
    for (std::size_t i = 0; i < m.nodes.size(); ++i) {
        if (m.nodes[i][0] == 0.0)
            for (unsigned k = 0; k < 3; ++k) p.fixed[i * 3 + k] = 0.0;
        if (m.nodes[i][0] == nx * h) ++end_nodes;
    }
    for (std::size_t i = 0; i < m.nodes.size(); ++i)
        if (m.nodes[i][0] == nx * h) p.point_loads.push_back({i, {0.0, 0.0, -1.0 / double(end_nodes)}});
    if (!inp.empty()) write_deck(inp, m, p);
    if (mode == "deck") return 0;

    if (mode == "analyse") {
        const auto k = dof_pattern(m, 3, [&](std::size_t j) { return p.fixed[j].has_value(); }, true);
        const auto sym = qor_linalg::sparse_chol::Symbolic::analyse(k);
        std::printf("factor_entries=%zu\nflops=%.3e\nnnz=%zu\n", sym.factor_entries, sym.flops, k.nnz());
        return 0;
    }
    std::size_t unknowns = 0;
    for (const auto& f : p.fixed) unknowns += !f;
    if (mode == "direct") p.solver.method = SolveMethod::Direct;
    if (mode == "iterative") p.solver.method = SolveMethod::Iterative;
    if (mode == "ssor") {
        p.solver.method = SolveMethod::Iterative;
        p.solver.amg_bytes = 0;
    }
    if (mode == "amg") {
        p.solver.method = SolveMethod::Iterative;
        p.solver.amg_bytes = std::uint64_t(1) << 40;
    }
    if (rtol > 0.0) p.solver.rtol = rtol;
    if (!mtx.empty()) {
        return write_system(mtx, m, p) ? 0 : 1;
    }
    if (mode == "assembly") {
        p.solver.method = SolveMethod::Iterative;
        p.solver.amg_bytes = 0;
        p.solver.max_iter = 0;
    }
    // The assembly time is the library's own timing line (pattern included).
    const auto t0 = std::chrono::steady_clock::now();
    auto r = p.solve();
    const double total = seconds_since(t0);
    std::printf("cells=%zu\nunknowns=%zu\ntotal_s=%.3f\npeak_mb=%.0f\nthreads=%u\n", m.cells.size(), unknowns, total,
                peak_mb(), qor_linalg::par::n_threads());
    if (auto* e = std::get_if<std::string>(&r)) {
        if (mode != "assembly") {
            std::printf("error=%s\n", e->c_str());
            return 1;
        }
        return 0;
    }
    const ElasticSolution& s = std::get<ElasticSolution>(r);
    double umax = 0.0;
    for (double v : s.u) umax = std::max(umax, std::abs(v));
    std::printf("iterations=%zu\nmax_u=%.9e\nsolver=%s\npreconditioner=%s\nreason=%s\n", s.stats.iterations, umax,
                s.choice.solver.c_str(), s.choice.preconditioner.c_str(), s.choice.reason.c_str());
    if (!out.empty()) {
        std::FILE* f = std::fopen(out.c_str(), "w");
        for (std::size_t i = 0; i < m.nodes.size(); ++i)
            std::fprintf(f, "%.12e %.12e %.12e\n", s.u[3 * i], s.u[3 * i + 1], s.u[3 * i + 2]);
        std::fclose(f);
    }
    return 0;
}

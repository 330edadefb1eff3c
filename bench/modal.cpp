// Modal analysis of a clamped cantilever: the lowest natural frequencies.
//
//   modal NX NY NZ hex8|tet10 run|deck [--modes K] [--inp FILE]
//         [--method direct|auto|iterative] [--buckle 1]
//
// Box NX/NY x 1 x NZ/NY (cells of edge 1/NY), clamped at x = 0; E = 210000,
// nu = 0.3, density 7.85e-9, plain hex8 (no incompatible modes, as CalculiX's
// C3D8) or tet10 (six per cube, as C3D10), K factorised (--method direct,
// the default) or as the automatic choice decides. run: K lowest modes
// (default 10); prints cells, unknowns, modal_s (assembly, factorisation and
// the eigensolver), iterations, converged, peak_mb, threads, solver, reason
// and freq_1..freq_K in Hz. --buckle 1 (hex8 only): the K lowest buckling
// load factors of a unit axial compression spread over the free end's nodes
// as a uniform traction would be (factor_1..factor_K, buckling_s). deck:
// writes the same problem as a CalculiX frequency (or buckling) step to
// --inp and stops.
#include "qor_linalg/par.hpp"
#include "qor_mech/dynamics/buckling_analysis.hpp"
#include "qor_mech/dynamics/modal_analysis.hpp"
#include "qor_mech/elasticity.hpp"
#include "qor_mesh/structured.hpp"

#include <sys/resource.h>

#include <array>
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

constexpr double kDensity = 7.85e-9;

double peak_mb() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss / 1024.0;
}

// Cell nodes in CalculiX's order: C3D10 numbers its edge nodes 1-2, 2-3,
// 3-1, 1-4, 2-4, 3-4; the mesh's edge nodes are found by their midpoints.
std::vector<std::size_t> ccx_nodes(const qor_mesh::Mesh& m, const std::vector<std::size_t>& c, bool tet10) {
    if (!tet10) return c;
    static const std::array<std::array<int, 2>, 6> edges{{{0, 1}, {1, 2}, {2, 0}, {0, 3}, {1, 3}, {2, 3}}};
    std::vector<std::size_t> out(c.begin(), c.begin() + 4);
    for (const auto& e : edges) {
        std::size_t found = c[4];
        for (std::size_t k = 4; k < 10; ++k) {
            double d = 0.0;
            for (int x = 0; x < 3; ++x)
                d += std::abs(m.nodes[c[k]][x] - 0.5 * (m.nodes[c[e[0]]][x] + m.nodes[c[e[1]]][x]));
            if (d < 1e-12) found = c[k];
        }
        out.push_back(found);
    }
    return out;
}

void write_deck(const std::string& path, const qor_mesh::Mesh& m, const ElasticityProblem& p, bool tet10,
                std::size_t modes, bool buckle) {
    std::ofstream f(path);
    char buf[160];
    f << "*NODE, NSET=Nall\n";
    for (std::size_t i = 0; i < m.nodes.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%zu, %.12e, %.12e, %.12e\n", i + 1, m.nodes[i][0], m.nodes[i][1], m.nodes[i][2]);
        f << buf;
    }
    f << "*ELEMENT, TYPE=" << (tet10 ? "C3D10" : "C3D8") << ", ELSET=Eall\n";
    for (std::size_t c = 0; c < m.cells.size(); ++c) {
        f << c + 1;
        for (auto n : ccx_nodes(m, m.cells[c], tet10)) f << ", " << n + 1;
        f << "\n";
    }
    f << "*MATERIAL, NAME=M\n*ELASTIC\n210000, 0.3\n*DENSITY\n" << kDensity
      << "\n*SOLID SECTION, ELSET=Eall, MATERIAL=M\n*BOUNDARY\n";
    for (std::size_t j = 0; j < p.fixed.size(); ++j)
        if (p.fixed[j]) f << j / 3 + 1 << ", " << j % 3 + 1 << ", " << j % 3 + 1 << ", 0\n";
    if (!buckle) {
        f << "*STEP\n*FREQUENCY\n" << modes << "\n*END STEP\n";
        return;
    }
    f << "*STEP\n*BUCKLE\n" << modes << "\n*CLOAD\n";
    for (const auto& l : p.point_loads) {
        std::snprintf(buf, sizeof buf, "%llu, 1, %.12e\n", static_cast<unsigned long long>(l.node + 1), l.force[0]);
        f << buf;
    }
    f << "*END STEP\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: modal NX NY NZ hex8|tet10 run|deck [--modes K] [--inp FILE]\n");
        return 2;
    }
    const unsigned nx = std::stoul(argv[1]), ny = std::stoul(argv[2]), nz = std::stoul(argv[3]);
    const bool tet10 = std::string(argv[4]) == "tet10";
    const std::string mode = argv[5];
    std::string inp, method = "direct";
    std::size_t modes = 10;
    bool buckle = false;
    for (int i = 6; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--inp")) inp = argv[i + 1];
        if (!std::strcmp(argv[i], "--modes")) modes = std::stoul(argv[i + 1]);
        if (!std::strcmp(argv[i], "--method")) method = argv[i + 1];
        if (!std::strcmp(argv[i], "--buckle")) buckle = std::string(argv[i + 1]) == "1";
    }
    const double h = 1.0 / ny;
    const qor_mesh::Mesh m = qor_mesh::cuboid(nx * h, 1.0, nz * h, nx, ny, nz,
                                              tet10 ? qor_mesh::CellType::Tet10 : qor_mesh::CellType::Hex8);
    ElasticityProblem p(m, Material{210000.0, 0.3, 1.0, Model::Solid3D});
    p.incompatible_modes = false;
    // The factorisation, whatever its size (the automatic choice would solve
    // iteratively above its factor-size limit).
    p.solver.method = method == "auto" ? SolveMethod::Auto : method == "iterative" ? SolveMethod::Iterative
                                                                                     : SolveMethod::Direct;
    for (std::size_t i = 0; i < m.nodes.size(); ++i)
        if (m.nodes[i][0] == 0.0)
            for (unsigned k = 0; k < 3; ++k) p.fixed[i * 3 + k] = 0.0;
    if (buckle) {
        // Unit compression at x = L, each node's share of a uniform traction on the hex8 end face.
        const double xl = nx * h;
        for (std::size_t i = 0; i < m.nodes.size(); ++i)
            if (std::abs(m.nodes[i][0] - xl) < 1e-9 * xl) {
                const long jy = std::lround(m.nodes[i][1] / h), jz = std::lround(m.nodes[i][2] / h);
                const double wy = (jy == 0 || jy == long(ny)) ? 0.5 : 1.0;
                const double wz = (jz == 0 || jz == long(nz)) ? 0.5 : 1.0;
                p.point_loads.push_back({i, {-wy * wz / (double(ny) * nz), 0.0, 0.0}});
            }
    }
    std::size_t unknowns = 0;
    for (const auto& f : p.fixed) unknowns += !f;
    std::printf("cells=%zu\nunknowns=%zu\n", m.cells.size(), unknowns);
    if (mode == "deck") {
        write_deck(inp, m, p, tet10, modes, buckle);
        return 0;
    }
    const auto t0 = std::chrono::steady_clock::now();
    if (buckle) {
        auto b = dynamics::buckling_analysis(p, modes);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (auto* e = std::get_if<std::string>(&b)) {
            std::printf("error=%s\n", e->c_str());
            return 1;
        }
        const auto& res = std::get<dynamics::BucklingResult>(b);
        std::printf("buckling_s=%.3f\niterations=%zu\nconverged=%d\npeak_mb=%.0f\nthreads=%u\nsolver=%s\nreason=%s\n",
                    seconds, res.iterations, res.converged ? 1 : 0, peak_mb(), qor_linalg::par::n_threads(),
                    res.choice.solver.c_str(), res.choice.reason.c_str());
        for (std::size_t k = 0; k < res.load_factors.size(); ++k)
            std::printf("factor_%zu=%.9e\n", k + 1, res.load_factors[k]);
        return 0;
    }
    auto r = dynamics::modal_analysis(p, modes, kDensity);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (auto* e = std::get_if<std::string>(&r)) {
        std::printf("error=%s\n", e->c_str());
        return 1;
    }
    const auto& res = std::get<dynamics::ModalResult>(r);
    std::printf("modal_s=%.3f\niterations=%zu\nconverged=%d\npeak_mb=%.0f\nthreads=%u\nsolver=%s\nreason=%s\n", seconds,
                res.iterations, res.converged ? 1 : 0, peak_mb(), qor_linalg::par::n_threads(),
                res.choice.solver.c_str(), res.choice.reason.c_str());
    for (std::size_t k = 0; k < res.frequency_hz.size(); ++k) std::printf("freq_%zu=%.17g\n", k + 1, res.frequency_hz[k]);
    return 0;
}

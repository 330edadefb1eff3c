// Test-only driver: runs a lid-driven cavity for a few outer iterations, the
// same cavity on distorted triangles (limiters, skewness and non-orthogonal
// corrections) for a few outer iterations and two time steps, a compressible
// channel of 30000 cells for a few local and global Runge-Kutta steps and a
// viscous compressible tube of 2000 cells (split in chunks of 64) for a few
// global steps, and prints a digest of the bit patterns of every field, so that runs with different
// QORVANE_THREADS can be compared.
//
// Usage: qor-fv-probe [cells per side] [iterations]
#include "../cavity.hpp"

#include "qor_fv/compressible/compressible_solver.hpp"
#include "qor_linalg/par.hpp"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>

namespace {

std::uint64_t mix(std::uint64_t h, double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    for (int i = 0; i < 8; ++i) {
        h ^= (bits >> (8 * i)) & 0xff;
        h *= 0x100000001b3ull;
    }
    return h;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned n = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 96;
    int iterations = argc > 2 ? std::atoi(argv[2]) : 10;
    auto s = cavity::solver(n, 1000);
    for (int i = 0; i < iterations; ++i) s.iterate();
    std::vector<std::uint64_t> walls;
    for (std::uint64_t f = s.mesh.n_internal; f < s.mesh.n_faces(); ++f) walls.push_back(f);
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (const auto& u : s.velocity)
        for (double v : u) h = mix(h, v);
    for (double v : s.pressure) h = mix(h, v);
    for (double v : s.mass_flux) h = mix(h, v);
    for (double v : s.mesh.wall_distance(walls)) h = mix(h, v);
    {
        using namespace qor_fv::solver;
        auto mm = qor_mesh::MixedMesh::from(qor_mesh::rectangle(1, 1, n / 2, n / 2, qor_mesh::CellType::Tri3));
        for (auto& p : mm.nodes)
            if (p[0] > 0 && p[0] < 1 && p[1] > 0 && p[1] < 1) {
                p[0] += 0.2 / n * std::sin(17 * p[1]);
                p[1] += 0.2 / n * std::cos(13 * p[0]);
            }
        Fluid fl;
        fl.viscosity = 1e-2;
        PatchBc lid;
        lid.kind = Wall{{1, 0, 0}};
        auto made = FvSolver::build(std::move(std::get<qor_fv::mesh::FvMesh>(qor_fv::mesh::FvMesh::build(mm, {}))),
                                    fl, {{"top", lid}}, FlowSettings{});
        auto& t = std::get<FvSolver>(made);
        for (int i = 0; i < iterations; ++i) t.iterate();
        t.advance(2, true, 3, 0.01);
        for (const auto& u : t.velocity)
            for (double v : u) h = mix(h, v);
        for (double v : t.pressure) h = mix(h, v);
        for (double v : t.mass_flux) h = mix(h, v);
    }
    {
        using namespace qor_fv::compressible;
        auto mm = qor_mesh::MixedMesh::from(qor_mesh::rectangle(3, 1, 300, 100, qor_mesh::CellType::Quad4));
        for (auto& p : mm.nodes) p[1] += 0.1 * std::sin(p[0]) * p[1];
        const PrimitiveState inf{1.4, 2, 0.1, 0, 1};
        auto made = CompressibleSolver::build(std::move(std::get<qor_fv::mesh::FvMesh>(qor_fv::mesh::FvMesh::build(mm, {}))),
                                              Gas{}, {{"left", SupersonicInlet{inf}}, {"right", Extrapolate{}}}, inf);
        auto& c = std::get<CompressibleSolver>(made);
        for (std::uint64_t i = 0; i < c.mesh.n_cells; i += 7) c.state[i][4] *= 1.5;
        for (int i = 0; i < iterations; ++i) c.rk3(std::nullopt);
        const auto steps = c.advance_to(1e-3, [](double) { return true; });
        h = mix(h, static_cast<double>(std::get<std::uint64_t>(steps)));
        h = mix(h, c.time);
        for (const auto& u : c.state)
            for (double v : u) h = mix(h, v);
    }
    {
        using namespace qor_fv::compressible;
        auto mm = qor_mesh::MixedMesh::from(qor_mesh::rectangle(1, 0.02, 1000, 2, qor_mesh::CellType::Quad4));
        auto made = CompressibleSolver::build(std::move(std::get<qor_fv::mesh::FvMesh>(qor_fv::mesh::FvMesh::build(mm, {}))),
                                              Gas{1.4, 1.0, 1e-4, 0.72}, {{"left", Extrapolate{}}, {"right", Extrapolate{}},
                                              {"top", Wall{{0.1, 0, 0}, 1.2}}}, {1, 0, 0, 0, 1});
        auto& c = std::get<CompressibleSolver>(made);
        for (std::uint64_t i = 0; i < c.mesh.n_cells; ++i)
            if (c.mesh.cell_centres[i][0] > 0.5) c.state[i] = c.to_conservative({0.125, 0, 0, 0, 0.1});
        c.advance_to(2e-4 * iterations, [](double) { return true; });
        h = mix(h, c.time);
        for (const auto& u : c.state)
            for (double v : u) h = mix(h, v);
    }
    const auto& r = s.history.back();
    std::printf("{\"threads\": %u, \"digest\": \"%016" PRIx64 "\", \"continuity\": %.17g, \"momentum\": %.17g}\n",
                qor_linalg::par::n_threads(), h, r.continuity, r.momentum);
    return 0;
}

// Solver core figures on hex8 blocks.
//
//   solver_core assembly NX NY NZ [ROUNDS] [ready|colours] [parts] [tet10|modes]
//                                   stiffness assembly into a kept pattern:
//                                   the once-per-pattern colouring and
//                                   node-pair offsets (seconds), then the
//                                   cells per second at 1, 2, 4, ... and the
//                                   full worker count, timed in turn for
//                                   ROUNDS rounds (7), best of each: kept_T
//                                   (offsets kept), found_T (the static
//                                   solve's own assembly, the library's
//                                   assemble_plain_stiffness: the free cells'
//                                   offsets found node by node in each
//                                   assembly, the other cells' positions
//                                   found per cell, its own loop), with
//                                   "parts" kernel_T and adds_T
//                                   (the kernel alone, the adds alone);
//                                   cells_per_s and found_cells_per_s at the
//                                   full count; NAME_cpu_T the same per
//                                   processor second of all threads, times T;
//                                   found_differs: the found loop's matrix
//                                   against the kept loop's (largest
//                                   difference over largest entry).
//                                   The loop of the others: tiles started
//                                   when ready (the solve's) or colour by
//                                   colour;
//                                   "tet10": the box in tet10 cells, six a
//                                   cube, instead of hex8; "modes": hex8
//                                   with incompatible modes, the element a
//                                   user's solve assembles by default (each
//                                   loop's cells condensed), instead of
//                                   plain hex8
//   solver_core plastic NX NY NZ [auto|direct]
//                                   J2 plasticity, one load step pulled past
//                                   yield: seconds per Newton iteration
//                                   (whole analysis over its linear solves)
//                                   and the numeric factorisation alone of
//                                   the same pattern; which solver the
//                                   corrections use (the automatic choice, or
//                                   the factorisation forced)
// The worker count is QORVANE_THREADS. Prints key=value lines.
#include "qor_linalg/linear_system.hpp"
#include "qor_linalg/par.hpp"
#include "qor_mech/cell_assembly.hpp"
#include "qor_mech/dynamics/assembly.hpp"
#include "qor_mech/elasticity.hpp"
#include "qor_mech/plasticity/solve_plastic.hpp"
#include "qor_mech/solid/element_stiffness.hpp"
#include "qor_mech/solid/plain_assembly.hpp"
#include "qor_mesh/structured.hpp"

#include <chrono>
#include <cmath>
#include <ctime>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <type_traits>
#include <variant>

using namespace qor_mech;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The processor time of every thread of the process so far.
double process_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: solver_core assembly|plastic NX NY NZ [auto|direct]\n");
        return 2;
    }
    const std::string mode = argv[1];
    const unsigned nx = std::stoul(argv[2]), ny = std::stoul(argv[3]), nz = std::stoul(argv[4]);
    // Words after the counts (and ROUNDS) in any order.
    auto has_word = [&](const char* word) {
        for (int i = 6; i < argc; ++i)
            if (std::string(argv[i]) == word) return true;
        return false;
    };
    const bool tet10 = mode == "assembly" && has_word("tet10");
    const qor_mesh::Mesh m = qor_mesh::cuboid(1.0, double(ny) / nx, double(nz) / nx, nx, ny, nz,
                                              tet10 ? qor_mesh::CellType::Tet10 : qor_mesh::CellType::Hex8);
    ElasticityProblem p(m, Material{210000.0, 0.3, 1.0, Model::Solid3D});
    p.incompatible_modes = mode == "assembly" && !tet10 && has_word("modes");
    const bool condensed = solid::incompatible_modes_active(m.cell_type, p.incompatible_modes);
    for (std::size_t i = 0; i < m.nodes.size(); ++i) {
        if (m.nodes[i][0] == 0.0) p.fixed[i * 3] = 0.0;
        if (m.nodes[i][1] == 0.0) p.fixed[i * 3 + 1] = 0.0;
        if (m.nodes[i][2] == 0.0) p.fixed[i * 3 + 2] = 0.0;
        if (m.nodes[i][0] == 1.0) p.fixed[i * 3] = 0.004;
    }
    std::size_t unknowns = 0;
    for (const auto& f : p.fixed) unknowns += !f;
    std::printf("cells=%zu\nunknowns=%zu\nthreads=%u\n", m.cells.size(), unknowns, qor_linalg::par::n_threads());

    if (mode == "assembly") {
        const int rounds = argc > 5 ? std::stoi(argv[5]) : 7;
        std::vector<char> fixed(p.fixed.size());
        for (std::size_t j = 0; j < fixed.size(); ++j) fixed[j] = p.fixed[j].has_value();
        qor_linalg::CsrMatrix k = dof_pattern(m, 3, [&](std::size_t j) { return fixed[j] != 0; }, true);
        const Matrix d = p.d_matrix();
        // The static solve's workspaces serve every loop (its kernel, nodes, cell matrix, positions).
        using Work = solid::PlainCellWork;
        const auto tc = std::chrono::steady_clock::now();
        const TileColouring colours = TileColouring::of(m);
        std::printf("colours=%zu\ncolouring_s=%.4f\n", colours.colours(), seconds_since(tc));
        // The node-pair offsets of every cell, found once for the pattern.
        const auto tp = std::chrono::steady_clock::now();
        const CellPairPositions kept(m, 3, k, fixed);
        std::printf("positions_s=%.4f\n", seconds_since(tp));
        double* values = k.values.data();
        const std::size_t* row_ptr = k.row_ptr.data();
        // A cell with prescribed dofs: its free rows and columns, entry by entry.
        auto add_with_fixed = [&](const NodePairPositions& ps, const Work& w) {
            const std::size_t n = ps.g.size(), nn = n / 3;
            for (std::size_t a = 0; a < n; ++a) {
                if (ps.row[a] == CellPositions::kFixedRow) continue;
                const double* ka = w.k.row(a);
                double* row = values + ps.row[a];
                const std::uint32_t* pair = ps.pair.data() + (a / 3) * nn;
                for (std::size_t b = 0; b < n; ++b)
                    if (ps.rank[b] != CellPositions::kFixedColumn) row[pair[b / 3] + ps.rank[b]] += ka[b];
            }
        };
        // Assembly into a kept pattern: by coloured tiles of consecutive
        // cells, each cell's matrix computed by the allocation-free kernel and
        // added on the same worker, through its kept offsets (node blocks,
        // fetched while the matrix is computed) where no dof is prescribed.
        // A cell's matrix by the static solve's kernel for the element: condensed where the
        // incompatible modes are active.
        auto cell_matrix = [&](std::size_t c, Work& w) {
            w.xs.clear();
            for (auto node : m.cells[c]) w.xs.push_back(m.nodes[node]);
            if (condensed)
                solid::condensed_into(m.cell_type, w.xs, 3, d, 6, 1.0, w.condensed, w.k, nullptr);
            else
                solid::stiffness_into(m.cell_type, w.xs, 3, d, 6, 1.0, w.kernel, w.k);
        };
        auto kept_cell = [&](std::size_t c, Work& w) {
            const bool free = kept.all_free(c);
            if (free) prefetch_free_cell<3>(values, row_ptr, m.cells[c], kept.of(c));
            cell_matrix(c, w);
            if (free) {
                add_free_cell<3>(values, row_ptr, m.cells[c], kept.of(c), w.k);
                return;
            }
            NodePairPositions& ps = w.pos;
            ps.find(m, c, 3, k, fixed);
            add_with_fixed(ps, w);
        };
        // The static solve's own assembly (ElasticityProblem::solve_on calls it): the
        // node-pair offsets of the cells without prescribed dofs found node by node at the
        // start of each assembly (inside the timing), the positions of the others found where
        // each is computed, the couplings to the prescribed values into r; its own loop
        // (tiles started when ready, where they suit) whatever the loop word.
        const solid::PlainAssemblyInput solve_input{
            m, 3, d, 6, 1.0, condensed, p.fixed, fixed, colours};
        std::vector<double> r(p.fixed.size());
        struct Found {
        } found_cell;
        // Which loop: tiles that start once the tiles before them on their
        // nodes are added ("ready", the solve's), or colour after colour
        // ("colours"); "parts" times the kernel alone and the adds alone too.
        const bool ready = !has_word("colours");
        const bool parts = has_word("parts");
        auto kernel_cell = [&](std::size_t c, Work& w) { cell_matrix(c, w); };
        auto adds_cell = [&](std::size_t c, Work& w) {
            if (kept.all_free(c)) add_free_cell<3>(values, row_ptr, m.cells[c], kept.of(c), w.k);
        };
        // The worker counts 1, 2, 4, ... and the full count, each with
        // workspaces of its own (the loops use as many workers as
        // workspaces), timed in turn round after round in this one process,
        // so that every count meets the same conditions; each keeps its best.
        const std::size_t full = qor_linalg::par::n_threads();
        std::vector<std::size_t> counts;
        for (std::size_t t = 1; t < full; t *= 2) counts.push_back(t);
        counts.push_back(full);
        std::vector<std::vector<Work>> works;
        for (std::size_t t : counts) works.emplace_back(t);
        // Wall seconds and the processor seconds of all threads (a worker the
        // system keeps waiting costs wall time, not processor time).
        struct Timing {
            double wall, cpu;
        };
        auto time_one = [&](std::vector<Work>& w, auto& cell) {
            std::fill(k.values.begin(), k.values.end(), 0.0);
            std::fill(r.begin(), r.end(), 0.0);
            const double c0 = process_cpu_seconds();
            const auto t0 = std::chrono::steady_clock::now();
            if constexpr (std::is_same_v<std::remove_cvref_t<decltype(cell)>, Found>)
                solid::assemble_plain_stiffness(solve_input, k, r, w);
            else if (ready)
                add_ready_tiles(colours, m.cells.size(), w, cell);
            else
                add_tiles(colours, m.cells.size(), w, cell);
            return Timing{seconds_since(t0), process_cpu_seconds() - c0};
        };
        const std::size_t n_counts = counts.size();
        std::vector<double> best(4 * n_counts, 1e300), best_cpu(4 * n_counts, 1e300);  // kept, found, kernel, adds
        const Timing none{1e300, 1e300};
        for (int r = -1; r < rounds; ++r)  // round -1 warms the workspaces up
            for (std::size_t i = 0; i < n_counts; ++i) {
                const Timing s[4] = {time_one(works[i], kept_cell), time_one(works[i], found_cell),
                                     parts ? time_one(works[i], kernel_cell) : none,
                                     parts ? time_one(works[i], adds_cell) : none};
                if (r >= 0)
                    for (int v = 0; v < 4; ++v) {
                        best[v * n_counts + i] = std::min(best[v * n_counts + i], s[v].wall);
                        best_cpu[v * n_counts + i] = std::min(best_cpu[v * n_counts + i], s[v].cpu);
                    }
            }
        // The matrix the static solve's loop assembled against the kept offsets' (the same
        // adds in the same order): largest difference over largest entry, 1 for an empty one
        time_one(works.back(), kept_cell);
        const std::vector<double> by_kept = k.values;
        time_one(works.back(), found_cell);
        double most = 0.0, off = 0.0;
        for (std::size_t j = 0; j < by_kept.size(); ++j) {
            const double a = std::abs(by_kept[j]), d = std::abs(by_kept[j] - k.values[j]);
            if (!(a <= most)) most = a;
            if (!(d <= off)) off = d;
        }
        std::printf("found_differs=%.3e\n", most > 0.0 ? off / most : 1.0);
        const char* names[4] = {"kept", "found", "kernel", "adds"};
        std::printf("rounds=%d\nloop=%s\nelement=%s\n", rounds, ready ? "ready" : "colours",
                    tet10 ? "tet10" : condensed ? "hex8-modes" : "hex8");
        // NAME_T: cells per wall second at T workers; NAME_cpu_T: cells per
        // processor second of all threads (T times the per-thread rate the
        // workers reach while they run).
        for (int v = 0; v < (parts ? 4 : 2); ++v)
            for (std::size_t i = 0; i < n_counts; ++i) {
                std::printf("%s_%zu=%.0f\n", names[v], counts[i], double(m.cells.size()) / best[v * n_counts + i]);
                std::printf("%s_cpu_%zu=%.0f\n", names[v], counts[i],
                            double(m.cells.size()) / best_cpu[v * n_counts + i] * double(counts[i]));
            }
        std::printf("assembly_s=%.4f\ncells_per_s=%.0f\nfound_s=%.4f\nfound_cells_per_s=%.0f\n", best[n_counts - 1],
                    double(m.cells.size()) / best[n_counts - 1], best[2 * n_counts - 1],
                    double(m.cells.size()) / best[2 * n_counts - 1]);
        return 0;
    }
    if (mode == "plastic") {
        // The numeric factorisation alone, on the elastic stiffness (the
        // tangent's pattern), its analysis made beforehand.
        // Which solver the Newton corrections use: the automatic choice, or
        // the factorisation forced (argument 5 "direct").
        if (argc > 5 && std::string(argv[5]) == "direct") p.solver.method = SolveMethod::Direct;
        qor_linalg::LinearSystem sys(dynamics::stiffness(p));
        const std::size_t entries = sys.analysis().factor_entries;
        const bool direct = p.solver.method == SolveMethod::Direct ||
                            (p.solver.method == SolveMethod::Auto && entries <= p.solver.direct_entries);
        std::printf("factor_entries=%zu\ndirect_entries=%llu\nsolver=%s\n", entries,
                    static_cast<unsigned long long>(p.solver.direct_entries), direct ? "direct" : "iterative");
        // Timed before and after the analysis (the best of the two), so that a
        // change of the machine's load during the run does not favour either.
        double factor_s = 1e300;
        auto time_factor = [&] {
            const auto t0 = std::chrono::steady_clock::now();
            if (auto err = sys.factorise()) {
                std::printf("error=%s\n", err->c_str());
                std::exit(1);
            }
            factor_s = std::min(factor_s, seconds_since(t0));
        };
        time_factor();
        const auto t0 = std::chrono::steady_clock::now();
        const std::vector<double> factors{0.25, 0.5, 0.75, 1.0};
        auto r = plasticity::solve_plastic(p, plasticity::PlasticMaterial{210000.0, 0.3, 250.0, 2000.0}, factors, {},
                                           1e-8, 40);
        const double total = seconds_since(t0);
        time_factor();
        if (auto* e = std::get_if<std::string>(&r)) {
            std::printf("error=%s\n", e->c_str());
            return 1;
        }
        const auto& res = std::get<plasticity::PlasticResult>(r);
        std::size_t iterations = 0, solves = 0;
        for (const auto& s : res.steps) {
            iterations += s.iterations;  // residual assemblies: one per predictor or correction
            solves += s.solves;          // linear solves, the loading-tangent predictors' too
        }
        // the answer: the displacements' Euclidean norm, to compare the two solver choices
        double norm = 0.0;
        for (double v : res.u) norm += v * v;
        std::printf("converged=%d\niterations=%zu\nsolves=%zu\nanalysis_s=%.6f\nfactor_s=%.6f\n"
                    "per_iteration_s=%.6f\nper_solve_s=%.6f\nu_norm=%.17g\n",
                    res.completed ? 1 : 0, iterations, solves, total, factor_s, total / double(iterations),
                    total / double(solves), std::sqrt(norm));
        return 0;
    }
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
}

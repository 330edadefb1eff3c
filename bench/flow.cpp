// Lid-driven cavity driver of the flow benchmark.
//
// Usage: flow N RE ITERATIONS
// Builds the N x N cavity (lid speed 1, viscosity 1 / RE) and runs
// ITERATIONS outer iterations, or to convergence (tolerance 1e-5) when
// ITERATIONS is 0. Prints one JSON line: cells, iterations, set-up and
// iteration seconds, seconds per cell and iteration (first iteration
// excluded when more than one ran), the residuals and the centreline extrema.
#include "../solver/qor-fv/tests/cavity.hpp"

#include "qor_linalg/par.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s N RE ITERATIONS\n", argv[0]);
        return 2;
    }
    const unsigned n = static_cast<unsigned>(std::atoi(argv[1]));
    const double re = std::atof(argv[2]);
    const long iterations = std::atol(argv[3]);
    using clock = std::chrono::steady_clock;
    auto t0 = clock::now();
    auto s = cavity::solver(n, re);
    auto t1 = clock::now();
    double first = 0;
    if (iterations == 0) {
        s.solve_steady_monitored([](const qor_fv::solver::Residuals&) { return true; });
    } else {
        for (long i = 0; i < iterations; ++i) {
            s.iterate();
            if (i == 0) first = std::chrono::duration<double>(clock::now() - t1).count();
        }
    }
    auto t2 = clock::now();
    const double run = std::chrono::duration<double>(t2 - t1).count();
    const std::size_t done = s.history.size();
    const double timed = done > 1 && iterations > 0 ? run - first : run;
    const std::size_t timed_iters = done > 1 && iterations > 0 ? done - 1 : done;
    auto e = cavity::extrema(s, n);
    const auto& r = s.history.back();
    std::printf("{\"threads\": %u, \"cells\": %llu, \"iterations\": %zu, \"setup_s\": %.6f, \"run_s\": %.6f, "
                "\"s_per_cell_iter\": %.6e, \"converged\": %s, \"continuity\": %.6e, \"momentum\": %.6e, "
                "\"u_min\": %.6f, \"v_max\": %.6f, \"v_min\": %.6f}\n",
                qor_linalg::par::n_threads(), static_cast<unsigned long long>(s.mesh.n_cells), done,
                std::chrono::duration<double>(t1 - t0).count(), run,
                timed / (static_cast<double>(s.mesh.n_cells) * static_cast<double>(timed_iters)),
                s.converged ? "true" : "false", r.continuity, r.momentum, e.u_min, e.v_max, e.v_min);
    return 0;
}

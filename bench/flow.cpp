// Drivers of the flow benchmark.
//
// Usage: flow N RE ITERATIONS
//        flow profile N RE MAX_ITER          (the profile modes take --alpha-u X)
//        flow profile-mesh MESH.msh RE MAX_ITER
//        flow step MESH.msh POINTS MAX_ITER
//        flow profile-3d N RE MAX_ITER
//        flow iterate-mesh MESH.msh RE ITERATIONS
//        flow cylinder MESH.msh steady
//        flow cylinder MESH.msh transient DT STEPS
//        flow channel NX NY ITERATIONS
//        flow sod N STEPS [OUT]
//        flow wedge NX NY ITERATIONS [DT OUT]
//        flow tube CASE NX NY T_END OUT       (CASE: sod or riemann)
//        flow dambreak NX NY T_END
//
// The cylinder mode runs Schaefer and Turek's channel (2.2 x 0.41, D = 0.1 at
// (0.2, 0.2), nu = 1e-3, rho = 1) on a Gmsh mesh with the patches "inlet",
// "outlet", "walls" and "cylinder": steady case 2D-1 (mean inlet speed 0.2)
// or transient case 2D-2 (mean 1.0, BDF2). It prints the drag and lift
// coefficients and the pressure difference between the cylinder's front and
// back (steady), or the maximum drag and lift and the Strouhal number of the
// last part of the run (transient), as one JSON line.
//
// The channel mode runs a 2D channel of length 20 and height 1 (inlet speed
// 1, nu 1e-5: Re_m 1e5) with k-omega SST and wall functions for ITERATIONS
// outer iterations (0: to convergence) and prints the seconds per cell and
// iteration and the friction coefficient from the pressure gradient between
// x = 12 and x = 18.
//
// sod: the shock tube on N x 1 cells, STEPS global Runge-Kutta steps (CFL
// 0.8); wedge: Mach 2 over a 10 degree ramp, ITERATIONS local-time-step
// iterations, or global steps of DT where DT is not 0; both print seconds per
// cell and Runge-Kutta stage (the first step left out), and write the density
// (cells in mesh order, float64) to OUT when given. tube: Sod's tube on [0, 1]
// (NX x NY cells, NY = 1) or Lax and Liu's configuration 3 on the unit square,
// gamma 1.4, R = 1, every side zero-gradient, run to T_END at the solver's
// defaults as CompressibleFlow.advance runs it; prints the steps and
// seconds and writes the density (cells in mesh order, float64) to OUT. dambreak:
// the water column of width 0.1 and height 0.2 in a 0.5 x 0.25 tank run to
// T_END; prints the seconds, the steps and the surge front, at T_END and at T = 1, 2
// and 3 (T = t sqrt(2 g / a)).
// Builds the N x N cavity (lid speed 1, viscosity 1 / RE) and runs
// ITERATIONS outer iterations, or to convergence (tolerance 1e-5) when
// ITERATIONS is 0. Prints one JSON line: cells, iterations, set-up and
// iteration seconds, seconds per cell and iteration (first iteration
// excluded when more than one ran), the residuals, the centreline extrema and
// a hash of the bits of the fields.
#include "../solver/qor-fv/tests/cavity.hpp"

#include "qor_fv/compressible/compressible_solver.hpp"
#include "qor_fv/multiphase/vof_solver.hpp"
#include "qor_linalg/par.hpp"
#include "qor_mesh/gmsh_reader.hpp"
#include "qor_mesh/text_file.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <variant>

namespace {

int cylinder(int argc, char** argv) {
    using namespace qor_fv::solver;
    const bool steady = std::string(argv[3]) == "steady";
    const double um = steady ? 0.3 : 1.5, u_mean = 2.0 / 3.0 * um, h = 0.41, d = 0.1;
    auto built = qor_fv::mesh::FvMesh::build(qor_mesh::parse_gmsh_mixed(qor_mesh::read_text_file(argv[2])), {});
    if (auto* e = std::get_if<std::string>(&built)) {
        std::fprintf(stderr, "%s\n", e->c_str());
        return 1;
    }
    Fluid fl;
    fl.density = 1;
    fl.viscosity = 1e-3;
    PatchBc in, out;
    in.kind = Inlet{std::function<qor_fv::Vec3(const qor_fv::Vec3&)>(
        [&](const qor_fv::Vec3& x) { return qor_fv::Vec3{4 * um * x[1] * (h - x[1]) / (h * h), 0, 0}; })};
    out.kind = Outlet{0.0};
    FlowSettings st;
    st.tol = 1e-7;
    auto made = FvSolver::build(std::move(std::get<qor_fv::mesh::FvMesh>(built)), fl, {{"inlet", in}, {"outlet", out}}, st);
    if (auto* e = std::get_if<std::string>(&made)) {
        std::fprintf(stderr, "%s\n", e->c_str());
        return 1;
    }
    auto& s = std::get<FvSolver>(made);
    auto coefficients = [&] {
        auto f = *s.patch_force("cylinder");
        double scale = 2.0 / (u_mean * u_mean * d);
        return std::pair{scale * (f.pressure[0] + f.viscous[0]), scale * (f.pressure[1] + f.viscous[1])};
    };
    using clock = std::chrono::steady_clock;
    auto t0 = clock::now();
    if (steady) {
        s.solve_steady_monitored([](const Residuals&) { return true; });
        auto [cd, cl] = coefficients();
        double dp = s.probe_pressure({0.15, 0.2, 0}) - s.probe_pressure({0.25, 0.2, 0});
        std::printf("{\"cells\": %llu, \"iterations\": %zu, \"converged\": %s, \"seconds\": %.3f, \"cd\": %.5f, "
                    "\"cl\": %.5f, \"dp\": %.5f}\n",
                    static_cast<unsigned long long>(s.mesh.n_cells), s.history.size(), s.converged ? "true" : "false",
                    std::chrono::duration<double>(clock::now() - t0).count(), cd, cl, dp);
        return 0;
    }
    const double dt = argc > 4 ? std::atof(argv[4]) : 0.005;
    const long steps = argc > 5 ? std::atol(argv[5]) : 2000;
    std::vector<double> t, cds, cls;
    for (long i = 0; i < steps; ++i) {
        s.advance(1, true, 20, dt);
        auto [cd, cl] = coefficients();
        t.push_back(s.time), cds.push_back(cd), cls.push_back(cl);
    }
    // Over the last third: extrema and the period from upward zero crossings of the lift.
    std::size_t from = t.size() * 2 / 3;
    double cd_max = -1e300, cl_max = -1e300;
    std::vector<double> crossings;
    for (std::size_t i = from; i < t.size(); ++i) {
        cd_max = std::max(cd_max, cds[i]);
        cl_max = std::max(cl_max, cls[i]);
        if (i > from && cls[i - 1] < 0 && cls[i] >= 0)
            crossings.push_back(t[i - 1] + (t[i] - t[i - 1]) * (-cls[i - 1]) / (cls[i] - cls[i - 1]));
    }
    double period = crossings.size() >= 2 ? (crossings.back() - crossings.front()) / (crossings.size() - 1) : 0;
    double seconds = std::chrono::duration<double>(clock::now() - t0).count();
    std::printf("{\"cells\": %llu, \"steps\": %ld, \"seconds\": %.3f, \"seconds_per_simulated_second\": %.3f, "
                "\"cd_max\": %.5f, \"cl_max\": %.5f, \"strouhal\": %.5f}\n",
                static_cast<unsigned long long>(s.mesh.n_cells), steps, seconds, seconds / s.time, cd_max, cl_max,
                period > 0 ? d / (u_mean * period) : 0.0);
    return 0;
}

int channel(char** argv) {
    using namespace qor_fv::solver;
    const unsigned nx = static_cast<unsigned>(std::atoi(argv[2])), ny = static_cast<unsigned>(std::atoi(argv[3]));
    const long iterations = std::atol(argv[4]);
    auto built = qor_fv::mesh::FvMesh::build(
        qor_mesh::MixedMesh::from(qor_mesh::rectangle(20, 1, nx, ny, qor_mesh::CellType::Quad4)), {});
    Fluid fl;
    fl.density = 1;
    fl.viscosity = 1e-5;
    PatchBc in, out;
    in.kind = Inlet{qor_fv::Vec3{1, 0, 0}};
    out.kind = Outlet{0.0};
    FlowSettings st;
    st.wall_functions = true;
    st.tol = 1e-5;
    auto made = FvSolver::build(std::move(std::get<qor_fv::mesh::FvMesh>(built)), fl, {{"left", in}, {"right", out}}, st);
    auto& s = std::get<FvSolver>(made);
    s.velocity.assign(s.mesh.n_cells, qor_fv::Vec3{1, 0, 0});
    s.interpolate_fluxes();
    s.enable_sst();
    using clock = std::chrono::steady_clock;
    auto t0 = clock::now();
    double first = 0;
    if (iterations == 0) {
        s.solve_steady_monitored([](const Residuals&) { return true; });
    } else {
        for (long i = 0; i < iterations; ++i) {
            s.iterate();
            if (i == 0) first = std::chrono::duration<double>(clock::now() - t0).count();
        }
    }
    const double run = std::chrono::duration<double>(clock::now() - t0).count();
    const std::size_t done = s.history.size();
    const double per = iterations > 1 ? (run - first) / (double(s.mesh.n_cells) * double(done - 1))
                                      : run / (double(s.mesh.n_cells) * double(done));
    auto column = [&](double x) {
        double p = 0, n = 0;
        for (std::uint64_t c = 0; c < s.mesh.n_cells; ++c)
            if (std::fabs(s.mesh.cell_centres[c][0] - x) < 12.0 / nx) p += s.pressure[c], n += 1;
        return p / n;
    };
    const double cf = (column(12) - column(18)) / 6.0 * 0.5 / 0.5;  // tau_w = (dp/dx) H / 2, over rho U^2 / 2
    std::printf("{\"threads\": %u, \"cells\": %llu, \"iterations\": %zu, \"converged\": %s, "
                "\"s_per_cell_iter\": %.6e, \"cf\": %.6f, \"dean\": %.6f}\n",
                qor_linalg::par::n_threads(), static_cast<unsigned long long>(s.mesh.n_cells), done,
                s.converged ? "true" : "false", per, cf, 0.073 * std::pow(1e5, -0.25));
    return 0;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Writes the values (float64) to path; false where it cannot.
bool write_values(const char* path, const std::vector<double>& v) {
    std::FILE* out = std::fopen(path, "wb");
    if (!out) return false;
    const bool written = std::fwrite(v.data(), sizeof(double), v.size(), out) == v.size();
    return std::fclose(out) == 0 && written;
}

int sod(int argc, char** argv) {
    using namespace qor_fv::compressible;
    const unsigned n = static_cast<unsigned>(std::atoi(argv[2]));
    const long steps = std::atol(argv[3]);
    auto mesh = qor_fv::mesh::FvMesh::build(
        qor_mesh::MixedMesh::from(qor_mesh::rectangle(1, 1.0 / n, n, 1, qor_mesh::CellType::Quad4)), {});
    auto made = CompressibleSolver::build(std::move(std::get<qor_fv::mesh::FvMesh>(mesh)), Gas{}, {}, {1, 0, 0, 0, 1});
    auto& s = std::get<CompressibleSolver>(made);
    for (std::uint64_t c = 0; c < s.mesh.n_cells; ++c)
        if (s.mesh.cell_centres[c][0] > 0.5) s.state[c] = s.to_conservative({0.125, 0, 0, 0, 0.1});
    const double dt = 0.8 * (1.0 / n) / (std::sqrt(1.4) * 2);
    auto t0 = std::chrono::steady_clock::now();
    double first = 0;  // the first step, left out of the rate where more than one ran
    for (long i = 0; i < steps; ++i) {
        s.rk3(dt);
        if (i == 0) first = seconds_since(t0);
    }
    const double sec = seconds_since(t0);
    const double rate = steps > 1 ? (sec - first) / (double(s.mesh.n_cells) * double(steps - 1) * 3)
                                  : sec / (double(s.mesh.n_cells) * 3);
    if (argc >= 5 && !write_values(argv[4], s.mesh.to_input_order(s.density()))) {
        std::fprintf(stderr, "sod: cannot write %s\n", argv[4]);
        return 1;
    }
    std::printf("{\"threads\": %u, \"cells\": %llu, \"steps\": %ld, \"seconds\": %.4f, \"dt\": %.6e, "
                "\"s_per_cell_stage\": %.6e}\n",
                qor_linalg::par::n_threads(), static_cast<unsigned long long>(s.mesh.n_cells), steps, sec, dt, rate);
    return 0;
}

int wedge(int argc, char** argv) {
    using namespace qor_fv::compressible;
    const unsigned nx = static_cast<unsigned>(std::atoi(argv[2])), ny = static_cast<unsigned>(std::atoi(argv[3]));
    const long iterations = std::atol(argv[4]);
    auto mm = qor_mesh::MixedMesh::from(qor_mesh::rectangle(1.5, 1, nx, ny, qor_mesh::CellType::Quad4));
    const double x0 = 0.25, slope = std::tan(10 * M_PI / 180);
    for (auto& p : mm.nodes) {
        double yb = p[0] > x0 ? (p[0] - x0) * slope : 0.0;
        p[1] = yb + p[1] * (1 - yb);
    }
    auto mesh = qor_fv::mesh::FvMesh::build(mm, {});
    const PrimitiveState inf{1.4, 2, 0, 0, 1};
    auto made = CompressibleSolver::build(std::move(std::get<qor_fv::mesh::FvMesh>(mesh)), Gas{},
                                          {{"left", SupersonicInlet{inf}}, {"top", SupersonicInlet{inf}},
                                           {"right", Extrapolate{}}},
                                          inf);
    auto& s = std::get<CompressibleSolver>(made);
    auto t0 = std::chrono::steady_clock::now();
    const double dt = argc >= 6 ? std::atof(argv[5]) : 0.0;
    double r = 0, first = 0;  // the first step, left out of the rate where more than one ran
    for (long i = 0; i < iterations; ++i) {
        r = s.rk3(dt > 0 ? std::optional<double>(dt) : std::nullopt);
        if (i == 0) first = seconds_since(t0);
    }
    const double sec = seconds_since(t0);
    const double rate = iterations > 1 ? (sec - first) / (double(s.mesh.n_cells) * double(iterations - 1) * 3)
                                       : sec / (double(s.mesh.n_cells) * 3);
    if (argc >= 7 && !write_values(argv[6], s.mesh.to_input_order(s.density()))) {
        std::fprintf(stderr, "wedge: cannot write %s\n", argv[6]);
        return 1;
    }
    std::printf("{\"threads\": %u, \"cells\": %llu, \"iterations\": %ld, \"seconds\": %.4f, \"residual\": %.3e, "
                "\"s_per_cell_stage\": %.6e}\n",
                qor_linalg::par::n_threads(), static_cast<unsigned long long>(s.mesh.n_cells), iterations, sec, r,
                rate);
    return 0;
}

// Lax and Liu's configuration 3: (rho, u, v, p) of the quadrants upper right, upper left, lower
// left, lower right.
constexpr double kRiemann3[4][4] = {{1.5, 0.0, 0.0, 1.5}, {0.5323, 1.206, 0.0, 0.3},
                                    {0.138, 1.206, 1.206, 0.029}, {0.5323, 0.0, 1.206, 0.3}};

int tube(char** argv) {
    using namespace qor_fv::compressible;
    const std::string which = argv[2];
    const unsigned nx = static_cast<unsigned>(std::atoi(argv[3])), ny = static_cast<unsigned>(std::atoi(argv[4]));
    const double t_end = std::atof(argv[5]);
    const bool sod_case = which == "sod";
    if (!sod_case && which != "riemann") {
        std::fprintf(stderr, "tube: the case is sod or riemann, not %s\n", which.c_str());
        return 2;
    }
    auto t0 = std::chrono::steady_clock::now();
    auto mesh = qor_fv::mesh::FvMesh::build(
        qor_mesh::MixedMesh::from(qor_mesh::rectangle(1.0, sod_case ? 1.0 / nx : 1.0, nx, ny, qor_mesh::CellType::Quad4)),
        {});
    std::map<std::string, CompressibleBc> sides{{"left", Extrapolate{}}, {"right", Extrapolate{}}};
    if (!sod_case) sides.insert({{"bottom", Extrapolate{}}, {"top", Extrapolate{}}});
    const Gas gas{1.4, 1.0};
    auto made = CompressibleSolver::build(std::move(std::get<qor_fv::mesh::FvMesh>(mesh)), gas, sides,
                                          {101325.0 / (gas.gas_constant * 288.15), 0, 0, 0, 101325.0});
    auto& s = std::get<CompressibleSolver>(made);
    // The initial state as a script gives it: pressure and temperature, the density p / (R T).
    for (std::uint64_t c = 0; c < s.mesh.n_cells; ++c) {
        const auto& x = s.mesh.cell_centres[c];
        double p, t, u = 0, v = 0;
        if (sod_case) {
            const bool left = x[0] < 0.5;
            p = left ? 1.0 : 0.1;
            t = left ? 1.0 : 0.8;
        } else {
            const int k = x[1] > 0.5 ? (x[0] > 0.5 ? 0 : 1) : (x[0] > 0.5 ? 3 : 2);
            p = kRiemann3[k][3];
            t = kRiemann3[k][3] / kRiemann3[k][0];
            u = kRiemann3[k][1];
            v = kRiemann3[k][2];
        }
        s.state[c] = s.to_conservative({p / (gas.gas_constant * t), u, v, 0, p});
    }
    auto t1 = std::chrono::steady_clock::now();
    auto r = s.advance_to(t_end, [](double) { return true; });
    const double sec = seconds_since(t1);
    if (auto* e = std::get_if<std::string>(&r)) {
        std::fprintf(stderr, "%s\n", e->c_str());
        return 1;
    }
    const std::vector<double> rho = s.mesh.to_input_order(s.density());
    std::FILE* out = std::fopen(argv[6], "wb");
    if (!out || std::fwrite(rho.data(), sizeof(double), rho.size(), out) != rho.size() || std::fclose(out) != 0) {
        std::fprintf(stderr, "tube: cannot write %s\n", argv[6]);
        return 1;
    }
    std::printf("{\"threads\": %u, \"cells\": %llu, \"steps\": %llu, \"seconds\": %.4f, \"setup\": %.4f}\n",
                qor_linalg::par::n_threads(), static_cast<unsigned long long>(s.mesh.n_cells),
                static_cast<unsigned long long>(std::get<std::uint64_t>(r)), sec,
                std::chrono::duration<double>(t1 - t0).count());
    return 0;
}

int dambreak(char** argv) {
    using namespace qor_fv::multiphase;
    const unsigned nx = static_cast<unsigned>(std::atoi(argv[2])), ny = static_cast<unsigned>(std::atoi(argv[3]));
    const double t_end = std::atof(argv[4]), a = 0.1;
    auto mesh = qor_fv::mesh::FvMesh::build(
        qor_mesh::MixedMesh::from(qor_mesh::rectangle(5 * a, 2.5 * a, nx, ny, qor_mesh::CellType::Quad4)), {});
    auto made = VofSolver::build(std::move(std::get<qor_fv::mesh::FvMesh>(mesh)), {1000, 1e-3, 1, 1.8e-5},
                                 {0, -9.81, 0}, {});
    auto& s = std::get<VofSolver>(made);
    for (std::uint64_t c = 0; c < s.mesh.n_cells; ++c) {
        const auto& x = s.mesh.cell_centres[c];
        s.alpha[c] = x[0] < a && x[1] < 2 * a ? 1.0 : 0.0;
    }
    s.max_dt = 1e-3;
    // The surge front along the bottom row of cells (the rectangle's first nx cells, in the
    // solver's numbering wherever it renumbered them), x over a; the far wall where the water
    // has reached it.
    std::vector<std::uint64_t> row(nx);
    for (unsigned i = 0; i < nx; ++i) row[i] = s.mesh.cell_of(i);
    auto front_over_a = [&] {
        double front = s.alpha[row[nx - 1]] >= 0.5 ? 5 * a : 0.0;
        for (unsigned i = 0; i + 1 < nx; ++i) {
            const double a0 = s.alpha[row[i]], a1 = s.alpha[row[i + 1]];
            if (a0 >= 0.5 && a1 < 0.5) {
                const double xa = s.mesh.cell_centres[row[i]][0], xb = s.mesh.cell_centres[row[i + 1]][0];
                front = xa + (a0 - 0.5) / (a0 - a1) * (xb - xa);
            }
        }
        return front / a;
    };
    // The fronts at T = t sqrt(2 g / a) = 1, 2 and 3, while the surge runs along the floor,
    // each step ending there where it would pass one.
    const double t_unit = 1.0 / std::sqrt(2 * 9.81 / a);
    std::vector<double> marks, fronts;
    for (int k = 1; k <= 3; ++k)
        if (k * t_unit < t_end) marks.push_back(k * t_unit);
    marks.push_back(t_end);
    auto t0 = std::chrono::steady_clock::now();
    long steps = 0;
    for (std::size_t m = 0; m < marks.size(); ++m) {
        while (s.time < marks[m] - 1e-12 * t_end) {
            auto r = s.step(std::min(s.stable_dt(), marks[m] - s.time));
            if (auto* e = std::get_if<std::string>(&r)) {
                std::fprintf(stderr, "%s\n", e->c_str());
                return 1;
            }
            ++steps;
        }
        if (m + 1 < marks.size()) fronts.push_back(front_over_a());
    }
    const double sec = seconds_since(t0);
    std::string listed;
    for (double f : fronts) listed += (listed.empty() ? "" : ", ") + std::to_string(f);
    std::printf("{\"threads\": %u, \"cells\": %llu, \"steps\": %ld, \"seconds\": %.4f, \"front_over_a\": %.4f, "
                "\"T\": %.4f, \"fronts_over_a\": [%s]}\n",
                qor_linalg::par::n_threads(), static_cast<unsigned long long>(s.mesh.n_cells), steps, sec,
                front_over_a(), t_end / t_unit, listed.c_str());
    return 0;
}

}  // namespace

// Runs `s` to a residual of 1e-10 (or MAX_ITER outer iterations; the relaxation of --alpha-u), keeping the profile that
// line(s) returns after every iteration, and prints the iterations and seconds after which every
// later profile stays within 1e-4 of the last one, and that last profile. The tolerance only ends
// the iterations, so the run also passes where a solve at the projects' default tolerance (1e-6)
// stops: its iterations, seconds and profile are printed too ("default_*", null when not reached).
// Velocity relaxation of the profile modes given by --alpha-u (0: the solver's default).
double g_alpha_u = 0.0;

template <class Line>
int settle(qor_fv::solver::FvSolver& s, long max_iter, Line line) {
    s.settings.tol = 1e-10;
    if (g_alpha_u > 0) s.settings.alpha_u = g_alpha_u;
    s.settings.max_iter = static_cast<std::uint64_t>(max_iter);
    using clock = std::chrono::steady_clock;
    std::vector<std::vector<double>> lines;
    std::vector<double> times;
    constexpr double kDefaultTol = 1e-6;
    std::size_t at_default = 0;  // 1 + the index of the iteration that meets kDefaultTol, 0 until then
    auto t0 = clock::now();
    s.solve_steady_monitored([&](const qor_fv::solver::Residuals& r) {
        times.push_back(std::chrono::duration<double>(clock::now() - t0).count());
        lines.push_back(line(s));
        if (!at_default && r.continuity < kDefaultTol && r.momentum < kDefaultTol && r.iteration > 3)
            at_default = lines.size();
        return true;
    });
    std::size_t settled = 0;
    for (std::size_t k = lines.size(); k-- > 0;) {
        double d = 0;
        for (std::size_t i = 0; i < lines[k].size(); ++i) d = std::max(d, std::fabs(lines[k][i] - lines.back()[i]));
        if (d > 1e-4) {
            settled = k + 1;
            break;
        }
    }
    const std::size_t at = std::min(settled, lines.size() - 1);
    auto json_list = [](const std::vector<double>& values) {
        std::string out = "[";
        char number[32];
        for (double v : values) {
            std::snprintf(number, sizeof number, "%s%.17g", out.size() > 1 ? ", " : "", v);
            out += number;
        }
        return out + "]";
    };
    const std::string profile = json_list(lines.back());
    std::string at_default_tol = "\"default_iterations\": null, \"default_seconds\": null, \"default_profile\": null";
    if (at_default) {
        char head[96];
        std::snprintf(head, sizeof head, "\"default_iterations\": %zu, \"default_seconds\": %.4f, ", at_default,
                      times[at_default - 1]);
        at_default_tol = head + ("\"default_profile\": " + json_list(lines[at_default - 1]));
    }
    const auto& r = s.history.back();
    std::printf("{\"threads\": %u, \"cells\": %llu, \"iterations\": %zu, \"seconds\": %.4f, "
                "\"total_iterations\": %zu, \"total_seconds\": %.4f, \"converged\": %s, \"continuity\": %.3e, "
                "\"momentum\": %.3e, \"alpha_u\": %.4f, \"profile\": %s, %s}\n",
                qor_linalg::par::n_threads(), static_cast<unsigned long long>(s.mesh.n_cells), at + 1, times[at],
                lines.size(), times.back(), s.converged ? "true" : "false", r.continuity, r.momentum, r.alpha_u,
                profile.c_str(), at_default_tol.c_str());
    return 0;
}

// profile N RE MAX_ITER: the N x N cavity; the profiles are u on x = 0.5 and v on y = 0.5.
int profile(char** argv) {
    const unsigned n = static_cast<unsigned>(std::atoi(argv[2]));
    auto s = cavity::solver(n, std::atof(argv[3]));
    return settle(s, std::atol(argv[4]), [n](const qor_fv::solver::FvSolver& s) {
        std::vector<double> line(2 * n, 0.0);
        for (std::uint64_t c = 0; c < s.mesh.n_cells; ++c) {
            unsigned i = static_cast<unsigned>(c % n), j = static_cast<unsigned>(c / n);
            if (i == n / 2 || i + 1 == n / 2) line[j] += 0.5 * s.velocity[c][0];
            if (j == n / 2 || j + 1 == n / 2) line[n + i] += 0.5 * s.velocity[c][1];
        }
        return line;
    });
}

// The cavity flow on `built` (the result of FvMesh::build) whose patch `lid` moves with speed
// 1 along x, every other patch a wall, viscosity 1 / re; none, after printing the error
// sentence, when the mesh or the solver can't be made.
template <class Built>
std::optional<qor_fv::solver::FvSolver> lid_driven(Built built, const char* lid, double re) {
    using namespace qor_fv::solver;
    if (auto* e = std::get_if<std::string>(&built)) {
        std::fprintf(stderr, "%s\n", e->c_str());
        return std::nullopt;
    }
    Fluid fl;
    fl.density = 1;
    fl.viscosity = 1.0 / re;
    PatchBc wall;
    wall.kind = Wall{{1, 0, 0}};
    auto made = FvSolver::build(std::move(std::get<qor_fv::mesh::FvMesh>(built)), fl, {{lid, wall}}, FlowSettings{});
    if (auto* e = std::get_if<std::string>(&made)) {
        std::fprintf(stderr, "%s\n", e->c_str());
        return std::nullopt;
    }
    return std::move(std::get<FvSolver>(made));
}

// profile-3d N RE MAX_ITER: the cube cavity of N x N x N hexahedra (N even), its lid the face
// y = 1 moving with speed 1 along x; the profiles are u on the line x = z = 0.5 and v on the
// line y = z = 0.5, each the mean of the four cells around the line.
int profile_3d(char** argv) {
    using namespace qor_fv::solver;
    const unsigned n = static_cast<unsigned>(std::atoi(argv[2]));
    auto made = lid_driven(qor_fv::mesh::FvMesh::build(qor_mesh::MixedMesh::from(qor_mesh::cuboid(
                               1, 1, 1, n, n, n, qor_mesh::CellType::Hex8)), {}),
                           "top", std::atof(argv[3]));
    if (!made) return 1;
    auto& s = *made;
    // Cells by their (i, j, k) from the centres (the solver may renumber them).
    std::vector<std::uint64_t> at(std::size_t(n) * n * n);
    for (std::uint64_t c = 0; c < s.mesh.n_cells; ++c) {
        const auto& x = s.mesh.cell_centres[c];
        auto idx = [&](double v) { return static_cast<std::size_t>(std::floor(v * n)); };
        at[(idx(x[2]) * n + idx(x[1])) * n + idx(x[0])] = c;
    }
    auto cell = [&](unsigned i, unsigned j, unsigned k) { return at[(std::size_t(k) * n + j) * n + i]; };
    const unsigned h = n / 2;
    return settle(s, std::atol(argv[4]), [&](const FvSolver& s) {
        std::vector<double> line(2 * n, 0.0);
        for (unsigned j = 0; j < n; ++j)
            for (unsigned a = h - 1; a <= h; ++a)
                for (unsigned b = h - 1; b <= h; ++b) line[j] += 0.25 * s.velocity[cell(a, j, b)][0];
        for (unsigned i = 0; i < n; ++i)
            for (unsigned a = h - 1; a <= h; ++a)
                for (unsigned b = h - 1; b <= h; ++b) line[n + i] += 0.25 * s.velocity[cell(i, a, b)][1];
        return line;
    });
}

// The unit cavity on the Gmsh mesh argv[2] whose lid is the patch "lid" (every other patch a
// wall), with viscosity 1 / argv[3]; none, after printing the error sentence, when it can't be made.
std::optional<qor_fv::solver::FvSolver> mesh_cavity(char** argv) {
    return lid_driven(qor_fv::mesh::FvMesh::build(qor_mesh::parse_gmsh_mixed(qor_mesh::read_text_file(argv[2])), {}),
                      "lid", std::atof(argv[3]));
}

// A hash of the bits of the velocity, pressure and flux fields (equal hashes: the same results).
std::uint64_t field_hash(const qor_fv::solver::FvSolver& s) {
    std::uint64_t hash = 1469598103934665603ull;
    auto mix = [&](double v) {
        std::uint64_t b;
        std::memcpy(&b, &v, sizeof b);
        hash = (hash ^ b) * 1099511628211ull;
    };
    for (const auto& u : s.velocity) mix(u[0]), mix(u[1]), mix(u[2]);
    for (double p : s.pressure) mix(p);
    for (double f : s.mass_flux) mix(f);
    return hash;
}

// iterate-mesh MESH.msh RE ITERATIONS: the cavity of mesh_cavity, ITERATIONS outer iterations
// from rest; prints whether the mesh's cells were renumbered, the milliseconds per outer iteration
// (the first excluded), the residuals and a hash of the bits of the velocity and pressure fields
// (equal hashes: the same results).
int iterate_mesh(char** argv) {
    using namespace qor_fv::solver;
    auto made = mesh_cavity(argv);
    if (!made) return 1;
    auto& s = *made;
    const long iterations = std::max(2L, std::atol(argv[4]));
    using clock = std::chrono::steady_clock;
    auto t0 = clock::now();
    s.iterate();
    auto t1 = clock::now();
    for (long i = 1; i < iterations; ++i) s.iterate();
    const double ms = 1e3 * std::chrono::duration<double>(clock::now() - t1).count() / double(iterations - 1);
    const std::uint64_t hash = field_hash(s);
    const auto& r = s.history.back();
    std::printf("{\"threads\": %u, \"cells\": %llu, \"renumbered\": %s, \"iterations\": %ld, \"first_ms\": %.3f, "
                "\"ms_per_iteration\": %.4f, \"continuity\": %.6e, \"momentum\": %.6e, \"hash\": \"%016llx\"}\n",
                qor_linalg::par::n_threads(), static_cast<unsigned long long>(s.mesh.n_cells),
                s.mesh.renumbered() ? "true" : "false", iterations,
                1e3 * std::chrono::duration<double>(t1 - t0).count(), ms, r.continuity, r.momentum,
                static_cast<unsigned long long>(hash));
    return 0;
}

// profile-mesh MESH.msh RE MAX_ITER: the cavity of mesh_cavity; the profiles are the velocities
// of the cells nearest to 64 points on each centreline, u on x = 0.5 and v on y = 0.5.
int profile_mesh(char** argv) {
    using namespace qor_fv::solver;
    auto made = mesh_cavity(argv);
    if (!made) return 1;
    auto& s = *made;
    constexpr unsigned points = 64;
    std::vector<std::uint64_t> cells;
    auto nearest = [&](const qor_fv::Vec3& x) {
        std::uint64_t best = 0;
        double best_d = 1e300;
        for (std::uint64_t c = 0; c < s.mesh.n_cells; ++c) {
            using qor_fv::operator-;
            const double d = qor_fv::norm(s.mesh.cell_centres[c] - x);
            if (d < best_d) best_d = d, best = c;
        }
        return best;
    };
    for (unsigned j = 0; j < points; ++j) cells.push_back(nearest({0.5, (j + 0.5) / points, 0}));
    for (unsigned i = 0; i < points; ++i) cells.push_back(nearest({(i + 0.5) / points, 0.5, 0}));
    return settle(s, std::atol(argv[4]), [&](const FvSolver& s) {
        std::vector<double> line(2 * points);
        for (unsigned k = 0; k < 2 * points; ++k) line[k] = s.velocity[cells[k]][k < points ? 0 : 1];
        return line;
    });
}

// step MESH.msh POINTS MAX_ITER: the backward-facing step of height 1 on the Gmsh mesh argv[2]
// (patches "inlet", "outlet", the rest walls): inlet speed 1, nu 1/36000 (Re_h 36,000), k-omega
// SST without wall functions, every other setting at its default. The profile is u at the cells
// nearest to the points of the file argv[3] (one "x y" per line).
int step(char** argv) {
    using namespace qor_fv::solver;
    auto built = qor_fv::mesh::FvMesh::build(qor_mesh::parse_gmsh_mixed(qor_mesh::read_text_file(argv[2])), {});
    if (auto* e = std::get_if<std::string>(&built)) {
        std::fprintf(stderr, "%s\n", e->c_str());
        return 1;
    }
    Fluid fl;
    fl.density = 1;
    fl.viscosity = 1.0 / 36000;
    PatchBc in, out;
    in.kind = Inlet{qor_fv::Vec3{1, 0, 0}};
    out.kind = Outlet{0.0};
    auto made = FvSolver::build(std::move(std::get<qor_fv::mesh::FvMesh>(built)), fl, {{"inlet", in}, {"outlet", out}},
                                FlowSettings{});
    if (auto* e = std::get_if<std::string>(&made)) {
        std::fprintf(stderr, "%s\n", e->c_str());
        return 1;
    }
    auto& s = std::get<FvSolver>(made);
    s.enable_sst();
    std::vector<std::uint64_t> cells;
    {
        const std::string text = qor_mesh::read_text_file(argv[3]);
        const char* at = text.c_str();
        char* end = nullptr;
        for (;;) {
            const double x = std::strtod(at, &end);
            if (end == at) break;
            at = end;
            const double y = std::strtod(at, &end);
            at = end;
            std::uint64_t best = 0;
            double best_d = 1e300;
            for (std::uint64_t c = 0; c < s.mesh.n_cells; ++c) {
                const auto& cc = s.mesh.cell_centres[c];
                const double d = (cc[0] - x) * (cc[0] - x) + (cc[1] - y) * (cc[1] - y);
                if (d < best_d) best_d = d, best = c;
            }
            cells.push_back(best);
        }
    }
    return settle(s, std::atol(argv[4]), [&](const FvSolver& s) {
        std::vector<double> line(cells.size());
        for (std::size_t k = 0; k < cells.size(); ++k) line[k] = s.velocity[cells[k]][0];
        return line;
    });
}

int main(int argc, char** argv) {
    // --alpha-u X anywhere: the relaxation of the profile modes; the other arguments close up.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--alpha-u") {
            g_alpha_u = std::atof(argv[i + 1]);
            for (int j = i; j + 2 <= argc; ++j) argv[j] = argv[j + 2];
            argc -= 2;
            break;
        }
    if (argc >= 5 && std::string(argv[1]) == "step") return step(argv);
    if (argc >= 5 && std::string(argv[1]) == "profile-3d") return profile_3d(argv);
    if (argc >= 5 && std::string(argv[1]) == "profile") return profile(argv);
    if (argc >= 5 && std::string(argv[1]) == "profile-mesh") return profile_mesh(argv);
    if (argc >= 5 && std::string(argv[1]) == "iterate-mesh") return iterate_mesh(argv);
    if (argc >= 4 && std::string(argv[1]) == "sod") return sod(argc, argv);
    if (argc >= 5 && std::string(argv[1]) == "wedge") return wedge(argc, argv);
    if (argc >= 7 && std::string(argv[1]) == "tube") return tube(argv);
    if (argc >= 5 && std::string(argv[1]) == "dambreak") return dambreak(argv);
    if (argc >= 4 && std::string(argv[1]) == "cylinder") return cylinder(argc, argv);
    if (argc >= 5 && std::string(argv[1]) == "channel") return channel(argv);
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
                "\"u_min\": %.6f, \"v_max\": %.6f, \"v_min\": %.6f, \"hash\": \"%016llx\"}\n",
                qor_linalg::par::n_threads(), static_cast<unsigned long long>(s.mesh.n_cells), done,
                std::chrono::duration<double>(t1 - t0).count(), run,
                timed / (static_cast<double>(s.mesh.n_cells) * static_cast<double>(timed_iters)),
                s.converged ? "true" : "false", r.continuity, r.momentum, e.u_min, e.v_max, e.v_min,
                static_cast<unsigned long long>(field_hash(s)));
    return 0;
}

// Test-only driver for the Python cross-checks against CalculiX.
//
//   qor-mech-probe mesh rectangle TYPE LX LY NX NY
//   qor-mech-probe mesh cuboid TYPE LX LY LZ NX NY NZ
//       prints the structured mesh as a problem text (dim, celltype, nodes,
//       cells, facet sets).
//   qor-mech-probe solve < problem
//       reads a problem text and prints the solve's statistics and fields.
//
// Problem text: one keyword per line, followed by its values.
//   elasticity | conduction          kind of problem (first line)
//   dim D / celltype NAME
//   nodes N, then N lines "x y z";  cells M, then M lines of node indices
//   facets NAME TYPE K, then K lines of node indices
//   material E NU THICKNESS MODEL    (plane_stress, plane_strain, solid)
//   modes 0|1 / bubble 0|1
//   solver METHOD PRECOND OMEGA RTOL MAXITER DIRECT_ENTRIES AMG_BYTES
//   fix DOF VALUE / load NODE FX FY FZ / traction SET TX TY TZ / body BX BY BZ
//   temperature ALPHA, then one line of N values
//   conductivity K / tfix NODE T / flux SET Q / convection SET H TINF / source Q
//   end
// Output: "iterations I", "residual R", "converged 0|1", then "u" (or "t"),
// "reactions" and, for elasticity, "stress" lines of values; or "error MESSAGE"
// for a user error. An exception prints "exception MESSAGE" and exits with 1.
#include "qor_mech/conduction.hpp"
#include "qor_mech/elasticity.hpp"
#include "qor_mesh/structured.hpp"

#include <cstdio>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

using namespace qor_mech;

namespace {

qor_mesh::CellType type_named(const std::string& s) {
    for (std::size_t i = 0; i < qor_mesh::kCellTypeCount; ++i) {
        auto t = static_cast<qor_mesh::CellType>(i);
        if (qor_mesh::name(t) == s) return t;
    }
    throw std::runtime_error("unknown cell type " + s);
}

Model model_named(const std::string& s) {
    if (s == "plane_stress") return Model::PlaneStress;
    if (s == "plane_strain") return Model::PlaneStrain;
    if (s == "solid") return Model::Solid3D;
    throw std::runtime_error("unknown model " + s);
}

qor_linalg::PrecondKind precond_named(const std::string& s, double omega, unsigned dim) {
    using qor_linalg::PrecondKind;
    if (s == "none") return PrecondKind::none();
    if (s == "jacobi") return PrecondKind::jacobi();
    if (s == "ssor") return PrecondKind::ssor(omega);
    if (s == "amg_scalar") return PrecondKind::amg_scalar();
    if (s == "amg_system") return PrecondKind::amg_system(dim);
    throw std::runtime_error("unknown preconditioner " + s);
}

SolveMethod method_named(const std::string& s) {
    if (s == "auto") return SolveMethod::Auto;
    if (s == "direct") return SolveMethod::Direct;
    if (s == "iterative") return SolveMethod::Iterative;
    throw std::runtime_error("unknown method " + s);
}

void print_mesh(const qor_mesh::Mesh& m) {
    std::printf("dim %u\ncelltype %s\nnodes %zu\n", m.dim, std::string(qor_mesh::name(m.cell_type)).c_str(),
                m.nodes.size());
    for (const auto& p : m.nodes) std::printf("%.17g %.17g %.17g\n", p[0], p[1], p[2]);
    std::printf("cells %zu\n", m.cells.size());
    auto list = [](const qor_mesh::NodeList& l) {
        for (std::size_t i = 0; i < l.size(); ++i) std::printf(i ? " %llu" : "%llu", (unsigned long long)l[i]);
        std::printf("\n");
    };
    for (const auto& c : m.cells) list(c);
    for (const auto& [name, set] : m.facet_sets) {
        std::printf("facets %s %s %zu\n", name.c_str(), std::string(qor_mesh::name(set.facet_type)).c_str(),
                    set.facets.size());
        for (const auto& f : set.facets) list(f);
    }
}

void print_values(const char* key, const std::vector<double>& v) {
    std::printf("%s", key);
    for (double x : v) std::printf(" %.17g", x);
    std::printf("\n");
}

void print_stats(const qor_linalg::SolveStats& s) {
    std::printf("iterations %zu\nresidual %.17g\nconverged %d\n", s.iterations, s.residual, s.converged ? 1 : 0);
}

int solve(std::istream& in) {
    std::string kind;
    in >> kind;
    qor_mesh::Mesh mesh;
    Material mat;
    bool modes = true, bubble = false;
    SolverSettings settings;
    double conductivity = 1.0;
    std::vector<std::pair<std::size_t, double>> fixes;
    std::vector<PointLoad> loads;
    std::vector<std::pair<std::string, Vec3>> tractions;
    std::optional<Vec3> body;
    std::optional<std::pair<double, std::vector<double>>> temperature;
    std::vector<std::pair<std::string, double>> fluxes;
    std::vector<Convection> convection;
    std::optional<double> source;
    std::string key;
    while (in >> key && key != "end") {
        if (key == "dim") {
            in >> mesh.dim;
        } else if (key == "celltype") {
            std::string s;
            in >> s;
            mesh.cell_type = type_named(s);
        } else if (key == "nodes") {
            std::size_t n;
            in >> n;
            mesh.nodes.resize(n);
            for (auto& p : mesh.nodes) in >> p[0] >> p[1] >> p[2];
        } else if (key == "cells") {
            std::size_t n;
            in >> n;
            mesh.cells.assign(n, qor_mesh::NodeList(qor_mesh::nodes_per_cell(mesh.cell_type)));
            for (auto& c : mesh.cells)
                for (auto& v : c) in >> v;
        } else if (key == "facets") {
            std::string name, type;
            std::size_t n;
            in >> name >> type >> n;
            qor_mesh::FacetSet set;
            set.facet_type = type_named(type);
            set.facets.assign(n, qor_mesh::NodeList(qor_mesh::nodes_per_cell(set.facet_type)));
            for (auto& f : set.facets)
                for (auto& v : f) in >> v;
            mesh.facet_sets[name] = std::move(set);
        } else if (key == "material") {
            std::string model;
            in >> mat.youngs_modulus >> mat.poisson_ratio >> mat.thickness >> model;
            mat.model = model_named(model);
        } else if (key == "modes") {
            in >> modes;
        } else if (key == "bubble") {
            in >> bubble;
        } else if (key == "solver") {
            std::string method, precond;
            double omega;
            in >> method >> precond >> omega >> settings.rtol >> settings.max_iter >> settings.direct_entries >>
                settings.amg_bytes;
            settings.method = method_named(method);
            settings.precond = precond_named(precond, omega, mesh.dim);
            settings.direct_entries_given = true;  // the line's budget, as a caller's direct_mb
        } else if (key == "fix" || key == "tfix") {
            std::size_t j;
            double v;
            in >> j >> v;
            fixes.emplace_back(j, v);
        } else if (key == "load") {
            PointLoad p;
            in >> p.node >> p.force[0] >> p.force[1] >> p.force[2];
            loads.push_back(p);
        } else if (key == "traction") {
            std::string set;
            Vec3 t;
            in >> set >> t[0] >> t[1] >> t[2];
            tractions.emplace_back(set, t);
        } else if (key == "body") {
            Vec3 b;
            in >> b[0] >> b[1] >> b[2];
            body = b;
        } else if (key == "temperature") {
            double alpha;
            in >> alpha;
            std::vector<double> dt(mesh.nodes.size());
            for (auto& v : dt) in >> v;
            temperature.emplace(alpha, std::move(dt));
        } else if (key == "conductivity") {
            in >> conductivity;
        } else if (key == "flux") {
            std::string set;
            double q;
            in >> set >> q;
            fluxes.emplace_back(set, q);
        } else if (key == "convection") {
            Convection c;
            in >> c.set >> c.h >> c.t_inf;
            convection.push_back(c);
        } else if (key == "source") {
            double q;
            in >> q;
            source = q;
        } else {
            throw std::runtime_error("unknown keyword " + key);
        }
        if (!in) throw std::runtime_error("bad values after " + key);
    }

    if (kind == "elasticity") {
        ElasticityProblem p(mesh, mat);
        p.solver = settings;
        p.incompatible_modes = modes;
        p.bubble = bubble;
        for (auto [j, v] : fixes) p.fixed.at(j) = v;
        p.point_loads = loads;
        for (auto& [set, t] : tractions) p.tractions.push_back({set, [t](const Vec3&) { return t; }});
        if (body) p.body_force = [b = *body](const Vec3&) { return b; };
        if (temperature)
            if (auto err = p.set_temperature(temperature->second, temperature->first)) {
                std::printf("error %s\n", err->c_str());
                return 0;
            }
        auto r = p.solve();
        if (auto* err = std::get_if<std::string>(&r)) {
            std::printf("error %s\n", err->c_str());
            return 0;
        }
        const ElasticSolution& s = std::get<ElasticSolution>(r);
        print_stats(s.stats);
        print_values("u", s.u);
        print_values("reactions", s.reactions);
        std::vector<double> flat;
        for (const auto& row : s.nodal_stress(mesh)) flat.insert(flat.end(), row.begin(), row.end());
        print_values("stress", flat);
    } else if (kind == "conduction") {
        ConductionProblem p(mesh, conductivity);
        p.solver = settings;
        for (auto [j, v] : fixes) p.fixed.at(j) = v;
        for (auto& [set, q] : fluxes) p.fluxes.push_back({set, [q](const Vec3&) { return q; }});
        p.convection = convection;
        if (source) p.source = [q = *source](const Vec3&) { return q; };
        auto r = p.solve();
        if (auto* err = std::get_if<std::string>(&r)) {
            std::printf("error %s\n", err->c_str());
            return 0;
        }
        const ThermalSolution& s = std::get<ThermalSolution>(r);
        print_stats(s.stats);
        print_values("t", s.t);
        print_values("reactions", s.reactions);
    } else {
        throw std::runtime_error("unknown problem kind " + kind);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        std::vector<std::string> a(argv + 1, argv + argc);
        if (a.size() == 7 && a[0] == "mesh" && a[1] == "rectangle") {
            print_mesh(qor_mesh::rectangle(std::stod(a[3]), std::stod(a[4]), std::stoul(a[5]), std::stoul(a[6]),
                                           type_named(a[2])));
            return 0;
        }
        if (a.size() == 9 && a[0] == "mesh" && a[1] == "cuboid") {
            print_mesh(qor_mesh::cuboid(std::stod(a[3]), std::stod(a[4]), std::stod(a[5]), std::stoul(a[6]),
                                        std::stoul(a[7]), std::stoul(a[8]), type_named(a[2])));
            return 0;
        }
        if (a.size() == 1 && a[0] == "solve") return solve(std::cin);
        std::fprintf(stderr, "usage: qor-mech-probe mesh rectangle|cuboid ... | solve < problem\n");
        return 2;
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::printf("exception %s\n", e.what());
        return 1;
    }
}

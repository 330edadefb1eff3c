// Modal analysis against CalculiX *FREQUENCY on the same hex8 mesh (C3D8,
// full integration, consistent mass), when ccx is installed.
#include "analysis_fixtures.hpp"
#include "qor_mech/dynamics/assembly.hpp"
#include "qor_mech/dynamics/modal_analysis.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

using namespace qor_mech;
using analysis_fixtures::near;

namespace {

// The shell's exit status is 0 only when ccx is found on the PATH; both output streams are
// discarded so the probe leaves nothing in the test log.
bool have_ccx() { return std::system("command -v ccx > /dev/null 2>&1") == 0; }

// Writes the deck, runs ccx in `dir` and returns the eigenvalues omega^2 of
// its .dat file. `held`: (node, first component, last component), 1-based
// components as in *BOUNDARY.
struct Held {
    // Zero-based mesh index; the deck writer adds 1.
    std::size_t node;
    // Inclusive range: 1,3 holds x, y and z, while 1,1 holds x alone.
    unsigned first, last;
};

// `dir` must already exist. A non-zero exit from ccx gives an empty vector, as does a .dat file
// without the eigenvalue table, so callers check the size before indexing.
std::vector<double> ccx_eigenvalues(const qor_mesh::Mesh& mesh, const std::vector<Held>& held, double e, double nu,
                                    double rho, unsigned modes, const std::filesystem::path& dir) {
    std::ofstream f(dir / "modal.inp");
    // 17 significant digits let a double survive the round trip through text, so both solvers work
    // on the same coordinates and material constants.
    f.precision(17);
    f << "*NODE\n";
    for (std::size_t n = 0; n < mesh.nodes.size(); ++n)
        f << n + 1 << "," << mesh.nodes[n][0] << "," << mesh.nodes[n][1] << "," << mesh.nodes[n][2] << "\n";
    f << "*ELEMENT,TYPE=C3D8,ELSET=EALL\n";
    for (std::size_t c = 0; c < mesh.cells.size(); ++c) {
        f << c + 1;
        for (auto n : mesh.cells[c]) f << "," << n + 1;
        f << "\n";
    }
    f << "*BOUNDARY\n";
    for (const Held& h : held) f << h.node + 1 << "," << h.first << "," << h.last << "\n";
    f << "*MATERIAL,NAME=M\n*ELASTIC\n" << e << "," << nu << "\n*DENSITY\n" << rho << "\n";
    f << "*SOLID SECTION,ELSET=EALL,MATERIAL=M\n*STEP\n*FREQUENCY\n" << modes << "\n*END STEP\n";
    // Closing flushes the buffered deck to disk before ccx opens it.
    f.close();
    // ccx takes the job name without its extension and writes its results to the working
    // directory, hence the cd.
    const std::string cmd = "cd '" + dir.string() + "' && OMP_NUM_THREADS=1 ccx -i modal > ccx.log 2>&1";
    if (std::system(cmd.c_str()) != 0) return {};
    std::ifstream dat(dir / "modal.dat");
    std::string line;
    std::vector<double> out;
    bool table = false;
    while (std::getline(dat, line)) {
        if (line.find("E I G E N V A L U E   O U T P U T") != std::string::npos) table = true;
        // Rows of the participation table also start with a mode number and a value, so reading on
        // would append them as eigenvalues.
        if (line.find("P A R T I C I P A T I O N") != std::string::npos) break;
        if (!table) continue;
        std::istringstream in(line);
        unsigned mode = 0;
        double value = 0.0;
        // Headings and blank lines fail the extraction and are skipped. A row starting "1 2.5E+06"
        // yields mode 1 and value 2.5e6; the remaining columns are ignored.
        if (in >> mode >> value) out.push_back(value);
    }
    return out;
}

TEST(ModalCalculix, FrequenciesAgreeOnTheSameMesh) {
    if (!have_ccx()) GTEST_SKIP() << "ccx is not installed";
    // The process id keeps test processes running at the same time out of each other's directory.
    const auto dir = std::filesystem::temp_directory_path() / ("qor-modal-ccx-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto mesh = qor_mesh::cuboid(1.0, 0.1, 0.15, 6, 1, 2, qor_mesh::CellType::Hex8);
    const double e = 210e9, nu = 0.3, rho = 7800.0;
    ElasticityProblem p(mesh, Material{e, nu, 1.0, Model::Solid3D});
    p.incompatible_modes = false;  // plain trilinear cells, as C3D8
    const auto clamped = analysis_fixtures::nodes_where(mesh, [](const auto& x) { return near(x[0], 0); });
    // Dofs are numbered node * 3 + component, so node 4 owns dofs 12, 13 and 14.
    for (auto n : clamped)
        for (unsigned c = 0; c < 3; ++c) p.fixed[n * 3 + c] = 0.0;
    std::vector<Held> held;
    for (auto n : clamped) held.push_back({n, 1, 3});
    const auto ref = ccx_eigenvalues(mesh, held, e, nu, rho, 5, dir);
    // Removed before the assertions, since a failing ASSERT returns from the test at once.
    std::filesystem::remove_all(dir);
    ASSERT_EQ(ref.size(), 5u) << "no eigenvalues in the CalculiX output";
    const auto r = std::get<dynamics::ModalResult>(dynamics::modal_analysis(p, 5, rho));
    ASSERT_TRUE(r.converged);
    for (int i = 0; i < 5; ++i) {
        // The reference values are omega squared, so the comparison is made on squares. Modes are
        // paired by position, which needs both lists in the same order.
        const double omega2 = r.omega[i] * r.omega[i];
        EXPECT_NEAR(omega2, ref[i], 2e-6 * ref[i]) << "mode " << i;  // ccx prints 7 digits
    }
}

// Held in x on one face only: the supports leave both lateral translations
// and the rotation about x free. Those come first at zero frequency, then
// the elastic modes that CalculiX finds.
TEST(ModalCalculix, FreeRigidMotionsComeFirstAtZeroThenTheElasticModes) {
    if (!have_ccx()) GTEST_SKIP() << "ccx is not installed";
    const auto dir = std::filesystem::temp_directory_path() / ("qor-modal-free-ccx-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto mesh = qor_mesh::cuboid(1.0, 0.1, 0.15, 8, 2, 2, qor_mesh::CellType::Hex8);
    const double e = 210e9, nu = 0.3, rho = 7800.0;
    ElasticityProblem p(mesh, Material{e, nu, 1.0, Model::Solid3D});
    p.incompatible_modes = false;
    const auto face = analysis_fixtures::nodes_where(mesh, [](const auto& x) { return near(x[0], 0); });
    std::vector<Held> held;
    for (auto n : face) {
        // Only the x dof is fixed, matching the component range 1,1 in the deck.
        p.fixed[n * 3] = 0.0;
        held.push_back({n, 1, 1});
    }
    const unsigned n_modes = 10;
    const auto ref = ccx_eigenvalues(mesh, held, e, nu, rho, n_modes, dir);
    std::filesystem::remove_all(dir);
    ASSERT_EQ(ref.size(), n_modes) << "no eigenvalues in the CalculiX output";
    const auto r = std::get<dynamics::ModalResult>(dynamics::modal_analysis(p, n_modes, rho));
    ASSERT_TRUE(r.converged);
    ASSERT_EQ(r.frequency_hz.size(), n_modes);
    for (int i = 0; i < 3; ++i) {
        // The zero must be exact here, whereas the CalculiX value may be round-off of either sign
        // and is judged against ref[3], the first elastic eigenvalue.
        EXPECT_EQ(r.frequency_hz[i], 0.0);
        EXPECT_LT(std::abs(ref[i]), 1e-6 * ref[3]) << "CalculiX mode " << i;
    }
    for (unsigned i = 3; i < n_modes; ++i) {
        // From omega squared to Hz by dividing the root by 2 pi: 39.478 gives 6.2832 rad/s, or 1
        // Hz. A relative 1e-6 on frequency equals about 2e-6 on omega squared.
        const double f_ref = std::sqrt(ref[i]) / 6.283185307179586;
        EXPECT_NEAR(r.frequency_hz[i], f_ref, 1e-6 * f_ref) << "mode " << i;
    }
    // Unit modal mass, zero at the held dofs, and every pair M-orthogonal.
    const auto m = dynamics::mass(p, rho, false);
    for (unsigned i = 0; i < n_modes; ++i) {
        const auto mx = m.matvec(r.shapes[i]);
        // The mass matrix is symmetric, so j <= i covers each pair once. Modes 0 to 2 share the
        // eigenvalue zero, and their orthogonality does not follow from the eigenproblem itself,
        // so it is worth checking.
        for (unsigned j = 0; j <= i; ++j) {
            double s = 0.0;
            for (std::size_t d = 0; d < mx.size(); ++d) s += r.shapes[j][d] * mx[d];
            EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-8) << "modes " << i << ", " << j;
        }
        for (auto n : face) EXPECT_EQ(r.shapes[i][n * 3], 0.0);
    }
}

}  // namespace

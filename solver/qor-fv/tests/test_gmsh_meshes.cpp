// Gmsh meshes of every 3D cell type against the figures checkMesh printed for
// the same meshes converted by gmshToFoam (tests/data/fv/regenerate.py).
#include "fv_fixtures.hpp"

#include "qor_mesh/gmsh_reader.hpp"
#include "qor_mesh/text_file.hpp"

#include <cmath>
#include <fstream>
#include <map>
#include <numeric>
#include <set>
#include <sstream>

using namespace fvtest;

namespace {

// Patch names map to face counts; the test compares the whole map, so a missing, extra or renamed
// patch fails as well as a wrong count.
struct Figures {
    std::uint64_t cells = 0, faces = 0, internal = 0;
    double volume = 0, non_orthogonality = 0;
    std::map<std::string, std::uint64_t> patches;
};

std::string data_dir() {
    const char* dir = std::getenv("QOR_TEST_DATA");
    return std::string(dir ? dir : "tests/data") + "/fv/";
}

// Each row reads as kind, cells, faces, internal faces, volume, non-orthogonality, then name=count
// pairs until the line ends. A file that cannot be opened yields an empty map, which the test's
// first assertion reports.
std::map<std::string, Figures> read_figures() {
    std::ifstream in(data_dir() + "checkmesh.txt");
    std::map<std::string, Figures> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream ss(line);
        std::string kind, patch;
        Figures f;
        ss >> kind >> f.cells >> f.faces >> f.internal >> f.volume >> f.non_orthogonality;
        while (ss >> patch) {
            auto eq = patch.find('=');
            f.patches[patch.substr(0, eq)] = std::stoull(patch.substr(eq + 1));
        }
        out[kind] = f;
    }
    return out;
}

}  // namespace

class GmshMesh : public ::testing::TestWithParam<const char*> {};

TEST_P(GmshMesh, AgreesWithCheckMesh) {
    const std::string kind = GetParam();
    auto figures = read_figures();
    // Must come before the lookup by operator[], which would insert all-zero figures for an
    // unknown kind.
    ASSERT_TRUE(figures.count(kind)) << "no figures for " << kind << " in " << data_dir();
    const Figures& ref = figures[kind];
    MixedMesh mm = qor_mesh::parse_gmsh_mixed(qor_mesh::read_text_file(data_dir() + kind + ".msh"));
    FvMesh m = fv(mm);

    EXPECT_EQ(m.n_cells, ref.cells);
    EXPECT_EQ(m.n_faces(), ref.faces);
    EXPECT_EQ(m.n_internal, ref.internal);
    std::map<std::string, std::uint64_t> patches;
    for (const auto& p : m.patches) patches[p.name] = p.count;
    EXPECT_EQ(patches, ref.patches);
    // checkMesh prints six significant digits.
    double volume = std::accumulate(m.cell_volumes.begin(), m.cell_volumes.end(), 0.0);
    // Rounding to six digits shifts a value by at most 5e-6 of itself; at 0.24 this allows 1.2e-6.
    EXPECT_NEAR(volume, ref.volume, 5e-6 * ref.volume);
    EXPECT_NEAR(volume, 0.24, 1e-12);
    // The tolerance is relative above 1 and absolute below, so a reference of 0 still allows 1e-4
    // and one of 40 allows 0.004.
    EXPECT_NEAR(m.max_non_orthogonality(), ref.non_orthogonality, 1e-4 * std::max(1.0, ref.non_orthogonality));

    // The area vectors of a closed cell sum to zero. They point out of the owner, so the neighbour
    // subtracts them; the index test comes first because only internal faces have a neighbour.
    for (std::uint64_t c = 0; c < m.n_cells; ++c) {
        Vec3 s{0, 0, 0};
        for (auto f : m.cell_faces[c]) {
            if (m.owner[f] == c) s += m.face_area_vectors[f];
            if (f < m.n_internal && m.neighbour[f] == c) s -= m.face_area_vectors[f];
        }
        EXPECT_LT(norm(s), 1e-14) << "cell " << c;
    }
    // Guards against a mixed mesh file that holds just one cell type.
    if (kind == "mixed") {
        std::set<CellType> types;
        for (const auto& c : mm.cells) types.insert(c.type);
        EXPECT_GE(types.size(), 2u);
    }
}

// Each value names a row of checkmesh.txt and a .msh file, and becomes the test's suffix.
INSTANTIATE_TEST_SUITE_P(Fixtures, GmshMesh, ::testing::Values("tet", "prism", "pyramid", "hex", "mixed"),
                         [](const auto& info) { return std::string(info.param); });

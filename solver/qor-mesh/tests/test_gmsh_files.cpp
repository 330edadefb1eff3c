// Real Gmsh output (tests/data/gmsh, see its README) read as meshio reads it,
// and the reader under random mutations of that output.
#include "qor_mesh/gmsh_reader.hpp"
#include "qor_mesh/text_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <sstream>
#include <filesystem>
#include <string>
#include <vector>

using namespace qor_mesh;

namespace {

// QOR_TEST_DATA when set, else the repository's tests/data found from this
// source file, so the suite also runs outside ctest and from any folder.
std::string data_dir() {
    // An empty variable counts as unset; otherwise the path would start at the file system root.
    const char* dir = std::getenv("QOR_TEST_DATA");
    if (dir != nullptr && *dir != '\0') return std::string(dir) + "/gmsh/";
    return (std::filesystem::path(QOR_TESTS_DIR) / "../../../tests/data/gmsh/").lexically_normal().string();
}

// 17 significant digits tell any two different doubles apart, so equal text means equal
// coordinates. Three such numbers of at most 24 characters for finite values fit well within the
// buffer.
std::string xyz(const Point& p) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "%.17g,%.17g,%.17g", p[0], p[1], p[2]);
    return buf;
}

std::string coords(const std::vector<Point>& nodes, const NodeList& list) {
    std::string out;
    for (std::uint64_t i : list) {
        out += ' ';
        out += xyz(nodes[i]);
    }
    return out;
}

// The numbering-free description written by make_expected.py.
std::string describe(unsigned dim, std::string_view element, const std::vector<Point>& nodes,
                     const std::vector<TypedCell>& cells,
                     const std::vector<std::pair<std::string, TypedCell>>& facets,
                     const std::map<std::string, NodeList>& node_sets) {
    std::ostringstream out;
    out << "dim " << dim << "\nelement " << element << "\nnodes " << nodes.size() << "\n";
    for (const TypedCell& c : cells) out << "cell " << element_name(c.type) << coords(nodes, c.nodes) << "\n";
    for (const auto& [set, f] : facets)
        out << "facet " << set << " " << element_name(f.type) << coords(nodes, f.nodes) << "\n";
    // Node sets are compared as sets of points: sorting the coordinate text removes both the
    // numbering and repeated points. Cells and facets above keep their order, so a change in node
    // order within a cell shows up.
    for (const auto& [set, list] : node_sets) {
        std::set<std::string> points;
        for (std::uint64_t i : list) points.insert(xyz(nodes[i]));
        out << "nodeset " << set;
        for (const std::string& p : points) out << " " << p;
        out << "\n";
    }
    return out.str();
}

std::string describe(const Mesh& m) {
    std::vector<TypedCell> cells;
    for (const NodeList& c : m.cells) cells.push_back({m.cell_type, c});
    std::vector<std::pair<std::string, TypedCell>> facets;
    for (const auto& [name, set] : m.facet_sets)
        for (const NodeList& f : set.facets) facets.push_back({name, {set.facet_type, f}});
    return describe(m.dim, element_name(m.cell_type), m.nodes, cells, facets, m.node_sets);
}

std::string describe(const MixedMesh& m) {
    std::vector<std::pair<std::string, TypedCell>> facets;
    for (const auto& [name, list] : m.facet_sets)
        for (const TypedCell& f : list) facets.push_back({name, f});
    // Only a mesh with exactly one cell type is given that type's name. Node sets are passed as
    // empty because this overload describes cells and facets alone.
    std::set<CellType> types;
    for (const TypedCell& c : m.cells) types.insert(c.type);
    std::string element = types.size() == 1 ? std::string(element_name(*types.begin())) : "mixed";
    return describe(m.dim, element, m.nodes, m.cells, facets, {});
}

class GmshFixture : public ::testing::TestWithParam<const char*> {};

TEST_P(GmshFixture, ReadsAsMeshioReadsIt) {
    const std::string base = data_dir() + GetParam();
    const std::string text = read_text_file(base + ".msh");
    const std::string expected = read_text_file(base + ".expected");
    Mesh m = parse_gmsh(text);
    m.validate();
    EXPECT_EQ(m.fix_orientation(), 0u) << "Gmsh writes positively oriented cells";
    EXPECT_EQ(describe(m), expected);
    // The mixed reader sees the same cells and facets, without node sets.
    MixedMesh mm = parse_gmsh_mixed(text);
    mm.validate();
    // Node set lines come last in the description, so cutting at the first one leaves the rest
    // intact. If there is none, find() returns npos and substr() keeps the whole text.
    std::string without_node_sets = expected.substr(0, expected.find("nodeset "));
    EXPECT_EQ(describe(mm), without_node_sets);
}

INSTANTIATE_TEST_SUITE_P(Files, GmshFixture,
                         ::testing::Values("tri3", "tri6", "quad4", "quad9", "tet4", "tet10", "hex8"));

TEST(GmshFixtureMixed, TrianglesAndQuadrilateralsNeedTheMixedReader) {
    const std::string base = data_dir() + "mixed_tri_quad";
    const std::string text = read_text_file(base + ".msh");
    // FAIL() returns from the test, so the checks on the mixed reader below run only after the
    // expected error was caught.
    try {
        parse_gmsh(text);
        FAIL() << "single-type reader accepted a mixed mesh";
    } catch (const MeshError& e) {
        EXPECT_EQ(e.message(), "mixed cell types [Tri3, Quad4]; use a single type");
        EXPECT_TRUE(is_mixed_type_error(e));
    }
    MixedMesh mm = parse_gmsh_mixed(text);
    mm.validate();
    EXPECT_EQ(describe(mm), read_text_file(base + ".expected"));
}

// Mutations of real files: the readers either succeed with a mesh that keeps
// its invariants or throw MeshError; never anything else, never a crash.
TEST(GmshFuzz, RandomMutationsNeverCrash) {
    std::vector<std::string> seeds;
    for (const char* name : {"tri3", "quad9", "tet4", "hex8", "mixed_tri_quad"})
        seeds.push_back(read_text_file(data_dir() + name + ".msh"));
    // Fragments that steer mutations towards the parser's decisions: section names, line ends,
    // signs, an integer one past the 64-bit range, a no-break space and a byte that is invalid in
    // UTF-8.
    const char* interesting[] = {"$Nodes", "$Elements", "$PhysicalNames", "$MeshFormat", "\n", " ",
                                 "-", "+", ".", "e", "9", "0", "18446744073709551616", "nan",
                                 "\"", "\r\n", "\xC2\xA0", "\xFF", "1e308", "15", "11"};
    // The fixed seed repeats the same sequence of mutations on each run; how far it gets depends
    // on the time limit.
    std::mt19937_64 rng(12345);
    // Returns 0 to n - 1, and 0 for n = 0, which avoids a division by zero. Calls with size() + 1
    // can therefore also choose the position just past the end.
    auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    std::size_t runs = 0, accepted = 0;
    while (runs < 200000 && std::chrono::steady_clock::now() < deadline) {
        std::string text = seeds[pick(seeds.size())];
        for (int k = 0, n = 1 + static_cast<int>(pick(4)); k < n; ++k) {
            // Chosen anew for each mutation, since the one before may have shortened the text.
            std::size_t at = pick(text.size() + 1);
            switch (pick(6)) {
                case 0: if (at < text.size()) text[at] = static_cast<char>(rng()); break;
                case 1: text.erase(at, pick(40)); break;
                case 2: text.insert(at, interesting[pick(std::size(interesting))]); break;
                case 3: text.resize(pick(text.size() + 1)); break;
                case 4: {  // duplicate a span
                    std::size_t len = pick(200);
                    text.insert(at, text.substr(pick(text.size() + 1), len));
                    break;
                }
                default: {  // replace a number-like run with an extreme
                    // The run ends at the next space or line break. If the position is already on
                    // one, the run is empty and the fragment is simply inserted.
                    std::size_t end = text.find_first_of(" \n", at);
                    if (end == std::string::npos) end = text.size();
                    text.replace(at, end - at, interesting[pick(std::size(interesting))]);
                    break;
                }
            }
        }
        ++runs;
        try {
            // Only MeshError is caught, so any other exception fails the test. A text counts as
            // accepted once validate() has passed as well.
            Mesh m = parse_gmsh(text);
            m.validate();
            ++accepted;
        } catch (const MeshError&) {
        }
        try {
            parse_gmsh_mixed(text).validate();
        } catch (const MeshError&) {
        }
    }
    EXPECT_GT(runs, 100u);
    // At least one mutated text must still be read; otherwise the loop would exercise nothing but
    // rejections.
    EXPECT_GT(accepted, 0u);
    RecordProperty("runs", static_cast<int>(runs));
}

}  // namespace

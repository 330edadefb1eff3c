// Files of the VTK writer read back by meshio (an independent reader):
// vtk_meshio_check.py beside this file does the reading and checking.
#include "qor_mesh/gmsh_reader.hpp"
#include "qor_mesh/structured.hpp"
#include "qor_mesh/text_file.hpp"
#include "qor_mesh/vtk_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

using namespace qor_mesh;
namespace fs = std::filesystem;

namespace {

// The probe for meshio and the check script both run with this interpreter, so a positive probe
// holds for the script too.
const char* kPython = "/usr/bin/python3";

// QOR_TEST_DATA when set, else the repository's tests/data found from this
// source file, so the suite also runs outside ctest and from any folder.
std::string data_dir() {
    const char* dir = std::getenv("QOR_TEST_DATA");
    // The trailing slash is needed, because callers append the file name directly.
    if (dir != nullptr && *dir != '\0') return std::string(dir) + "/gmsh/";
    return (std::filesystem::path(QOR_TESTS_DIR) / "../../../tests/data/gmsh/").lexically_normal().string();
}

// 17 significant digits are enough to bring a double back unchanged: 0.1 becomes
// 0.10000000000000001. The comparison in the script can then use the value that was in memory.
std::string num(double x) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", x);
    return buf;
}

// JSON description of what was written, cells in VTK node order (Tet10 swapped).
std::string json_points(const std::vector<Point>& nodes) {
    std::string out = "[";
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (i) out += ",";
        for (int k = 0; k < 3; ++k) {
            // The first coordinate opens the bracket and the later ones add a comma, so a point
            // reads [1,0,0].
            out += k ? ',' : '[';
            out += num(nodes[i][k]);
        }
        out += ']';
    }
    return out + "]";
}

// Gives the VTK type number and the node ids, for example [9, [0,1,3,2]] for a Quad4. ids is a
// copy, so the swap leaves the mesh as it was.
std::string json_cell(CellType type, NodeList ids) {
    // VTK puts the mid node of edge 1-3 before that of edge 2-3, the reverse of the order in the
    // mesh.
    if (type == CellType::Tet10) std::swap(ids[8], ids[9]);
    std::string out = "[";
    out += std::to_string(vtk_type(type));
    out += ", [";
    for (std::size_t k = 0; k < ids.size(); ++k) {
        if (k) out += ",";
        out += std::to_string(ids[k]);
    }
    return out + "]]";
}

// Builds an object that maps a field name to a flat list of numbers. Blanks become underscores, as
// in the written file, so that names match: "displacement vector" is listed as
// displacement_vector. Names are not escaped for JSON and must not contain quotes or backslashes.
std::string json_fields(std::span<const VtkField> fields) {
    std::string out = "{";
    for (std::size_t f = 0; f < fields.size(); ++f) {
        std::string name(fields[f].name);
        for (char& c : name)
            if (c == ' ') c = '_';
        if (f) out += ",";
        out += '"';
        out += name;
        out += "\": [";
        std::vector<double> values;
        // Scalars give one number per entry and vectors three in a row, so 12 nodes make 36
        // numbers.
        if (auto* s = std::get_if<VtkField::Scalars>(&fields[f].data)) values.assign(s->begin(), s->end());
        else
            for (const Point& p : std::get<VtkField::Vectors>(fields[f].data)) values.insert(values.end(), p.begin(), p.end());
        for (std::size_t k = 0; k < values.size(); ++k) {
            if (k) out += ",";
            out += num(values[k]);
        }
        out += "]";
    }
    return out + "}";
}

// Takes the cells as finished text, because Mesh has one cell type for the whole mesh while
// MixedMesh has one per cell.
void write_json(const fs::path& file, const std::vector<Point>& nodes, const std::vector<std::string>& cells,
                std::span<const VtkField> point_fields, std::span<const VtkField> cell_fields,
                const std::string& msh) {
    std::ofstream out(file);
    out << "{\"points\": " << json_points(nodes) << ", \"cells\": [";
    for (std::size_t c = 0; c < cells.size(); ++c) out << (c ? "," : "") << cells[c];
    out << "], \"point_data\": " << json_fields(point_fields) << ", \"cell_data\": " << json_fields(cell_fields)
        << ", \"msh\": \"" << msh << "\"}";
}

// Made-up field values, one per node or cell, that follow from the mesh alone. They mix signs and
// magnitudes to try the number format: a node at the origin gets the scalar -1e-7, and cell 2 gets
// 1/3, which has no finite decimal form.
struct Fields {
    std::vector<double> scalar;
    std::vector<Point> vector;
    std::vector<double> cell_scalar;
    std::vector<Point> cell_vector;

    Fields(const std::vector<Point>& nodes, std::size_t cells) {
        for (const Point& p : nodes) {
            scalar.push_back(std::sin(3 * p[0]) + p[1] * p[1] - 1e-7);
            vector.push_back({p[0] * 1e5, -p[1], p[2] + 0.25});
        }
        for (std::size_t c = 0; c < cells; ++c) {
            cell_scalar.push_back(1.0 / (1.0 + static_cast<double>(c)));
            cell_vector.push_back({static_cast<double>(c), -1e-12, 3.0});
        }
    }
};

// Writes a pair with the same stem: the .vtk file comes from the writer under test, the .json file
// straight from the mesh in memory. The JSON must not be derived from the .vtk file, or an error
// of the writer would appear on both sides.
void write_case(const fs::path& dir, const std::string& name, const Mesh& m, const std::string& msh = "") {
    Fields f(m.nodes, m.cells.size());
    VtkField point_fields[] = {{"temperature", f.scalar}, {"displacement vector", f.vector}};
    VtkField cell_fields[] = {{"ratio", f.cell_scalar}, {"flux", f.cell_vector}};
    write_vtk((dir / (name + ".vtk")).string(), m, point_fields, cell_fields);
    std::vector<std::string> cells;
    for (const NodeList& c : m.cells) cells.push_back(json_cell(m.cell_type, c));
    write_json(dir / (name + ".json"), m.nodes, cells, point_fields, cell_fields, msh);
}

void write_mixed_case(const fs::path& dir, const std::string& name, const MixedMesh& m, const std::string& msh) {
    Fields f(m.nodes, m.cells.size());
    // Cell fields alone, as write_vtk_cells takes no point fields; the JSON gets an empty list for
    // them.
    VtkField cell_fields[] = {{"ratio", f.cell_scalar}, {"flux", f.cell_vector}};
    write_vtk_cells((dir / (name + ".vtk")).string(), m, cell_fields);
    std::vector<std::string> cells;
    for (const TypedCell& c : m.cells) cells.push_back(json_cell(c.type, c.nodes));
    write_json(dir / (name + ".json"), m.nodes, cells, {}, cell_fields, msh);
}

TEST(VtkMeshio, WrittenFilesReadBackWithMeshio) {
    // A missing interpreter also gives a nonzero status, so the test is skipped then too.
    if (std::system((std::string(kPython) + " -c 'import meshio' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "meshio is not installed for " << kPython;
    char tmpl[] = "/tmp/qor-meshio-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);

    write_case(dir, "rect_tri3", rectangle(2, 1, 3, 2, CellType::Tri3));
    write_case(dir, "rect_tri6", rectangle(2, 1, 3, 2, CellType::Tri6));
    write_case(dir, "rect_quad4", rectangle_graded(2, 1, 3, 2, CellType::Quad4, 1.5));
    write_case(dir, "rect_quad9", rectangle(2, 1, 3, 2, CellType::Quad9));
    write_case(dir, "box_tet4", cuboid(1, 2, 3, 2, 2, 2, CellType::Tet4));
    write_case(dir, "box_tet10", cuboid(1, 2, 3, 2, 2, 2, CellType::Tet10));
    write_case(dir, "box_hex8", cuboid(1, 2, 3, 2, 2, 2, CellType::Hex8));
    // The prefix gmsh_ keeps these cases apart from the structured ones in the same folder.
    for (const char* name : {"tri3", "tri6", "quad4", "quad9", "tet4", "tet10", "hex8"}) {
        const std::string msh = data_dir() + name + ".msh";
        write_case(dir, std::string("gmsh_") + name, parse_gmsh(read_text_file(msh)), msh);
    }
    const std::string mixed = data_dir() + "mixed_tri_quad.msh";
    write_mixed_case(dir, "gmsh_mixed", parse_gmsh_mixed(read_text_file(mixed)), mixed);

    const fs::path script = fs::path(QOR_TESTS_DIR) / "vtk_meshio_check.py";
    // Standard error joins the pipe, so a Python traceback shows up in the failure message.
    const std::string cmd = std::string(kPython) + " " + script.string() + " " + dir.string() + " 2>&1";
    std::string output;
    FILE* pipe = ::popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    // The output is read to its end before pclose, so the script cannot stall on a full pipe.
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
    int status = ::pclose(pipe);
    EXPECT_EQ(status, 0) << output;
    // Seven structured, seven gmsh and one mixed case make 15. The count guards against a script
    // that passes because it looked at too few files, and must be raised when a case is added.
    EXPECT_NE(output.find("15 cases, 0 problems"), std::string::npos) << output;
    fs::remove_all(dir);
}

}  // namespace

/*
 * Writes meshes and their fields as legacy VTK text files, one function for a mesh of a single
 * cell type and one for mixed cells. Both check field lengths, cell sizes and node indices before
 * creating the output file object, so bad input throws with nothing written. They then emit
 * points, cells, cell types and data blocks in that order, each block announcing its count first,
 * and finish with commit().
 */
#include "qor_mesh/vtk_writer.hpp"

#include "qor_linalg/error.hpp"
#include "qor_linalg/format.hpp"

#include <string>

namespace qor_mesh {

namespace {

constexpr int kCoordDigits = 12;
constexpr int kValueDigits = 10;

// A line break in a name would end the block's header line, and a tab or
// another control character splits the name field for readers: each leaves a
// file no reader can parse, so each is written as an underscore too. So is an
// empty name, which would leave the header line without its name field.
void write_name(BufferedFile& out, std::string_view name) {
    if (name.empty()) out.put('_');
    for (char c : name) {
        // Without the cast, bytes above 0x7f would be negative where char is signed and would
        // count as control characters. As it is, UTF-8 letters pass unchanged, and "von Mises"
        // becomes "von_Mises".
        const auto u = static_cast<unsigned char>(c);
        out.put(c == ' ' || u < 0x20 || u == 0x7f ? '_' : c);
    }
}

// Three components are written for 2D meshes too, for points and vector fields alike.
void write_triple(BufferedFile& out, const Point& p, int digits) {
    out.write(qor::fmt_exp(p[0], digits));
    out.put(' ');
    out.write(qor::fmt_exp(p[1], digits));
    out.put(' ');
    out.write(qor::fmt_exp(p[2], digits));
    out.put('\n');
}

void write_count_line(BufferedFile& out, std::string_view keyword, std::uint64_t n) {
    out.write(keyword);
    out.put(' ');
    out.write_u64(n);
    out.put('\n');
}

void write_header(BufferedFile& out, std::string_view title, const std::vector<Point>& nodes) {
    out.write("# vtk DataFile Version 3.0\n");
    out.write(title);
    out.write("\nASCII\nDATASET UNSTRUCTURED_GRID\nPOINTS ");
    out.write_u64(nodes.size());
    out.write(" double\n");
    for (const Point& p : nodes) write_triple(out, p, kCoordDigits);
}

void write_cell(BufferedFile& out, CellType type, const NodeList& nodes) {
    out.write_u64(nodes.size());
    // Stored Tet10 order ends m23 m13; VTK's quadratic tetrahedron ends m13 m23.
    const bool swap = type == CellType::Tet10 && nodes.size() == 10;
    for (std::size_t k = 0; k < nodes.size(); ++k) {
        // For a Tet10, position 8 takes node 9 and position 9 takes node 8; all other positions
        // keep their own node.
        std::size_t from = swap && k >= 8 ? 17 - k : k;
        out.put(' ');
        out.write_u64(nodes[from]);
    }
    out.put('\n');
}

// The data blocks announce the number of entities, not the length of the field, so a field of
// another length would shift everything a reader takes after it.
void check_fields(std::span<const VtkField> fields, std::size_t entities, const char* what) {
    for (const VtkField& f : fields)
        QOR_CHECK(f.size() == entities, std::string(what) + " field '" + std::string(f.name) + "': " +
                                            std::to_string(f.size()) + " entries for " +
                                            std::to_string(entities) + " entities");
}

// The size check backs the count in write_vtk(), which is derived from the cell type and not from
// the lists. Indices start at 0, so an index equal to the number of nodes is already out of range.
void check_cells(const std::vector<Point>& nodes, CellType type, const NodeList& cell) {
    QOR_CHECK(cell.size() == nodes_per_cell(type), "cell of " + std::to_string(cell.size()) +
                                                       " nodes for " + std::string(name(type)));
    for (std::uint64_t i : cell)
        QOR_CHECK(i < nodes.size(), "node index " + std::to_string(i) + " out of range (n_nodes = " +
                                        std::to_string(nodes.size()) + ")");
}

}  // namespace

// Counts entries, not numbers: a vector field over five nodes has size 5, which makes it
// comparable with the entity count.
std::size_t VtkField::size() const {
    return std::visit([](const auto& values) { return values.size(); }, data);
}

// Writes only the fields. The POINT_DATA or CELL_DATA line must come first, since it tells the
// reader what the values belong to.
void write_fields(BufferedFile& out, std::span<const VtkField> fields) {
    for (const VtkField& f : fields) {
        if (const auto* scalars = std::get_if<VtkField::Scalars>(&f.data)) {
            out.write("SCALARS ");
            write_name(out, f.name);
            out.write(" double 1\nLOOKUP_TABLE default\n");
            for (double v : *scalars) {
                out.write(qor::fmt_exp(v, kValueDigits));
                out.put('\n');
            }
        } else {
            out.write("VECTORS ");
            write_name(out, f.name);
            out.write(" double\n");
            for (const Point& v : std::get<VtkField::Vectors>(f.data)) write_triple(out, v, kValueDigits);
        }
    }
}

void write_vtk(const std::string& path, const Mesh& mesh, std::span<const VtkField> point_fields,
               std::span<const VtkField> cell_fields) {
    check_fields(point_fields, mesh.nodes.size(), "point");
    check_fields(cell_fields, mesh.cells.size(), "cell");
    for (const NodeList& cell : mesh.cells) check_cells(mesh.nodes, mesh.cell_type, cell);

    BufferedFile out(path);
    write_header(out, kVtkTitle, mesh.nodes);
    const std::uint64_t n_cells = mesh.cells.size();
    out.write("CELLS ");
    out.write_u64(n_cells);
    out.put(' ');
    // Total of integers in the block, including the node count that starts each line: two Tri3
    // cells give 2 * (3 + 1) = 8.
    out.write_u64(n_cells * (nodes_per_cell(mesh.cell_type) + 1));
    out.put('\n');
    for (const NodeList& cell : mesh.cells) write_cell(out, mesh.cell_type, cell);
    write_count_line(out, "CELL_TYPES", n_cells);
    const std::string type_line = std::to_string(vtk_type(mesh.cell_type)) + "\n";
    for (std::uint64_t c = 0; c < n_cells; ++c) out.write(type_line);
    // Without fields the whole block is left out, its count line included.
    if (!point_fields.empty()) {
        write_count_line(out, "POINT_DATA", mesh.nodes.size());
        write_fields(out, point_fields);
    }
    if (!cell_fields.empty()) {
        write_count_line(out, "CELL_DATA", n_cells);
        write_fields(out, cell_fields);
    }
    out.commit();
}

void write_vtk_cells(const std::string& path, const MixedMesh& mesh,
                     std::span<const VtkField> cell_fields) {
    check_fields(cell_fields, mesh.cells.size(), "cell");
    // Cells differ in length here, so the total is summed cell by cell: a Tri3 and a Quad4 give 4
    // + 5 = 9.
    std::uint64_t entries = 0;
    for (const TypedCell& cell : mesh.cells) {
        check_cells(mesh.nodes, cell.type, cell.nodes);
        entries += cell.nodes.size() + 1;
    }

    BufferedFile out(path);
    write_header(out, kVtkCellsTitle, mesh.nodes);
    out.write("CELLS ");
    out.write_u64(mesh.cells.size());
    out.put(' ');
    out.write_u64(entries);
    out.put('\n');
    for (const TypedCell& cell : mesh.cells) write_cell(out, cell.type, cell.nodes);
    write_count_line(out, "CELL_TYPES", mesh.cells.size());
    // Types must follow in the order of the CELLS lines, because position alone links the two
    // lists.
    for (const TypedCell& cell : mesh.cells) {
        out.write_u64(vtk_type(cell.type));
        out.put('\n');
    }
    if (!cell_fields.empty()) {
        write_count_line(out, "CELL_DATA", mesh.cells.size());
        write_fields(out, cell_fields);
    }
    out.commit();
}

}  // namespace qor_mesh

// Legacy VTK writer (ASCII, unstructured grid).
//
// Layout: "# vtk DataFile Version 3.0", the title, "ASCII",
// "DATASET UNSTRUCTURED_GRID", "POINTS {n} double" and one "x y z" line per
// node, "CELLS {cells} {sum of (nodes + 1)}" and one "k i0 i1 ..." line per
// cell, "CELL_TYPES {cells}" and one VTK type number per line, then
// optionally "POINT_DATA {n}" with the point field blocks and "CELL_DATA
// {cells}" with the cell field blocks (each section only when it has a
// field). Every line ends with one line feed; nothing follows the last block.
// Coordinates use 12 mantissa decimals, field values 10 (fmt_exp: 1.5 ->
// "1.500000000000e0"). Cells are written in stored order except Tet10, whose
// last two mid-edge nodes are exchanged (stored m23 m13, VTK m13 m23).
//
// Field blocks: Scalars "SCALARS {name} double 1", "LOOKUP_TABLE default",
// one value per line; Vectors "VECTORS {name} double", one "x y z" per line.
// Spaces in a name are written as underscores, and so are tabs, line feeds,
// carriage returns and the other control characters (which would break the
// file); an empty name is written as
// one underscore; other characters unchanged.
//
// Files are written through BufferedFile: the target is replaced only when
// the whole file was written, and an error leaves any existing file as it
// was; links, read-only files, folders and pipes are treated as BufferedFile
// says. I/O failures throw MeshError of kind Io (FileRefused for a refused
// target). A field whose length differs from its entity count (nodes or
// cells) is a broken precondition: it throws qor::InternalError before any
// file is created.
#pragma once

#include "qor_mesh/buffered_file.hpp"
#include "qor_mesh/mesh.hpp"
#include "qor_mesh/mixed_mesh.hpp"

#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace qor_mesh {

// One named field; borrows its name and values, which must outlive the call.
struct VtkField {
    using Scalars = std::span<const double>;  // one value per entity
    using Vectors = std::span<const Point>;   // one (x, y, z) per entity

    std::string_view name;
    std::variant<Scalars, Vectors> data;

    std::size_t size() const;  // number of entities
};

inline constexpr std::string_view kVtkTitle = "Qorvane output";
inline constexpr std::string_view kVtkCellsTitle = "Qorvane finite-volume output";

// The field blocks in list order (no POINT_DATA / CELL_DATA line).
void write_fields(BufferedFile& out, std::span<const VtkField> fields);

// A single-type mesh with point and cell data; title "Qorvane output".
void write_vtk(const std::string& path, const Mesh& mesh, std::span<const VtkField> point_fields,
               std::span<const VtkField> cell_fields);

// A mixed-type mesh with cell data; title "Qorvane finite-volume output".
void write_vtk_cells(const std::string& path, const MixedMesh& mesh,
                     std::span<const VtkField> cell_fields);

}  // namespace qor_mesh

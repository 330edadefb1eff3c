// Reader of Gmsh MSH 2.2 ASCII text.
//
// All three functions take the complete text of a file (opening and reading it
// is the caller's, see text_file.hpp) and keep no state between calls. The
// first problem ends the reading with a MeshError of kind Parse or
// Unsupported; no partial result is returned. Any byte string is accepted as
// input: malformed or hostile text gives an error, never a crash, and the work
// is linear in the length of the text (counts in the file are not trusted for
// allocation).
//
// Lines are cut at line feeds and trimmed of Unicode white space; blank lines
// are skipped everywhere (counts count non-blank lines). The sections
// $MeshFormat, $Nodes (or $ParametricNodes, whose lines add parametric
// coordinates after the tag and the three coordinates), $Elements and
// $PhysicalNames are read; every other line is skipped. A section may repeat;
// its contents add to what was read before.
// A node whose coordinates are not all finite, or whose number was defined
// before, is refused naming its line ("line 7: node 3 is defined twice").
//
// parse_gmsh_raw   the sections as plain tables.
// parse_gmsh       a single-type Mesh: the cells are the elements of the
//                  highest dimension (2 or 3) and must share one type; nodes
//                  are numbered in order of first use by a cell and unused
//                  nodes are dropped; elements one dimension lower become facet
//                  sets, lower ones node sets, named by their physical group
//                  ($PhysicalNames, else "tag{physical}"); boundary elements on
//                  nodes no cell uses are dropped; orientation is repaired.
// parse_gmsh_mixed a MixedMesh: cells of any types of the highest dimension,
//                  facet sets of elements one dimension lower (types may mix),
//                  no node sets, no orientation repair.
// A caller that accepts both forms tries parse_gmsh first and falls back to
// parse_gmsh_mixed when it fails with Unsupported and a message starting
// "mixed cell types" or "mixed facet types" (is_mixed_type_error).
// The parsers poll qor::poll_interrupt every few thousand lines and cells: a
// computation told to stop leaves a large file with qor::Interrupted.
#pragma once

#include "qor_mesh/cell_type.hpp"
#include "qor_mesh/mesh.hpp"
#include "qor_mesh/mesh_error.hpp"
#include "qor_mesh/mixed_mesh.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qor_mesh {

struct RawElement {
    CellType cell_type = CellType::Point1;
    std::uint64_t physical = 0;  // first tag, 0 without tags
    NodeList nodes;              // node tags in file order
};

struct RawGmsh {
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> names;  // (dim, tag)
    std::map<std::uint64_t, Point> nodes;                                   // by node tag
    std::vector<RawElement> elements;                                       // file order
};

RawGmsh parse_gmsh_raw(std::string_view text);
Mesh parse_gmsh(std::string_view text);
MixedMesh parse_gmsh_mixed(std::string_view text);

// True for the errors of parse_gmsh after which parse_gmsh_mixed may succeed.
bool is_mixed_type_error(const MeshError& error);

}  // namespace qor_mesh

/*
 * Tests the Gmsh reader on small MSH texts written in place. A table of faulty texts pins the kind
 * and exact wording of each error and runs through both the single-type and the mixed reader. The
 * tests after it cover what is accepted: group names, node numbering, white space and line ends,
 * repeated sections and orientation. Most texts come from with_elements(), whose fixed head also
 * fixes the line numbers quoted in the expected messages.
 */
#include "qor_mesh/gmsh_reader.hpp"

#include "qor_linalg/interrupt.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

using namespace qor_mesh;
using Kind = MeshError::Kind;

namespace {

// A small valid 2D file: two triangles on the unit square, boundary lines in
// group (1, 2) named "inlet", and a point in unnamed group (0, 5).
const std::string kNodes4 =
    "$Nodes\n4\n1 0 0 0\n2 1 0 0\n3 1 1 0\n4 0 1 0\n$EndNodes\n";
// An element line holds its tag, its type, the number of tags, the tags and the nodes; the first
// of the tags is the physical group. "2 1 2 2 1 1 2" is thus element 2, a line (type 1) with the
// two tags 2 and 1, on nodes 1 and 2. The text is built from kNodes4, which must stay defined
// above it in this file so that it is initialised first.
const std::string kSquare =
    "$MeshFormat\n2.2 0 8\n$EndMeshFormat\n"
    "$PhysicalNames\n2\n1 2 \"inlet\"\n2 9 \"domain\"\n$EndPhysicalNames\n" +
    kNodes4 +
    "$Elements\n5\n"
    "1 15 2 5 1 1\n"
    "2 1 2 2 1 1 2\n"
    "3 1 2 2 1 2 3\n"
    "4 2 2 9 1 1 2 3\n"
    "5 2 2 9 1 1 3 4\n"
    "$EndElements\n";

std::string with_elements(const std::string& elements, const std::string& nodes = kNodes4) {
    return "$MeshFormat\n2.2 0 8\n$EndMeshFormat\n" + nodes + "$Elements\n" + elements + "$EndElements\n";
}

// One faulty text with the error it must cause. The message is held without the prefix that what()
// puts before it.
struct ErrorCase {
    const char* label;
    std::string text;
    Kind kind;
    std::string message;
};

// GoogleTest prints parameters through this operator, so a failure shows the label instead of the
// raw text.
std::ostream& operator<<(std::ostream& os, const ErrorCase& c) { return os << c.label; }

class ReaderErrors : public ::testing::TestWithParam<ErrorCase> {};

// Each case runs through both readers. An error about mixed types is the exception: there the
// mixed reader has to accept the same text, and the test ends early. In all other cases it must
// fail with the same kind and message.
TEST_P(ReaderErrors, MessageIsExact) {
    const ErrorCase& c = GetParam();
    try {
        parse_gmsh(c.text);
        FAIL() << "no error for " << c.label;
    } catch (const MeshError& e) {
        EXPECT_EQ(e.kind(), c.kind);
        EXPECT_EQ(e.message(), c.message);
        // what() is the prefix for the kind followed by the message, so this ties the two
        // accessors together.
        EXPECT_EQ(std::string(e.what()), std::string(prefix(c.kind)) + c.message);
        // A case such as "mixed_cells" or "mixed_facets" ends here, since for it the second half
        // would wrongly demand an error.
        if (is_mixed_type_error(e)) {
            EXPECT_NO_THROW(parse_gmsh_mixed(c.text));
            return;
        }
    }
    // The mixed reader shares every other check.
    try {
        parse_gmsh_mixed(c.text);
        ADD_FAILURE() << "mixed reader accepted " << c.label;
    } catch (const MeshError& e) {
        EXPECT_EQ(e.kind(), c.kind);
        EXPECT_EQ(e.message(), c.message);
    }
}

const std::string kTwoTris = "2\n1 2 0 1 2 3\n2 2 0 1 3 4\n";

// The line number is fixed, so this fits only the first element of a with_elements() text with the
// default nodes. The argument carries its own single quotes.
std::string no_element_line(const std::string& quoted) {
    return "line 13: " + quoted +
           " is no element line: a tag, a type, a tag count, the tags and the nodes, all whole numbers, were "
           "expected";
}

// The group is passed ready for print, as in "(2, 1)": dimension first, then tag.
std::string one_end_quote(const std::string& line, const std::string& group) {
    return "line " + line + ": the physical name of group " + group +
           " has a double quote at one end only; write the whole name in double quotes on one line";
}

std::string no_name_line(const std::string& quoted) {
    return "line 3: " + quoted +
           " is no physical name line: a dimension, a tag and a name, one space apart, were expected";
}

// The first argument holds the line number and the quoted content together, as in "14: '9 junk'".
// The second joins count and noun, as in "1 elements"; the noun stays plural even for one.
std::string beyond(const std::string& line, const std::string& counted, const std::string& section,
                   const std::string& items) {
    return "line " + line + " follows the " + counted + " that the " + section +
           " section announces; make the count match the " + items + " the section holds";
}

// Expected both for an empty text and for an $Elements section that announces zero elements.
const std::string kNoElements = "the file holds no elements; a mesh needs an $Elements section with at least one";

INSTANTIATE_TEST_SUITE_P(
    Table, ReaderErrors,
    ::testing::Values(
        ErrorCase{"format_missing", "$MeshFormat\n\n  \n", Kind::Parse,
                  "the file ends before the version line of its $MeshFormat section"},
        ErrorCase{"bad_version", "$MeshFormat\nx 0 8\n", Kind::Parse,
                  "line 2: the version of the $MeshFormat section, 'x 0 8', is not a number"},
        ErrorCase{"end_as_version", "$MeshFormat\n$EndMeshFormat\n", Kind::Parse,
                  "line 2: the version of the $MeshFormat section, '$EndMeshFormat', is not a number"},
        ErrorCase{"no_file_type", "$MeshFormat\n2.2\n", Kind::Parse,
                  "line 2: the $MeshFormat line '2.2' gives no file type (0 for text)"},
        ErrorCase{"letter_file_type", "$MeshFormat\n2.2 a 8\n", Kind::Parse,
                  "line 2: the $MeshFormat line '2.2 a 8' gives no file type (0 for text)"},
        ErrorCase{"negative_file_type", "$MeshFormat\n2.2 -0 8\n", Kind::Parse,
                  "line 2: the $MeshFormat line '2.2 -0 8' gives no file type (0 for text)"},
        ErrorCase{"version_41", "$MeshFormat\n4.1 0 8\n", Kind::Unsupported,
                  "MSH version 4.1; export with Gmsh option -format msh22"},
        ErrorCase{"version_4", "$MeshFormat\n4.0 0 8\n", Kind::Unsupported,
                  "MSH version 4; export with Gmsh option -format msh22"},
        ErrorCase{"version_3", "$MeshFormat\n3 0 8\n", Kind::Unsupported,
                  "MSH version 3; export with Gmsh option -format msh22"},
        ErrorCase{"version_small", "$MeshFormat\n1.99 0 8\n", Kind::Unsupported,
                  "MSH version 1.99; export with Gmsh option -format msh22"},
        ErrorCase{"binary_version_first", "$MeshFormat\n4.1 1 8\n", Kind::Unsupported,
                  "MSH version 4.1; export with Gmsh option -format msh22"},
        ErrorCase{"binary", "$MeshFormat\n2.2 1 8\n", Kind::Unsupported, "binary MSH; export as ASCII"},
        ErrorCase{"node_count_missing", "$Nodes\n", Kind::Parse,
                  "the file ends before the $Nodes section gives its number of nodes"},
        ErrorCase{"node_count_bad", "$Nodes\n4 nodes\n", Kind::Parse,
                  "line 2: the number of nodes of the $Nodes section, '4 nodes', is not a whole number"},
        ErrorCase{"node_count_negative", "$Nodes\n-1\n", Kind::Parse,
                  "line 2: the number of nodes of the $Nodes section, '-1', is not a whole number"},
        ErrorCase{"node_truncated", "$Nodes\n3\n1 0 0 0\n2 1 0 0\n", Kind::Parse,
                  "the file ends after 2 of the 3 nodes that its $Nodes section announces"},
        ErrorCase{"node_short", "$Nodes\n1\n 1 0 0\t\n", Kind::Parse,
                  "line 3: '1 0 0' is no node line: a node tag and three coordinates were expected"},
        ErrorCase{"node_letter", "$Nodes\n1\n1 0 0 zero\n", Kind::Parse,
                  "line 3: '1 0 0 zero' is no node line: a node tag and three coordinates were expected"},
        ErrorCase{"node_end_read", "$Nodes\n2\n1 0 0 0\n$EndNodes\n", Kind::Parse,
                  "line 4: the $Nodes section ends after 1 of the 2 nodes it announces"},
        ErrorCase{"node_nan", "$Nodes\n2\n1 0 0 0\n\n2 nan 0 0\n", Kind::Parse,
                  "line 5: node 2 has a coordinate that is not a finite number"},
        ErrorCase{"node_infinite", "$MeshFormat\n2.2 0 8\n$EndMeshFormat\n$Nodes\n1\n1 0 -inf 0\n",
                  Kind::Parse, "line 6: node 1 has a coordinate that is not a finite number"},
        ErrorCase{"node_overflow", "$Nodes\n1\n1 0 0 1e999\n", Kind::Parse,
                  "line 3: node 1 has a coordinate that is not a finite number"},
        ErrorCase{"node_twice", "$Nodes\n3\n1 0 0 0\n2 1 0 0\r\n1 0 1 0\n", Kind::Parse,
                  "line 5: node 1 is defined twice"},
        ErrorCase{"node_twice_across_sections",
                  "$Nodes\n1\n7 0 0 0\n$EndNodes\n$Nodes\n1\n7.0 0 0 0\n", Kind::Parse,
                  "line 7: node 7 is defined twice"},
        ErrorCase{"element_count_missing", kNodes4 + "$Elements\n", Kind::Parse,
                  "the file ends before the $Elements section gives its number of elements"},
        ErrorCase{"element_count_bad", kNodes4 + "$Elements\n1.0\n", Kind::Parse,
                  "line 9: the number of elements of the $Elements section, '1.0', is not a whole number"},
        ErrorCase{"element_truncated", kNodes4 + "$Elements\n3\n1 2 0 1 2 3\n", Kind::Parse,
                  "the file ends after 1 of the 3 elements that its $Elements section announces"},
        ErrorCase{"element_one_short", with_elements("3\n1 2 0 1 2 3\n2 2 0 1 3 4\n"), Kind::Parse,
                  "line 15: the $Elements section ends after 2 of the 3 elements it announces"},
        ErrorCase{"element_tags_missing", with_elements("1\n1 2 1\n"), Kind::Parse,
                  "line 13: element 1 announces 1 tags, more than the line holds"},
        ErrorCase{"element_two_fields", with_elements("1\n1 2\n"), Kind::Parse, no_element_line("'1 2'")},
        ErrorCase{"element_too_few_nodes", with_elements("1\n1 2 2 0 1 1 2\n"), Kind::Parse,
                  "line 13: element 1 has 2 nodes where its type 2 takes 3"},
        ErrorCase{"element_extra_node", with_elements("1\n1 2 2 0 1 1 2 3 4\n"), Kind::Parse,
                  "line 13: element 1 has 4 nodes where its type 2 takes 3"},
        ErrorCase{"element_negative", with_elements("1\n1 2 0 1 -2 3\n"), Kind::Parse,
                  no_element_line("'1 2 0 1 -2 3'")},
        ErrorCase{"element_huge_tag_count",
                  with_elements("1\n1 2 18446744073709551615 1 2 3\n"), Kind::Parse,
                  "line 13: element 1 announces 18446744073709551615 tags, more than the line holds"},
        ErrorCase{"element_overflow", with_elements("1\n1 2 0 1 2 18446744073709551616\n"), Kind::Parse,
                  no_element_line("'1 2 0 1 2 18446744073709551616'")},
        ErrorCase{"type_12", with_elements("1\n1 12 0 1 2 3\n"), Kind::Unsupported,
                  "line 13: Gmsh element type 12, the 27-node hexahedron, cannot be read (supported: 1-11, 15); "
                  "hexahedra are read with 8 nodes only: mesh with hex8, or with tet10 for second order"},
        ErrorCase{"type_17", with_elements("1\n1 17 2 1 1 1 2 3 4\n"), Kind::Unsupported,
                  "line 13: Gmsh element type 17, the 20-node hexahedron, cannot be read (supported: 1-11, 15); "
                  "hexahedra are read with 8 nodes only: mesh with hex8, or with tet10 for second order"},
        ErrorCase{"type_16", with_elements("1\n1 16 0 1 2 3 4 1 2 3 4\n"), Kind::Unsupported,
                  "line 13: Gmsh element type 16, the 8-node quadrilateral, cannot be read (supported: 1-11, 15); "
                  "quadrilaterals are read with 4 or 9 nodes: mesh with quad4 or quad9 (in 3D, with hex8 or "
                  "tet10)"},
        ErrorCase{"type_18", with_elements("1\n1 18 0 1 2 3\n"), Kind::Unsupported,
                  "line 13: Gmsh element type 18, the 15-node prism, cannot be read (supported: 1-11, 15); "
                  "prisms are read with 6 nodes only: mesh with prism6, or with tet10 for second order"},
        ErrorCase{"type_21", with_elements("1\n1 21 0 1 2 3\n"), Kind::Unsupported,
                  "line 13: Gmsh element type 21, the 10-node triangle, cannot be read (supported: 1-11, 15); "
                  "triangles are read with 3 or 6 nodes: mesh with tri3 or tri6 (in 3D, with tet4 or tet10)"},
        ErrorCase{"type_26", with_elements("1\n1 26 0 1 2 3 4\n"), Kind::Unsupported,
                  "line 13: Gmsh element type 26, the 4-node line, cannot be read (supported: 1-11, 15); "
                  "lines are read with 2 or 3 nodes: mesh at element order 1 or 2"},
        ErrorCase{"type_29", with_elements("1\n1 29 0 1 2 3\n"), Kind::Unsupported,
                  "line 13: Gmsh element type 29, the 20-node tetrahedron, cannot be read (supported: 1-11, 15); "
                  "tetrahedra are read with 4 or 10 nodes: mesh with tet4 or tet10"},
        // what Gmsh writes at order 3: quadrilaterals (the faces of hexahedra too), prisms, and
        // incomplete hexahedra
        ErrorCase{"type_36", with_elements("1\n1 36 0 1 2 3\n"), Kind::Unsupported,
                  "line 13: Gmsh element type 36, the 16-node quadrilateral, cannot be read (supported: 1-11, 15); "
                  "quadrilaterals are read with 4 or 9 nodes: mesh with quad4 or quad9 (in 3D, with hex8 or "
                  "tet10)"},
        ErrorCase{"type_90", with_elements("1\n1 90 0 1 2 3\n"), Kind::Unsupported,
                  "line 13: Gmsh element type 90, the 40-node prism, cannot be read (supported: 1-11, 15); "
                  "prisms are read with 6 nodes only: mesh with prism6, or with tet10 for second order"},
        ErrorCase{"type_99", with_elements("1\n1 99 0 1 2 3\n"), Kind::Unsupported,
                  "line 13: Gmsh element type 99, the 32-node hexahedron, cannot be read (supported: 1-11, 15); "
                  "hexahedra are read with 8 nodes only: mesh with hex8, or with tet10 for second order"},
        ErrorCase{"type_118", with_elements("1\n1 118 0 1 2 3\n"), Kind::Unsupported,
                  "line 13: Gmsh element type 118, the 30-node pyramid, cannot be read (supported: 1-11, 15); "
                  "pyramids are read with 5 nodes only: mesh with pyramid5, or with tet10 for second order"},
        ErrorCase{"type_137", with_elements("1\n1 137 0 1 2 3\n"), Kind::Unsupported,
                  "line 13: Gmsh element type 137, the 16-node tetrahedron, cannot be read (supported: 1-11, "
                  "15); tetrahedra are read with 4 or 10 nodes: mesh with tet4 or tet10"},
        ErrorCase{"type_138", with_elements("1\n1 138 0 1 2 3\n"), Kind::Unsupported,
                  "line 13: Gmsh element type 138 cannot be read (supported: 1-11, 15)"},
        ErrorCase{"type_34", with_elements("1\n1 34 0 1 2 3\n"), Kind::Unsupported,
                  "line 13: Gmsh element type 34 cannot be read (supported: 1-11, 15)"},
        ErrorCase{"type_0", with_elements("1\n1 0 0\n"), Kind::Unsupported,
                  "line 13: Gmsh element type 0 cannot be read (supported: 1-11, 15)"},
        ErrorCase{"names_count_missing", "$PhysicalNames\n", Kind::Parse,
                  "the file ends before the $PhysicalNames section gives its number of physical names"},
        ErrorCase{"names_count_bad", "$PhysicalNames\ntwo\n", Kind::Parse,
                  "line 2: the number of physical names of the $PhysicalNames section, 'two', is not a whole "
                  "number"},
        ErrorCase{"names_truncated", "$PhysicalNames\n2\n1 1 \"a\"\n", Kind::Parse,
                  "the file ends after 1 of the 2 physical names that its $PhysicalNames section announces"},
        ErrorCase{"phys_dim", "$PhysicalNames\n1\nx 1 \"a\"\n", Kind::Parse, no_name_line("'x 1 \"a\"'")},
        ErrorCase{"phys_tag_missing", "$PhysicalNames\n1\n2\n", Kind::Parse, no_name_line("'2'")},
        ErrorCase{"phys_tag_two_spaces", "$PhysicalNames\n1\n2  7 \"a\"\n", Kind::Parse,
                  no_name_line("'2  7 \"a\"'")},
        ErrorCase{"phys_tag_bad", "$PhysicalNames\n1\n2 -7 \"a\"\n", Kind::Parse, no_name_line("'2 -7 \"a\"'")},
        ErrorCase{"name_cut_by_line_break", "$PhysicalNames\n1\n2 1 \"le\nft\"\n$EndPhysicalNames\n", Kind::Parse,
                  one_end_quote("3", "(2, 1)")},
        ErrorCase{"name_unterminated_quote", "$PhysicalNames\n1\n2 1 \"left\n", Kind::Parse,
                  one_end_quote("3", "(2, 1)")},
        ErrorCase{"name_only_closing_quote", "$PhysicalNames\n1\n2 1 left\"\n", Kind::Parse,
                  one_end_quote("3", "(2, 1)")},
        ErrorCase{"name_lone_quote", "$PhysicalNames\n1\n2 1 \"\n", Kind::Parse, one_end_quote("3", "(2, 1)")},
        ErrorCase{"name_unquoted_cut_by_line_break", "$PhysicalNames\n1\n2 1 le\nft\n$EndPhysicalNames\n",
                  Kind::Parse,
                  "line 4: 'ft' follows the 1 physical names that the $PhysicalNames section announces; a "
                  "physical name must stay on one line, and the count must match the names"},
        ErrorCase{"name_control_character", "$PhysicalNames\n1\n2 1 \"le\x01" "ft\"\n", Kind::Parse,
                  "line 3: the physical name of group (2, 1) holds the control character U+0001; rename the "
                  "group without it"},
        ErrorCase{"name_tab_inside", "$PhysicalNames\n1\n2 1 \"le\tft\"\n", Kind::Parse,
                  "line 3: the physical name of group (2, 1) holds the control character U+0009; rename the "
                  "group without it"},
        ErrorCase{"name_cut_by_carriage_return", "$PhysicalNames\n1\n0 4 \"le\rft\"\r\n", Kind::Parse,
                  one_end_quote("3", "(0, 4)")},
        ErrorCase{"cr_only_lines_counted", "$Nodes\r2\r1 0 0 0\r\r2 x 0 0\r$EndNodes\r", Kind::Parse,
                  "line 5: '2 x 0 0' is no node line: a node tag and three coordinates were expected"},
        ErrorCase{"no_elements_empty_text", "", Kind::Parse, kNoElements},
        ErrorCase{"no_elements_empty_section", with_elements("0\n"), Kind::Parse, kNoElements},
        ErrorCase{"only_lines", with_elements("2\n1 1 0 1 2\n2 15 0 3\n"), Kind::Unsupported,
                  "mesh has no 2D or 3D elements"},
        ErrorCase{"mixed_cells", with_elements("2\n1 3 0 1 2 3 4\n2 2 0 1 2 3\n"), Kind::Unsupported,
                  "mixed cell types [Tri3, Quad4]; use a single type"},
        ErrorCase{"unknown_node", with_elements("1\n1 2 0 1 2 7\n"), Kind::Parse,
                  "an element uses node 7, which no $Nodes line defines"},
        ErrorCase{"unknown_node_no_nodes", "$Elements\n1\n1 2 0 1 2 3\n$EndElements\n", Kind::Parse,
                  "an element uses node 1, which no $Nodes line defines"},
        ErrorCase{"node_count_huge", "$Nodes\n99999999999999\n1 0 0 0\n$EndNodes\n", Kind::Parse,
                  "line 4: the $Nodes section ends after 1 of the 99999999999999 nodes it announces"},
        ErrorCase{"node_count_beyond_64_bits", "$Nodes\n18446744073709551616\n", Kind::Parse,
                  "line 2: the number of nodes of the $Nodes section, '18446744073709551616', is not a whole "
                  "number"},
        ErrorCase{"element_count_huge", with_elements("4000000000\n1 2 0 1 2 3\n"), Kind::Parse,
                  "line 14: the $Elements section ends after 1 of the 4000000000 elements it announces"},
        ErrorCase{"names_count_huge", "$PhysicalNames\n123456789012\n1 1 a\n$Nodes\n", Kind::Parse,
                  "line 4: the $PhysicalNames section ends after 1 of the 123456789012 physical names it "
                  "announces"},
        ErrorCase{"long_line_shortened", "$Nodes\n1\n1 0 0 " + std::string(100, 'x') + "\n", Kind::Parse,
                  "line 3: '1 0 0 " + std::string(54, 'x') +
                      "...' is no node line: a node tag and three coordinates were expected"},
        // a data line beyond the count was skipped: the element it held was dropped unsaid
        ErrorCase{"element_beyond_count", with_elements("1\n1 2 0 1 2 3\n2 2 0 1 3 4\n"),
                  Kind::Parse, beyond("14: '2 2 0 1 3 4'", "1 elements", "$Elements", "elements")},
        ErrorCase{"element_junk_beyond_count", with_elements("1\n1 2 0 1 2 3\n9 junk\n"), Kind::Parse,
                  beyond("14: '9 junk'", "1 elements", "$Elements", "elements")},
        ErrorCase{"node_beyond_count", "$Nodes\n3\n1 0 0 0\n2 1 0 0\n3 0 1 0\n4 1 1 0\n$EndNodes\n", Kind::Parse,
                  beyond("6: '4 1 1 0'", "3 nodes", "$Nodes", "nodes")},
        ErrorCase{"mixed_facets",
                  with_elements("3\n1 2 0 1 2 3\n2 1 1 4 1 2\n3 8 1 4 2 3 1\n"), Kind::Unsupported,
                  "mixed facet types in one physical group"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(GmshReader, SquareWithNamedAndUnnamedGroups) {
    Mesh m = parse_gmsh(kSquare);
    EXPECT_EQ(m.dim, 2u);
    EXPECT_EQ(m.cell_type, CellType::Tri3);
    ASSERT_EQ(m.nodes.size(), 4u);
    // File tags 1 to 4 become indices 0 to 3.
    EXPECT_EQ(m.cells, (std::vector<NodeList>{{0, 1, 2}, {0, 2, 3}}));
    // Group (2, 9) is named "domain" but holds the cells themselves, so it makes no facet set and
    // "inlet" is the only one.
    ASSERT_EQ(m.facet_sets.size(), 1u);
    const FacetSet& inlet = m.facet_sets.at("inlet");
    EXPECT_EQ(inlet.facet_type, CellType::Line2);
    EXPECT_EQ(inlet.facets, (std::vector<NodeList>{{0, 1}, {1, 2}}));
    // The point's group (0, 5) has no name and is stored under "tag5". A point is no facet of a 2D
    // mesh, so it goes to the node sets.
    EXPECT_EQ(m.node_sets.at("tag5"), (NodeList{0}));
    m.validate();
}

TEST(GmshReader, AFacetGroupAndALowerGroupOfOneNameAreOneSet) {
    // An edge (1, 3) and a point (0, 4) both named "wall": node_set("wall") gave the point
    // alone, and a support on the wall held one node. A point of another name stays apart.
    std::string text = "$PhysicalNames\n3\n1 3 \"wall\"\n0 4 \"wall\"\n0 5 \"tip\"\n$EndPhysicalNames\n" +
                       with_elements("5\n1 15 2 4 1 4\n2 15 2 5 1 3\n3 1 2 3 1 1 2\n4 2 2 9 1 1 2 3\n"
                                     "5 2 2 9 1 1 3 4\n");
    Mesh m = parse_gmsh(text);
    // The facet set holds the edge alone, since a point cannot be a facet here.
    EXPECT_EQ(m.facet_sets.at("wall").facets, (std::vector<NodeList>{{0, 1}}));
    // The node set joins both groups: the edge on file nodes 1 and 2 gives 0 and 1, the point on
    // file node 4 gives 3.
    EXPECT_EQ(m.node_sets.at("wall"), (NodeList{0, 1, 3}));
    EXPECT_EQ(*m.node_set("wall"), (NodeList{0, 1, 3}));
    EXPECT_EQ(m.node_sets.at("tip"), (NodeList{2}));
    m.validate();
}

TEST(GmshReader, NamesAreLookedUpWithTheElementsOwnDimension) {
    // (2, 5) names a surface group, not line group 5.
    std::string text = "$PhysicalNames\n1\n2 5 \"surf\"\n$EndPhysicalNames\n" +
                       with_elements("2\n1 2 2 5 1 1 2 3\n2 1 2 5 1 1 2\n");
    // The line belongs to group (1, 5), for which no name exists, so its set is called "tag5". The
    // triangle's group is the one named "surf", but cells make no set, and the name does not
    // appear at all.
    Mesh m = parse_gmsh(text);
    EXPECT_EQ(m.set_names(), (std::vector<std::string>{"tag5"}));
}

TEST(GmshReader, SameNameMergesGroups) {
    std::string text = "$PhysicalNames\n2\n1 1 \"wall\"\n1 2 \"wall\"\n$EndPhysicalNames\n" +
                       with_elements("3\n1 2 0 1 2 3\n2 1 1 1 1 2\n3 1 1 2 2 3\n");
    Mesh m = parse_gmsh(text);
    // The two line groups keep their separate tags in the file but end in one set, with the facets
    // in file order.
    EXPECT_EQ(m.facet_sets.at("wall").facets, (std::vector<NodeList>{{0, 1}, {1, 2}}));
}

TEST(GmshReader, MixedFacetTypesReadAsMixedMesh) {
    std::string nodes = "$Nodes\n5\n1 0 0 0\n2 1 0 0\n3 0 1 0\n4 0 0 1\n5 1 1 1\n$EndNodes\n";
    // A tetrahedron whose base is a triangle, and a quadrilateral on the same nodes, both group 3.
    std::string text = with_elements("3\n1 4 0 1 2 3 4\n2 2 1 3 1 2 3\n3 3 1 3 1 2 4 3\n", nodes);
    // The facets of one group differ in type, and a FacetSet has a single facet_type, so the
    // single-type reader has to refuse the text.
    try {
        parse_gmsh(text);
        FAIL();
    } catch (const MeshError& e) {
        EXPECT_TRUE(is_mixed_type_error(e));
    }
    MixedMesh mm = parse_gmsh_mixed(text);
    // The mixed mesh stores a type with each facet, so both stay in the set, in file order. The
    // size is asserted first because the next lines index into the list.
    ASSERT_EQ(mm.facet_sets.at("tag3").size(), 2u);
    EXPECT_EQ(mm.facet_sets.at("tag3")[0].type, CellType::Tri3);
    EXPECT_EQ(mm.facet_sets.at("tag3")[1].type, CellType::Quad4);
    // The quadrilateral is no face of the tetrahedron, and the mesh still has to pass validate().
    mm.validate();
}

TEST(GmshReader, TetsAndPrismsListTet4First) {
    std::string nodes =
        "$Nodes\n7\n1 0 0 0\n2 1 0 0\n3 0 1 0\n4 0 0 1\n5 1 0 1\n6 0 1 1\n7 0 0 2\n$EndNodes\n";
    // The prism (type 6) stands before the tetrahedron (type 4) in the file, which lets the test
    // tell file order from the order used in the message.
    std::string text = with_elements("2\n1 6 0 1 2 3 4 5 6\n2 4 0 4 5 6 7\n", nodes);
    try {
        parse_gmsh(text);
        FAIL();
    } catch (const MeshError& e) {
        // The message names Tet4 first although the file starts with the prism, so the list does
        // not follow the order of appearance.
        EXPECT_EQ(e.message(), "mixed cell types [Tet4, Prism6]; use a single type");
        EXPECT_TRUE(is_mixed_type_error(e));
    }
    MixedMesh mm = parse_gmsh_mixed(text);
    // The cells themselves do keep the order of the file, prism first.
    ASSERT_EQ(mm.cells.size(), 2u);
    EXPECT_EQ(mm.cells[0].type, CellType::Prism6);
    EXPECT_EQ(mm.cells[1].type, CellType::Tet4);
    EXPECT_EQ(mm.dim, 3u);
    // The text has only volume elements, hence no facets.
    EXPECT_TRUE(mm.facet_sets.empty());
}

TEST(GmshReader, NodesNumberedByFirstUseAndUnusedDropped) {
    std::string nodes = "$Nodes\n4\n10 0 0 0\n20 1 0 0\n30 0 1 0\n40 5 5 5\n$EndNodes\n";
    // The line on 30-40 touches an unused node: dropped without error.
    std::string text = with_elements("2\n1 2 0 30 10 20\n2 1 1 1 30 40\n", nodes);
    // The triangle names nodes 30, 10 and 20, which become 0, 1 and 2. Taken in this order they
    // already run anticlockwise, so the orientation repair leaves the cell alone and the numbering
    // can be checked directly.
    Mesh m = parse_gmsh(text);
    // Node 40 is used by the line only, not by a cell, and is dropped.
    ASSERT_EQ(m.nodes.size(), 3u);
    EXPECT_EQ(m.nodes[0], (Point{0, 1, 0}));
    EXPECT_EQ(m.nodes[1], (Point{0, 0, 0}));
    EXPECT_EQ(m.nodes[2], (Point{1, 0, 0}));
    EXPECT_EQ(m.cells[0], (NodeList{0, 1, 2}));
    // The line was the only facet of its group, and no empty set is left behind for it.
    EXPECT_TRUE(m.facet_sets.empty());
}

TEST(GmshReader, TagsMayBeReals) {
    std::string nodes = "$Nodes\n4\n3 0 1 0\n2.0 1 0 0\n1 0 0 0\n-4 7 7 7\n$EndNodes\n";
    // The raw result keeps nodes under their file tags, before any renumbering. The tag written as
    // 2.0 counts as 2, and the negative one ends up as 0.
    RawGmsh raw = parse_gmsh_raw(with_elements("1\n1 2 0 1 2 3\n", nodes));
    ASSERT_EQ(raw.nodes.size(), 4u);  // tags 0 (from -4), 1, 2, 3
    EXPECT_EQ(raw.nodes.at(1), (Point{0, 0, 0}));
    EXPECT_EQ(raw.nodes.at(0), (Point{7, 7, 7}));
    Mesh m = parse_gmsh(with_elements("1\n1 2 0 1 2 3\n", nodes));
    // Index 1 belongs to the second node of the triangle, tag 2, so the tag 2.0 was matched by the
    // whole number in the element line.
    EXPECT_EQ(m.nodes[1], (Point{1, 0, 0}));
}

TEST(GmshReader, NoFormatSectionBlankLinesCrLfAndPadding) {
    std::string text =
        "\r\n$Nodes\r\n\r\n3\r\n  1 0 0 0\t\r\n2 1 0 0\r\n\r\n3 0 1 0\r\n$EndNodes\r\n"
        "$Elements\r\n 1 \r\n\t1 2 0 1 2 3 \r\n$EndElements";
    // The text starts with a blank line, pads its lines with spaces and tabs, and ends without a
    // final line break. None of this may change what is read.
    Mesh m = parse_gmsh(text);
    EXPECT_EQ(m.cells.size(), 1u);
    EXPECT_EQ(m.nodes.size(), 3u);
}

// Old Mac editors end lines with a carriage return alone; pieces joined from
// several editors mix the three line ends.
TEST(GmshReader, CarriageReturnsAloneEndLines) {
    const std::string lf = "$MeshFormat\n2.2 0 8\n$EndMeshFormat\n$PhysicalNames\n1\n1 7 \"wall\"\n"
                           "$EndPhysicalNames\n$Nodes\n3\n1 0 0 0\n2 1 0 0\n3 0 1 0\n$EndNodes\n"
                           "$Elements\n2\n1 2 0 1 2 3\n2 1 1 7 1 2\n$EndElements\n";
    std::string cr = lf, mixed;
    std::replace(cr.begin(), cr.end(), '\n', '\r');
    const char* ends[] = {"\r", "\r\n", "\n"};
    std::size_t k = 0;
    // Replaces the line ends by the three kinds in turn. The source has no blank lines, so a lone
    // carriage return is always followed by text and cannot merge with the next line feed into a
    // single line end.
    for (char c : lf) mixed += c == '\n' ? ends[k++ % 3] : std::string(1, c);
    const Mesh want = parse_gmsh(lf);
    // The third variant lacks the last line end, so the closing line runs up to the end of the
    // text.
    for (const std::string& text : {cr, mixed, cr.substr(0, cr.size() - 1)}) {
        Mesh m = parse_gmsh(text);
        EXPECT_EQ(m.nodes, want.nodes);
        EXPECT_EQ(m.cells, want.cells);
        // Asserted before at(), which would throw if the set were absent.
        ASSERT_EQ(m.facet_sets.count("wall"), 1u);
        EXPECT_EQ(m.facet_sets.at("wall").facets, want.facet_sets.at("wall").facets);
    }
}

TEST(GmshReader, UnicodeWhiteSpaceSeparatesAndTrims) {
    // U+00A0 (no-break space) and U+3000 (ideographic space) are white space.
    std::string text = "$Nodes\n3\n1\xC2\xA0" "0 0 0\n2 1 0 0\xE3\x80\x80\n3 0 1 0\n$EndNodes\n"
                       "$Elements\n1\n1 2 0 1 2 3\n$EndElements\n";
    // In the first node line the no-break space (bytes C2 A0) is all that separates the tag from
    // the coordinates, so the line is readable only if it counts as a separator. The ideographic
    // space (E3 80 80) ends the second line and must be trimmed.
    Mesh m = parse_gmsh(text);
    EXPECT_EQ(m.nodes.size(), 3u);
}

TEST(GmshReader, OtherSectionsAndAMissingEndLineAreSkipped) {
    std::string text = "$Comments\n3 lines\n$EndComments\n$Nodes\n3\n1 0 0 0\n2 1 0 0\n3 0 1 0\n"
                       "$Elements\n1\n1 2 0 1 2 3\n$EndElements\n$NodeData\n1\n\"x\"\n$EndNodeData\n";
    // The $Nodes section has no end line: after the three announced nodes the $Elements line opens
    // the next section. The unknown sections before and after, whose content looks partly like
    // data, are passed over.
    EXPECT_EQ(parse_gmsh(text).cells.size(), 1u);
}

// What Gmsh writes with parametric coordinates saved: each node line adds the
// entity it lies on and its parameters after the tag and the three coordinates.
TEST(GmshReader, ParametricNodesReadAsNodes) {
    std::string parametric = kSquare;
    // Swaps the node block of the square for a parametric one with the same tags and coordinates,
    // so both texts have to give equal meshes. The replacement relies on kSquare containing
    // kNodes4 word for word.
    parametric.replace(parametric.find(kNodes4), kNodes4.size(),
                       "$ParametricNodes\n4\n1 0 0 0 0 1\n2 1 0 0 1 1 0.5\n3 1 1 0 0 2\n"
                       "4 0 1 0 2 1 0.25 0.75\n$EndParametricNodes\n");
    Mesh m = parse_gmsh(parametric), plain = parse_gmsh(kSquare);
    EXPECT_EQ(m.nodes, plain.nodes);
    EXPECT_EQ(m.cells, plain.cells);
    EXPECT_EQ(m.facet_sets.at("inlet").facets, plain.facet_sets.at("inlet").facets);
    try {
        parse_gmsh("$ParametricNodes\n2\n1 0 0 0 0 1\n$EndParametricNodes\n");
        FAIL() << "a short section was read";
    } catch (const MeshError& e) {
        // The message names the section as the file does, not as $Nodes.
        EXPECT_EQ(e.message(), "line 4: the $ParametricNodes section ends after 1 of the 2 nodes it announces");
    }
}

TEST(GmshReader, SectionsRepeatAndAdd) {
    std::string text = "$Nodes\n2\n1 0 0 0\n2 1 0 0\n$EndNodes\n$Nodes\n1\n3 0 1 0\n$EndNodes\n"
                       "$Elements\n1\n1 2 0 1 2 3\n$EndElements\n$Elements\n1\n2 2 0 1 2 3\n$EndElements\n";
    // Each count covers its own section only, 2 and 1 nodes here, and the results add up.
    RawGmsh raw = parse_gmsh_raw(text);
    EXPECT_EQ(raw.nodes.size(), 3u);
    // Both elements use the same three nodes, and the raw result keeps them both.
    EXPECT_EQ(raw.elements.size(), 2u);
}

TEST(GmshReader, FormatLineVariants) {
    // These texts have neither nodes nor elements. Only parse_gmsh_raw() takes them; parse_gmsh()
    // would report that the file holds no elements.
    EXPECT_NO_THROW(parse_gmsh_raw("$MeshFormat\n2.2 0 8\n"));
    // The file type may carry a plus sign and the third field may be absent, whereas the table
    // above shows "-0" refused.
    EXPECT_NO_THROW(parse_gmsh_raw("$MeshFormat\n2 +0\n"));
    // Any version from 2 to just below 3 passes, and further fields are ignored; 1.99 and 3 are
    // refused in the table above.
    EXPECT_NO_THROW(parse_gmsh_raw("$MeshFormat\n2.9999 0 4 extra\n"));
}

TEST(GmshReader, PhysicalNameLines) {
    RawGmsh raw = parse_gmsh_raw(
        "$PhysicalNames\n4\n2 7 \"left wall\"\n1 3\n0 1 \"\"quoted\"\"\n2 7 \"replaced\"\n$EndPhysicalNames\n");
    // Four lines give three entries, because (2, 7) occurs twice and the later name replaces the
    // earlier one.
    EXPECT_EQ(raw.names.size(), 3u);
    EXPECT_EQ(raw.names.at({2, 7}), "replaced");
    // A line without a name is accepted and leaves an empty one.
    EXPECT_EQ(raw.names.at({1, 3}), "");
    // The doubled quotes are stripped on both sides, not only the outer pair.
    EXPECT_EQ(raw.names.at({0, 1}), "quoted");
    // A tab separates as well as a space does, and the space around the name is trimmed. Two
    // spaces before the tag are refused, as the case "phys_tag_two_spaces" shows.
    raw = parse_gmsh_raw("$PhysicalNames\n1\n2\t7\t  \"left wall\"  \n");
    EXPECT_EQ(raw.names.at({2, 7}), "left wall");
}

TEST(GmshReader, ElementsWithoutTagsAreTag0AndPointsAreAccepted) {
    // The first element announces 0 tags, so its nodes follow at once. The second is a point (type
    // 15) with the three tags 8, 1 and 1, and its node is 4.
    RawGmsh raw = parse_gmsh_raw(with_elements("2\n1 2 0 1 2 3\n2 15 3 8 1 1 4\n"));
    ASSERT_EQ(raw.elements.size(), 2u);
    EXPECT_EQ(raw.elements[0].physical, 0u);
    EXPECT_EQ(raw.elements[1].cell_type, CellType::Point1);
    EXPECT_EQ(raw.elements[1].physical, 8u);
    // Raw elements still hold the file's node tags; renumbering from 0 happens later, in
    // parse_gmsh().
    EXPECT_EQ(raw.elements[1].nodes, (NodeList{4}));
    Mesh m = parse_gmsh(with_elements("2\n1 2 0 1 2 3\n2 1 0 1 2\n"));
    // A line without tags is not lost: it counts as group 0 and forms the set "tag0".
    EXPECT_EQ(m.facet_sets.count("tag0"), 1u);
}

TEST(GmshReader, ReaderRepairsOrientationMixedReaderDoesNot) {
    // Clockwise triangle 1-3-2.
    std::string text = with_elements("1\n1 2 0 1 3 2\n");
    Mesh m = parse_gmsh(text);
    // In order of use the file nodes 1, 3 and 2 become 0, 1 and 2, and the repair then swaps the
    // last two. Had the repair come before the numbering, the result would read {0, 1, 2}.
    EXPECT_EQ(m.cells[0], (NodeList{0, 2, 1}));
    MixedMesh mm = parse_gmsh_mixed(text);
    // The mixed reader gives the cell as numbered, still clockwise.
    EXPECT_EQ(mm.cells[0].nodes, (NodeList{0, 1, 2}));
}

TEST(GmshReader, LinesAndPointsOf3DMeshBecomeNodeSets) {
    std::string nodes = "$Nodes\n4\n1 0 0 0\n2 1 0 0\n3 0 1 0\n4 0 0 1\n$EndNodes\n";
    Mesh m = parse_gmsh(with_elements("3\n1 4 0 1 2 3 4\n2 1 1 6 4 2\n3 15 1 6 1\n", nodes));
    // The line on nodes 4 and 2 and the point on node 1 are of different dimensions but share the
    // tag 6. Neither group has a name, so both map to "tag6" and join into one sorted list: 0, 1
    // and 3.
    EXPECT_EQ(m.node_sets.at("tag6"), (NodeList{0, 1, 3}));
    // Facets of a 3D mesh are surfaces, so a line makes no facet set.
    EXPECT_TRUE(m.facet_sets.empty());
    MixedMesh mm = parse_gmsh_mixed(with_elements("3\n1 4 0 1 2 3 4\n2 1 1 6 4 2\n3 15 1 6 1\n", nodes));
    // The mixed reader leaves out lines and points of a 3D mesh without an error.
    EXPECT_TRUE(mm.facet_sets.empty());
}

}  // namespace

// A computation told to stop leaves both parsers and the orientation repair; on a thread
// whose computation goes on they read the file.
TEST(GmshReader, ParsersEndAtAStopRequest) {
    // Read before the stop is requested, so that fix_orientation() has a finished mesh to work on.
    Mesh whole = parse_gmsh(kSquare);
    {
        qor::InterruptScope armed;
        // The request is set before the calls start, so each one has to notice it even on an input
        // as small as this.
        qor::stop_request()->store(true);
        EXPECT_THROW(parse_gmsh(kSquare), qor::Interrupted);
        EXPECT_THROW(parse_gmsh_mixed(kSquare), qor::Interrupted);
        EXPECT_THROW(whole.fix_orientation(), qor::Interrupted);
    }
    // A new scope starts without a stop request, although the one before it on the same thread was
    // stopped.
    qor::InterruptScope armed;
    EXPECT_EQ(parse_gmsh(kSquare).cells.size(), 2u);
    EXPECT_EQ(parse_gmsh_mixed(kSquare).cells.size(), 2u);
}

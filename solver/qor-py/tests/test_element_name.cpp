/*
 * Checks cell_type, which turns an element name into a CellType, with one table of names that
 * parse and one of names that do not. A refusal arrives as the C++ exception ValueErr, so the
 * tests catch it directly and fetch nothing from the interpreter.
 */
#include "element_name.hpp"

#include <gtest/gtest.h>
#include "errors.hpp"

using qor_mesh::CellType;

namespace {

struct NameCase {
    const char* name;
    CellType type;
};
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class ElementName : public ::testing::TestWithParam<NameCase> {};

TEST_P(ElementName, ParsesAsciiCaseInsensitively) { EXPECT_EQ(_core::cell_type(GetParam().name), GetParam().type); }

// The lower-case names cover one element type each; the mixed-case ones at the end repeat some of
// those types to check that case is ignored.
INSTANTIATE_TEST_SUITE_P(
    Cases, ElementName,
    ::testing::Values(NameCase{"point1", CellType::Point1}, NameCase{"line2", CellType::Line2},
                      NameCase{"line3", CellType::Line3}, NameCase{"tri3", CellType::Tri3},
                      NameCase{"tri6", CellType::Tri6}, NameCase{"quad4", CellType::Quad4},
                      NameCase{"quad9", CellType::Quad9}, NameCase{"tet4", CellType::Tet4},
                      NameCase{"tet10", CellType::Tet10}, NameCase{"hex8", CellType::Hex8},
                      NameCase{"prism6", CellType::Prism6}, NameCase{"pyramid5", CellType::Pyramid5},
                      NameCase{"HEX8", CellType::Hex8}, NameCase{"Quad4", CellType::Quad4},
                      NameCase{"PyRaMiD5", CellType::Pyramid5}));

// The second string is the name as the message must quote it, that is, after lowering.
struct BadCase {
    const char* name;
    const char* shown;
};
void PrintTo(const BadCase& c, std::ostream* os) { *os << '"' << c.name << '"'; }

class UnknownElement : public ::testing::TestWithParam<BadCase> {};

TEST_P(UnknownElement, NamesTheLoweredText) {
    try {
        _core::cell_type(GetParam().name);
        // Reached only if the call above did not throw.
        FAIL() << "accepted";
    } catch (const _core::ValueErr& e) {
        // The whole message is compared, so the list of names and its order are fixed here too.
        EXPECT_EQ(std::string(e.what()), std::string("unknown element '") + GetParam().shown +
                                             "' (tri3, tri6, quad4, quad9, tet4, tet10, hex8, prism6, pyramid5, "
                                             "line2, line3)");
    }
}

// Blanks are not trimmed: "QUAD4 " is refused and quoted as "quad4 ". In the last case H and X are
// lowered, while the two bytes of the accented capital stay as they are.
INSTANTIATE_TEST_SUITE_P(Cases, UnknownElement,
                         ::testing::Values(BadCase{"brick", "brick"}, BadCase{"Brick", "brick"}, BadCase{"", ""},
                                           BadCase{" quad4", " quad4"}, BadCase{"quad 4", "quad 4"},
                                           BadCase{"QUAD4 ", "quad4 "},
                                           // Only ASCII capitals are lowered.
                                           BadCase{"H\xc3\x89X8", "h\xc3\x89x8"}));

}  // namespace

/*
 * Turns MSH text into mesh objects in two stages. First, parse_gmsh_raw moves one Lines cursor
 * through the text and hands each known section to its reader, which checks the lines and fills
 * the shared RawGmsh tables. Then parse_gmsh or parse_gmsh_mixed picks the cell dimension and
 * walks the element table twice: the first pass numbers nodes through NodeNumbering as cells use
 * them, the second turns lower-dimensional elements into named sets. The second pass only looks
 * numbers up, so it must follow the complete first pass. Problems surface as MeshError with the
 * line number where one is known.
 */
#include "qor_mesh/gmsh_reader.hpp"

#include "qor_linalg/format.hpp"
#include "qor_linalg/interrupt.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

namespace qor_mesh {

namespace {

// Lines, cells or facets handled between two polls for a stop (qor::poll_interrupt).
constexpr std::uint64_t kPollEvery = 4096;

// Byte length of the white-space character at s[i], 0 when s[i] starts none.
std::size_t space_len(std::string_view s, std::size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Bytes 0x09 to 0x0D are tab, line feed, vertical tab, form feed and carriage return.
    if (c < 0x80) return (c == ' ' || (c >= 0x09 && c <= 0x0D)) ? 1 : 0;
    // The sequence length follows from the lead byte: 0xE3 has the top bits 1110, so it gives 3. A
    // continuation byte (0x80 to 0xBF) matches no pattern and gives 0, so callers may step byte by
    // byte through a character without finding a space inside it.
    std::size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    // A sequence cut off by the end of the text counts as no space; without the length test substr
    // would hand over a shorter piece.
    if (len == 0 || i + len > s.size()) return 0;
    return qor::trim_unicode(s.substr(i, len)).empty() ? len : 0;
}

// Next field of `rest` between runs of white space; advances `rest` past it.
std::optional<std::string_view> next_field(std::string_view& rest) {
    std::size_t i = 0;
    while (i < rest.size()) {
        std::size_t n = space_len(rest, i);
        if (n == 0) break;
        i += n;
    }
    // Only white space was left. Emptying the rest makes a further call end here again.
    if (i == rest.size()) {
        rest = {};
        return std::nullopt;
    }
    std::size_t start = i;
    while (i < rest.size() && space_len(rest, i) == 0) ++i;
    std::string_view field = rest.substr(start, i - start);
    // The white space after the field stays in the rest; the next call skips it.
    rest.remove_prefix(i);
    return field;
}

// Cuts `rest` at its first white-space character: the text before it, and
// `rest` becomes the text after it (nothing when there is no such character).
std::string_view cut_at_space(std::optional<std::string_view>& rest) {
    // The caller must pass a rest that holds a value; it is dereferenced without a test.
    std::string_view s = *rest;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (std::size_t n = space_len(s, i)) {
            // Only one white-space character is consumed, unlike next_field, which skips runs:
            // after a double space the next cut returns an empty text. What follows keeps its own
            // spaces, which a physical name may contain.
            rest = s.substr(i + n);
            return s.substr(0, i);
        }
    }
    // An absent rest tells the caller that no separator was found, which differs from an empty
    // text after a separator.
    rest.reset();
    return s;
}

// Non-blank lines, cut at line feeds and lone carriage returns and trimmed of white space; number() is
// the 1-based line number of the line next() returned last.
class Lines {
public:
    explicit Lines(std::string_view text) : text_(text) {}

    std::optional<std::string_view> next() {
        // Blank lines are passed over but still raise number_, so messages give the line an editor
        // shows. A returned line is never empty, which lets callers read front() without a test.
        while (pos_ < text_.size()) {
            const char* start = text_.data() + pos_;
            const void* nl = std::memchr(start, '\n', text_.size() - pos_);
            std::size_t len = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start)
                                 : text_.size() - pos_;
            // a carriage return not followed by a line feed ends a line too (files of
            // old Mac editors, or pieces joined from such files)
            if (const void* cr = std::memchr(start, '\r', len)) {
                std::size_t at = static_cast<std::size_t>(static_cast<const char*>(cr) - start);
                // In "a\r\n" the carriage return is the last byte before the line feed, so no cut
                // is made and trimming drops it. In "a\rb\n" it sits at 1 of 3 bytes, so the line
                // becomes "a" and "b" follows as the next one.
                if (at + 1 < len || !nl) {
                    len = at;
                    // Marks the carriage return as the terminator, so that the step below skips
                    // one byte for it even when no line feed follows.
                    nl = cr;
                }
            }
            std::string_view line = text_.substr(pos_, len);
            pos_ += len + (nl ? 1 : 0);
            ++number_;
            line = qor::trim_unicode(line);
            if (!line.empty()) return line;
        }
        return std::nullopt;
    }

    std::uint64_t number() const { return number_; }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
    std::uint64_t number_ = 0;
};

// Maps the type number of an element line to a cell type. Nothing comes back for a number that is
// not read, which read_elements turns into the refusal worded by unsupported_type.
std::optional<CellType> gmsh_type(std::uint64_t t) {
    switch (t) {
        case 1: return CellType::Line2;
        case 2: return CellType::Tri3;
        case 3: return CellType::Quad4;
        case 4: return CellType::Tet4;
        case 5: return CellType::Hex8;
        case 6: return CellType::Prism6;
        case 7: return CellType::Pyramid5;
        case 8: return CellType::Line3;
        case 9: return CellType::Tri6;
        case 10: return CellType::Quad9;
        case 11: return CellType::Tet10;
        case 15: return CellType::Point1;
        default: return std::nullopt;
    }
}

// The refusal of Gmsh element type t: for the cells Gmsh makes at other orders (every line,
// triangle, quadrilateral, tetrahedron, hexahedron, prism and pyramid of its table, complete
// and incomplete, up to its highest order), their shape and node count, and which cells of
// that shape are read instead.
std::string unsupported_type(std::uint64_t t) {
    struct Shape {
        const char* name;
        const char* instead;
    };
    // The shapes are static because the constexpr table below stores their addresses, which are
    // constant expressions only for objects of static storage.
    static constexpr Shape kHex{"hexahedron", "hexahedra are read with 8 nodes only: mesh with hex8, or with tet10 "
                                              "for second order"};
    static constexpr Shape kPrism{"prism", "prisms are read with 6 nodes only: mesh with prism6, or with tet10 for "
                                           "second order"};
    static constexpr Shape kPyramid{"pyramid", "pyramids are read with 5 nodes only: mesh with pyramid5, or with "
                                               "tet10 for second order"};
    static constexpr Shape kQuad{"quadrilateral", "quadrilaterals are read with 4 or 9 nodes: mesh with quad4 or "
                                                  "quad9 (in 3D, with hex8 or tet10)"};
    static constexpr Shape kTri{"triangle", "triangles are read with 3 or 6 nodes: mesh with tri3 or tri6 (in 3D, "
                                            "with tet4 or tet10)"};
    static constexpr Shape kLine{"line", "lines are read with 2 or 3 nodes: mesh at element order 1 or 2"};
    static constexpr Shape kTet{"tetrahedron", "tetrahedra are read with 4 or 10 nodes: mesh with tet4 or tet10"};
    struct Other {
        std::uint64_t type;
        int nodes;
        const Shape* shape;
    };
    // by type number
    static constexpr Other kOthers[] = {
        {12, 27, &kHex}, {13, 18, &kPrism}, {14, 14, &kPyramid}, {16, 8, &kQuad}, {17, 20, &kHex},
        {18, 15, &kPrism}, {19, 13, &kPyramid}, {20, 9, &kTri}, {21, 10, &kTri}, {22, 12, &kTri}, {23, 15, &kTri},
        {24, 15, &kTri}, {25, 21, &kTri}, {26, 4, &kLine}, {27, 5, &kLine}, {28, 6, &kLine}, {29, 20, &kTet},
        {30, 35, &kTet}, {31, 56, &kTet}, {32, 22, &kTet}, {33, 28, &kTet}, {36, 16, &kQuad}, {37, 25, &kQuad},
        {38, 36, &kQuad}, {39, 12, &kQuad}, {40, 16, &kQuad}, {41, 20, &kQuad}, {42, 28, &kTri}, {43, 36, &kTri},
        {44, 45, &kTri}, {45, 55, &kTri}, {46, 66, &kTri}, {47, 49, &kQuad}, {48, 64, &kQuad}, {49, 81, &kQuad},
        {50, 100, &kQuad}, {51, 121, &kQuad}, {52, 18, &kTri}, {53, 21, &kTri}, {54, 24, &kTri}, {55, 27, &kTri},
        {56, 30, &kTri}, {57, 24, &kQuad}, {58, 28, &kQuad}, {59, 32, &kQuad}, {60, 36, &kQuad}, {61, 40, &kQuad},
        {62, 7, &kLine}, {63, 8, &kLine}, {64, 9, &kLine}, {65, 10, &kLine}, {66, 11, &kLine}, {71, 84, &kTet},
        {72, 120, &kTet}, {73, 165, &kTet}, {74, 220, &kTet}, {75, 286, &kTet}, {79, 34, &kTet}, {80, 40, &kTet},
        {81, 46, &kTet}, {82, 52, &kTet}, {83, 58, &kTet}, {90, 40, &kPrism}, {91, 75, &kPrism}, {92, 64, &kHex},
        {93, 125, &kHex}, {94, 216, &kHex}, {95, 343, &kHex}, {96, 512, &kHex}, {97, 729, &kHex}, {98, 1000, &kHex},
        {99, 32, &kHex}, {100, 44, &kHex}, {101, 56, &kHex}, {102, 68, &kHex}, {103, 80, &kHex}, {104, 92, &kHex},
        {105, 104, &kHex}, {106, 126, &kPrism}, {107, 196, &kPrism}, {108, 288, &kPrism}, {109, 405, &kPrism},
        {110, 550, &kPrism}, {111, 24, &kPrism}, {112, 33, &kPrism}, {113, 42, &kPrism}, {114, 51, &kPrism},
        {115, 60, &kPrism}, {116, 69, &kPrism}, {117, 78, &kPrism}, {118, 30, &kPyramid}, {119, 55, &kPyramid},
        {120, 91, &kPyramid}, {121, 140, &kPyramid}, {122, 204, &kPyramid}, {123, 285, &kPyramid},
        {124, 385, &kPyramid}, {125, 21, &kPyramid}, {126, 29, &kPyramid}, {127, 37, &kPyramid},
        {128, 45, &kPyramid}, {129, 53, &kPyramid}, {130, 61, &kPyramid}, {131, 69, &kPyramid}, {137, 16, &kTet},
    };
    const std::string said = "Gmsh element type " + std::to_string(t);
    // A linear search is enough, since the first refusal ends the reading. Type 17, for instance,
    // is reported as "the 20-node hexahedron" with the advice for hexahedra; a number outside the
    // table gets the plain sentence below.
    for (const Other& o : kOthers)
        if (o.type == t)
            return said + ", the " + std::to_string(o.nodes) + "-node " + o.shape->name +
                   ", cannot be read (supported: 1-11, 15); " + o.shape->instead;
    return said + " cannot be read (supported: 1-11, 15)";
}

// A line of the file quoted in a message, shortened when long.
std::string quoted(std::string_view line) {
    constexpr std::size_t kLongest = 60;
    if (line.size() <= kLongest) return "'" + std::string(line) + "'";
    // The byte at n is the first one left out. While it is a continuation byte the cut moves back:
    // with a three-byte character at bytes 59 to 61, n goes from 60 to 59 and the whole character
    // is dropped. The index is valid because the line is longer than 60 bytes here.
    std::size_t n = kLongest;
    while (n > 0 && (static_cast<unsigned char>(line[n]) & 0xC0) == 0x80) --n;  // whole UTF-8 characters
    return "'" + std::string(line.substr(0, n)) + "...'";
}

// A control character as "U+00XX".
std::string control_name(unsigned char c) {
    constexpr char kHex[] = "0123456789ABCDEF";
    // Each half of the byte picks one digit: 0x1B gives "U+001B".
    return std::string("U+00") + kHex[c >> 4] + kHex[c & 0xF];
}

// Names the line returned last, so it has to be called before the cursor moves on.
std::string at_line(const Lines& lines) { return "line " + std::to_string(lines.number()) + ": "; }

// The count line of a section, an unsigned integer.
std::uint64_t read_count(Lines& lines, const char* section, const char* items) {
    auto line = lines.next();
    if (!line)
        throw MeshError::parse(std::string("the file ends before the ") + section + " section gives its number of " +
                               items);
    auto n = qor::parse_u64(*line);
    if (!n)
        throw MeshError::parse(at_line(lines) + "the number of " + items + " of the " + section + " section, " +
                               quoted(*line) + ", is not a whole number");
    // The value is returned as the file gives it, however large. Callers must not reserve memory
    // from it; their loops stop through check_counted when the lines run out first.
    return *n;
}

// Fails when `line`, the next of the `count` lines a section announces, is
// missing or starts another section; `done` lines were read before it.
void check_counted(const Lines& lines, std::optional<std::string_view> line, const char* section, const char* items,
                   std::uint64_t done, std::uint64_t count) {
    // A line starting with '$' is taken as the end of the section or the start of another. With a
    // count of 5 and "$EndNodes" after three lines, the message says "3 of the 5 nodes".
    if (line && line->front() != '$') return;
    const std::string read = std::to_string(done) + " of the " + std::to_string(count) + " " + items;
    if (!line)
        throw MeshError::parse("the file ends after " + read + " that its " + section + " section announces");
    throw MeshError::parse(at_line(lines) + "the " + section + " section ends after " + read + " it announces");
}

// Fails when a line of data follows the `count` lines a section announces: the
// count leaves it out, and the entity it holds would be dropped without a word.
void check_section_end(const Lines& lines, const char* section, const char* items, std::uint64_t count) {
    // Looks ahead on a copy, so the caller's cursor stays put and the main loop still meets the
    // next section line. The end of the text is accepted here too, so a closing "$End" line is not
    // required.
    Lines after = lines;
    auto line = after.next();
    if (line && line->front() != '$')
        throw MeshError::parse(at_line(after) + quoted(*line) + " follows the " + std::to_string(count) + " " +
                               items + " that the " + section + " section announces; make the count match the " +
                               items + " the section holds");
}

// Checks the version and file type and stores nothing. A line that cannot be parsed is a Parse
// error; a readable one with another version or a binary file type is Unsupported.
void read_format(Lines& lines) {
    auto line = lines.next();
    if (!line) throw MeshError::parse("the file ends before the version line of its $MeshFormat section");
    std::string_view rest = *line;
    auto f0 = next_field(rest);
    std::optional<double> version = f0 ? qor::parse_f64(*f0) : std::nullopt;
    if (!version)
        throw MeshError::parse(at_line(lines) + "the version of the $MeshFormat section, " + quoted(*line) +
                               ", is not a number");
    auto f1 = next_field(rest);
    std::optional<std::uint64_t> file_type = f1 ? qor::parse_u64(*f1) : std::nullopt;
    if (!file_type)
        throw MeshError::parse(at_line(lines) + "the $MeshFormat line " + quoted(*line) +
                               " gives no file type (0 for text)");
    // The range test is negated as a whole so that a NaN version, for which both comparisons are
    // false, is refused as well. Version 2.2 passes and 4.1 is refused.
    if (!(*version >= 2.0 && *version < 3.0))
        throw MeshError::unsupported("MSH version " + qor::fmt_shortest(*version) +
                                     "; export with Gmsh option -format msh22");
    if (*file_type != 0) throw MeshError::unsupported("binary MSH; export as ASCII");
}

// `section` is $Nodes or $ParametricNodes (what Gmsh writes with parametric
// coordinates saved): both lines start with the tag and the three coordinates.
void read_nodes(Lines& lines, RawGmsh& raw, const char* section) {
    std::uint64_t count = read_count(lines, section, "nodes");
    double v[4];
    for (std::uint64_t k = 0; k < count; ++k) {
        // The test holds for k = 0 too, so each section announcing at least one node polls at
        // least once.
        if (k % kPollEvery == 0) qor::poll_interrupt();
        auto line = lines.next();
        check_counted(lines, line, section, "nodes", k, count);
        // The lambda dereferences the line, so it may run only after check_counted has ruled out a
        // missing one.
        const auto bad = [&] {
            return MeshError::parse(at_line(lines) + quoted(*line) +
                                    " is no node line: a node tag and three coordinates were expected");
        };
        std::string_view rest = *line;
        std::size_t n = 0;
        while (auto field = next_field(rest)) {
            auto x = qor::parse_f64(*field);
            if (!x) throw bad();
            // Fields after the fourth are the parametric coordinates. They must be numbers, but
            // their values are dropped; n keeps counting and the bound protects the array.
            if (n < 4) v[n] = *x;
            ++n;
        }
        if (n < 4) throw bad();
        const std::uint64_t tag = qor::saturating_u64(v[0]);
        const std::string where = "line " + std::to_string(lines.number()) + ": node " + std::to_string(tag);
        // This check comes before the insertion, so infinite or NaN coordinates never reach the
        // node table, and later geometry need not expect them from here.
        if (!std::isfinite(v[1]) || !std::isfinite(v[2]) || !std::isfinite(v[3]))
            throw MeshError::parse(where + " has a coordinate that is not a finite number");
        // Tags usually ascend: the hint makes such inserts constant time.
        const std::size_t before = raw.nodes.size();
        raw.nodes.emplace_hint(raw.nodes.end(), tag, Point{v[1], v[2], v[3]});
        // emplace_hint returns only an iterator and keeps an existing entry, so an unchanged size
        // is what reveals a repeated tag. The table is shared by all node sections, so a repeat
        // across two sections is caught too.
        if (raw.nodes.size() == before) throw MeshError::parse(where + " is defined twice");
    }
    check_section_end(lines, section, "nodes", count);
}

// Appends one RawElement per line. Node tags are stored unresolved, so $Elements may stand before
// $Nodes; whether the nodes exist is checked only when a mesh is built.
void read_elements(Lines& lines, RawGmsh& raw) {
    std::uint64_t count = read_count(lines, "$Elements", "elements");
    // Holds the numbers of one line and is reused to avoid an allocation per element. In "5 2 2 7
    // 1 10 11 12" the fields are tag 5, type 2 (Tri3), two tags (7 and 1) and the nodes 10, 11 and
    // 12.
    std::vector<std::uint64_t> f;
    for (std::uint64_t k = 0; k < count; ++k) {
        if (k % kPollEvery == 0) qor::poll_interrupt();
        auto line = lines.next();
        check_counted(lines, line, "$Elements", "elements", k, count);
        const auto bad = [&] {
            return MeshError::parse(at_line(lines) + quoted(*line) +
                                    " is no element line: a tag, a type, a tag count, the tags and the nodes, "
                                    "all whole numbers, were expected");
        };
        std::string_view rest = *line;
        f.clear();
        while (auto field = next_field(rest)) {
            auto x = qor::parse_u64(*field);
            if (!x) throw bad();
            f.push_back(*x);
        }
        // The tag, type and tag count are indexed below and 3 is subtracted from the size, so a
        // shorter line must stop here.
        if (f.size() < 3) throw bad();
        auto type = gmsh_type(f[1]);
        if (!type)
            throw MeshError::unsupported(at_line(lines) + unsupported_type(f[1]));
        std::uint64_t n_tags = f[2];
        std::size_t after = f.size() - 3;
        // Must precede the subtraction below, which is unsigned and would wrap for a tag count
        // larger than the rest of the line. It also keeps the start offset of the nodes inside the
        // vector.
        if (n_tags > after)
            throw MeshError::parse(at_line(lines) + "element " + std::to_string(f[0]) + " announces " +
                                   std::to_string(n_tags) + " tags, more than the line holds");
        if (after - n_tags != nodes_per_cell(*type))
            throw MeshError::parse(at_line(lines) + "element " + std::to_string(f[0]) + " has " +
                                   std::to_string(after - n_tags) + " nodes where its type " +
                                   std::to_string(f[1]) + " takes " + std::to_string(nodes_per_cell(*type)));
        RawElement e;
        e.cell_type = *type;
        // Without tags the field at 3 would already be a node, so the group becomes 0.
        e.physical = n_tags >= 1 ? f[3] : 0;
        e.nodes.assign(f.begin() + static_cast<std::ptrdiff_t>(3 + n_tags), f.end());
        raw.elements.push_back(std::move(e));
    }
    check_section_end(lines, "$Elements", "elements", count);
}

// Reads lines such as: 2 7 "inlet wall". They are cut one separator at a time instead of by
// next_field, because the name is everything after the second separator, inner spaces included.
void read_names(Lines& lines, RawGmsh& raw) {
    std::uint64_t count = read_count(lines, "$PhysicalNames", "physical names");
    for (std::uint64_t k = 0; k < count; ++k) {
        auto line = lines.next();
        check_counted(lines, line, "$PhysicalNames", "physical names", k, count);
        const auto bad = [&] {
            return MeshError::parse(at_line(lines) + quoted(*line) +
                                    " is no physical name line: a dimension, a tag and a name, one space apart, "
                                    "were expected");
        };
        std::optional<std::string_view> rest = *line;
        std::string_view dim_text = cut_at_space(rest);
        auto dim = qor::parse_u64(dim_text);
        // An absent rest means that the line ends after the dimension; the next cut would
        // dereference it.
        if (!dim || !rest) throw bad();
        std::string_view tag_text = cut_at_space(rest);
        auto tag = qor::parse_u64(tag_text);
        if (!tag) throw bad();
        // A line that ends after the tag is accepted and gives the group an empty name.
        std::string_view name_text = rest ? qor::trim_unicode(*rest) : std::string_view{};
        // A quoted name opens and closes its quotes on its own line; one cut by a
        // line break would otherwise be read short.
        const bool opens = !name_text.empty() && name_text.front() == '"';
        // The size test keeps a lone quote from counting as both opening and closing; it then
        // fails the comparison below.
        const bool closes = name_text.size() >= 2 && name_text.back() == '"';
        if (opens != closes)
            throw MeshError::parse(at_line(lines) + "the physical name of group (" + std::to_string(*dim) + ", " +
                                   std::to_string(*tag) +
                                   ") has a double quote at one end only; write the whole name in double "
                                   "quotes on one line");
        while (!name_text.empty() && name_text.front() == '"') name_text.remove_prefix(1);
        while (!name_text.empty() && name_text.back() == '"') name_text.remove_suffix(1);
        // Bytes from 0x80 up pass, so UTF-8 names are kept. A tab inside the name is refused as
        // U+0009, while white space around the whole text has already been trimmed.
        for (char c : name_text) {
            const auto u = static_cast<unsigned char>(c);
            if (u < 0x20 || u == 0x7F)
                throw MeshError::parse(at_line(lines) + "the physical name of group (" + std::to_string(*dim) +
                                       ", " + std::to_string(*tag) + ") holds the control character " +
                                       control_name(u) + "; rename the group without it");
        }
        // A later line for the same dimension and tag replaces the earlier name, whereas a
        // repeated node is an error.
        raw.names.insert_or_assign({*dim, *tag}, std::string(name_text));
    }
    // The counted names end the section: a further line there is the rest of a
    // name cut by a line break (or a name the count leaves out).
    Lines after = lines;
    auto line = after.next();
    if (line && line->front() != '$')
        throw MeshError::parse(at_line(after) + quoted(*line) + " follows the " + std::to_string(count) +
                               " physical names that the $PhysicalNames section announces; a physical name "
                               "must stay on one line, and the count must match the names");
}

// Node tags resolved to positions in the sorted tag list, and positions to
// mesh indices in order of first use by a cell.
class NodeNumbering {
public:
    // Marks an unknown tag as well as a node without a mesh index. Real indices count stored
    // points, so they cannot reach this value.
    static constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

    // Keeps pointers to the points inside the map, so the map must outlive this object and keep
    // its entries. The loop binds by reference for the same reason: the address of a loop copy
    // would dangle.
    explicit NodeNumbering(const std::map<std::uint64_t, Point>& nodes) {
        tags_.reserve(nodes.size());
        coords_.reserve(nodes.size());
        for (const auto& [tag, p] : nodes) {
            tags_.push_back(tag);
            coords_.push_back(&p);
        }
        index_.assign(tags_.size(), kNone);
        // The map yields distinct ascending tags, so they have no gaps exactly when last minus
        // first equals the size less one. Tags 5, 6, 7 give 2 == 2; tags 5, 7, 8 give 3 against 2.
        // The emptiness test comes first because front() and back() need an element.
        dense_ = !tags_.empty() && tags_.back() - tags_.front() == tags_.size() - 1;
    }

    std::uint64_t position(std::uint64_t tag) const {
        if (tags_.empty()) return kNone;
        if (dense_) {
            // Both bounds are tested before subtracting, since the difference is unsigned and the
            // result is used as an index.
            if (tag < tags_.front() || tag > tags_.back()) return kNone;
            return tag - tags_.front();
        }
        auto it = std::lower_bound(tags_.begin(), tags_.end(), tag);
        if (it == tags_.end() || *it != tag) return kNone;
        return static_cast<std::uint64_t>(it - tags_.begin());
    }

    // Index of a tag used by a cell, numbering it on first use.
    std::uint64_t use(std::uint64_t tag, std::vector<Point>& out) {
        std::uint64_t pos = position(tag);
        if (pos == kNone)
            throw MeshError::parse("an element uses node " + std::to_string(tag) + ", which no $Nodes line defines");
        std::uint64_t& idx = index_[pos];
        if (idx == kNone) {
            // The index is the size before the point is appended, so it names the slot the point
            // is about to take. If the first cell uses tags 10, 12 and 11, they become 0, 1 and 2.
            idx = out.size();
            out.push_back(*coords_[pos]);
        }
        return idx;
    }

    // Index of a tag already used by a cell, kNone otherwise.
    std::uint64_t index(std::uint64_t tag) const {
        // Does not number anything, so asking about a boundary node never adds an unused point to
        // the mesh.
        std::uint64_t pos = position(tag);
        return pos == kNone ? kNone : index_[pos];
    }

private:
    std::vector<std::uint64_t> tags_;
    std::vector<const Point*> coords_;
    std::vector<std::uint64_t> index_;
    bool dense_ = false;
};

// The highest dimension present decides what counts as a cell: triangles are cells in a file
// without solids, but facets once a tetrahedron appears. A successful return guarantees at least
// one element of that dimension.
unsigned mesh_dimension(const RawGmsh& raw) {
    if (raw.elements.empty())
        throw MeshError::parse("the file holds no elements; a mesh needs an $Elements section with at least one");
    unsigned dim = 0;
    for (const RawElement& e : raw.elements) dim = std::max(dim, cell_dim(e.cell_type));
    if (dim < 2) throw MeshError::unsupported("mesh has no 2D or 3D elements");
    return dim;
}

// Mesh indices of a lower-dimensional element, or false when a node has none.
bool boundary_indices(const RawElement& e, const NodeNumbering& numbering, NodeList& out) {
    // The caller's buffer is resized and overwritten at each call. After a false return it is only
    // partly filled and must not be used.
    out.resize(e.nodes.size());
    for (std::size_t k = 0; k < e.nodes.size(); ++k) {
        out[k] = numbering.index(e.nodes[k]);
        if (out[k] == NodeNumbering::kNone) return false;
    }
    return true;
}

// The dimension is part of the key, so group 7 of lines and group 7 of triangles can have
// different names. The fallback ignores it: both would be "tag7", and elements without tags give
// "tag0" unless a name is listed for 0.
std::string set_name(const RawGmsh& raw, const RawElement& e) {
    auto it = raw.names.find({cell_dim(e.cell_type), e.physical});
    if (it != raw.names.end()) return it->second;
    return "tag" + std::to_string(e.physical);
}

NodeList cell_indices(const RawElement& e, NodeNumbering& numbering, std::vector<Point>& nodes) {
    NodeList cell(e.nodes.size());
    for (std::size_t k = 0; k < e.nodes.size(); ++k) cell[k] = numbering.use(e.nodes[k], nodes);
    return cell;
}

}  // namespace

// Sections may come in any order, since nothing is resolved between them here. Closing lines such
// as "$EndNodes" match no branch and are skipped like other unknown lines.
RawGmsh parse_gmsh_raw(std::string_view text) {
    RawGmsh raw;
    Lines lines(text);
    while (auto line = lines.next()) {
        if (*line == "$MeshFormat") read_format(lines);
        else if (*line == "$Nodes") read_nodes(lines, raw, "$Nodes");
        else if (*line == "$ParametricNodes") read_nodes(lines, raw, "$ParametricNodes");
        else if (*line == "$Elements") read_elements(lines, raw);
        else if (*line == "$PhysicalNames") read_names(lines, raw);
    }
    return raw;
}

// Collects the cell types first, so a mixed mesh is refused before any node is numbered.
Mesh parse_gmsh(std::string_view text) {
    RawGmsh raw = parse_gmsh_raw(text);
    unsigned dim = mesh_dimension(raw);

    std::vector<CellType> types;
    for (const RawElement& e : raw.elements)
        if (cell_dim(e.cell_type) == dim && std::find(types.begin(), types.end(), e.cell_type) == types.end())
            types.push_back(e.cell_type);
    // Sorting by enumeration order makes the message independent of the file order: hexahedra
    // followed by tetrahedra are still listed as "[Tet4, Hex8]".
    std::sort(types.begin(), types.end());
    if (types.size() > 1) {
        std::string list = "[";
        for (std::size_t k = 0; k < types.size(); ++k) {
            if (k) list += ", ";
            list += name(types[k]);
        }
        throw MeshError::unsupported("mixed cell types " + list + "]; use a single type");
    }

    Mesh mesh;
    mesh.dim = dim;
    // The list has exactly one entry here: mesh_dimension found a cell, and more than one type has
    // thrown above.
    mesh.cell_type = types.front();
    NodeNumbering numbering(raw.nodes);
    // Boundary elements may precede the cells in the file, so every cell is numbered before the
    // next loop asks which boundary nodes are in use.
    for (std::size_t k = 0; k < raw.elements.size(); ++k) {
        if (k % kPollEvery == 0) qor::poll_interrupt();
        const RawElement& e = raw.elements[k];
        if (cell_dim(e.cell_type) == dim) mesh.cells.push_back(cell_indices(e, numbering, mesh.nodes));
    }

    NodeList indices;
    for (const RawElement& e : raw.elements) {
        unsigned d = cell_dim(e.cell_type);
        if (d == dim) continue;
        if (!boundary_indices(e, numbering, indices)) continue;
        std::string set = set_name(raw, e);
        if (d + 1 == dim) {
            // Sets are keyed by name, so groups sharing a name share one set. The first element
            // fixes its facet type, and a different type later is refused, because a FacetSet
            // holds a single type.
            auto [it, created] = mesh.facet_sets.try_emplace(std::move(set));
            if (created) it->second.facet_type = e.cell_type;
            else if (it->second.facet_type != e.cell_type)
                throw MeshError::unsupported("mixed facet types in one physical group");
            it->second.facets.push_back(indices);
        } else {
            // Reached by points and lines in 3D and by points in 2D. Repeated nodes are allowed
            // for now and removed after the loop.
            NodeList& list = mesh.node_sets[std::move(set)];
            list.insert(list.end(), indices.begin(), indices.end());
        }
    }
    for (auto& [set, list] : mesh.node_sets) {
        // groups of one name are one set: where facets share the name, the node set (which
        // node_set() gives in place of the facets' nodes) holds their nodes too
        if (auto it = mesh.facet_sets.find(set); it != mesh.facet_sets.end())
            for (const NodeList& facet : it->second.facets) list.insert(list.end(), facet.begin(), facet.end());
        // unique drops only neighbouring repeats, so the sort has to come first: 4, 2, 4 becomes
        // 2, 4. Mesh requires node sets in this form.
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
    }
    // Repair comes last and reorders nodes only within cells, so the indices already stored in the
    // sets stay valid.
    mesh.fix_orientation();
    return mesh;
}

// Parses the text afresh, so it works as a fallback after parse_gmsh has thrown. Each cell carries
// its own type, so no check for a common type is made.
MixedMesh parse_gmsh_mixed(std::string_view text) {
    RawGmsh raw = parse_gmsh_raw(text);
    unsigned dim = mesh_dimension(raw);

    MixedMesh mesh;
    mesh.dim = dim;
    NodeNumbering numbering(raw.nodes);
    for (std::size_t k = 0; k < raw.elements.size(); ++k) {
        if (k % kPollEvery == 0) qor::poll_interrupt();
        const RawElement& e = raw.elements[k];
        if (cell_dim(e.cell_type) == dim)
            mesh.cells.push_back({e.cell_type, cell_indices(e, numbering, mesh.nodes)});
    }

    NodeList indices;
    for (const RawElement& e : raw.elements) {
        // Skips the cells themselves as well as elements two or more dimensions lower, for which
        // MixedMesh has no place.
        if (cell_dim(e.cell_type) + 1 != dim) continue;
        if (!boundary_indices(e, numbering, indices)) continue;
        mesh.facet_sets[set_name(raw, e)].push_back({e.cell_type, indices});
    }
    return mesh;
}

// Recognises the errors by the start of their text, so the two messages thrown in parse_gmsh and
// these prefixes must change together. It reads message() because what() begins with the prefix of
// the kind.
bool is_mixed_type_error(const MeshError& error) {
    if (error.kind() != MeshError::Kind::Unsupported) return false;
    std::string_view m = error.message();
    return m.starts_with("mixed cell types") || m.starts_with("mixed facet types");
}

}  // namespace qor_mesh

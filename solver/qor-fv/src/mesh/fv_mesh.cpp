/*
 * Turns a mixed mesh of cells into the face-based mesh a finite-volume solver works on: cell
 * centres and volumes, internal faces with an owner and a neighbour, periodic pairs, and boundary
 * faces grouped into named patches. Control runs through FvMesh::build, which matches cell faces,
 * renumbers the cells if their numbering is scattered, computes geometry, and then derives weights
 * and cell-to-face lists from it. Face numbering is the contract shared by all the arrays: inner
 * faces first, then periodic ones, then each patch as one contiguous range. Unusable cells, bad
 * periodic patches and too many faces come back as an error sentence. The remaining functions read
 * a built mesh to find folded faces, look up patches or lay out the sparse matrix of cell
 * couplings.
 */
#include "qor_fv/mesh/fv_mesh.hpp"

#include "qor_fv/parallel.hpp"

#include "qor_linalg/error.hpp"
#include "qor_linalg/format.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <unordered_map>

namespace qor_fv::mesh {

using qor_mesh::CellType;

namespace {

// A face key: its corner node numbers sorted ascending (at most four).
struct Key {
    // Entries past `len` must stay zero: equality compares the whole array, so a stray value there
    // would make two equal faces differ.
    std::array<std::uint64_t, 4> n{};
    std::uint8_t len = 0;
    bool operator==(const Key& o) const { return len == o.len && n == o.n; }
    bool operator<(const Key& o) const {
        // A key that is a prefix of another comes first, so (1, 2) sorts before (1, 2, 3).
        return std::lexicographical_compare(n.begin(), n.begin() + len, o.n.begin(), o.n.begin() + o.len);
    }
};

struct KeyHash {
    std::size_t operator()(const Key& k) const {
        std::uint64_t h = 0x9e3779b97f4a7c15ull ^ k.len;
        // Hashes just the `len` nodes in use, which agrees with operator== because the rest are
        // zero in both keys.
        for (unsigned i = 0; i < k.len; ++i) {
            h ^= k.n[i] + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
            h *= 0xff51afd7ed558ccdull;
        }
        return static_cast<std::size_t>(h ^ (h >> 33));
    }
};

// Unlike a Key, this keeps the nodes in the cell's own order round the face; face_geometry needs
// that order, since sorted corners of a quadrilateral could cross over.
struct FaceNodes {
    std::array<std::uint64_t, 4> n{};
    std::uint8_t len = 0;
};

Key make_key(const FaceNodes& f) {
    Key k;
    k.len = f.len;
    k.n = f.n;
    // Insertion sort over the used entries, cheap for at most four: (7, 2, 9, 4) becomes (2, 7, 9,
    // 4), then 4 moves past 9 and 7 to give (2, 4, 7, 9). Two cells listing a face from different
    // corners or in opposite directions thus get the same key.
    for (unsigned i = 1; i < k.len; ++i)
        for (unsigned j = i; j > 0 && k.n[j - 1] > k.n[j]; --j) std::swap(k.n[j - 1], k.n[j]);
    return k;
}

using Table = std::vector<std::vector<unsigned>>;

// Faces as local corner numbers; quadratic types share the table of their linear form because
// mid-edge nodes play no part in matching or geometry. The windings don't all point outwards, so
// callers must orient normals themselves. No table may exceed six faces without enlarging the
// array in build, nor eight without widening kSlotBits. Null means the type can't be used as a
// cell.
const Table* face_table(CellType t) {
    static const Table tri = {{0, 1}, {1, 2}, {2, 0}};
    static const Table quad = {{0, 1}, {1, 2}, {2, 3}, {3, 0}};
    static const Table tet = {{0, 1, 2}, {0, 1, 3}, {1, 2, 3}, {0, 2, 3}};
    static const Table hex = {{0, 1, 2, 3}, {4, 5, 6, 7}, {0, 1, 5, 4}, {1, 2, 6, 5}, {2, 3, 7, 6}, {3, 0, 4, 7}};
    static const Table prism = {{0, 1, 2}, {3, 4, 5}, {0, 1, 4, 3}, {1, 2, 5, 4}, {2, 0, 3, 5}};
    static const Table pyramid = {{0, 1, 2, 3}, {0, 1, 4}, {1, 2, 4}, {2, 3, 4}, {3, 0, 4}};
    switch (t) {
        case CellType::Tri3:
        case CellType::Tri6: return &tri;
        case CellType::Quad4:
        case CellType::Quad9: return &quad;
        case CellType::Tet4:
        case CellType::Tet10: return &tet;
        case CellType::Hex8: return &hex;
        case CellType::Prism6: return &prism;
        case CellType::Pyramid5: return &pyramid;
        default: return nullptr;
    }
}

struct FaceGeom {
    Vec3 centre;
    // The area vector: normal to the face, its length the area, or the edge length in two
    // dimensions. Its sign follows the node order.
    Vec3 s;
};

FaceGeom face_geometry(const std::vector<qor_mesh::Point>& nodes, const FaceNodes& f, unsigned dim) {
    if (dim == 2) {
        const auto& a = nodes[f.n[0]];
        const auto& b = nodes[f.n[1]];
        // The edge turned a quarter clockwise: from (0, 0) to (1, 0) it gives (0, -1), which
        // points out of a cell listed anticlockwise.
        return {{(a[0] + b[0]) / 2, (a[1] + b[1]) / 2, 0.0}, {b[1] - a[1], -(b[0] - a[0]), 0.0}};
    }
    // A fan of triangles about the mean of the corners handles triangles and quadrilaterals alike,
    // including quadrilaterals that aren't flat. The triangle vectors add up to the area vector,
    // while the centre is the mean of the triangle centroids weighted by their areas. A unit
    // square gives four triangles of area 0.25.
    Vec3 m{0, 0, 0};
    for (unsigned i = 0; i < f.len; ++i) m += nodes[f.n[i]];
    m = (1.0 / f.len) * m;
    Vec3 s{0, 0, 0}, c{0, 0, 0};
    double area = 0;
    for (unsigned i = 0; i < f.len; ++i) {
        const Vec3& p = nodes[f.n[i]];
        const Vec3& q = nodes[f.n[(i + 1) % f.len]];
        Vec3 t = 0.5 * cross(p - m, q - m);
        double a = norm(t);
        s += t;
        area += a;
        c += (a / 3.0) * (p + q + m);
    }
    // A face of zero area has no weighted centre, so the mean of its corners stands in and no
    // division by zero occurs.
    return {area > 0 ? (1.0 / area) * c : m, s};
}

// Writes the shortest digits that read back as the same double, in fixed notation from 1e-4 up to
// but not including 1e16 and with an exponent outside that range. So 3 becomes "3.0", 0.25 stays
// "0.25" and 0.00001 becomes "1e-5".
std::string py_float(double x) {
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string sci(buf, r.ptr);  // d.ddde[+-]XX
    auto epos = sci.find('e');
    std::string mant = sci.substr(0, epos);
    // std::stoi drops the plus sign and the leading zero that to_chars writes: "+16" gives 16 and
    // "-05" gives -5.
    int exp = std::stoi(sci.substr(epos + 1));
    double ax = std::fabs(x);
    if (ax != 0 && (ax < 1e-4 || ax >= 1e16)) return mant + "e" + std::to_string(exp);
    r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
    std::string s(buf, r.ptr);
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

// The number of the box of width `t` that holds `v`. Converting a double outside the integer's
// range is undefined in C++, so infinite and huge quotients are clamped first, and NaN, as from 0
// / 0, goes to box 0.
std::int64_t grid(double v, double t) {
    double q = std::round(v / t);  // halves away from zero
    if (std::isnan(q)) return 0;
    // The bound is 2^63 as a double; the largest int64 itself has no exact double, hence the
    // comparison with >= and not >.
    if (q >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    if (q <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(q);
}

struct GridKey {
    std::int64_t x, y, z;
    bool operator==(const GridKey&) const = default;
};
struct GridHash {
    std::size_t operator()(const GridKey& k) const {
        // The casts to unsigned make the multiplications wrap, where signed overflow would be
        // undefined.
        std::uint64_t h = static_cast<std::uint64_t>(k.x) * 0x9e3779b97f4a7c15ull;
        h ^= static_cast<std::uint64_t>(k.y) * 0xc2b2ae3d27d4eb4full + (h << 6) + (h >> 2);
        h ^= static_cast<std::uint64_t>(k.z) * 0x165667b19e3779f9ull + (h << 6) + (h >> 2);
        return static_cast<std::size_t>(h ^ (h >> 31));
    }
};

// One cell's view of a face: the cell's number in the order being matched, and the nodes as that
// cell lists them.
struct Pending {
    std::uint64_t cell;
    FaceNodes nodes;
};

// Cell-to-cell faces (first cell's face, second cell) in the order of their second cell's
// face, and the faces left unmatched (boundary faces) in key order.
struct Matched {
    // Parallel to `neighbour`: entry k of both describes the same face, seen from its first cell
    // here.
    std::vector<Pending> inner;
    std::vector<std::uint64_t> neighbour;
    std::vector<std::pair<Key, Pending>> boundary;
};

// Face j of the cell at position i is the slot 8 i + j: slots in increasing order are the
// cells' faces in the order the cells are taken.
constexpr unsigned kSlotBits = 3;
// Marks a slot without a partner, and a chunk without a bad cell; it lies far above any real slot
// or cell number.
constexpr std::uint64_t kNoSlot = std::numeric_limits<std::uint64_t>::max();

// A cell face being matched: its key's nodes, and its slot << 3 | its key's length.
struct SlotKey {
    std::array<std::uint64_t, 4> n;
    // Packing both saves a field: face 2 of cell 5 is slot 42, and with four nodes `at` is 42 * 8
    // + 4 = 340.
    std::uint64_t at;
    unsigned len() const { return static_cast<unsigned>(at & 7); }
    std::uint64_t slot() const { return at >> 3; }
    bool same_key(const SlotKey& o) const { return len() == o.len() && n == o.n; }
    // Key order (Key::operator<), then slot order.
    bool operator<(const SlotKey& o) const {
        const unsigned a = len(), b = o.len();
        for (unsigned k = 0; k < std::min(a, b); ++k)
            if (n[k] != o.n[k]) return n[k] < o.n[k];
        if (a != b) return a < b;
        // With equal keys the lengths agree too, so comparing `at` compares slots. No two faces
        // share a slot, so the order is total and the sorted result doesn't depend on how the work
        // was split.
        return at < o.at;
    }
};

// The cell face j of `cell` as the cell lists its nodes.
FaceNodes cell_face(const qor_mesh::TypedCell& cell, unsigned j) {
    // Dereferences the table without a check, so the cell must already have passed cell_error.
    const auto& local = (*face_table(cell.type))[j];
    FaceNodes f;
    f.len = static_cast<std::uint8_t>(local.size());
    for (unsigned k = 0; k < f.len; ++k) f.n[k] = cell.nodes[local[k]];
    return f;
}

// The error sentence for a cell that can't be used (its index in the mesh is `input`).
std::optional<std::string> cell_error(const qor_mesh::TypedCell& cell, std::uint64_t input, std::uint64_t n_nodes) {
    if (!face_table(cell.type)) return std::string(qor_mesh::name(cell.type)) + " is not a cell type";
    // Only the corners are required and range-checked, since nothing in the matching or the
    // geometry reads a cell's further nodes.
    if (cell.nodes.size() < qor_mesh::corner_nodes(cell.type))
        return "cell " + std::to_string(input) + " has " + std::to_string(cell.nodes.size()) + " nodes; a " +
               std::string(qor_mesh::name(cell.type)) + " needs " + std::to_string(qor_mesh::nodes_per_cell(cell.type));
    for (unsigned c = 0; c < qor_mesh::corner_nodes(cell.type); ++c)
        if (cell.nodes[c] >= n_nodes)
            return "cell " + std::to_string(input) + " refers to node " + std::to_string(cell.nodes[c]) +
                   " of a mesh with " + std::to_string(n_nodes) + " nodes";
    return std::nullopt;
}

// Matches the faces of the cells taken in `order` (cell i is mesh.cells[order[i]]; null: the
// mesh's order), cells numbered by their place; the error sentence for the first cell in that
// order that can't be used, with its index in the mesh.
//
// Two cell faces with the same corner nodes make a cell-to-cell face: of the faces of one key
// in slot order, the first and second pair up, then the third and fourth, and so on (a face
// met once more than an even number of times stays open, as a boundary face). Parallel on the
// team: the cell faces are dealt into buckets of their least node (ranges of node numbers, so
// that the buckets in turn hold the keys in order), each in slot order; each bucket sorts its
// faces by key and slot and pairs them, writing the first face's slot at the second's; the
// inner faces are then taken in the order of their second slot. The same faces, in the same
// order, as matching the cells one after another through a table of open faces.
std::optional<std::string> match_faces(const qor_mesh::MixedMesh& mesh, const std::vector<std::uint64_t>* order,
                                       Matched& out) {
    const std::uint64_t n_nodes = mesh.nodes.size(), n = mesh.cells.size();
    auto cell_at = [&](std::uint64_t i) -> const qor_mesh::TypedCell& { return mesh.cells[order ? (*order)[i] : i]; };
    const std::size_t chunk = chunk_for(n), chunks = (n + chunk - 1) / chunk;
    // 1. The first unusable cell of each chunk.
    std::vector<std::uint64_t> bad(chunks, kNoSlot);
    // Each chunk stops at its first bad cell and writes just its own entry. Reading `bad` in chunk
    // order afterwards finds the first bad cell overall, so the message doesn't depend on which
    // worker finished first.
    for_range(chunks, [&](std::size_t k0, std::size_t k1) {
        for (std::size_t k = k0; k < k1; ++k)
            for (std::uint64_t i = k * chunk; i < std::min<std::uint64_t>(n, (k + 1) * chunk); ++i)
                if (cell_error(cell_at(i), order ? (*order)[i] : i, n_nodes)) {
                    bad[k] = i;
                    break;
                }
    }, 1);
    for (std::uint64_t i : bad)
        if (i != kNoSlot) return cell_error(cell_at(i), order ? (*order)[i] : i, n_nodes);
    // Past this point there is a cell and its corner nodes are all below n_nodes, so n_nodes isn't
    // zero and bucket_of can divide by it.
    if (n == 0) return std::nullopt;

    // 2. Buckets of the least node: counted per chunk, then each chunk's faces written into
    // its place of every bucket.
    const std::size_t buckets = std::clamp<std::size_t>(n / 1024, 1, 256);
    auto bucket_of = [&](std::uint64_t least) {
        // The 128-bit product can't overflow, and as `least` is below n_nodes the result is below
        // `buckets`. It never falls as `least` grows, which is what keeps the buckets in key
        // order: with 1000 nodes and 4 buckets, node 500 goes to bucket 2.
        return static_cast<std::size_t>(static_cast<unsigned __int128>(least) * buckets / n_nodes);
    };
    auto key_of = [&](std::uint64_t i, unsigned j) {
        const Key k = make_key(cell_face(cell_at(i), j));
        return SlotKey{k.n, (i << kSlotBits | j) << 3 | k.len};
    };
    std::vector<std::uint32_t> counts(chunks * buckets, 0);
    for_range(chunks, [&](std::size_t k0, std::size_t k1) {
        for (std::size_t k = k0; k < k1; ++k)
            for (std::uint64_t i = k * chunk; i < std::min<std::uint64_t>(n, (k + 1) * chunk); ++i)
                for (unsigned j = 0; j < face_table(cell_at(i).type)->size(); ++j)
                    ++counts[k * buckets + bucket_of(key_of(i, j).n[0])];
    }, 1);
    // Running totals taken bucket by bucket and, within a bucket, chunk by chunk, so each bucket
    // receives its faces in slot order. If chunk 0 counts (3, 1) and chunk 1 counts (2, 4), bucket
    // 0 starts at 0 with places 0 and 3, and bucket 1 starts at 5 with places 5 and 6.
    std::vector<std::size_t> bucket_start(buckets + 1, 0), place(chunks * buckets);
    for (std::size_t b = 0, at = 0; b < buckets; ++b) {
        bucket_start[b] = at;
        for (std::size_t k = 0; k < chunks; ++k) {
            place[k * buckets + b] = at;
            at += counts[k * buckets + b];
        }
        bucket_start[b + 1] = at;
    }
    counts = {};
    // Left unset until written (each face once), so that the workers first touch its pages.
    std::unique_ptr<SlotKey[]> faces(new SlotKey[bucket_start[buckets]]);
    // Must visit the same faces as the counting pass. Each chunk advances only its own places,
    // whose ranges don't overlap, so the workers need no lock.
    for_range(chunks, [&](std::size_t k0, std::size_t k1) {
        for (std::size_t k = k0; k < k1; ++k)
            for (std::uint64_t i = k * chunk; i < std::min<std::uint64_t>(n, (k + 1) * chunk); ++i)
                for (unsigned j = 0; j < face_table(cell_at(i).type)->size(); ++j) {
                    const SlotKey f = key_of(i, j);
                    faces[place[k * buckets + bucket_of(f.n[0])]++] = f;
                }
    }, 1);
    place = {};

    // 3. Each bucket sorted and paired: partner[second slot] = first slot; its open faces in
    // key order.
    const std::size_t slots = n << kSlotBits, slot_chunk = chunk << kSlotBits;
    // Indexed by the second face's slot. Every cell has eight slots whatever its type, and those
    // with no face simply keep kNoSlot.
    std::unique_ptr<std::uint64_t[]> partner(new std::uint64_t[slots]);
    for_range(chunks, [&](std::size_t k0, std::size_t k1) {
        std::fill(partner.get() + k0 * slot_chunk, partner.get() + std::min(slots, k1 * slot_chunk), kNoSlot);
    }, 1);
    // Open faces are counted per bucket, then written to their place in a second pass over the
    // sorted buckets (arrays allocated here: storage that workers allocate stays with their
    // malloc arenas).
    std::vector<std::size_t> open_start(buckets + 1, 0);
    // Needs the bucket sorted, so that faces of one key lie side by side. It runs twice per
    // bucket, first with `open` null to count and then to write the open faces; the pairs it
    // stores are the same both times. Buckets can run at once because a slot belongs to a single
    // bucket.
    auto pair_faces = [&](std::size_t b, std::uint64_t* open) {
        SlotKey* first = faces.get() + bucket_start[b];
        SlotKey* last = faces.get() + bucket_start[b + 1];
        std::size_t n_open = 0;
        for (SlotKey* it = first; it != last;) {
            SlotKey* end = it + 1;
            while (end != last && end->same_key(*it)) ++end;
            // Five equal faces in slots 3, 10, 17, 30 and 41 give partner[10] = 3 and partner[30]
            // = 17, and leave 41 open.
            for (; it + 1 < end; it += 2) partner[(it + 1)->slot()] = it->slot();
            if (it != end) {
                if (open) open[n_open] = it->slot();
                ++n_open;
                ++it;
            }
        }
        return n_open;
    };
    for_range(buckets, [&](std::size_t b0, std::size_t b1) {
        for (std::size_t b = b0; b < b1; ++b) {
            std::sort(faces.get() + bucket_start[b], faces.get() + bucket_start[b + 1]);
            open_start[b + 1] = pair_faces(b, nullptr);
        }
    }, 1);
    // Turns the counts into starts, so each bucket writes its open faces into a range of its own
    // and the ranges follow each other in key order.
    for (std::size_t b = 0; b < buckets; ++b) open_start[b + 1] += open_start[b];
    std::vector<std::uint64_t> open(open_start[buckets]);
    for_range(buckets, [&](std::size_t b0, std::size_t b1) {
        for (std::size_t b = b0; b < b1; ++b) pair_faces(b, open.data() + open_start[b]);
    }, 1);
    // Releases the sorted faces before the output arrays are allocated, which lowers the peak
    // memory.
    faces.reset();

    // 4. Inner faces in the order of their second slot.
    std::vector<std::size_t> inner_start(chunks + 1, 0);
    for_range(chunks, [&](std::size_t k0, std::size_t k1) {
        for (std::size_t k = k0; k < k1; ++k)
            inner_start[k + 1] = static_cast<std::size_t>(
                std::count_if(partner.get() + k * slot_chunk, partner.get() + std::min(slots, (k + 1) * slot_chunk),
                              [](std::uint64_t s) { return s != kNoSlot; }));
    }, 1);
    for (std::size_t k = 0; k < chunks; ++k) inner_start[k + 1] += inner_start[k];
    out.inner.resize(inner_start[chunks]);
    out.neighbour.resize(inner_start[chunks]);
    for_range(chunks, [&](std::size_t k0, std::size_t k1) {
        for (std::size_t k = k0; k < k1; ++k) {
            // The chunk's first output place, from the totals above; going through its slots
            // upwards then gives the same order as one serial scan.
            std::size_t at = inner_start[k];
            for (std::size_t s = k * slot_chunk; s < std::min(slots, (k + 1) * slot_chunk); ++s) {
                const std::uint64_t a = partner[s];
                if (a == kNoSlot) continue;
                const std::uint64_t cell = a >> kSlotBits;
                // The first cell has the lower slot, so an inner face's owner is never numbered
                // above its neighbour. The low three bits of a slot are the face's number within
                // the cell, and the node order is the first cell's.
                out.inner[at] = Pending{cell, cell_face(cell_at(cell), static_cast<unsigned>(a & 7))};
                out.neighbour[at++] = s >> kSlotBits;
            }
        }
    }, 1);
    partner.reset();

    // 5. Boundary faces in key order: the buckets' open faces in turn.
    out.boundary.reserve(open.size());
    for (std::uint64_t s : open) {
        const std::uint64_t cell = s >> kSlotBits;
        const FaceNodes f = cell_face(cell_at(cell), static_cast<unsigned>(s & 7));
        out.boundary.emplace_back(make_key(f), Pending{cell, f});
    }
    return std::nullopt;
}

}  // namespace

// Decides whether the cells are worth renumbering, given the cell pairs (a[k], b[k]) that share a
// face. On true, `order` lists the old cell for each new place; on false it is empty, which build
// takes to mean the mesh's own order. The costly reordering is tried only once the scattered share
// reaches the threshold.
bool poorly_numbered(std::uint64_t n, const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b,
                     std::vector<std::uint64_t>& order) {
    order.clear();
    const NumberingSpread given = numbering_spread(a, b);
    if (given.scattered < kScatteredShare) return false;
    std::vector<std::uint64_t> rcm = reverse_cuthill_mckee(n, a, b), rank(n);
    // Inverts the permutation from old cell at each place to place of each old cell: rcm = (2, 0,
    // 1) gives rank = (1, 2, 0).
    for (std::uint64_t i = 0; i < n; ++i) rank[rcm[i]] = i;
    const NumberingSpread better = numbering_spread(a, b, &rank);
    // The new order must at least halve the share of far couplings: from 0.6, a result of 0.3 is
    // taken and 0.35 is refused.
    if (!(better.far <= 0.5 * given.far)) return false;
    order = std::move(rcm);
    return true;
}

std::string format_point(const Vec3& p) {
    std::string s(1, '[');
    for (int k = 0; k < 3; ++k) {
        if (k) s += ", ";
        s += py_float(p[k]);
    }
    s += ']';
    return s;
}

namespace {

// A point of a message, each coordinate to 5 significant digits (those far below the point's
// largest as 0): "(0.32138, 0.14467, 0)".
std::string near_point(const Vec3& p) {
    // Coordinates are judged against the point's largest, so rounding residue such as 1e-17 beside
    // 0.3 prints as 0 whatever the mesh's units.
    const double scale = std::max({std::fabs(p[0]), std::fabs(p[1]), std::fabs(p[2])});
    std::string s(1, '(');
    for (int k = 0; k < 3; ++k) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.5g", std::fabs(p[k]) <= 1e-9 * scale ? 0.0 : p[k]);
        if (k) s += ", ";
        s += qor::fmt_shortest(std::strtod(buf, nullptr));
    }
    return s + ')';
}

}  // namespace

std::vector<std::uint64_t> FvMesh::folded_faces() const {
    std::vector<std::uint64_t> out;
    for (std::uint64_t f = 0; f < n_internal; ++f) {
        if (!(face_areas[f] > 0)) continue;  // a collapsed face carries nothing
        const Vec3& s = face_area_vectors[f];
        const double owner_side = dot(s, face_centres[f] - cell_centres[owner[f]]);
        const double neighbour_side = dot(s, delta(f)) - owner_side;
        // Written as "not greater than zero" so that a centre exactly in the face's plane and a
        // NaN both count as folded.
        if (!(owner_side > 0) || !(neighbour_side > 0)) out.push_back(f);
    }
    return out;
}

std::optional<std::string> FvMesh::folded_message() const {
    const std::vector<std::uint64_t> folded = folded_faces();
    if (folded.empty()) return std::nullopt;
    // The places: up to three faces, each a few of its own sizes away from those named before
    // (the faces of one fold lie together).
    std::vector<std::uint64_t> places;
    bool more = false;
    for (std::uint64_t f : folded) {
        // A length in either case: in two dimensions the face's area already is its edge length.
        const double size = dim == 3 ? std::sqrt(face_areas[f]) : face_areas[f];
        bool apart = true;
        for (std::uint64_t g : places) apart = apart && norm(face_centres[f] - face_centres[g]) > 4 * size;
        if (!apart) continue;
        // A fourth separate place isn't named; it just adds "and elsewhere", and the search can
        // stop.
        if (places.size() == 3) {
            more = true;
            break;
        }
        places.push_back(f);
    }
    std::string where;
    for (std::size_t i = 0; i < places.size(); ++i) {
        // Two places read "A and B", three "A, B and C", and with more to come "A, B, C and
        // elsewhere".
        if (i) where += i + 1 == places.size() && !more ? " and " : ", ";
        where += near_point(face_centres[places[i]]);
    }
    if (more) where += " and elsewhere";
    const std::size_t n = folded.size();
    return "The mesh is folded near " + where + ": " +
           (n == 1 ? std::string("a face there has both its cells on the same side (a cell turned over onto its "
                                 "neighbour)")
                   : std::to_string(n) + " faces there have both their cells on the same side (cells turned over "
                                         "onto their neighbours)") +
           ", so no flow can be solved on it. Mesh the part again (with triangles or tetrahedra, or another "
           "quadrilateral algorithm), or mend the cells there in the mesh file.";
}

// Returns the finished mesh or an error sentence. The steps depend on each other's results: cell
// centres must exist before faces are oriented, periodic patches must leave the groups before
// patches are numbered, and weights need the finished face vectors and shifts.
std::variant<FvMesh, std::string> FvMesh::build(
    const qor_mesh::MixedMesh& mesh, const std::vector<std::pair<std::string, std::string>>& periodic) {
    const auto& nodes = mesh.nodes;
    const unsigned dim = mesh.dim;

    // 1. Faces of the cells, matched in the mesh's cell order; again in reverse Cuthill-McKee
    // order when that order scatters neighbours.
    Matched matched;
    if (auto err = match_faces(mesh, nullptr, matched)) return *err;
    std::vector<std::uint64_t> order;
    // Cell numbers differ by at most the cell count less one, so a mesh this small has no gap
    // above kNearGap and nothing to improve.
    if (mesh.cells.size() > kNearGap) {
        std::vector<std::uint64_t> a(matched.inner.size());
        for (std::size_t k = 0; k < a.size(); ++k) a[k] = matched.inner[k].cell;
        if (poorly_numbered(mesh.cells.size(), a, matched.neighbour, order)) {
            // match_faces appends to `boundary`, so without this reset the first pass's faces
            // would stay in the list beside the new ones. The second call's error needn't be read,
            // as the same cells have already passed.
            matched = Matched{};
            match_faces(mesh, &order, matched);
        }
    }
    std::vector<Pending>& inner_faces = matched.inner;
    std::vector<std::uint64_t>& inner_neighbour = matched.neighbour;
    // Gives the cell for a new number. It reads `order`, so it must not be called after `order` is
    // moved into the mesh near the end.
    auto cell_at = [&](std::uint64_t i) -> const qor_mesh::TypedCell& {
        return mesh.cells[order.empty() ? i : order[i]];
    };

    // 2. Boundary faces in key order.
    std::vector<std::pair<Key, Pending>> boundary = std::move(matched.boundary);

    // 3. Facet sets to patch names.
    std::unordered_map<Key, const std::string*, KeyHash> facet_name;
    for (const auto& [name, facets] : mesh.facet_sets) {
        for (const auto& facet : facets) {
            unsigned k = qor_mesh::corner_nodes(facet.type);
            if (k > 4 || facet.nodes.size() < k) continue;
            FaceNodes f;
            f.len = static_cast<std::uint8_t>(k);
            for (unsigned j = 0; j < k; ++j) f.n[j] = facet.nodes[j];
            // A facet named in two sets keeps the later name. The pointer refers to the name
            // inside `mesh`, which outlives this map. Facets on inner faces have no effect, since
            // only boundary keys are looked up.
            facet_name[make_key(f)] = &name;
        }
    }
    // Faces within a group stay in key order, so patch order and face order don't depend on the
    // hash map.
    std::map<std::string, std::vector<Pending>> groups;  // byte order of names
    static const std::string unassigned = "unassigned";
    for (const auto& [key, face] : boundary) {
        auto it = facet_name.find(key);
        groups[it != facet_name.end() ? *it->second : unassigned].push_back(face);
    }

    // 5. Cell geometry.
    FvMesh m;
    m.dim = dim;
    m.n_cells = mesh.cells.size();
    m.cell_centres.resize(m.n_cells);
    m.cell_volumes.resize(m.n_cells);
    for_range(m.n_cells, [&](std::size_t i0, std::size_t i1) {
        for (std::uint64_t i = i0; i < i1; ++i) {
            const auto& cell = cell_at(i);
            if (dim == 2) {
                unsigned k = qor_mesh::corner_nodes(cell.type);
                double a = 0, cx = 0, cy = 0;
                for (unsigned p = 0; p < k; ++p) {
                    const auto& xi = nodes[cell.nodes[p]];
                    const auto& xj = nodes[cell.nodes[(p + 1) % k]];
                    // Shoelace sums over the edges. The unit square listed anticlockwise gives a =
                    // 2, halved to 1, and cx = 3, so the centre's x is 3 / 6 = 0.5. Listed
                    // clockwise, both sums change sign: the centre is unchanged and fabs keeps the
                    // area positive.
                    double c = xi[0] * xj[1] - xj[0] * xi[1];
                    a += c;
                    cx += (xi[0] + xj[0]) * c;
                    cy += (xi[1] + xj[1]) * c;
                }
                a *= 0.5;
                m.cell_centres[i] = {cx / (6 * a), cy / (6 * a), 0.0};
                m.cell_volumes[i] = std::fabs(a);
            } else {
                const Table& table = *face_table(cell.type);
                std::array<FaceGeom, 6> g;
                // The cell is split into pyramids from the mean of its face centres to each face,
                // so that mean must be complete before the second loop.
                Vec3 c{0, 0, 0};
                for (std::size_t j = 0; j < table.size(); ++j) {
                    FaceNodes f;
                    f.len = static_cast<std::uint8_t>(table[j].size());
                    for (unsigned k = 0; k < f.len; ++k) f.n[k] = cell.nodes[table[j][k]];
                    g[j] = face_geometry(nodes, f, 3);
                    c += g[j].centre;
                }
                c = (1.0 / table.size()) * c;
                double v = 0;
                Vec3 x{0, 0, 0};
                for (std::size_t j = 0; j < table.size(); ++j) {
                    // A pyramid's volume is a third of base times height, and fabs makes up for
                    // the mixed windings of the face tables. In a unit cube each of the six gives
                    // 0.5 / 3, which add up to 1.
                    double vf = std::fabs(dot(g[j].centre - c, g[j].s)) / 3.0;
                    v += vf;
                    // A pyramid's centroid lies a quarter of the way from its base to its apex.
                    x += vf * (0.75 * g[j].centre + 0.25 * c);
                }
                m.cell_centres[i] = (1.0 / v) * x;
                m.cell_volumes[i] = v;
            }
        }
    });

    // 4. Periodic pairs.
    struct PeriodicFace {
        Pending face;
        std::uint64_t neighbour;
        // Minus the step from patch a to patch b, so it carries a point at patch b back to patch
        // a.
        Vec3 shift;
    };
    std::vector<PeriodicFace> periodic_faces;
    for (const auto& [a, b] : periodic) {
        auto ia = groups.find(a);
        if (ia == groups.end()) return "periodic patch '" + a + "' not found";
        std::vector<Pending> fa = std::move(ia->second);
        // Both patches leave the groups, so their faces don't reappear as boundary patches. A
        // patch named in two pairs, or paired with itself, is therefore reported as not found the
        // second time.
        groups.erase(ia);
        auto ib = groups.find(b);
        if (ib == groups.end()) return "periodic patch '" + b + "' not found";
        std::vector<Pending> fb = std::move(ib->second);
        groups.erase(ib);
        if (fa.size() != fb.size())
            return "periodic patches '" + a + "' (" + std::to_string(fa.size()) + ") and '" + b + "' (" +
                   std::to_string(fb.size()) + ") differ in size";
        std::vector<FaceGeom> ga, gb;
        for (const auto& f : fa) ga.push_back(face_geometry(nodes, f.nodes, dim));
        for (const auto& f : fb) gb.push_back(face_geometry(nodes, f.nodes, dim));
        Vec3 ma{0, 0, 0}, mb{0, 0, 0};
        for (const auto& g : ga) ma += g.centre;
        for (const auto& g : gb) mb += g.centre;
        if (!ga.empty()) ma = (1.0 / ga.size()) * ma;
        if (!gb.empty()) mb = (1.0 / gb.size()) * mb;
        // The patches are taken to differ by a pure translation, found from the means of their
        // face centres; patches related by a rotation fail the partner search.
        Vec3 d = mb - ma;
        double l = std::numeric_limits<double>::max();
        for (const auto& g : ga) l = min_num(l, norm(g.s));
        if (dim == 3) l = std::sqrt(l);
        // A thousandth of the smallest face size, far less than the spacing of the faces: edges of
        // 0.01 give a tolerance of 1e-5.
        const double t = 0.001 * l;
        std::unordered_map<GridKey, std::size_t, GridHash> index;
        index.reserve(gb.size());
        for (std::size_t j = 0; j < gb.size(); ++j) {
            const Vec3& p = gb[j].centre;
            index[{grid(p[0], t), grid(p[1], t), grid(p[2], t)}] = j;
        }
        for (std::size_t i = 0; i < fa.size(); ++i) {
            Vec3 p = ga[i].centre + d;
            GridKey k{grid(p[0], t), grid(p[1], t), grid(p[2], t)};
            std::optional<std::size_t> partner;
            // Centres closer than `t` can still round into adjoining boxes, as 2.49 t and 2.51 t
            // go to 2 and 3, so the adjoining boxes are searched too. The distance test is still
            // needed because a shared box alone allows centres further apart than `t`.
            for (int ox = -1; ox <= 1 && !partner; ++ox)
                for (int oy = -1; oy <= 1 && !partner; ++oy)
                    for (int oz = -1; oz <= 1 && !partner; ++oz) {
                        auto it = index.find({k.x + ox, k.y + oy, k.z + oz});
                        if (it != index.end() && norm(gb[it->second].centre - p) < t) partner = it->second;
                    }
            if (!partner)
                return "periodic face of '" + a + "' at " + format_point(ga[i].centre) + " has no partner in '" +
                       b + "'";
            // Just a's face is kept, with b's cell as its neighbour, so each pair becomes one
            // internal face.
            periodic_faces.push_back({fa[i], fb[*partner].cell, -1.0 * d});
        }
    }

    // 7. Face assembly: the internal faces, the periodic pairs, then each patch's faces;
    // their geometry and per-face data computed face by face on the team.
    std::vector<const Pending*> boundary_faces;
    boundary_faces.reserve(boundary.size());
    m.n_internal = inner_faces.size() + periodic_faces.size();
    for (const auto& [name, faces] : groups) {
        if (faces.empty()) continue;
        m.patches.push_back(Patch{name, m.n_internal + boundary_faces.size(), faces.size()});
        for (const auto& f : faces) boundary_faces.push_back(&f);
    }
    const std::uint64_t nf = m.n_internal + boundary_faces.size();
    m.owner.resize(nf);
    m.neighbour.resize(m.n_internal);
    m.face_area_vectors.resize(nf);
    m.face_centres.resize(nf);
    // Left empty when there are no periodic pairs, which saves a vector per face.
    if (!periodic_faces.empty()) m.face_shifts.assign(nf, Vec3{0, 0, 0});
    const std::size_t n_inner = inner_faces.size();
    for_range(nf, [&](std::size_t f0, std::size_t f1) {
        for (std::size_t f = f0; f < f1; ++f) {
            const Pending& p = f < n_inner        ? inner_faces[f]
                               : f < m.n_internal ? periodic_faces[f - n_inner].face
                                                  : *boundary_faces[f - m.n_internal];
            FaceGeom g = face_geometry(nodes, p.nodes, dim);
            // Turns the area vector to point away from the owner, whatever order the nodes came
            // in; the weights and the fold test rely on that sign.
            if (dot(g.centre - m.cell_centres[p.cell], g.s) < 0) g.s = -1.0 * g.s;
            m.owner[f] = static_cast<std::uint32_t>(p.cell);  // checked with the face count below
            m.face_area_vectors[f] = g.s;
            m.face_centres[f] = g.centre;
            if (f < n_inner) {
                m.neighbour[f] = static_cast<std::uint32_t>(inner_neighbour[f]);
            } else if (f < m.n_internal) {
                m.neighbour[f] = static_cast<std::uint32_t>(periodic_faces[f - n_inner].neighbour);
                m.face_shifts[f] = periodic_faces[f - n_inner].shift;
            }
        }
    });

    // 8. Per-face data.
    m.face_areas.resize(nf);
    m.face_weights.assign(nf, 0.0);
    for_range(nf, [&](std::size_t f0, std::size_t f1) {
        for (std::uint64_t f = f0; f < f1; ++f) {
            const Vec3& s = m.face_area_vectors[f];
            const Vec3& cp = m.cell_centres[m.owner[f]];
            m.face_areas[f] = norm(s);
            if (f < m.n_internal) {
                const Vec3 d = m.delta(f);
                double sd = dot(s, d);
                // How far along the way from owner centre to neighbour centre the face lies,
                // measured along its normal: with centres at 0 and 1 and a face at 0.4 the weight
                // is 0.4. A zero or NaN denominator falls back to the midpoint below, and boundary
                // faces keep 0.
                double w = dot(s, m.face_centres[f] - cp) / sd;
                m.face_weights[f] = (sd == 0 || std::isnan(sd)) ? 0.5 : w;
            }
        }
    });

    // 9. Faces of each cell, ascending.
    if (nf >= (std::uint64_t{1} << 32))
        return "The mesh has " + std::to_string(nf) +
               " faces, more than the flow solver can number (at most 4294967295); use a coarser mesh.";
    auto& cf = m.cell_faces;
    // Counts go one place up so that the running sum turns them into starts: cells with 4 and 3
    // faces give 0, 4, 7. An internal face counts for both its cells, a boundary face for its
    // owner alone.
    cf.ptr.assign(m.n_cells + 1, 0);
    for (std::uint64_t f = 0; f < nf; ++f) {
        ++cf.ptr[m.owner[f] + 1];
        if (f < m.n_internal) ++cf.ptr[m.neighbour[f] + 1];
    }
    for (std::uint64_t c = 0; c < m.n_cells; ++c) cf.ptr[c + 1] += cf.ptr[c];
    cf.index.resize(cf.ptr[m.n_cells]);
    {
        // A copy of the starts serves as write cursors, leaving `ptr` intact; taking faces in
        // increasing order is what makes each cell's list ascending.
        std::vector<std::size_t> fill(cf.ptr.begin(), cf.ptr.end() - 1);
        for (std::uint64_t f = 0; f < nf; ++f) {
            cf.index[fill[m.owner[f]]++] = static_cast<std::uint32_t>(f);
            if (f < m.n_internal) cf.index[fill[m.neighbour[f]]++] = static_cast<std::uint32_t>(f);
        }
    }

    // The two maps are inverses of each other and stay empty when the mesh's own order was kept,
    // so a reader must treat empty as the identity.
    if (!order.empty()) {
        m.cell_of_input.resize(m.n_cells);
        for (std::uint64_t c = 0; c < m.n_cells; ++c) m.cell_of_input[order[c]] = c;
        m.input_cell = std::move(order);
    }

    // 10.
    m.build_lsq();
    m.build_stencil(m.stencil);
    return m;
}

// Null if no patch has the name; otherwise a pointer into `patches`, valid as long as that vector
// isn't changed.
const Patch* FvMesh::patch(const std::string& name) const {
    for (const auto& p : patches)
        if (p.name == name) return &p;
    return nullptr;
}

std::size_t FvMesh::patch_index_of_face(std::uint64_t f) const {
    // Patches are contiguous and ascending: binary search on the starts.
    auto it = std::upper_bound(patches.begin(), patches.end(), f,
                               [](std::uint64_t v, const Patch& p) { return v < p.start; });
    // The last patch starting at or before `f` is the only candidate. With patches at 100 (20
    // faces) and 120 (30 faces), face 125 gives index 1, while face 50 has no candidate and face
    // 150 lies past the end, so both throw.
    if (it != patches.begin()) {
        --it;
        if (f >= it->start && f < it->start + it->count) return static_cast<std::size_t>(it - patches.begin());
    }
    throw qor::InternalError("not a boundary face");
}

// Lays out a compressed-row matrix with one row per cell, holding the cell itself and the cells it
// shares an internal face with. Two cells joined by one face give row_ptr (0, 2, 4), diag (0, 3),
// pn 1 and np 2.
CellCoupling cell_coupling(const FvMesh& m) {
    CellCoupling p;
    const std::uint64_t nc = m.n_cells, ni = m.n_internal;
    std::vector<std::vector<std::size_t>> cols(nc);
    for (std::uint64_t c = 0; c < nc; ++c) cols[c].push_back(c);
    for (std::uint64_t f = 0; f < ni; ++f) {
        cols[m.owner[f]].push_back(m.neighbour[f]);
        cols[m.neighbour[f]].push_back(m.owner[f]);
    }
    p.row_ptr.assign(nc + 1, 0);
    std::size_t entries = 0;
    for (std::uint64_t c = 0; c < nc; ++c) {
        auto& v = cols[c];
        std::sort(v.begin(), v.end());
        // Two cells can share several faces, for example through a periodic pair; they get a
        // single entry, to which all those faces then point. std::unique removes only adjacent
        // repeats, hence the sort.
        v.erase(std::unique(v.begin(), v.end()), v.end());
        entries += v.size();
        // Tested for every row, before the total is narrowed to 32 bits.
        QOR_CHECK(entries < (std::size_t{1} << 32), "the mesh has too many cell couplings for the flow solver");
        p.row_ptr[c + 1] = static_cast<std::uint32_t>(entries);
    }
    p.col_idx.reserve(entries);
    for (auto& v : cols)
        for (std::size_t c : v) p.col_idx.push_back(static_cast<std::uint32_t>(c));
    auto find = [&](std::size_t r, std::size_t c) {
        auto b = p.col_idx.begin() + p.row_ptr[r], e = p.col_idx.begin() + p.row_ptr[r + 1];
        // Binary search in the sorted row. It returns a place even for an absent column, so it is
        // asked only for pairs entered above.
        return static_cast<std::uint32_t>(std::lower_bound(b, e, c) - p.col_idx.begin());
    };
    p.diag.resize(nc);
    for (std::uint64_t c = 0; c < nc; ++c) p.diag[c] = find(c, c);
    p.pn.resize(ni);
    p.np.resize(ni);
    for (std::uint64_t f = 0; f < ni; ++f) {
        p.pn[f] = find(m.owner[f], m.neighbour[f]);
        p.np[f] = find(m.neighbour[f], m.owner[f]);
    }
    return p;
}

}  // namespace qor_fv::mesh

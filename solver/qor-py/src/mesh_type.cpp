/*
 * Implements the Python class Mesh around a PyMesh, which holds either a single-type or a mixed
 * mesh. The static constructors convert their arguments, check the values, build a library mesh
 * and hand it to new_mesh, which wraps it in a Python object. The methods and properties read it
 * back through content() and return new lists, tuples, bytes or text. Long work runs inside
 * released(), without the interpreter lock, so Python objects are made before or after it.
 * add_mesh_type puts the class together from the tables near the end, and as_mesh and to_mesh give
 * other code access to the wrapped mesh.
 */
#include "mesh_type.hpp"

#include "args.hpp"
#include "convert.hpp"
#include "element_name.hpp"
#include "errors.hpp"
#include "gil.hpp"
#include "heap_object.hpp"
#include "method_table.hpp"
#include "name_list.hpp"

#include <cmath>
#include <qor_linalg/error.hpp>
#include <qor_linalg/format.hpp>
#include <qor_linalg/interrupt.hpp>
#include <qor_mesh/gmsh_reader.hpp>
#include <qor_mesh/mesh_error.hpp>
#include <qor_mesh/structured.hpp>
#include <qor_mesh/text_file.hpp>
#include <qor_mesh/vtk_writer.hpp>

#include <algorithm>
#include <array>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace _core::mesh {

namespace {

using qor_mesh::CellType;

using MeshObject = HeapObject<PyMesh>;

// The address of this function is also the mark by which is_mesh_type recognises the class, so the
// type must keep it in its dealloc slot and no other type may use it.
void mesh_dealloc(PyObject* self) { MeshObject::plain_dealloc(self); }

// Does not check the type: self must already be known to be a Mesh, as it is for methods and
// properties of the class and after the test in as_mesh. The reference is good only while the
// object lives.
const PyMesh& content(PyObject* self) { return MeshObject::of(self); }

// Expects a class, not an instance, and answers false for anything that is no class. Comparing the
// slot exactly is enough because the class cannot be subclassed (see the flags in add_mesh_type).
bool is_mesh_type(PyObject* type) {
    return PyType_Check(type) &&
           PyType_GetSlot(reinterpret_cast<PyTypeObject*>(type), Py_tp_dealloc) == reinterpret_cast<void*>(mesh_dealloc);
}

// The class a static constructor makes objects of. The interpreter passes no
// class to a static method, and the module has no state to keep it in: it is
// looked up in the imported module.
Ref mesh_class(PyObject* self) {
    // Covers a call that does pass the class as self; a null self, or one that is something else,
    // goes on to the import.
    if (self != nullptr && is_mesh_type(self)) return Ref::borrow(self);
    Ref module = Ref::steal(check_py(PyImport_ImportModule("qorvane._core")));
    Ref type = Ref::steal(check_py(PyObject_GetAttrString(module.get(), "Mesh")));
    // A script can rebind the module attribute. Without this check new_mesh would cast a foreign
    // object to a type and create a mesh object of the wrong layout.
    QOR_CHECK(is_mesh_type(type.get()), "qorvane._core.Mesh is not the Mesh class");
    return type;
}

// Needs the interpreter lock, since it may import and does allocate. The local reference keeps the
// class alive until the object exists, and the mesh is moved in, not copied.
Ref new_mesh(PyObject* self, PyMesh mesh) {
    Ref type = mesh_class(self);
    return MeshObject::create(reinterpret_cast<PyTypeObject*>(type.get()), std::move(mesh));
}

// A structured grid too large to hold (or to count in the meshers' unsigned
// divisions) is a memory error, not a wrong mesh.
void check_grid_size(std::initializer_list<std::uint64_t> divisions, bool quadratic) {
    // Counted in floating point so that the product cannot wrap round. A linear grid has n + 1
    // nodes along a side, a quadratic one 2n + 1. For a linear 100000 x 100000 grid that gives
    // 100001 squared, just over 1e10, which is refused; 99999 x 99999 gives exactly 1e10 and
    // passes.
    double nodes = 1.0;
    for (std::uint64_t n : divisions) {
        // The callers narrow the divisions to unsigned afterwards. With a 32-bit unsigned,
        // 4294967296 would turn into 0 there and pass for a small grid.
        if (n > std::numeric_limits<unsigned>::max()) throw std::bad_alloc();
        nodes *= (quadratic ? 2.0 : 1.0) * static_cast<double>(n) + 1.0;
    }
    if (nodes > 1e10) throw std::bad_alloc();
}

// Runs f with the interpreter lock released and polled for a stop (Ctrl+C or the
// thread's stop check, interrupt.hpp): building or copying a large mesh leaves the
// other threads running and ends at a stop request with qor::Interrupted. f must not
// touch Python objects. Call with the lock held.
template <class F>
auto released(F&& f) {
    // Destroyed in reverse order: polling ends first, then the lock is taken back. An exception
    // from f leaves the same way, so a handler around released() runs with the lock held and may
    // use Python again.
    AllowThreads unlocked;
    qor::InterruptScope polled;
    return f();
}

// ---- static constructors ----------------------------------------------------

constexpr Param kRectangleParams[] = {{"lx"}, {"ly"}, {"nx"}, {"ny"}, {"element", "\"quad4\""}, {"grading", "0.0"}};
// The order of the parameters fixes the indices used in rectangle(), such as a.f64(5, 0.0) for
// grading. A default stands in two places, as text in the parameter table and as a value in the
// accessor call, and the two must agree.
constexpr Signature kRectangle{"rectangle", "Mesh", Kind::StaticMethod, kRectangleParams,
                               "Structured rectangle [0, lx] x [0, ly] with sets left, right, bottom, top."};

bool positive_size(double v) { return v > 0.0 && std::isfinite(v); }

// Follows the pattern of the grid constructors: convert every argument, check the values, check
// the size, build without the lock, wrap with it.
PyObject* rectangle(PyObject* self, PyObject* args, PyObject* kwargs) {
    return bound_call(kRectangle, args, kwargs, [&](const Args& a) {
        // All conversions come before the value checks, in parameter order, so an argument of the
        // wrong kind is reported ahead of a value that is out of range.
        const double lx = a.f64(0), ly = a.f64(1);
        const std::uint64_t nx = a.u64(2), ny = a.u64(3);
        const std::string element = a.str(4, "quad4");
        const double grading = a.f64(5, 0.0);

        const CellType type = cell_type(element);
        if (type != CellType::Tri3 && type != CellType::Tri6 && type != CellType::Quad4 && type != CellType::Quad9)
            throw ValueErr("rectangle supports tri3, tri6, quad4 and quad9");
        // Negated tests so that NaN fails; an infinite size would give NaN nodes.
        if (!positive_size(ly) || !positive_size(lx) || nx == 0 || ny == 0)
            throw ValueErr("sizes and divisions must be positive");
        // Zero of either sign means no grading. A NaN with quad4 passes the element test and is
        // refused by the finite test; with quad9 the message is about the element instead.
        const bool graded = !(grading == 0.0);  // NaN counts as graded
        if (graded && type != CellType::Tri3 && type != CellType::Quad4)
            throw ValueErr("grading is available for tri3 and quad4 only");
        if (graded && !std::isfinite(grading)) throw ValueErr("grading must be a finite number");
        // Has to come before the casts to unsigned below, which rely on its limit for each
        // division.
        check_grid_size({nx, ny}, qor_mesh::is_quadratic(type));
        // The lambda uses only C++ values converted earlier, as it runs without the lock. Grading
        // moves the nodes of the local mesh before it is returned, so no ungraded state gets out.
        qor_mesh::Mesh mesh = released([&] {
            qor_mesh::Mesh m = qor_mesh::rectangle(lx, ly, static_cast<unsigned>(nx), static_cast<unsigned>(ny), type);
            if (graded) qor_mesh::apply_grading(m, lx, ly, grading);
            return m;
        });
        return new_mesh(self, PyMesh::from_single(std::move(mesh))).release();
    });
}

constexpr Param kCuboidParams[] = {{"lx"}, {"ly"}, {"lz"}, {"nx"}, {"ny"}, {"nz"}, {"element", "\"hex8\""}};
// As for rectangle, the indices in cuboid() follow the parameter order, and the default element is
// repeated in a.str(6, "hex8").
constexpr Signature kCuboid{"cuboid", "Mesh", Kind::StaticMethod, kCuboidParams,
                            "Structured box [0, lx] x [0, ly] x [0, lz] with sets left, right, bottom, top, back, "
                            "front."};

// Same sequence as rectangle(), with a third direction and no grading.
PyObject* cuboid(PyObject* self, PyObject* args, PyObject* kwargs) {
    return bound_call(kCuboid, args, kwargs, [&](const Args& a) {
        const double lx = a.f64(0), ly = a.f64(1), lz = a.f64(2);
        const std::uint64_t nx = a.u64(3), ny = a.u64(4), nz = a.u64(5);
        const std::string element = a.str(6, "hex8");

        const CellType type = cell_type(element);
        if (type != CellType::Tet4 && type != CellType::Tet10 && type != CellType::Hex8)
            throw ValueErr("cuboid supports hex8, tet4 and tet10");
        if (!positive_size(lz) || !positive_size(ly) || !positive_size(lx) || nx == 0 || ny == 0 || nz == 0)
            throw ValueErr("sizes and divisions must be positive");
        // The element type changes the limit. With 1100 divisions each way, hex8 has 1101 cubed,
        // about 1.3e9 nodes, and passes, while tet10 has 2201 cubed, about 1.07e10, and is
        // refused.
        check_grid_size({nx, ny, nz}, qor_mesh::is_quadratic(type));
        qor_mesh::Mesh mesh = released([&] {
            return qor_mesh::cuboid(lx, ly, lz, static_cast<unsigned>(nx), static_cast<unsigned>(ny),
                                    static_cast<unsigned>(nz), type);
        });
        return new_mesh(self, PyMesh::from_single(std::move(mesh))).release();
    });
}

constexpr Param kReadGmshParams[] = {{"path"}};
constexpr Signature kReadGmsh{"read_gmsh", "Mesh", Kind::StaticMethod, kReadGmshParams,
                              "Read a Gmsh MSH 2.2 ASCII file; physical groups become named sets."};

// Reads the text once and parses it as a single-type mesh; only if that fails because the cell
// types are mixed is the same text parsed again as a mixed mesh. A single-type file therefore
// gives a PyMesh with its single mesh set, which point data in write_vtk depends on.
PyObject* read_gmsh(PyObject* self, PyObject* args, PyObject* kwargs) {
    return bound_call(kReadGmsh, args, kwargs, [&](const Args& a) {
        const std::string path = a.path(0);
        // Read and parsed with the lock released: a large file takes seconds.
        std::string text;
        // The handlers turn errors into Python exceptions and so must stay outside released(),
        // where the lock is held again. FileRefused is listed first so that a refused file gets
        // its own report before the general handler can take it.
        try {
            text = released([&] { return qor_mesh::read_text_file(path); });
        } catch (const qor_mesh::FileRefused& e) {
            throw_refused(path, e);
        } catch (const qor_mesh::MeshError& e) {
            throw_file_error(path, e);
        }
        // A sentence that names the file and what is wrong with it.
        const auto refused = [&](const qor_mesh::MeshError& e) {
            return ValueErr("Cannot read the mesh file " + path + ": " + e.message() + ".");
        };
        // Still empty after the first attempt only when the error was the mixed-type one; any
        // other mesh error leaves the function as a ValueErr.
        std::optional<PyMesh> mesh;
        try {
            mesh = released([&] { return PyMesh::from_single(qor_mesh::parse_gmsh(text)); });
        } catch (const qor_mesh::MeshError& e) {
            if (!qor_mesh::is_mixed_type_error(e)) throw refused(e);
        }
        if (!mesh) {
            try {
                // A mesh error is final here, even one about mixed types, as there is no further
                // form to try.
                mesh = released([&] { return PyMesh::from_mixed(qor_mesh::parse_gmsh_mixed(text)); });
            } catch (const qor_mesh::MeshError& e) {
                throw refused(e);
            }
        }
        return new_mesh(self, std::move(*mesh)).release();
    });
}

// Node lists of cells or facets: the node count of the type, indices below n.
void check_entity(const std::string& label, const qor_mesh::NodeList& nodes, CellType type, std::uint64_t n_nodes) {
    // The label opens the message and tells the user which entry is wrong. For label "cell 3", a
    // quad4 type and three nodes, expected is 4 and the text reads "cell 3: 3 nodes given, 4
    // expected for quad4". The count is tested before the indices, so a list with both faults
    // reports the count.
    const unsigned expected = qor_mesh::nodes_per_cell(type);
    if (nodes.size() != expected)
        throw ValueErr(label + ": " + std::to_string(nodes.size()) + " nodes given, " + std::to_string(expected) +
                        " expected for " + std::string(qor_mesh::element_name(type)));
    for (std::uint64_t i : nodes)
        if (i >= n_nodes)
            throw ValueErr(label + ": node index " + std::to_string(i) + " out of range (n_nodes = " +
                            std::to_string(n_nodes) + ")");
}

// Converts only. Lengths and index ranges are not known to be right until check_entity has seen
// each list, because the element type and node count are separate arguments.
std::vector<qor_mesh::NodeList> to_node_lists(PyObject* obj) {
    std::vector<qor_mesh::NodeList> lists;
    for_each_item(obj, [&](std::size_t, PyObject* item) { lists.push_back(to_u64_list(item)); });
    return lists;
}

// A pair given as a tuple or list of two items.
std::pair<Ref, Ref> to_pair(PyObject* obj) {
    // Strings and other sequences of length two are turned away here; subclasses of tuple and list
    // are accepted, which is why the size is asked for through the general sequence call.
    if (!(PyTuple_Check(obj) || PyList_Check(obj))) raise_kind_error(obj, "tuple of 2");
    // A subclass's __len__ may raise: its error stays.
    const Py_ssize_t n = PySequence_Size(obj);
    // A negative size means that a Python exception is already set. PyErrorSet passes that one on
    // instead of replacing it.
    if (n < 0) throw PyErrorSet{};
    if (n != 2) raise_kind_error(obj, "tuple of 2");
    // Both items are new references, so they outlive a list that script code changes while the
    // first item is being converted.
    return {Ref::steal(check_py(PySequence_GetItem(obj, 0))), Ref::steal(check_py(PySequence_GetItem(obj, 1)))};
}

// One converted entry of the facet_sets argument. The element is still plain text and the facets
// are unchecked; from_arrays resolves and checks both.
struct FacetSetArg {
    std::string name, element;
    std::vector<qor_mesh::NodeList> facets;
};

// Calls item(key, value) for each entry of a dict, on a copy of its items:
// conversions may run script code (__index__, __float__) that changes the dict.
template <class F>
void for_each_entry(PyObject* obj, F item) {
    // PyDict_Items needs a real dict, so the kind is checked first. The list it makes holds a
    // tuple for each entry, and that tuple keeps key and value alive while the callback runs, even
    // if the dict drops them.
    check_dict(obj);
    Ref items = Ref::steal(check_py(PyDict_Items(obj)));
    for_each_item(items.get(), [&](std::size_t, PyObject* pair) {
        item(PyTuple_GetItem(pair, 0), PyTuple_GetItem(pair, 1));  // borrowed from the pair
    });
}

// An entry "left": (element, [[0, 3], [3, 6]]) becomes one record with name "left", the element
// text and the two facets {0, 3} and {3, 6}.
std::vector<FacetSetArg> to_facet_sets(PyObject* obj) {
    std::vector<FacetSetArg> sets;
    for_each_entry(obj, [&](PyObject* key, PyObject* value) {
        FacetSetArg s;
        s.name = to_str(key);
        // The two owned references last to the end of the callback, through both conversions
        // below.
        auto [element, facets] = to_pair(value);
        s.element = to_str(element.get());
        s.facets = to_node_lists(facets.get());
        sets.push_back(std::move(s));
    });
    return sets;
}

std::vector<std::pair<std::string, qor_mesh::NodeList>> to_node_sets(PyObject* obj) {
    std::vector<std::pair<std::string, qor_mesh::NodeList>> sets;
    for_each_entry(obj, [&](PyObject* key, PyObject* value) {
        // Converted in a statement of its own because C++ leaves the order of evaluating call
        // arguments open; this way a bad key is always reported before a bad value.
        std::string name = to_str(key);
        sets.emplace_back(std::move(name), to_u64_list(value));
    });
    return sets;
}

constexpr Param kFromArraysParams[] = {{"dim"},   {"nodes"},          {"element"},
                                       {"cells"}, {"facet_sets", "None"}, {"node_sets", "None"}};
constexpr Signature kFromArrays{
    "from_arrays", "Mesh", Kind::StaticMethod, kFromArraysParams,
    "Build a single-type mesh from node coordinates (n x 3, float64 bytes), connectivity\n"
    "and named sets: facet_sets maps name -> (facet element, list of facets); node_sets maps\n"
    "name -> list of node indices. Element orientation is repaired automatically."};

// Everything is converted first, then checked, and the mesh is filled as a local object, so an
// error at any point discards it and no half-built Mesh reaches Python.
PyObject* from_arrays(PyObject* self, PyObject* args, PyObject* kwargs) {
    return bound_call(kFromArrays, args, kwargs, [&](const Args& a) {
        const std::uint64_t dim = a.u64(0);
        // A view into the bytes argument, not a copy; it is decoded into coords further down.
        const std::string_view nodes_bytes = a.bytes(1);
        const std::string element = a.str(2);
        std::vector<qor_mesh::NodeList> cells = a.convert(3, to_node_lists);
        std::vector<FacetSetArg> facet_sets;
        if (a.has(4)) facet_sets = a.convert(4, to_facet_sets);
        std::vector<std::pair<std::string, qor_mesh::NodeList>> node_sets;
        if (a.has(5)) node_sets = a.convert(5, to_node_sets);

        if (dim != 2 && dim != 3) throw ValueErr("dim must be 2 or 3");
        // Together the two tests demand a multiple of 24 bytes, and each has its own message. 72
        // bytes are 9 values or 3 nodes; 76 bytes fail here; 80 bytes are 10 values and fail the
        // column test. An empty buffer passes and gives a mesh without nodes, where any node index
        // is then out of range.
        if (nodes_bytes.size() % 8 != 0) throw ValueErr("float64 buffer length is not a multiple of 8");
        if ((nodes_bytes.size() / 8) % 3 != 0) throw ValueErr("nodes must have 3 columns");
        const CellType type = cell_type(element);
        // Tested before the prism and pyramid refusal, so those two names with dim 2 get the
        // dimension message.
        if (qor_mesh::cell_dim(type) != dim)
            throw ValueErr("element '" + element + "' is not a " + std::to_string(dim) + "D cell");
        if (type == CellType::Prism6 || type == CellType::Pyramid5)
            throw ValueErr("prism6 and pyramid5 cells are only available from Gmsh files (finite-volume use)");

        qor_mesh::Mesh mesh;
        const std::vector<double> coords = decode_f64(nodes_bytes);
        // Values lie as x, y, z for one node after another: node 1 takes values 3, 4 and 5. A 2D
        // mesh needs the third column as well.
        mesh.nodes.resize(coords.size() / 3);
        for (std::size_t i = 0; i < mesh.nodes.size(); ++i)
            mesh.nodes[i] = {coords[3 * i], coords[3 * i + 1], coords[3 * i + 2]};
        const std::uint64_t n = mesh.nodes.size();

        // The cells are checked while still in the argument vector and moved into the mesh only
        // after the sets have passed too.
        for (std::size_t i = 0; i < cells.size(); ++i) check_entity("cell " + std::to_string(i), cells[i], type, n);
        for (FacetSetArg& s : facet_sets) {
            // A facet has one dimension less than the mesh: a 3D mesh takes surface elements, a 2D
            // mesh takes line elements.
            const CellType facet_type = cell_type(s.element);
            if (qor_mesh::cell_dim(facet_type) + 1 != dim)
                throw ValueErr("facet set '" + s.name + "': '" + s.element + "' is not a facet of a " +
                                std::to_string(dim) + "D mesh");
            for (std::size_t j = 0; j < s.facets.size(); ++j)
                check_entity("facet " + std::to_string(j) + " of set '" + s.name + "'", s.facets[j], facet_type, n);
            // Facets keep their given order and duplicates, unlike node sets below. The move
            // empties s.facets, so the checks above must come first. An empty list is stored too,
            // as a set without facets.
            mesh.facet_sets[s.name] = qor_mesh::FacetSet{std::move(s.facets), facet_type};
        }
        for (auto& [name, list] : node_sets) {
            // Checked before sorting, so the message names the first bad index in the order the
            // user gave.
            for (std::uint64_t i : list)
                if (i >= n) throw ValueErr("node set '" + name + "': index " + std::to_string(i) + " out of range");
            // std::unique removes only neighbouring duplicates and therefore needs the sort. {5,
            // 2, 5} becomes {2, 5, 5} and then {2, 5}.
            std::sort(list.begin(), list.end());
            list.erase(std::unique(list.begin(), list.end()), list.end());
            mesh.node_sets[name] = std::move(list);
        }
        mesh.cells = std::move(cells);
        mesh.dim = static_cast<unsigned>(dim);
        mesh.cell_type = type;
        // Comes last, once nodes, cells, dimension and cell type are all in place. The index
        // checks above matter here, since repairing orientation has to look up the nodes of a
        // cell.
        mesh.fix_orientation();
        return new_mesh(self, PyMesh::from_single(std::move(mesh))).release();
    });
}

// ---- methods ----------------------------------------------------------------

constexpr Signature kNodesBytes{"nodes_bytes", "Mesh", Kind::Method, {}, "Node coordinates, n x 3 float64 (bytes)."};

// Gives 24 bytes per node, in the x, y, z order that from_arrays takes.
PyObject* nodes_bytes(PyObject* self, PyObject* args, PyObject* kwargs) {
    return bound_call(kNodesBytes, args, kwargs,
                      [&](const Args&) { return f64_bytes(std::span(content(self).nodes())).release(); });
}

// PyTuple_SetItem takes over the reference it is given, while items of an initializer list are
// const. Each is therefore copied, which adds a reference, and the copy is released into the
// tuple. If a step fails, the Ref frees the partly filled tuple.
Ref tuple_of(std::initializer_list<Ref> items) {
    Ref t = Ref::steal(check_py(PyTuple_New(static_cast<Py_ssize_t>(items.size()))));
    Py_ssize_t i = 0;
    for (const Ref& item : items) check_py(PyTuple_SetItem(t.get(), i++, Ref(item).release()));
    return t;
}

constexpr Signature kCellsByType{"cells_by_type", "Mesh", Kind::Method, {},
                                 "Connectivity grouped by cell type: list of (type, nodes per cell, uint64 bytes,\n"
                                 "uint64 bytes of the global cell indices)."};

// Works in two passes: count the cells of each type, allocate bytes of exactly that size with the
// lock held, then fill them without it. The arrays are indexed by the numeric value of the cell
// type, so those values must stay below kCellTypeCount.
PyObject* cells_by_type(PyObject* self, PyObject* args, PyObject* kwargs) {
    return bound_call(kCellsByType, args, kwargs, [&](const Args&) {
        const PyMesh& mesh = content(self);
        // Each cell is visited with the lock released (a single-type mesh is read as it is,
        // without its mixed view): counted, then written into bytes objects made for them.
        std::array<std::uint64_t, qor_mesh::kCellTypeCount> count{};
        released([&] {
            if (mesh.single) {
                count[static_cast<std::size_t>(mesh.single->cell_type)] = mesh.single->cells.size();
                return;
            }
            for (const auto& c : mesh.mixed()->cells) ++count[static_cast<std::size_t>(c.type)];
        });
        // Declared outside the unlocked parts so that, if filling is interrupted, the references
        // are dropped only after the lock is held again.
        std::array<Ref, qor_mesh::kCellTypeCount> conn_bytes, id_bytes;
        // Write positions inside the bytes objects, moved on as values are stored. Writing into
        // bytes is allowed only because no Python code has seen these objects yet.
        std::array<char*, qor_mesh::kCellTypeCount> conn_at{}, id_at{};
        for (std::size_t t = 0; t < qor_mesh::kCellTypeCount; ++t) {
            // A type without cells keeps a null position and no bytes object. The filling pass
            // never touches it, as it visits the same cells that were counted.
            if (count[t] == 0) continue;
            const std::uint64_t npc = qor_mesh::nodes_per_cell(static_cast<CellType>(t));
            // Guards the product in the next line against wrapping, which would allocate too
            // little. Sizes are in 8-byte values: three quad4 cells need 12 for the connectivity
            // (96 bytes) and 3 for the indices (24 bytes).
            if (count[t] > std::numeric_limits<std::uint64_t>::max() / npc) throw std::bad_alloc();
            conn_bytes[t] = detail::new_bytes(count[t] * npc, &conn_at[t]);
            id_bytes[t] = detail::new_bytes(count[t], &id_at[t]);
        }
        released([&] {
            const auto put = [&](std::size_t i, CellType type, const qor_mesh::NodeList& nodes) {
                const auto t = static_cast<std::size_t>(type);
                // The buffer was sized from the node count of the type, so a cell with more nodes
                // would write past its end and one with fewer would shift all cells after it.
                QOR_CHECK(nodes.size() == qor_mesh::nodes_per_cell(type),
                          "cell " + std::to_string(i) + " has " + std::to_string(nodes.size()) + " nodes");
                for (std::uint64_t n : nodes) {
                    detail::put_le(conn_at[t], n);
                    conn_at[t] += 8;
                }
                // Stores the position in the whole mesh, so per-type results can be put back in
                // mesh order. For cells tri3, quad4, tri3 the tri3 group gets indices 0 and 2 and
                // the quad4 group gets 1.
                detail::put_le(id_at[t], static_cast<std::uint64_t>(i));
                id_at[t] += 8;
            };
            // Polls at cells 0, 65536, 131072 and so on: often enough to react to a stop request,
            // rarely enough not to slow the loop.
            constexpr std::size_t kPollEvery = 1 << 16;
            if (mesh.single) {
                const auto& cells = mesh.single->cells;
                for (std::size_t i = 0; i < cells.size(); ++i) {
                    if (i % kPollEvery == 0) qor::poll_interrupt();
                    put(i, mesh.single->cell_type, cells[i]);
                }
                return;
            }
            const auto& cells = mesh.mixed()->cells;
            for (std::size_t i = 0; i < cells.size(); ++i) {
                if (i % kPollEvery == 0) qor::poll_interrupt();
                put(i, cells[i].type, cells[i].nodes);
            }
        });
        Ref list = Ref::steal(check_py(PyList_New(0)));
        // Groups come out in the order of the cell type values, not in the order in which the
        // types first appear in the mesh.
        for (std::size_t t = 0; t < qor_mesh::kCellTypeCount; ++t) {
            if (count[t] == 0) continue;
            const auto type = static_cast<CellType>(t);
            Ref item = tuple_of({py_str(qor_mesh::element_name(type)), py_int(qor_mesh::nodes_per_cell(type)),
                                 conn_bytes[t], id_bytes[t]});
            check_py(PyList_Append(list.get(), item.get()));
        }
        return list.release();
    });
}

constexpr Signature kFacetSets{"facet_sets", "Mesh", Kind::Method, {},
                               "Boundary facet sets: list of (name, facet type, nodes per facet, uint64 bytes)."};

// A single-type mesh gives one entry per set. A mixed mesh gives one entry per set and facet type,
// so the same name can occur several times and callers must not treat it as unique.
PyObject* facet_sets(PyObject* self, PyObject* args, PyObject* kwargs) {
    return bound_call(kFacetSets, args, kwargs, [&](const Args&) {
        Ref list = Ref::steal(check_py(PyList_New(0)));
        const PyMesh& mesh = content(self);
        if (mesh.single) {
            // One facet type per set: the mixed view (a copy of every cell) is not needed.
            for (const auto& [name, set] : mesh.single->facet_sets) {
                // Sets without facets are left out here, which matches the mixed branch, where a
                // type with no facet adds no entry.
                if (set.facets.empty()) continue;
                std::vector<std::uint64_t> connectivity;
                // Facets are laid end to end, {0, 1} and {1, 2} giving 0, 1, 1, 2; the
                // nodes-per-facet number in the tuple tells the reader where to cut.
                for (const auto& f : set.facets) connectivity.insert(connectivity.end(), f.begin(), f.end());
                Ref item = tuple_of({py_str(name), py_str(qor_mesh::element_name(set.facet_type)),
                                     py_int(qor_mesh::nodes_per_cell(set.facet_type)), u64_bytes(connectivity)});
                check_py(PyList_Append(list.get(), item.get()));
            }
            return list.release();
        }
        for (const auto& [name, facets] : mesh.mixed()->facet_sets) {
            // Scans the facets once per cell type, which keeps facets of one type together and in
            // their stored order.
            for (std::size_t t = 0; t < qor_mesh::kCellTypeCount; ++t) {
                const auto type = static_cast<CellType>(t);
                std::vector<std::uint64_t> connectivity;
                bool present = false;
                for (const auto& f : facets)
                    if (f.type == type) {
                        present = true;
                        connectivity.insert(connectivity.end(), f.nodes.begin(), f.nodes.end());
                    }
                if (!present) continue;
                Ref item = tuple_of({py_str(name), py_str(qor_mesh::element_name(type)),
                                     py_int(qor_mesh::nodes_per_cell(type)), u64_bytes(connectivity)});
                check_py(PyList_Append(list.get(), item.get()));
            }
        }
        return list.release();
    });
}

Ref str_list(const std::vector<std::string>& names) {
    return list_of(names.size(), [&](std::size_t i) { return py_str(names[i]); });
}

constexpr Signature kSetNames{"set_names", "Mesh", Kind::Method, {}, "Names of all facet and node sets."};

PyObject* set_names(PyObject* self, PyObject* args, PyObject* kwargs) {
    return bound_call(kSetNames, args, kwargs,
                      [&](const Args&) { return str_list(content(self).set_names()).release(); });
}

constexpr Param kNodeSetParams[] = {{"name"}};
constexpr Signature kNodeSet{"node_set", "Mesh", Kind::Method, kNodeSetParams,
                             "Sorted node indices of a facet or node set."};

PyObject* node_set(PyObject* self, PyObject* args, PyObject* kwargs) {
    return bound_call(kNodeSet, args, kwargs, [&](const Args& a) {
        const std::string name = a.str(0);
        const PyMesh& m = content(self);
        // An empty optional means that the name is unknown. A set that exists but has no nodes is
        // a different case and gives an empty list, not an error.
        std::optional<qor_mesh::NodeList> nodes = m.node_set(name);
        if (!nodes) throw ValueErr("no set named '" + name + "' (sets: " + name_list(m.set_names()) + ")");
        return py_list(*nodes).release();
    });
}

constexpr Signature kBounds{"bounds", "Mesh", Kind::Method, {}, "(min corner, max corner)."};

PyObject* bounds(PyObject* self, PyObject* args, PyObject* kwargs) {
    return bound_call(kBounds, args, kwargs, [&](const Args&) {
        auto [lo, hi] = content(self).bounds();
        // Each corner has three coordinates, also for a 2D mesh.
        auto corner = [](const qor_mesh::Point& p) { return tuple_of({py_float(p[0]), py_float(p[1]), py_float(p[2])}); };
        return tuple_of({corner(lo), corner(hi)}).release();
    });
}

// A field to write: (name, n_components, float64 bytes).
struct FieldArg {
    std::string name;
    std::uint64_t components = 0;
    Ref values;              // the bytes object, kept alive for `bytes`
    std::string_view bytes;
};

// Checks only the shape and kind of each entry. Whether the component count and the number of
// bytes fit the mesh is left to check_fields, which knows the number of nodes or cells.
std::vector<FieldArg> to_fields(PyObject* obj) {
    std::vector<FieldArg> fields;
    for_each_item(obj, [&](std::size_t, PyObject* item) {
        if (!(PyTuple_Check(item) || PyList_Check(item))) raise_kind_error(item, "tuple of 3");
        const Py_ssize_t n = PySequence_Size(item);
        if (n < 0) throw PyErrorSet{};
        if (n != 3) raise_kind_error(item, "tuple of 3");
        // All three items are fetched before the first conversion, so script code run by to_str or
        // to_u64 cannot swap or free the later ones.
        Ref name = Ref::steal(check_py(PySequence_GetItem(item, 0)));
        Ref comps = Ref::steal(check_py(PySequence_GetItem(item, 1)));
        Ref values = Ref::steal(check_py(PySequence_GetItem(item, 2)));
        // Conversions may run script code that changes the list: keep our own reference.
        std::string text = to_str(name.get());
        std::uint64_t k = to_u64(comps.get());
        std::string_view data = to_bytes(values.get());
        // The view points into the memory of the bytes object, not into the record, so it stays
        // valid when the vector grows and moves its records.
        fields.push_back({std::move(text), k, values, data});
    });
    return fields;
}

// Decoded values of one field, kept alive for the VtkField that borrows them.
struct FieldData {
    std::vector<double> scalars;
    std::vector<qor_mesh::Point> vectors;
};

// Must run before vtk_fields, which relies on the component count being 1 or 3 and on complete
// triples.
void check_fields(const std::vector<FieldArg>& fields, std::uint64_t entities) {
    for (const FieldArg& f : fields) {
        if (f.bytes.size() % 8 != 0) throw ValueErr("float64 buffer length is not a multiple of 8");
        if (f.components != 1 && f.components != 3)
            throw ValueErr("field '" + f.name + "': 1 or 3 components expected");
        const std::uint64_t values = f.bytes.size() / 8;
        // For 4 nodes and 3 components, 12 values or 96 bytes are expected. The component count
        // has been limited to 1 or 3 by now, which keeps a huge number from a script out of this
        // product.
        if (values != f.components * entities)
            throw ValueErr("field '" + f.name + "': " + std::to_string(values) + " values for " +
                            std::to_string(entities) + " entities with " + std::to_string(f.components) +
                            " components");
    }
}

// The returned fields refer to the arrays in data, so the caller has to keep data alive and
// unchanged until the file is written.
std::vector<qor_mesh::VtkField> vtk_fields(const std::vector<FieldArg>& fields, std::vector<FieldData>& data) {
    // Sized once, before any field refers to an element. Growing it inside the loop could move the
    // elements and leave earlier fields pointing at freed memory.
    data.resize(fields.size());
    std::vector<qor_mesh::VtkField> out;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        std::vector<double> values = decode_f64(fields[i].bytes);
        if (fields[i].components == 1) {
            data[i].scalars = std::move(values);
            out.push_back({fields[i].name, qor_mesh::VtkField::Scalars(data[i].scalars)});
        } else {
            // Takes every count other than 1 as 3. Six values become two vectors, the first from
            // values 0 to 2 and the second from 3 to 5.
            data[i].vectors.resize(values.size() / 3);
            for (std::size_t k = 0; k < data[i].vectors.size(); ++k)
                data[i].vectors[k] = {values[3 * k], values[3 * k + 1], values[3 * k + 2]};
            out.push_back({fields[i].name, qor_mesh::VtkField::Vectors(data[i].vectors)});
        }
    }
    return out;
}

constexpr Param kWriteVtkParams[] = {{"path"}, {"point_data", "..."}, {"cell_data", "..."}};
constexpr Signature kWriteVtk{"write_vtk", "Mesh", Kind::Method, kWriteVtkParams,
                              "Write legacy VTK. Each field is (name, n_components (1 or 3), float64 bytes).\n"
                              "Point data needs a single-type mesh."};

// Converts and checks all fields before the writer is called, so a bad field is reported without
// the output file being touched.
PyObject* write_vtk(PyObject* self, PyObject* args, PyObject* kwargs) {
    return bound_call(kWriteVtk, args, kwargs, [&](const Args& a) {
        const std::string path = a.path(0);
        std::vector<FieldArg> point_args, cell_args;
        if (a.has(1)) point_args = a.convert(1, to_fields);
        if (a.has(2)) cell_args = a.convert(2, to_fields);
        const PyMesh& m = content(self);
        check_fields(point_args, m.nodes().size());
        check_fields(cell_args, m.cell_count());
        if (!m.single && !point_args.empty()) throw ValueErr("point data needs a single-type mesh; use cell data");

        // These hold the decoded numbers that the two field lists below refer to. They are
        // declared first and so are destroyed last.
        std::vector<FieldData> point_data, cell_data;
        const auto point_fields = vtk_fields(point_args, point_data);
        const auto cell_fields = vtk_fields(cell_args, cell_data);
        try {
            if (m.single)
                qor_mesh::write_vtk(path, *m.single, point_fields, cell_fields);
            else
                qor_mesh::write_vtk_cells(path, *m.mixed(), cell_fields);
        } catch (const qor_mesh::FileRefused& e) {
            throw_refused(path, e);
        } catch (const qor_mesh::MeshError& e) {
            throw_file_error(path, e);
        }
        Py_RETURN_NONE;
    });
}

PyObject* mesh_repr(PyObject* self) {
    // The interpreter calls this directly, without an argument list, so it uses guarded where the
    // methods use bound_call. A 2 x 2 rectangle of quad4 starts with "Mesh(2D, 9 nodes, 4 cells,
    // element=quad4".
    return guarded([&] {
        const PyMesh& m = content(self);
        const std::string text = "Mesh(" + std::to_string(m.dim()) + "D, " +
                                 std::to_string(m.nodes().size()) + " nodes, " +
                                 std::to_string(m.cell_count()) + " cells, element=" + m.element() +
                                 ", sets=" + name_list(m.set_names()) + ")";
        return py_str(text).release();
    });
}

// ---- properties -------------------------------------------------------------

PyObject* get_dim(PyObject* self, void*) {
    return guarded([&] { return py_int(content(self).dim()).release(); });
}
PyObject* get_n_nodes(PyObject* self, void*) {
    return guarded([&] { return py_int(content(self).nodes().size()).release(); });
}
PyObject* get_n_cells(PyObject* self, void*) {
    return guarded([&] { return py_int(content(self).cell_count()).release(); });
}
PyObject* get_element(PyObject* self, void*) {
    return guarded([&] { return py_str(content(self).element()).release(); });
}

// The null second function makes each property read-only, so assigning to it raises
// AttributeError. The row of nulls ends the table. Python keeps pointers into this array, so it
// must last as long as the class.
PyGetSetDef mesh_getset[] = {
    {"dim", get_dim, nullptr, nullptr, nullptr},
    {"n_nodes", get_n_nodes, nullptr, nullptr, nullptr},
    {"n_cells", get_n_cells, nullptr, nullptr, nullptr},
    {"element", get_element, nullptr, "Element type name, or \"mixed\" when the cells have more than one shape.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Made on first use and kept for the rest of the process, because the method objects of the class
// go on pointing at its entries. Each function names its signature again in bound_call, and it has
// to be the one it is paired with here.
MethodTable& mesh_methods() {
    static MethodTable table{
        {kRectangle, rectangle},   {kCuboid, cuboid},         {kReadGmsh, read_gmsh},
        {kFromArrays, from_arrays}, {kNodesBytes, nodes_bytes}, {kCellsByType, cells_by_type},
        {kFacetSets, facet_sets},  {kSetNames, set_names},    {kNodeSet, node_set},
        {kBounds, bounds},         {kWriteVtk, write_vtk},
    };
    return table;
}

const char kMeshDoc[] =
    "A 2D or 3D mesh. Single-element-type meshes can be used by every solver; meshes with\n"
    "several cell types (from Gmsh) only by the finite-volume `Flow` solver.";

}  // namespace

int add_mesh_type(PyObject* module) {
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(kMeshDoc)},
        {Py_tp_dealloc, reinterpret_cast<void*>(mesh_dealloc)},
        {Py_tp_repr, reinterpret_cast<void*>(mesh_repr)},
        {Py_tp_methods, mesh_methods().defs()},
        {Py_tp_getset, mesh_getset},
        {0, nullptr},
    };
    // Instantiation is disallowed, so Mesh() fails and each object comes from new_mesh with its
    // content set. The base-type flag is absent, so there are no subclasses, which the exact slot
    // comparison in is_mesh_type depends on.
    return add_type(module, "qorvane._core.Mesh", static_cast<int>(sizeof(MeshObject)),
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE, slots);
}

// Returns null for any other object and leaves it to the caller to react. The pointer is borrowed:
// it is valid only while obj is alive.
const PyMesh* as_mesh(PyObject* obj) {
    return is_mesh_type(reinterpret_cast<PyObject*>(Py_TYPE(obj))) ? &content(obj) : nullptr;
}

// For callers that require a mesh. raise_kind_error leaves by exception, so the dereference below
// it is reached only with a valid pointer; the reference has the same lifetime as the one from
// as_mesh.
const PyMesh& to_mesh(PyObject* obj) {
    const PyMesh* m = as_mesh(obj);
    if (m == nullptr) raise_kind_error(obj, "Mesh");
    return *m;
}

}  // namespace _core::mesh

/*
 * Converts script dicts and tuples into the library's material and laminate records. Values pass
 * through get, which treats None like a missing key, and through required, which turns a missing
 * value into an error. The library's own validation runs last, on a completely filled record.
 * Python errors leave as PyErrorSet and refused values as ValueErr, so a caller receives either a
 * full record or an exception.
 */
#include "ply_records.hpp"

#include "convert.hpp"
#include "errors.hpp"

#include <cmath>
#include <string>

namespace _core::composites {

namespace {

double required(PyObject* dict, const char* key, const char* what) {
    std::optional<double> v = get(dict, key);
    if (!v) throw ValueErr(std::string(what) + " needs '" + key + "'");
    return *v;
}

void check_ply(const qor_mech::composite::Orthotropic& ply) {
    if (std::optional<std::string> err = ply.validate()) throw ValueErr(*err);
}

}  // namespace

std::optional<double> get(PyObject* dict, const char* key) {
    Ref name = Ref::steal(check_py(PyUnicode_FromString(key)));
    // A null result means either a missing key or a failed lookup (a key comparison that raised,
    // for example); only the pending error tells them apart.
    PyObject* value = PyDict_GetItemWithError(dict, name.get());  // borrowed
    if (value == nullptr) {
        if (PyErr_Occurred()) throw PyErrorSet{};
        return std::nullopt;
    }
    if (value == Py_None) return std::nullopt;
    Ref keep = Ref::borrow(value);  // the conversion may run code that changes the dict
    return to_f64(keep.get());
}

// Leaves out check_ply so that laminate can hand unchecked plies to Laminate::create, which then
// judges the lay-up as a whole.
qor_mech::composite::Orthotropic read_orthotropic(PyObject* dict) {
    constexpr const char* kWhat = "orthotropic material";
    qor_mech::composite::Orthotropic p;
    p.E1 = required(dict, "E1", kWhat);
    p.E2 = required(dict, "E2", kWhat);
    p.nu12 = required(dict, "nu12", kWhat);
    p.G12 = required(dict, "G12", kWhat);
    p.nu23 = get(dict, "nu23").value_or(0.4);
    // Defaults treat the ply as alike in directions 2 and 3. They are set first and overwritten
    // below by the values given.
    p.E3 = p.E2;
    p.nu13 = p.nu12;
    p.G13 = p.G12;
    // The isotropic relation in the 2-3 plane, so nu23 must be read before it: E2 = 10 with nu23 =
    // 0.4 gives 10 / 2.8 = 3.57. It uses E2 even when the dict gives a different E3.
    p.G23 = p.E2 / (2.0 * (1.0 + p.nu23));
    if (auto v = get(dict, "E3")) p.E3 = *v;
    if (auto v = get(dict, "nu13")) p.nu13 = *v;
    if (auto v = get(dict, "G13")) p.G13 = *v;
    if (auto v = get(dict, "G23")) p.G23 = *v;
    p.alpha1 = get(dict, "alpha1").value_or(0.0);
    p.alpha2 = get(dict, "alpha2").value_or(0.0);
    // Falls back to the alpha2 just read, so that line must come first.
    p.alpha3 = get(dict, "alpha3").value_or(p.alpha2);
    const std::optional<double> xt = get(dict, "Xt"), xc = get(dict, "Xc"), yt = get(dict, "Yt"),
                                yc = get(dict, "Yc"), s = get(dict, "S");
    const bool all = xt && xc && yt && yc && s;
    const bool none = !xt && !xc && !yt && !yc && !s;
    // A partial set, such as Xt alone, is refused; with none given, strengths keeps its initial
    // state.
    if (!all && !none) throw ValueErr("give all five ply strengths (Xt, Xc, Yt, Yc, S) or none");
    if (all) p.strengths = qor_mech::composite::PlyStrengths{*xt, *xc, *yt, *yc, *s};
    return p;
}

qor_mech::composite::Orthotropic orthotropic(PyObject* dict) {
    qor_mech::composite::Orthotropic p = read_orthotropic(dict);
    check_ply(p);
    return p;
}

qor_mech::composite::Laminate laminate(PyObject* list) {
    std::vector<qor_mech::composite::Ply> plies;
    const Py_ssize_t n = PyList_Size(list);
    if (n < 0) throw PyErrorSet{};
    // The size is asked for again on each pass because converting an item can run script code that
    // shortens the list.
    for (Py_ssize_t i = 0; i < n && i < PyList_Size(list); ++i) {
        Ref item = Ref::borrow(PyList_GetItem(list, i));  // kept while its items are read
        if (!item) throw PyErrorSet{};
        if (!PyTuple_Check(item.get())) raise_kind_error(item.get(), "tuple");
        const Py_ssize_t len = PyTuple_Size(item.get());
        if (len != 3)
            throw ValueErr("expected tuple of length 3, but got tuple of length " + std::to_string(len));
        // The tuple cannot change and item keeps it alive, so the borrowed dict outlasts the float
        // conversions below, which may run script code.
        PyObject* material = PyTuple_GetItem(item.get(), 0);  // borrowed from the tuple
        if (!PyDict_Check(material)) raise_kind_error(material, "dict");
        qor_mech::composite::Ply ply;
        ply.thickness = to_f64(PyTuple_GetItem(item.get(), 1));
        ply.angle = to_f64(PyTuple_GetItem(item.get(), 2));
        ply.material = read_orthotropic(material);
        plies.push_back(ply);
    }
    // The result holds either the laminate or an error sentence, so the string is tested before
    // the laminate is moved out.
    auto made = qor_mech::composite::Laminate::create(std::move(plies));
    if (auto* err = std::get_if<std::string>(&made)) throw ValueErr(*err);
    return std::get<qor_mech::composite::Laminate>(std::move(made));
}

qor_mech::fatigue::FatigueMaterial fatigue_material(PyObject* dict) {
    constexpr const char* kWhat = "fatigue material";
    qor_mech::fatigue::FatigueMaterial m;
    m.e = required(dict, "E", kWhat);
    m.su = required(dict, "Su", kWhat);
    m.sy = required(dict, "Sy", kWhat);
    m.sigma_f = required(dict, "sf", kWhat);
    m.b = required(dict, "b", kWhat);
    m.eps_f = required(dict, "ef", kWhat);
    m.c = required(dict, "c", kWhat);
    m.k_prime = required(dict, "Kp", kWhat);
    m.n_prime = required(dict, "np", kWhat);
    // The one optional entry: it stays empty, with no default made up here, when Se is absent or
    // None.
    m.se = get(dict, "Se");
    if (std::optional<std::string> err = m.validate()) throw ValueErr(*err);
    return m;
}

Ref mat3(const std::array<std::array<double, 3>, 3>& m) {
    return list_of(3, [&](std::size_t i) { return list_of(3, [&](std::size_t j) { return py_float(m[i][j]); }); });
}

}  // namespace _core::composites

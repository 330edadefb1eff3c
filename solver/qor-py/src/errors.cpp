#include "errors.hpp"

#include "interrupt.hpp"
#include "ref.hpp"

#include <qor_linalg/error.hpp>
#include <qor_linalg/interrupt.hpp>
#include <qor_mesh/mesh_error.hpp>

#include <exception>
#include <new>

namespace _core {

PyObject* value_err(const std::string& message) {
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
    if (text == nullptr) return nullptr;
    PyErr_SetObject(PyExc_ValueError, text);
    Py_DECREF(text);
    return nullptr;
}

PyObject* value_err(const char* message) {
    PyErr_SetString(PyExc_ValueError, message);
    return nullptr;
}

PyObject* raise_current() noexcept {
    try {
        throw;
    } catch (const PyErrorSet&) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    } catch (const ValueErr& e) {
        value_err(e.message());
    } catch (const qor_mesh::MeshError& e) {
        value_err(e.what());
    } catch (const qor::UserError& e) {
        value_err(e.what());
    } catch (const qor::Interrupted&) {
        restore_interrupt();
    } catch (const qor::OutOfMemory& e) {
        PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (const std::bad_alloc&) {
        PyErr_SetString(PyExc_MemoryError,
                        "there is not enough memory for this computation: use a coarser model or free memory");
    } catch (const qor::InternalError& e) {
        // The text alone: the place of the failed check means nothing to a script.
        PyErr_SetString(PyExc_RuntimeError, e.message().c_str());
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
    return nullptr;
}

void add_note(std::string_view note) noexcept {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    if (type == nullptr) return;
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
    if (value != nullptr && PyObject_HasAttrString(value, "add_note")) {
        Ref text = Ref::steal(PyUnicode_FromStringAndSize(note.data(), static_cast<Py_ssize_t>(note.size())));
        Ref r = text ? Ref::steal(PyObject_CallMethod(value, "add_note", "O", text.get())) : Ref();
        // A failing note never replaces the exception it was meant for.
        if (!r) PyErr_Clear();
    }
    PyErr_Restore(type, value, tb);
}

}  // namespace _core

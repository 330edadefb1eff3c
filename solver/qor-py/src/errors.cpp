/*
 * Turns C++ failures of the binding layer into Python exceptions and can attach a note to an
 * exception already set. raise_current rethrows the exception being handled and picks the Python
 * type by its C++ type. The two file helpers throw instead of returning: where an errno is known
 * they set an OSError and throw PyErrorSet, which raise_current then leaves alone, and otherwise
 * they throw ValueErr, which it turns into a ValueError. The functions touch the interpreter's
 * error state, so the caller must hold the interpreter lock.
 */
#include "errors.hpp"

#include "interrupt.hpp"
#include "ref.hpp"

#include <qor_linalg/error.hpp>
#include <qor_linalg/format.hpp>
#include <qor_linalg/interrupt.hpp>
#include <qor_mesh/mesh_error.hpp>
#include <qor_mesh/text_file.hpp>

#include <exception>
#include <new>

namespace _core {

PyObject* value_err(const std::string& message) {
    // The explicit size keeps NUL characters inside the message, and "replace" puts a substitute
    // character for bytes that are not UTF-8, so a strange path does not turn the message into a
    // UnicodeDecodeError.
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

namespace {

// The errno of an Io error made from one ("... (os error N)"), 0 for any other.
int os_error_number(const qor_mesh::MeshError& e) {
    if (e.kind() != qor_mesh::MeshError::Kind::Io) return 0;
    std::string_view m = e.message();
    constexpr std::string_view kOpen = " (os error ";
    // The last match counts, as the path or text before it may hold the same words. For "not found
    // (os error 2)" the digits between the marker and the closing bracket are "2", so n is 2.
    const std::size_t at = m.rfind(kOpen);
    if (at == std::string_view::npos || !m.ends_with(")")) return 0;
    const auto n = qor::parse_u64(m.substr(at + kOpen.size(), m.size() - at - kOpen.size() - 1));
    return n && *n > 0 && *n < 4096 ? static_cast<int>(*n) : 0;
}

// Sets the OSError subclass of errno `n` (FileNotFoundError, PermissionError, ...)
// with `text` as its message and `n` as its errno, and throws PyErrorSet.
[[noreturn]] void throw_os_error(int n, const std::string& text) {
    // OSError(errno, "") picks the subclass; the instance then takes the text alone
    Ref probe = Ref::steal(PyObject_CallFunction(PyExc_OSError, "is", n, ""));
    if (!probe) throw PyErrorSet{};
    // Borrowed from probe, which lives to the end of the function and so keeps the type valid for
    // the calls below.
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(probe.get()));
    Ref message = Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    if (!message) throw PyErrorSet{};
    Ref error = Ref::steal(PyObject_CallFunctionObjArgs(type, message.get(), nullptr));
    if (!error) throw PyErrorSet{};
    // An OSError made from one argument has errno None, so the number is set by hand.
    Ref number = Ref::steal(PyLong_FromLong(n));
    if (!number || PyObject_SetAttrString(error.get(), "errno", number.get()) < 0) throw PyErrorSet{};
    PyErr_SetObject(type, error.get());
    throw PyErrorSet{};
}

}  // namespace

void throw_file_error(const std::string& path, const qor_mesh::MeshError& e) {
    const std::string text = path + ": " + e.message();
    if (const int n = os_error_number(e)) throw_os_error(n, text);
    throw ValueErr(text);
}

void throw_refused(const std::string& path, const qor_mesh::FileRefused& e) {
    const std::string text = path + " " + e.message();
    if (const int n = e.error_number()) throw_os_error(n, text);
    throw ValueErr(text);
}

PyObject* raise_current() noexcept {
    try {
        // Rethrows the exception in flight; with none in flight this would end the process. The
        // handlers go from special to general: std::exception placed earlier would swallow the
        // types derived from it.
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
    // Fetching clears the error state, so the attribute lookup and the call below start without a
    // pending exception. The three references are owned here until PyErr_Restore takes them back.
    PyErr_Fetch(&type, &value, &tb);
    if (type == nullptr) return;
    // The fetched value may not be an exception instance yet, and add_note exists on instances.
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

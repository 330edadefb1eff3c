// Failures across the binding boundary.
//
// Inside the binding layer a failure is a C++ exception; each entry point
// catches everything and turns it into the Python exception of one table
// (raise_current):
//
//   PyErrorSet           the Python exception already set stays as it is
//   ValueErr             ValueError with its message (the binding's own checks)
//   qor::UserError       ValueError with the error's sentence
//   qor_mesh::MeshError  ValueError with the error's text ("parse error: ...")
//                        (a failed file operation goes through throw_file_error)
//   qor::Interrupted     the exception of the interrupted computation's
//                        signal handler (KeyboardInterrupt), see interrupt.hpp
//   qor::OutOfMemory     MemoryError with the error's sentence
//   std::bad_alloc       MemoryError "there is not enough memory for this
//                        computation: use a coarser model or free memory"
//   qor::InternalError   RuntimeError with its message, without the source
//                        place of the failed check
//   anything else        RuntimeError with the exception's text
//
// value_err sets the ValueError for a value check and returns nullptr, for
// `return value_err(...)` in entry points.
#pragma once

#include <Python.h>

#include <exception>
#include <string>
#include <string_view>

namespace qor_mesh {
class MeshError;
class FileRefused;
}

namespace _core {

// Thrown after a Python exception was set (a failed conversion or call).
struct PyErrorSet {};

// A value check of the binding layer failed. Keeps the whole message, NUL
// characters of names and paths included (what() would end at the first).
class ValueErr : public std::exception {
public:
    explicit ValueErr(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const { return message_; }

private:
    std::string message_;
};

// Throws PyErrorSet when p is null (a failed Python call), else returns p.
inline PyObject* check_py(PyObject* p) {
    if (p == nullptr) throw PyErrorSet{};
    return p;
}
inline void check_py(int status) {
    if (status < 0) throw PyErrorSet{};
}

PyObject* value_err(const std::string& message);
PyObject* value_err(const char* message);

// A failed operation on the file `path`, as "{path}: {message}": the OSError
// subclass of the errno of an Io error that ends in "(os error N)"
// (FileNotFoundError, PermissionError, IsADirectoryError, ...) with errno set,
// ValueError for any other error. Throws PyErrorSet or ValueErr.
[[noreturn]] void throw_file_error(const std::string& path, const qor_mesh::MeshError& e);

// A file refused before anything was written, as "{path} {message}": the
// OSError subclass of its errno (IsADirectoryError for a folder,
// PermissionError for a read-only file) with errno set, ValueError where it
// has none (a pipe, a device). Throws PyErrorSet or ValueErr.
[[noreturn]] void throw_refused(const std::string& path, const qor_mesh::FileRefused& e);

// Sets the Python exception for the C++ exception being handled; call only
// inside a catch block. Always returns nullptr.
PyObject* raise_current() noexcept;

// Attaches the note to the exception currently set (add_note, where the
// interpreter has it; a no-op otherwise). The exception stays set.
void add_note(std::string_view note) noexcept;

// Runs body, returning its result, or nullptr with the Python exception set.
template <class F>
PyObject* guarded(F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return raise_current();
    }
}

}  // namespace _core

// qor_mesh::MeshError: the error of mesh input (reading files, parsing Gmsh
// text, writing VTK files).
//
// Three kinds, each with one message; what() is the kind's prefix followed by
// the message:
//   Io           "I/O error: {}"    the system's description of a failed file
//                                   operation, e.g. "No such file or directory
//                                   (os error 2)"
//   Parse        "parse error: {}"  malformed input text
//   Unsupported  "unsupported: {}"  well-formed input this library does not read
// message() is the text without the prefix: callers that word their own
// sentence (path, then ": ", then the description) use it.
#pragma once

#include "qor_linalg/error.hpp"

#include <string>
#include <string_view>

namespace qor_mesh {

class MeshError : public qor::UserError {
public:
    enum class Kind { Io, Parse, Unsupported };

    MeshError(Kind kind, std::string message);

    static MeshError io(std::string message) { return {Kind::Io, std::move(message)}; }
    static MeshError parse(std::string message) { return {Kind::Parse, std::move(message)}; }
    static MeshError unsupported(std::string message) {
        return {Kind::Unsupported, std::move(message)};
    }
    // An Io error from an errno value: "{strerror} (os error {errno})".
    static MeshError from_errno(int error_number);

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }

private:
    Kind kind_;
    std::string message_;
};

// "I/O error: ", "parse error: " or "unsupported: ".
std::string_view prefix(MeshError::Kind kind);

}  // namespace qor_mesh

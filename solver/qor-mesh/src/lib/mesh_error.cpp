/*
 * Builds mesh errors whose base-class text starts with a prefix for their kind, while the bare
 * message is kept separately.
 */
#include "qor_mesh/mesh_error.hpp"

#include <cstring>

namespace qor_mesh {

std::string_view prefix(MeshError::Kind kind) {
    switch (kind) {
        case MeshError::Kind::Io: return "I/O error: ";
        case MeshError::Kind::Parse: return "parse error: ";
        case MeshError::Kind::Unsupported: return "unsupported: ";
    }
    return "";
}

// The base class is initialised before the members, so the message is still intact when the
// prefixed text is built and is moved from only afterwards.
MeshError::MeshError(Kind kind, std::string message)
    : qor::UserError(std::string(prefix(kind)) + message), kind_(kind), message_(std::move(message)) {}

MeshError MeshError::from_errno(int error_number) {
    return io(std::string(std::strerror(error_number)) + " (os error " +
              std::to_string(error_number) + ")");
}

}  // namespace qor_mesh

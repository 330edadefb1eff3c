// Reading a whole file as UTF-8 text.
//
// read_text_file returns the file's bytes; it throws MeshError of kind Io with
// the system's description and error number ("No such file or directory (os
// error 2)", "Is a directory (os error 21)"), with "path contains a NUL
// character" for a path holding a NUL byte (nothing is opened), and with
// "file is not valid UTF-8 text" for contents that are not UTF-8.
//
// Only a regular file (links followed) of at most kTextFileLimit bytes is
// read: a pipe is opened without waiting for a writer, and a pipe, a device or
// a larger file throws FileRefused, whose message completes a sentence that
// begins with the path ("is not a regular file", "is larger than 4000 MB"), so
// that neither can hang the reader or fill its memory.
#pragma once

#include "qor_mesh/mesh_error.hpp"

#include <cstdint>
#include <string>

namespace qor_mesh {

inline constexpr std::uint64_t kTextFileLimit = 4'000'000'000;

class FileRefused : public MeshError {
public:
    explicit FileRefused(std::string message, int error_number = 0)
        : MeshError(Kind::Io, std::move(message)), error_number_(error_number) {}
    int error_number() const { return error_number_; }

private:
    int error_number_;
};

std::string read_text_file(const std::string& path, std::uint64_t limit = kTextFileLimit);

}  // namespace qor_mesh

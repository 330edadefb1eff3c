// Reading a whole file as UTF-8 text.
//
// read_text_file returns the file's bytes; it throws MeshError of kind Io with
// the system's description and error number ("No such file or directory (os
// error 2)", "Is a directory (os error 21)"), with "path contains a NUL
// character" for a path holding a NUL byte (nothing is opened), and with
// "file is not valid UTF-8 text" for contents that are not UTF-8.
#pragma once

#include <string>

namespace qor_mesh {

std::string read_text_file(const std::string& path);

}  // namespace qor_mesh

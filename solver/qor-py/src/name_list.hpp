// Lists of names inside messages and representations: ["bottom", "left"].
//
// Each name in double quotes, separated by a comma and a space; no names give
// []. Inside a name a double quote or backslash gets a backslash, line feed,
// carriage return, tab and NUL are written \n, \r, \t and \0, and any other
// non-printable character (the interpreter's str.isprintable) as \u{hex}
// with the code point in lower-case hexadecimal. Names are UTF-8.
#pragma once

#include <string>
#include <vector>

namespace _core {

std::string name_list(const std::vector<std::string>& names);

}  // namespace _core

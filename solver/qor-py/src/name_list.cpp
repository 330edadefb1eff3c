/*
 * Formats names as a quoted, bracketed list for messages. Each name is decoded to code points,
 * escaped where needed and encoded again, so the escaping works on whole characters and not on
 * bytes. Names with non-ASCII characters call into the interpreter, so the lock must be held.
 */
#include "name_list.hpp"

#include "ref.hpp"

#include <cstdint>
#include <cstdio>

namespace _core {

namespace {

// Decodes one UTF-8 sequence at s[i] (valid UTF-8 assumed; a stray byte is
// taken as its own value).
char32_t next_code_point(const std::string& s, std::size_t& i) {
    auto b = static_cast<unsigned char>(s[i++]);
    // The lead byte gives the number of continuation bytes. For C3 A9, extra is 1, c starts as 3
    // and becomes (3 << 6) | 0x29 = 0xE9.
    int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
    char32_t c = extra == 3 ? b & 0x07 : extra == 2 ? b & 0x0F : extra == 1 ? b & 0x1F : b;
    // The size test keeps a sequence cut off at the end of the name from reading past it.
    for (int k = 0; k < extra && i < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
    return c;
}

bool printable(char32_t c) {
    if (c < 0x80) return c >= 0x20 && c < 0x7F;
    Ref ch = Ref::steal(PyUnicode_FromOrdinal(static_cast<int>(c)));
    Ref r = ch ? Ref::steal(PyObject_CallMethod(ch.get(), "isprintable", nullptr)) : Ref();
    // A failed call counts as not printable; the error is cleared so that building a message
    // leaves no exception of its own pending.
    if (!r) {
        PyErr_Clear();
        return false;
    }
    return r.get() == Py_True;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

std::string name_list(const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t n = 0; n < names.size(); ++n) {
        if (n > 0) out += ", ";
        out += '"';
        const std::string& s = names[n];
        // No increment here: next_code_point moves i past the bytes it used.
        for (std::size_t i = 0; i < s.size();) {
            char32_t c = next_code_point(s, i);
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case 0: out += "\\0"; break;
                default:
                    if (printable(c)) {
                        append_utf8(out, c);
                    } else {
                        // Large enough: three characters, at most eight hex digits, the brace and
                        // the terminator make 13.
                        char buf[16];
                        std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
                        out += buf;
                    }
            }
        }
        out += '"';
    }
    out += ']';
    return out;
}

}  // namespace _core

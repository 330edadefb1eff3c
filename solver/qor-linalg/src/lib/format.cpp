/*
 * Turns doubles into text and text into numbers, checks and trims UTF-8, clamps doubles to 64-bit
 * integers and fills message templates. The formatters first hand NaN and infinities to one
 * helper, so the digit code that follows sees finite values alone. The parsers take the whole text
 * or return nullopt: a valid prefix followed by other characters is a failure. The functions share
 * no state; the UTF-8 ones rest on a single strict decoder that reports malformed bytes as length
 * 0.
 */
#include "qor_linalg/format.hpp"

#include "qor_linalg/error.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>

namespace qor {

// Leaves by throwing InternalError and does not return; the message and the failed condition with
// its place travel as two separate strings.
void fail_check(const char* file, int line, const char* cond, const std::string& msg) {
    std::ostringstream where;
    where << cond << " failed at " << file << ":" << line;
    throw InternalError(msg, where.str());
}

namespace {

// Returns the spelling of a NaN or infinity, or nullopt for a finite x. A NaN loses its sign here,
// while an infinity keeps it.
std::optional<std::string> non_finite(double x) {
    if (std::isnan(x)) return std::string("NaN");
    if (std::isinf(x)) return std::string(x < 0 ? "-inf" : "inf");
    return std::nullopt;
}

// Shortest round-trip digits and decimal exponent: x = 0.d1d2d3... * 10^point
// read as digits "d1d2d3..." with the decimal point after `point` digits.
struct Digits {
    bool negative;
    std::string digits;
    int point;
};

// Needs a finite x, since the text is searched for 'e' and split there. For 1500, to_chars writes
// 1.5e+03: the digits become "15" and point is 3 + 1 = 4.
Digits shortest_digits(double x) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    Digits d{false, "", 0};
    std::size_t i = 0;
    if (s[i] == '-') {
        d.negative = true;
        ++i;
    }
    std::size_t e = s.find('e');
    for (std::size_t k = i; k < e; ++k)
        if (s[k] != '.') d.digits.push_back(s[k]);
    int exp10 = std::stoi(s.substr(e + 1));
    d.point = exp10 + 1;
    while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
    return d;
}

}  // namespace

// Writes plain decimal notation without an exponent, however large or small x is. The place of the
// point against the n digits picks the branch: 0.0025 has digits "25" and point -2, giving "0." +
// "00" + "25"; 1500 has "15" and point 4, giving "15" + "00"; 12.5 has "125" and point 2, giving
// "12" + "." + "5".
std::string fmt_shortest(double x) {
    if (auto s = non_finite(x)) return *s;
    Digits d = shortest_digits(x);
    std::string out = d.negative ? "-" : "";
    // Zero has point 1 like any one-digit number, and is settled here with its sign kept, so -0.0
    // prints as "-0".
    if (d.digits == "0") return out + "0";
    int n = static_cast<int>(d.digits.size());
    if (d.point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-d.point), '0');
        out += d.digits;
    } else if (d.point >= n) {
        out += d.digits;
        out.append(static_cast<std::size_t>(d.point - n), '0');
    } else {
        out += d.digits.substr(0, static_cast<std::size_t>(d.point));
        out += '.';
        out += d.digits.substr(static_cast<std::size_t>(d.point));
    }
    return out;
}

std::string fmt_fixed(double x, int decimals) {
    if (auto s = non_finite(x)) return *s;
    char buf[512];
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, decimals);
    // The largest doubles have 309 digits before the point, so a large count of decimals can
    // outgrow the buffer; the stream has no such limit.
    if (r.ec != std::errc()) {
        std::ostringstream o;
        o.precision(decimals);
        o << std::fixed << x;
        return o.str();
    }
    return std::string(buf, r.ptr);
}

namespace {
// Keeps the last exponent digit even when it is 0: "1.5e-04" becomes "1.5e-4" and "0e+00" becomes
// "0e0". A plus sign is dropped, a minus sign is put back.
std::string strip_exponent(std::string s) {
    // to_chars writes e-04 / e+00: the library's form is e-4 / e0.
    std::size_t e = s.find('e');
    if (e == std::string::npos) return s;
    std::string mant = s.substr(0, e);
    std::string ex = s.substr(e + 1);
    bool neg = !ex.empty() && ex[0] == '-';
    std::size_t k = (!ex.empty() && (ex[0] == '-' || ex[0] == '+')) ? 1 : 0;
    while (k + 1 < ex.size() && ex[k] == '0') ++k;
    return mant + "e" + (neg ? "-" : "") + ex.substr(k);
}
}  // namespace

std::string fmt_exp(double x, int decimals) {
    if (auto s = non_finite(x)) return *s;
    char buf[128];
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific, decimals);
    return strip_exponent(std::string(buf, r.ptr));
}

std::string fmt_exp_shortest(double x) {
    if (auto s = non_finite(x)) return *s;
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    return strip_exponent(std::string(buf, r.ptr));
}

namespace {
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Folds ASCII capitals in a only, so b must already be in lower case.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return true;
}
}  // namespace

// Strips the sign first and applies it last, because from_chars takes no leading '+'; this also
// lets "-0" come out as -0.0. Surrounding spaces are not skipped and make the text invalid.
std::optional<double> parse_f64(std::string_view text) {
    std::string_view s = text;
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (iequals(s, "inf") || iequals(s, "infinity")) {
        double v = std::numeric_limits<double>::infinity();
        return negative ? -v : v;
    }
    if (iequals(s, "nan")) return std::numeric_limits<double>::quiet_NaN();
    // Validate the grammar first: from_chars alone would accept a prefix.
    std::size_t i = 0, int_digits = 0, frac_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
    }
    // One digit on either side of the point is enough: "5." and ".5" pass, "." does not.
    if (int_digits + frac_digits == 0) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    std::string buf(s);
    if (!buf.empty() && buf[0] == '.') buf.insert(buf.begin(), '0');
    double v = 0.0;
    auto r = std::from_chars(buf.data(), buf.data() + buf.size(), v);
    // from_chars leaves v untouched when the value is out of range, so the result is chosen from
    // the exponent's sign: "1e400" gives inf and "1e-400" gives 0.
    if (r.ec == std::errc::result_out_of_range) {
        // Overflow gives inf; underflow gives 0 (signed as written).
        bool big = false;
        std::size_t e = buf.find_first_of("eE");
        if (e != std::string::npos) big = buf[e + 1] != '-';
        else big = true;
        v = big ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (r.ec != std::errc() || r.ptr != buf.data() + buf.size()) {
        return std::nullopt;
    }
    return negative ? -v : v;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
    std::string_view s = text;
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (!is_digit(c)) return std::nullopt;
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, as unsigned arithmetic would wrap silently. With v =
        // 1844674407370955161, a digit 5 still fits and gives the largest value, while a digit 6
        // lowers the bound to 1844674407370955160 and is refused.
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

namespace {
// Decodes one code point at s[i]; returns its length, 0 when invalid.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    std::size_t len;
    if (c < 0x80) {
        cp = c;
        return 1;
    } else if ((c & 0xE0) == 0xC0) {
        len = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Indexed by length, the smallest code point that needs that many bytes. It refuses overlong
    // forms: C0 80 decodes to 0, which is below 0x80. Surrogates and values past 0x10FFFF are
    // refused as well.
    static const char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}
}  // namespace

bool is_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp;
        std::size_t n = decode(text, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// Returns a view into text, so the caller's characters must outlive it. Malformed bytes count as
// content: trimming stops at them.
std::string_view trim_unicode(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        char32_t cp;
        std::size_t n = decode(text, start, cp);
        if (n == 0 || !is_white_space(cp)) break;
        start += n;
    }
    std::size_t end = text.size();
    while (end > start) {
        // Step back to the start of the previous code point.
        std::size_t k = end - 1;
        while (k > start && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
        char32_t cp;
        std::size_t n = decode(text, k, cp);
        // The decoded length must reach exactly to end; otherwise stray continuation bytes after a
        // space would be cut off along with it.
        if (n == 0 || k + n != end || !is_white_space(cp)) break;
        end = k;
    }
    return text.substr(start, end - start);
}

// Casting a double outside the target's range is undefined behaviour, so the limits are tested
// first. The upper bound is 2^64 itself, because the largest uint64 has no exact double; fractions
// are cut toward zero.
std::uint64_t saturating_u64(double x) {
    if (std::isnan(x) || x <= 0.0) return 0;
    if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(x);
}

std::int64_t saturating_i64(double x) {
    if (std::isnan(x)) return 0;
    if (x >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (x <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(x);
}

// Replaces each "{}" by the next argument, from left to right. Inserted text is not scanned again,
// placeholders beyond the last argument stay as written and surplus arguments are ignored: "{} of
// {}" with just "3" gives "3 of {}".
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> args) {
    std::string out;
    auto it = args.begin();
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && it != args.end()) {
            out += *it++;
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

}  // namespace qor

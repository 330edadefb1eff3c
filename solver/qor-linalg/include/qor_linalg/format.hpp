// Number formats and strict parsing shared by every message of the library.
//
// The message texts of the solver library use a small set of float forms:
//   fmt_shortest(x)   "{}"     shortest digits that read back as x, positional
//                              notation: 1 -> "1", 0.1 -> "0.1", 1e-7 -> "0.0000001",
//                              -0.0 -> "-0"
//   fmt_fixed(x, p)   "{:.p}"  p decimals: fmt_fixed(2.0, 3) -> "2.000"
//   fmt_exp(x, p)     "{:.pe}" p decimals in the mantissa, bare exponent:
//                              1.5e-4 -> "1.500e-4", 2.0 -> "2.000e0"
//   fmt_exp_shortest  "{:e}"   shortest mantissa: 1.5e-4 -> "1.5e-4", 1 -> "1e0"
// Non-finite values print as "NaN", "inf" and "-inf" in every form.
//
// Parsing is strict: no surrounding white space, no digit separators.
//   parse_f64: optional sign, digits with an optional point (at least one digit
//     on either side), optional exponent; or the words inf, infinity, nan in any
//     letter case. Values beyond the range give +-inf.
//   parse_u64: optional '+', one or more ASCII digits, value fits in 64 bits.
// trim_unicode removes Unicode White_Space from both ends of UTF-8 text;
// is_utf8 tells whether a byte string is valid UTF-8.
// saturating_u64 / saturating_i64 convert a float to an integer, clamping to the
// type's range, truncating toward zero; NaN gives 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qor {

std::string fmt_shortest(double x);
std::string fmt_fixed(double x, int decimals);
std::string fmt_exp(double x, int decimals);
std::string fmt_exp_shortest(double x);

std::optional<double> parse_f64(std::string_view text);
std::optional<std::uint64_t> parse_u64(std::string_view text);

bool is_utf8(std::string_view text);
std::string_view trim_unicode(std::string_view text);

std::uint64_t saturating_u64(double x);
std::int64_t saturating_i64(double x);

// "{}" placeholders filled in order with already formatted texts.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> args);

}  // namespace qor

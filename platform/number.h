// A JSON number that remembers whether it was written as an integer or as a
// double, and the one function that turns numbers into text.
//
// Values keep their form from where they enter (a request, a provider reply)
// to where they are written (JSON, a URL, a link, a CSV cell): an integer
// prints as 90, a double as 90.0.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace quillmer {

class Number {
 public:
  constexpr Number() = default;  // the integer 0
  static constexpr Number integer(std::int64_t v) { return Number(true, v, 0.0); }
  static constexpr Number real(double v) { return Number(false, 0, v); }

  // A JSON number as received; nullopt for anything that is not a number.
  // Unsigned values beyond int64 become doubles.
  static std::optional<Number> from_json(const nlohmann::json& j);

  constexpr bool is_integer() const { return is_int_; }
  constexpr double value() const { return is_int_ ? static_cast<double>(i_) : d_; }
  // The integer itself; only meaningful when is_integer().
  constexpr std::int64_t as_integer() const { return i_; }
  nlohmann::json to_json() const;

  // Integer arithmetic stays integer (overflow is the caller's concern);
  // anything involving a double is a double.
  friend Number operator*(Number a, Number b);
  friend Number operator+(Number a, Number b);
  friend bool operator==(Number a, Number b) {
    return a.is_int_ && b.is_int_ ? a.i_ == b.i_ : a.value() == b.value();
  }

 private:
  constexpr Number(bool is_int, std::int64_t i, double d) : is_int_(is_int), i_(i), d_(d) {}
  bool is_int_ = true;
  std::int64_t i_ = 0;
  double d_ = 0.0;
};

// Number text: an integer as an integer; a double in its shortest form that
// reads back to the same double, with at least one digit after the point,
// in exponent form (sign, at least two exponent digits) below 1e-4 and from
// 1e16 in magnitude: 90, 90.0, 39.90000000000001, 0.0001, 1e-05, 1e+16.
// Non-finite doubles print as inf, -inf and nan.
std::string number_text(Number n);
std::string number_text(double d);
std::string number_text(std::int64_t i);

// Rounds to k decimals: the k-decimal value nearest to the exact double, ties
// to even, returned as the double nearest to that decimal. An integer stays
// an integer.
Number round_decimals(Number n, int k);
double round_decimals(double d, int k);

// Compact JSON text with object keys in sorted order, every character beyond
// ASCII as a \u escape (surrogate pairs above U+FFFF), numbers in number text
// and no final line feed. Non-finite doubles are written as Infinity,
// -Infinity and NaN.
std::string json_text(const nlohmann::json& j);

}  // namespace quillmer

// Number text over every double and integer bit pattern: never crashes, and
// a finite double's text reads back with strtod to the very same bits, in
// the form the service writes (a point with a digit after it, or the
// exponent form with a sign and two digits below 1e-4 and from 1e16).
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_check.h"
#include "platform/number.h"

using quillmer::Number;

namespace {

std::uint64_t bits_of(double d) {
  std::uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

void check_double(double d) {
  const std::string t = quillmer::number_text(d);
  if (std::isnan(d)) {
    FUZZ_CHECK(t == "nan");
    return;
  }
  if (std::isinf(d)) {
    FUZZ_CHECK(t == (d > 0 ? "inf" : "-inf"));
    return;
  }
  char* end = nullptr;
  const double back = std::strtod(t.c_str(), &end);
  FUZZ_CHECK(end == t.c_str() + t.size());
  FUZZ_CHECK(bits_of(back) == bits_of(d));

  const double a = std::fabs(d);
  const bool exponent_form = a != 0.0 && (a < 1e-4 || a >= 1e16);
  const std::size_t e = t.find('e');
  FUZZ_CHECK((e != std::string::npos) == exponent_form);
  if (exponent_form) {
    FUZZ_CHECK(e + 3 < t.size() && (t[e + 1] == '+' || t[e + 1] == '-'));
  } else {
    const std::size_t point = t.find('.');
    FUZZ_CHECK(point != std::string::npos && point + 1 < t.size());
  }
  // Shortest form: never more than 17 significant digits.
  std::string digits;
  for (std::size_t i = 0; i < t.size() && i < e; ++i)
    if (t[i] >= '0' && t[i] <= '9') digits.push_back(t[i]);
  digits.erase(0, digits.find_first_not_of('0'));
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  FUZZ_CHECK(digits.size() <= 17);

  // The JSON writer prints doubles the same way.
  FUZZ_CHECK(quillmer::json_text(nlohmann::json(d)) == t);
  FUZZ_CHECK(quillmer::number_text(Number::real(d)) == t);
}

void check_integer(std::int64_t i) {
  const std::string t = quillmer::number_text(i);
  char* end = nullptr;
  errno = 0;
  const long long back = std::strtoll(t.c_str(), &end, 10);
  FUZZ_CHECK(errno == 0 && end == t.c_str() + t.size() && back == i);
  FUZZ_CHECK(quillmer::number_text(Number::integer(i)) == t);
}

void check_rounding(double d, int k) {
  const double r = quillmer::round_decimals(d, k);
  if (!std::isfinite(d)) return;
  FUZZ_CHECK(std::isfinite(r));
  // Within half a unit of the k-th decimal, give or take the last bits.
  const double unit = std::pow(10.0, -k);
  FUZZ_CHECK(std::fabs(r - d) <= 0.5 * unit * (1 + 1e-9) + std::fabs(d) * 1e-15);
  const Number n = quillmer::round_decimals(Number::integer(static_cast<std::int64_t>(k)), k);
  FUZZ_CHECK(n.is_integer() && n.as_integer() == k);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Each 8 bytes are one double and one integer; a ninth byte picks the
  // number of decimals to round to.
  for (std::size_t at = 0; at + 8 <= size; at += 9) {
    double d;
    std::int64_t i;
    std::memcpy(&d, data + at, 8);
    std::memcpy(&i, data + at, 8);
    check_double(d);
    check_integer(i);
    const int k = at + 8 < size ? data[at + 8] % 18 : 1;
    check_rounding(d, k);
  }
  return 0;
}

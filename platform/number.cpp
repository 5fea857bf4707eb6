#include "platform/number.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace quillmer {

std::optional<Number> Number::from_json(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::number_integer:
      return Number::integer(j.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      auto u = j.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(INT64_MAX))
        return Number::integer(static_cast<std::int64_t>(u));
      return Number::real(static_cast<double>(u));
    }
    case nlohmann::json::value_t::number_float:
      return Number::real(j.get<double>());
    default:
      return std::nullopt;
  }
}

nlohmann::json Number::to_json() const { return is_int_ ? nlohmann::json(i_) : nlohmann::json(d_); }

Number operator*(Number a, Number b) {
  if (a.is_int_ && b.is_int_) return Number::integer(a.i_ * b.i_);
  return Number::real(a.value() * b.value());
}

Number operator+(Number a, Number b) {
  if (a.is_int_ && b.is_int_) return Number::integer(a.i_ + b.i_);
  return Number::real(a.value() + b.value());
}

std::string number_text(std::int64_t i) { return std::to_string(i); }

std::string number_text(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  // Shortest round-trip digits in scientific form, e.g. "3.990000000000001e+01".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  std::string sign;
  if (!sci.empty() && sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  auto epos = sci.find('e');
  std::string mant = sci.substr(0, epos);
  int exp10 = std::atoi(sci.c_str() + epos + 1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits.push_back(c);
  // digits = d1 d2 ... dn, value = 0.d1...dn * 10^(exp10 + 1)
  if (d == 0.0) return sign + "0.0";
  if (exp10 >= -5 + 1 && exp10 < 16) {  // -4 <= exp10 < 16: positional
    std::string out;
    int point = exp10 + 1;  // digits before the decimal point
    if (point <= 0) {
      out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
    } else if (static_cast<size_t>(point) >= digits.size()) {
      out = digits + std::string(point - digits.size(), '0') + ".0";
    } else {
      out = digits.substr(0, point) + "." + digits.substr(point);
    }
    return sign + out;
  }
  std::string out = digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  char ebuf[16];
  std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp10 < 0 ? '-' : '+', exp10 < 0 ? -exp10 : exp10);
  return sign + out + ebuf;
}

std::string number_text(Number n) {
  return n.is_integer() ? number_text(n.as_integer()) : number_text(n.value());
}

double round_decimals(double d, int k) {
  if (!std::isfinite(d)) return d;
  // glibc's printf rounds the exact binary value, ties to even; strtod then
  // gives the double nearest to that decimal.
  char buf[512];
  int len = std::snprintf(buf, sizeof buf, "%.*f", k, d);
  if (len < 0 || len >= static_cast<int>(sizeof buf)) return d;  // beyond 1e300: already whole
  return std::strtod(buf, nullptr);
}

Number round_decimals(Number n, int k) {
  return n.is_integer() ? n : Number::real(round_decimals(n.value(), k));
}

namespace {

void append_string(std::string& out, const std::string& s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // Decode one UTF-8 sequence; an invalid byte is written as U+FFFD.
    std::uint32_t cp = 0xFFFD;
    size_t len = 1;
    if ((c & 0xE0) == 0xC0)
      len = 2, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0)
      len = 3, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0)
      len = 4, cp = c & 0x07;
    else
      len = 0;
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80)
        ok = false;
      else
        cp = (cp << 6) | (cc & 0x3F);
    }
    if (!ok) {
      cp = 0xFFFD;
      len = 1;
    }
    char esc[16];
    if (cp >= 0x10000) {
      std::uint32_t v = cp - 0x10000;
      std::snprintf(esc, sizeof esc, "\\u%04x\\u%04x", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
    } else {
      std::snprintf(esc, sizeof esc, "\\u%04x", cp);
    }
    out += esc;
    i += len;
  }
  out.push_back('"');
}

void append_json(std::string& out, const nlohmann::json& j) {
  using vt = nlohmann::json::value_t;
  switch (j.type()) {
    case vt::null:
    case vt::discarded:
      out += "null";
      break;
    case vt::boolean:
      out += j.get<bool>() ? "true" : "false";
      break;
    case vt::number_integer:
      out += std::to_string(j.get<std::int64_t>());
      break;
    case vt::number_unsigned:
      out += std::to_string(j.get<std::uint64_t>());
      break;
    case vt::number_float: {
      double d = j.get<double>();
      if (std::isnan(d))
        out += "NaN";
      else if (std::isinf(d))
        out += d > 0 ? "Infinity" : "-Infinity";
      else
        out += number_text(d);
      break;
    }
    case vt::string:
      append_string(out, j.get_ref<const std::string&>());
      break;
    case vt::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : j) {
        if (!first) out.push_back(',');
        first = false;
        append_json(out, e);
      }
      out.push_back(']');
      break;
    }
    case vt::object: {  // nlohmann's default object keeps keys sorted
      out.push_back('{');
      bool first = true;
      for (const auto& [k, v] : j.items()) {
        if (!first) out.push_back(',');
        first = false;
        append_string(out, k);
        out.push_back(':');
        append_json(out, v);
      }
      out.push_back('}');
      break;
    }
    case vt::binary:
      out += "null";
      break;
  }
}

}  // namespace

std::string json_text(const nlohmann::json& j) {
  std::string out;
  append_json(out, j);
  return out;
}

}  // namespace quillmer

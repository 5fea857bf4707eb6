#include "platform/multipart.h"

#include <cstring>

namespace quillmer::multipart {

namespace {

constexpr std::size_t kMaxBoundary = 70;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool is_ws(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  return s;
}

// RFC 7230 token characters.
bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool is_bchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("'()+_,-./:=? ", c) != nullptr && c != '\0';
}

// Position of needle in hay at or after from, or npos. The needle begins with
// a character that occurs nowhere else in it (a CR before a boundary, whose
// characters never include one), so the partial matches tried from different
// starting points never overlap and the search stays linear.
std::size_t find_unique_head(std::string_view hay, std::string_view needle, std::size_t from) {
  const std::size_t n = hay.size(), m = needle.size();
  if (m == 0 || from > n || n - from < m) return std::string_view::npos;
  const char* base = hay.data();
  std::size_t pos = from;
  while (pos + m <= n) {
    const void* hit = std::memchr(base + pos, needle[0], n - m + 1 - pos);
    if (!hit) return std::string_view::npos;
    pos = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
    std::size_t k = 1;
    while (k < m && base[pos + k] == needle[k]) ++k;
    if (k == m) return pos;
    pos += k;
  }
  return std::string_view::npos;
}

// Reads `; name=value` parameters (value a token or a quoted string with
// backslash escapes). Calls on_param for each; false on a syntax error.
template <typename F>
bool read_params(std::string_view s, F on_param) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (true) {
    while (i < n && is_ws(s[i])) ++i;
    if (i == n) return true;
    if (s[i] != ';') return false;
    ++i;
    while (i < n && is_ws(s[i])) ++i;
    if (i == n) return true;  // a trailing ";" is harmless
    std::size_t start = i;
    while (i < n && is_tchar(s[i])) ++i;
    if (i == start) return false;
    std::string_view name = s.substr(start, i - start);
    while (i < n && is_ws(s[i])) ++i;
    if (i == n || s[i] != '=') return false;
    ++i;
    while (i < n && is_ws(s[i])) ++i;
    std::string value;
    if (i < n && s[i] == '"') {
      ++i;
      bool closed = false;
      while (i < n) {
        char c = s[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        // Only \" and \\ are escapes: browsers of old sent Windows paths
        // raw, and their other backslashes must survive.
        if (c == '\\' && i < n && (s[i] == '"' || s[i] == '\\')) c = s[i++];
        value.push_back(c);
      }
      if (!closed) return false;
    } else {
      start = i;
      while (i < n && s[i] != ';' && !is_ws(s[i])) ++i;
      if (i == start) return false;
      value.assign(s.substr(start, i - start));
    }
    on_param(name, std::move(value));
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// An extended parameter value, charset'language'percent-encoded-bytes. The
// bytes are kept as they are, whatever the charset.
std::optional<std::string> decode_ext_value(std::string_view v) {
  std::size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  std::size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string out;
  for (std::size_t i = q2 + 1; i < v.size(); ++i) {
    if (v[i] != '%') {
      out.push_back(v[i]);
      continue;
    }
    if (i + 2 >= v.size()) return std::nullopt;
    int hi = hex_value(v[i + 1]), lo = hex_value(v[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

struct Disposition {
  std::optional<std::string> name, filename, filename_ext;
};

std::optional<Disposition> read_disposition(std::string_view value) {
  std::size_t i = 0;
  while (i < value.size() && is_tchar(value[i])) ++i;
  if (!iequals(value.substr(0, i), "form-data")) return std::nullopt;
  Disposition d;
  bool ok = read_params(value.substr(i), [&](std::string_view name, std::string v) {
    if (iequals(name, "name")) {
      if (!d.name) d.name = std::move(v);
    } else if (iequals(name, "filename")) {
      if (!d.filename) d.filename = std::move(v);
    } else if (iequals(name, "filename*")) {
      if (!d.filename_ext) d.filename_ext = std::move(v);
    }
  });
  if (!ok) return std::nullopt;
  return d;
}

}  // namespace

std::optional<std::string> boundary_of(std::string_view content_type) {
  std::size_t semi = content_type.find(';');
  std::string_view media = trim(content_type.substr(0, semi));
  if (!iequals(media, "multipart/form-data")) return std::nullopt;
  if (semi == std::string_view::npos) return std::nullopt;
  std::optional<std::string> boundary;
  bool ok = read_params(content_type.substr(semi), [&](std::string_view name, std::string v) {
    if (iequals(name, "boundary") && !boundary) boundary = std::move(v);
  });
  if (!ok || !boundary) return std::nullopt;
  const std::string& b = *boundary;
  if (b.empty() || b.size() > kMaxBoundary || b.back() == ' ') return std::nullopt;
  for (char c : b)
    if (!is_bchar(c)) return std::nullopt;
  return boundary;
}

std::optional<std::vector<Part>> parse(std::string_view body, std::string_view boundary) {
  if (boundary.empty() || boundary.size() > kMaxBoundary) return std::nullopt;
  for (char c : boundary)
    if (!is_bchar(c)) return std::nullopt;

  // "\r\n--boundary": every delimiter but a first one at the very start.
  std::string delim = "\r\n--";
  delim.append(boundary);
  const std::string_view dash_boundary = std::string_view(delim).substr(2);
  const std::size_t n = body.size();

  // Finds the next delimiter at or after from that is followed by what a
  // delimiter line allows ("--", blanks or CR); returns the index just past
  // the boundary text, or npos.
  auto next_delimiter = [&](std::size_t from) -> std::size_t {
    while (true) {
      std::size_t at = find_unique_head(body, delim, from);
      if (at == std::string_view::npos) return at;
      std::size_t end = at + delim.size();
      if (end < n && (body[end] == '-' || body[end] == '\r' || is_ws(body[end]))) return end;
      from = at + 1;
    }
  };

  std::size_t pos;
  const std::size_t db = dash_boundary.size();
  if (db < n && body.substr(0, db) == dash_boundary &&
      (body[db] == '-' || body[db] == '\r' || is_ws(body[db]))) {
    pos = db;
  } else {
    pos = next_delimiter(0);
    if (pos == std::string_view::npos) return std::nullopt;
  }

  std::vector<Part> parts;
  while (true) {
    // pos is just past a boundary: either the closing "--" (which needs at
    // least one part before it) or the end of the delimiter line.
    if (n - pos >= 2 && body[pos] == '-' && body[pos + 1] == '-') {
      if (parts.empty()) return std::nullopt;
      return parts;
    }
    while (pos < n && is_ws(body[pos])) ++pos;
    if (n - pos < 2 || body[pos] != '\r' || body[pos + 1] != '\n') return std::nullopt;
    pos += 2;

    Part part;
    bool have_disposition = false;
    std::optional<Disposition> disp;
    // Header lines up to an empty one.
    while (true) {
      const void* cr = pos < n ? std::memchr(body.data() + pos, '\r', n - pos) : nullptr;
      if (!cr) return std::nullopt;
      std::size_t eol = static_cast<std::size_t>(static_cast<const char*>(cr) - body.data());
      if (eol + 1 >= n || body[eol + 1] != '\n') return std::nullopt;
      std::string_view line = body.substr(pos, eol - pos);
      pos = eol + 2;
      if (line.empty()) break;
      std::size_t colon = line.find(':');
      if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
      std::string_view hname = line.substr(0, colon);
      for (char c : hname)
        if (!is_tchar(c)) return std::nullopt;  // also refuses folded lines
      std::string_view hvalue = trim(line.substr(colon + 1));
      for (char c : hvalue)
        if (c == '\n' || c == '\0') return std::nullopt;
      if (iequals(hname, "content-disposition")) {
        if (have_disposition) return std::nullopt;
        have_disposition = true;
        disp = read_disposition(hvalue);
        if (!disp) return std::nullopt;
      } else if (iequals(hname, "content-type")) {
        part.content_type.assign(hvalue);
      }
    }
    if (!have_disposition) return std::nullopt;

    // The content ends at the next delimiter. Its CR LF may be the one that
    // closed the header section, when the part has headers and no content.
    std::size_t end = next_delimiter(pos - 2);
    if (end == std::string_view::npos) return std::nullopt;
    std::size_t at = end - delim.size();
    part.content = at < pos ? body.substr(pos, 0) : body.substr(pos, at - pos);
    pos = end;

    part.name = disp->name.value_or("");
    if (disp->filename_ext) {
      if (auto f = decode_ext_value(*disp->filename_ext)) part.filename = std::move(*f);
    }
    if (!part.filename && disp->filename) part.filename = std::move(disp->filename);
    parts.push_back(std::move(part));
  }
}

std::optional<std::vector<Part>> parse_form(std::string_view content_type, std::string_view body) {
  auto boundary = boundary_of(content_type);
  if (!boundary) return std::nullopt;
  return parse(body, *boundary);
}

}  // namespace quillmer::multipart

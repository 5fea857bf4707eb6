#include "platform/http_router.h"

#include <stdexcept>

namespace quillmer::http {

namespace {

bool is_name(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

RoutePattern::RoutePattern(std::string_view pattern) : text_(pattern) {
  if (pattern.empty() || pattern[0] != '/')
    throw std::invalid_argument("route pattern must start with '/': " + text_);
  if (pattern == "/") return;
  std::string_view rest = pattern.substr(1);
  while (true) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (!parts_.empty() && parts_.back().kind == Kind::rest)
      throw std::invalid_argument("<path:...> must be the last segment: " + text_);
    if (seg.size() >= 2 && seg.front() == '<' && seg.back() == '>') {
      std::string_view inner = seg.substr(1, seg.size() - 2);
      Kind kind = Kind::segment;
      if (inner.substr(0, 5) == "path:") {
        kind = Kind::rest;
        inner.remove_prefix(5);
      }
      if (!is_name(inner)) throw std::invalid_argument("bad parameter in route pattern: " + text_);
      parts_.push_back({kind, std::string(inner)});
    } else {
      if (seg.empty() || seg.find_first_of("<>") != std::string_view::npos)
        throw std::invalid_argument("bad segment in route pattern: " + text_);
      parts_.push_back({Kind::literal, std::string(seg)});
    }
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
}

bool RoutePattern::match(std::string_view path, std::map<std::string, std::string>& params) const {
  if (path.empty() || path[0] != '/') return false;
  if (parts_.empty()) return path.size() == 1;
  std::map<std::string, std::string> found;
  std::size_t pos = 1;  // start of the current segment
  for (std::size_t i = 0; i < parts_.size(); ++i) {
    if (pos == std::string_view::npos) return false;  // the path has fewer segments
    const Part& part = parts_[i];
    if (part.kind == Kind::rest) {
      std::string_view tail = path.substr(pos);
      if (tail.empty()) return false;
      found[part.text] = std::string(tail);
      params = std::move(found);
      return true;
    }
    auto slash = path.find('/', pos);
    std::string_view seg =
        path.substr(pos, slash == std::string_view::npos ? path.npos : slash - pos);
    if (part.kind == Kind::literal) {
      if (seg != part.text) return false;
    } else {
      if (seg.empty()) return false;
      found[part.text] = std::string(seg);
    }
    pos = slash == std::string_view::npos ? std::string_view::npos : slash + 1;
  }
  if (pos != std::string_view::npos) return false;  // the path goes on ("/a/" after "/a")
  params = std::move(found);
  return true;
}

}  // namespace quillmer::http

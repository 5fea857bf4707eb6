// Path patterns for the HTTP layer's router. Matching walks the path once,
// segment by segment, so its cost is linear in the path and it needs no
// regular expressions (which recurse per character and overflow the stack on
// long paths).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quillmer::http {

class RoutePattern {
 public:
  // pattern starts with "/"; its segments are literals, "<name>" (one
  // segment of one or more characters other than "/") or, only as the last
  // segment, "<path:name>" (the rest of the path, one or more characters,
  // slashes included). "/" alone matches only the path "/". Throws
  // std::invalid_argument for anything else.
  explicit RoutePattern(std::string_view pattern);

  // True when path matches the whole pattern; params then holds the value of
  // every named segment. A trailing "/" beyond the pattern is no match.
  bool match(std::string_view path, std::map<std::string, std::string>& params) const;

  const std::string& text() const { return text_; }

 private:
  enum class Kind { literal, segment, rest };
  struct Part {
    Kind kind;
    std::string text;  // the literal, or the parameter's name
  };
  std::string text_;
  std::vector<Part> parts_;
};

}  // namespace quillmer::http

// A strict multipart/form-data reader for request bodies that are already in
// memory. It finds the parts, their form field name, their client file name
// and their content; it does not decode transfer encodings or character sets.
//
// Every scan is linear in the size of the body and every index is checked,
// so any byte string is safe to hand in.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmer::multipart {

struct Part {
  std::string name;  // the Content-Disposition "name" parameter; "" when absent
  // The Content-Disposition "filename" parameter. nullopt when the part has
  // none (a plain form field); "" when it is present but empty (a browser
  // sends that for a file input where no file was chosen).
  std::optional<std::string> filename;
  std::string content_type;  // the part's Content-Type header; "" when absent
  std::string_view content;  // points into the body handed to parse()
};

// The boundary of a "multipart/form-data" content type, e.g. from
// `multipart/form-data; boundary="abc"`. nullopt when the media type is
// another one, or the boundary is missing, longer than 70 characters, or
// holds characters that a boundary may not hold.
std::optional<std::string> boundary_of(std::string_view content_type);

// The parts of body, in order. nullopt when the body does not follow the
// form-data syntax: no opening delimiter, no part at all, a malformed
// header section, a part without a Content-Disposition of type form-data,
// or no closing delimiter. Text before the first delimiter and after the closing one is
// ignored. The returned contents point into body, which must outlive them.
std::optional<std::vector<Part>> parse(std::string_view body, std::string_view boundary);

// boundary_of and parse in one: nullopt for anything that is not a readable
// form-data body.
std::optional<std::vector<Part>> parse_form(std::string_view content_type, std::string_view body);

}  // namespace quillmer::multipart

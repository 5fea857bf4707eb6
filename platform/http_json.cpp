// The JSON side of the HTTP layer: reading JSON request bodies and writing
// JSON replies in the service's convention.
#include <cctype>
#include <string>
#include <string_view>

#include "platform/http_server.h"
#include "platform/json_depth.h"
#include "platform/number.h"

namespace quillmer::http {

namespace {

std::string lower_trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_json_media_type(std::string_view content_type) {
  std::string media = lower_trimmed(content_type.substr(0, content_type.find(';')));
  if (media == "application/json") return true;
  constexpr std::string_view kPrefix = "application/", kSuffix = "+json";
  return media.size() > kPrefix.size() + kSuffix.size() && media.starts_with(kPrefix) &&
         media.ends_with(kSuffix) && media.find('/', kPrefix.size()) == std::string::npos;
}

}  // namespace

std::string Request::header(std::string_view name) const {
  auto same = [&](const std::string& key) {
    if (key.size() != name.size()) return false;
    for (std::size_t i = 0; i < key.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(key[i])) !=
          std::tolower(static_cast<unsigned char>(name[i])))
        return false;
    return true;
  };
  for (const auto& [key, value] : headers)
    if (same(key)) return value;
  return "";
}

nlohmann::json parse_json_body(const Request& req) {
  if (!is_json_media_type(req.header("Content-Type"))) throw HttpError(415, "not a JSON body");
  // Refused before parsing: every level would cost the parser a value on the
  // heap, so 50 MB of "[" would build tens of millions of nested arrays.
  if (!json_nesting_within(req.body)) throw HttpError(400, "JSON nested too deeply");
  try {
    return nlohmann::json::parse(req.body);
  } catch (const std::bad_alloc&) {
    throw HttpError(500, "out of memory while parsing JSON");
  } catch (...) {
    throw HttpError(400, "body is not JSON");
  }
}

void reply_json(Response& res, const nlohmann::json& value, int status) {
  res.status = status;
  res.content_type = "application/json";
  res.body = json_text(value);
  res.body += '\n';
}

void reply_error(Response& res, int status, const std::string& message) {
  reply_json(res, nlohmann::json{{"error", message}}, status);
}

}  // namespace quillmer::http

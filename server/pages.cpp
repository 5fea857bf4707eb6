// The page, its static assets and its icon: GET /, GET /static/<path:path>,
// GET /favicon.ico.
#include "server/pages.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "server/service.h"

namespace quillmer {

namespace fs = std::filesystem;

std::optional<std::string> read_whole_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

std::string_view content_type_for(const fs::path& file) {
  std::string ext = file.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".bmp", "image/bmp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& [e, type] : kTypes)
    if (ext == e) return type;
  return "application/octet-stream";
}

namespace {

// The page's template renderer. The page uses no template syntax and the
// service passes it no values, so rendering is the identity: the file is
// answered as it is.
std::string render_template(const fs::path& file) {
  auto text = read_whole_file(file);
  if (!text) throw std::runtime_error("template not found: " + file.string());
  return *text;
}

// Whether a relative path from a request may even be looked up: no NUL, no
// backslash, not absolute, no ".." segment. The path has been percent-decoded
// once already, so encoded forms of these arrive here decoded.
bool plausible_relative(std::string_view rel) {
  if (rel.empty() || rel.front() == '/') return false;
  if (rel.find('\0') != std::string_view::npos || rel.find('\\') != std::string_view::npos)
    return false;
  std::size_t start = 0;
  while (start <= rel.size()) {
    std::size_t slash = rel.find('/', start);
    std::string_view seg =
        rel.substr(start, slash == std::string_view::npos ? rel.npos : slash - start);
    if (seg == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

bool inside(const fs::path& dir, const fs::path& file) {
  auto [d, f] = std::mismatch(dir.begin(), dir.end(), file.begin(), file.end());
  return d == dir.end() && f != file.end();
}

// What the page may load: its own scripts, styles and images, the map tiles,
// and the place-search geocoder; no page may frame it. The page's meta tag
// says the same, less frame-ancestors (which a meta tag cannot carry).
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; "
    "img-src 'self' blob: data: https://tile.openstreetmap.org; "
    "connect-src 'self' https://nominatim.openstreetmap.org; object-src 'none'; "
    "base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

void page_headers(http::Response& res) {
  res.headers.emplace_back("Content-Security-Policy", kContentSecurityPolicy);
}

}  // namespace

std::optional<fs::path> confined_file(const fs::path& root, std::string_view rel) {
  if (!plausible_relative(rel)) return std::nullopt;
  std::error_code ec;
  fs::path real_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  fs::path real = fs::canonical(real_root / fs::path(std::string(rel)), ec);
  if (ec || !inside(real_root, real) || !fs::is_regular_file(real, ec)) return std::nullopt;
  return real;
}

void add_page_routes(http::App& app, const ServiceConfig& config) {
  const fs::path base = config.base_dir;

  app.get("/",
          [page = base / "templates" / "index.html"](const http::Request&, http::Response& res) {
            res.content_type = "text/html; charset=utf-8";
            res.body = render_template(page);
            page_headers(res);
          });

  app.get("/static/<path:path>",
          [root = base / "static"](const http::Request& req, http::Response& res) {
            auto file = confined_file(root, req.params.at("path"));
            if (!file) throw http::HttpError(404);
            auto data = read_whole_file(*file);
            if (!data) throw http::HttpError(404);
            // Typed by the name asked for, as a link may point at any name.
            res.content_type = std::string(content_type_for(fs::path(req.params.at("path"))));
            res.body = std::move(*data);
            page_headers(res);
          });

  app.get("/favicon.ico",
          [icon = base / "Quillmer_icon.ico"](const http::Request&, http::Response& res) {
            std::error_code ec;
            if (!fs::is_regular_file(icon, ec)) throw http::HttpError(404);
            auto data = read_whole_file(icon);
            if (!data) throw http::HttpError(404);
            res.content_type = "image/x-icon";
            res.body = std::move(*data);
            page_headers(res);
          });
}

}  // namespace quillmer

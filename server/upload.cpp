#include "server/upload.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>

#include "platform/codec.h"
#include "platform/multipart.h"
#include "server/service.h"

namespace quillmer {

namespace {

constexpr char kHex[] = "0123456789abcdef";

std::string hex(const unsigned char* data, std::size_t n) {
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kHex[data[i] >> 4]);
    out.push_back(kHex[data[i] & 15]);
  }
  return out;
}

[[noreturn]] void fail_io(const std::string& what, int err) {
  throw std::runtime_error(what + ": " + std::strerror(err));
}

// A name no other writer picks: 16 random hex digits, created exclusively.
int create_temp(const std::filesystem::path& dir, const std::string& final_name,
                std::filesystem::path& out) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::array<unsigned char, 8> rnd{};
    if (RAND_bytes(rnd.data(), static_cast<int>(rnd.size())) != 1)
      throw std::runtime_error("no random source for a temporary name");
    out = dir / ("." + final_name + "." + hex(rnd.data(), rnd.size()) + ".part");
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) return fd;
    if (errno != EEXIST) fail_io("cannot create " + out.string(), errno);
  }
  throw std::runtime_error("cannot find a free temporary name in " + dir.string());
}

void upload_file(const ServiceConfig& config, const http::Request& req, http::Response& res) {
  auto upload = read_upload(req.header("Content-Type"), req.body);
  if (auto* refusal = std::get_if<Refusal>(&upload))
    return http::reply_error(res, refusal->status, refusal->message);
  const auto& [name, content] = std::get<UploadAccepted>(upload);

  // Probed before anything is stored: content that is no image fails the
  // request and leaves no file behind.
  auto info =
      probe_image(std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
  if (!info) throw std::runtime_error("upload " + name + " is not an image the codec knows");
  store_file_atomically(config.upload_dir(), name, content);
  http::reply_json(res, {{"filename", name}, {"width", info->width}, {"height", info->height}});
}

}  // namespace

std::variant<UploadAccepted, Refusal> read_upload(std::string_view content_type,
                                                  std::string_view body) {
  auto parts = multipart::parse_form(content_type, body);
  const multipart::Part* image = nullptr;
  if (parts) {
    for (const auto& p : *parts) {
      if (p.name == "image" && p.filename) {
        image = &p;
        break;
      }
    }
  }
  if (!image) return Refusal{400, "No image"};
  if (image->filename->empty()) return Refusal{400, "No file"};
  std::string ext = client_extension(*image->filename);
  if (!accepted_extension(ext)) return Refusal{400, "Bad format"};
  return UploadAccepted{content_stem(image->content) + ext, image->content};
}

std::string client_extension(std::string_view client_name) {
  std::size_t slash = client_name.find_last_of("/\\");
  std::string_view base =
      slash == std::string_view::npos ? client_name : client_name.substr(slash + 1);
  std::size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  if (base.substr(0, dot).find_first_not_of('.') == std::string_view::npos) return "";
  std::string ext(base.substr(dot));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

bool accepted_extension(std::string_view ext) {
  return ext == ".jpg" || ext == ".jpeg" || ext == ".png" || ext == ".webp" || ext == ".bmp";
}

std::string content_stem(std::string_view content) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(content.data(), content.size(), md, &len, EVP_md5(), nullptr) != 1 || len < 4)
    throw std::runtime_error("MD5 digest failed");
  return hex(md, 4);
}

void store_file_atomically(const std::filesystem::path& dir, const std::string& name,
                           std::string_view content) {
  std::filesystem::path tmp;
  int fd = create_temp(dir, name, tmp);
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      fail_io("cannot write " + tmp.string(), err);
    }
    p += w;
    left -= static_cast<std::size_t>(w);
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    fail_io("cannot write " + tmp.string(), err);
  }
  const std::filesystem::path target = dir / name;
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    fail_io("cannot store " + target.string(), err);
  }
}

void add_upload_routes(http::App& app, const ServiceConfig& config) {
  app.post("/upload", [&config](const http::Request& req, http::Response& res) {
    no_store(res);
    upload_file(config, req, res);
  });
}

}  // namespace quillmer

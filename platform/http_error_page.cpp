#include "platform/http_error_page.h"

namespace quillmer::http {

namespace {

struct StatusText {
  int status;
  std::string_view reason;
  std::string_view explanation;
};

constexpr StatusText kStatuses[] = {
    {400, "Bad Request",
     "The browser (or proxy) sent a request that this server could not understand."},
    {403, "Forbidden", "You don't have the permission to access the requested resource."},
    {404, "Not Found", "The requested URL was not found on the server."},
    {405, "Method Not Allowed", "The method is not allowed for the requested URL."},
    {408, "Request Timeout", "The server closed the connection while waiting for the request."},
    {411, "Length Required", "A request with this method requires a valid Content-Length header."},
    {413, "Request Entity Too Large", "The data value transmitted exceeds the capacity limit."},
    {414, "Request-URI Too Long",
     "The length of the requested URL exceeds the capacity limit for this server."},
    {415, "Unsupported Media Type",
     "The server does not support the media type transmitted in the request."},
    {416, "Requested Range Not Satisfiable", "The server cannot provide the requested range."},
    {417, "Expectation Failed", "The server could not meet the requirements of the Expect header."},
    {431, "Request Header Fields Too Large", "One or more header fields exceed the maximum size."},
    {500, "Internal Server Error",
     "The server encountered an internal error and was unable to complete your request."},
    {501, "Not Implemented", "The server does not support the action requested by the browser."},
    {503, "Service Unavailable", "The server is temporarily unable to service your request."},
};

const StatusText* find(int status) {
  for (const auto& s : kStatuses)
    if (s.status == status) return &s;
  return nullptr;
}

}  // namespace

std::string_view reason_phrase(int status) {
  const StatusText* s = find(status);
  return s ? s->reason : std::string_view("Error");
}

std::string error_page(int status) {
  const StatusText* s = find(status);
  std::string_view reason = s ? s->reason : std::string_view("Error");
  std::string_view explanation = s ? s->explanation : std::string_view("The request failed.");
  std::string code = std::to_string(status);
  std::string page;
  page += "<!doctype html>\n<html lang=en>\n<title>";
  page += code;
  page += ' ';
  page += reason;
  page += "</title>\n<h1>";
  page += reason;
  page += "</h1>\n<p>";
  page += explanation;
  page += "</p>\n";
  return page;
}

std::string options_page(std::string_view allow) {
  std::string page = "<!doctype html>\n<html lang=en>\n<title>200 OK</title>\n<p>Allowed methods: ";
  page += allow;
  page += "</p>\n";
  return page;
}

}  // namespace quillmer::http

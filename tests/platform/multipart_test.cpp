#include "platform/multipart.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quillmer::multipart {
namespace {

using namespace std::string_literals;

TEST(MultipartBoundary, ReadsTheBoundaryOfFormDataOnly) {
  struct Case {
    std::string content_type;
    std::optional<std::string> boundary;
  };
  const Case cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data;boundary=\"a b:c\"", "a b:c"},
      {"multipart/form-data; charset=utf-8; BOUNDARY=----WebKitFormBoundary7MA4YWxk",
       "----WebKitFormBoundary7MA4YWxk"},
      {"multipart/form-data; boundary=" + std::string(70, 'x'), std::string(70, 'x')},
      {"multipart/form-data; boundary=" + std::string(71, 'x'), std::nullopt},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/form-data; boundary=\"\"", std::nullopt},
      {"multipart/form-data; boundary=\"ends in blank \"", std::nullopt},
      {"multipart/form-data; boundary=\"a\rb\"", std::nullopt},
      {"multipart/form-data; boundary=\"unclosed", std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"application/json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(boundary_of(c.content_type), c.boundary) << c.content_type;
}

TEST(MultipartParse, SplitsPartsWithNamesFileNamesAndContent) {
  const std::string body =
      "preamble to ignore\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"note\"\r\n"
      "\r\n"
      "plain value\r\n"
      "--XyZ  \r\n"
      "content-disposition: form-data; name=\"image\"; filename=\"C:\\photos\\a \\\"b\\\".JPG\"\r\n"
      "Content-Type: image/jpeg\r\n"
      "\r\n"
      "\r\nbinary\r\n--XyZnot-a-delimiter\r\n\0end\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=image; filename=\"\"\r\n"
      "\r\n"
      "\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"headers-only\"\r\n"
      "\r\n"
      "--XyZ--\r\n"
      "epilogue to ignore"s;
  auto parts = parse(body, "XyZ");
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 4u);

  EXPECT_EQ((*parts)[0].name, "note");
  EXPECT_EQ((*parts)[0].filename, std::nullopt);
  EXPECT_EQ((*parts)[0].content, "plain value");

  EXPECT_EQ((*parts)[1].name, "image");
  EXPECT_EQ((*parts)[1].filename, "C:\\photos\\a \"b\".JPG");
  EXPECT_EQ((*parts)[1].content_type, "image/jpeg");
  EXPECT_EQ((*parts)[1].content, "\r\nbinary\r\n--XyZnot-a-delimiter\r\n\0end"s);

  EXPECT_EQ((*parts)[2].filename, "");
  EXPECT_EQ((*parts)[2].content, "");

  EXPECT_EQ((*parts)[3].name, "headers-only");
  EXPECT_EQ((*parts)[3].content, "");
}

TEST(MultipartParse, KeepsNulBytesAndReadsExtendedFileNames) {
  std::string content("a\0b\r\n\0", 6);
  std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x.bin\"; "
      "filename*=UTF-8''%C3%A9t%C3%A9.png\r\n\r\n" +
      content + "\r\n--b--";
  auto parts = parse(body, "b");
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 1u);
  EXPECT_EQ((*parts)[0].content, content);
  EXPECT_EQ((*parts)[0].filename, "\xC3\xA9t\xC3\xA9.png");
}

TEST(MultipartParse, RefusesBodiesThatBreakTheSyntax) {
  const std::string cd = "Content-Disposition: form-data; name=\"a\"\r\n";
  const std::string cases[] = {
      "",
      "no delimiter at all",
      "--b\r\n" + cd + "\r\nvalue",            // no closing delimiter
      "--b\r\n" + cd + "\r\nvalue\r\n--b",     // delimiter cut short
      "--bx\r\n" + cd + "\r\nvalue\r\n--b--",  // first boundary differs
      "--b junk\r\n" + cd + "\r\nv\r\n--b--",  // text after the delimiter
      "--b\n" + cd + "\r\nv\r\n--b--",         // bare LF after the delimiter
      "--b\r\nContent-Disposition: form-data; name=\"a\"\n\nv\r\n--b--",  // bare LF headers
      "--b\r\nContent-Disposition form-data\r\n\r\nv\r\n--b--",           // no colon
      "--b\r\n" + cd + " folded: x\r\n\r\nv\r\n--b--",                    // folded header line
      "--b\r\n\r\nv\r\n--b--",                                            // no disposition
      "--b--\r\n",  // a closing delimiter and no part
      "--b\r\nContent-Disposition: attachment; name=a\r\n\r\nv\r\n--b--",
      "--b\r\nContent-Disposition: form-data; name=\"a\r\n\r\nv\r\n--b--",  // open quote
      "--b\r\n" + cd + cd + "\r\nv\r\n--b--",                               // two dispositions
      "--b\r\n" + cd,                                                       // headers never end
  };
  for (const auto& body : cases) EXPECT_FALSE(parse(body, "b")) << body;
}

TEST(MultipartParse, StaysSafeOnHostileInput) {
  // Long runs of near-delimiters and bare CRs: each must be rejected or read
  // without reading outside the body (the sanitizer builds check that).
  std::string near;
  for (int i = 0; i < 20000; ++i)
    near += "\r\n--bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbx";
  const std::string boundary(70, 'b');
  std::string opened = "--" + boundary + "\r\nContent-Disposition: form-data; name=a\r\n\r\n";
  EXPECT_FALSE(parse(opened + near, boundary));
  EXPECT_FALSE(parse(opened + std::string(1 << 20, '\r'), boundary));
  EXPECT_FALSE(parse(std::string(1 << 20, '-'), boundary));
  EXPECT_FALSE(parse("--" + boundary + std::string(1 << 20, ' '), boundary));
  for (std::size_t cut = 0; cut < opened.size(); ++cut)
    EXPECT_FALSE(parse(std::string_view(opened).substr(0, cut), boundary));
}

TEST(MultipartParseForm, NeedsAFormDataContentType) {
  const std::string body = "--b\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n--b--\r\n";
  EXPECT_TRUE(parse_form("multipart/form-data; boundary=b", body));
  EXPECT_FALSE(parse_form("multipart/form-data; boundary=c", body));
  EXPECT_FALSE(parse_form("text/plain; boundary=b", body));
}

}  // namespace
}  // namespace quillmer::multipart

// Pure pieces of the server: multipart streaming, byte ranges, file names, codes.
#include "common/util.hpp"
#include "http/content.hpp"
#include "http/multipart.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace hm;

namespace {

struct Collected {
  std::vector<PartHeaders> parts;
  std::vector<std::string> data;
  int ended = 0;
};

MultipartParser::Callbacks collect(Collected& c) {
  return {[&](const PartHeaders& h) {
            c.parts.push_back(h);
            c.data.emplace_back();
          },
          [&](std::string_view d) { c.data.back().append(d); }, [&] { ++c.ended; }};
}

const std::string kBody =
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"offsetMs\"\r\n\r\n"
    "1500\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"file\"; filename=\"a \\\"b\\\".bin\"; filename*=UTF-8''h%C3%A9.bin\r\n"
    "Content-Type: application/octet-stream\r\n\r\n"
    "line one\r\n--XyNot\r\n\r\n--Xy\r\n"
    "--XyZ--\r\n"
    "epilogue is ignored";

}  // namespace

TEST(Multipart, SameResultWhereverTheSocketSplitsTheBytes) {
  // Every split point, including ones inside a delimiter and inside headers.
  for (std::size_t split = 0; split <= kBody.size(); ++split) {
    Collected c;
    MultipartParser p("XyZ", collect(c));
    p.feed(std::string_view(kBody).substr(0, split));
    p.feed(std::string_view(kBody).substr(split));
    ASSERT_TRUE(p.done()) << "split " << split;
    ASSERT_EQ(c.parts.size(), 2u) << "split " << split;
    EXPECT_EQ(c.parts[0].name, "offsetMs");
    EXPECT_FALSE(c.parts[0].fileName);
    EXPECT_EQ(c.data[0], "1500");
    EXPECT_EQ(c.parts[1].name, "file");
    EXPECT_EQ(c.parts[1].fileName.value_or(""), "h\xC3\xA9.bin");  // filename* wins
    EXPECT_EQ(c.data[1], "line one\r\n--XyNot\r\n\r\n--Xy") << "split " << split;
    EXPECT_EQ(c.ended, 2);
  }
}

TEST(Multipart, ByteByByteAndErrors) {
  Collected c;
  MultipartParser p("XyZ", collect(c));
  for (char ch : kBody) p.feed(std::string_view(&ch, 1));
  EXPECT_TRUE(p.done());
  EXPECT_EQ(c.data[1].size(), std::string("line one\r\n--XyNot\r\n\r\n--Xy").size());

  Collected none;
  MultipartParser truncated("XyZ", collect(none));
  truncated.feed(kBody.substr(0, 150));
  EXPECT_FALSE(truncated.done());

  MultipartParser garbage("XyZ", collect(none));
  EXPECT_THROW(garbage.feed(std::string(70 * 1024, 'a')), MultipartError);

  EXPECT_EQ(MultipartParser::boundaryOf("multipart/form-data; boundary=\"a b\"").value_or(""), "a b");
  EXPECT_EQ(MultipartParser::boundaryOf("Multipart/Form-Data;boundary=abc").value_or(""), "abc");
  EXPECT_FALSE(MultipartParser::boundaryOf("application/json"));
  EXPECT_FALSE(MultipartParser::boundaryOf("multipart/form-data"));
}

TEST(ByteRanges, Table) {
  struct Case {
    const char* header;
    std::uint64_t size;
    ByteRange::Kind kind;
    std::uint64_t first, last;
  };
  const Case cases[] = {
      {"", 100, ByteRange::Whole, 0, 99},
      {"bytes=0-9", 100, ByteRange::Partial, 0, 9},
      {"bytes=90-", 100, ByteRange::Partial, 90, 99},
      {"bytes=90-500", 100, ByteRange::Partial, 90, 99},
      {"bytes=-10", 100, ByteRange::Partial, 90, 99},
      {"bytes=-500", 100, ByteRange::Partial, 0, 99},
      {"bytes=100-", 100, ByteRange::Unsatisfiable, 0, 0},
      {"bytes=-0", 100, ByteRange::Unsatisfiable, 0, 0},
      {"bytes=0-1,5-6", 100, ByteRange::Whole, 0, 99},  // several ranges: the whole file
      {"bytes=9-3", 100, ByteRange::Whole, 0, 99},
      {"items=0-1", 100, ByteRange::Whole, 0, 99},
      {"bytes=x-1", 100, ByteRange::Whole, 0, 99},
      {"bytes=0-", 0, ByteRange::Unsatisfiable, 0, 0},
  };
  for (const auto& c : cases) {
    const ByteRange r = parseRange(c.header, c.size);
    EXPECT_EQ(r.kind, c.kind) << c.header;
    if (r.kind != ByteRange::Unsatisfiable) {
      EXPECT_EQ(r.first, c.first) << c.header;
      EXPECT_EQ(r.last, c.last) << c.header;
    }
  }
}

TEST(FileAnswers, DispositionAndContentType) {
  EXPECT_EQ(attachmentDisposition("report.pdf"), "attachment; filename=\"report.pdf\"; filename*=UTF-8''report.pdf");
  EXPECT_EQ(attachmentDisposition("été \"x\".txt"),
            "attachment; filename=\"__t__ _x_.txt\"; filename*=UTF-8''%C3%A9t%C3%A9%20%22x%22.txt");
  EXPECT_EQ(contentTypeFor("Photo.JPG"), "image/jpeg");
  EXPECT_EQ(contentTypeFor("notes.txt"), "text/plain; charset=utf-8");
  EXPECT_EQ(contentTypeFor("page.html"), "application/octet-stream");  // never rendered as a page
  EXPECT_EQ(contentTypeFor("noextension"), "application/octet-stream");
}

TEST(Text, CodesUuidsAndLengths) {
  initCrypto();
  const std::string code = randomCode();
  ASSERT_EQ(code.size(), 19u);
  std::string typed = code;
  for (char& c : typed) c = char(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(normalizeCode(typed), normalizeCode(code));
  EXPECT_EQ(normalizeCode(" ab-cd o1 "), "ABCD01");
  EXPECT_NE(randomId(), randomId());
  EXPECT_EQ(randomToken().size(), 43u);

  EXPECT_TRUE(isUuid("3f1c2b9e-1111-4aaa-8bbb-123456789abc"));
  EXPECT_FALSE(isUuid("3f1c2b9e11114aaa8bbb123456789abc"));
  EXPECT_FALSE(isUuid("3f1c2b9e-1111-4aaa-8bbb-123456789abg"));

  EXPECT_EQ(utf8Length("abc"), 3);
  EXPECT_EQ(utf8Length("é😀"), 2);
  EXPECT_EQ(utf8Length("\xC3"), -1);
  EXPECT_EQ(utf8Length("\xFF\xFE"), -1);
}

TEST(Text, AddressGroupsForLimits) {
  const struct {
    const char* address;
    const char* group;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},  // an IPv4 client on a dual-stack socket
      {"2001:db8:1:2:aaaa::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"unknown", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(addressGroup(c.address), c.group) << c.address;
}

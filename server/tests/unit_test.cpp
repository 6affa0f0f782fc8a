// Pure pieces of the server: multipart streaming, byte ranges, file names, codes, and
// what the analysis says about its model service.
#include "common/util.hpp"
#include "http/content.hpp"
#include "http/multipart.hpp"
#include "projects/openai.hpp"
#include "projects/projects.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace hm;

namespace {

// data gets one entry per part, added when that part's headers arrive, so parts[i] and data[i]
// stay paired. ended counts end-of-part callbacks.
struct Collected {
  std::vector<PartHeaders> parts;
  std::vector<std::string> data;
  int ended = 0;
};

// The callbacks follow the parser's order: part headers, then any number of data chunks appended
// to the newest part, then end of part.
MultipartParser::Callbacks collect(Collected& c) {
  return {[&](const PartHeaders& h) {
            c.parts.push_back(h);
            c.data.emplace_back();
          },
          [&](std::string_view d) { c.data.back().append(d); }, [&] { ++c.ended; }};
}

// The file part holds look-alikes of the delimiter ("--XyNot", "--Xy") that must stay data, since
// only CRLF followed by --XyZ ends a part. The filename has escaped quotes plus a filename*, and
// text after --XyZ-- is epilogue.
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
    // filename* is percent-decoded as UTF-8 and takes precedence over the quoted filename.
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
  // 150 bytes stops inside the second part's headers, so the closing delimiter is never seen and
  // done() stays false.
  truncated.feed(kBody.substr(0, 150));
  EXPECT_FALSE(truncated.done());

  MultipartParser garbage("XyZ", collect(none));
  // 70 KiB with no delimiter at all is refused by throwing MultipartError.
  EXPECT_THROW(garbage.feed(std::string(70 * 1024, 'a')), MultipartError);

  // The boundary may be quoted, and may then hold a space, and the media type is matched
  // case-insensitively. A missing boundary or another type gives an empty optional.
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
  // Worked cases for size 100: "-10" means the last 10 bytes, 90–99. An end past the file is
  // clamped to 99, and "-500" to the whole file, still Partial. A start at or past the size, "-0",
  // or an empty file is Unsatisfiable. Several ranges, a reversed range, another unit or a
  // malformed number fall back to Whole.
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
    // first and last mean nothing for an unsatisfiable range, so they are checked only otherwise.
    if (r.kind != ByteRange::Unsatisfiable) {
      EXPECT_EQ(r.first, c.first) << c.header;
      EXPECT_EQ(r.last, c.last) << c.header;
    }
  }
}

TEST(FileAnswers, DispositionAndContentType) {
  EXPECT_EQ(attachmentDisposition("report.pdf"), "attachment; filename=\"report.pdf\"; filename*=UTF-8''report.pdf");
  // In the quoted fallback, each byte of é (two in UTF-8) and each quote becomes '_', while spaces
  // stay. filename* percent-encodes the UTF-8 bytes, the space as %20 and the quote as %22.
  EXPECT_EQ(attachmentDisposition("été \"x\".txt"),
            "attachment; filename=\"__t__ _x_.txt\"; filename*=UTF-8''%C3%A9t%C3%A9%20%22x%22.txt");
  // The extension is matched case-insensitively, and HTML or a missing extension is served as
  // octet-stream.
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
  // Normalising uppercases, drops spaces and dashes, and reads the letter O as zero: " ab-cd o1 "
  // becomes "ABCD01".
  EXPECT_EQ(normalizeCode(" ab-cd o1 "), "ABCD01");
  EXPECT_NE(randomId(), randomId());
  EXPECT_EQ(randomToken().size(), 43u);

  EXPECT_TRUE(isUuid("3f1c2b9e-1111-4aaa-8bbb-123456789abc"));
  // A UUID needs its four dashes in place, and every other character must be a hex digit.
  EXPECT_FALSE(isUuid("3f1c2b9e11114aaa8bbb123456789abc"));
  EXPECT_FALSE(isUuid("3f1c2b9e-1111-4aaa-8bbb-123456789abg"));

  EXPECT_EQ(utf8Length("abc"), 3);
  // utf8Length counts code points, not bytes: é is two bytes and 😀 four, yet the result is 2. A
  // cut-off lead byte, or bytes that cannot start a sequence, give -1.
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
  // IPv4 stays as it is and an IPv4-mapped address is unwrapped. Other IPv6 addresses collapse to
  // their /64 prefix, and text that is neither comes back unchanged.
  for (const auto& c : cases) EXPECT_EQ(addressGroup(c.address), c.group) << c.address;
}

TEST(ModelService, AFailureNeverCarriesAnyLongStretchOfTheKey) {
  // The message prefix is 28 characters and 260 filler characters follow, so in the first case the
  // key begins at character 288.
  const std::string key = "sk-proj-Abc123Def456Ghi789Jkl012Mno34";  // 35 characters
  const std::string lead(280, 'a');
  const struct {
    const char* name;
    std::string message;
  } cases[] = {
      {"whole key across the cut", "Incorrect API key provided: " + lead.substr(0, 260) + key},
      {"key at the start", key + " is not valid"},
      {"quoted in part", "Incorrect API key provided: " + key.substr(0, 12) + "*****" + key.substr(30)},
      {"middle of the key", "saw ...ef456Ghi789Jk... in the header"},
      {"twice", key + " and " + key},
  };
  for (const auto& c : cases) {
    ModelReply reply;
    reply.status = 401;
    reply.body = json{{"error", {{"message", c.message}}}}.dump();
    const std::string said = describeFailure(reply, key);
    EXPECT_EQ(said.rfind("The analysis service refused the API key (401)", 0), 0u) << said;
    // Checks every 6-character window of the 35-character key, windows 0 to 29, so no stretch of
    // six or more survives, whether the message arrives with a 401 or as a transport error.
    for (std::size_t i = 0; i + 6 <= key.size(); ++i)
      EXPECT_EQ(said.find(key.substr(i, 6)), std::string::npos) << c.name << ": " << said;
    ModelReply lost;
    lost.transportError = c.message;
    const std::string unreachable = describeFailure(lost, key);
    for (std::size_t i = 0; i + 6 <= key.size(); ++i)
      EXPECT_EQ(unreachable.find(key.substr(i, 6)), std::string::npos) << c.name << ": " << unreachable;
  }
}

TEST(ModelService, TheHostAndWhetherItIsOpenAIs) {
  const struct {
    const char* url;
    const char* host;
    bool openai;
  } cases[] = {
      {"https://api.openai.com/v1", "api.openai.com", true},
      {"https://API.OpenAI.com:443/v1/", "api.openai.com", true},
      {"https://user:pw@api.openai.com/v1", "api.openai.com", true},
      {"https://openai.com", "openai.com", true},
      {"http://127.0.0.1:8080/v1", "127.0.0.1", false},
      {"http://[::1]:8080/v1", "::1", false},
      {"http://localhost/v1", "localhost", false},
      {"https://openai.com.example.net/v1", "openai.com.example.net", false},
      {"https://notopenai.com/v1", "notopenai.com", false},
      {"https://my-resource.openai.azure.com/openai", "my-resource.openai.azure.com", false},
  };
  // Hosts come back lowercased with scheme, user info, port, path and IPv6 brackets removed. Names
  // that merely contain or extend openai.com do not count as OpenAI's.
  for (const auto& c : cases) {
    EXPECT_EQ(serviceHost(c.url), c.host) << c.url;
    EXPECT_EQ(isOpenAIHost(serviceHost(c.url)), c.openai) << c.url;
  }
}

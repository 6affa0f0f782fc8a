/*
 * Streams stored files out and uploads in over plain or TLS connections. writeFile sends the
 * headers first, then the chosen byte span in 64 KiB chunks through a buffer_body serializer.
 * receiveUpload runs the route's precheck, checks the framing and declared size, and answers
 * Expect: 100-continue. It then feeds body chunks to a MultipartParser whose callbacks write the
 * first file part to a temporary file and keep small fields. The file is fsynced on the worker
 * pool before it is attached to the request. drain reads and discards leftover input within fixed
 * limits.
 */
#include "http/file_transfer.hpp"

#include "common/log.hpp"
#include "common/util.hpp"
#include "http/content.hpp"
#include "http/multipart.hpp"
#include "http/router.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <vector>

namespace hm {

namespace {
// The route's file limit plus this slack caps the whole body, both as declared and as counted
// while reading.
constexpr std::uint64_t kMultipartOverhead = 1024 * 1024;  // headers, boundaries and small fields of an upload
constexpr std::size_t kMaxFieldBytes = 64 * 1024;          // the small parts of an upload: headers, names and values
constexpr std::size_t kPartCost = 64;                      // counted per part, so empty parts are not free
}  // namespace

template <class Stream>
awaitable<int> writeFile(Stream& stream, const Request& req, const FileReply& file, bool keepAlive) {
  // A stored row whose file cannot be opened gets a 404 answer rather than a server error.
  std::FILE* f = std::fopen(file.path.c_str(), "rb");
  if (!f) {
    const bool ok =
        co_await writeString(stream, Response::error(404, "This file is missing on the server."), keepAlive);
    co_return ok ? 404 : 0;
  }
  struct Closer {
    std::FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{f};
  // The size is measured on the open handle, so the range and Content-Length describe what this
  // handle will read.
  std::fseek(f, 0, SEEK_END);
  const auto size = static_cast<std::uint64_t>(std::ftell(f));
  const ByteRange range = parseRange(req.header("range"), size);
  if (range.kind == ByteRange::Unsatisfiable) {
    Response r = Response::error(416, "The requested part of the file is outside it.");
    r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    const bool ok = co_await writeString(stream, r, keepAlive);
    co_return ok ? 416 : 0;
  }
  const bool partial = range.kind == ByteRange::Partial;
  const std::uint64_t first = partial ? range.first : 0;
  // The range is inclusive, so 900..999 gives 100 bytes; an empty file gives 0 without evaluating
  // size - 1.
  const std::uint64_t length = size == 0 ? 0 : (partial ? range.last : size - 1) - first + 1;

  http::response<http::buffer_body> res{partial ? http::status::partial_content : http::status::ok, 11};
  res.set(http::field::content_type, file.contentType);
  res.set(http::field::content_disposition, attachmentDisposition(file.downloadName));
  res.set("X-Content-Type-Options", "nosniff");
  res.set(http::field::cache_control, "private, no-cache");
  res.set(http::field::accept_ranges, "bytes");
  if (partial)
    res.set(http::field::content_range,
            "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" + std::to_string(size));
  res.content_length(length);
  res.keep_alive(keepAlive);
  // With data null and more set, async_write_header sends only the header; each chunk is later
  // supplied by pointing data at it.
  res.body().data = nullptr;
  res.body().more = true;

  http::response_serializer<http::buffer_body> sr{res};
  beast::error_code ec;
  beast::get_lowest_layer(stream).expires_after(kWriteTimeout);
  co_await http::async_write_header(stream, sr, awaitEc(ec));
  if (ec) co_return 0;

  std::fseek(f, long(first), SEEK_SET);
  std::vector<char> chunk(64 * 1024);
  std::uint64_t remaining = length;
  while (remaining > 0) {
    const std::size_t want = std::size_t(std::min<std::uint64_t>(remaining, chunk.size()));
    const std::size_t got = std::fread(chunk.data(), 1, want, f);
    // Content-Length has already been sent, so the only option is to end the exchange; 0 is
    // returned, as for a failed write.
    if (got == 0) co_return 0;  // the file shrank under us: the length promised cannot be kept
    remaining -= got;
    res.body().data = chunk.data();
    res.body().size = got;
    res.body().more = remaining > 0;
    beast::get_lowest_layer(stream).expires_after(kWriteTimeout);
    co_await http::async_write(stream, sr, awaitEc(ec));
    // need_buffer from a buffer_body write means the chunk was consumed and the serializer wants
    // the next one; it is not a failure.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return 0;
  }
  // An empty body, or a serializer still waiting after the last chunk, gets a final write with
  // more set to false to finish the message.
  if (length == 0 || !sr.is_done()) {
    res.body().data = nullptr;
    res.body().size = 0;
    res.body().more = false;
    co_await http::async_write(stream, sr, awaitEc(ec));
    if (ec && ec != http::error::need_buffer) co_return 0;
  }
  co_return partial ? 206 : 200;
}

template <class Stream>
awaitable<UploadOutcome> receiveUpload(Stream& stream, beast::flat_buffer& buf,
                                       http::request_parser<http::empty_body>& head, Request& req, const Route& route,
                                       const std::filesystem::path& incomingDir) {
  UploadOutcome out;
  const std::string& tooLarge = route.uploadLimit.tooLarge;
  // A precheck failure is answered without reading the body; if the body is still unread, the
  // connection must close, or its bytes would be parsed as the next request.
  if (route.precheck) {
    try {
      route.precheck(req);
    } catch (const HttpError& e) {
      out.failure = Response::error(e.status, e.what());
      out.closeAfter = !head.is_done();
      co_return out;
    }
  }
  const auto boundary = MultipartParser::boundaryOf(req.header("content-type"));
  if (!boundary) {
    out.failure = Response::error(400, "Send the file as multipart/form-data.");
    out.closeAfter = !head.is_done();
    co_return out;
  }
  // A declared length over the limit is refused before anything is read. A chunked body has no
  // declared length and is caught by the running count below.
  if (head.content_length() && *head.content_length() > route.uploadLimit.bytes + kMultipartOverhead) {
    out.failure = Response::error(413, tooLarge);
    out.closeAfter = true;
    co_return out;
  }
  // The client holds the body until this interim answer, which is sent only after the checks above
  // pass.
  if (toLowerAscii(req.header("expect")) == "100-continue") {
    http::response<http::empty_body> cont{http::status::continue_, 11};
    beast::error_code ec;
    co_await http::async_write(stream, cont, awaitEc(ec));
    if (ec) {
      out.broken = true;
      co_return out;
    }
  }

  UploadedFile file;
  std::FILE* sink = nullptr;
  bool inFile = false;
  bool sawFile = false;
  bool overLimit = false;
  std::string fieldName;
  std::string fieldValue;
  std::size_t fieldBytes = 0;
  MultipartParser::Callbacks cb;
  cb.partBegin = [&](const PartHeaders& h) {
    // Every part's headers count against the small fields' budget: names are kept too.
    fieldBytes += kPartCost + h.name.size() + h.contentType.size() + (h.fileName ? h.fileName->size() : 0);
    if (fieldBytes > kMaxFieldBytes) throw MultipartError("form fields too large");
    // Only the first part named "file" that carries a filename goes to disk. Later ones are
    // handled as fields, so their data counts against the field budget.
    if (h.name == "file" && h.fileName && !sawFile) {
      sawFile = inFile = true;
      file.fileName = *h.fileName;
      // The temporary name is a fresh random id inside incomingDir, never the client's file name.
      file.tempPath = (incomingDir / randomId()).string();
      sink = std::fopen(file.tempPath.c_str(), "wb");
      if (!sink) throw std::runtime_error("cannot write " + file.tempPath);
    } else {
      inFile = false;
      fieldName = h.name;
      fieldValue.clear();
    }
  };
  cb.partData = [&](std::string_view data) {
    if (inFile) {
      file.size += data.size();
      // Past the limit, data is dropped and overLimit ends the read loop after the current feed.
      if (file.size > route.uploadLimit.bytes) {
        overLimit = true;
        return;
      }
      if (std::fwrite(data.data(), 1, data.size(), sink) != data.size())
        throw std::runtime_error("cannot write an upload: disk full?");
    } else {
      fieldBytes += data.size();
      if (fieldBytes > kMaxFieldBytes) throw MultipartError("form fields too large");
      fieldValue.append(data);
    }
  };
  cb.partEnd = [&] {
    if (inFile) {
      std::fclose(sink);
      sink = nullptr;
      inFile = false;
    } else if (!fieldName.empty()) {
      file.fields[fieldName] = fieldValue;
    }
  };
  MultipartParser parser(*boundary, cb);

  // The header parser is moved into a buffer_body parser, so the body is read into the fixed chunk
  // and never held whole in memory.
  http::request_parser<http::buffer_body> body{std::move(head)};
  std::vector<char> chunk(64 * 1024);
  // abandon closes and deletes the partial temporary file, and every failure path after reading
  // begins calls it.
  auto abandon = [&] {
    if (sink) std::fclose(sink);
    sink = nullptr;
    if (!file.tempPath.empty()) std::remove(file.tempPath.c_str());
  };
  // Whatever the framing (chunked included), the body as a whole has a ceiling too.
  const std::uint64_t maxBody = route.uploadLimit.bytes + kMultipartOverhead;
  std::uint64_t received = 0;
  try {
    while (!body.is_done() && !overLimit && !parser.done()) {
      body.get().body().data = chunk.data();
      body.get().body().size = chunk.size();
      beast::error_code ec;
      beast::get_lowest_layer(stream).expires_after(kReadTimeout);
      co_await http::async_read(stream, buf, body, awaitEc(ec));
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        abandon();
        out.broken = true;
        co_return out;
      }
      // The parser shrinks body().size by the number of bytes it filled, so the difference is what
      // this round read.
      const std::size_t got = chunk.size() - body.get().body().size;
      received += got;
      // This running total catches chunked bodies, and bodies longer than declared, which the
      // Content-Length check cannot see.
      if (received > maxBody) {
        overLimit = true;
        break;
      }
      parser.feed(std::string_view(chunk.data(), got));
    }
  } catch (const MultipartError&) {
    abandon();
    out.failure = Response::error(400, "The upload is not well-formed multipart/form-data.");
    out.closeAfter = !body.is_done();
    co_return out;
  } catch (const std::exception& e) {
    abandon();
    logLine(std::string("error: upload: ") + e.what());
    out.failure = Response::error(500, "The server could not store the file. Try again.");
    out.closeAfter = !body.is_done();
    co_return out;
  }
  if (overLimit) {
    abandon();
    out.failure = Response::error(413, tooLarge);
    out.closeAfter = !body.is_done();
    co_return out;
  }
  // The body ended before the closing boundary, or a file part was still open when it ended.
  if (!parser.done() || inFile) {
    abandon();
    out.failure = Response::error(400, "The upload ended before its last part.");
    co_return out;
  }
  if (sawFile) {
    // On disk before the handler records it: a power cut must not leave a row naming an empty file.
    bool synced = false;
    // sync is a named local because runBlocking takes its work by reference.
    bool* syncedPtr = &synced;
    const std::string* pathPtr = &file.tempPath;
    std::function<void()> sync = [syncedPtr, pathPtr] {
      const int fd = ::open(pathPtr->c_str(), O_RDONLY | O_CLOEXEC);
      // If the file cannot be opened, synced stays false and the upload fails with 500.
      if (fd < 0) return;
      *syncedPtr = ::fsync(fd) == 0;
      ::close(fd);
    };
    co_await runBlocking(sync);
    if (!synced) {
      abandon();
      out.failure = Response::error(500, "The server could not store the file. Try again.");
      co_return out;
    }
    req.upload = std::move(file);
  } else {
    // With no file part, req.upload is left empty, and uploadFile then answers 400.
    req.upload.reset();
  }
  out.closeAfter = !body.is_done();  // nothing after the last part is read; the connection ends after the answer
  co_return out;
}

template <class Stream>
awaitable<void> drain(Stream& stream, beast::flat_buffer& buf) {
  // Buffered bytes are dropped first. Reading then stops after 32 MiB, after two seconds, or at
  // any error, including a read that waits longer than 500 ms.
  buf.consume(buf.size());
  std::vector<char> sink(64 * 1024);
  std::size_t total = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (total < 32 * 1024 * 1024 && std::chrono::steady_clock::now() < deadline) {
    beast::error_code ec;
    beast::get_lowest_layer(stream).expires_after(std::chrono::milliseconds(500));
    auto buffer = asio::buffer(sink);
    const std::size_t n = co_await stream.async_read_some(buffer, awaitEc(ec));
    if (ec) break;
    total += n;
  }
}

// The templates are instantiated here for both stream types, so their definitions can stay in this
// file.
template awaitable<int> writeFile(PlainStream&, const Request&, const FileReply&, bool);
template awaitable<int> writeFile(TlsStream&, const Request&, const FileReply&, bool);
template awaitable<UploadOutcome> receiveUpload(PlainStream&, beast::flat_buffer&,
                                                http::request_parser<http::empty_body>&, Request&, const Route&,
                                                const std::filesystem::path&);
template awaitable<UploadOutcome> receiveUpload(TlsStream&, beast::flat_buffer&,
                                                http::request_parser<http::empty_body>&, Request&, const Route&,
                                                const std::filesystem::path&);
template awaitable<void> drain(PlainStream&, beast::flat_buffer&);
template awaitable<void> drain(TlsStream&, beast::flat_buffer&);

}  // namespace hm

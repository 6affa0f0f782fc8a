#include "http/server.hpp"

#include <utility>  // before Asio's awaitable header, see the g++ 12 notes

#include "common/log.hpp"
#include "common/util.hpp"
#include "http/content.hpp"
#include "http/message.hpp"
#include "http/multipart.hpp"
#include "http/router.hpp"
#include "realtime/hub.hpp"
#include "store/db.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cerrno>
#include <deque>
#include <map>
#include <limits>

namespace hm {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

namespace {

constexpr std::size_t kMaxJsonBody = 1024 * 1024;
constexpr std::uint64_t kMultipartOverhead = 1024 * 1024;  // headers, boundaries and small fields of an upload
constexpr std::size_t kMaxFieldBytes = 64 * 1024;  // the small parts of an upload: headers, names and values
constexpr std::size_t kPartCost = 64;              // counted per part, so empty parts are not free
constexpr std::size_t kMaxWsFrame = 64 * 1024;
constexpr std::size_t kMaxQueuedFrames = 4096;
constexpr std::size_t kMaxQueuedBytes = 16 * 1024 * 1024;
// A request head, or a TLS handshake, must be complete this long after the wait for it
// began; a connection that sends it slower only holds a slot.
constexpr auto kHeadTimeout = std::chrono::seconds(10);
constexpr auto kReadTimeout = std::chrono::seconds(60);
constexpr auto kWriteTimeout = std::chrono::seconds(120);

auto awaitEc(beast::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

struct Shared {
  Router& router;
  Hub& hub;
  std::filesystem::path incomingDir;
  bool loopbackHostsOnly = false;
  std::uint16_t port = 0;
};

// The Host header names the loopback interface: 127.0.0.1, localhost or [::1], with
// this server's port or none.
bool loopbackHost(std::string_view host, std::uint16_t port) {
  std::string_view name = host;
  std::string_view portText;
  const auto colon = host.rfind(':');
  if (colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos) {
    name = host.substr(0, colon);
    portText = host.substr(colon + 1);
  }
  if (name != "127.0.0.1" && name != "localhost" && name != "[::1]") return false;
  return portText.empty() || portText == std::to_string(port);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  return out;
}

Request makeRequest(const http::request_header<>& h, const std::string& remote) {
  Request req;
  req.method = std::string(h.method_string());
  const std::string_view target = h.target();
  const auto q = target.find('?');
  req.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
  for (const auto& field : h) req.headers[lower(field.name_string())] = std::string(field.value());
  req.remoteAddress = remote;
  return req;
}

void accessLog(const Request& req, int status, std::chrono::steady_clock::time_point started) {
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  char line[64];
  std::snprintf(line, sizeof line, " %d %.1f ms", status, ms);
  // The path only: queries can carry a socket ticket or what somebody searched for.
  logLine(req.method + " " + req.path + line);
}

template <class Stream>
awaitable<void> shutdownStream(Stream& stream);

template <>
awaitable<void> shutdownStream(PlainStream& stream) {
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  co_return;
}

template <>
awaitable<void> shutdownStream(TlsStream& stream) {
  beast::error_code ec;
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
  co_await stream.async_shutdown(awaitEc(ec));
}

http::response<http::string_body> stringResponse(const Response& r, bool keepAlive) {
  http::response<http::string_body> res{static_cast<http::status>(r.status), 11};
  res.set(http::field::content_type, r.contentType);
  res.set("X-Content-Type-Options", "nosniff");
  res.set(http::field::cache_control, "no-store");
  for (const auto& [k, v] : r.headers) res.set(k, v);
  res.body() = r.body;
  res.keep_alive(keepAlive);
  res.prepare_payload();
  return res;
}

template <class Stream>
awaitable<bool> writeString(Stream& stream, const Response& r, bool keepAlive) {
  auto res = stringResponse(r, keepAlive);
  beast::error_code ec;
  beast::get_lowest_layer(stream).expires_after(kWriteTimeout);
  co_await http::async_write(stream, res, awaitEc(ec));
  co_return !ec;
}

// Streams a stored file, honouring one byte range. Returns the status sent, 0 on a broken connection.
template <class Stream>
awaitable<int> writeFile(Stream& stream, const Request& req, const FileReply& file, bool keepAlive) {
  std::FILE* f = std::fopen(file.path.c_str(), "rb");
  if (!f) {
    const bool ok = co_await writeString(stream, Response::error(404, "This file is missing on the server."), keepAlive);
    co_return ok ? 404 : 0;
  }
  struct Closer {
    std::FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{f};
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
    if (got == 0) co_return 0;  // the file shrank under us: the length promised cannot be kept
    remaining -= got;
    res.body().data = chunk.data();
    res.body().size = got;
    res.body().more = remaining > 0;
    beast::get_lowest_layer(stream).expires_after(kWriteTimeout);
    co_await http::async_write(stream, sr, awaitEc(ec));
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return 0;
  }
  if (length == 0 || !sr.is_done()) {
    res.body().data = nullptr;
    res.body().size = 0;
    res.body().more = false;
    co_await http::async_write(stream, sr, awaitEc(ec));
    if (ec && ec != http::error::need_buffer) co_return 0;
  }
  co_return partial ? 206 : 200;
}

// After answering early (413), read and drop what the client is still sending for a
// little while, so it sees the answer rather than a reset connection.
template <class Stream>
awaitable<void> drain(Stream& stream, beast::flat_buffer& buf) {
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

template <class Stream>
class WsSession : public RealtimeSocket, public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  WsSession(Stream&& stream, Hub& hub, Hub::Holder holder)
      : ws_(std::move(stream)), hub_(hub), holder_(std::move(holder)), user_(holder_.userId) {}

  awaitable<void> run(http::request<http::empty_body> upgrade) {
    auto self = this->shared_from_this();
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(kMaxWsFrame);
    beast::error_code ec;
    co_await ws_.async_accept(upgrade, awaitEc(ec));
    if (ec) co_return;
    open_ = true;
    hub_.attach(holder_, self);
    beast::flat_buffer buffer;
    for (;;) {
      co_await ws_.async_read(buffer, awaitEc(ec));
      if (ec) break;
      if (ws_.got_text()) hub_.receive(user_, beast::buffers_to_string(buffer.data()));
      buffer.consume(buffer.size());
    }
    open_ = false;
    hub_.detach(user_, this);
  }

  void send(std::shared_ptr<const std::string> frame) override {
    if (!open_) return;
    // A reader this far behind is gone or stuck; holding more would only grow memory.
    if (queue_.size() >= kMaxQueuedFrames || queuedBytes_ + frame->size() > kMaxQueuedBytes) {
      close();
      return;
    }
    queuedBytes_ += frame->size();
    queue_.push_back(std::move(frame));
    if (!writing_) {
      writing_ = true;
      auto self = this->shared_from_this();
      asio::co_spawn(ws_.get_executor(), writeLoop(self), asio::detached);
    }
  }

  void close() override {
    if (!open_) return;
    open_ = false;
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  // self keeps the session alive until the queue is written out.
  awaitable<void> writeLoop(std::shared_ptr<WsSession> self) {
    (void)self;
    while (!queue_.empty() && open_) {
      const std::shared_ptr<const std::string> frame = queue_.front();
      ws_.text(true);
      beast::error_code ec;
      auto buffer = asio::buffer(*frame);
      co_await ws_.async_write(buffer, awaitEc(ec));
      queue_.pop_front();
      queuedBytes_ -= frame->size();
      if (ec) {
        close();
        break;
      }
    }
    queue_.clear();
    queuedBytes_ = 0;
    writing_ = false;
  }

  websocket::stream<Stream> ws_;
  Hub& hub_;
  Hub::Holder holder_;
  const std::string& user_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  std::size_t queuedBytes_ = 0;
  bool writing_ = false;
  bool open_ = false;
};

awaitable<Response> invoke(const Route& route, Request& req) {
  try {
    if (route.async) co_return co_await route.async(req);
    co_return route.sync(req);
  } catch (const HttpError& e) {
    co_return Response::error(e.status, e.what());
  } catch (const nlohmann::json::exception&) {
    co_return Response::error(400, "The request has a value of the wrong type.");
  } catch (const std::exception& e) {
    logLine(std::string("error: ") + req.method + " " + req.path + ": " + e.what());
    co_return Response::error(500, "Something went wrong on the server. Try again.");
  }
}

struct UploadOutcome {
  std::optional<Response> failure;
  bool closeAfter = false;
  bool broken = false;  // the connection is gone; answer nothing
};

// Streams a multipart body: the "file" part to a new file under incomingDir, small
// text parts into fields. The file part may hold at most route.uploadLimit bytes.
template <class Stream>
awaitable<UploadOutcome> receiveUpload(Stream& stream, beast::flat_buffer& buf,
                                       http::request_parser<http::empty_body>& head, Request& req, const Route& route,
                                       const Shared& shared) {
  UploadOutcome out;
  const std::string& tooLarge = route.tooLarge;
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
  if (head.content_length() && *head.content_length() > route.uploadLimit + kMultipartOverhead) {
    out.failure = Response::error(413, tooLarge);
    out.closeAfter = true;
    co_return out;
  }
  if (lower(req.header("expect")) == "100-continue") {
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
    if (h.name == "file" && h.fileName && !sawFile) {
      sawFile = inFile = true;
      file.fileName = *h.fileName;
      file.tempPath = (shared.incomingDir / randomId()).string();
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
      if (file.size > route.uploadLimit) {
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

  http::request_parser<http::buffer_body> body{std::move(head)};
  std::vector<char> chunk(64 * 1024);
  auto abandon = [&] {
    if (sink) std::fclose(sink);
    sink = nullptr;
    if (!file.tempPath.empty()) std::remove(file.tempPath.c_str());
  };
  // Whatever the framing (chunked included), the body as a whole has a ceiling too.
  const std::uint64_t maxBody = route.uploadLimit + kMultipartOverhead;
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
      const std::size_t got = chunk.size() - body.get().body().size;
      received += got;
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
  if (!parser.done() || inFile) {
    abandon();
    out.failure = Response::error(400, "The upload ended before its last part.");
    co_return out;
  }
  if (sawFile) {
    // On disk before the handler records it: a power cut must not leave a row naming an empty file.
    bool synced = false;
    bool* syncedPtr = &synced;
    const std::string* pathPtr = &file.tempPath;
    std::function<void()> sync = [syncedPtr, pathPtr] {
      const int fd = ::open(pathPtr->c_str(), O_RDONLY | O_CLOEXEC);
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
    req.upload.reset();
  }
  out.closeAfter = !body.is_done();  // nothing after the last part is read; the connection ends after the answer
  co_return out;
}

template <class Stream>
awaitable<void> serveHttp(Stream& stream, const Shared& shared, std::string remote) {
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::empty_body> head;
    head.header_limit(16 * 1024);
    head.body_limit(std::numeric_limits<std::uint64_t>::max());  // limits are per route, below
    beast::error_code ec;
    beast::get_lowest_layer(stream).expires_after(kHeadTimeout);
    co_await http::async_read_header(stream, buf, head, awaitEc(ec));
    if (ec) {
      if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message) {
        const int status = ec == http::error::header_limit ? 431 : 400;
        co_await writeString(stream, Response::error(status, "The request could not be read."), false);
        co_await shutdownStream(stream);
      }
      co_return;
    }
    const auto started = std::chrono::steady_clock::now();
    Request req = makeRequest(head.get(), remote);
    const bool keepAlive = head.get().keep_alive();

    if (shared.loopbackHostsOnly && !loopbackHost(req.header("host"), shared.port)) {
      const Response refused =
          Response::error(421, "This test server answers only requests addressed to 127.0.0.1, localhost or [::1].");
      co_await writeString(stream, refused, false);
      accessLog(req, 421, started);
      co_await shutdownStream(stream);
      co_return;
    }

    if (req.path == "/ws" && websocket::is_upgrade(head.get())) {
      auto holder = shared.hub.redeemTicket(req.queryParam("ticket").value_or(""));
      if (!holder) {
        const Response refused = Response::error(401, "This realtime ticket is not valid. Ask for a new one.");
        co_await writeString(stream, refused, false);
        accessLog(req, 401, started);
        co_await shutdownStream(stream);
        co_return;
      }
      accessLog(req, 101, started);
      auto session = std::make_shared<WsSession<Stream>>(std::move(stream), shared.hub, std::move(*holder));
      co_await session->run(head.release());
      co_return;
    }

    Router::Match match = shared.router.match(req);
    std::optional<Response> res;
    bool closeAfter = false;
    if (match.route && match.route->streamedUpload) {
      UploadOutcome up = co_await receiveUpload(stream, buf, head, req, *match.route, shared);
      if (up.broken) co_return;
      res = std::move(up.failure);
      closeAfter = up.closeAfter;
    } else if (!head.is_done()) {
      if (head.content_length() && *head.content_length() > kMaxJsonBody) {
        res = Response::error(413, "The request body is too large.");
        closeAfter = true;
      } else {
        if (lower(req.header("expect")) == "100-continue") {
          http::response<http::empty_body> cont{http::status::continue_, 11};
          co_await http::async_write(stream, cont, awaitEc(ec));
          if (ec) co_return;
        }
        http::request_parser<http::string_body> body{std::move(head)};
        body.body_limit(kMaxJsonBody);
        beast::get_lowest_layer(stream).expires_after(kReadTimeout);
        co_await http::async_read(stream, buf, body, awaitEc(ec));
        if (ec == http::error::body_limit) {
          res = Response::error(413, "The request body is too large.");
          closeAfter = true;
        } else if (ec) {
          co_return;
        } else {
          req.body = std::move(body.get().body());
        }
      }
    }

    if (!res) {
      if (!match.route)
        res = match.status == 405 ? Response::error(405, "This method is not allowed here.")
                                  : Response::error(404, "There is nothing at this address.");
      else
        res = co_await invoke(*match.route, req);
    }
    if (req.upload) {
      std::error_code rmEc;
      std::filesystem::remove(req.upload->tempPath, rmEc);  // still there unless the handler kept it
    }

    const bool keep = keepAlive && !closeAfter;
    int status = res->status;
    if (res->file) {
      status = co_await writeFile(stream, req, *res->file, keep);
      if (status == 0) co_return;
    } else if (!co_await writeString(stream, *res, keep)) {
      co_return;
    }
    accessLog(req, status, started);
    if (closeAfter) co_await drain(stream, buf);
    if (!keep) break;
  }
  co_await shutdownStream(stream);
}

// The open connections, in all and per address group.
struct ConnectionCount {
  std::size_t total = 0;
  std::map<std::string, std::size_t> perGroup;
};

// Holds one connection's place in the count for as long as the connection lives.
class ConnectionSlot {
 public:
  ConnectionSlot(ConnectionCount& count, std::string group) : count_(count), group_(std::move(group)) {
    ++count_.total;
    ++count_.perGroup[group_];
  }
  ~ConnectionSlot() {
    --count_.total;
    auto it = count_.perGroup.find(group_);
    if (--it->second == 0) count_.perGroup.erase(it);
  }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

 private:
  ConnectionCount& count_;
  std::string group_;
};

std::shared_ptr<ssl::context> makeTlsContext(const std::string& cert, const std::string& key) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
  // TLS 1.2 only with forward secrecy and an AEAD cipher; TLS 1.3 keeps its own suites.
  static const char* kTls12Ciphers =
      "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
      "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
  if (SSL_CTX_set_cipher_list(ctx->native_handle(), kTls12Ciphers) != 1)
    throw std::runtime_error("the TLS library offers none of the ciphers this server allows");
  beast::error_code ec;
  ctx->use_certificate_chain_file(cert, ec);
  if (ec) throw std::runtime_error("cannot read the TLS certificate " + cert + ": " + ec.message());
  ctx->use_private_key_file(key, ssl::context::pem, ec);
  if (ec) throw std::runtime_error("cannot read the TLS key " + key + ": " + ec.message());
  return ctx;
}

bool outOfDescriptors(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec.value() == ENFILE;
}

}  // namespace

struct HttpServer::Impl {
  Impl(asio::io_context& io, Router& router, Hub& hub, const ListenConfig& config)
      : io(io),
        acceptor(io),
        shared{router, hub, config.incomingDir, config.loopbackHostsOnly},
        maxConnections(config.maxConnections),
        maxPerAddress(config.maxConnectionsPerAddress) {}

  awaitable<void> acceptLoop() {
    asio::steady_timer pause(io);
    for (;;) {
      beast::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(awaitEc(ec));
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        if (outOfDescriptors(ec)) {
          // Retrying at once would spin: nothing frees a descriptor until other work runs.
          pause.expires_after(std::chrono::milliseconds(100));
          co_await pause.async_wait(awaitEc(ec));
        }
        continue;  // otherwise a connection that died before we took it
      }
      const auto endpoint = socket.remote_endpoint(ec);
      if (ec) continue;
      auto address = endpoint.address();
      if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
      std::string remote = address.to_string();
      std::string group = addressGroup(remote);
      auto found = connections.perGroup.find(group);
      const std::size_t fromGroup = found == connections.perGroup.end() ? 0 : found->second;
      if (connections.total >= maxConnections || fromGroup >= maxPerAddress) {
        socket.close(ec);  // closed unread: a full server must not let one client hold it
        continue;
      }
      auto slot = std::make_unique<ConnectionSlot>(connections, std::move(group));
      asio::co_spawn(io, serveConnection(std::move(socket), std::move(remote), std::move(slot)), asio::detached);
    }
  }

  awaitable<void> serveConnection(tcp::socket socket, std::string remote, std::unique_ptr<ConnectionSlot> slot) {
    (void)slot;
    beast::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    PlainStream plain(std::move(socket));
    if (!sslContext) {
      co_await serveHttp(plain, shared, remote);
      co_return;
    }
    // The context in use when the connection came; a reload replaces it for later ones.
    const std::shared_ptr<ssl::context> context = sslContext;
    TlsStream tlsStream(std::move(plain), *context);
    beast::get_lowest_layer(tlsStream).expires_after(kHeadTimeout);
    co_await tlsStream.async_handshake(ssl::stream_base::server, awaitEc(ec));
    if (ec) co_return;
    co_await serveHttp(tlsStream, shared, remote);
  }

  asio::io_context& io;
  tcp::acceptor acceptor;
  std::shared_ptr<ssl::context> sslContext;
  std::string tlsCert;
  std::string tlsKey;
  Shared shared;
  std::size_t maxConnections;
  std::size_t maxPerAddress;
  ConnectionCount connections;
};

HttpServer::HttpServer(asio::io_context& io, const ListenConfig& config, Router& router, Hub& hub)
    : impl_(std::make_unique<Impl>(io, router, hub, config)) {
  if (!config.tlsCert.empty() || !config.tlsKey.empty()) {
    if (config.tlsCert.empty() || config.tlsKey.empty())
      throw std::runtime_error("HTTPS needs both a certificate (--tls-cert) and its key (--tls-key)");
    impl_->tlsCert = config.tlsCert;
    impl_->tlsKey = config.tlsKey;
    impl_->sslContext = makeTlsContext(config.tlsCert, config.tlsKey);
  }
  beast::error_code ec;
  const auto address = asio::ip::make_address(config.address, ec);
  if (ec) throw std::runtime_error("the listen address " + config.address + " is not an IP address");
  const tcp::endpoint endpoint(address, config.port);
  auto& acc = impl_->acceptor;
  acc.open(endpoint.protocol());
  acc.set_option(asio::socket_base::reuse_address(true));
  acc.bind(endpoint, ec);
  if (ec)
    throw std::runtime_error("cannot listen on " + config.address + ":" + std::to_string(config.port) + ": " +
                             ec.message());
  acc.listen(asio::socket_base::max_listen_connections);
  impl_->shared.port = acc.local_endpoint().port();
}

HttpServer::~HttpServer() = default;

std::uint16_t HttpServer::port() const { return impl_->acceptor.local_endpoint().port(); }
bool HttpServer::tls() const { return impl_->sslContext != nullptr; }

void HttpServer::reloadTls() {
  if (!impl_->sslContext) return;
  impl_->sslContext = makeTlsContext(impl_->tlsCert, impl_->tlsKey);
}

void HttpServer::start() { asio::co_spawn(impl_->io, impl_->acceptLoop(), asio::detached); }

void HttpServer::stop() {
  beast::error_code ec;
  impl_->acceptor.close(ec);
  impl_->shared.hub.closeAll();
}

}  // namespace hm

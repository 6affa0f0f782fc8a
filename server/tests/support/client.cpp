/*
 * Implements the blocking test clients. Each HttpClient request opens a new loopback connection,
 * optionally wraps it in TLS checked against the given CA file, writes one request with keep-alive
 * off and reads one response into an HttpResult. WsClient connects and upgrades in its
 * constructor. A background reader thread then pushes each received frame into a mutex-guarded
 * queue, which next() and nextOfType() drain under a condition variable. The reader ends on its
 * first read error, and close() causes that error by shutting the TCP socket down before joining
 * the thread.
 */
#include "support/client.hpp"

#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace hmtest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Parsing with exceptions off turns a body that is not JSON into a discarded value instead of
// throwing, so callers can test is_discarded().
nlohmann::json HttpResult::json() const { return nlohmann::json::parse(body, nullptr, false); }

std::string HttpResult::error() const {
  auto j = json();
  // Only a string-valued "error" member counts. Anything else yields a note with at most the first
  // 200 bytes of the body, which keeps assertion messages short.
  if (j.is_object() && j.contains("error") && j["error"].is_string()) return j["error"];
  return "(no error member in: " + body.substr(0, 200) + ")";
}

namespace {
// The context verifies the server's certificate chain against tls.caFile alone. The throwing
// overload of load_verify_file is used, so an unreadable file raises an exception at construction.
std::unique_ptr<ssl::context> makeContext(const TlsOptions& tls) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  ctx->load_verify_file(tls.caFile);
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

// ASCII-only lower-casing, used to normalise header names for HttpResult::headers; bytes outside
// 'A'..'Z' pass through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  return out;
}

// Writes one request and reads its final response over any synchronous stream, so the plain and
// TLS paths share it.
template <class Stream>
HttpResult exchange(Stream& stream, http::request<http::string_body>& req) {
  http::write(stream, req);
  beast::flat_buffer buf;
  std::optional<http::response_parser<http::string_body>> parser;
  do {  // an interim "100 Continue" is not the answer
    // A new parser for each response, because a parser that has finished one message cannot read
    // another. The shared buffer keeps any bytes already read past the interim response.
    parser.emplace();
    // The body limit is lifted so large responses read in full instead of failing at Beast's
    // default cap.
    parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    http::read(stream, buf, *parser);
  } while (parser->get().result_int() == 100);
  auto& res = parser->get();
  HttpResult r;
  r.status = int(res.result_int());
  // A repeated header name keeps only its last value, because the map holds one entry per
  // lower-cased name.
  for (const auto& f : res) r.headers[lower(f.name_string())] = std::string(f.value());
  r.body = std::move(res.body());
  return r;
}
}  // namespace

// ctx is created only when TLS is enabled. io exists only to construct sockets for the synchronous
// calls.
struct HttpClient::Impl {
  std::string source;
  std::uint16_t port;
  TlsOptions tls;
  asio::io_context io;
  std::unique_ptr<ssl::context> ctx;
};

HttpClient::HttpClient(std::uint16_t port, TlsOptions tls) : impl_(std::make_unique<Impl>()) {
  impl_->port = port;
  impl_->tls = tls;
  if (tls.enabled) impl_->ctx = makeContext(tls);
}

HttpClient::~HttpClient() = default;

// An empty address, the default, leaves the choice of source address to the OS.
void HttpClient::setSourceAddress(std::string address) { impl_->source = std::move(address); }

HttpResult HttpClient::request(const std::string& method, const std::string& target,
                               const std::optional<std::string>& body,
                               const std::map<std::string, std::string>& headers) {
  // string_to_verb yields verb::unknown for a name Beast does not know; that case is handled after
  // the payload is prepared.
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, "127.0.0.1");
  // An empty token sends no Authorization header at all.
  if (!token_.empty()) req.set(http::field::authorization, "Bearer " + token_);
  if (body) {
    req.set(http::field::content_type, "application/json");
    req.body() = *body;
  }
  // Caller headers are set last, so they replace the Host, Authorization or Content-Type set
  // above.
  for (const auto& [k, v] : headers) req.set(k, v);
  // Keep-alive is off and each call uses its own socket, so every request arrives on a new
  // connection.
  req.keep_alive(false);
  req.prepare_payload();
  // For verbs Beast lacks, the raw method text is written into the request line, so tests can send
  // arbitrary method names.
  if (req.method() == http::verb::unknown) req.method_string(method);

  tcp::socket socket(impl_->io);
  if (!impl_->source.empty()) {
    socket.open(tcp::v4());
    // Binding to port 0 on the chosen address lets the kernel pick the port, while the server sees
    // the connection coming from that address, e.g. 127.0.0.2.
    socket.bind(tcp::endpoint(asio::ip::make_address(impl_->source), 0));
  }
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), impl_->port));
  if (!impl_->tls.enabled) {
    auto r = exchange(socket, req);
    beast::error_code ec;
    // Shutdown errors are ignored, since the server may already have closed its end after
    // answering.
    socket.shutdown(tcp::socket::shutdown_both, ec);
    return r;
  }
  beast::ssl_stream<tcp::socket> stream(std::move(socket), *impl_->ctx);
  // The handshake throws if the server's certificate does not verify against the CA loaded into
  // ctx.
  stream.handshake(ssl::stream_base::client);
  auto r = exchange(stream, req);
  beast::error_code ec;
  // Errors from the TLS close exchange are ignored because the response has already been read.
  stream.shutdown(ec);
  return r;
}

// Builds the multipart body by hand: one part per field, then a part named "file" carrying content
// as octet-stream, then the closing boundary with its trailing "--". Content is inserted as it is,
// so it must not contain the boundary line.
HttpResult HttpClient::upload(const std::string& target, const std::string& fileName, const std::string& content,
                              const std::map<std::string, std::string>& fields) {
  const std::string boundary = "hollowmere-test-boundary-7f3a";
  std::string body;
  // The 512 spare bytes cover the part headers and small fields; larger fields just make the
  // string grow.
  body.reserve(content.size() + 512);
  for (const auto& [name, value] : fields)
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  body += "--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"file\"; filename=\"" + fileName + "\"\r\n";
  body += "Content-Type: application/octet-stream\r\n\r\n";
  body += content;
  body += "\r\n--" + boundary + "--\r\n";
  http::request<http::string_body> req{http::verb::post, target, 11};
  req.set(http::field::host, "127.0.0.1");
  if (!token_.empty()) req.set(http::field::authorization, "Bearer " + token_);
  req.set(http::field::content_type, "multipart/form-data; boundary=" + boundary);
  req.body() = std::move(body);
  req.keep_alive(false);
  req.prepare_payload();
  tcp::socket socket(impl_->io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), impl_->port));
  // Always plain TCP with no source binding, unlike request(); the socket closes when it leaves
  // scope.
  return exchange(socket, req);
}

// Uses its own io_context, so no client object is needed. Shutdown and close ignore errors because
// the server may already have reset the connection.
void sendAndHangUp(std::uint16_t port, const std::string& bytes) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(socket, asio::buffer(bytes));
  beast::error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

// Exactly one of plain and secure is set, depending on TLS. frames and closed are shared between
// the reader thread and callers; mutex guards them and cv is signalled on every change.
struct WsClient::Impl {
  asio::io_context io;
  std::unique_ptr<ssl::context> ctx;
  std::unique_ptr<websocket::stream<tcp::socket>> plain;
  std::unique_ptr<websocket::stream<beast::ssl_stream<tcp::socket>>> secure;
  std::thread reader;
  mutable std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::string> frames;
  bool closed = false;

  template <class Ws>
  void readLoop(Ws& ws) {
    for (;;) {
      beast::flat_buffer buf;
      beast::error_code ec;
      ws.read(buf, ec);
      // The lock is taken only after read returns, so a blocked read never holds the mutex and
      // callers in next() can keep waiting.
      std::lock_guard lock(mutex);
      // Any read error ends the loop and marks the client closed, whether it comes from close()
      // shutting the socket or from the server ending the connection.
      if (ec) {
        closed = true;
        cv.notify_all();
        return;
      }
      frames.push_back(beast::buffers_to_string(buf.data()));
      cv.notify_all();
    }
  }
};

namespace {
template <class Ws>
void handshake(Ws& ws, const std::string& target) {
  websocket::response_type res;
  beast::error_code ec;
  ws.handshake(res, "127.0.0.1", target, ec);
  if (ec) throw std::runtime_error("upgrade refused with status " + std::to_string(res.result_int()));
}
}  // namespace

// Connect and the TLS handshake throw on failure. The reader thread starts only after the upgrade
// succeeds, so a refused upgrade leaves no thread to join.
WsClient::WsClient(std::uint16_t port, const std::string& target, TlsOptions tls) : impl_(std::make_unique<Impl>()) {
  tcp::socket socket(impl_->io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  if (tls.enabled) {
    impl_->ctx = makeContext(tls);
    impl_->secure = std::make_unique<websocket::stream<beast::ssl_stream<tcp::socket>>>(std::move(socket), *impl_->ctx);
    impl_->secure->next_layer().handshake(ssl::stream_base::client);
    handshake(*impl_->secure, target);
    // The thread captures this; close(), called from the destructor, joins it before Impl is
    // destroyed.
    impl_->reader = std::thread([this] { impl_->readLoop(*impl_->secure); });
  } else {
    impl_->plain = std::make_unique<websocket::stream<tcp::socket>>(std::move(socket));
    handshake(*impl_->plain, target);
    impl_->reader = std::thread([this] { impl_->readLoop(*impl_->plain); });
  }
}

WsClient::~WsClient() { close(); }

// Shutting down the TCP layer makes the reader's blocking read fail, which lets the join return;
// no WebSocket close frame is sent. A second call finds the thread no longer joinable.
void WsClient::close() {
  beast::error_code ec;
  if (impl_->plain) beast::get_lowest_layer(*impl_->plain).shutdown(tcp::socket::shutdown_both, ec);
  if (impl_->secure) beast::get_lowest_layer(*impl_->secure).shutdown(tcp::socket::shutdown_both, ec);
  if (impl_->reader.joinable()) impl_->reader.join();
}

// Writes run on the caller's thread while the reader thread reads, which fits Beast's rule of one
// read and one write at a time.
void WsClient::send(const std::string& text) {
  if (impl_->plain) {
    impl_->plain->text(true);
    impl_->plain->write(asio::buffer(text));
  } else {
    impl_->secure->text(true);
    impl_->secure->write(asio::buffer(text));
  }
}

std::optional<json> WsClient::next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  // Returns nullopt when the timeout passes. After a close it still hands out every queued frame
  // first, and returns nullopt only once the queue is empty.
  if (!impl_->cv.wait_for(lock, timeout, [&] { return !impl_->frames.empty() || impl_->closed; })) return std::nullopt;
  if (impl_->frames.empty()) return std::nullopt;
  std::string frame = std::move(impl_->frames.front());
  impl_->frames.pop_front();
  // A frame that is not JSON comes back as a discarded json value, not as nullopt.
  return json::parse(frame, nullptr, false);
}

std::optional<json> WsClient::nextOfType(const std::string& type, std::chrono::milliseconds timeout) {
  // One deadline covers all frames, so skipped frames cannot extend the wait. For example, with
  // 5000 ms and an unwanted frame at 1200 ms, the next wait gets about 3800 ms.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto frame = next(left);
    // nullopt from next() means a timeout or a close, so the search stops there.
    if (!frame) return std::nullopt;
    if (frame->is_object() && frame->value("type", "") == type) return frame;
  }
}

bool WsClient::closed() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->closed;
}

}  // namespace hmtest

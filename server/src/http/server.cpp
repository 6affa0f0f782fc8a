/*
 * Runs the listening side of the server. acceptLoop accepts TCP connections, enforces the total
 * and per-group connection caps, and spawns serveConnection for each, which optionally completes a
 * TLS handshake and then hands the stream to serveHttp. serveHttp reads one request head at a
 * time, checks the Host, upgrades /ws with a hub ticket, reads or streams the body according to
 * the route, runs the handler through invoke and writes the answer, looping while keep-alive
 * holds. Counts of open connections live in a Connections object that every ConnectionSlot shares,
 * so stop can close every open socket and slots can end after the server.
 */
#include "http/server.hpp"

#include <utility>  // before Asio's awaitable header, see the g++ 12 notes

#include "common/log.hpp"
#include "common/util.hpp"
#include "http/file_transfer.hpp"
#include "http/forwarded.hpp"
#include "http/router.hpp"
#include "http/transport.hpp"
#include "http/ws_session.hpp"
#include "realtime/hub.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>
#include <set>

namespace hm {

namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Bodies of non-upload requests are read into memory up to 1 MiB. A larger declared Content-Length
// is answered 413 without reading the body.
constexpr std::size_t kMaxJsonBody = 1024 * 1024;

// State every connection reads. The constructor later sets port from the bound socket and fills
// trustedProxies in canonical form.
struct Shared {
  Router& router;
  Hub& hub;
  std::filesystem::path incomingDir;
  bool loopbackHostsOnly = false;
  std::uint16_t port = 0;
  std::vector<std::string> trustedProxies = {};  // canonical addresses

  bool trustedProxy(const std::string& address) const {
    return std::find(trustedProxies.begin(), trustedProxies.end(), address) != trustedProxies.end();
  }
};

// The Host header names the loopback interface: 127.0.0.1, localhost or [::1], with
// this server's port or none.
bool loopbackHost(std::string_view host, std::uint16_t port) {
  std::string_view name = host;
  std::string_view portText;
  const auto colon = host.rfind(':');
  // A ':' followed later by ']' lies inside an IPv6 literal: "[::1]" stays whole, while
  // "[::1]:8080" splits into "[::1]" and "8080", and "localhost:8080" into "localhost" and "8080".
  if (colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos) {
    name = host.substr(0, colon);
    portText = host.substr(colon + 1);
  }
  if (name != "127.0.0.1" && name != "localhost" && name != "[::1]") return false;
  // A Host with no port passes; a port other than this server's fails.
  return portText.empty() || portText == std::to_string(port);
}

Request makeRequest(const http::request_header<>& h, const std::string& remote, const Shared& shared) {
  Request req;
  req.method = std::string(h.method_string());
  const std::string_view target = h.target();
  const auto q = target.find('?');
  // The path is kept undecoded, and the query is everything after the first '?'.
  req.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
  // Repeated header names keep only their last value in headers; X-Forwarded-For is read from h
  // below, so that every repeat is kept.
  for (const auto& field : h) req.headers[toLowerAscii(field.name_string())] = std::string(field.value());
  std::vector<std::string> forwardedFor;
  // The header is collected only from a trusted proxy peer, so any other client's X-Forwarded-For
  // is never parsed.
  if (shared.trustedProxy(remote))
    for (auto [it, end] = h.equal_range("X-Forwarded-For"); it != end; ++it) forwardedFor.emplace_back(it->value());
  req.remoteAddress = clientAddress(remote, forwardedFor, shared.trustedProxies);
  return req;
}

void accessLog(const Request& req, int status, std::chrono::steady_clock::time_point started) {
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  char line[64];
  // 64 bytes hold the status and the duration, such as " 200 3.4 ms".
  std::snprintf(line, sizeof line, " %d %.1f ms", status, ms);
  // The path only: queries can carry a socket ticket or what somebody searched for.
  logLine(req.remoteAddress + " " + req.method + " " + req.path + line);
}

template <class Stream>
awaitable<void> shutdownStream(Stream& stream);

template <>
awaitable<void> shutdownStream(PlainStream& stream) {
  beast::error_code ec;
  // A half-close: the peer can still read what was written. The error is ignored because the
  // connection ends either way.
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  co_return;
}

template <>
awaitable<void> shutdownStream(TlsStream& stream) {
  beast::error_code ec;
  // Five seconds bound the closing TLS exchange, so a silent peer cannot hold the connection open.
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
  co_await stream.async_shutdown(awaitEc(ec));
}

awaitable<Response> invoke(const Route& route, Request& req) {
  try {
    // A route with both handlers set runs the async one.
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

template <class Stream>
awaitable<void> serveHttp(Stream& stream, const Shared& shared, std::string remote) {
  // buf lives across the requests of this connection, so bytes of a pipelined next request read
  // past this head are kept for the next loop.
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::empty_body> head;
    head.header_limit(16 * 1024);
    // The parser must not refuse a large body before the route is known; each route's own limit
    // applies later.
    head.body_limit(std::numeric_limits<std::uint64_t>::max());  // limits are per route, below
    beast::error_code ec;
    // Each head read has its own deadline, so a keep-alive connection left idle ends when it
    // expires.
    beast::get_lowest_layer(stream).expires_after(kHeadTimeout);
    co_await http::async_read_header(stream, buf, head, awaitEc(ec));
    if (ec) {
      // Only HTTP parse errors get an answer. Socket errors, timeouts, and a peer that closes
      // between requests (end_of_stream) or in the middle of a head (partial_message) end
      // silently.
      if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message) {
        // 431 means the head exceeded 16 KiB; any other parse error gets 400.
        const int status = ec == http::error::header_limit ? 431 : 400;
        co_await writeString(stream, Response::error(status, "The request could not be read."), false);
        co_await shutdownStream(stream);
      }
      co_return;
    }
    const auto started = std::chrono::steady_clock::now();
    Request req = makeRequest(head.get(), remote, shared);
    const bool keepAlive = head.get().keep_alive();

    // Checked before routing, so no handler runs for a request addressed to another host name.
    if (shared.loopbackHostsOnly && !loopbackHost(req.header("host"), shared.port)) {
      const Response refused =
          Response::error(421, "This test server answers only requests addressed to 127.0.0.1, localhost or [::1].");
      co_await writeString(stream, refused, false);
      accessLog(req, 421, started);
      co_await shutdownStream(stream);
      co_return;
    }

    if (req.path == "/ws" && websocket::is_upgrade(head.get())) {
      // A request without a ticket redeems "" and is refused like one with an invalid ticket.
      auto holder = shared.hub.redeemTicket(req.queryParam("ticket").value_or(""));
      if (!holder) {
        const Response refused = Response::error(401, "This realtime ticket is not valid. Ask for a new one.");
        co_await writeString(stream, refused, false);
        accessLog(req, 401, started);
        co_await shutdownStream(stream);
        co_return;
      }
      accessLog(req, 101, started);
      // The stream moves into the WebSocket session, and this coroutine does not touch it again.
      co_await serveWebSocket(std::move(stream), shared.hub, std::move(*holder), head.release());
      co_return;
    }

    Router::Match match = shared.router.match(req);
    std::optional<Response> res;
    bool closeAfter = false;
    if (match.route && match.route->streamedUpload) {
      UploadOutcome up = co_await receiveUpload(stream, buf, head, req, *match.route, shared.incomingDir);
      // The connection is gone, so nothing is written or logged.
      if (up.broken) co_return;
      res = std::move(up.failure);
      closeAfter = up.closeAfter;
    } else if (!head.is_done()) {
      if (head.content_length() && *head.content_length() > kMaxJsonBody) {
        // Answered without reading the body; closeAfter makes the connection drain the rest and
        // close after the answer.
        res = Response::error(413, "The request body is too large.");
        closeAfter = true;
      } else {
        // 100 Continue is sent only when the body will really be read, so a client holding its
        // body back for it sends it now; the 413 path sends none.
        if (toLowerAscii(req.header("expect")) == "100-continue") {
          http::response<http::empty_body> cont{http::status::continue_, 11};
          co_await http::async_write(stream, cont, awaitEc(ec));
          if (ec) co_return;
        }
        // Built from the head parser, it continues the same message without reading the head
        // again.
        http::request_parser<http::string_body> body{std::move(head)};
        body.body_limit(kMaxJsonBody);
        beast::get_lowest_layer(stream).expires_after(kReadTimeout);
        co_await http::async_read(stream, buf, body, awaitEc(ec));
        // A body that exceeds the limit as it arrives gets the same 413 as a too-large declared
        // length.
        if (ec == http::error::body_limit) {
          res = Response::error(413, "The request body is too large.");
          closeAfter = true;
        } else if (ec) {
          // A timeout or disconnect while reading the body ends the connection without an answer.
          co_return;
        } else {
          req.body = std::move(body.get().body());
        }
      }
    }

    // The body of an unknown route is still read above, so the connection stays in step with the
    // next request before the 404 or 405 goes out.
    if (!res) {
      if (!match.route)
        res = match.status == 405 ? Response::error(405, "This method is not allowed here.")
                                  : Response::error(404, "There is nothing at this address.");
      else res = co_await invoke(*match.route, req);
    }
    if (req.upload) {
      std::error_code rmEc;
      // The error_code form does not throw, so a file the handler already moved, which is then
      // absent, is passed over.
      std::filesystem::remove(req.upload->tempPath, rmEc);  // still there unless the handler kept it
    }

    // A closing answer, such as a 413, ends the connection even on keep-alive.
    const bool keep = keepAlive && !closeAfter;
    int status = res->status;
    if (res->file) {
      status = co_await writeFile(stream, req, *res->file, keep);
      // writeFile returns 0 when the connection broke, and then nothing is logged.
      if (status == 0) co_return;
    } else if (!co_await writeString(stream, *res, keep)) {
      co_return;
    }
    accessLog(req, status, started);
    // Runs only after a closing answer, so the client reads the answer before the close.
    if (closeAfter) co_await drain(stream, buf);
    if (!keep) break;
  }
  // Reached only through the break above; the early returns skip it.
  co_await shutdownStream(stream);
}

class ConnectionSlot;

// The open connections, in all and per address group, and each one's place for a stop.
struct Connections {
  // total and perGroup count live slots; open lists them for stop; stopping tells connections
  // spawned but not yet started to return at once.
  std::size_t total = 0;
  std::map<std::string, std::size_t> perGroup;
  std::set<ConnectionSlot*> open;
  bool stopping = false;
};

// Holds one connection's place in the count for as long as the connection lives. It shares
// the count with the server: a connection still suspended when the server is destroyed
// ends with the io_context, later.
class ConnectionSlot {
 public:
  // The slot comes into being before its connection's coroutine starts and dies with it, because
  // the coroutine owns it through a unique_ptr.
  ConnectionSlot(std::shared_ptr<Connections> all, std::string group) : all_(std::move(all)), group_(std::move(group)) {
    ++all_->total;
    ++all_->perGroup[group_];
    all_->open.insert(this);
  }
  ~ConnectionSlot() {
    all_->open.erase(this);
    --all_->total;
    auto it = all_->perGroup.find(group_);
    // A group's entry is removed at zero, so perGroup holds only groups with open connections.
    if (--it->second == 0) all_->perGroup.erase(it);
  }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

  // The socket a stop closes, named again whenever the connection moves to another stream.
  void servedOn(tcp::socket& socket) { socket_ = &socket; }
  // Every operation waiting on the socket ends with an error, so the connection's
  // coroutine runs to its end.
  void close() {
    beast::error_code ec;
    // A slot not yet given a socket has nothing to close.
    if (socket_) socket_->close(ec);
  }

 private:
  std::shared_ptr<Connections> all_;
  std::string group_;
  tcp::socket* socket_ = nullptr;
};

std::shared_ptr<ssl::context> makeTlsContext(const std::string& cert, const std::string& key) {
  // Built the same way at startup and on reload; it throws naming the file it could not read.
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  // These options turn off SSLv2, SSLv3, TLS 1.0 and TLS 1.1.
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
  // TLS 1.2 only with forward secrecy and an AEAD cipher; TLS 1.3 keeps its own suites.
  static const char* kTls12Ciphers =
      "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
      "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
  // The call returns 1 only when the library supports at least one of the listed ciphers.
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
  // Errors meaning the process or system ran out of descriptors, buffers or memory; ENFILE is the
  // system-wide file table being full.
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec.value() == ENFILE;
}

}  // namespace

struct HttpServer::Impl {
  // port and trustedProxies stay empty here; the HttpServer constructor fills them after
  // validating and binding.
  Impl(asio::io_context& io, Router& router, Hub& hub, const ListenConfig& config)
      : io(io),
        acceptor(io),
        shared{router, hub, config.incomingDir, config.loopbackHostsOnly},
        maxConnections(config.maxConnections),
        maxPerAddress(config.maxConnectionsPerAddress) {}

  awaitable<void> acceptLoop() {
    // One timer serves every pause of the loop.
    asio::steady_timer pause(io);
    for (;;) {
      beast::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(awaitEc(ec));
      if (ec) {
        // Closing the acceptor in stop aborts the pending accept and ends the loop.
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        if (outOfDescriptors(ec)) {
          // Retrying at once would spin: nothing frees a descriptor until other work runs.
          pause.expires_after(std::chrono::milliseconds(100));
          co_await pause.async_wait(awaitEc(ec));
        }
        continue;  // otherwise a connection that died before we took it
      }
      const auto endpoint = socket.remote_endpoint(ec);
      // A peer gone before its address could be read is simply skipped.
      if (ec) continue;
      auto address = endpoint.address();
      if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
      std::string remote = address.to_string();
      std::string group = addressGroup(remote);
      auto found = connections->perGroup.find(group);
      const std::size_t fromGroup = found == connections->perGroup.end() ? 0 : found->second;
      // The total cap holds for everyone. The per-group cap does not apply to a trusted proxy,
      // whose address carries the traffic of many clients: with a per-address limit of 4, a fifth
      // connection from one group is closed unless it comes from a trusted proxy.
      if (connections->total >= maxConnections || (fromGroup >= maxPerAddress && !shared.trustedProxy(remote))) {
        socket.close(ec);  // closed unread: a full server must not let one client hold it
        continue;
      }
      // The slot counts from before the spawn, so the next accept already sees it in the totals.
      auto slot = std::make_unique<ConnectionSlot>(connections, std::move(group));
      asio::co_spawn(io, serveConnection(std::move(socket), std::move(remote), std::move(slot)), asio::detached);
    }
  }

  awaitable<void> serveConnection(tcp::socket socket, std::string remote, std::unique_ptr<ConnectionSlot> slot) {
    // Taken just before a stop, started after it.
    if (connections->stopping) co_return;
    beast::error_code ec;
    // Small answers go out without the delay Nagle's algorithm would add; a failure here is
    // ignored.
    socket.set_option(tcp::no_delay(true), ec);
    PlainStream plain(std::move(socket));
    // Registered before any TLS work, so a stop also closes a connection still in its handshake.
    slot->servedOn(plain.socket());
    if (!sslContext) {
      co_await serveHttp(plain, shared, remote);
      co_return;
    }
    // The context in use when the connection came; a reload replaces it for later ones.
    const std::shared_ptr<ssl::context> context = sslContext;
    // The TLS stream refers to *context; the local shared_ptr keeps that context alive through a
    // later reload.
    TlsStream tlsStream(std::move(plain), *context);
    // The plain stream has moved into the TLS stream, so the socket a stop must close now lives
    // there.
    slot->servedOn(beast::get_lowest_layer(tlsStream).socket());
    beast::get_lowest_layer(tlsStream).expires_after(kHeadTimeout);
    co_await tlsStream.async_handshake(ssl::stream_base::server, awaitEc(ec));
    // A failed or timed-out handshake ends the connection without any answer.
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
  // Shared with every ConnectionSlot, so the counts stay valid for connections that end after the
  // server.
  std::shared_ptr<Connections> connections = std::make_shared<Connections>();
};

HttpServer::HttpServer(asio::io_context& io, const ListenConfig& config, Router& router, Hub& hub)
    : impl_(std::make_unique<Impl>(io, router, hub, config)) {
  // TLS needs both files; one without the other is refused rather than serving plain HTTP.
  if (!config.tlsCert.empty() || !config.tlsKey.empty()) {
    if (config.tlsCert.empty() || config.tlsKey.empty())
      throw std::runtime_error("HTTPS needs both a certificate (--tls-cert) and its key (--tls-key)");
    impl_->tlsCert = config.tlsCert;
    impl_->tlsKey = config.tlsKey;
    impl_->sslContext = makeTlsContext(config.tlsCert, config.tlsKey);
  }
  for (const auto& proxy : config.trustedProxies) {
    // Stored canonical, so they compare equal to peer addresses and X-Forwarded-For hops in
    // whatever form those were written.
    std::string address = canonicalAddress(proxy);
    if (address.empty()) throw std::runtime_error("the trusted proxy " + proxy + " is not an IP address");
    impl_->shared.trustedProxies.push_back(std::move(address));
  }
  beast::error_code ec;
  const auto address = asio::ip::make_address(config.address, ec);
  if (ec) throw std::runtime_error("the listen address " + config.address + " is not an IP address");
  const tcp::endpoint endpoint(address, config.port);
  auto& acc = impl_->acceptor;
  acc.open(endpoint.protocol());
  // reuse_address lets a restarted server bind the port while connections of the earlier process
  // are still closing.
  acc.set_option(asio::socket_base::reuse_address(true));
  acc.bind(endpoint, ec);
  if (ec)
    throw std::runtime_error("cannot listen on " + config.address + ":" + std::to_string(config.port) + ": " +
                             ec.message());
  acc.listen(asio::socket_base::max_listen_connections);
  // With port 0 the system picks one; the real port is read back for the Host check.
  impl_->shared.port = acc.local_endpoint().port();
}

HttpServer::~HttpServer() = default;

std::uint16_t HttpServer::port() const { return impl_->acceptor.local_endpoint().port(); }
bool HttpServer::tls() const { return impl_->sslContext != nullptr; }

std::string HttpServer::certificateFingerprint() const {
  // The SHA-256 digest of the certificate as uppercase hex pairs joined by colons, so the bytes
  // 0xAB and 0x01 give "AB:01"; empty without TLS or when no digest can be made.
  if (!impl_->sslContext) return {};
  X509* certificate = SSL_CTX_get0_certificate(impl_->sslContext->native_handle());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!certificate || X509_digest(certificate, EVP_sha256(), digest, &length) != 1) return {};
  static const char* digits = "0123456789ABCDEF";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    if (i) text += ':';
    text += digits[digest[i] >> 4];
    text += digits[digest[i] & 15];
  }
  return text;
}

void HttpServer::reloadTls() {
  if (!impl_->sslContext) return;
  // If makeTlsContext throws, the assignment never runs and the old context stays in use; open
  // connections keep their own copy either way.
  impl_->sslContext = makeTlsContext(impl_->tlsCert, impl_->tlsKey);
}

// The constructor already listens, so connections made before start wait in the listen backlog.
void HttpServer::start() { asio::co_spawn(impl_->io, impl_->acceptLoop(), asio::detached); }

void HttpServer::stop() {
  beast::error_code ec;
  // Ends acceptLoop through an aborted accept.
  impl_->acceptor.close(ec);
  // Set before closing, so connections accepted but not yet started return at once instead of
  // serving.
  impl_->connections->stopping = true;
  // Closing completes their waits later, on the io thread: the set stays as it is meanwhile.
  for (ConnectionSlot* slot : impl_->connections->open) slot->close();
  // Upgraded connections live on in their WebSocket sessions.
  impl_->shared.hub.closeAll();
}

}  // namespace hm

#pragma once
// The listener: HTTP/1.1 (or HTTPS), with the WebSocket upgrade on "/ws", on one port.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace hm {

class Router;
class Hub;

struct ListenConfig {
  std::string address = "127.0.0.1";
  std::uint16_t port = 8787;
  std::string tlsCert;  // PEM files; both set means HTTPS and WSS
  std::string tlsKey;
  std::filesystem::path incomingDir;  // where uploads are streamed before a handler keeps them
  // Open connections (WebSockets included) in all and from one address group (see
  // addressGroup); over either, a new connection is closed at once.
  std::size_t maxConnections = 1024;
  std::size_t maxConnectionsPerAddress = 64;
  // Test mode: answer only requests whose Host names the loopback interface, so a web
  // page whose name was rebound to 127.0.0.1 cannot reach this server.
  bool loopbackHostsOnly = false;
  // Reverse proxies (IP addresses) whose X-Forwarded-For names the client: requests from
  // them are counted and logged by that client's address. Their connections carry many
  // clients, so only the limit in all applies to them.
  std::vector<std::string> trustedProxies;
};

class HttpServer {
 public:
  // Binds at once, so a busy port or a bad certificate fails here with a clear exception.
  HttpServer(boost::asio::io_context& io, const ListenConfig& config, Router& router, Hub& hub);
  ~HttpServer();
  std::uint16_t port() const;
  bool tls() const;
  // The SHA-256 fingerprint of the certificate in use, as "AB:CD:…" (what a client shows
  // for a certificate it does not trust); empty without TLS.
  std::string certificateFingerprint() const;
  // Reads the certificate and key again for the connections that follow; on a failure
  // (an exception) the ones in use stay.
  void reloadTls();
  void start();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace hm

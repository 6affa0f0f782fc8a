#pragma once
// The listener: HTTP/1.1 (or HTTPS), with the WebSocket upgrade on "/ws", on one port.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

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
};

class HttpServer {
 public:
  // Binds at once, so a busy port or a bad certificate fails here with a clear exception.
  HttpServer(boost::asio::io_context& io, const ListenConfig& config, Router& router, Hub& hub);
  ~HttpServer();
  std::uint16_t port() const;
  bool tls() const;
  void start();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace hm

#pragma once
// A small blocking HTTP and WebSocket client for the server tests (Beast underneath,
// kept out of the test files so they compile quickly).
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace hmtest {

using json = nlohmann::json;

struct HttpResult {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  nlohmann::json json() const;  // discarded when the body is not JSON
  std::string error() const;    // the "error" sentence
};

struct TlsOptions {
  bool enabled = false;
  std::string caFile;  // trusted certificate (the test's self-signed one)
};

class HttpClient {
 public:
  explicit HttpClient(std::uint16_t port, TlsOptions tls = {});
  ~HttpClient();

  void setToken(std::string token) { token_ = std::move(token); }
  // Connect from another loopback address (127.0.0.2 ...), as a second machine would.
  void setSourceAddress(std::string address);
  const std::string& token() const { return token_; }

  HttpResult request(const std::string& method, const std::string& target, const std::optional<std::string>& body = {},
                     const std::map<std::string, std::string>& headers = {});
  HttpResult get(const std::string& target) { return request("GET", target); }
  HttpResult post(const std::string& target, const json& body) { return request("POST", target, body.dump()); }
  HttpResult postEmpty(const std::string& target) { return request("POST", target); }
  HttpResult patch(const std::string& target, const json& body) { return request("PATCH", target, body.dump()); }
  HttpResult put(const std::string& target, const json& body) { return request("PUT", target, body.dump()); }
  // multipart/form-data: the text fields, then one "file" part
  HttpResult upload(const std::string& target, const std::string& fileName, const std::string& content,
                    const std::map<std::string, std::string>& fields = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string token_;
};

// Writes raw bytes on a new connection and hangs up without reading: a client that dies mid-request.
void sendAndHangUp(std::uint16_t port, const std::string& bytes);

class WsClient {
 public:
  // Throws std::runtime_error with the HTTP status in its text when the upgrade is refused.
  WsClient(std::uint16_t port, const std::string& target, TlsOptions tls = {});
  ~WsClient();
  void send(const std::string& text);
  // The next frame as JSON (skipping nothing), or nullopt after the timeout or a close.
  std::optional<json> next(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The next frame whose "type" is the given one; others are dropped.
  std::optional<json> nextOfType(const std::string& type, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  bool closed() const;
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace hmtest

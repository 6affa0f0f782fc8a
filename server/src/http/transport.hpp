#pragma once
// What the connection loop, the file transfers and the realtime session share: the two
// stream types, the time limits and the plain answer. Only the http layer's Beast files
// include this.
#include <utility>  // before Asio's awaitable header, see the g++ 12 notes

#include "common/async.hpp"
#include "http/message.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <chrono>

namespace hm {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// A request head, or a TLS handshake, must be complete this long after the wait for it
// began; a connection that sends it slower only holds a slot.
inline constexpr auto kHeadTimeout = std::chrono::seconds(10);
inline constexpr auto kReadTimeout = std::chrono::seconds(60);
inline constexpr auto kWriteTimeout = std::chrono::seconds(120);

inline auto awaitEc(beast::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

inline http::response<http::string_body> stringResponse(const Response& r, bool keepAlive) {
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

// Returns false when the connection broke.
template <class Stream>
awaitable<bool> writeString(Stream& stream, const Response& r, bool keepAlive) {
  auto res = stringResponse(r, keepAlive);
  beast::error_code ec;
  beast::get_lowest_layer(stream).expires_after(kWriteTimeout);
  co_await http::async_write(stream, res, awaitEc(ec));
  co_return !ec;
}

}  // namespace hm

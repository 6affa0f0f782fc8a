#pragma once
// The realtime socket of one signed-in device: a WebSocket on either stream type, fed to
// and from the hub.
#include "http/transport.hpp"
#include "realtime/hub.hpp"

namespace hm {

// Accepts the upgrade and serves the socket until either side closes it.
template <class Stream>
awaitable<void> serveWebSocket(Stream&& stream, Hub& hub, Hub::Holder holder, http::request<http::empty_body> upgrade);

}  // namespace hm

/*
 * Serves one WebSocket. serveWebSocket builds a shared WsSession that owns the stream. Its run
 * accepts the upgrade, attaches the session to the hub, passes each text message to the hub until
 * a read fails, and then detaches it. Outgoing frames come in through send and are queued with a
 * byte count. The first frame queued while no writer runs starts writeLoop on the stream's
 * executor, which writes the frames one at a time. open_ gates both directions. close shuts the
 * socket, which makes the pending read fail and ends run.
 */
#include "http/ws_session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <deque>
#include <memory>

namespace hm {

namespace websocket = beast::websocket;

namespace {

constexpr std::size_t kMaxWsFrame = 64 * 1024;
constexpr std::size_t kMaxQueuedFrames = 4096;
constexpr std::size_t kMaxQueuedBytes = 16 * 1024 * 1024;

template <class Stream>
class WsSession : public RealtimeSocket, public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  WsSession(Stream&& stream, Hub& hub, Hub::Holder holder)
      : ws_(std::move(stream)), hub_(hub), holder_(std::move(holder)), user_(holder_.userId) {}

  awaitable<void> run(http::request<http::empty_body> upgrade) {
    auto self = this->shared_from_this();
    // The websocket timeout option set next handles idle peers, so the HTTP-stage expiry must not
    // cut the upgraded connection.
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // A larger incoming message fails the read, which ends the loop and the session.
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
      // Binary messages are read and discarded.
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
    // writing_ keeps one writer at a time, because the websocket stream allows only one write in
    // flight.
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
      // The frame is popped only after its write completes, and the local copy keeps it alive
      // meanwhile.
      queue_.pop_front();
      queuedBytes_ -= frame->size();
      if (ec) {
        close();
        break;
      }
    }
    // Once the socket has closed, the frames left in the queue are dropped and the counters are
    // reset.
    queue_.clear();
    queuedBytes_ = 0;
    writing_ = false;
  }

  websocket::stream<Stream> ws_;
  Hub& hub_;
  Hub::Holder holder_;
  // Refers into holder_, so it must be declared after holder_ to be initialized after it.
  const std::string& user_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  std::size_t queuedBytes_ = 0;
  bool writing_ = false;
  bool open_ = false;
};

}  // namespace

template <class Stream>
awaitable<void> serveWebSocket(Stream&& stream, Hub& hub, Hub::Holder holder, http::request<http::empty_body> upgrade) {
  auto session = std::make_shared<WsSession<Stream>>(std::move(stream), hub, std::move(holder));
  co_await session->run(std::move(upgrade));
}

template awaitable<void> serveWebSocket(PlainStream&&, Hub&, Hub::Holder, http::request<http::empty_body>);
template awaitable<void> serveWebSocket(TlsStream&&, Hub&, Hub::Holder, http::request<http::empty_body>);

}  // namespace hm

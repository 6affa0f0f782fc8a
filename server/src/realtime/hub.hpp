#pragma once
// The socket hub: one-time tickets, each person's open sockets, presence,
// fan-out of events to both partners and relay of partner-only frames.
#include "http/message.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hm {

// One open WebSocket, as the hub sees it. Implemented by the http layer.
class RealtimeSocket {
 public:
  virtual ~RealtimeSocket() = default;
  // Queues a text frame; a socket whose reader falls too far behind closes itself.
  virtual void send(std::shared_ptr<const std::string> frame) = 0;
  virtual void close() = 0;
};

class Hub {
 public:
  static constexpr std::int64_t kTicketLifetimeMs = 30'000;
  // A person's client needs one socket; a few more cover reconnects racing the old
  // socket's end. Past this the oldest is closed, so queues cannot pile up.
  static constexpr std::size_t kMaxSocketsPerPerson = 8;
  // Signalling limits: an SDP with its candidates fits easily; more is abuse.
  static constexpr std::size_t kMaxSignalBytes = 64 * 1024;
  static constexpr int kMaxSignalsPerWindow = 400;
  static constexpr std::int64_t kSignalWindowMs = 10'000;
  // Clients send a typing notice every 1.5 s at most; a flood beyond one a second
  // would only fill the partner's send queue.
  static constexpr std::int64_t kTypingIntervalMs = 1'000;

  // Tickets and sockets belong to the bearer token (its stored hash) they came from,
  // so that signing out with that token ends them.
  std::string issueTicket(const std::string& userId, const std::string& tokenHash);
  struct Holder {
    std::string userId;
    std::string tokenHash;
  };
  // The ticket's holder, once; nullopt when unknown, used or expired.
  std::optional<Holder> redeemTicket(const std::string& ticket);
  // Forgets the token's tickets and closes its sockets.
  void revokeToken(const std::string& tokenHash);

  void attach(const Holder& holder, std::shared_ptr<RealtimeSocket> socket);
  void detach(const std::string& userId, const RealtimeSocket* socket);
  bool online(const std::string& userId) const;

  void broadcast(const json& event);
  void sendToOthers(const std::string& userId, const json& event);

  // A text frame from a client. Malformed frames are ignored.
  void receive(const std::string& userId, std::string_view text);

  // Set by the accounts module: whether a token (its stored hash) is still signed in.
  // A socket whose token ended while its upgrade was under way is closed, not attached.
  std::function<bool(const std::string& tokenHash)> tokenAlive;
  // Set by the application: whether a channel exists (typing notices name one).
  std::function<bool(const std::string&)> channelExists;
  // Set by the calls module: whether a signal frame from this person for this call may reach the partner.
  std::function<bool(const std::string& userId, const std::string& callId)> signalAllowed;

  // Closes every socket, for shutdown.
  void closeAll();

 private:
  void deliver(const std::shared_ptr<const std::string>& frame, const std::string* skipUser);

  struct Ticket {
    Holder holder;
    std::int64_t expiresAt;
  };
  struct Open {
    std::shared_ptr<RealtimeSocket> socket;
    std::string tokenHash;
  };
  std::map<std::string, Ticket> tickets_;             // keyed by secretHash(ticket)
  std::map<std::string, std::vector<Open>> sockets_;  // by person, oldest first
  struct SignalWindow {
    std::int64_t start = 0;
    int count = 0;
  };
  std::map<std::string, SignalWindow> signalWindows_;  // per sender
  // When a typing notice was last relayed, per sender and channel (existing channels only).
  std::map<std::pair<std::string, std::string>, std::int64_t> lastTyping_;
};

}  // namespace hm

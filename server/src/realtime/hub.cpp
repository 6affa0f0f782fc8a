/*
 * Keeps each person's open sockets by user id, oldest first, and routes every event through them.
 * issueTicket and redeemTicket hand out single-use tickets, attach registers the socket behind a
 * redeemed ticket, and detach removes it. A presence event goes out when a person's first socket
 * arrives or their last one leaves. deliver serialises each outgoing event once and shares the
 * frame among all recipients. receive relays typing and signal frames to the other people after
 * rate limits and the tokenAlive, channelExists and signalAllowed hooks.
 */
#include "realtime/hub.hpp"

#include "common/util.hpp"

namespace hm {

std::string Hub::issueTicket(const std::string& userId, const std::string& tokenHash) {
  const auto now = nowMs();
  // Expired tickets are pruned only here, so an unredeemed ticket stays in memory until the next
  // issue.
  std::erase_if(tickets_, [now](const auto& entry) { return entry.second.expiresAt <= now; });
  std::string ticket = randomToken();
  tickets_[secretHash(ticket)] = Ticket{Holder{userId, tokenHash}, now + kTicketLifetimeMs};
  return ticket;
}

std::optional<Hub::Holder> Hub::redeemTicket(const std::string& ticket) {
  auto it = tickets_.find(secretHash(ticket));
  if (it == tickets_.end()) return std::nullopt;
  Ticket t = it->second;
  // Erased before the expiry check, so a ticket works at most once, even when it had already
  // expired.
  tickets_.erase(it);
  if (t.expiresAt <= nowMs()) return std::nullopt;
  return t.holder;
}

void Hub::revokeToken(const std::string& tokenHash) {
  std::erase_if(tickets_, [&](const auto& entry) { return entry.second.holder.tokenHash == tokenHash; });
  std::vector<std::shared_ptr<RealtimeSocket>> ending;
  for (const auto& [user, list] : sockets_)
    for (const auto& open : list)
      if (open.tokenHash == tokenHash) ending.push_back(open.socket);
  // Each socket detaches itself once its reader sees the close.
  for (auto& socket : ending) socket->close();
}

void Hub::attach(const Holder& holder, std::shared_ptr<RealtimeSocket> socket) {
  if (tokenAlive && !tokenAlive(holder.tokenHash)) {
    socket->close();
    return;
  }
  auto& list = sockets_[holder.userId];
  // With eight sockets open, a ninth evicts the oldest. The oldest is removed from the list before
  // close(), so a later detach from that socket finds nothing to erase.
  if (list.size() >= kMaxSocketsPerPerson) {
    const std::shared_ptr<RealtimeSocket> oldest = list.front().socket;
    list.erase(list.begin());
    oldest->close();
  }
  list.push_back(Open{std::move(socket), holder.tokenHash});
  if (list.size() == 1) broadcast(json{{"type", "presence"}, {"userId", holder.userId}, {"online", true}});
}

void Hub::detach(const std::string& userId, const RealtimeSocket* socket) {
  auto it = sockets_.find(userId);
  if (it == sockets_.end()) return;
  auto& list = it->second;
  const auto before = list.size();
  std::erase_if(list, [socket](const Open& open) { return open.socket.get() == socket; });
  if (list.empty()) {
    sockets_.erase(it);
    if (before > 0) broadcast(json{{"type", "presence"}, {"userId", userId}, {"online", false}});
  }
}

bool Hub::online(const std::string& userId) const { return sockets_.count(userId) > 0; }

void Hub::deliver(const std::shared_ptr<const std::string>& frame, const std::string* skipUser) {
  // Copy first: a socket that overflows detaches itself while we iterate.
  std::vector<std::shared_ptr<RealtimeSocket>> targets;
  for (const auto& [user, list] : sockets_) {
    if (skipUser && user == *skipUser) continue;
    for (const auto& open : list) targets.push_back(open.socket);
  }
  for (auto& s : targets) s->send(frame);
}

void Hub::broadcast(const json& event) {
  deliver(std::make_shared<const std::string>(event.dump(-1, ' ', false, json::error_handler_t::replace)), nullptr);
}

void Hub::sendToOthers(const std::string& userId, const json& event) {
  deliver(std::make_shared<const std::string>(event.dump(-1, ' ', false, json::error_handler_t::replace)), &userId);
}

void Hub::receive(const std::string& userId, std::string_view text) {
  json frame = json::parse(text, nullptr, false);
  if (frame.is_discarded() || !frame.is_object()) return;
  auto type = frame.find("type");
  if (type == frame.end() || !type->is_string()) return;

  if (*type == "typing") {
    auto channel = frame.find("channelId");
    if (channel == frame.end() || !channel->is_string()) return;
    const std::string channelId = channel->get<std::string>();
    if (channelExists && !channelExists(channelId)) return;
    const std::int64_t now = nowMs();
    auto [last, first] = lastTyping_.try_emplace({userId, channelId}, now);
    if (!first) {
      // A notice less than 1000 ms after the last relayed one is dropped. If the last was relayed
      // at 10,000, one at 10,600 is dropped and one at 11,000 is relayed and becomes the new mark.
      // A clock that went backwards lets the notice through and resets the mark.
      if (now >= last->second && now - last->second < kTypingIntervalMs) return;
      last->second = now;
    }
    sendToOthers(userId, json{{"type", "typing"}, {"channelId", channelId}, {"userId", userId}});
  } else if (*type == "signal") {
    if (text.size() > kMaxSignalBytes) return;
    auto& window = signalWindows_[userId];
    const std::int64_t now = nowMs();
    // Windows are fixed per sender: the 401st signal within 10 s of the window start is dropped.
    // Frames later rejected for a missing callId or a refused permission still use up the count.
    if (now - window.start >= kSignalWindowMs) window = SignalWindow{now, 0};
    if (++window.count > kMaxSignalsPerWindow) return;
    auto call = frame.find("callId");
    auto signal = frame.find("signal");
    if (call == frame.end() || !call->is_string() || signal == frame.end()) return;
    const std::string callId = call->get<std::string>();
    // Unlike channelExists, an unset signalAllowed drops every signal.
    if (!signalAllowed || !signalAllowed(userId, callId)) return;
    sendToOthers(userId, json{{"type", "signal"}, {"callId", callId}, {"signal", *signal}, {"userId", userId}});
  }
}

void Hub::closeAll() {
  auto all = std::move(sockets_);
  // The moved-from map is cleared because its state is unspecified. Sockets that detach themselves
  // while closing then find an empty map.
  sockets_.clear();
  for (auto& [user, list] : all)
    for (auto& open : list) open.socket->close();
}

}  // namespace hm

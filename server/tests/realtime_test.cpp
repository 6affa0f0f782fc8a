// Tickets, the socket hub's fan-out, presence, typing relay and bad frames.
#include "support/workspace.hpp"

#include <gtest/gtest.h>

using namespace hmtest;

TEST(Realtime, TicketsAreOneTimeAndRequired) {
  Workspace w;
  const std::string ticket = w.user->postEmpty("/api/ws-ticket").json()["ticket"];
  { WsClient ok(w.server->port(), "/ws?ticket=" + ticket); }
  // Once the first socket has been accepted, the same ticket is refused, even though that socket
  // is already closed again.
  EXPECT_THROW(WsClient(w.server->port(), "/ws?ticket=" + ticket), std::runtime_error) << "reused";
  EXPECT_THROW(WsClient(w.server->port(), "/ws"), std::runtime_error) << "missing";
  EXPECT_THROW(WsClient(w.server->port(), "/ws?ticket=made-up"), std::runtime_error);
  HttpClient anonymous(w.server->port());
  // Tickets are issued only to an authenticated client; one with no token gets 401.
  EXPECT_EQ(anonymous.postEmpty("/api/ws-ticket").status, 401);

  // Neither tickets nor tokens reach the log.
  for (const auto& line : w.server->log()) {
    // Each log line is searched for both the ticket and the bearer token, so neither may appear
    // anywhere.
    EXPECT_EQ(line.find(ticket), std::string::npos) << line;
    EXPECT_EQ(line.find(w.user->token()), std::string::npos) << line;
  }
}

TEST(Realtime, EventsReachBothPartners) {
  Workspace w;
  auto mine = w.connect(*w.user);
  auto theirs = w.connect(*w.partner);
  // Presence goes to everybody, the person themselves included; the partner's arrives too.
  std::optional<json> online;
  // Presence frames come for everybody, the user's own included, so the loop skips them until the
  // partner's arrives. If nextOfType returns nothing, the loop ends with an empty optional and the
  // ASSERT below fails.
  while ((online = mine->nextOfType("presence")) && (*online)["userId"] != w.partnerId) {
  }
  ASSERT_TRUE(online);
  EXPECT_EQ((*online)["online"], true);
  // With both partners connected, every member listed by the members endpoint must report online.
  auto members = w.user->get("/api/members").json();
  for (const auto& m : members) EXPECT_EQ(m["online"], true);

  auto sent = w.send(*w.user, "ideas", "hello").json();
  // The message is fanned out to the sender's own socket as well as the partner's.
  for (auto* socket : {mine.get(), theirs.get()}) {
    auto created = socket->nextOfType("message.created");
    ASSERT_TRUE(created);
    EXPECT_EQ((*created)["message"]["id"], sent["id"]);
    EXPECT_EQ((*created)["message"]["user_name"], "Test user");
  }

  w.partner->post("/api/messages/" + sent["id"].get<std::string>() + "/pin", json{{"pinned", true}});
  auto updated = mine->nextOfType("message.updated");
  ASSERT_TRUE(updated);
  // The pinned flag arrives as the number 1 rather than true, so the comparison uses 1.
  EXPECT_EQ((*updated)["message"]["pinned"], 1);

  // readAt is set to the message's own created_at, and the read event must carry back that same
  // value.
  w.partner->post("/api/channels/ideas/read", json{{"readAt", sent["created_at"]}});
  auto read = mine->nextOfType("read");
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)["userId"], w.partnerId);
  EXPECT_EQ((*read)["channelId"], "ideas");
  EXPECT_EQ((*read)["readAt"], sent["created_at"]);

  w.partner->post("/api/channels", json{{"name", "trips"}});
  EXPECT_TRUE(mine->nextOfType("channels.updated"));

  // When the partner's only socket closes, the user's socket gets a presence frame with online
  // false.
  theirs->close();
  auto offline = mine->nextOfType("presence");
  ASSERT_TRUE(offline);
  EXPECT_EQ((*offline)["online"], false);
}

TEST(Realtime, TypingGoesToThePartnerOnlyAndBadFramesAreIgnored) {
  Workspace w;
  auto mine = w.connect(*w.user);
  auto theirs = w.connect(*w.partner);
  // One presence frame is read before any typing frame is sent.
  mine->nextOfType("presence");

  // Non-JSON text, a JSON array, typing without channelId and typing for an unknown channel must
  // each be dropped without closing the connection. Only the last frame is relayed, so the first
  // typing event the partner sees names ideas.
  mine->send("this is not json");
  mine->send("[1,2,3]");
  mine->send(R"({"type":"typing"})");
  mine->send(R"({"type":"typing","channelId":"no-such-channel"})");
  mine->send(R"({"type":"typing","channelId":"ideas"})");
  auto typing = theirs->nextOfType("typing");
  ASSERT_TRUE(typing);
  EXPECT_EQ((*typing)["channelId"], "ideas");
  EXPECT_EQ((*typing)["userId"], w.userId);
  // A 300 ms wait is long enough to show the sender gets no echo of its own typing.
  EXPECT_FALSE(mine->nextOfType("typing", std::chrono::milliseconds(300))) << "not echoed to the sender";
  EXPECT_FALSE(mine->closed());

  // The connection that sent garbage still receives events.
  w.send(*w.partner, "general", "still there?");
  EXPECT_TRUE(mine->nextOfType("message.created"));
}

TEST(Realtime, ServerRestartDropsSocketsAndTicketsStillWorkAfter) {
  Workspace w;
  auto socket = w.connect(*w.user);
  w.restart();
  // next returns empty once the socket is closed or 5 s pass with no frame. Draining until then
  // leaves closed() to tell whether the restart dropped the socket.
  while (socket->next(std::chrono::seconds(5))) {
  }
  EXPECT_TRUE(socket->closed());
  // A fresh connect after the restart succeeds, so tickets are still issued and accepted by the
  // restarted server.
  auto again = w.connect(*w.user);
  w.send(*w.partner, "general", "back");
  EXPECT_TRUE(again->nextOfType("message.created"));
}

TEST(Realtime, SigningOutEndsThatTokensSocketsAndTickets) {
  Workspace w;
  // A second session of the same person, with its own token.
  HttpClient laptop(w.server->port());
  // The test-session call gives the same person a second token, so the logout below ends only that
  // token's sessions.
  laptop.setToken(laptop.postEmpty("/api/auth/test-session").json()["token"]);
  auto kept = w.connect(*w.user);
  auto ending = w.connect(laptop);
  const std::string spare = laptop.postEmpty("/api/ws-ticket").json()["ticket"];

  ASSERT_EQ(laptop.postEmpty("/api/auth/logout").status, 200);
  ASSERT_EQ(w.send(*w.partner, "general", "after the logout").status, 201);

  auto toKept = kept->nextOfType("message.created");
  ASSERT_TRUE(toKept) << "the other session of the same person stays";
  EXPECT_EQ((*toKept)["message"]["body"], "after the logout");
  // A 1.5 s wait shows the laptop's socket gets nothing from the message sent after its logout.
  EXPECT_FALSE(ending->nextOfType("message.created", std::chrono::milliseconds(1500)));
  EXPECT_TRUE(ending->closed());
  // A ticket issued to the token before its logout is refused afterwards.
  EXPECT_THROW(WsClient(w.server->port(), "/ws?ticket=" + spare), std::runtime_error)
      << "a ticket issued before the logout";
}

TEST(Realtime, APersonHoldsAtMostEightSockets) {
  Workspace w;
  std::vector<std::unique_ptr<WsClient>> sockets;
  // Nine sockets for one person is one more than the limit of eight.
  for (int i = 0; i < 9; ++i) sockets.push_back(w.connect(*w.user));
  ASSERT_EQ(w.send(*w.partner, "general", "to every socket").status, 201);
  // The first socket opened is the one dropped; the eight later ones still each get the message.
  EXPECT_FALSE(sockets.front()->nextOfType("message.created", std::chrono::milliseconds(1500)))
      << "the oldest socket makes way";
  EXPECT_TRUE(sockets.front()->closed());
  for (std::size_t i = 1; i < sockets.size(); ++i)
    EXPECT_TRUE(sockets[i]->nextOfType("message.created")) << "socket " << i;
}

TEST(Realtime, ATypingFloodReachesThePartnerAsAtMostOneNoticeASecond) {
  Workspace w;
  auto mine = w.connect(*w.user);
  auto theirs = w.connect(*w.partner);
  mine->nextOfType("presence");

  const int flood = 2000;
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < flood; ++i) mine->send(R"({"type":"typing","channelId":"ideas"})");
  const auto sent = std::chrono::steady_clock::now();
  // Frames of one socket are handled in order: once this one arrives, the flood has been.
  mine->send(R"({"type":"typing","channelId":"general"})");

  int relayed = 0;
  for (;;) {
    auto typing = theirs->nextOfType("typing", std::chrono::seconds(60));
    ASSERT_TRUE(typing) << "the partner's socket stays open and gets the notice in another channel";
    // The notice for general ends the count, and every notice before it must be for ideas.
    if ((*typing)["channelId"] == "general") break;
    EXPECT_EQ((*typing)["channelId"], "ideas");
    ++relayed;
  }
  // However slowly the machine sent them: one for the start and one per second that passed.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sent - began).count();
  EXPECT_GE(relayed, 1);
  // duration_cast truncates, so a send that took 2.9 s counts as 2 s. That allows at most 1 + 2 +
  // 1 = 4 ideas notices, the last 1 covering the cut-off part-second.
  EXPECT_LE(relayed, 1 + seconds + 1) << flood << " frames in " << seconds << " s";
  EXPECT_FALSE(theirs->closed());
  EXPECT_FALSE(mine->closed());

  // A typing notice still comes through once the second has passed.
  std::optional<json> later;
  // Up to 600 tries with a 100 ms wait each, about a minute, keep resending until the throttle
  // window has passed and a notice comes through.
  for (int i = 0; i < 600 && !later; ++i) {
    mine->send(R"({"type":"typing","channelId":"ideas"})");
    later = theirs->nextOfType("typing", std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(later);
  EXPECT_EQ((*later)["channelId"], "ideas");
}

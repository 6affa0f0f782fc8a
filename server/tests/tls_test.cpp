// HTTPS and WSS on one port with a self-signed certificate.
#include "support/workspace.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace hmtest;

TEST(Tls, HttpsAndWssOnOnePort) {
  TempDir dir;
  const auto cert = (dir.path() / "cert.pem").string();
  const auto key = (dir.path() / "key.pem").string();
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                          "-addext subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert + " 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);

  ServerProcess server({true, dir.path() / "data", 0, {"--tls-cert", cert, "--tls-key", key}});
  bool announced = false;
  for (const auto& l : server.log()) announced |= l.find("Listening on https://127.0.0.1:") != std::string::npos;
  EXPECT_TRUE(announced);

  const TlsOptions tls{true, cert};
  HttpClient user(server.port(), tls);
  auto session = user.postEmpty("/api/auth/test-session");
  ASSERT_EQ(session.status, 200) << session.body;
  user.setToken(session.json()["token"]);
  const std::string ticket = user.postEmpty("/api/ws-ticket").json()["ticket"];
  WsClient socket(server.port(), "/ws?ticket=" + ticket, tls);
  auto sent = user.post("/api/channels/general/messages", json{{"body", "secure"}, {"clientId", newUuid()}});
  ASSERT_EQ(sent.status, 201);
  auto event = socket.nextOfType("message.created");
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["message"]["body"], "secure");

  // Plain HTTP to the TLS port gets no answer it could mistake for one.
  HttpClient plain(server.port());
  EXPECT_THROW(plain.get("/api/me"), std::exception);
}

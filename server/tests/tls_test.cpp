// HTTPS and WSS on one port with a self-signed certificate.
#include "support/workspace.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace hmtest;

// Starts the server with a generated certificate and checks three things: the log announces https,
// the log quotes the certificate's SHA-256 fingerprint, and one port serves both HTTPS requests
// and WSS events.
TEST(Tls, HttpsAndWssOnOnePort) {
  TempDir dir;
  const auto cert = (dir.path() / "cert.pem").string();
  const auto key = (dir.path() / "key.pem").string();
  ASSERT_TRUE(makeCertificate(cert, key));

  ServerProcess server({true, dir.path() / "data", 0, {"--tls-cert", cert, "--tls-key", key}});
  bool announced = false;
  for (const auto& l : server.log()) announced |= l.find("Listening on https://127.0.0.1:") != std::string::npos;
  EXPECT_TRUE(announced);
  // The log gives the fingerprint a person compares with what their client shows.
  const std::string fingerprintFile = (dir.path() / "fingerprint.txt").string();
  // openssl prints a label, then '=', then the fingerprint, and only the part after '=' is kept.
  ASSERT_EQ(std::system(("openssl x509 -in " + cert + " -noout -fingerprint -sha256 >" + fingerprintFile).c_str()), 0);
  std::string fingerprint;
  std::getline(std::ifstream(fingerprintFile), fingerprint);
  fingerprint = fingerprint.substr(fingerprint.find('=') + 1);
  // The fingerprint is 32 bytes written as two hex digits each, joined by 31 colons: 64 + 31 = 95.
  ASSERT_EQ(fingerprint.size(), 95u) << fingerprint;
  bool fingerprinted = false;
  for (const auto& l : server.log())
    fingerprinted |= l.find("TLS certificate: " + cert + " (SHA-256 " + fingerprint + ")") != std::string::npos;
  EXPECT_TRUE(fingerprinted) << fingerprint;

  const TlsOptions tls{true, cert};
  HttpClient user(server.port(), tls);
  auto session = user.postEmpty("/api/auth/test-session");
  ASSERT_EQ(session.status, 200) << session.body;
  user.setToken(session.json()["token"]);
  const std::string ticket = user.postEmpty("/api/ws-ticket").json()["ticket"];
  // The socket is opened before the message is posted, so the message.created event is sent to it.
  WsClient socket(server.port(), "/ws?ticket=" + ticket, tls);
  auto sent = user.post("/api/channels/general/messages", json{{"body", "secure"}, {"clientId", newUuid()}});
  ASSERT_EQ(sent.status, 201);
  auto event = socket.nextOfType("message.created");
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["message"]["body"], "secure");

  // Plain HTTP to the TLS port gets no answer it could mistake for one.
  HttpClient plain(server.port());
  // Without TLS options this client speaks plain HTTP, and it must fail rather than read a reply.
  EXPECT_THROW(plain.get("/api/me"), std::exception);
}

namespace {
// Connects with openssl's own client; "" when the handshake fails, else the server certificate's subject.
std::string handshake(std::uint16_t port, const std::string& flags, const std::filesystem::path& scratch) {
  const auto out = scratch / "s_client.txt";
  // The pipeline's status is that of openssl x509. When the handshake fails, no certificate
  // reaches it, so it exits non-zero and the helper returns "". The output file is overwritten on
  // each call.
  const std::string cmd = "openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " " + flags +
                          " </dev/null 2>/dev/null | openssl x509 -noout -subject >" + out.string() + " 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return "";
  std::ifstream in(out);
  std::string subject;
  std::getline(in, subject);
  return subject;
}
}  // namespace

TEST(Tls, ForwardSecretSuitesOnlyAndARenewedCertificateWithoutRestart) {
  TempDir dir;
  const auto cert = (dir.path() / "cert.pem").string();
  const auto key = (dir.path() / "key.pem").string();
  ASSERT_TRUE(makeCertificate(cert, key, "first"));
  ServerProcess server({true, dir.path() / "data", 0, {"--tls-cert", cert, "--tls-key", key}});

  const struct {
    const char* flags;
    bool accepted;
  } suites[] = {
      {"-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256", true},
      {"-tls1_2 -cipher ECDHE-RSA-CHACHA20-POLY1305", true},
      {"-tls1_3", true},
      {"-tls1_2 -cipher AES128-SHA", false},
      {"-tls1_2 -cipher ECDHE-RSA-AES128-SHA", false},
      {"-tls1_2 -cipher AES256-GCM-SHA384", false},
  };
  // Under TLS 1.2, only ECDHE with GCM or ChaCha20-Poly1305 is accepted, while static-RSA suites
  // and ECDHE with CBC are refused. A suite counts as accepted when a subject came back.
  for (const auto& s : suites) EXPECT_EQ(!handshake(server.port(), s.flags, dir.path()).empty(), s.accepted) << s.flags;

  EXPECT_NE(handshake(server.port(), "", dir.path()).find("first"), std::string::npos);
  // Both files are overwritten in place, and SIGHUP then asks the running server to read them
  // again.
  ASSERT_TRUE(makeCertificate(cert, key, "renewed"));
  ::kill(server.pid(), SIGHUP);
  std::string subject;
  // Polls up to 50 times at 100 ms, so the reload has about 5 seconds.
  for (int i = 0; i < 50 && subject.find("renewed") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    subject = handshake(server.port(), "", dir.path());
  }
  EXPECT_NE(subject.find("renewed"), std::string::npos) << subject;

  // A broken renewal keeps the certificate in use.
  std::ofstream(key) << "not a key";
  ::kill(server.pid(), SIGHUP);
  // No change is expected here, so a fixed pause gives the failed reload time to happen before the
  // check.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_NE(handshake(server.port(), "", dir.path()).find("renewed"), std::string::npos);
}

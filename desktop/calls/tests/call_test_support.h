#pragma once

// Two partners' root states and call services in one process, on the real
// server, with test media sources and ICE on 127.0.0.1.

#include "test_support.h"

#include "calls/call_service.h"

#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>

#include <csignal>
#include <sys/types.h>

namespace hollowmere {

// The service's own fields, for the cases a real run reaches only through
// another client: a call placed elsewhere on this account.
class CallServiceTestAccess {
 public:
  static void adopt(CallService& service, QJsonObject call) {
    service.m_call = std::move(call);
    service.m_joined = true;
    service.notify();
  }
  static int pendingSignals(const CallService& service) { return int(service.m_pendingSignals.size()); }
  // What a queued "active" of the call does: activate its media.
  static QCoro::Task<> activate(CallService& service) { return service.activate(); }
  // What a "call.updated" does with the record it fetched.
  static QCoro::Task<> judge(CallService& service, QJsonObject fetched) { return service.judge(std::move(fetched)); }
  static bool hasPeer(const CallService& service) { return service.m_callPeer != nullptr; }
  static bool ticking(const CallService& service) { return service.m_ticker != nullptr; }
  // The process ends with the local recording open: no header, no teardown.
  static void crash(CallService& service) {
    service.m_recorder.reset();
    service.m_wavSink.reset();
    service.m_wavFile.clear();
    service.dispose();
  }
};

// Pauses the server so its requests stay in flight, and resumes it whatever happens.
class PausedServer {
 public:
  explicit PausedServer(qint64 pid) : m_pid(pid) { ::kill(pid_t(m_pid), SIGSTOP); }
  ~PausedServer() { resume(); }
  void resume() {
    if (m_pid) ::kill(pid_t(m_pid), SIGCONT);
    m_pid = 0;
  }

 private:
  qint64 m_pid;
};

namespace test {

// One signed-in person with their call service.
struct CallSide {
  MemoryStore store;
  std::unique_ptr<ChatState> chat;
  std::unique_ptr<CallService> calls;

  bool open(const ServerFixture& server, bool partner, const QString& pendingFolder) {
    chat = testModeState(server, store);
    calls = std::make_unique<CallService>(chat.get());
    calls->pendingAudioFolder = pendingFolder;
    return signIn(*chat, partner);
  }
  bool idle() const { return !calls->call() && !calls->soloPreview() && !calls->busy() && !calls->finishing(); }
  QString error() const { return chat->error().value_or(QString()); }
  QString id() const { return chat->user()->value(QStringLiteral("id")).toString(); }
  QString callId() const { return calls->call() ? calls->call()->value(QStringLiteral("id")).toString() : QString(); }

  QJsonObject request(const QString& path, const QString& method = QStringLiteral("GET"),
                      std::optional<QJsonObject> body = std::nullopt) {
    const auto answer = run(chat->api()->request(path, method, body));
    return answer.value ? answer.value->toObject() : QJsonObject{{QStringLiteral("error"), answer.errorText()}};
  }
  // A call placed through the API, as another client would place it.
  QJsonObject place(const QString& mediaType, bool record) { return placeFor(*chat, mediaType, record); }
  static QJsonObject placeFor(ChatState& chat, const QString& mediaType, bool record) {
    const QJsonObject body{{QStringLiteral("channelId"), QStringLiteral("general")},
                           {QStringLiteral("mediaType"), mediaType},
                           {QStringLiteral("record"), record}};
    const auto answer = run(chat.api()->request(QStringLiteral("/api/calls"), QStringLiteral("POST"), body));
    return answer.value ? answer.value->toObject() : QJsonObject{{QStringLiteral("error"), answer.errorText()}};
  }
  QString stateOf(const QString& callId) {
    return request(QStringLiteral("/api/calls/") + callId).value(QStringLiteral("state")).toString();
  }
};

inline bool waitFor(const std::function<bool()>& condition, int limitMs = 30000) {
  return QTest::qWaitFor(condition, limitMs);
}

// The longest run of zero bytes in some PCM.
inline qsizetype longestZeroRun(const QByteArray& pcm) {
  qsizetype best = 0, run = 0;
  for (const char byte : pcm) {
    run = byte == 0 ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best;
}

}  // namespace test
}  // namespace hollowmere

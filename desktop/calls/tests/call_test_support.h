#pragma once

// Two partners' root states and call services in one process, on the real
// server, with test media sources and ICE on 127.0.0.1.

#include "test_support.h"

#include "calls/call_service.h"

#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>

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

inline bool waitFor(const std::function<bool()>& condition, int limitMs = 10000) {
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

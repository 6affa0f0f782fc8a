#pragma once

// Shared helpers of the client tests: bounded waits for coroutines, the real
// server fixture, and a scripted HTTP peer for transport faults.

#include <QCoroTask>
#include <QByteArray>
#include <QDir>
#include <QList>
#include <QObject>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QHash>
#include <QTest>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "client/api.h"

namespace hollowmere::test {

template <typename T>
struct Outcome {
  bool done = false;
  std::optional<T> value;
  std::exception_ptr error;
  QString errorText() const { return error ? hollowmere::errorText(error) : QString(); }
  std::optional<int> status() const { return error ? statusOf(error) : std::nullopt; }
  bool isApiException() const {
    if (!error) return false;
    try {
      std::rethrow_exception(error);
    } catch (const ApiException&) {
      return true;
    } catch (...) {
      return false;
    }
  }
};

struct Unit {};

template <typename T>
QCoro::Task<> collect(QCoro::Task<T> task, std::shared_ptr<Outcome<T>> outcome) {
  try {
    outcome->value = co_await std::move(task);
  } catch (...) {
    outcome->error = std::current_exception();
  }
  outcome->done = true;
}

inline QCoro::Task<> collectVoid(QCoro::Task<> task, std::shared_ptr<Outcome<Unit>> outcome) {
  try {
    co_await std::move(task);
    outcome->value = Unit{};
  } catch (...) {
    outcome->error = std::current_exception();
  }
  outcome->done = true;
}

// Runs a coroutine to its end on the event loop, at most `limitMs`.
template <typename T>
Outcome<T> run(QCoro::Task<T> task, int limitMs = 10000) {
  auto outcome = std::make_shared<Outcome<T>>();
  collect(std::move(task), outcome);
  (void)QTest::qWaitFor([&] { return outcome->done; }, limitMs);
  return *outcome;
}

inline Outcome<Unit> run(QCoro::Task<> task, int limitMs = 10000) {
  auto outcome = std::make_shared<Outcome<Unit>>();
  collectVoid(std::move(task), outcome);
  (void)QTest::qWaitFor([&] { return outcome->done; }, limitMs);
  return *outcome;
}

// A scripted peer speaking just enough HTTP/1.1: it records each request and
// answers with the next scripted reply (raw bytes), or never when the script
// says so.
class ScriptedServer : public QObject {
 public:
  struct Reply {
    QByteArray raw;        // written as is once the request is complete
    bool never = false;    // keep the connection open and never answer
    QByteArray thenLater;  // written this many ms after `raw` (slow body)
    int laterMs = 0;

    static Reply bytes(QByteArray raw) {
      Reply reply;
      reply.raw = std::move(raw);
      return reply;
    }
    static Reply silence() {
      Reply reply;
      reply.never = true;
      return reply;
    }
  };

  ScriptedServer() {
    m_server.listen(QHostAddress::LocalHost, 0);
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onData(socket); });
      }
    });
  }

  QString address() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()); }
  quint16 port() const { return m_server.serverPort(); }

  // Replies in order; the last one also answers every later request.
  void answer(Reply reply) { m_script.append(std::move(reply)); }
  void answerJson(int status, const QByteArray& json, const QByteArray& contentType = "application/json") {
    answer(Reply::bytes(response(status, json, contentType)));
  }

  static QByteArray response(int status, const QByteArray& body, const QByteArray& contentType) {
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + " Scripted\r\n";
    if (!contentType.isEmpty()) out += "Content-Type: " + contentType + "\r\n";
    out += "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    return out;
  }

  QList<QByteArray> requests;  // each request, head and body
  // When set, answers every request from what it asked, in place of the script.
  std::function<QByteArray(const QByteArray& request)> responder;

  // The head of the n-th request, lower-cased header names.
  QByteArray header(int n, const QByteArray& name) const {
    const QByteArray request = requests.value(n);
    const QList<QByteArray> lines = request.left(request.indexOf("\r\n\r\n")).split('\n');
    for (const auto& line : lines) {
      const qsizetype colon = line.indexOf(':');
      if (colon > 0 && line.left(colon).trimmed().toLower() == name.toLower()) return line.mid(colon + 1).trimmed();
    }
    return {};
  }
  QByteArray body(int n) const {
    const QByteArray request = requests.value(n);
    return request.mid(request.indexOf("\r\n\r\n") + 4);
  }
  QByteArray requestLine(int n) const { return requests.value(n).left(requests.value(n).indexOf("\r\n")); }

 private:
  void onData(QTcpSocket* socket) {
    QByteArray& buffer = m_buffers[socket];
    buffer += socket->readAll();
    const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
    if (headEnd < 0) return;
    qsizetype length = 0;
    static const QRegularExpression contentLength(QStringLiteral("(?im)^content-length:\\s*(\\d+)"));
    const auto match = contentLength.match(QString::fromLatin1(buffer.left(headEnd + 2)));
    if (match.hasMatch()) length = match.captured(1).toLongLong();
    if (buffer.size() < headEnd + 4 + length) return;
    requests.append(buffer.left(headEnd + 4 + length));
    buffer.clear();
    if (responder) {
      socket->write(responder(requests.last()));
      socket->disconnectFromHost();
      return;
    }
    // The last scripted reply answers every later request too (the
    // network layer may retry a broken exchange).
    const Reply reply = m_script.isEmpty()    ? Reply::bytes(response(500, "{}", "application/json"))
                        : m_script.size() > 1 ? m_script.takeFirst()
                                              : m_script.first();
    if (reply.never) return;
    socket->write(reply.raw);
    if (reply.laterMs > 0) {
      QTimer::singleShot(reply.laterMs, socket, [socket, later = reply.thenLater] {
        socket->write(later);
        socket->disconnectFromHost();
      });
    } else {
      socket->disconnectFromHost();
    }
  }

  QTcpServer m_server;
  QList<Reply> m_script;
  QHash<QTcpSocket*, QByteArray> m_buffers;
};

// The real workspace server in test mode on a free loopback port, with its
// own temporary data folder.
class ServerFixture {
 public:
  static QString program() { return QString::fromLocal8Bit(qgetenv("HOLLOWMERE_SERVER_BIN")); }

  bool start(quint16 port = 0) {
    m_process = std::make_unique<QProcess>();
    m_process->setProcessChannelMode(QProcess::SeparateChannels);
    m_process->setProgram(program());
    QStringList tls;
    if (!tlsCertificate.isEmpty())
      tls = QStringList{QStringLiteral("--tls-cert"), tlsCertificate, QStringLiteral("--tls-key"), tlsKey};
    m_process->setArguments(QStringList{QStringLiteral("--test-mode"), QStringLiteral("--data-dir"), m_data.path(),
                                        QStringLiteral("--port"), QString::number(port)} +
                            tls + extraArguments);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (!mediaWorker) environment.insert(QStringLiteral("HOLLOWMERE_MEDIA_WORKER"), QStringLiteral("off"));
    for (auto it = extraEnvironment.cbegin(); it != extraEnvironment.cend(); ++it)
      environment.insert(it.key(), it.value());
    m_process->setProcessEnvironment(environment);
    m_process->start();
    if (!m_process->waitForStarted(10000)) return false;
    static const QRegularExpression listening(QStringLiteral("Listening on (https?)://127\\.0\\.0\\.1:(\\d+)"));
    QByteArray out;
    const bool found = QTest::qWaitFor(
        [&] {
          out += m_process->readAllStandardOutput();
          const auto match = listening.match(QString::fromLocal8Bit(out));
          if (match.hasMatch()) {
            m_scheme = match.captured(1);
            m_port = quint16(match.captured(2).toUInt());
          }
          return match.hasMatch() || m_process->state() == QProcess::NotRunning;
        },
        15000);
    m_log += out;
    return found && m_port != 0 && m_process->state() == QProcess::Running;
  }

  void stop() {
    if (!m_process) return;
    m_process->terminate();
    if (!m_process->waitForFinished(5000)) {
      m_process->kill();
      m_process->waitForFinished(5000);
    }
    m_log += m_process->readAllStandardOutput();
    m_process.reset();
  }

  bool restart() {
    const quint16 port = m_port;
    stop();
    return start(port);
  }

  ~ServerFixture() { stop(); }

  // Set before start: more flags and environment for the server.
  QStringList extraArguments;
  QHash<QString, QString> extraEnvironment;
  // Set before start: serve HTTPS with this certificate chain and key.
  QString tlsCertificate;
  QString tlsKey;
  // Recording and transcription need the server's media worker; the tests that
  // do without them spare its start.
  bool mediaWorker = false;

  quint16 port() const { return m_port; }
  // For pausing the server (SIGSTOP/SIGCONT), so a request stays in flight.
  qint64 processId() const { return m_process ? m_process->processId() : 0; }
  QString address() const { return QStringLiteral("%1://127.0.0.1:%2").arg(m_scheme).arg(m_port); }
  QString dataPath() const { return m_data.path(); }
  // Everything the server has written so far, its access log included.
  QByteArray log() const {
    if (m_process) m_log += m_process->readAllStandardOutput();
    return m_log;
  }
  // How many requests the server has answered for a method and path
  // ("GET /api/library"), queries left out; each log line names the client's address first.
  int served(const QString& request) const {
    const QRegularExpression line(QStringLiteral("Z \\S+ ") + QRegularExpression::escape(request) +
                                  QStringLiteral(" \\d{3} "));
    int n = 0;
    for (auto it = line.globalMatch(QString::fromUtf8(log())); it.hasNext(); it.next()) ++n;
    return n;
  }

 private:
  QTemporaryDir m_data;
  std::unique_ptr<QProcess> m_process;
  quint16 m_port = 0;
  QString m_scheme = QStringLiteral("http");
  mutable QByteArray m_log;
};

// Spoken sentences, each followed by a clear pause, as a 16 kHz mono WAV made
// by espeak-ng and FFmpeg in `folder`; empty when either tool fails.
inline QString spokenWav(const QString& folder, const QString& name, const QStringList& sentences,
                         int wordsPerMinute = 130) {
  QString markup = QStringLiteral("<speak>");
  for (const QString& sentence : sentences) markup += sentence + QStringLiteral("<break time=\"1500ms\"/>");
  markup += QStringLiteral("</speak>");
  const QString raw = folder + QLatin1Char('/') + name + QStringLiteral(".raw.wav");
  const QString wav = folder + QLatin1Char('/') + name + QStringLiteral(".wav");
  if (QProcess::execute(QStringLiteral("espeak-ng"),
                        {QStringLiteral("-m"), QStringLiteral("-v"), QStringLiteral("en-us"), QStringLiteral("-s"),
                         QString::number(wordsPerMinute), QStringLiteral("-w"), raw, markup}) != 0)
    return {};
  if (QProcess::execute(
          QStringLiteral("ffmpeg"),
          {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"),
           QStringLiteral("-i"), raw, QStringLiteral("-ar"), QStringLiteral("16000"), QStringLiteral("-ac"),
           QStringLiteral("1"), QStringLiteral("-c:a"), QStringLiteral("pcm_s16le"), wav}) != 0)
    return {};
  return wav;
}

}  // namespace hollowmere::test

#include "client/channel_scope.h"
#include "client/chat_state.h"
#include "platform/credential_store.h"

namespace hollowmere::test {

// Every event a state broadcast, in order.
class EventLog {
 public:
  explicit EventLog(ChatState& state)
      : m_subscription(state.events()->subscribe([this](const QJsonObject& event) { events.append(event); })) {}
  int count(const QString& type) const {
    int n = 0;
    for (const auto& event : events) n += event.value(QStringLiteral("type")).toString() == type;
    return n;
  }
  QList<QJsonObject> events;

 private:
  std::unique_ptr<EventSubscription> m_subscription;
};

// A root state in test mode whose client points at the fixture.
inline std::unique_ptr<ChatState> testModeState(const ServerFixture& server, CredentialStore& store) {
  ChatState::Options options;
  options.storage = &store;
  options.testMode = true;
  options.testServer = server.address();
  return std::make_unique<ChatState>(options);
}

// Restores a test-mode state as the given test profile and waits until its
// socket is accepted and the first "reconnected" has gone out.
inline bool signIn(ChatState& state, bool partner) {
  qputenv("HOLLOWMERE_TEST_PROFILE", partner ? "partner" : "");
  EventLog log(state);
  const auto restored = run(state.restore());
  qputenv("HOLLOWMERE_TEST_PROFILE", "");
  if (!restored.done || restored.error || !state.user()) return false;
  return QTest::qWaitFor([&] { return state.connected() && log.count(QStringLiteral("reconnected")) > 0; }, 10000);
}

inline QJsonObject findMessage(const QList<QJsonObject>& messages, const QString& id) {
  for (const auto& message : messages)
    if (message.value(QStringLiteral("id")).toString() == id) return message;
  return {};
}

inline qint64 unreadOf(const ChatState& state, const QString& channelId) {
  for (const auto& channel : state.channels())
    if (channel.value(QStringLiteral("id")).toString() == channelId)
      return channel.value(QStringLiteral("unread")).toInteger(0);
  return -1;
}

}  // namespace hollowmere::test

namespace hollowmere {

// What tests reach inside the state and the client that the product never does.
struct ChatStateTestAccess {
  // The socket's own close notice, for a socket that may no longer be current.
  static void socketEnded(ChatState& state, QWebSocket* socket) {
    state.disconnected(state.m_connectionGeneration, socket);
  }
  // A frame as if the current socket had delivered it.
  static void receiveFrame(ChatState& state, const QString& text) {
    state.onFrame(state.m_connectionGeneration, state.m_socket, text);
  }
};

struct ChatApiTestAccess {
  static void setRequestLimit(ChatApi& api, int ms) { api.m_requestLimitMs = ms; }
  static void setDownloadLimit(ChatApi& api, int ms) { api.m_downloadLimitMs = ms; }
};

}  // namespace hollowmere

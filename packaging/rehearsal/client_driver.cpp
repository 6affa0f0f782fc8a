// One partner's client for the deployment rehearsal: the client library's
// ChatState and CallService, exactly as the app holds them, steered by one
// command per line on standard input. Each command is answered by exactly one
// line on standard output, "ok" followed by key=value pairs or "fail"
// followed by a sentence; anything else the driver has to say goes to
// standard error. Every wait has a limit given by the command (seconds).
//
//   signup SERVER EMAIL PASSWORD CODE NAME…  create an account and connect
//   login SERVER EMAIL PASSWORD              sign in and connect
//   refused                                  the certificate the last sign-in was refused for
//   trust                                    trusts that certificate for its server, as the sign-in screen's button does
//   refusal SECONDS                          the workspace shows that the server's certificate is no longer trusted
//   connected SECONDS                        the realtime socket is up
//   disconnected SECONDS                     the realtime socket is down
//   reconnected COUNT SECONDS                COUNT "reconnected" events so far, and connected
//   invite                                   a new invitation code
//   send TEXT…                               a message in "general"
//   expect SECONDS TEXT…                     the partner's message with this text arrived live
//   history TEXT…                            the server's "general" page holds a message with this text
//   attach PATH                              uploads a file and sends it in "general"
//   file-sha FILE-ID                         SHA-256 of a stored file, as downloaded
//   call-video                               places a recorded video call, as the app's call start does
//   call-audio                               places an audio call asking for a transcript, as another client would
//   answer SECONDS                           answers the ringing call with recording
//   media SECONDS [FRAMES]                   connected; in a video call, FRAMES of the partner's pictures came
//   lasted MILLISECONDS SECONDS              the connected call has lasted this long
//   recording SECONDS                        the call's recording runs
//   hangup                                   ends the call and waits for the teardown
//   idle SECONDS                             no call, nothing finishing
//   wait-call ID KEY VALUE SECONDS           the server's record of a call reaches KEY=VALUE
//   fetch-replay ID PATH                     downloads the replay to PATH
//   play-replay ID SECONDS                   plays the replay in the client's player until pictures come
//   play-replay-mistrusted ID SECONDS        the same with another fingerprint pinned for the server: refused
//   uploaded SECONDS                         no recording waits on this device any more
//   error                                    the error line the workspace would show (then cleared)
//   quit

#include <QCoroTask>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QStringList>
#include <QTest>
#include <QTime>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "app/app_state.h"
#include "calls/call_service.h"
#include "client/api.h"
#include "client/chat_state.h"
#include "hollowmere/media/player.h"
#include "platform/credential_store.h"
#include "test_support.h"

namespace hollowmere {

// An audio call is placed by another kind of client; this driver places it
// through the API and then takes part as that client would, so its own
// service must know the call as joined.
class CallServiceTestAccess {
 public:
  static void adopt(CallService& service, QJsonObject call) {
    service.m_call = std::move(call);
    service.m_joined = true;
    service.notify();
  }
};

}  // namespace hollowmere

namespace {

using namespace hollowmere;
using hollowmere::test::run;

struct Failure {
  QString text;
};

QString oneLine(QString text) {
  text.replace(QLatin1Char('\n'), QLatin1Char(' '));
  text.replace(QLatin1Char('\r'), QLatin1Char(' '));
  return text;
}

bool waitFor(const std::function<bool()>& condition, double seconds) {
  return QTest::qWaitFor(condition, int(seconds * 1000));
}

class Driver {
 public:
  // The app's root state holds the client: its state, its call service, and
  // the certificate trust it shares with the replay player.
  explicit Driver(QString pendingFolder) {
    ChatState::Options options;
    options.storage = &m_store;
    options.testMode = false;
    m_app = std::make_unique<HollowmereAppState>(options);
    m_chat = m_app->chat();
    m_calls = m_app->calls();
    m_calls->pendingAudioFolder = pendingFolder;
    m_pendingFolder = pendingFolder;
    m_events = m_chat->events()->subscribe([this](const QJsonObject& event) { m_log.append(event); });
    QObject::connect(m_calls, &CallService::frame, [this] {
      if (m_firstFrameMs < 0 && m_calls->remoteFrames() > 0 && m_clicked.isValid())
        m_firstFrameMs = m_clicked.elapsed();
    });
  }

  ~Driver() {
    m_events.reset();
    m_app->end();
  }

  // One command line in, one answer line out.
  QString execute(const QString& line) {
    QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.isEmpty()) return QStringLiteral("fail empty command");
    const QString verb = words.takeFirst();
    try {
      return QStringLiteral("ok ") + dispatch(verb, words);
    } catch (const Failure& failure) {
      return QStringLiteral("fail ") + oneLine(failure.text);
    }
  }

  bool quitting = false;

 private:
  static QString rest(const QStringList& words, int from) { return words.mid(from).join(QLatin1Char(' ')); }
  static void need(const QStringList& words, int count, const char* usage) {
    if (words.size() < count) throw Failure{QStringLiteral("usage: ") + QString::fromLatin1(usage)};
  }
  static double seconds(const QString& word) {
    bool ok = false;
    const double value = word.toDouble(&ok);
    if (!ok || value <= 0) throw Failure{QStringLiteral("not a number of seconds: ") + word};
    return value;
  }

  template <typename T>
  T await(QCoro::Task<T> task, double limitSeconds, const char* what) {
    auto outcome = run(std::move(task), int(limitSeconds * 1000));
    if (!outcome.done) throw Failure{QString::fromLatin1(what) + QStringLiteral(" did not finish in time")};
    if (outcome.error) throw Failure{QString::fromLatin1(what) + QStringLiteral(" failed: ") + outcome.errorText()};
    return *outcome.value;
  }
  void await(QCoro::Task<> task, double limitSeconds, const char* what) {
    auto outcome = run(std::move(task), int(limitSeconds * 1000));
    if (!outcome.done) throw Failure{QString::fromLatin1(what) + QStringLiteral(" did not finish in time")};
    if (outcome.error) throw Failure{QString::fromLatin1(what) + QStringLiteral(" failed: ") + outcome.errorText()};
  }

  ChatApi& api() {
    if (!m_chat->api()) throw Failure{QStringLiteral("not signed in")};
    return *m_chat->api();
  }

  int count(const QString& type) const {
    int n = 0;
    for (const auto& event : m_log) n += event.value(QStringLiteral("type")).toString() == type;
    return n;
  }
  QString errorLine() const { return m_chat->error().value_or(QString()); }
  QString callId() const {
    return m_calls->call() ? m_calls->call()->value(QStringLiteral("id")).toString() : QString();
  }
  QString stateNow() const {
    return QStringLiteral("connected=%1 call=%2 mediaConnected=%3 recording=%4 error=\"%5\"")
        .arg(m_chat->connected())
        .arg(callId())
        .arg(m_calls->mediaConnected())
        .arg(m_calls->recording())
        .arg(errorLine());
  }
  void expectWithin(const std::function<bool()>& condition, double limit, const QString& what) {
    if (!waitFor(condition, limit))
      throw Failure{what + QStringLiteral(" (not within %1 s; %2)").arg(limit).arg(stateNow())};
  }

  QString signIn(const QString& server, const QString& email, const QString& password, std::optional<QString> name,
                 std::optional<QString> code) {
    const int before = count(QStringLiteral("reconnected"));
    auto outcome = run(m_chat->authenticate(server, email, password, name, code), 60000);
    if (!outcome.done) throw Failure{QStringLiteral("signing in did not finish in time")};
    if (outcome.error) {
      // What the sign-in screen offers to trust.
      if (auto refused = refusedCertificateOf(outcome.error)) m_refused = refused;
      throw Failure{QStringLiteral("signing in failed: ") + outcome.errorText()};
    }
    expectWithin([&] { return m_chat->connected() && count(QStringLiteral("reconnected")) > before; }, 60,
                 QStringLiteral("the realtime connection did not open after signing in"));
    return QStringLiteral("user=") + m_chat->user()->value(QStringLiteral("id")).toString();
  }

  QString dispatch(const QString& verb, const QStringList& words) {
    if (verb == QLatin1String("signup")) {
      need(words, 5, "signup SERVER EMAIL PASSWORD CODE NAME…");
      return signIn(words[0], words[1], words[2], rest(words, 4), words[3]);
    }
    if (verb == QLatin1String("login")) {
      need(words, 3, "login SERVER EMAIL PASSWORD");
      return signIn(words[0], words[1], words[2], std::nullopt, std::nullopt);
    }
    if (verb == QLatin1String("refused")) {
      if (!m_refused) throw Failure{QStringLiteral("no sign-in was refused for a certificate")};
      return QStringLiteral("server=%1 fingerprint=%2 changed=%3")
          .arg(m_refused->server, m_refused->fingerprint)
          .arg(int(m_refused->changed));
    }
    if (verb == QLatin1String("trust")) {
      if (!m_refused) throw Failure{QStringLiteral("no certificate to trust")};
      m_chat->trustCertificate(m_refused->server, m_refused->fingerprint);
      const QString fingerprint = m_refused->fingerprint;
      m_refused.reset();
      return QStringLiteral("fingerprint=") + fingerprint;
    }
    if (verb == QLatin1String("refusal")) {
      need(words, 1, "refusal SECONDS");
      expectWithin([&] { return !m_chat->connected() && errorLine() == texts::certificateRefusedLive; },
                   seconds(words[0]), QStringLiteral("no refusal of the certificate is shown"));
      return QStringLiteral("shown=1 ") + errorLine();
    }
    if (verb == QLatin1String("connected")) {
      need(words, 1, "connected SECONDS");
      expectWithin([&] { return m_chat->connected(); }, seconds(words[0]), QStringLiteral("not connected"));
      return QStringLiteral("reconnected=%1").arg(count(QStringLiteral("reconnected")));
    }
    if (verb == QLatin1String("disconnected")) {
      need(words, 1, "disconnected SECONDS");
      expectWithin([&] { return !m_chat->connected(); }, seconds(words[0]), QStringLiteral("still connected"));
      return QStringLiteral("reconnected=%1").arg(count(QStringLiteral("reconnected")));
    }
    if (verb == QLatin1String("reconnected")) {
      need(words, 2, "reconnected COUNT SECONDS");
      const int wanted = words[0].toInt();
      expectWithin([&] { return m_chat->connected() && count(QStringLiteral("reconnected")) >= wanted; },
                   seconds(words[1]), QStringLiteral("did not reconnect"));
      return QStringLiteral("reconnected=%1 signedIn=%2")
          .arg(count(QStringLiteral("reconnected")))
          .arg(bool(m_chat->user()));
    }
    if (verb == QLatin1String("invite")) {
      const QJsonObject answer = await(m_chat->invite(), 30, "the invitation");
      return QStringLiteral("code=") + answer.value(QStringLiteral("code")).toString();
    }
    if (verb == QLatin1String("send")) {
      need(words, 1, "send TEXT…");
      const QJsonObject message = await(m_chat->send(rest(words, 0)), 30, "sending");
      return QStringLiteral("id=") + message.value(QStringLiteral("id")).toString();
    }
    if (verb == QLatin1String("expect")) {
      need(words, 2, "expect SECONDS TEXT…");
      const QString text = rest(words, 1);
      expectWithin(
          [&] {
            for (const auto& event : m_log)
              if (event.value(QStringLiteral("type")).toString() == QLatin1String("message.created") &&
                  event.value(QStringLiteral("message")).toObject().value(QStringLiteral("body")).toString() == text)
                return true;
            return false;
          },
          seconds(words[0]), QStringLiteral("the message did not arrive live"));
      return QStringLiteral("arrived=1");
    }
    if (verb == QLatin1String("history")) {
      need(words, 1, "history TEXT…");
      const QString text = rest(words, 0);
      const QJsonValue page = await(api().request(QStringLiteral("/api/channels/general/messages")), 30, "the history");
      for (const auto& message : page.toArray())
        if (message.toObject().value(QStringLiteral("body")).toString() == text) return QStringLiteral("found=1");
      throw Failure{QStringLiteral("no message \"%1\" among the %2 of general").arg(text).arg(page.toArray().size())};
    }
    if (verb == QLatin1String("attach")) {
      need(words, 1, "attach PATH");
      const QJsonObject file = await(api().upload(QStringLiteral("/api/files"), words[0]), 120, "the upload");
      await(m_chat->send(QString(), std::nullopt, file), 30, "sending the file");
      return QStringLiteral("file=") + file.value(QStringLiteral("id")).toString();
    }
    if (verb == QLatin1String("file-sha")) {
      need(words, 1, "file-sha FILE-ID");
      const QByteArray bytes = await(api().fileBytes(words[0]), 120, "the download");
      return QStringLiteral("sha256=") +
             QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    }
    if (verb == QLatin1String("call-video")) {
      m_firstFrameMs = -1;
      m_clicked.start();
      await(m_calls->start(), 60, "starting the call");
      return QStringLiteral("call=") + callId();
    }
    if (verb == QLatin1String("call-audio")) {
      const QJsonObject body{{QStringLiteral("channelId"), QStringLiteral("general")},
                             {QStringLiteral("mediaType"), QStringLiteral("audio")},
                             {QStringLiteral("record"), true}};
      const QJsonObject call =
          await(api().request(QStringLiteral("/api/calls"), QStringLiteral("POST"), body), 30, "placing the call")
              .toObject();
      CallServiceTestAccess::adopt(*m_calls, call);
      return QStringLiteral("call=") + call.value(QStringLiteral("id")).toString();
    }
    if (verb == QLatin1String("answer")) {
      need(words, 1, "answer SECONDS");
      expectWithin([&] { return m_calls->incoming(); }, seconds(words[0]), QStringLiteral("no call rang"));
      m_firstFrameMs = -1;
      m_clicked.start();
      await(m_calls->answer(true), 60, "answering");
      return QStringLiteral("call=") + callId();
    }
    if (verb == QLatin1String("media")) {
      need(words, 1, "media SECONDS [FRAMES]");
      const bool video = m_calls->isVideo();
      const quint64 frames = words.size() > 1 ? words[1].toULongLong() : 10;
      expectWithin([&] { return m_calls->mediaConnected() && (!video || m_calls->remoteFrames() > frames); },
                   seconds(words[0]), QStringLiteral("the call's media did not flow"));
      return QStringLiteral("frames=%1 firstFrameMs=%2 clickToConnectedMs=%3")
          .arg(m_calls->remoteFrames())
          .arg(m_firstFrameMs)
          .arg(m_clicked.isValid() ? m_clicked.elapsed() : -1);
    }
    if (verb == QLatin1String("lasted")) {
      need(words, 2, "lasted MILLISECONDS SECONDS");
      const qint64 wanted = words[0].toLongLong();
      expectWithin([&] { return m_calls->mediaConnected() && m_calls->duration() >= wanted; }, seconds(words[1]),
                   QStringLiteral("the call did not last"));
      return QStringLiteral("durationMs=%1").arg(m_calls->duration());
    }
    if (verb == QLatin1String("recording")) {
      need(words, 1, "recording SECONDS");
      expectWithin([&] { return m_calls->recording(); }, seconds(words[0]), QStringLiteral("not recording"));
      return QStringLiteral("recording=1");
    }
    if (verb == QLatin1String("hangup")) {
      await(m_calls->hangUp(), 90, "hanging up");
      expectWithin([&] { return m_calls->idle() && !m_calls->finishing(); }, 60,
                   QStringLiteral("the teardown did not end"));
      return QStringLiteral("idle=1");
    }
    if (verb == QLatin1String("idle")) {
      need(words, 1, "idle SECONDS");
      expectWithin([&] { return m_calls->idle() && !m_calls->finishing(); }, seconds(words[0]),
                   QStringLiteral("the call did not end here"));
      return QStringLiteral("idle=1");
    }
    if (verb == QLatin1String("wait-call")) {
      need(words, 4, "wait-call ID KEY VALUE SECONDS");
      const QString path = QStringLiteral("/api/calls/") + words[0];
      const double limit = seconds(words[3]);
      QElapsedTimer clock;
      clock.start();
      QString last;
      bool reached = false;
      // Asks the server again a quarter of a second after each answer.
      while (!reached && clock.elapsed() < limit * 1000) {
        auto outcome = run(api().request(path), 30000);
        if (outcome.value) last = outcome.value->toObject().value(words[1]).toVariant().toString();
        reached = last == words[2];
        if (!reached) QTest::qWait(250);
      }
      if (!reached)
        throw Failure{QStringLiteral("%1 of call %2 is \"%3\", not \"%4\", after %5 s")
                          .arg(words[1], words[0], last, words[2])
                          .arg(limit)};
      return QStringLiteral("ms=%1").arg(clock.elapsed());
    }
    if (verb == QLatin1String("fetch-replay")) {
      need(words, 2, "fetch-replay ID PATH");
      return fetchReplay(words[0], words[1]);
    }
    if (verb == QLatin1String("play-replay")) {
      need(words, 2, "play-replay ID SECONDS");
      return playReplay(words[0], seconds(words[1]));
    }
    if (verb == QLatin1String("play-replay-mistrusted")) {
      need(words, 2, "play-replay-mistrusted ID SECONDS");
      return playMistrusted(words[0], seconds(words[1]));
    }
    if (verb == QLatin1String("uploaded")) {
      need(words, 1, "uploaded SECONDS");
      expectWithin([&] { return QDir(m_pendingFolder).entryList(QDir::Files).isEmpty(); }, seconds(words[0]),
                   QStringLiteral("recordings still wait on this device: ") +
                       QDir(m_pendingFolder).entryList(QDir::Files).join(QLatin1Char(' ')));
      return QStringLiteral("pending=0");
    }
    if (verb == QLatin1String("error")) {
      const QString text = errorLine();
      m_chat->clearError();
      if (!text.isEmpty()) throw Failure{text};
      return QStringLiteral("none=1");
    }
    if (verb == QLatin1String("quit")) {
      quitting = true;
      return QStringLiteral("bye=1");
    }
    throw Failure{QStringLiteral("unknown command ") + verb};
  }

  QString fetchReplay(const QString& id, const QString& target) {
    QNetworkRequest request(api().uri(QStringLiteral("/api/calls/") + id + QStringLiteral("/replay")));
    const auto headers = api().headers();
    for (auto it = headers.cbegin(); it != headers.cend(); ++it) request.setRawHeader(it.key(), it.value());
    std::unique_ptr<QNetworkReply> reply(m_chat->network()->get(request));
    if (!waitFor([&] { return reply->isFinished(); }, 120))
      throw Failure{QStringLiteral("the replay did not download in time")};
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray bytes = reply->readAll();
    if (status != 200)
      throw Failure{QStringLiteral("the replay answered %1: %2").arg(status).arg(QString::fromUtf8(bytes.left(200)))};
    QFile file(target);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
      throw Failure{QStringLiteral("could not write ") + target};
    return QStringLiteral("bytes=%1 type=%2")
        .arg(bytes.size())
        .arg(reply->header(QNetworkRequest::ContentTypeHeader).toString());
  }

  // The replay dialog's way: the media library's player on the replay's
  // address with the session's headers.
  QString playReplay(const QString& id, double limit) {
    auto frames = std::make_shared<std::atomic<int>>(0);
    auto failure = std::make_shared<QString>();
    media::Executor executor = [](std::function<void()> task) {
      QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(task), Qt::QueuedConnection);
    };
    media::Player::Callbacks callbacks;
    callbacks.onFrame = [frames](const media::VideoFrame&) { ++*frames; };
    callbacks.onError = [failure](const std::string& error) { *failure = QString::fromStdString(error); };
    auto player = std::make_unique<media::Player>(executor, callbacks);
    player->setVolume(0);
    std::map<std::string, std::string> headers;
    const auto apiHeaders = api().headers();
    for (auto it = apiHeaders.cbegin(); it != apiHeaders.cend(); ++it)
      headers.emplace(it.key().toStdString(), it.value().toStdString());
    const QString url = api().server() + QStringLiteral("/api/calls/") + id + QStringLiteral("/replay");
    player->open(url.toStdString(), headers);
    const bool played = waitFor([&] { return *frames > 5 || !failure->isEmpty(); }, limit);
    player->close();
    if (!failure->isEmpty()) throw Failure{QStringLiteral("the player failed: ") + *failure};
    if (!played) throw Failure{QStringLiteral("the player showed %1 pictures in %2 s").arg(int(*frames)).arg(limit)};
    return QStringLiteral("frames=%1").arg(int(*frames));
  }

  // The player trusts a pinned certificate by its fingerprint alone: pinned under one
  // that differs in a single digit, the server's certificate must be refused. The
  // client's own pin is given back to the player afterwards.
  QString playMistrusted(const QString& id, double limit) {
    const auto pin = m_chat->pinnedCertificate();
    if (!pin) throw Failure{QStringLiteral("this client trusts no certificate of its own")};
    QString other = pin->fingerprint;
    other[0] = other[0] == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
    media::Player::trustCertificate(pin->server.toStdString(), other.toStdString());
    QString refusal;
    try {
      playReplay(id, limit);
    } catch (const Failure& failure) {
      refusal = failure.text;
    }
    media::Player::trustCertificate(pin->server.toStdString(), pin->fingerprint.toStdString());
    if (refusal.isEmpty()) throw Failure{QStringLiteral("the player played the replay under a fingerprint nobody trusted")};
    return QStringLiteral("refused=1 ") + refusal;
  }

  MemoryStore m_store;
  std::unique_ptr<HollowmereAppState> m_app;
  ChatState* m_chat = nullptr;
  CallService* m_calls = nullptr;
  std::optional<RefusedCertificate> m_refused;
  std::unique_ptr<EventSubscription> m_events;
  QList<QJsonObject> m_log;
  QString m_pendingFolder;
  QElapsedTimer m_clicked;
  qint64 m_firstFrameMs = -1;
};

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  QString pending = QDir::tempPath() + QStringLiteral("/pending-audio");
  const QStringList arguments = app.arguments();
  for (int i = 1; i + 1 < arguments.size(); i += 2)
    if (arguments[i] == QLatin1String("--pending-audio")) pending = arguments[i + 1];
  auto driver = std::make_unique<Driver>(pending);

  // Lines arrive from a reader thread; commands run one at a time on the
  // event loop (their waits spin it), so a line that arrives meanwhile waits.
  std::deque<QString> queue;
  bool busy = false;
  std::function<void()> pump = [&] {
    if (busy) return;
    busy = true;
    while (!queue.empty() && !driver->quitting) {
      const QString line = queue.front();
      queue.pop_front();
      const auto stamp = [] { return QTime::currentTime().toString(QStringLiteral("HH:mm:ss.zzz ")).toStdString(); };
      std::cerr << stamp() << "driver< " << line.toStdString() << std::endl;
      const QString answer = driver->execute(line);
      std::cout << answer.toStdString() << std::endl;
      std::cerr << stamp() << "driver> " << answer.toStdString() << std::endl;
    }
    busy = false;
    if (driver->quitting) QCoreApplication::quit();
  };
  std::thread reader([&app, &queue, &pump] {
    std::string line;
    while (std::getline(std::cin, line)) {
      QMetaObject::invokeMethod(
          &app,
          [&queue, &pump, text = QString::fromStdString(line)] {
            queue.push_back(text);
            pump();
          },
          Qt::QueuedConnection);
    }
    QMetaObject::invokeMethod(
        &app,
        [&queue, &pump] {
          queue.push_back(QStringLiteral("quit"));
          pump();
        },
        Qt::QueuedConnection);
  });
  reader.detach();
  const int status = app.exec();
  driver.reset();
  std::_Exit(status);
}

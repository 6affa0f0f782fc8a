// The realtime connection: one socket per signed-in session, reopened after
// 1, 2, 4, 8, 16, then 30 s; every received event is applied here and then broadcast.
#include "chat_state.h"

#include "certificates.h"
#include "signal_wait.h"

#include <QCoroSignal>
#include <QJsonDocument>
#include <QTimer>
#include <QUrlQuery>
#include <QWebSocket>

#include <algorithm>
#include <chrono>

namespace hollowmere {

namespace {

// Every realtime event carries its kind under this key: handle reads it, and connectSocket writes
// it into the synthetic "reconnected" event.
const QString typeKey = QStringLiteral("type");

// Removes only the listener's connections and aborts at once, without waiting for a close
// handshake. Deletion is deferred to the event loop, so a signal still being delivered does not
// reach a freed socket. A null socket is ignored.
void dropSocket(QWebSocket* socket, QObject* listener) {
  if (!socket) return;
  socket->disconnect(listener);
  socket->abort();
  socket->deleteLater();
}

}  // namespace

// The delay doubles with each failed attempt and is capped. Attempts 0 to 4 give 1, 2, 4, 8 and 16
// s. From 5 on, the exponent is clamped to 5, and 2^5 = 32 is capped to 30. Negative counts count
// as 0, and the clamp keeps the shift small however large the count grows.
int ChatState::reconnectDelaySeconds(qint64 attempts) {
  const qint64 exponent = std::min<qint64>(std::max<qint64>(attempts, 0), 5);
  return int(std::min<qint64>(qint64(1) << exponent, 30));
}

// The socket address comes from the HTTP server address: https becomes wss and anything else
// becomes ws. The path is replaced with /ws and the query with a single percent-encoded ticket
// parameter.
QUrl ChatState::socketUrl(const QString& server, const QString& ticket) {
  QUrl url(server);
  url.setScheme(server.startsWith(QLatin1String("https")) ? QStringLiteral("wss") : QStringLiteral("ws"));
  url.setPath(QStringLiteral("/ws"));
  QUrlQuery query;
  query.addQueryItem(QStringLiteral("ticket"), QString::fromLatin1(QUrl::toPercentEncoding(ticket)));
  url.setQuery(query);
  return url;
}

// With no live socket the event is dropped, not queued, so anything sent while reconnecting is
// lost. Otherwise it goes out as one compact JSON text frame.
void ChatState::sendEvent(QJsonObject event) {
  if (!m_connected || !m_socket || m_socket->state() != QAbstractSocket::ConnectedState) return;
  m_socket->sendTextMessage(QString::fromUtf8(QJsonDocument(event).toJson(QJsonDocument::Compact)));
}

QCoro::Task<> ChatState::connectSocket(qint64 generation) {
  // The guard lets each resumption detect that this state was destroyed while suspended; after
  // that, no member may be touched.
  QPointer<ChatState> self(this);
  if (generation != m_connectionGeneration || !m_api || !m_user) co_return;
  // Held as a guarded pointer because replaceApi can close and delete the client while the ticket
  // request is pending.
  QPointer<ChatApi> api = m_api;
  // These record whether this attempt got as far as installing its socket. The failure tail uses
  // them to decide whether a reconnect is still this attempt's to schedule.
  QPointer<QWebSocket> accepted;
  bool wasAccepted = false;
  std::exception_ptr failure;
  try {
    const QString path = QStringLiteral("/api/ws-ticket");
    const QString method = QStringLiteral("POST");
    const QJsonValue answer = co_await api->request(path, method);
    if (!self) co_return;
    // Checked after every await: a sign-out or a new initialize bumps the generation, and this
    // attempt must then stop quietly.
    if (generation != m_connectionGeneration) co_return;
    if (!api) throw ApiException(texts::couldNotConnect);
    // The socket is authenticated by a ticket obtained over the signed-in HTTP session just before
    // opening, carried in the URL.
    const QUrl url = socketUrl(api->server(), answer.toObject().value(QStringLiteral("ticket")).toString());

    // Unparented: its owner deletes it, and a socket that outlives this
    // state must not take a waiting coroutine down with it.
    QPointer<QWebSocket> socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest);
    // Handlers capture the raw pointer so they can compare it with m_socket. A guarded pointer
    // would become null and could no longer tell which socket fired.
    QWebSocket* raw = socket.data();
    connect(raw, &QWebSocket::textMessageReceived, this,
            [this, generation, raw](const QString& text) { onFrame(generation, raw, text); });
    connect(raw, &QWebSocket::binaryMessageReceived, this, [this, generation, raw](const QByteArray&) {
      if (generation == m_connectionGeneration && raw == m_socket)
        showError(texts::unreadableUpdate + QStringLiteral("The update was not text."));
    });
    // Both the error and disconnected signals lead to disconnected. Before this socket is
    // accepted, it is not m_socket, so those calls return early and the opening outcome is judged
    // from openSocket's result. After the first call clears m_socket, any second call for the same
    // socket returns early too.
    connect(raw, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
            [this, generation, raw] { disconnected(generation, raw); });
    connect(raw, &QWebSocket::disconnected, this, [this, generation, raw] { disconnected(generation, raw); });
    // The socket trusts exactly what the requests trust.
    const std::optional<QString> pin = api->pinnedCertificate();
    // Shared so the sslErrors handler can leave the refused fingerprint where the failure check
    // below reads it.
    auto refused = std::make_shared<QString>();
    // Errors are ignored only when a pin exists and covers them. Otherwise the refused
    // certificate's fingerprint is recorded, the handshake fails, and the socket ends unconnected.
    connect(raw, &QWebSocket::sslErrors, this, [raw, pin, refused](const QList<QSslError>& errors) {
      if (pin && pinCovers(errors, *pin)) {
        raw->ignoreSslErrors();
        return;
      }
      *refused = certificateFingerprint(certificateRefusedBy(errors, QSslCertificate()));
    });

    // Published so logout can abort an opening in progress.
    m_openingSocket = socket;
    const bool opened = co_await openSocket(socket, url);
    // This state is gone, and the unparented socket has no other owner, so it is dropped here.
    if (!self) {
      if (socket) dropSocket(socket, nullptr);
      co_return;
    }
    // Cleared only if no newer attempt has replaced it meanwhile.
    if (m_openingSocket == socket) m_openingSocket = nullptr;
    if (!socket) throw std::runtime_error("The realtime connection closed while opening.");
    if (!opened || socket->state() != QAbstractSocket::ConnectedState) {
      const QString reason = socket->errorString();
      dropSocket(socket, this);
      // A recorded refusal turns the failure into a certificate error. The last flag is true when
      // a pin exists but names a different fingerprint than the one the server presented.
      if (!refused->isEmpty() && api)
        throw CertificateException(RefusedCertificate{api->server(), *refused, pin.has_value() && *pin != *refused});
      throw std::runtime_error(reason.toStdString());
    }
    // A newer generation began during the opening. This socket connected but is no longer wanted,
    // so it is closed normally and discarded without scheduling a reconnect.
    if (generation != m_connectionGeneration) {
      socket->disconnect(this);
      socket->close();
      socket->deleteLater();
      co_return;
    }
    // Accepting the socket: it is parented to this state so it is deleted with it. The attempt
    // counter is reset so the next loss waits 1 s again.
    m_socket = socket;
    socket->setParent(this);
    m_connected = true;
    m_reconnectAttempts = 0;
    accepted = socket;
    wasAccepted = true;

    // The workspace is reloaded because events sent while disconnected were never received.
    co_await refresh();
    if (!self) co_return;
    // The socket may have dropped during the reload. Then disconnected has already scheduled the
    // next attempt, and announcing "reconnected" would be false.
    if (generation != m_connectionGeneration || m_socket != accepted || !accepted) co_return;
    m_events->add(QJsonObject{{typeKey, QStringLiteral("reconnected")}});
    notify();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self || !failure) co_return;
  if (generation != m_connectionGeneration) co_return;
  // An expired session and a refused certificate are both shown, and a reconnect is still
  // scheduled below.
  if (statusOf(failure) == 401) {
    m_error = texts::sessionExpired;
    notify();
  } else if (refusedCertificateOf(failure)) {
    // A certificate that stops being accepted mid-session is never passed over in silence.
    m_error = texts::certificateRefusedLive;
    notify();
  }
  // A reload that fails after its socket was already lost belongs to a
  // connection whose end has been handled; the socket now current (if any)
  // is a newer one and stays.
  if (wasAccepted && (!accepted || accepted != m_socket)) co_return;
  // A failure before acceptance passes a null socket, so disconnected skips its socket check and
  // schedules the next attempt. A failed reload with the socket still current drops that socket
  // and reconnects.
  disconnected(generation, accepted.data());
}

QCoro::Task<bool> ChatState::openSocket(QPointer<QWebSocket> socket, QUrl url) {
  // Waits for the opening to succeed or fail, at most 15 s. A refused or
  // aborted opening ends the wait at once instead of at the limit.
  socket->open(url);
  // SignalWait needs the raw sender. The settled check uses the guarded copy, so it reports
  // settled instead of touching a deleted socket.
  QWebSocket* raw = socket.data();
  // Settled once connected or back to unconnected; the host lookup and connecting states keep
  // waiting.
  const std::function<bool()> settled = [socket] {
    return !socket || socket->state() == QAbstractSocket::ConnectedState ||
           socket->state() == QAbstractSocket::UnconnectedState;
  };
  const std::chrono::milliseconds openLimit(15000);
  SignalWait wait(raw, &QWebSocket::stateChanged, settled, openLimit);
  co_await wait;
  // On a timeout the socket is still connecting, so this returns false and the caller drops it.
  co_return socket && socket->state() == QAbstractSocket::ConnectedState;
}

// Ignores calls from an older generation and from any socket other than the current one; a null
// socket skips that check. The socket is deleted later because this can run inside one of its own
// signals.
void ChatState::disconnected(qint64 generation, QWebSocket* ended) {
  if (generation != m_connectionGeneration) return;
  if (ended && ended != m_socket) return;
  if (QWebSocket* old = m_socket) {
    m_socket = nullptr;
    old->disconnect(this);
    old->close();
    old->deleteLater();
  }
  m_connected = false;
  notify();

  // A pending timer is replaced, so at most one reconnect is ever scheduled.
  if (m_reconnectTimer) {
    m_reconnectTimer->stop();
    m_reconnectTimer->deleteLater();
    m_reconnectTimer = nullptr;
  }
  // Post-increment: the first loss uses attempt 0 (1 s), the next 1 (2 s), and so on.
  // connectSocket resets the count on success.
  const qint64 attempt = m_reconnectAttempts++;
  m_reconnectTimer = new QTimer(this);
  m_reconnectTimer->setSingleShot(true);
  // The captured generation makes the timer's attempt return at once if a sign-out has bumped it
  // meanwhile.
  connect(m_reconnectTimer, &QTimer::timeout, this, [this, generation] { connectSocket(generation); });
  m_reconnectTimer->start(reconnectDelaySeconds(attempt) * 1000);
}

void ChatState::onFrame(qint64 generation, QWebSocket* from, const QString& text) {
  // Only the current generation's current socket feeds events. A frame that fails to parse, or is
  // not an object, is reported and skipped, and the connection stays open.
  if (generation != m_connectionGeneration || from != m_socket) return;
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
  if (error.error != QJsonParseError::NoError) {
    showError(texts::unreadableUpdate + error.errorString());
    return;
  }
  if (!document.isObject()) {
    showError(texts::unreadableUpdate + QStringLiteral("The update was not a JSON object."));
    return;
  }
  handle(document.object());
}

// Each notice restarts the 3 s single-shot timer, so the name stays while notices keep arriving
// and clears 3 s after the last one. The timer is created once and reused.
void ChatState::startTypingDisplay(const QString& userId) {
  m_typingName = memberName(userId);
  if (!m_typingTimer) {
    m_typingTimer = new QTimer(this);
    m_typingTimer->setSingleShot(true);
    connect(m_typingTimer, &QTimer::timeout, this, [this] {
      if (m_disposed) return;
      m_typingName.reset();
      notify();
    });
  }
  m_typingTimer->start(3000);
}

// Known kinds update local records. Every event, including an unknown kind, is then appended to
// the event log and followed by one notify.
void ChatState::handle(QJsonObject event) {
  const QString type = event.value(typeKey).toString();
  if (type == QLatin1String("message.created") || type == QLatin1String("message.updated")) {
    const QJsonObject message = event.value(QStringLiteral("message")).toObject();
    upsert(message);
    // Messages by the signed-in user add no unread count. For every other user's message, the
    // channel named general is counted as well, whichever channel the message is in; a message in
    // general itself is counted once.
    if (type == QLatin1String("message.created") && message.value(QStringLiteral("user_id")).toString() != userId()) {
      const QString channelId = message.value(QStringLiteral("channel_id")).toString();
      for (auto& record : *m_channels) {
        if (record.value(QStringLiteral("id")).toString() == channelId ||
            record.value(QStringLiteral("name")).toString() == QLatin1String("general"))
          record.insert(QStringLiteral("unread"), record.value(QStringLiteral("unread")).toInteger(0) + 1);
      }
    }
  } else if (type == QLatin1String("presence")) {
    const QString id = event.value(QStringLiteral("userId")).toString();
    for (auto& member : *m_members)
      if (member.value(QStringLiteral("id")).toString() == id)
        member.insert(QStringLiteral("online"), event.value(QStringLiteral("online")));
  } else if (type == QLatin1String("members.updated")) {
    // Member and channel changes are refetched rather than patched. reported runs the refetch in
    // the background and shows a failure as an error instead of throwing here.
    reported(this, refreshMembers());
  } else if (type == QLatin1String("channels.updated")) {
    reported(this, refresh());
  } else if (type == QLatin1String("read")) {
    const QJsonValue userId = event.value(QStringLiteral("userId"));
    const QJsonValue channelId = event.value(QStringLiteral("channelId"));
    // One mark per user and channel: the older mark is replaced, not accumulated. seen() compares
    // against these marks.
    m_reads->removeIf([&](const QJsonObject& mark) {
      return mark.value(QStringLiteral("user_id")) == userId && mark.value(QStringLiteral("channel_id")) == channelId;
    });
    m_reads->append(QJsonObject{{QStringLiteral("user_id"), userId},
                                {QStringLiteral("channel_id"), channelId},
                                {QStringLiteral("read_at"), event.value(QStringLiteral("readAt"))}});
  } else if (type == QLatin1String("typing")) {
    const QString from = event.value(QStringLiteral("userId")).toString();
    // Shown only for the open channel and only for other users' notices.
    if (event.value(QStringLiteral("channelId")).toString() == m_channelId && from != userId())
      startTypingDisplay(from);
  } else if (type == QLatin1String("call.updated")) {
    reported(this, updateCallMessages(event.value(QStringLiteral("callId")).toString()));
  } else if (type == QLatin1String("error")) {
    const QJsonValue text = event.value(QStringLiteral("error"));
    // A non-string error value clears the shown error.
    m_error = text.isString() ? std::optional<QString>(text.toString()) : std::nullopt;
  }
  m_events->add(event);
  notify();
}

}  // namespace hollowmere

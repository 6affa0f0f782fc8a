// The session: restoring a remembered one, signing in or registering, the
// common start after either, and signing out.
#include "chat_state.h"

#include "../platform/credential_store.h"
#include "../platform/environment.h"
#include "signal_wait.h"

#include <QJsonDocument>
#include <QTimer>
#include <QWebSocket>

#include <QCoroSignal>

#include <chrono>

namespace hollowmere {

namespace {

// Closes the client and defers its deletion; null is ignored.
void closeApi(ChatApi* api) {
  if (!api) return;
  api->close();
  api->deleteLater();
}

}  // namespace

// Installs the client and remembers its server so a later switch can be detected. The old client
// is closed unless it is the same one.
void ChatState::replaceApi(ChatApi* api) {
  ChatApi* old = m_api;
  m_api = api;
  // The selected channel outlives a sign-out so that signing in again returns to it;
  // another server's workspace has other channel ids, and a stale one would make every
  // refresh fail and the socket reconnect without end.
  if (api) {
    // On the first session m_sessionServer is empty, so the remembered channel is kept.
    if (!m_sessionServer.isEmpty() && api->server() != m_sessionServer) m_channelId = QStringLiteral("general");
    m_sessionServer = api->server();
  }
  // The root owns its client; a client it never took is freed with it too.
  if (api && !api->parent()) api->setParent(this);
  if (old && old != api) closeApi(old);
}

// The pin is applied only when it was stored for this very server.
ChatApi* ChatState::makeApi(const QString& server) {
  auto* api = new ChatApi(server, network());
  if (m_pin && m_pin->server == server) api->setPinnedCertificate(m_pin->fingerprint);
  // The server is captured by value, so a retirement always names the server this client was made
  // for.
  connect(api, &ChatApi::pinRetired, this, [this, server] { retirePin(server); });
  return api;
}

// Nothing changes when the same pin is already held and no refusal is outstanding. Otherwise the
// new pin replaces any earlier one, only one is kept, and the refusal is cleared.
void ChatState::trustCertificate(QString server, QString fingerprint) {
  const bool same = m_pin && m_pin->server == server && m_pin->fingerprint == fingerprint;
  if (same && !m_refusedCertificate) return;
  m_pin = CertificatePin{server, fingerprint};
  m_refusedCertificate.reset();
  // The replay player learns the pin from this, and the sign-in screen the refusal's end.
  notify();
}

// Drops the pin only if it belongs to the given server. It then rewrites the stored session
// without a certificate, provided the current client is signed in to that server and this is not a
// test session.
QCoro::Task<> ChatState::retirePin(QString server) {
  QPointer<ChatState> self(this);
  if (!m_pin || m_pin->server != server) co_return;
  m_pin.reset();
  notify();
  if (m_testMode || !m_api || m_api->server() != server || !m_api->token()) co_return;
  // Computed after the reset, so sessionValue leaves out the certificate.
  const QString value = sessionValue(server, *m_api->token());
  try {
    co_await m_storage->write(texts::sessionKey, value);
  } catch (...) {
    if (self) m_storageNotice = texts::storageWriteFailed;
  }
}

// Test mode asks the server for a test session; otherwise the stored session is read and resumed.
// Both paths end by clearing m_loading, failure or not.
QCoro::Task<> ChatState::restore() {
  QPointer<ChatState> self(this);
  std::exception_ptr failure;
  if (m_testMode) {
    try {
      replaceApi(makeApi(m_testServer));
      QPointer<ChatApi> api = m_api;
      std::optional<QJsonObject> body;
      if (environmentValue("HOLLOWMERE_TEST_PROFILE") == QLatin1String("partner"))
        body = QJsonObject{{QStringLiteral("profile"), QStringLiteral("partner")}};
      const QString path = QStringLiteral("/api/auth/test-session");
      const QString method = QStringLiteral("POST");
      const QJsonValue answer = co_await api->request(path, method, body);
      if (!self) co_return;
      if (!api) throw ApiException(texts::couldNotConnect);
      api->setToken(answer.toObject().value(QStringLiteral("token")).toString());
      co_await initialize();
      if (!self) co_return;
    } catch (...) {
      failure = std::current_exception();
    }
    if (!self) co_return;
    // A test workspace that cannot start is shown as an error with a fixed prefix.
    if (failure) m_error = texts::testWorkspaceFailed + errorText(failure);
  } else {
    try {
      const std::optional<QString> stored = co_await m_storage->read(texts::sessionKey);
      if (!self) co_return;
      // With nothing stored, the user stays signed out and only loading ends.
      if (stored) {
        const QJsonDocument document = QJsonDocument::fromJson(stored->toUtf8());
        if (!document.isObject()) throw std::runtime_error("The stored session could not be read.");
        const QJsonObject session = document.object();
        // Normalized the same way as in authenticate, so the pin and the client name the same
        // server.
        const QString server = normalizeServer(session.value(QStringLiteral("server")).toString());
        // Sessions stored before certificates could be trusted have no pin.
        const QString pinned = session.value(QStringLiteral("certificate")).toString();
        if (!pinned.isEmpty()) m_pin = CertificatePin{server, pinned};
        auto* api = makeApi(server);
        const QJsonValue token = session.value(QStringLiteral("token"));
        if (token.isString()) api->setToken(token.toString());
        // Defaults to on when absent, matching sessionValue, which stores the key only when it is
        // off.
        m_messageNotifications = session.value(QStringLiteral("notifyMessages")).toBool(true);
        replaceApi(api);
        co_await initialize();
        if (!self) co_return;
      }
    } catch (...) {
      failure = std::current_exception();
    }
    if (!self) co_return;
    if (failure) {
      // The server rejected the stored token. The stored session is removed, ignoring any removal
      // failure, and the client is dropped, leaving the sign-in screen without an error.
      if (statusOf(failure) == 401) {
        try {
          co_await m_storage->remove(texts::sessionKey);
        } catch (...) {
        }
        if (!self) co_return;
        replaceApi(nullptr);
      } else if (!m_api) {
        m_storageNotice = texts::storageUnavailable;
      } else {
        m_error = errorText(failure);
        // A certificate refusal is kept so the sign-in screen can offer to trust it.
        m_refusedCertificate = refusedCertificateOf(failure);
      }
    }
  }
  m_loading = false;
  notify();
}

// With a name this registers, otherwise it signs in. The fresh client becomes current only on
// success, so a failed attempt leaves any existing session untouched, and the failure is rethrown
// to the caller.
QCoro::Task<> ChatState::authenticate(QString server, QString email, QString password, std::optional<QString> name,
                                      std::optional<QString> code) {
  QPointer<ChatState> self(this);
  const QString normalized = normalizeServer(server);
  QPointer<ChatApi> fresh = makeApi(normalized);
  std::exception_ptr failure;
  QString token;
  try {
    const QByteArray body = authBody(email, password, name, code);
    const QString path = name ? QStringLiteral("/api/auth/register") : QStringLiteral("/api/auth/login");
    const QString method = QStringLiteral("POST");
    const std::optional<QByteArray> entity = body;
    const QJsonValue answer = co_await fresh->requestRaw(path, method, entity);
    // Stops here if either this state or the fresh client is gone; closeApi ignores a null client.
    if (!self || !fresh) {
      closeApi(fresh);
      co_return;
    }
    token = answer.toObject().value(QStringLiteral("token")).toString();
    fresh->setToken(token);
    replaceApi(fresh);
    m_user = answer.toObject().value(QStringLiteral("user")).toObject();
    m_refusedCertificate.reset();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The fresh client is closed unless it became current, and it is also closed when this state
    // is gone.
    if (self && fresh && m_api != fresh) closeApi(fresh);
    else if (!self) closeApi(fresh);
    std::rethrow_exception(failure);
  }

  // A storage failure does not stop sign-in: the session works but will not be remembered.
  try {
    const QString value = sessionValue(normalized, token);
    co_await m_storage->write(texts::sessionKey, value);
  } catch (...) {
    if (self) m_storageNotice = texts::storageWriteFailed;
  }
  if (!self) co_return;

  try {
    co_await initialize();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  // If loading the workspace failed, the session is undone in memory, with the user cleared and
  // the client closed, and the error goes to the caller.
  if (failure) {
    m_user.reset();
    ChatApi* api = m_api;
    m_api = nullptr;
    closeApi(api);
    std::rethrow_exception(failure);
  }
}

// Loads the profile, then the workspace. A workspace failure is shown, not thrown, and the socket
// is started either way.
QCoro::Task<> ChatState::initialize() {
  QPointer<ChatState> self(this);
  QPointer<ChatApi> api = connectedApi();
  const QString path = QStringLiteral("/api/me");
  const QJsonValue answer = co_await api->request(path);
  if (!self) co_return;
  const QJsonObject me = answer.toObject();
  m_user = me.value(QStringLiteral("user")).toObject();
  // Only a literal true enables these; a missing or other value disables them.
  m_transcriptionEnabled = me.value(QStringLiteral("transcriptionEnabled")) == QJsonValue(true);
  m_callRecordingEnabled = me.value(QStringLiteral("callRecordingEnabled")) == QJsonValue(true);

  std::exception_ptr failure;
  try {
    co_await refresh();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (failure) showError(failure);

  // The new generation invalidates every older socket attempt, pending reconnect and frame
  // handler.
  const qint64 generation = ++m_connectionGeneration;
  // Not awaited: the socket connects in the background.
  connectSocket(generation);
  notify();
}

QCoro::Task<> ChatState::logout() {
  QPointer<ChatState> self(this);
  // Bumped first so every connection task in flight sees a newer generation and stops.
  ++m_connectionGeneration;
  cancelTimers();
  // Aborting makes openSocket's wait settle at once, and its coroutine then returns because the
  // generation changed.
  if (QWebSocket* opening = m_openingSocket) opening->abort();
  if (QPointer<QWebSocket> socket = m_socket.data()) {
    m_socket = nullptr;
    socket->disconnect(this);
    // Unparented: it may outlive this state during the wait, and is deleted below.
    socket->setParent(nullptr);
    if (socket->state() != QAbstractSocket::UnconnectedState) {
      socket->close();
      // Bounded: a peer that never answers the close must not hold up sign-out.
      const std::chrono::milliseconds closeLimit(5000);
      QWebSocket* closing = socket.data();
      const std::function<bool()> closed = [socket] {
        return !socket || socket->state() == QAbstractSocket::UnconnectedState;
      };
      SignalWait wait(closing, &QWebSocket::stateChanged, closed, closeLimit);
      co_await wait;
    }
    // The guarded pointer is null if the socket was deleted during the wait.
    if (socket) socket->deleteLater();
    if (!self) co_return;
  }
  if (QPointer<ChatApi> api = m_api.data()) {
    // A failed server-side sign-out is ignored; the local sign-out goes on.
    try {
      const QString path = QStringLiteral("/api/auth/logout");
      const QString method = QStringLiteral("POST");
      co_await api->request(path, method);
    } catch (...) {
    }
    if (!self) co_return;
  }
  if (!m_testMode) {
    try {
      co_await m_storage->remove(texts::sessionKey);
    } catch (...) {
    }
    if (!self) co_return;
  }
  // m_sessionServer and m_channelId are kept, so signing in again to the same server returns to
  // the same channel.
  replaceApi(nullptr);
  m_user.reset();
  m_connected = false;
  m_messages = Records();
  // New containers are allocated instead of clearing the shared ones, so any other holder of the
  // old ones keeps its data.
  m_channels = std::make_shared<Records>();
  m_members = std::make_shared<Records>();
  m_reads = std::make_shared<Records>();
  m_error.reset();
  m_drafts.clear();
  m_messageNotifications = true;
  notify();
}

// Stores the server and token. The certificate is added only when the pin is for the same server,
// and notifyMessages only when it is off.
QString ChatState::sessionValue(const QString& server, const QString& token) const {
  QJsonObject session{{QStringLiteral("server"), server}, {QStringLiteral("token"), token}};
  if (m_pin && m_pin->server == server) session.insert(QStringLiteral("certificate"), m_pin->fingerprint);
  if (!m_messageNotifications) session.insert(QStringLiteral("notifyMessages"), false);
  return QString::fromUtf8(QJsonDocument(session).toJson(QJsonDocument::Compact));
}

QCoro::Task<> ChatState::setMessageNotifications(bool on) {
  // The setting lives on the root state, so calls on any other state are forwarded there.
  ChatState* root = rootState();
  if (root != this) {
    co_await root->setMessageNotifications(on);
    co_return;
  }
  QPointer<ChatState> self(this);
  if (on == m_messageNotifications) co_return;
  m_messageNotifications = on;
  notify();
  // A test session is never stored, and neither are its choices.
  if (m_testMode || !m_api || !m_api->token()) co_return;
  const QString value = sessionValue(m_api->server(), *m_api->token());
  try {
    co_await m_storage->write(texts::sessionKey, value);
  } catch (...) {
    if (self) {
      m_storageNotice = texts::storageWriteFailed;
      notify();
    }
  }
}

}  // namespace hollowmere

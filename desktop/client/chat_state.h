#pragma once

#include "api.h"
#include "event_stream.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QWebSocket>

#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;
class QTimer;

namespace hollowmere {

class CredentialStore;

using Record = QJsonObject;
using Records = QList<QJsonObject>;
// Channels, members and read marks are one set of records shared by the root
// state and every scope, so a change made through a scope is seen by all.
using SharedRecords = std::shared_ptr<Records>;

namespace texts {
inline const QString sessionKey = QStringLiteral("hollowmere.session");
inline const QString testServer = QStringLiteral("http://127.0.0.1:8787");
inline const QString testWorkspaceFailed =
    QStringLiteral("Could not open the testing workspace. Start it with scripts/launch-local-linux.sh. ");
inline const QString storageUnavailable =
    QStringLiteral("Secure storage is unavailable. This session will not be remembered.");
inline const QString storageWriteFailed =
    QStringLiteral("Secure storage is unavailable. Sign in again when you reopen the app.");
inline const QString sessionExpired = QStringLiteral("Your session expired. Sign out and sign in again.");
inline const QString certificateRefusedLive = QStringLiteral(
    "Your server’s certificate is no longer one this computer trusts, so the connection was refused. Sign out and "
    "sign in again to see its fingerprint and decide.");
inline const QString unreadableUpdate = QStringLiteral("A realtime update could not be read: ");
inline const QString waitingForConnection =
    QStringLiteral("Waiting for a connection. Your draft is saved in this session.");
}  // namespace texts

// The one certificate a person trusted for a server beyond what the system
// trusts, by its fingerprint.
struct CertificatePin {
  QString server;
  QString fingerprint;
};

struct ChatStateOptions {
  // Not owned; the platform's keyring when none is given.
  CredentialStore* storage = nullptr;
  // Taken from HOLLOWMERE_TEST_MODE when none is given.
  std::optional<bool> testMode;
  // Where test mode signs in; the product's fixed local address when none is given.
  std::optional<QString> testServer;
};

class ChatState : public QObject {
  Q_OBJECT
  friend class ChannelScope;
  friend struct ChatStateTestAccess;
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(QVariant user READ userValue NOTIFY changed)
  Q_PROPERTY(QVariant error READ errorValue NOTIFY changed)
  Q_PROPERTY(QVariant storageNotice READ storageNoticeValue NOTIFY changed)
  Q_PROPERTY(bool testMode READ testMode CONSTANT)
  Q_PROPERTY(bool connected READ connected NOTIFY changed)
  Q_PROPERTY(bool hasOlder READ hasOlder NOTIFY changed)
  Q_PROPERTY(QString channelId READ channelId NOTIFY changed)
  Q_PROPERTY(QVariant typingName READ typingNameValue NOTIFY changed)
  Q_PROPERTY(bool transcriptionEnabled READ transcriptionEnabled NOTIFY changed)
  Q_PROPERTY(bool callRecordingEnabled READ callRecordingEnabled NOTIFY changed)
  Q_PROPERTY(bool messageNotifications READ messageNotifications NOTIFY changed)
  Q_PROPERTY(QList<QJsonObject> channels READ channels NOTIFY changed)
  Q_PROPERTY(QList<QJsonObject> members READ members NOTIFY changed)
  Q_PROPERTY(QList<QJsonObject> messages READ messages NOTIFY changed)
  Q_PROPERTY(QList<QJsonObject> reads READ reads NOTIFY changed)

 public:
  using Options = ChatStateOptions;

  explicit ChatState(Options options = {}, QObject* parent = nullptr);
  ~ChatState() override;

  // Fields.
  CredentialStore* storage() const { return m_storage; }
  bool testMode() const { return m_testMode; }
  ChatApi* api() const { return m_api; }
  // The client of the signed-in session; throws "could not connect" when there is none.
  QPointer<ChatApi> connectedApi() const;
  std::optional<QJsonObject> user() const { return m_user; }
  QList<QJsonObject> channels() const { return *m_channels; }
  QList<QJsonObject> members() const { return *m_members; }
  QList<QJsonObject> messages() const { return m_messages; }
  QList<QJsonObject> reads() const { return *m_reads; }
  QString channelId() const { return m_channelId; }
  std::optional<QString> error() const { return m_error; }
  std::optional<QString> storageNotice() const { return m_storageNotice; }
  std::optional<CertificatePin> pinnedCertificate() const { return rootState()->m_pin; }
  // The certificate the stored session's server was refused for at start.
  std::optional<RefusedCertificate> refusedCertificate() const { return m_refusedCertificate; }
  bool loading() const { return m_loading; }
  bool connected() const { return m_connected; }
  bool transcriptionEnabled() const { return m_transcriptionEnabled; }
  bool callRecordingEnabled() const { return m_callRecordingEnabled; }
  bool hasOlder() const { return m_hasOlder; }
  // A local choice of this session, kept in its stored value: whether a
  // partner's message shows a desktop notification.
  bool messageNotifications() const { return rootState()->m_messageNotifications; }
  // The server's page of messages: a full page means there may be older ones.
  static constexpr int pageSize = 100;
  QWebSocket* socket() const { return m_socket; }
  bool reconnectPending() const;
  qint64 connectionGeneration() const { return m_connectionGeneration; }
  qint64 reconnectAttempts() const { return m_reconnectAttempts; }
  std::optional<QString> typingName() const { return m_typingName; }
  qint64 lastTypingSentAt() const { return m_lastTypingSentAt; }
  EventStream* events() const { return m_events; }
  QNetworkAccessManager* network() const;

  // Drafts live in the root state, keyed by conversation key.
  QMap<QString, QString> drafts() const;
  void setDraft(const QString& key, const QString& text);
  void removeDraft(const QString& key);

  // Session.
  QCoro::Task<> restore();
  QCoro::Task<> authenticate(QString server, QString email, QString password,
                             std::optional<QString> name = std::nullopt, std::optional<QString> code = std::nullopt);
  QCoro::Task<> logout();
  // The person trusts this certificate for this server (a normalised
  // address): later connections to it accept exactly that certificate, and a
  // sign-in keeps it with the stored session.
  void trustCertificate(QString server, QString fingerprint);
  QCoro::Task<> setMessageNotifications(bool on);
  virtual void showError(QString text);
  void showError(const std::exception_ptr& error) { showError(errorText(error)); }
  // Awaits work whose failure needs no more than showing: it goes to chat's error bar
  // while chat exists and is in use. True when the work succeeded.
  static QCoro::Task<bool> reported(QPointer<ChatState> chat, QCoro::Task<> work);
  void clearError();
  virtual void dispose();

  // Realtime.
  virtual void sendEvent(QJsonObject event);
  // Seconds before reconnect attempt number n (0 for the first after a drop).
  static int reconnectDelaySeconds(qint64 attempts);
  // The socket address for a server address and ticket.
  static QUrl socketUrl(const QString& server, const QString& ticket);

  // Conversation rules shared by the root state and the scopes.
  QJsonObject channel() const;
  bool isGeneral() const;
  virtual bool isProjectThread() const { return false; }
  virtual QString conversationKey() const { return m_channelId; }
  void receiveMessage(QJsonObject message);
  void focusConversation(QString channelId, QList<QJsonObject> messages, bool hasOlder);
  QCoro::Task<> loadOlder();
  virtual QCoro::Task<QJsonObject> send(QString text, std::optional<QString> clientId = std::nullopt,
                                        std::optional<QJsonObject> file = std::nullopt,
                                        std::optional<QString> replyTo = std::nullopt);

  // Workspace operations.
  static QList<QJsonObject> rows(const QJsonValue& value);
  QString messagesRoute() const { return QStringLiteral("/api/channels/") + m_channelId + QStringLiteral("/messages"); }
  virtual QCoro::Task<> refresh();
  QCoro::Task<> refreshMembers();
  QCoro::Task<> addChannel(QString name, QString description);
  QCoro::Task<> selectChannel(QString channelId);
  QCoro::Task<> markRead();
  bool seen(const QJsonObject& message) const;
  QCoro::Task<> pin(QJsonObject message);
  void typing();
  QCoro::Task<QList<QJsonObject>> search(QString query);
  QCoro::Task<QList<QJsonObject>> library(QString filter);
  // The request targets of both: the text as a query component, spaces as "+".
  static QString searchPath(const QString& query);
  static QString libraryPath(const QString& filter);
  QCoro::Task<QJsonObject> invite();
  std::optional<QJsonObject> partner() const;

  // Pure helpers the rules are built from.
  static QJsonObject withCallMembers(QJsonObject message, const QJsonObject& call);
  static QByteArray authBody(const QString& email, const QString& password, const std::optional<QString>& name,
                             const std::optional<QString>& code);
  // Only the thread's own channel for a project thread; every channel from general.
  static void clearUnread(Records& channels, const QString& channelId, bool everyChannel);

 signals:
  void changed();

 protected:
  // For scopes: no network manager of their own, the parent's store and test flag.
  struct ScopeTag {};
  ChatState(ScopeTag, ChatState* root);

  void notify() { emit changed(); }
  // The newest page of this conversation (also the send route).
  virtual QString pageRoute() const { return messagesRoute(); }
  virtual bool belongs(const QJsonObject& message) const;
  void upsert(QJsonObject message);
  // The state that holds the drafts, the socket and the events.
  virtual ChatState* rootState() { return this; }
  virtual const ChatState* rootState() const { return this; }
  // Refreshes the call members of the held messages of one call.
  QCoro::Task<> updateCallMessages(QString callId);
  void releaseState();

  QString pageBefore(qint64 createdAt) const;
  QString userId() const { return m_user ? m_user->value(QStringLiteral("id")).toString() : QString(); }
  std::optional<QString> memberName(const QString& id) const;

  CredentialStore* m_storage = nullptr;
  std::unique_ptr<CredentialStore> m_ownStorage;
  bool m_testMode = false;
  QString m_testServer;
  QPointer<ChatApi> m_api;
  std::optional<QJsonObject> m_user;
  SharedRecords m_channels = std::make_shared<Records>();
  SharedRecords m_members = std::make_shared<Records>();
  SharedRecords m_reads = std::make_shared<Records>();
  Records m_messages;
  QString m_channelId = QStringLiteral("general");
  QString m_sessionServer;  // server of the latest session, kept across sign-out
  // Kept across sign-out too, so that signing in again to that server meets
  // a changed certificate as a change.
  std::optional<CertificatePin> m_pin;
  std::optional<RefusedCertificate> m_refusedCertificate;
  std::optional<QString> m_error;
  std::optional<QString> m_storageNotice;
  bool m_loading = true;
  bool m_connected = false;
  bool m_transcriptionEnabled = false;
  bool m_callRecordingEnabled = false;
  bool m_hasOlder = false;
  bool m_messageNotifications = true;
  QPointer<QWebSocket> m_socket;
  // The socket of a connect attempt that is still opening.
  QPointer<QWebSocket> m_openingSocket;
  QTimer* m_reconnectTimer = nullptr;
  qint64 m_connectionGeneration = 0;
  qint64 m_reconnectAttempts = 0;
  std::optional<QString> m_typingName;
  QTimer* m_typingTimer = nullptr;
  qint64 m_lastTypingSentAt = 0;
  EventStream* m_events = nullptr;
  QMap<QString, QString> m_drafts;
  QNetworkAccessManager* m_network = nullptr;
  bool m_released = false;
  bool m_disposed = false;

 private:
  QVariant userValue() const { return m_user ? QVariant(*m_user) : QVariant(); }
  QVariant errorValue() const { return m_error ? QVariant(*m_error) : QVariant(); }
  QVariant storageNoticeValue() const { return m_storageNotice ? QVariant(*m_storageNotice) : QVariant(); }
  QVariant typingNameValue() const { return m_typingName ? QVariant(*m_typingName) : QVariant(); }

  QCoro::Task<> initialize();
  void replaceApi(ChatApi* api);
  // A client for the server that honours the pin held for it.
  ChatApi* makeApi(const QString& server);
  // The system trusts the server's certificate now: the pin goes, from the
  // stored session too.
  QCoro::Task<> retirePin(QString server);
  // The stored session: the server, the token and the local choices.
  QString sessionValue(const QString& server, const QString& token) const;

  QCoro::Task<> connectSocket(qint64 generation);
  static QCoro::Task<bool> openSocket(QPointer<QWebSocket> socket, QUrl url);
  void disconnected(qint64 generation, QWebSocket* ended);
  void handle(QJsonObject event);
  void onFrame(qint64 generation, QWebSocket* from, const QString& text);
  void startTypingDisplay(const QString& userId);
  void cancelTimers();
};

}  // namespace hollowmere

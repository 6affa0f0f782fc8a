/*
 * Backs each message row of the conversation view. MessageTileState holds one message record and a
 * guarded pointer to its ChatState, and computes the row's texts and flags from those two, mostly
 * through the message_format functions. Changes to the message, the chat, the chat's own state or
 * any option property all emit the single changed signal, so every binding re-reads together. Menu
 * choices go through action(). Pinning, editing and saving an attachment run as coroutines that
 * copy what they need before suspending, and they send failures to the chat's showError, because
 * the row may be recycled before they finish. AvatarState only turns a name into initials.
 */
#include "message_tile.h"

#include "platform/file_chooser.h"
#include "platform/url_opener.h"
#include "theme.h"
#include "message_format.h"
#include "texts.h"
#include "client/record_id.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QVariantMap>

namespace hollowmere {

namespace {
QString text(const QJsonObject& m, const char* key) { return m.value(QLatin1String(key)).toString(); }
// An empty string also counts as unset here, so an empty "file_id", "reply_to" or "project_name"
// means none.
bool isSet(const QJsonObject& m, const char* key) {
  const QJsonValue v = m.value(QLatin1String(key));
  return !v.isNull() && !v.isUndefined() && !(v.isString() && v.toString().isEmpty());
}
}  // namespace

MessageTileState::MessageTileState(QObject* parent) : QObject(parent) {}

void MessageTileState::setMessage(const QJsonObject& message) {
  // Skipping an equal record spares every binding of the row a re-evaluation when a list hands it
  // the same message again.
  if (message == m_message) return;
  m_message = message;
  emit changed();
}

void MessageTileState::setChat(ChatState* chat) {
  if (chat == m_chat) return;
  // The old conversation's connection is dropped before the pointer changes, so a row moved to
  // another chat stops following the old one.
  disconnect(m_chatConnection);
  m_chat = chat;
  // "Seen", the reply quote and the channel tag follow the conversation.
  if (chat) m_chatConnection = connect(chat, &ChatState::changed, this, &MessageTileState::changed);
  emit changed();
}

bool MessageTileState::mine() const {
  // Without a chat or a signed-in user, nothing counts as mine. That also hides "edit" and keeps
  // "seen" false.
  if (!m_chat || !m_chat->user()) return false;
  return idText(m_message.value(QStringLiteral("user_id"))) == idText(m_chat->user()->value(QStringLiteral("id")));
}

bool MessageTileState::projectComment() const { return isSet(m_message, "project_id") && m_openProjectEnabled; }
QString MessageTileState::authorName() const { return text(m_message, "user_name"); }
QString MessageTileState::avatarName() const {
  // A record without a "user_name" key gets "?". An empty name stays empty, and initials turns
  // that into "?" as well.
  return m_message.contains(QStringLiteral("user_name")) ? authorName() : QStringLiteral("?");
}

QString MessageTileState::timeText() const {
  const QJsonValue at = m_message.value(QStringLiteral("created_at"));
  // Only a numeric created_at yields a time. A string or a missing value shows nothing.
  return shortTime(at.isDouble() ? std::optional<qint64>(at.toInteger()) : std::nullopt);
}

bool MessageTileState::edited() const { return isSet(m_message, "edited_at"); }
bool MessageTileState::pinned() const { return m_message.value(QStringLiteral("pinned")).toInteger(0) == 1; }

// Each read searches the chat's channels linearly. No chat, or an unknown channel id, gives the
// fallback name.
QString MessageTileState::channelTag() const {
  const QString channelId = idText(m_message.value(QStringLiteral("channel_id")));
  if (m_chat)
    for (const auto& channel : m_chat->channels())
      if (idText(channel.value(QStringLiteral("id"))) == channelId) return QStringLiteral("# ") + text(channel, "name");
  return QStringLiteral("# ") + texts::channelFallback;
}

QString MessageTileState::projectLine() const {
  // Any stage other than "idea" reads as "project".
  const QString stage =
      text(m_message, "project_stage") == QLatin1String("idea") ? QStringLiteral("idea") : QStringLiteral("project");
  const QString name = isSet(m_message, "project_name") ? text(m_message, "project_name") : texts::openItem;
  return QStringLiteral("Replying to ") + stage + QStringLiteral(" · ") + name;
}

bool MessageTileState::hasReply() const { return isSet(m_message, "reply_to"); }

// The quote is looked up only among the messages the chat holds. A reply to an older message shows
// the fallback text.
QString MessageTileState::replyQuote() const {
  const QString target = idText(m_message.value(QStringLiteral("reply_to")));
  if (m_chat)
    for (const auto& held : m_chat->messages())
      if (idText(held.value(QStringLiteral("id"))) == target) return text(held, "body");
  return texts::replyToEarlier;
}

bool MessageTileState::isCall() const { return text(m_message, "kind") == QLatin1String("call"); }
QString MessageTileState::body() const { return text(m_message, "body"); }
QString MessageTileState::callTitleText() const { return callTitle(m_message); }
QString MessageTileState::callDetailText() const { return callDetail(m_message); }
// The card opens only for a call, when the view allows it, and when callHoldsRecord finds
// something to replay or read.
bool MessageTileState::callOpens() const { return isCall() && m_openCallEnabled && callHoldsRecord(m_message); }
bool MessageTileState::hasFile() const { return isSet(m_message, "file_id"); }
bool MessageTileState::picture() const { return hasFile() && isPicture(m_message); }

QString MessageTileState::thumbnailSource() const {
  // Only pictures get an image-provider source, so other files load no thumbnail.
  return picture() ? QStringLiteral("image://hollowmere/thumb/") + idText(m_message.value(QStringLiteral("file_id")))
                   : QString();
}

QString MessageTileState::fileName() const { return text(m_message, "file_name"); }
QString MessageTileState::fileSizeText() const {
  return fileSize(m_message.value(QStringLiteral("file_size")).toInteger(0));
}
QString MessageTileState::openImageLabel() const { return QStringLiteral("Open ") + fileName(); }
// mine() is checked first, so the chat is asked about "seen" only for one's own messages.
bool MessageTileState::seen() const { return mine() && m_chat && m_chat->seen(m_message); }

// Entries come in a fixed order: reply, copy, pin or unpin, then edit. Pin is always present.
// Calls can be neither replied to nor edited. Someone else's text message with replies enabled
// gives reply, copy, pin.
QVariantList MessageTileState::menuEntries() const {
  QVariantList entries;
  auto add = [&](const QString& label, const QString& value) {
    entries.append(QVariantMap{{QStringLiteral("text"), label}, {QStringLiteral("value"), value}});
  };
  if (m_replyEnabled && !isCall()) add(texts::reply, QStringLiteral("reply"));
  if (!body().isEmpty()) add(texts::copyText, QStringLiteral("copy"));
  add(pinned() ? texts::unpinMessage : texts::pinMessage, QStringLiteral("pin"));
  if (mine() && !isCall()) add(texts::editMessage, QStringLiteral("edit"));
  return entries;
}

namespace {
// Row actions outlive their row (a list recycles rows while they wait), so
// their failures go to the conversation, which a scope passes to its root.
void report(const QPointer<ChatState>& chat, const std::exception_ptr& error) {
  if (chat) chat->showError(error);
}
}  // namespace

void MessageTileState::reportFailure(const std::exception_ptr& error) { report(m_chat, error); }

void MessageTileState::action(const QString& value) {
  try {
    // Unknown values do nothing.
    if (value == QLatin1String("copy")) {
      QGuiApplication::clipboard()->setText(body());
    } else if (value == QLatin1String("pin")) {
      // The returned task is not awaited here.
      togglePin();
    } else if (value == QLatin1String("reply")) {
      emit replyRequested();
    } else if (value == QLatin1String("edit")) {
      emit editRequested();
    }
  } catch (...) {
    reportFailure(std::current_exception());
  }
}

QCoro::Task<> MessageTileState::togglePin() {
  // The chat and the message are copied before the first suspension, because the row may be reused
  // for another message, or deleted, while the pin request runs.
  QPointer<ChatState> chat = m_chat;
  if (!chat) co_return;
  const QJsonObject message = m_message;
  auto pinned = ChatState::reported(chat, chat->pin(message));
  co_await std::move(pinned);
}

void MessageTileState::openEditor(QQuickItem* overlay) {
  try {
    // A failure to create the dialog is reported to the conversation rather than thrown into QML.
    openEditDialog(qmlEngine(this), overlay, m_chat, m_message);
  } catch (...) {
    reportFailure(std::current_exception());
  }
}

void openEditDialog(QQmlEngine* engine, QQuickItem* overlay, ChatState* chat, const QJsonObject& message) {
  // Without an engine (an object not created by QML) or an overlay, nothing opens and nothing is
  // reported.
  if (!engine || !overlay) return;
  // The engine's root context, not the row's: the dialog's own bindings must
  // outlive the row that asked for it.
  QQmlComponent component(engine, QUrl(QStringLiteral("qrc:/Hollowmere/Workspace/EditMessageDialog.qml")));
  const QVariantMap properties{{QStringLiteral("parent"), QVariant::fromValue(overlay)},
                               {QStringLiteral("chat"), QVariant::fromValue(chat)},
                               {QStringLiteral("message"), message}};
  QObject* dialog = component.createWithInitialProperties(properties, engine->rootContext());
  if (!dialog) throw std::runtime_error(component.errorString().toStdString());
  // Parenting to the overlay ties the dialog's lifetime to the window, not to the row.
  dialog->setParent(overlay);
  // Closed means its fade is over; then it goes.
  QObject::connect(dialog, SIGNAL(closed()), dialog, SLOT(deleteLater()), Qt::QueuedConnection);
  // The call is made by name, so the QML dialog must provide an open() method.
  QMetaObject::invokeMethod(dialog, "open");
}

QString MessageTileState::linkedBodyText() const {
  // The colour is read once from a default HollowmereTheme and reused by every row for the life of
  // the process.
  static const QString accent = HollowmereTheme().accent.name();
  return linkedBody(body(), accent);
}

bool MessageTileState::openLink(const QString& link) { return UrlOpener::current()->open(QUrl(link)); }

void MessageTileState::submitEdit(const QString& result) {
  const QString trimmed = result.trimmed();
  // An edit that is empty or only whitespace is dropped and sends no request.
  if (trimmed.isEmpty()) return;
  patchBody(trimmed);
}

// The body is taken by value, and the chat is copied into a guarded pointer, so both survive the
// suspension even if the row goes away.
QCoro::Task<> MessageTileState::patchBody(QString body) {
  QPointer<ChatState> chat = m_chat;
  if (!chat) co_return;
  try {
    QPointer<ChatApi> api = chat->connectedApi();
    const QString path = QStringLiteral("/api/messages/") + idText(m_message.value(QStringLiteral("id")));
    const QString method = QStringLiteral("PATCH");
    const QJsonObject payload{{QStringLiteral("body"), body}};
    co_await api->request(path, method, payload);
  } catch (...) {
    // Only the chat copied at the start receives the failure, and nothing is reported if it is
    // gone by then.
    report(chat, std::current_exception());
  }
}

// The task runs on its own and is not awaited.
void MessageTileState::download() { saveAttachment(); }

QCoro::Task<> MessageTileState::saveAttachment() {
  // The download and the save dialog may outlast the row. The guard lets the file still be saved
  // while the notice is skipped if the row is gone.
  QPointer<MessageTileState> self(this);
  QPointer<ChatState> chat = m_chat;
  if (!chat) co_return;
  const QString fileId = idText(m_message.value(QStringLiteral("file_id")));
  const QString name = fileName();
  try {
    QPointer<ChatApi> api = chat->connectedApi();
    const QByteArray bytes = co_await api->fileBytes(fileId);
    const QString title = texts::saveAttachment;
    // The notice is raised only on a true result.
    const bool saved = co_await FileChooser::current()->saveFile(title, name, bytes);
    if (saved && self) emit notice(texts::fileSaved);
  } catch (...) {
    report(chat, std::current_exception());
  }
}

void MessageTileState::openProject() {
  // projectComment already requires a non-empty project_id and the view's permission, so otherwise
  // the click does nothing.
  if (projectComment()) emit openProjectRequested(idText(m_message.value(QStringLiteral("project_id"))));
}

}  // namespace hollowmere

namespace hollowmere {
// Every change of the name re-reads the initials, which come out as "?" for an empty or blank
// name.
QString AvatarState::initialsText() const { return initials(m_name); }
}  // namespace hollowmere

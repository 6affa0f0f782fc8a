/*
 * Holds the state behind one message board, either a channel or the comment thread of a project,
 * and keeps the QML view, the composer and a per-conversation ChatState scope in step.
 * componentComplete installs the image provider and calls start. start runs only once, so the
 * workspace, channel and project must already be set; it builds the scope, restores the draft,
 * subscribes to reconnects and fills the list model. Every change of the scope goes through
 * onChange. onChange syncs the model, counts messages that arrive while the reader is scrolled
 * away, requests a scroll to the end through a signal, and sends read marks through readVisible.
 * The composer methods keep the draft in the workspace and upload attachments; send then posts
 * text, attachment and reply together under one client id.
 */
#include "channel_pane.h"

#include "platform/file_chooser.h"
#include "file_image_provider.h"
#include "texts.h"
#include "client/record_id.h"
#include "message_tile.h"

#include <QBuffer>
#include <QClipboard>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QMimeData>
#include <QFile>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QTimer>
#include <QUuid>

namespace hollowmere {

namespace {
// Gives an empty string when the record has no name.
QString name(const QJsonObject& record) { return record.value(QStringLiteral("name")).toString(); }

// How many of the held messages came after the one that was newest before.
int arrivedAfter(const QList<QJsonObject>& held, const QString& previousNewest) {
  // Scans from the newest message backwards. For ids [a, b, c, d] and previousNewest b, it stops
  // at index 1 and returns 4 - 1 - 1 = 2. When the old newest is no longer held, it counts one.
  for (qsizetype i = held.size() - 1; i >= 0; --i)
    if (idText(held.at(i).value(QStringLiteral("id"))) == previousNewest) return int(held.size() - 1 - i);
  return 1;
}

// A copy that lives only as long as its upload attempt.
struct TemporaryCopy {
  QString path;
  // The copy is a local of attach's coroutine frame, so the file is deleted on every way out of
  // attach, thrown errors included.
  ~TemporaryCopy() {
    if (!path.isEmpty()) QFile::remove(path);
  }
};
}  // namespace

// The model is owned by this object through the Qt parent.
ChannelPaneState::ChannelPaneState(QObject* parent) : QObject(parent), m_model(new RecordListModel(true, this)) {
  // No lifecycle report yet counts as being in the foreground.
  const Qt::ApplicationState state = QGuiApplication::applicationState();
  // At construction an inactive application counts as in the foreground. Later,
  // applicationStateChanged counts only ApplicationActive.
  m_resumed = state == Qt::ApplicationActive || state == Qt::ApplicationInactive;
  // Without a QGuiApplication no lifecycle changes arrive, and m_resumed keeps its first value.
  if (qGuiApp)
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, &ChannelPaneState::applicationStateChanged);
}

// dispose guards itself with m_disposed, so an earlier explicit dispose makes this a no-op.
ChannelPaneState::~ChannelPaneState() { dispose(); }

void ChannelPaneState::componentComplete() {
  // A workspace set after this point is never started, because setWorkspace does not call start.
  FileImageProvider::install(qmlEngine(this), m_workspace);
  start();
}

void ChannelPaneState::setWorkspace(ChatState* workspace) {
  m_workspace = workspace;
  emit changed();
}

void ChannelPaneState::setChannel(const QJsonObject& channel) {
  // Changing the channel after start only updates titles and hints; the scope keeps the channel it
  // was built with.
  if (channel == m_channel) return;
  m_channel = channel;
  emit changed();
}

void ChannelPaneState::setProject(const QJsonObject& project) {
  m_project = project;
  emit changed();
}

void ChannelPaneState::setActive(bool active) {
  if (active == m_active) return;
  // Only the switch from inactive to active resyncs, which can also send a read mark held back
  // while inactive.
  const bool becameActive = active && !m_active;
  m_active = active;
  emit changed();
  if (becameActive && m_started) onChange();
}

void ChannelPaneState::setShown(bool shown) {
  if (shown == m_shown) return;
  m_shown = shown;
  emit changed();
  // Before start there is no scope to sync.
  if (!shown || !m_started) return;
  // Whatever arrived while the board was hidden, a reader who was at the end
  // comes back to the end; one who was reading older messages keeps them.
  if (m_following) emit keepAtEndRequested();
  onChange();
}

void ChannelPaneState::setScrollKnown(bool known) {
  if (known == m_scrollKnown) return;
  m_scrollKnown = known;
  noteScrollPosition();
  readVisible();
}

void ChannelPaneState::setDistanceFromEnd(double distance) {
  // One is added to both sides because qFuzzyCompare cannot compare values near zero.
  if (qFuzzyCompare(distance + 1, m_distanceFromEnd + 1)) return;
  // The change signal is sent only when the show-newest button flips, not on every scroll report.
  const bool wasAway = showNewest();
  m_distanceFromEnd = distance;
  // Back at the end, everything that arrived meanwhile has been passed.
  if (distance < followDistance) m_arrivedAway = 0;
  if (showNewest() != wasAway) emit changed();
  noteScrollPosition();
  readVisible();
}

void ChannelPaneState::setViewSize(QSizeF size) {
  if (size == m_viewSize) return;
  m_viewSize = size;
  // A resize moves the end, not the reader: one who was following stays at it.
  if (m_following && m_shown && m_scrollKnown) emit keepAtEndRequested();
}

void ChannelPaneState::noteScrollPosition() {
  // Decided after the current step: a size change reports its new distance
  // before or after the new size, and the reader must be judged by where
  // they were before it.
  if (m_positionCheckPending) return;
  // Several reports within one step are folded into a single check, run once the event loop turns.
  m_positionCheckPending = true;
  QPointer<ChannelPaneState> self(this);
  QTimer::singleShot(0, this, [self] {
    if (!self) return;
    self->m_positionCheckPending = false;
    // While hidden or before the scroll is known, the earlier following value stands.
    if (self->m_shown && self->m_scrollKnown) self->m_following = self->m_distanceFromEnd < followDistance;
  });
}

QString ChannelPaneState::conversationKey() const {
  // Threads get a "project:" prefix so they never share a draft key with a channel. For example,
  // project 7 gives "project:7" while its channel keeps the bare id.
  if (isProjectThread()) return QStringLiteral("project:") + idText(m_project.value(QStringLiteral("id")));
  return idText(m_channel.value(QStringLiteral("id")));
}

bool ChannelPaneState::isNotebookChannel() const {
  const QString n = name(m_channel);
  return n == QLatin1String("projects") || n == QLatin1String("ideas");
}

QString ChannelPaneState::notebookStage() const {
  // Every channel other than ideas, projects included, maps to the project stage.
  return name(m_channel) == QLatin1String("ideas") ? QStringLiteral("idea") : QStringLiteral("project");
}

void ChannelPaneState::openProject(const QJsonObject& record) {
  // Calls a method of the notebook QML item through the meta-object; nothing happens when no
  // notebook is shown.
  if (showsNotebook() && m_notebook) QMetaObject::invokeMethod(m_notebook, "openProject", Q_ARG(QJsonObject, record));
}

void ChannelPaneState::start() {
  // Without a workspace start returns and, since only componentComplete calls it, the pane stays
  // empty.
  if (m_started || !m_workspace) return;
  m_started = true;
  // The thread scope also takes the channel id alongside the project id.
  const QString channelId = idText(m_channel.value(QStringLiteral("id")));
  if (isProjectThread())
    m_chat = new ProjectThreadScope(m_workspace, channelId, idText(m_project.value(QStringLiteral("id"))));
  else m_chat = new ChannelScope(m_workspace, channelId);
  // Parenting makes the scope live and die with the pane.
  m_chat->setParent(this);
  m_composer = m_workspace->drafts().value(conversationKey());
  connect(m_chat, &ChatState::changed, this, &ChannelPaneState::onChange);
  QPointer<ChannelPaneState> self(this);
  // On every reconnect the board reloads, because messages may have been missed while offline. The
  // QPointer covers events delivered after the pane is gone.
  m_events = m_workspace->events()->subscribe([self](const QJsonObject& event) {
    if (self && event.value(QStringLiteral("type")).toString() == QLatin1String("reconnected")) self->reload();
  });
  // Messages the scope already holds are shown before the reload finishes.
  m_model->sync(m_chat->messages());
  emit changed();
  reload();
}

void ChannelPaneState::dispose() {
  if (m_disposed) return;
  m_disposed = true;
  // Dropping the handle ends the subscription. The scope itself stays allocated until the pane is
  // destroyed; m_disposed keeps later calls away from it.
  m_events.reset();
  if (m_chat) {
    disconnect(m_chat, nullptr, this, nullptr);
    m_chat->dispose();
  }
}

void ChannelPaneState::onChange() {
  if (m_disposed || !m_chat) return;
  const QList<QJsonObject> held = m_chat->messages();
  m_model->sync(held);
  emit changed();
  if (!held.isEmpty()) {
    const QString newest = idText(held.last().value(QStringLiteral("id")));
    if (newest != m_lastMessageId) {
      // An unknown scroll position counts as being at the end.
      const bool nearEnd = !m_scrollKnown || m_distanceFromEnd < followDistance;
      const bool hadOne = !m_lastMessageId.isEmpty();
      // The first message ever seen (no previous newest) is not counted as an arrival.
      if (!nearEnd && hadOne) {
        m_arrivedAway += arrivedAfter(held, m_lastMessageId);
        emit changed();
      }
      m_lastMessageId = newest;
      // On the very first load with m_startAtTop set, the list is left at its top. After that, any
      // new message seen near the end scrolls down, and only while the board is shown.
      if (nearEnd && (hadOne || !m_startAtTop) && m_shown) toBottom();
    }
  }
  readVisible();
}

void ChannelPaneState::toBottom() {
  // The list needs the new rows laid out before it can reach their end.
  QPointer<ChannelPaneState> self(this);
  // Deferred to the next turn of the loop, so QML has laid out the new rows first.
  QTimer::singleShot(0, this, [self] {
    if (self && !self->m_disposed) emit self->toBottomRequested();
  });
}

void ChannelPaneState::readVisible() {
  // Read marks go only to a shown, active, resumed, connected channel that is neither a thread nor
  // a notebook.
  if (m_disposed || !m_chat || !m_shown || isProjectThread() || isNotebookChannel() || !m_active || !m_resumed ||
      !m_chat->connected())
    return;
  const QList<QJsonObject> held = m_chat->messages();
  if (held.isEmpty()) return;
  // A reader who is further from the end than readDistance has not seen the newest message yet.
  if (m_scrollKnown && m_distanceFromEnd > readDistance) return;
  const QString newest = idText(held.last().value(QStringLiteral("id")));
  // The id remembered here sends each newest message's mark once, however many changes repeat it.
  if (newest == m_readMarkedId) return;
  m_readMarkedId = newest;
  QPointer<ChannelPaneState> self(this);
  QTimer::singleShot(0, this, [self, newest] {
    if (self) self->requestReadMark(newest);
  });
}

// Conditions are checked again because the request runs one loop turn after readVisible.
QCoro::Task<> ChannelPaneState::requestReadMark(QString messageId) {
  QPointer<ChannelPaneState> self(this);
  if (m_disposed || !m_chat) co_return;
  if (!m_active || !m_resumed || !m_shown) {
    // Clearing the id lets the next readVisible send the mark again once the board is back in
    // view.
    m_readMarkedId.clear();
    co_return;
  }
  QPointer<ChannelScope> chat = m_chat;
  // One more request is counted for each mark actually sent.
  ++m_readMarkRequests;
  try {
    co_await chat->markRead();
  } catch (...) {
    // The id is cleared only if no newer mark replaced it meanwhile, so readVisible retries this
    // one.
    if (self && !m_disposed && m_readMarkedId == messageId) m_readMarkedId.clear();
  }
}

void ChannelPaneState::edit(const QString& typed) {
  // The composer echoes what the state set; only the person's edits count.
  if (typed == m_composer || !m_workspace) return;
  // The field has no length limit of its own; the text it shows follows
  // this one back.
  const QString text = typed.left(composerLimit);
  m_composer = text;
  m_workspace->setDraft(conversationKey(), text);
  // New text means a new message, so send must draw a fresh client id. An unchanged message that
  // failed keeps its id, and retrying it reuses that id.
  m_clientId.reset();
  // Typing notices go out only in channels.
  if (!isProjectThread() && m_chat) m_chat->typing();
  emit changed();
}

bool ChannelPaneState::enterPressed(bool shift, bool autoRepeat) {
  // Shift+Enter breaks the line, except in the one-line composer of a short window.
  if (shift) return m_compact;
  // A held Enter is still swallowed, but it sends only on the first press.
  if (!autoRepeat) send();
  return true;
}

QString ChannelPaneState::newId() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

QCoro::Task<> ChannelPaneState::send() {
  QPointer<ChannelPaneState> self(this);
  // One send or upload at a time; an empty text without an attachment is ignored.
  if (m_sending || m_uploading || !m_chat) co_return;
  if (m_composer.trimmed().isEmpty() && !m_attachment) co_return;
  m_sending = true;
  emit changed();
  if (!m_clientId) m_clientId = newId();
  // These snapshots decide what is cleared afterwards. If the person typed more during the await,
  // m_composer no longer equals text and their new text is kept.
  const QString text = m_composer;
  const std::optional<QJsonObject> attachment = m_attachment;
  const std::optional<QJsonObject> replying = m_replyingTo;
  const std::optional<QString> clientId = m_clientId;
  std::optional<QString> replyId;
  if (replying) replyId = idText(replying->value(QStringLiteral("id")));
  QPointer<ChannelScope> chat = m_chat;
  try {
    co_await chat->send(text, clientId, attachment, replyId);
    if (!self || m_disposed) co_return;
    if (m_composer == text) m_composer.clear();
    if (m_attachment == attachment) m_attachment.reset();
    if (m_replyingTo == replying) m_replyingTo.reset();
    m_clientId.reset();
    toBottom();
    emit focusComposerRequested();
  } catch (...) {
    if (!self) co_return;
    // On failure the composer, attachment and client id stay as they were, so a retry sends the
    // same message again.
    if (chat) chat->showError(std::current_exception());
  }
  if (!self || m_disposed) co_return;
  // m_sending is reset after both success and failure, unless the pane is gone or disposed.
  m_sending = false;
  emit changed();
}

QCoro::Task<> ChannelPaneState::pick(bool photo) {
  QPointer<ChannelPaneState> self(this);
  if (m_uploading || !m_chat || !m_chat->connected()) co_return;
  QPointer<ChannelScope> chat = m_chat;
  // A chooser set on the pane is used in place of the current platform one.
  FileChooser* chooser = m_chooser ? m_chooser : FileChooser::current();
  std::optional<PickedFile> picked;
  try {
    const QString title = photo ? texts::sharePhoto : texts::shareFile;
    picked = co_await chooser->openFile(title, photo);
  } catch (...) {
    if (self && chat) chat->showError(std::current_exception());
    co_return;
  }
  // An empty result means the person closed the chooser.
  if (!self || !picked) co_return;
  co_await attach(std::move(*picked));
}

QCoro::Task<> ChannelPaneState::attach(PickedFile picked) {
  QPointer<ChannelPaneState> self(this);
  if (m_uploading || !m_chat) co_return;
  QPointer<ChannelScope> chat = m_chat;
  TemporaryCopy copy;
  try {
    // A size the chooser could not report is treated as too large, the same as one over
    // uploadLimit.
    if (!picked.size || *picked.size > uploadLimit) throw ApiException(texts::fileTooLarge);
    if (!m_disposed) {
      m_uploading = true;
      emit changed();
    }
    QString path;
    if (picked.path) {
      path = *picked.path;
    } else {
      // Sources with no path, such as clipboard images, are first copied to a uniquely named
      // temporary file, which TemporaryCopy removes later.
      copy.path = QDir::tempPath() + QStringLiteral("/hollowmere-") + newId();
      std::unique_ptr<QIODevice> in = picked.open();
      QFile out(copy.path);
      if (!in || !in->open(QIODevice::ReadOnly))
        throw std::runtime_error(in ? in->errorString().toStdString() : std::string("No file"));
      if (!out.open(QIODevice::WriteOnly)) throw std::runtime_error(out.errorString().toStdString());
      QByteArray chunk;
      // The copy goes in 1 << 20 byte (1 MiB) chunks; a short write aborts it with the file's
      // error.
      while (!(chunk = in->read(1 << 20)).isEmpty())
        if (out.write(chunk) != chunk.size()) throw std::runtime_error(out.errorString().toStdString());
      out.close();
      path = copy.path;
    }
    // The scope may be gone after the copy, in which case the couldNotConnect error is shown.
    QPointer<ChatApi> api = chat ? chat->api() : nullptr;
    if (!api) throw ApiException(texts::couldNotConnect);
    const QString route = QStringLiteral("/api/files");
    const QString fileName = picked.name;
    const QJsonObject stored = co_await api->upload(route, path, false, QVariantMap(), fileName);
    if (!self) co_return;
    if (!m_disposed) {
      // The server's record of the stored file becomes the attachment. The client id is reset
      // because the message content changed.
      m_attachment = stored;
      m_clientId.reset();
      emit changed();
    }
  } catch (...) {
    if (self && chat) chat->showError(std::current_exception());
  }
  if (!self || m_disposed) co_return;
  // Reached after success and after a shown error alike, so the upload flag never sticks.
  m_uploading = false;
  emit changed();
}

bool ChannelPaneState::pastePressed() {
  const QMimeData* data = QGuiApplication::clipboard()->mimeData();
  // Text on the clipboard is pasted as text, even when a picture comes with it.
  if (!data || !data->hasImage() || data->hasText() || !canAttach()) return false;
  const QImage image = qvariant_cast<QImage>(data->imageData());
  if (image.isNull()) return false;
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  // The picture is encoded as PNG in memory.
  if (!image.save(&buffer, "PNG")) return false;
  PickedFile file;
  // The name is "pasted-image-" followed by the local time as yyyyMMdd-HHmmss and ".png".
  file.name = QStringLiteral("pasted-image-") +
              QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss")) + QStringLiteral(".png");
  file.size = png.size();
  // Each call gives a fresh buffer over the captured bytes, so the device can be opened more than
  // once.
  file.open = [png] {
    auto bytes = std::make_unique<QBuffer>();
    bytes->setData(png);
    return std::unique_ptr<QIODevice>(std::move(bytes));
  };
  // The task is started and not awaited; the paste is reported as handled at once.
  attach(std::move(file));
  return true;
}

namespace {
// The first dropped address that is a file on this machine.
std::optional<QFileInfo> firstLocalFile(const QList<QUrl>& urls) {
  for (const QUrl& url : urls) {
    // Remote URLs and directories are skipped; the later files in a multi-file drop are ignored.
    if (!url.isLocalFile()) continue;
    const QFileInfo info(url.toLocalFile());
    if (info.isFile()) return info;
  }
  return std::nullopt;
}
}  // namespace

bool ChannelPaneState::acceptsDrop(const QList<QUrl>& urls) const { return canAttach() && firstLocalFile(urls); }

bool ChannelPaneState::dropFiles(const QList<QUrl>& urls) {
  const std::optional<QFileInfo> info = firstLocalFile(urls);
  if (!info || !canAttach()) return false;
  PickedFile file;
  file.name = info->fileName();
  // With a path set, attach uploads the file where it lies, without a temporary copy.
  file.path = info->absoluteFilePath();
  file.size = info->size();
  const QString path = info->absoluteFilePath();
  file.open = [path] { return std::unique_ptr<QIODevice>(new QFile(path)); };
  attach(std::move(file));
  return true;
}

QCoro::Task<> ChannelPaneState::reload() {
  QPointer<ChannelPaneState> self(this);
  // m_loading stops overlapping reloads, such as one from start and one from a reconnect.
  if (m_loading || !m_chat) co_return;
  m_loading = true;
  QPointer<ChannelScope> chat = m_chat;
  try {
    co_await chat->refresh();
    if (!self) co_return;
    if (!m_disposed) {
      m_loadError.reset();
      emit changed();
    }
  } catch (...) {
    if (!self) co_return;
    if (!m_disposed) {
      m_loadError = texts::loadFailed;
      emit changed();
    }
  }
  // Reached after both outcomes, so a failed reload does not block the next one.
  m_loading = false;
}

void ChannelPaneState::removeComposerRow() {
  // The typed text is kept; only the attachment and the reply are dropped.
  m_attachment.reset();
  m_replyingTo.reset();
  m_clientId.reset();
  emit changed();
}

void ChannelPaneState::replyTo(const QJsonObject& message) {
  m_replyingTo = message;
  emit changed();
  emit focusComposerRequested();
}

void ChannelPaneState::loadOlderNow() { loadEarlier(); }

QCoro::Task<> ChannelPaneState::loadEarlier() {
  QPointer<ChannelScope> chat = m_chat;
  if (!chat) co_return;
  auto loaded = ChatState::reported(chat.data(), chat->loadOlder());
  co_await std::move(loaded);
}

void ChannelPaneState::activateConversation() {
  if (m_chat && !m_disposed) m_chat->activate();
}

void ChannelPaneState::pressed() {
  // A press on the board that is already selected is ignored.
  if (m_selected) return;
  activateConversation();
  emit activateRequested();
}

void ChannelPaneState::composerFocusChanged(bool focused) {
  if (!focused) return;
  activateConversation();
  emit activateRequested();
}

bool ChannelPaneState::showChannelFor(const QJsonObject& message) const {
  // Only in the general channel are messages that carry another channel_id labelled with their
  // channel.
  return m_chat && !isProjectThread() && m_chat->isGeneral() &&
         idText(message.value(QStringLiteral("channel_id"))) != m_chat->channelId();
}

void ChannelPaneState::applicationStateChanged(Qt::ApplicationState state) {
  // Only ApplicationActive counts here, unlike at construction.
  const bool resumed = state == Qt::ApplicationActive;
  const bool becameResumed = resumed && !m_resumed;
  m_resumed = resumed;
  if (becameResumed) onChange();
}

QString ChannelPaneState::title() const {
  if (isProjectThread()) return QStringLiteral("Comments · ") + name(m_project);
  const QString n = name(m_channel);
  // Capitalises the first letter, so "general" becomes "General"; an empty name stays empty.
  return n.isEmpty() ? n : n.left(1).toUpper() + n.mid(1);
}

QString ChannelPaneState::subtitle() const {
  const QString n = name(m_channel);
  // The general subtitle applies only outside threads, while projects and ideas keep their own in
  // both.
  if (!isProjectThread() && n == QLatin1String("general")) return texts::generalSubtitle;
  if (n == QLatin1String("projects")) return texts::projectsSubtitle;
  if (n == QLatin1String("ideas")) return texts::ideasSubtitle;
  return m_channel.value(QStringLiteral("description")).toString();
}

QString ChannelPaneState::hint() const {
  if (isProjectThread()) return QStringLiteral("Comment on ") + name(m_project) + QStringLiteral("…");
  const QString n = name(m_channel);
  if (n == QLatin1String("projects")) return texts::projectsHint;
  if (n == QLatin1String("ideas")) return texts::ideasHint;
  return QStringLiteral("Message #") + n;
}

QString ChannelPaneState::typingLine() const {
  // Empty when nobody is typing.
  if (!m_chat || !m_chat->typingName()) return {};
  return *m_chat->typingName() + texts::isTyping;
}

QString ChannelPaneState::composerRowText() const {
  // What the composer row shows, in order of precedence: an upload in progress, then the
  // attachment name, then the reply.
  if (m_uploading) return texts::uploadingAttachment;
  if (m_attachment) return m_attachment->value(QStringLiteral("name")).toString();
  if (m_replyingTo)
    return QStringLiteral("Replying to ") + m_replyingTo->value(QStringLiteral("user_name")).toString() +
           QStringLiteral(": ") + m_replyingTo->value(QStringLiteral("body")).toString();
  return {};
}

bool ChannelPaneState::showNewest() const {
  // The show-newest button is hidden in notebooks and while the scroll position is unknown.
  return m_scrollKnown && m_distanceFromEnd >= followDistance && !showsNotebook();
}

void ChannelPaneState::toNewest() {
  m_arrivedAway = 0;
  emit changed();
  toBottom();
}

bool ChannelPaneState::escapePressed() {
  // False lets Escape go on to other handlers when there is nothing to remove.
  if (!canRemove()) return false;
  removeComposerRow();
  return true;
}

std::optional<QJsonObject> ChannelPaneState::lastOwnMessage() const {
  if (!m_chat || !m_workspace || !m_workspace->user()) return std::nullopt;
  const QString me = idText(m_workspace->user()->value(QStringLiteral("id")));
  const QList<QJsonObject> held = m_chat->messages();
  // Searches from newest to oldest for the signed-in user's message, skipping call records.
  for (auto it = held.crbegin(); it != held.crend(); ++it)
    if (idText(it->value(QStringLiteral("user_id"))) == me &&
        it->value(QStringLiteral("kind")).toString() != QLatin1String("call"))
      return *it;
  return std::nullopt;
}

bool ChannelPaneState::upPressed(QQuickItem* overlay) {
  // Up opens editing only when the composer is empty; otherwise the key moves the cursor.
  if (!m_composer.isEmpty()) return false;
  const std::optional<QJsonObject> message = lastOwnMessage();
  if (!message) return false;
  try {
    openEditDialog(qmlEngine(this), overlay, m_chat, *message);
  } catch (...) {
    if (m_chat) m_chat->showError(std::current_exception());
  }
  // True even when the dialog failed, since the error has already been shown.
  return true;
}

QString ChannelPaneState::welcomeTitle() const {
  if (isProjectThread()) return texts::noComments;
  // Once started, the scope's channel record is preferred to the one QML passed in.
  return QStringLiteral("The start of #") + (m_chat ? name(m_chat->channel()) : name(m_channel));
}

QString ChannelPaneState::welcomeText() const {
  return isProjectThread() ? texts::threadWelcomeText : texts::welcomeText;
}

}  // namespace hollowmere

/*
 * Backs the QML workspace screen: its properties are read by the view, which refreshes through
 * notify(), and its methods are called from it. It follows a ChatState and a CallService set from
 * outside, turning their changed signals into notify. It also watches the screen item's window for
 * the Ctrl+K or Meta+K search shortcut. A static views table drives the tabs, and entering files,
 * calls or pinned starts loadLibrary, whose generation counter drops answers that arrive after a
 * newer request. Asynchronous actions are QCoro coroutines that hold QPointers and check
 * m_disposed after awaiting, since this object can be destroyed meanwhile.
 */
#include "workspace_screen.h"

#include "texts.h"
#include "message_format.h"

#include "calls/call_window_hook.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QQuickWindow>
#include <QTimer>

namespace hollowmere {

namespace {
// The key of the first view. It is the view that select and addChannel switch to, and
// messagesUnread stays empty while it is shown.
const QString conversationKey = QStringLiteral("conversation");
constexpr int noticeMs = 4000;
}  // namespace

// m_libraryRows and the timer are children of this object. The hook connections use this as
// context, so they end when this object is destroyed. The ChatState argument is ignored, and
// offsets are passed to QML as double.
WorkspaceScreenState::WorkspaceScreenState(QObject* parent)
    : QObject(parent), m_libraryRows(new RecordListModel(false, this)), m_noticeTimer(new QTimer(this)) {
  m_noticeTimer->setSingleShot(true);
  m_noticeTimer->setInterval(noticeMs);
  connect(m_noticeTimer, &QTimer::timeout, this, [this] {
    m_notice.clear();
    notify();
  });
  // A project's cited passage of a recorded call opens here.
  connect(CallWindowHook::instance(), &CallWindowHook::replayRequested, this,
          [this](ChatState*, const QString& callId, qint64 offsetMs) {
            if (!m_disposed) emit replayRequested(callId, double(offsetMs));
          });
  connect(CallWindowHook::instance(), &CallWindowHook::transcriptRequested, this,
          [this](ChatState*, const QString& callId, qint64 citedMs) {
            if (!m_disposed) emit transcriptRequested(callId, double(citedMs));
          });
}

WorkspaceScreenState::~WorkspaceScreenState() {
  m_disposed = true;
  // Removes the filter installed by watchWindow from the window this object last watched.
  if (m_window) m_window->removeEventFilter(this);
}

const QList<ScreenView>& WorkspaceScreenState::views() {
  // Built once, on first use. Its order is the tab order, and viewFor falls back to its first
  // entry, the conversation.
  static const QList<ScreenView> table{
      {conversationKey, texts::messagesTab, QStringLiteral("bubble"), {}, {}, {}, {}},
      {QStringLiteral("projects"),
       texts::projectsTitle,
       QStringLiteral("briefcase"),
       texts::projectsTitle,
       texts::projectsHeading,
       {},
       {}},
      {QStringLiteral("files"), texts::filesTitle, QStringLiteral("folder"), texts::filesTitle, texts::filesHeading,
       texts::filesEmpty, QStringLiteral("folderOpen")},
      {QStringLiteral("calls"), texts::callsTitle, QStringLiteral("phone"), texts::callsTitle, texts::callsHeading,
       texts::callsEmpty, QStringLiteral("phone")},
      {QStringLiteral("pinned"), texts::pinnedTitle, QStringLiteral("pin"), texts::pinnedTitle, texts::pinnedHeading,
       texts::pinnedEmpty, QStringLiteral("pin")},
  };
  return table;
}

const ScreenView& WorkspaceScreenState::viewFor(const QString& key) {
  for (const auto& view : views())
    if (view.key == key) return view;
  // An unknown key, such as "settings", yields the conversation view.
  return views().first();
}

bool WorkspaceScreenState::isLibrary(const QString& key) {
  // projects is in the table but is not a library, so changing to it loads nothing.
  return key == QLatin1String("files") || key == QLatin1String("calls") || key == QLatin1String("pinned");
}

QString WorkspaceScreenState::rightLabelFor(double windowWidth, bool testMode) {
  // A width of 1000 or less shows no label; 1001 shows the testing or private label.
  if (windowWidth <= 1000) return {};
  return testMode ? texts::localTesting : texts::privateTwoPeople;
}

QVariantList WorkspaceScreenState::menuFor(bool hasPartner) {
  const auto entry = [](const QString& text, const char* value) {
    return QVariantMap{{QStringLiteral("text"), text}, {QStringLiteral("value"), QLatin1String(value)}};
  };
  QVariantList out{entry(texts::workspaceSettings, "settings"), entry(texts::createChannel, "channel")};
  // menuChosen treats any value other than settings or channel as invite.
  if (!hasPartner) out.append(entry(texts::invitePartner, "invite"));
  return out;
}

bool WorkspaceScreenState::callEnabledFor(bool connected, bool soloPreview, bool hasCall, bool busy) {
  return connected && !soloPreview && !hasCall && !busy;
}

QString WorkspaceScreenState::channelNameFrom(const QString& typed) {
  // For example, "  My Team " trims to "My Team", lowers to "my team", and becomes "my-team". Only
  // spaces are replaced, so a tab inside the name stays.
  QString name = typed.trimmed().toLower();
  name.replace(QLatin1Char(' '), QLatin1Char('-'));
  return name;
}

QString WorkspaceScreenState::invitationText(const QString& server, const QString& code) {
  return QStringList{texts::invitationJoin, texts::invitationServer + server, texts::invitationCode + code,
                     texts::invitationChoose}
      .join(QLatin1Char('\n'));
}

bool WorkspaceScreenState::isSearchShortcut(int key, Qt::KeyboardModifiers modifiers) {
  // The keypad flag is masked out. Any other extra modifier, such as Shift in Ctrl+Shift+K, stops
  // a match.
  const Qt::KeyboardModifiers held = modifiers & ~Qt::KeypadModifier;
  return key == Qt::Key_K && (held == Qt::ControlModifier || held == Qt::MetaModifier);
}

void WorkspaceScreenState::setChat(ChatState* chat) {
  if (chat == m_chat) return;
  // Drops the old chat's connection first, so changes from a replaced chat no longer notify.
  disconnect(m_chatConnection);
  m_chat = chat;
  if (chat) m_chatConnection = connect(chat, &ChatState::changed, this, &WorkspaceScreenState::notify);
  notify();
}

void WorkspaceScreenState::setCalls(CallService* calls) {
  if (calls == m_calls) return;
  disconnect(m_callsConnection);
  m_calls = calls;
  // A change in the calls also re-runs laidOut, so a call that starts ringing while a keyboard is
  // open clears the focus.
  if (calls)
    m_callsConnection = connect(calls, &CallService::changed, this, [this] {
      laidOut();
      notify();
    });
  notify();
}

void WorkspaceScreenState::setScreen(QQuickItem* screen) {
  if (screen == m_screen) return;
  // Drops every connection from the old screen to this object, its windowChanged included.
  if (m_screen) disconnect(m_screen, nullptr, this, nullptr);
  m_screen = screen;
  if (screen) {
    connect(screen, &QQuickItem::windowChanged, this, &WorkspaceScreenState::watchWindow);
    watchWindow(screen->window());
  } else {
    watchWindow(nullptr);
  }
}

void WorkspaceScreenState::watchWindow(QQuickWindow* window) {
  if (m_window == window) return;
  if (m_window) m_window->removeEventFilter(this);
  m_window = window;
  // On the window rather than on the screen's items: a composer that has the
  // focus would otherwise take Ctrl+K for itself.
  if (window) window->installEventFilter(this);
}

bool WorkspaceScreenState::eventFilter(QObject* watched, QEvent* event) {
  if (watched == m_window && event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    if (isSearchShortcut(key->key(), key->modifiers()) && focusWithinScreen()) {
      search();
      // The key press is consumed only when it is the shortcut and the focus is inside the screen;
      // anything else goes on to the window.
      return true;
    }
  }
  return QObject::eventFilter(watched, event);
}

// An open dialog holds the focus outside the screen: the keys are its own then.
bool WorkspaceScreenState::focusWithinScreen() const {
  if (!m_screen || !m_window) return false;
  QQuickItem* focus = m_window->activeFocusItem();
  // No focus item, or focus on an ancestor of the screen such as the window's content root, also
  // counts as inside.
  return !focus || focus == m_screen || m_screen->isAncestorOf(focus) || focus->isAncestorOf(m_screen);
}

// Every size the view reports: store it and, for those the layout flags
// depend on, look at the layout again.
void WorkspaceScreenState::setSize(double& field, double value, bool layoutDepends) {
  // The exact comparison keeps repeated reports of the same size from notifying again.
  if (value == field) return;
  field = value;
  if (layoutDepends) laidOut();
  notify();
}

void WorkspaceScreenState::setAvailableWidth(double width) { setSize(m_availableWidth, width, true); }
void WorkspaceScreenState::setAvailableHeight(double height) { setSize(m_availableHeight, height, true); }
void WorkspaceScreenState::setKeyboardInset(double inset) { setSize(m_keyboardInset, inset, true); }
// Only rightLabel reads the window width, so no layout check is needed.
void WorkspaceScreenState::setWindowWidth(double width) { setSize(m_windowWidth, width, false); }

// A call ringing in while an on-screen keyboard covers the window: the
// keyboard goes once this frame is done, so the call banner has room.
void WorkspaceScreenState::laidOut() {
  // m_focusClearQueued allows at most one queued clear. singleShot(0) runs it after the current
  // event is handled, and the flag is reset before the emit so a later change can queue another.
  if (!m_calls || !m_calls->incoming() || m_keyboardInset <= 0 || m_focusClearQueued) return;
  m_focusClearQueued = true;
  QPointer<WorkspaceScreenState> self(this);
  QTimer::singleShot(0, this, [self] {
    if (!self || self->m_disposed) return;
    self->m_focusClearQueued = false;
    emit self->clearFocus();
  });
}

QVariantList WorkspaceScreenState::tabs() const {
  QVariantList out;
  for (const auto& view : views())
    out.append(QVariantMap{
        {QStringLiteral("key"), view.key}, {QStringLiteral("label"), view.label}, {QStringLiteral("icon"), view.icon}});
  return out;
}

QString WorkspaceScreenState::rightLabel() const { return rightLabelFor(m_windowWidth, m_chat && m_chat->testMode()); }

bool WorkspaceScreenState::callEnabled() const {
  if (!m_calls) return false;
  return callEnabledFor(connected(), m_calls->soloPreview(), m_calls->call().has_value(), m_calls->busy());
}

bool WorkspaceScreenState::callBannerShown() const {
  return m_calls && (m_calls->soloPreview() || m_calls->call().has_value());
}

QString WorkspaceScreenState::partnerName() const {
  const auto partner = m_chat ? m_chat->partner() : std::nullopt;
  return partner ? partner->value(QStringLiteral("name")).toString() : QString();
}

bool WorkspaceScreenState::partnerOnline() const {
  const auto partner = m_chat ? m_chat->partner() : std::nullopt;
  // Only a JSON boolean true counts; 1 or "true" do not.
  return partner && partner->value(QStringLiteral("online")) == QJsonValue(true);
}

QString WorkspaceScreenState::libraryStatus() const { return ListOutcome::statusOf(m_library); }

QString WorkspaceScreenState::userName() const {
  return m_chat && m_chat->user() ? m_chat->user()->value(QStringLiteral("name")).toString() : QString();
}

QString WorkspaceScreenState::userEmail() const {
  return m_chat && m_chat->user() ? m_chat->user()->value(QStringLiteral("email")).toString() : QString();
}

QString WorkspaceScreenState::serverAddress() const {
  return m_chat && m_chat->api() ? m_chat->api()->server() : QString();
}

void WorkspaceScreenState::changeView(const QString& key) {
  // Focus is cleared before the switch, so no field in the old view keeps it.
  emit clearFocus();
  const bool listShown = isLibrary(m_view);
  m_view = key;
  if (isLibrary(key)) {
    // A list that comes into view starts from its progress indicator; one
    // that stays keeps what it shows until the new answer is in.
    if (!listShown) {
      m_library.reset();
      m_libraryRows->sync({});
    }
    // Not awaited: the load runs on its own and updates the rows when its answer arrives.
    loadLibrary(key);
  }
  notify();
}

void WorkspaceScreenState::refreshLibrary() {
  if (!isLibrary(m_view)) return;
  loadLibrary(m_view);
  notify();
}

QCoro::Task<> WorkspaceScreenState::loadLibrary(QString filter) {
  QPointer<WorkspaceScreenState> self(this);
  // Each load takes a fresh number before awaiting. For example, files gets 5 and calls then gets
  // 6; when the files answer arrives it sees 5 != 6 and is dropped.
  const qint64 generation = ++m_libraryGeneration;
  QPointer<ChatState> chat = m_chat;
  if (!chat) co_return;
  QCoro::Task<QList<QJsonObject>> request = chat->library(filter);
  const ListOutcome outcome = co_await ListOutcome::of(std::move(request));
  if (!self || m_disposed || generation != m_libraryGeneration) co_return;
  m_library = outcome;
  m_libraryRows->sync(outcome.rows);
  notify();
}

QCoro::Task<> WorkspaceScreenState::select(QString channelId) {
  QPointer<WorkspaceScreenState> self(this);
  // The view changes and the board focuses the channel before selection is awaited, even when
  // there is no chat.
  changeView(conversationKey);
  if (m_board) m_board->focusChannel(channelId);
  QPointer<ChatState> chat = m_chat;
  if (!chat) co_return;
  auto selected = ChatState::reported(chat, chat->selectChannel(channelId));
  co_await std::move(selected);
}

void WorkspaceScreenState::transcript(const QJsonObject& record) {
  const QString callId = record.value(QStringLiteral("call_id")).toString();
  if (m_disposed || callId.isEmpty()) return;
  // A search hit in what was said carries the moment it was said.
  const QJsonValue spoken = record.value(QStringLiteral("match_start_ms"));
  if (record.value(QStringLiteral("media_type")).toString() == QLatin1String("video"))
    emit replayRequested(callId, spoken.isDouble() ? spoken.toDouble() : 0);
  else emit transcriptRequested(callId, spoken.isDouble() ? spoken.toDouble() : -1);
}

void WorkspaceScreenState::menuChosen(const QString& value) {
  if (value == QLatin1String("settings")) settings();
  else if (value == QLatin1String("channel")) newChannel();
  else inviteNow();
}

void WorkspaceScreenState::createChannel(const QString& name, const QString& purpose) {
  addChannel(channelNameFrom(name), purpose.trimmed());
}

// The server judges the name; an empty one is sent too.
QCoro::Task<> WorkspaceScreenState::addChannel(QString name, QString description) {
  QPointer<WorkspaceScreenState> self(this);
  QPointer<ChatState> chat = m_chat;
  if (!chat) co_return;
  auto added = ChatState::reported(chat, chat->addChannel(name, description));
  // When the addition fails, the view stays as it was.
  if (!co_await std::move(added)) co_return;
  if (!self || m_disposed) co_return;
  changeView(conversationKey);
  // The new channel is now the current conversation; the board shows it too,
  // so its tabs, its selected pane and the workspace agree.
  if (m_board && chat) m_board->focusChannel(chat->channelId());
}

QCoro::Task<> WorkspaceScreenState::invite() {
  QPointer<WorkspaceScreenState> self(this);
  QPointer<ChatState> chat = m_chat;
  if (!chat) co_return;
  QJsonObject record;
  try {
    record = co_await chat->invite();
  } catch (...) {
    if (chat) chat->showError(std::current_exception());
    co_return;
  }
  if (!self || m_disposed) co_return;
  // The server and code are stored and notified before invitationRequested, so the dialog reads
  // filled values. A missing code gives an empty string.
  m_invitationServer = serverAddress();
  m_invitationCode = record.value(QStringLiteral("code")).toString();
  notify();
  emit invitationRequested();
}

void WorkspaceScreenState::copyInvitation() {
  // Uses the values from the last invite; before any invite both are empty.
  QGuiApplication::clipboard()->setText(invitationText(m_invitationServer, m_invitationCode));
  showNotice(texts::invitationCopied);
}

QCoro::Task<> WorkspaceScreenState::signOut() {
  QPointer<CallService> calls = m_calls;
  QPointer<ChatState> chat = m_chat;
  // Keeps no pointer to this object, since nothing here touches it after an await. The hang-up
  // runs only for a live preview or call.
  if (calls && (calls->soloPreview() || calls->call())) {
    try {
      co_await calls->hangUp();
    } catch (...) {
      // Signing out goes on: the call ends with the session anyway.
    }
  }
  if (!chat) co_return;
  // The root view shows the sign-in screen once the user is gone; this
  // screen may be gone by the time the sign-out returns.
  co_await chat->logout();
}

void WorkspaceScreenState::showNotice(const QString& text) {
  m_notice = text;
  // Restarting the timer gives a new notice its full 4000 ms, even when an earlier one was still
  // shown.
  m_noticeTimer->start();
  notify();
}

void WorkspaceScreenState::setMessageNotifications(bool on) {
  if (QPointer<ChatState> chat = m_chat) ChatState::reported(chat, chat->setMessageNotifications(on));
}

QString WorkspaceScreenState::messagesUnread() const {
  // No badge is shown while the conversation is shown or when there is no chat.
  if (!m_chat || m_view == conversationKey) return {};
  // The channel named "general" counts a partner's message in every channel.
  const QList<QJsonObject> channels = m_chat->channels();
  qint64 total = 0;
  for (const QJsonObject& channel : channels) {
    if (channel.value(QStringLiteral("name")).toString() == QLatin1String("general"))
      return unreadBadge(unreadOf(channel));
    total += unreadOf(channel);
  }
  return unreadBadge(total);
}

}  // namespace hollowmere

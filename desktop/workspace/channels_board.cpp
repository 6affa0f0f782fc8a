/*
 * Drives the row of conversation panes on the channels board: it orders the chat's channels,
 * derives pane widths and a scroll index from the board width, and decides which pane is selected
 * and which is active. Changes of the chat, width and visibility run through layout, and scroll
 * and pane notifications through rebuild; both end in applyPanes, which pushes selection,
 * compactness and activity into each registered pane, and then changed is emitted. Deferred steps
 * (realigning the row, sliding to a pane, activating its conversation) run on zero-delay timers
 * guarded by a QPointer, so they see the layout the view has just made. A pane is driven only
 * after registerPane.
 */
#include "channels_board.h"

#include "message_format.h"

#include "channel_pane.h"
#include "texts.h"
#include "client/record_id.h"

#include <QSet>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace hollowmere {

namespace {
// Used both as the padding at each end of the row and as the space between panes.
constexpr double gap = 12;
}  // namespace

ChannelsBoardState::ChannelsBoardState(QObject* parent) : QObject(parent), m_model(new RecordListModel(false, this)) {}

ChannelsBoardState::~ChannelsBoardState() { m_disposed = true; }

// Per word, only the first channel matching by name or id is pulled forward; the taken set keeps a
// channel matched twice, or a repeated id, from appearing again.
QList<QJsonObject> ChannelsBoardState::orderedChannels(const QList<QJsonObject>& channels) {
  QList<QJsonObject> out;
  QSet<QString> taken;
  for (const char* word : {"general", "projects", "ideas"}) {
    const QString w = QLatin1String(word);
    for (const auto& channel : channels) {
      if (channel.value(QStringLiteral("name")).toString() == w || idText(channel.value(QStringLiteral("id"))) == w) {
        if (!taken.contains(idText(channel.value(QStringLiteral("id"))))) {
          out.append(channel);
          taken.insert(idText(channel.value(QStringLiteral("id"))));
        }
        break;
      }
    }
  }
  for (const auto& channel : channels) {
    const QString id = idText(channel.value(QStringLiteral("id")));
    if (!taken.contains(id)) {
      out.append(channel);
      taken.insert(id);
    }
  }
  return out;
}

// For example, width 1100 with 3 channels gives b 1076 against the 1044 needed, so all fit: panes
// of 350.67, stride 362.67 and rowWidth 1100. At width 700, b 676 fails, so panes are 420, stride
// 432 and rowWidth 1308, wider than the board.
BoardLayout ChannelsBoardState::layoutFor(double width, int n) {
  BoardLayout out;
  if (n <= 0) return out;
  const double b = width - 2 * gap;
  out.fitsAll = b >= 340.0 * n + gap * (n - 1);
  out.paneWidth = out.fitsAll ? (b - gap * (n - 1)) / n : std::clamp(b, 280.0, 420.0);
  out.stride = out.paneWidth + gap;
  out.rowWidth = out.paneWidth * n + gap * (n - 1) + 2 * gap;
  return out;
}

// With stride 432, offset 540 gives 1.25 and index 1, offset 648 gives 1.5 and index 2; the result
// stays within 0 to n-1, and 0 when n is 0 or stride is 0.
int ChannelsBoardState::scrollIndexFor(double offset, double stride, int n) {
  if (stride <= 0) return 0;
  const int m = std::clamp(n - 1, 0, 1000);
  // std::round takes halves away from zero.
  const double i = std::round(offset / stride);
  return int(std::clamp(i, 0.0, double(m)));
}

// Only a narrow board with exactly three tabs fixes their widths: width 600 gives 184 each.
double ChannelsBoardState::tabWidthFor(double width, int n) { return width < 780 && n == 3 ? (width - 48) / 3 : 0; }

void ChannelsBoardState::setChat(ChatState* chat) {
  if (chat == m_chat) return;
  // Drops the connection to the previous chat so its changes no longer trigger layout.
  disconnect(m_chatConnection);
  m_chat = chat;
  if (chat) {
    m_activeId = chat->channelId();
    m_chatConnection = connect(chat, &ChatState::changed, this, &ChannelsBoardState::layout);
  }
  layout();
}

void ChannelsBoardState::setVisible(bool visible) {
  if (visible == m_visible) return;
  // Shown again: the next layout realigns the row.
  if (visible) m_lastWidth.reset();
  m_visible = visible;
  layout();
}

void ChannelsBoardState::setCompact(bool compact) {
  if (compact == m_compact) return;
  m_compact = compact;
  rebuild();
}

void ChannelsBoardState::setWidth(double width) {
  if (width == m_width) return;
  m_width = width;
  layout();
}

void ChannelsBoardState::setScrollOffset(double offset) {
  m_scrollOffset = offset;
  // While every pane fits, the index is not tracked; otherwise panes are re-applied only when the
  // rounded index moves, not on every offset change.
  if (m_fitsAll || m_stride <= 0) return;
  const int i = scrollIndexFor(offset, m_stride, count());
  if (i != m_scrollIndex) {
    m_scrollIndex = i;
    rebuild();
  }
}

QList<QJsonObject> ChannelsBoardState::channels() const {
  return m_chat ? orderedChannels(m_chat->channels()) : QList<QJsonObject>();
}

int ChannelsBoardState::indexOf(const QString& channelId) const {
  const QList<QJsonObject> list = channels();
  for (int i = 0; i < list.size(); ++i)
    if (idText(list[i].value(QStringLiteral("id"))) == channelId) return i;
  return -1;
}

bool ChannelsBoardState::paneActive(int index) const {
  // A hidden board has no active pane; a scrolling row has one only when it is not moving and the
  // pane is the one at the scroll index.
  return m_visible && (m_fitsAll || (!m_scrolling && !m_sliding && index == m_scrollIndex));
}

void ChannelsBoardState::layout() {
  if (m_disposed) return;
  const QList<QJsonObject> list = channels();
  m_model->sync(list);
  const int n = int(list.size());
  if (n > 0 && m_width > 0) {
    const BoardLayout l = layoutFor(m_width, n);
    m_fitsAll = l.fitsAll;
    m_paneWidth = l.paneWidth;
    m_stride = l.stride;
    // Realigns only when the width differs from the last realigned one, so repeated layouts from
    // chat changes do not move the row.
    if (!m_lastWidth || *m_lastWidth != m_width) {
      m_lastWidth = m_width;
      QPointer<ChannelsBoardState> self(this);
      QTimer::singleShot(0, this, [self] {
        // The check runs once the view has applied the new width; without a known scroll position
        // nothing is moved.
        if (!self || self->m_disposed || !self->m_visible || !self->m_scrollKnown) return;
        if (self->m_fitsAll) emit self->jumpTo(0);
        else self->focusChannel(self->m_activeId);
      });
    }
  }
  rebuild();
}

void ChannelsBoardState::rebuild() {
  applyPanes();
  emit changed();
}

// The board decides for every live pane whether it is selected and active.
void ChannelsBoardState::applyPanes() {
  const QList<QJsonObject> list = channels();
  for (int i = 0; i < list.size(); ++i) {
    const QString id = idText(list[i].value(QStringLiteral("id")));
    // Panes whose channel left the list are not touched, and a destroyed pane reads as null here.
    if (ChannelPaneState* pane = m_panes.value(id)) {
      pane->setProperty("selected", id == m_activeId);
      pane->setProperty("compact", m_compact);
      pane->setActive(paneActive(i));
    }
  }
}

void ChannelsBoardState::registerPane(const QString& channelId, ChannelPaneState* pane) {
  // A second registration for the same channel replaces the first.
  m_panes.insert(channelId, pane);
  applyPanes();
}

void ChannelsBoardState::paneActivated(const QString& channelId) {
  m_activeId = channelId;
  rebuild();
}

void ChannelsBoardState::focusChannel(const QString& channelId) {
  emit clearFocus();
  m_activeId = channelId;
  rebuild();
  activateAfterLayout(channelId);
  const int index = indexOf(channelId);
  if (index >= 0 && !m_fitsAll) {
    QPointer<ChannelsBoardState> self(this);
    // For example, index 2 with stride 432 targets 864; with a maxOffset of 608 the row animates
    // to 608 instead.
    const double target = index * m_stride;
    QTimer::singleShot(0, this, [self, target] {
      if (!self || !self->m_scrollKnown) return;
      // No pane is active until slideEnded clears this, so panes passed on the way are not read.
      self->m_sliding = true;
      self->rebuild();
      emit self->animateTo(std::clamp(target, 0.0, std::max(0.0, self->m_maxOffset)));
    });
  }
}

void ChannelsBoardState::activateAfterLayout(const QString& channelId) {
  QPointer<ChannelsBoardState> self(this);
  QTimer::singleShot(0, this, [self, channelId] {
    // Skipped when another channel was chosen before the timer fired.
    if (!self || self->m_disposed || !self->m_visible || self->m_activeId != channelId) return;
    if (ChannelPaneState* pane = self->m_panes.value(channelId)) pane->activateConversation();
  });
}

void ChannelsBoardState::slideEnded() {
  if (!m_sliding) return;
  m_sliding = false;
  // The row may end short of the chosen pane at its far end; the chosen pane
  // is the one read either way.
  const int selected = indexOf(m_activeId);
  if (selected >= 0 && !m_fitsAll) m_scrollIndex = selected;
  rebuild();
}

void ChannelsBoardState::scrollStarted() {
  if (m_fitsAll) return;
  emit clearFocus();
  m_scrolling = true;
  rebuild();
}

void ChannelsBoardState::scrollEnded() {
  if (m_fitsAll) return;
  m_scrolling = false;
  m_sliding = false;
  const QList<QJsonObject> list = channels();
  if (list.isEmpty()) {
    rebuild();
    return;
  }
  // The list may have shrunk while the index pointed past its end.
  int index = std::min(m_scrollIndex, int(list.size()) - 1);
  // At the far end of the row the last panes are all in full view, though the
  // rounded offset points before them: a selection among them stays.
  const int selected = indexOf(m_activeId);
  if (m_maxOffset > 0 && m_scrollOffset >= m_maxOffset - 0.5 && selected > index) index = selected;
  m_scrollIndex = index;
  // The pane the scroll stopped at becomes the selected one.
  m_activeId = idText(list[index].value(QStringLiteral("id")));
  rebuild();
  activateAfterLayout(m_activeId);
}

QCoro::Task<> ChannelsBoardState::openProject(QString projectId) {
  QPointer<ChannelsBoardState> self(this);
  QPointer<ChatState> chat = m_chat;
  if (!chat) co_return;
  try {
    QPointer<ChatApi> api = chat->connectedApi();
    const QString path = QStringLiteral("/api/projects/") + projectId;
    const QJsonValue reply = co_await api->request(path);
    // The board or the chat may have gone during the request.
    if (!self || m_disposed || !chat) co_return;
    const QJsonObject project = reply.toObject();
    // A project at stage "idea" opens in "ideas", any other stage in "projects"; a workspace
    // without that channel reports an error instead.
    const QString target = project.value(QStringLiteral("stage")).toString() == QLatin1String("idea")
                               ? QStringLiteral("ideas")
                               : QStringLiteral("projects");
    QString channelId;
    for (const auto& channel : chat->channels())
      if (channel.value(QStringLiteral("name")).toString() == target) {
        channelId = idText(channel.value(QStringLiteral("id")));
        break;
      }
    if (channelId.isEmpty()) throw ApiException(texts::conversationUnavailable);
    focusChannel(channelId);
    if (ChannelPaneState* pane = m_panes.value(channelId)) pane->openProject(project);
  } catch (...) {
    // Request failures and the missing-channel case both end here, shown by the chat.
    if (chat) chat->showError(std::current_exception());
  }
}

QString ChannelsBoardState::unreadText(const QJsonObject& channel) const { return unreadBadge(unreadOf(channel)); }

}  // namespace hollowmere

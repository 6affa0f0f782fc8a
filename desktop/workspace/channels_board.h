#pragma once

#include "client/chat_state.h"
#include "channel_pane.h"
#include "record_list_model.h"

#include <QCoroTask>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

namespace hollowmere {

// The arithmetic of the row of panes for a board width and channel count.
struct BoardLayout {
  bool fitsAll = true;
  double paneWidth = 0;
  double stride = 0;
  double rowWidth = 0;  // the panes, their gaps and the padding of 12 on both sides
};

// The state part of the channels board: the ordered channels, the layout
// arithmetic, the selected and the active panes, and scroll tracking.
class ChannelsBoardState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(hollowmere::ChatState* chat READ chat WRITE setChat NOTIFY changed)
  Q_PROPERTY(bool visible READ isVisible WRITE setVisible NOTIFY changed)
  Q_PROPERTY(bool compact READ compact WRITE setCompact NOTIFY changed)
  Q_PROPERTY(double width READ width WRITE setWidth NOTIFY changed)
  Q_PROPERTY(bool scrollKnown MEMBER m_scrollKnown NOTIFY changed)
  Q_PROPERTY(double maxOffset MEMBER m_maxOffset NOTIFY changed)
  Q_PROPERTY(double scrollOffset READ scrollOffset WRITE setScrollOffset NOTIFY changed)

  Q_PROPERTY(hollowmere::RecordListModel* channels READ channelModel CONSTANT)
  Q_PROPERTY(int count READ count NOTIFY changed)
  Q_PROPERTY(QString activeId READ activeId NOTIFY changed)
  Q_PROPERTY(int scrollIndex READ scrollIndex NOTIFY changed)
  Q_PROPERTY(double stride READ stride NOTIFY changed)
  Q_PROPERTY(double paneWidth READ paneWidth NOTIFY changed)
  Q_PROPERTY(bool fitsAll READ fitsAll NOTIFY changed)
  Q_PROPERTY(bool scrolling READ scrolling NOTIFY changed)
  Q_PROPERTY(bool showTabs READ showTabs NOTIFY changed)
  Q_PROPERTY(double tabWidth READ tabWidth NOTIFY changed)
  Q_PROPERTY(bool showCreate READ showCreate NOTIFY changed)

 public:
  explicit ChannelsBoardState(QObject* parent = nullptr);
  ~ChannelsBoardState() override;

  // "general", "projects", "ideas" first (by name or id), then the rest.
  static QList<QJsonObject> orderedChannels(const QList<QJsonObject>& channels);
  static BoardLayout layoutFor(double width, int n);
  // Index of the pane an offset points at, halves rounded away from zero.
  static int scrollIndexFor(double offset, double stride, int n);
  // A tab's width, or 0 for "as wide as its text".
  static double tabWidthFor(double width, int n);

  ChatState* chat() const { return m_chat; }
  void setChat(ChatState* chat);
  bool isVisible() const { return m_visible; }
  void setVisible(bool visible);
  double width() const { return m_width; }
  void setWidth(double width);
  double scrollOffset() const { return m_scrollOffset; }
  void setScrollOffset(double offset);
  void setScrollKnown(bool known) { m_scrollKnown = known; }
  void setMaxOffset(double max) { m_maxOffset = max; }

  RecordListModel* channelModel() const { return m_model; }
  QList<QJsonObject> channels() const;
  int count() const { return int(channels().size()); }
  QString activeId() const { return m_activeId; }
  int scrollIndex() const { return m_scrollIndex; }
  double stride() const { return m_stride; }
  double paneWidth() const { return m_paneWidth; }
  bool fitsAll() const { return m_fitsAll; }
  bool scrolling() const { return m_scrolling; }
  bool compact() const { return m_compact; }
  void setCompact(bool compact);
  // True while the row slides to a tab's pane: the panes it passes are not read.
  bool sliding() const { return m_sliding; }
  std::optional<double> lastWidth() const { return m_lastWidth; }
  bool showTabs() const { return count() > 1 && !m_compact; }
  double tabWidth() const { return tabWidthFor(m_width, count()); }
  bool showCreate() const { return m_width >= 780; }
  bool paneActive(int index) const;
  ChannelPaneState* pane(const QString& channelId) const { return m_panes.value(channelId); }

  Q_INVOKABLE void focusChannel(const QString& channelId);
  // The count beside a channel's tab.
  Q_INVOKABLE QString unreadText(const QJsonObject& channel) const;
  Q_INVOKABLE void paneActivated(const QString& channelId);
  Q_INVOKABLE void registerPane(const QString& channelId, hollowmere::ChannelPaneState* pane);
  Q_INVOKABLE void scrollStarted();
  Q_INVOKABLE void scrollEnded();
  // The slide to a tab's pane is over: that pane is the one being read.
  Q_INVOKABLE void slideEnded();
  Q_INVOKABLE void openProjectNow(const QString& projectId) { openProject(projectId); }
  QCoro::Task<> openProject(QString projectId);
  void layout();

 signals:
  void changed();
  void animateTo(double offset);
  void jumpTo(double offset);
  void clearFocus();

 private:
  void rebuild();
  void applyPanes();
  void activateAfterLayout(const QString& channelId);
  int indexOf(const QString& channelId) const;

  QPointer<ChatState> m_chat;
  QMetaObject::Connection m_chatConnection;
  RecordListModel* m_model;
  QHash<QString, QPointer<ChannelPaneState>> m_panes;
  bool m_visible = true;
  bool m_compact = false;
  double m_width = 0;
  bool m_scrollKnown = false;
  double m_maxOffset = 0;
  double m_scrollOffset = 0;
  QString m_activeId = QStringLiteral("general");
  int m_scrollIndex = 0;
  double m_stride = 0;
  double m_paneWidth = 0;
  std::optional<double> m_lastWidth;
  bool m_fitsAll = true;
  bool m_scrolling = false;
  bool m_sliding = false;
  bool m_disposed = false;
};

}  // namespace hollowmere

#pragma once

#include "calls/call_service.h"
#include "client/chat_state.h"
#include "channels_board.h"
#include "list_outcome.h"
#include "record_list_model.h"
#include "texts.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <optional>

class QTimer;

namespace hollowmere {

// One of the screen's five views. The key is also the library filter.
// What the call banner's texts are chosen from.
struct CallBannerFacts {
  bool solo = false;
  bool hasCall = false;
  bool incoming = false;
  bool outgoingRinging = false;  // the call's "state" is "ringing"
  bool mediaConnected = false;
  bool video = false;
  bool recording = false;
  bool recordRequested = false;
  std::optional<QString> partnerName;
  QString duration;
};

struct ScreenView {
  QString key;
  QString label;
  QString icon;
  QString title;  // empty: no heading
  QString subtitle;
  QString emptyText;  // library views only
  QString emptyIcon;
};

// The state part of the signed-in screen: the current view, the layout flags
// taken from the space the view reports, the texts and rules chosen by state,
// the library list, and the workspace dialogs' steps.
class WorkspaceScreenState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(hollowmere::ChatState* chat READ chat WRITE setChat NOTIFY changed)
  Q_PROPERTY(hollowmere::CallService* calls READ calls WRITE setCalls NOTIFY changed)
  // The live channels board, reached to focus a channel.
  Q_PROPERTY(hollowmere::ChannelsBoardState* board MEMBER m_board NOTIFY changed)
  // The screen's item: the search keys count while the focus is within it.
  Q_PROPERTY(QQuickItem* screen READ screen WRITE setScreen NOTIFY changed)

  // Sizes the view reports on every layout.
  Q_PROPERTY(double availableWidth READ availableWidth WRITE setAvailableWidth NOTIFY changed)
  Q_PROPERTY(double availableHeight READ availableHeight WRITE setAvailableHeight NOTIFY changed)
  Q_PROPERTY(double keyboardInset READ keyboardInset WRITE setKeyboardInset NOTIFY changed)
  Q_PROPERTY(double windowWidth READ windowWidth WRITE setWindowWidth NOTIFY changed)

  Q_PROPERTY(QString view READ view NOTIFY changed)
  Q_PROPERTY(bool wide READ wide NOTIFY changed)
  Q_PROPERTY(bool short READ isShort NOTIFY changed)
  Q_PROPERTY(QVariantList tabs READ tabs CONSTANT)
  Q_PROPERTY(bool showHeading READ showHeading NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString subtitle READ subtitle NOTIFY changed)
  Q_PROPERTY(bool libraryView READ libraryView NOTIFY changed)
  Q_PROPERTY(QString emptyText READ emptyText NOTIFY changed)
  Q_PROPERTY(QString emptyIcon READ emptyIcon NOTIFY changed)
  Q_PROPERTY(QString rightLabel READ rightLabel NOTIFY changed)
  // The count beside "Messages" while another view is shown.
  Q_PROPERTY(QString messagesUnread READ messagesUnread NOTIFY changed)
  Q_PROPERTY(QVariantList menuEntries READ menuEntries NOTIFY changed)
  Q_PROPERTY(QString startCallText READ startCallText CONSTANT)
  Q_PROPERTY(QString settingsText READ settingsText CONSTANT)
  Q_PROPERTY(bool callEnabled READ callEnabled NOTIFY changed)
  Q_PROPERTY(bool callBannerShown READ callBannerShown NOTIFY changed)
  Q_PROPERTY(QString bannerTitle READ bannerTitle NOTIFY changed)
  Q_PROPERTY(QString bannerSubtitle READ bannerSubtitle NOTIFY changed)
  // The reminder of a shared screen, or empty.
  Q_PROPERTY(QString bannerSharing READ bannerSharing NOTIFY changed)
  Q_PROPERTY(bool bannerRinging READ bannerRinging NOTIFY changed)
  Q_PROPERTY(bool bannerVideoButton READ bannerVideoButton NOTIFY changed)
  Q_PROPERTY(QString bannerVideoTip READ bannerVideoTip NOTIFY changed)
  Q_PROPERTY(bool callMuted READ callMuted NOTIFY changed)
  Q_PROPERTY(QString muteTip READ muteTip NOTIFY changed)
  Q_PROPERTY(QString answerLabel READ answerLabel NOTIFY changed)
  Q_PROPERTY(bool offersWithoutRecording READ offersWithoutRecording NOTIFY changed)
  Q_PROPERTY(bool answerEnabled READ answerEnabled NOTIFY changed)
  Q_PROPERTY(QString cameraCallsPartnerText READ cameraCallsPartnerText NOTIFY changed)
  Q_PROPERTY(bool recordingAvailable READ recordingAvailable NOTIFY changed)
  Q_PROPERTY(bool recordedCallEnabled READ recordedCallEnabled NOTIFY changed)
  Q_PROPERTY(bool hasPartner READ hasPartner NOTIFY changed)
  Q_PROPERTY(QString partnerName READ partnerName NOTIFY changed)
  Q_PROPERTY(bool partnerOnline READ partnerOnline NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(bool connected READ connected NOTIFY changed)

  // "loading", "failed", "empty" or "rows".
  Q_PROPERTY(QString libraryStatus READ libraryStatus NOTIFY changed)
  Q_PROPERTY(QString libraryError READ libraryError NOTIFY changed)
  Q_PROPERTY(hollowmere::RecordListModel* libraryRows READ libraryRows CONSTANT)

  Q_PROPERTY(QString notice READ notice NOTIFY changed)
  Q_PROPERTY(QString invitationServer READ invitationServer NOTIFY changed)
  Q_PROPERTY(QString invitationCode READ invitationCode NOTIFY changed)
  Q_PROPERTY(QString userName READ userName NOTIFY changed)
  Q_PROPERTY(QString userEmail READ userEmail NOTIFY changed)
  Q_PROPERTY(QString serverAddress READ serverAddress NOTIFY changed)
  Q_PROPERTY(QString storageNotice READ storageNotice NOTIFY changed)
  Q_PROPERTY(bool canSignOut READ canSignOut NOTIFY changed)

 public:
  explicit WorkspaceScreenState(QObject* parent = nullptr);
  ~WorkspaceScreenState() override;

  // The rules, as pure functions.
  static const QList<ScreenView>& views();
  static const ScreenView& viewFor(const QString& key);
  static bool isLibrary(const QString& key);
  static bool wideFor(double availableWidth) { return availableWidth >= 780; }
  static bool shortFor(double availableHeight, double keyboardInset) { return availableHeight - keyboardInset < 500; }
  static QString rightLabelFor(double windowWidth, bool testMode);
  // Each entry {"text", "value"}, in menu order.
  static QVariantList menuFor(bool hasPartner);
  static bool callEnabledFor(bool connected, bool soloPreview, bool hasCall, bool busy);
  static QString bannerTitleFor(const CallBannerFacts& facts);
  static QString bannerSubtitleFor(const CallBannerFacts& facts);
  static QString answerLabelFor(bool video, bool recordRequested);
  // Only a voice call that asks for a transcript may be taken without one.
  static bool withoutRecordingFor(bool video, bool recordRequested) { return !video && recordRequested; }
  static QString channelNameFrom(const QString& typed);
  static QString invitationText(const QString& server, const QString& code);
  static bool isSearchShortcut(int key, Qt::KeyboardModifiers modifiers);

  ChatState* chat() const { return m_chat; }
  void setChat(ChatState* chat);
  CallService* calls() const { return m_calls; }
  void setCalls(CallService* calls);
  QQuickItem* screen() const { return m_screen; }
  void setScreen(QQuickItem* screen);
  double availableWidth() const { return m_availableWidth; }
  void setAvailableWidth(double width);
  double availableHeight() const { return m_availableHeight; }
  void setAvailableHeight(double height);
  double keyboardInset() const { return m_keyboardInset; }
  void setKeyboardInset(double inset);
  double windowWidth() const { return m_windowWidth; }
  void setWindowWidth(double width);

  QString view() const { return m_view; }
  bool wide() const { return wideFor(m_availableWidth); }
  bool isShort() const { return shortFor(m_availableHeight, m_keyboardInset); }
  QVariantList tabs() const;
  bool showHeading() const { return m_view != QLatin1String("conversation") && !isShort(); }
  QString title() const { return viewFor(m_view).title; }
  QString subtitle() const { return viewFor(m_view).subtitle; }
  bool libraryView() const { return isLibrary(m_view); }
  QString emptyText() const { return viewFor(m_view).emptyText; }
  QString emptyIcon() const { return viewFor(m_view).emptyIcon; }
  QString rightLabel() const;
  QString messagesUnread() const;
  QVariantList menuEntries() const { return menuFor(hasPartner()); }
  QString startCallText() const { return texts::startCall; }
  QString settingsText() const { return texts::workspaceSettings; }
  bool callEnabled() const;
  bool callBannerShown() const;
  CallBannerFacts bannerFacts() const;
  QString bannerTitle() const { return bannerTitleFor(bannerFacts()); }
  QString bannerSubtitle() const { return bannerSubtitleFor(bannerFacts()); }
  QString bannerSharing() const;
  bool bannerRinging() const { return m_calls && m_calls->incoming(); }
  bool bannerVideoButton() const { return m_calls && m_calls->isVideo() && !m_calls->incoming(); }
  QString bannerVideoTip() const;
  bool callMuted() const { return m_calls && m_calls->muted(); }
  QString muteTip() const { return callMuted() ? texts::unmuteMicrophone : texts::muteMicrophone; }
  QString answerLabel() const;
  bool offersWithoutRecording() const;
  bool answerEnabled() const { return m_calls && !m_calls->busy(); }
  QString cameraCallsPartnerText() const;
  bool recordingAvailable() const { return m_chat && m_chat->callRecordingEnabled(); }
  bool recordedCallEnabled() const { return recordingAvailable() && partnerOnline(); }
  bool hasPartner() const { return m_chat && m_chat->partner().has_value(); }
  QString partnerName() const;
  bool partnerOnline() const;
  QString errorText() const { return m_chat && m_chat->error() ? *m_chat->error() : QString(); }
  bool connected() const { return m_chat && m_chat->connected(); }

  QString libraryStatus() const;
  QString libraryError() const { return m_library ? m_library->error : QString(); }
  RecordListModel* libraryRows() const { return m_libraryRows; }

  QString notice() const { return m_notice; }
  QString invitationServer() const { return m_invitationServer; }
  QString invitationCode() const { return m_invitationCode; }
  QString userName() const;
  QString userEmail() const;
  QString serverAddress() const;
  QString storageNotice() const { return m_chat && m_chat->storageNotice() ? *m_chat->storageNotice() : QString(); }
  bool canSignOut() const { return m_chat && !m_chat->testMode(); }

  Q_INVOKABLE void changeView(const QString& key);
  Q_INVOKABLE void refreshLibrary();
  Q_INVOKABLE void dismissError() {
    if (m_chat) m_chat->clearError();
  }
  Q_INVOKABLE void selectNow(const QString& channelId) { select(channelId); }
  // The settings dialog's switch for message notifications.
  Q_INVOKABLE void setMessageNotifications(bool on);
  Q_INVOKABLE void search() { emit searchRequested(); }
  // A call row's way to its dialog: the replay of a video call, from the
  // moment a search hit was spoken ("match_start_ms") or else the start;
  // the transcript of any other call.
  Q_INVOKABLE void transcript(const QJsonObject& record);
  // Runs the "Camera & calls" dialog; its choice comes back to startChosen.
  Q_INVOKABLE void startCall();
  // "solo" or "partner".
  Q_INVOKABLE void cameraCallsChosen(const QString& choice) { startChosen(choice); }
  Q_INVOKABLE void answerNow() { answerCall(recordRequested()); }
  Q_INVOKABLE void answerWithoutRecording();
  Q_INVOKABLE void hangUpNow();
  Q_INVOKABLE void toggleMute();
  Q_INVOKABLE void openVideo();
  Q_INVOKABLE void menuChosen(const QString& value);
  Q_INVOKABLE void newChannel() { emit createChannelRequested(); }
  // The create dialog's result, as typed.
  Q_INVOKABLE void createChannel(const QString& name, const QString& purpose);
  Q_INVOKABLE void inviteNow() { invite(); }
  Q_INVOKABLE void copyInvitation();
  Q_INVOKABLE void settings() { emit settingsRequested(); }
  Q_INVOKABLE void signOutNow() { signOut(); }
  // A transient message at the bottom of the window, for 4 seconds.
  Q_INVOKABLE void showNotice(const QString& text);

  // Run to the end; exposed for tests, which await them.
  QCoro::Task<> select(QString channelId);
  QCoro::Task<> addChannel(QString name, QString description);
  QCoro::Task<> invite();
  QCoro::Task<> signOut();
  QCoro::Task<> answerCall(bool recordConsent);
  QCoro::Task<> startChosen(QString choice);

 signals:
  void changed();
  void clearFocus();
  void searchRequested();
  void createChannelRequested();
  void invitationRequested();
  void settingsRequested();
  void cameraCallsRequested();
  // The video call window's hook: asked for when a call or preview has pictures to show.
  void videoCallRequested();
  void replayRequested(const QString& callId, double startMs);
  // A negative citedMs opens the transcript at its top with nothing marked.
  void transcriptRequested(const QString& callId, double citedMs);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void notify() { emit changed(); }
  void laidOut();
  void setSize(double& field, double value, bool layoutDepends);
  QCoro::Task<> loadLibrary(QString filter);
  bool focusWithinScreen() const;
  bool recordRequested() const;
  void watchWindow(QQuickWindow* window);

  QPointer<ChatState> m_chat;
  QMetaObject::Connection m_chatConnection;
  QPointer<CallService> m_calls;
  QMetaObject::Connection m_callsConnection;
  QPointer<ChannelsBoardState> m_board;
  QPointer<QQuickItem> m_screen;
  QPointer<QQuickWindow> m_window;
  double m_availableWidth = 0;
  double m_availableHeight = 0;
  double m_keyboardInset = 0;
  double m_windowWidth = 0;
  QString m_view = QStringLiteral("conversation");
  // The outcome the list shows; none while the newest request runs on a
  // list just shown.
  std::optional<ListOutcome> m_library;
  qint64 m_libraryGeneration = 0;
  RecordListModel* m_libraryRows;
  QString m_notice;
  QTimer* m_noticeTimer;
  QString m_invitationServer;
  QString m_invitationCode;
  bool m_focusClearQueued = false;
  bool m_disposed = false;
};

}  // namespace hollowmere

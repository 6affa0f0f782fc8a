#pragma once

#include "call_service.h"
#include "call_window_texts.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace hollowmere {

// What the call window's texts and enabling rules are chosen from: a
// snapshot of the call service.
struct CallWindowFacts {
  bool solo = false;     // a solo session, previewed or recording
  bool hasCall = false;  // a call record exists (a call, or a solo session being recorded)
  bool ringing = false;  // the call's "state" is "ringing"
  bool recording = false;
  bool busy = false;
  bool muted = false;
  bool hasCamera = false;
  bool hasMicrophone = false;
  bool cameraOn = false;
  bool sharingScreen = false;
  bool mediaConnected = false;
  bool recordingEnabled = false;  // the server can record
  QString duration;
};

// The state part of the call window. It keeps almost nothing: every text and
// rule is read from the call service at each of its notifications; its own
// state is the running screen-share step, the scheduled self-closing and the
// last error of a share or record action.
class VideoCallDialogState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(hollowmere::ChatState* chat READ chat WRITE setChat NOTIFY changed)
  Q_PROPERTY(hollowmere::CallService* calls READ calls WRITE setCalls NOTIFY changed)
  Q_PROPERTY(bool picking READ picking NOTIFY changed)
  Q_PROPERTY(bool closing READ closing NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)

  Q_PROPERTY(bool solo READ solo NOTIFY changed)
  Q_PROPERTY(bool hasPartner READ hasPartnerTile NOTIFY changed)
  Q_PROPERTY(double panelWidth READ panelWidth NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString closeTip READ closeTip NOTIFY changed)
  Q_PROPERTY(bool recording READ recording NOTIFY changed)
  Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
  Q_PROPERTY(QString ownName READ ownName NOTIFY changed)
  Q_PROPERTY(QString partnerName READ partnerName NOTIFY changed)
  Q_PROPERTY(bool ownVideo READ ownVideo NOTIFY changed)
  Q_PROPERTY(bool partnerVideo READ partnerVideo NOTIFY changed)
  Q_PROPERTY(bool ownMirrored READ ownMirrored NOTIFY changed)
  Q_PROPERTY(QString ownLabel READ ownLabel NOTIFY changed)
  Q_PROPERTY(QString micLabel READ micLabel NOTIFY changed)
  Q_PROPERTY(bool micEnabled READ micEnabled NOTIFY changed)
  Q_PROPERTY(bool muted READ muted NOTIFY changed)
  Q_PROPERTY(QString cameraLabel READ cameraLabel NOTIFY changed)
  Q_PROPERTY(bool cameraEnabled READ cameraEnabled NOTIFY changed)
  Q_PROPERTY(bool cameraOn READ cameraOn NOTIFY changed)
  Q_PROPERTY(QString shareLabel READ shareLabel NOTIFY changed)
  Q_PROPERTY(bool shareEnabled READ shareEnabled NOTIFY changed)
  Q_PROPERTY(bool sharing READ sharing NOTIFY changed)
  Q_PROPERTY(bool showRecord READ showRecord NOTIFY changed)
  Q_PROPERTY(QString recordLabel READ recordLabel CONSTANT)
  Q_PROPERTY(QString ownOffText READ ownOffText CONSTANT)
  Q_PROPERTY(QString partnerOffText READ partnerOffText NOTIFY changed)
  Q_PROPERTY(bool partnerMuted READ partnerMuted NOTIFY changed)
  Q_PROPERTY(bool recordEnabled READ recordEnabled NOTIFY changed)
  Q_PROPERTY(QString endLabel READ endLabel NOTIFY changed)
  Q_PROPERTY(bool endEnabled READ endEnabled NOTIFY changed)
  Q_PROPERTY(QString footer READ footer NOTIFY changed)
  Q_PROPERTY(QString pickerIntro READ pickerIntro NOTIFY changed)
  // The picker's rows while it is open: {"id", "name", "kind", "screen", "thumbnail", "hasThumbnail"}.
  Q_PROPERTY(QVariantList sources READ sources NOTIFY changed)

 public:
  explicit VideoCallDialogState(QObject* parent = nullptr);
  ~VideoCallDialogState() override;

  // The rules, as pure functions of the facts.
  static QString titleFor(const CallWindowFacts& facts);
  static QString statusTextFor(const CallWindowFacts& facts);
  static QString micLabelFor(const CallWindowFacts& facts);
  static bool micEnabledFor(const CallWindowFacts& facts) { return !facts.solo || facts.hasMicrophone; }
  static bool shareEnabledFor(bool picking, const CallWindowFacts& facts) { return !picking && facts.mediaConnected; }
  static bool showRecordFor(const CallWindowFacts& facts) { return facts.solo && !facts.hasCall; }
  static bool recordEnabledFor(const CallWindowFacts& facts) {
    return !facts.busy && facts.recordingEnabled && (facts.hasCamera || facts.sharingScreen);
  }
  static QString endLabelFor(const CallWindowFacts& facts);
  static bool endEnabledFor(const CallWindowFacts& facts) { return !(facts.busy && !facts.hasCall); }
  static QString footerFor(const CallWindowFacts& facts);
  static bool ownVideoFor(bool hasSource, bool cameraOn, bool sharingScreen) {
    return hasSource && (cameraOn || sharingScreen);
  }
  static bool partnerVideoFor(bool hasSource, bool remoteMediaKnown, bool remoteCamera, bool remoteScreen) {
    return hasSource && (!remoteMediaKnown || remoteCamera || remoteScreen);
  }
  // A partner who said their camera is off is not a picture still on its way.
  static QString partnerOffTextFor(bool remoteMediaKnown, bool remoteCamera, bool remoteScreen) {
    return remoteMediaKnown && !remoteCamera && !remoteScreen ? texts::cameraOff : texts::waitingForVideo;
  }
  // More than 700 units: the two tiles stand side by side.
  static bool sideBySideFor(double availableWidth) { return availableWidth > 700; }

  ChatState* chat() const { return m_chat; }
  void setChat(ChatState* chat);
  CallService* calls() const { return m_calls; }
  void setCalls(CallService* calls);
  CallWindowFacts facts() const;

  bool picking() const { return m_picking; }
  bool closing() const { return m_closing; }
  QString errorText() const { return m_errorText.value_or(QString()); }
  bool solo() const { return m_calls && m_calls->soloPreview(); }
  bool hasPartnerTile() const { return m_calls && !m_calls->soloPreview() && m_calls->call(); }
  double panelWidth() const { return solo() ? 960 : 1200; }
  QString title() const { return titleFor(facts()); }
  QString closeTip() const { return solo() ? texts::minimizeSolo : texts::minimizeCall; }
  bool recording() const { return m_calls && m_calls->recording(); }
  QString statusText() const { return statusTextFor(facts()); }
  QString ownName() const;
  QString partnerName() const;
  bool ownVideo() const;
  bool partnerVideo() const;
  bool ownMirrored() const { return m_calls && !m_calls->sharingScreen(); }
  QString ownLabel() const;
  QString micLabel() const { return micLabelFor(facts()); }
  bool micEnabled() const { return micEnabledFor(facts()); }
  bool muted() const { return m_calls && m_calls->muted(); }
  QString cameraLabel() const { return cameraOn() ? texts::cameraOff : texts::cameraOn; }
  bool cameraEnabled() const { return m_calls && m_calls->hasCamera(); }
  bool cameraOn() const { return m_calls && m_calls->cameraOn(); }
  QString shareLabel() const { return sharing() ? texts::stopSharing : texts::shareScreen; }
  bool shareEnabled() const { return shareEnabledFor(m_picking, facts()); }
  bool sharing() const { return m_calls && m_calls->sharingScreen(); }
  bool showRecord() const { return showRecordFor(facts()); }
  bool recordEnabled() const { return recordEnabledFor(facts()); }
  QString recordLabel() const { return texts::startRecording; }
  QString ownOffText() const { return texts::cameraOff; }
  QString partnerOffText() const {
    return m_calls ? partnerOffTextFor(m_calls->remoteMediaKnown(), m_calls->remoteCamera(), m_calls->remoteScreen())
                   : texts::waitingForVideo;
  }
  bool partnerMuted() const { return m_calls && m_calls->remoteMuted(); }
  QString endLabel() const { return endLabelFor(facts()); }
  bool endEnabled() const { return endEnabledFor(facts()); }
  QString footer() const { return footerFor(facts()); }
  QString pickerIntro() const { return solo() ? texts::pickerSolo : texts::pickerCall; }
  QVariantList sources() const { return m_sources; }

  Q_INVOKABLE bool sideBySide(double availableWidth) const { return sideBySideFor(availableWidth); }
  Q_INVOKABLE void toggleMute();
  Q_INVOKABLE void toggleCamera();
  Q_INVOKABLE void share() { shareNow(); }
  Q_INVOKABLE void record() { recordNow(); }
  Q_INVOKABLE void end();
  // The picker's answer: a source id, or empty for "Cancel".
  Q_INVOKABLE void chooseSource(const QString& sourceId);
  // The dialog is no longer shown.
  Q_INVOKABLE void close();

  QCoro::Task<> shareNow();
  QCoro::Task<> recordNow();

 signals:
  void changed();
  // Open the screen picker; its answer comes back to chooseSource.
  void pickerRequested();
  void pickerAnswered(const QString& sourceId);
  // The session ended: close the window.
  void closeRequested();

 private:
  void notify() { emit changed(); }
  void serviceChanged();
  void fail(std::exception_ptr error);

  QPointer<ChatState> m_chat;
  QPointer<CallService> m_calls;
  QMetaObject::Connection m_callsConnection;
  QMetaObject::Connection m_chatConnection;
  bool m_picking = false;
  bool m_closing = false;
  bool m_shown = true;
  bool m_pickerOpen = false;
  std::optional<QString> m_errorText;
  QVariantList m_sources;
};

}  // namespace hollowmere

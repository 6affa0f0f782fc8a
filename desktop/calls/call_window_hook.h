#pragma once

#include "client/chat_state.h"

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>

namespace hollowmere {

// The one way from the project views to the call windows: a cited passage of
// a recorded call asks here for its replay or its transcript, and whoever
// shows call windows listens.
class CallWindowHook : public QObject {
  Q_OBJECT
 public:
  static CallWindowHook* instance();

  // A transcript source's detail: the replay at the passage's offset for a
  // video call, else the call's transcript at the passage; an unknown
  // offset counts as the call's start.
  void openRecordedCall(ChatState* chat, const QJsonObject& detail);

 signals:
  void replayRequested(hollowmere::ChatState* chat, const QString& callId, qint64 offsetMs);
  void transcriptRequested(hollowmere::ChatState* chat, const QString& callId, qint64 citedMs);
};

}  // namespace hollowmere

/*
 * Turns a cited passage of a recorded call into one of two signals on a single shared object: a
 * replay request for a video call, otherwise a transcript request. Both carry the passage's start
 * offset.
 */
#include "call_window_hook.h"

namespace hollowmere {

CallWindowHook* CallWindowHook::instance() {
  static CallWindowHook hook;
  return &hook;
}

void CallWindowHook::openRecordedCall(ChatState* chat, const QJsonObject& detail) {
  const QString callId = detail.value(QStringLiteral("call_id")).toString();
  const QJsonValue start = detail.value(QStringLiteral("start_ms"));
  const bool video = detail.value(QStringLiteral("call")).toObject().value(QStringLiteral("media_type")).toString() ==
                     QLatin1String("video");
  // A start_ms that is not a number counts as zero.
  const qint64 offset = start.isDouble() ? qint64(start.toDouble()) : 0;
  if (video) emit replayRequested(chat, callId, offset);
  else emit transcriptRequested(chat, callId, offset);
}

}  // namespace hollowmere

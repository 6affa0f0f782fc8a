#pragma once

#include <QQuickAsyncImageProvider>

class QQmlEngine;
class QImage;

namespace hollowmere {

class ChatState;

// Pictures of attachments, fetched as "/api/files/ID" through the session's
// client so the bearer token goes with them. Sources are
// "image://hollowmere/thumb/ID".
class FileImageProvider : public QQuickAsyncImageProvider {
 public:
  QQuickImageResponse* requestImageResponse(const QString& id, const QSize& requestedSize) override;

  // Adds the provider to the engine once, serving the session of `state`.
  static void install(QQmlEngine* engine, ChatState* state);
  // Decoded pictures the viewer shows, served as "viewer/N".
  static QString remember(const QImage& image);
  static void forget(const QString& key);
};

}  // namespace hollowmere

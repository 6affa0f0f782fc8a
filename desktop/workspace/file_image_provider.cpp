#include "file_image_provider.h"

#include "client/chat_state.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QImageReader>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickTextureFactory>

namespace hollowmere {

namespace {

// Read from the GUI thread only.
QPointer<ChatState> sessionState;
QHash<QString, QImage> viewerImages;
int viewerCount = 0;

class FileImageResponse : public QQuickImageResponse {
 public:
  FileImageResponse(QString key, QString fileId, QSize requested)
      : m_key(std::move(key)), m_fileId(std::move(fileId)), m_requested(requested) {}

  QQuickTextureFactory* textureFactory() const override {
    return QQuickTextureFactory::textureFactoryForImage(m_image);
  }
  QString errorString() const override { return m_error; }

  // Runs on the GUI thread, where the client lives.
  QCoro::Task<> fetch() {
    QPointer<FileImageResponse> self(this);
    if (m_fileId.isEmpty() && viewerImages.contains(m_key)) {
      m_image = viewerImages.value(m_key);
      emit finished();
      co_return;
    }
    try {
      QPointer<ChatApi> api = sessionState ? sessionState->api() : nullptr;
      if (!api) throw ApiException(texts::couldNotConnect);
      const QString fileId = m_fileId;
      const QByteArray bytes = co_await api->fileBytes(fileId);
      if (!self) co_return;
      QBuffer buffer;
      buffer.setData(bytes);
      QImageReader reader(&buffer);
      reader.setAutoTransform(true);
      const QSize size = reader.size();
      if (m_requested.isValid() && size.isValid())
        reader.setScaledSize(size.scaled(m_requested, Qt::KeepAspectRatio).boundedTo(size));
      m_image = reader.read();
      if (m_image.isNull()) m_error = reader.errorString();
    } catch (...) {
      if (!self) co_return;
      m_error = errorText(std::current_exception());
    }
    emit finished();
  }

 private:
  QString m_key;
  QString m_fileId;
  QSize m_requested;
  QImage m_image;
  QString m_error;
};

}  // namespace

QQuickImageResponse* FileImageProvider::requestImageResponse(const QString& id, const QSize& requestedSize) {
  const bool thumbnail = id.startsWith(QLatin1String("thumb/"));
  const QString fileId = thumbnail ? id.section(QLatin1Char('/'), 1) : QString();
  auto* response = new FileImageResponse(id, fileId, requestedSize);
  // The response lives on the GUI thread with the client that serves it.
  response->moveToThread(QCoreApplication::instance()->thread());
  QMetaObject::invokeMethod(
      response, [response] { response->fetch(); }, Qt::QueuedConnection);
  return response;
}

void FileImageProvider::install(QQmlEngine* engine, ChatState* state) {
  sessionState = state;
  if (engine && !engine->imageProvider(QStringLiteral("hollowmere")))
    engine->addImageProvider(QStringLiteral("hollowmere"), new FileImageProvider);
}

QString FileImageProvider::remember(const QImage& image) {
  const QString key = QStringLiteral("viewer/") + QString::number(++viewerCount);
  viewerImages.insert(key, image);
  return key;
}

void FileImageProvider::forget(const QString& key) { viewerImages.remove(key); }

}  // namespace hollowmere

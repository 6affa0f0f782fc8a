#include "image_viewer_dialog.h"

#include "platform/file_chooser.h"
#include "file_image_provider.h"
#include "texts.h"
#include "client/record_id.h"

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QImageReader>
#include <QMimeData>
#include <QUuid>
#include <QVariantMap>

#include <qcorosignal.h>

#include <utility>

namespace hollowmere {

ImageViewerDialogState::ImageViewerDialogState(QObject* parent) : QObject(parent) {}

ImageViewerDialogState::~ImageViewerDialogState() {
  m_closed = true;
  if (!m_imageKey.isEmpty()) FileImageProvider::forget(m_imageKey);
}

void ImageViewerDialogState::open() {
  if (m_started) return;
  m_started = true;
  download();
}

QCoro::Task<> ImageViewerDialogState::download() {
  QPointer<ImageViewerDialogState> self(this);
  QPointer<ChatState> chat = m_chat;
  const QString fileId = m_fileId;
  QByteArray bytes;
  std::exception_ptr error;
  try {
    QPointer<ChatApi> api = chat ? chat->api() : nullptr;
    if (!api) throw ApiException(texts::couldNotConnect);
    bytes = co_await api->fileBytes(fileId);
  } catch (...) {
    error = std::current_exception();
  }
  if (!self) co_return;
  m_bytes = bytes;
  m_downloadError = error;
  m_downloaded = true;
  if (!error) {
    m_image = decodeBounded(bytes);
    if (!m_image.isNull()) m_imageKey = FileImageProvider::remember(m_image);
  }
  emit downloaded();
  emit changed();
}

QCoro::Task<QByteArray> ImageViewerDialogState::bytes() {
  QPointer<ImageViewerDialogState> self(this);
  if (!m_downloaded) co_await qCoro(this, &ImageViewerDialogState::downloaded);
  if (!self) throw ApiException(texts::imageLoadFailed);
  if (m_downloadError) std::rethrow_exception(m_downloadError);
  // co_return of a member would move it out (the task's return_value takes
  // any lvalue by forwarding reference), leaving nothing for the next action.
  QByteArray copy = m_bytes;
  co_return copy;
}

QImage ImageViewerDialogState::decodeBounded(const QByteArray& bytes) {
  QBuffer buffer;
  buffer.setData(bytes);
  QImageReader reader(&buffer);
  reader.setAutoTransform(true);
  const QSize size = reader.size();
  if (size.isValid() && (size.width() > decodeBound || size.height() > decodeBound))
    reader.setScaledSize(size.scaled(decodeBound, decodeBound, Qt::KeepAspectRatio));
  return reader.read();
}

QString ImageViewerDialogState::failure() const {
  if (!m_downloaded) return {};
  if (m_downloadError) return texts::imageLoadFailed;
  if (m_image.isNull()) return texts::imagePreviewUnavailable;
  return {};
}

QString ImageViewerDialogState::imageSource() const {
  return m_imageKey.isEmpty() ? QString() : QStringLiteral("image://hollowmere/") + m_imageKey;
}

QString ImageViewerDialogState::statusLine() const {
  if (m_statusText) return *m_statusText;
  if (m_working) return texts::working;
  return texts::viewerHint;
}

QVariantList ImageViewerDialogState::shareOptions() const {
  QVariantList out;
  if (m_chat)
    for (const auto& channel : m_chat->channels())
      out.append(
          QVariantMap{{QStringLiteral("text"), QStringLiteral("# ") + channel.value(QStringLiteral("name")).toString()},
                      {QStringLiteral("value"), idText(channel.value(QStringLiteral("id")))}});
  return out;
}

void ImageViewerDialogState::menuClosed() {
  const QString picked = std::exchange(m_picked, QString());
  if (!picked.isEmpty()) choose(picked);
}

void ImageViewerDialogState::choose(const QString& value) {
  if (m_working || value.isEmpty()) return;
  m_working = true;
  m_statusText.reset();
  emit changed();
  if (value == QLatin1String("share")) emit shareDialogRequested();
  else runAction(value);
}

void ImageViewerDialogState::shareChosen(const QString& channelId) {
  if (channelId.isEmpty() || m_closed) {
    finish(QStringLiteral("share"), nullptr);
    return;
  }
  share(channelId);
}

void ImageViewerDialogState::close() { m_closed = true; }

void ImageViewerDialogState::finish(const QString& value, std::exception_ptr error) {
  // Only an open viewer shows outcomes.
  if (m_closed) return;
  if (error) m_statusText = QStringLiteral("Could not ") + value + QStringLiteral(" image: ") + errorText(error);
  m_working = false;
  emit changed();
}

QCoro::Task<> ImageViewerDialogState::runAction(QString value) {
  QPointer<ImageViewerDialogState> self(this);
  std::exception_ptr error;
  std::optional<QString> outcome;
  try {
    const QByteArray data = co_await bytes();
    if (!self) co_return;
    if (value == QLatin1String("copy")) {
      // The clipboard gets the first frame at full size, as PNG.
      QBuffer in;
      in.setData(data);
      QImageReader reader(&in);
      const QImage frame = reader.read();
      QByteArray png;
      QBuffer out(&png);
      out.open(QIODevice::WriteOnly);
      if (!frame.isNull()) frame.save(&out, "PNG");
      if (png.isEmpty()) throw std::runtime_error(texts::couldNotCopyImage.toStdString());
      auto* mime = new QMimeData;
      mime->setData(QStringLiteral("image/png"), png);
      mime->setImageData(frame);
      QGuiApplication::clipboard()->setMimeData(mime);
      outcome = texts::imageCopied;
    } else if (value == QLatin1String("save")) {
      FileChooser* chooser = m_chooser ? m_chooser : FileChooser::current();
      const QString title = texts::saveImageTitle;
      const QString name = m_fileName;
      const bool saved = co_await chooser->saveFile(title, name, data);
      if (!self) co_return;
      if (saved) outcome = texts::imageSaved;
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (!self) co_return;
  if (outcome && !m_closed) m_statusText = outcome;
  finish(value, error);
}

QCoro::Task<> ImageViewerDialogState::share(QString channelId) {
  QPointer<ImageViewerDialogState> self(this);
  QPointer<ChatState> chat = m_chat;
  std::exception_ptr error;
  try {
    QPointer<ChatApi> api = chat ? chat->api() : nullptr;
    if (!api) throw ApiException(texts::couldNotConnect);
    // A new message carrying the same stored file, under a fresh key.
    const QString path = QStringLiteral("/api/channels/") + channelId + QStringLiteral("/messages");
    const QString method = QStringLiteral("POST");
    const QJsonObject body{{QStringLiteral("fileId"), m_fileId},
                           {QStringLiteral("clientId"), QUuid::createUuid().toString(QUuid::WithoutBraces)}};
    co_await api->request(path, method, body);
    if (!self) co_return;
    QString name = texts::channelFallback;
    if (chat)
      for (const auto& channel : chat->channels())
        if (idText(channel.value(QStringLiteral("id"))) == channelId)
          name = channel.value(QStringLiteral("name")).toString();
    if (!m_closed) m_statusText = QStringLiteral("Shared to #") + name + QStringLiteral(".");
  } catch (...) {
    error = std::current_exception();
  }
  if (!self) co_return;
  finish(QStringLiteral("share"), error);
}

}  // namespace hollowmere

#pragma once

#include "client/chat_state.h"

#include <QCoroTask>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <exception>

namespace hollowmere {

class FileChooser;

// The state part of the picture viewer: one download per opening, the
// bounded decode, and the copy, save and share actions with their status line.
class ImageViewerDialogState : public QObject, public QQmlParserStatus {
  Q_OBJECT
  QML_ELEMENT
  Q_INTERFACES(QQmlParserStatus)
  Q_PROPERTY(hollowmere::ChatState* chat MEMBER m_chat NOTIFY changed)
  Q_PROPERTY(QString fileId MEMBER m_fileId NOTIFY changed)
  Q_PROPERTY(QString fileName MEMBER m_fileName NOTIFY changed)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(QString failure READ failure NOTIFY changed)
  Q_PROPERTY(QString imageSource READ imageSource NOTIFY changed)
  Q_PROPERTY(QSize imageSize READ imageSize NOTIFY changed)
  Q_PROPERTY(bool working READ working NOTIFY changed)
  Q_PROPERTY(QString statusLine READ statusLine NOTIFY changed)
  Q_PROPERTY(QVariantList shareOptions READ shareOptions NOTIFY changed)

 public:
  explicit ImageViewerDialogState(QObject* parent = nullptr);
  ~ImageViewerDialogState() override;

  void classBegin() override {}
  void componentComplete() override { open(); }

  void setChat(ChatState* chat) { m_chat = chat; }
  void setFile(QString fileId, QString fileName) {
    m_fileId = std::move(fileId);
    m_fileName = std::move(fileName);
  }
  void setFileChooser(FileChooser* chooser) { m_chooser = chooser; }

  bool loading() const { return !m_downloaded; }
  QString failure() const;
  QString imageSource() const;
  QImage image() const { return m_image; }
  QSize imageSize() const { return m_image.size(); }
  bool working() const { return m_working; }
  std::optional<QString> statusText() const { return m_statusText; }
  QString statusLine() const;
  // One entry per channel, {"text": "# name", "value": id}.
  QVariantList shareOptions() const;

  // Starts the one download of this opening.
  void open();
  // True when the menu may open now.
  Q_INVOKABLE bool menuAllowed() const { return !m_working; }
  // Runs the chosen entry: "copy", "save" or "share".
  Q_INVOKABLE void choose(const QString& value);
  // An entry chosen in the menu, run once the menu has closed.
  Q_INVOKABLE void pick(const QString& value) { m_picked = value; }
  Q_INVOKABLE void menuClosed();
  // The share dialog's answer: a channel id, or empty for "Cancel".
  Q_INVOKABLE void shareChosen(const QString& channelId);
  Q_INVOKABLE void close();

  QCoro::Task<> runAction(QString value);
  QCoro::Task<> share(QString channelId);

  static constexpr int decodeBound = 4096;
  // Decodes within decodeBound on each side, keeping the proportions.
  static QImage decodeBounded(const QByteArray& bytes);

 signals:
  void changed();
  void shareDialogRequested();
  void downloaded();

 private:
  QCoro::Task<> download();
  QCoro::Task<QByteArray> bytes();
  void finish(const QString& value, std::exception_ptr error);

  QPointer<ChatState> m_chat;
  QString m_fileId;
  QString m_fileName;
  FileChooser* m_chooser = nullptr;
  bool m_started = false;
  bool m_downloaded = false;
  QByteArray m_bytes;
  std::exception_ptr m_downloadError;
  QImage m_image;
  QString m_imageKey;
  bool m_working = false;
  std::optional<QString> m_statusText;
  bool m_closed = false;
  QString m_picked;
};

}  // namespace hollowmere

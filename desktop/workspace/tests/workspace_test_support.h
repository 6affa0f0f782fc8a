#pragma once

// Shared pieces of the conversation view tests: two signed-in partners on the
// real server, and a file chooser that answers like a person would.

#include "test_support.h"

#include "channel_pane.h"
#include "platform/file_chooser.h"

#include <QBuffer>
#include <QFile>
#include <QJsonArray>

#include <functional>

namespace hollowmere::test {

// Answers the next open with a prepared file, the next save with a choice.
class AnsweringChooser : public FileChooser {
 public:
  std::optional<PickedFile> nextFile;
  bool saveAnswer = true;
  int opened = 0;
  QStringList titles;
  QByteArray savedBytes;
  QString savedName;
  // Runs as the save dialog would open, to look at the window behind it.
  std::function<void()> onSave;

  QCoro::Task<std::optional<PickedFile>> openFile(QString title, bool imagesOnly) override {
    ++opened;
    titles << title + (imagesOnly ? QStringLiteral(" (images)") : QString());
    co_return nextFile;
  }
  QCoro::Task<bool> saveFile(QString title, QString suggestedName, QByteArray bytes) override {
    titles << title;
    savedName = suggestedName;
    if (onSave) onSave();
    if (saveAnswer) savedBytes = bytes;
    co_return saveAnswer;
  }

  static PickedFile onDisk(const QString& path, const QString& name) {
    PickedFile file;
    file.name = name;
    file.path = path;
    file.size = QFileInfo(path).size();
    file.open = [path] { return std::unique_ptr<QIODevice>(new QFile(path)); };
    return file;
  }
  // A file the platform hands over only as a stream.
  static PickedFile streamOnly(QByteArray bytes, const QString& name) {
    PickedFile file;
    file.name = name;
    file.size = bytes.size();
    file.open = [bytes] {
      auto buffer = std::make_unique<QBuffer>();
      buffer->setData(bytes);
      return std::unique_ptr<QIODevice>(std::move(buffer));
    };
    return file;
  }
};

// Both partners signed in to one server.
struct Partners {
  ServerFixture server;
  MemoryStore myStore, partnerStore;
  std::unique_ptr<ChatState> me, partner;

  bool start() {
    if (!server.start()) return false;
    me = testModeState(server, myStore);
    partner = testModeState(server, partnerStore);
    return signIn(*me, false) && signIn(*partner, true);
  }
};

inline QJsonObject channelNamed(const ChatState& state, const QString& name) {
  for (const auto& channel : state.channels())
    if (channel.value(QStringLiteral("name")).toString() == name) return channel;
  return {};
}

// A message the other side posted straight to the server.
inline QJsonObject post(ChatState& state, const QString& channelId, const QString& body) {
  const QString path = QStringLiteral("/api/channels/") + channelId + QStringLiteral("/messages");
  const QJsonObject payload{{QStringLiteral("body"), body},
                            {QStringLiteral("clientId"), QUuid::createUuid().toString(QUuid::WithoutBraces)}};
  const auto answer = run(state.api()->request(path, QStringLiteral("POST"), payload));
  return answer.value ? answer.value->toObject() : QJsonObject();
}

inline QList<QJsonObject> fetchMessages(ChatState& state, const QString& channelId) {
  const auto answer =
      run(state.api()->request(QStringLiteral("/api/channels/") + channelId + QStringLiteral("/messages")));
  return answer.value ? ChatState::rows(*answer.value) : QList<QJsonObject>();
}

}  // namespace hollowmere::test

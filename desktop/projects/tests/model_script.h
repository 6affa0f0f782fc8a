#pragma once

// What the scripted OpenAI-compatible model answers: a chat completion whose
// content holds the analysis operations the server applies.

#include "test_support.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

namespace hollowmere::test {

inline QByteArray completion(const QJsonArray& operations) {
  const QByteArray content =
      QJsonDocument(QJsonObject{{QStringLiteral("operations"), operations}}).toJson(QJsonDocument::Compact);
  const QJsonObject message{{QStringLiteral("role"), QStringLiteral("assistant")},
                            {QStringLiteral("content"), QString::fromUtf8(content)}};
  const QJsonObject choice{{QStringLiteral("index"), 0},
                           {QStringLiteral("message"), message},
                           {QStringLiteral("finish_reason"), QStringLiteral("stop")}};
  return QJsonDocument(QJsonObject{{QStringLiteral("id"), QStringLiteral("chatcmpl-test")},
                                   {QStringLiteral("object"), QStringLiteral("chat.completion")},
                                   {QStringLiteral("choices"), QJsonArray{choice}}})
      .toJson(QJsonDocument::Compact);
}

// One operation with every field the model must send, null unless given.
inline QJsonObject analysisOp(const QString& op, const QJsonObject& fields) {
  QJsonObject made{{QStringLiteral("op"), op}};
  for (const char* key : {"ref", "project", "name", "goal", "stage", "item", "kind", "text", "owner", "due", "status",
                          "question", "category", "fact"})
    made.insert(QLatin1String(key), QJsonValue::Null);
  made.insert(QStringLiteral("message_ids"), QJsonArray());
  made.insert(QStringLiteral("sources"), QJsonArray());
  for (auto it = fields.begin(); it != fields.end(); ++it) made.insert(it.key(), it.value());
  return made;
}

// Gives the server a key and points its analysis at ADDRESS: the scripted
// model's, or one where nothing listens so that every analysis fails at once.
inline void pointAnalysisAt(ServerFixture& server, const QString& address) {
  server.extraEnvironment.insert(QStringLiteral("OPENAI_API_KEY"), QStringLiteral("sk-test-not-a-real-key"));
  server.extraArguments << QStringLiteral("--openai-base-url") << address + QStringLiteral("/v1");
}

}  // namespace hollowmere::test

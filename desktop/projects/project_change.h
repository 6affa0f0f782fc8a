#pragma once

#include "client/api.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QJsonValue>
#include <QPointer>
#include <QString>

#include <optional>

namespace hollowmere::projects {

// What the view that sent a change does once it went through.
enum class After { Nothing, ForgetClientId, OpenAnswer, CloseModal };

// One change a partner makes to the projects: a request, and what its success
// means to the view that sent it. A new note keeps its client id under
// `retryKey` until the server has it, so a retried post is not a second note.
struct Change {
  QString method;
  QString path;
  std::optional<QJsonObject> body;
  After after = After::Nothing;
  QString retryKey;
  // The note editor's draft this change carries; forgotten once it went through.
  QString draftKey;
};

// Where a note body typed into the editor is kept until the server has it: by
// note for a correction, by project for a new note.
QString draftKey(const QString& projectId, const QJsonObject& item);

Change change(QString method, QString path, std::optional<QJsonObject> body, After after = After::Nothing,
              QString retryKey = {});

// The server's answer to a change, or the sentence its failure is shown with.
struct ChangeResult {
  QJsonValue answer;
  std::optional<QString> failure;
};

// `api` is the signed-in client the caller has just checked.
QCoro::Task<ChangeResult> send(QPointer<ChatApi> api, Change change);

}  // namespace hollowmere::projects

/*
 * Builds the change records the notebook sends and runs the request for one, catching whatever the
 * request throws and keeping only its text, so a failure comes back as a result and never escapes
 * the coroutine.
 */
#include "project_change.h"

#include <exception>
#include <utility>

namespace hollowmere::projects {

Change change(QString method, QString path, std::optional<QJsonObject> body, After after, QString retryKey) {
  return Change{std::move(method), std::move(path), std::move(body), after, std::move(retryKey), QString()};
}

// A note with no id is a new note, so its draft is keyed by project: project "p1" gives
// "project:p1", and note "n7" gives "item:n7".
QString draftKey(const QString& projectId, const QJsonObject& item) {
  const QString itemId = item.value(QStringLiteral("id")).toString();
  return itemId.isEmpty() ? QStringLiteral("project:") + projectId : QStringLiteral("item:") + itemId;
}

QCoro::Task<ChangeResult> send(QPointer<ChatApi> api, Change change) {
  ChangeResult result;
  try {
    result.answer = co_await api->request(change.path, change.method, change.body);
  } catch (...) {
    result.failure = errorText(std::current_exception());
  }
  co_return result;
}

}  // namespace hollowmere::projects

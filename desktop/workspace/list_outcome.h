#pragma once

#include "client/api.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <exception>
#include <optional>

namespace hollowmere {

// What a request for a list of records ended in, as a list view shows it:
// its rows, or the failure's text.
struct ListOutcome {
  bool failed = false;
  QString error;
  QList<QJsonObject> rows;

  // "loading" while there is no outcome yet, then "failed", "empty" or "rows".
  static QString statusOf(const std::optional<ListOutcome>& outcome) {
    if (!outcome) return QStringLiteral("loading");
    if (outcome->failed) return QStringLiteral("failed");
    return outcome->rows.isEmpty() ? QStringLiteral("empty") : QStringLiteral("rows");
  }

  // Awaits the request; its failure becomes the outcome instead of an exception.
  static QCoro::Task<ListOutcome> of(QCoro::Task<QList<QJsonObject>> request) {
    ListOutcome outcome;
    try {
      outcome.rows = co_await std::move(request);
    } catch (...) {
      outcome.failed = true;
      outcome.error = errorText(std::current_exception());
    }
    co_return outcome;
  }
};

}  // namespace hollowmere

#include "record_list_model.h"

#include "message_format.h"

#include <QDate>
#include <QHash>
#include <QSet>

#include <algorithm>

namespace hollowmere {

RecordListModel::RecordListModel(bool newestFirst, QObject* parent)
    : QAbstractListModel(parent), m_newestFirst(newestFirst) {}

int RecordListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(m_rows.size()); }

QVariant RecordListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= m_rows.size()) return {};
  const Row& row = m_rows[index.row()];
  switch (role) {
    case RecordRole:
      return QVariant::fromValue(row.record);
    case IdRole:
      return row.id;
    case SeparatorRole:
      return separatorAt(index.row());
    default:
      return {};
  }
}

QHash<int, QByteArray> RecordListModel::roleNames() const {
  return {{RecordRole, "record"}, {IdRole, "recordId"}, {SeparatorRole, "separator"}};
}

QJsonObject RecordListModel::at(int row) const {
  return row >= 0 && row < m_rows.size() ? m_rows[row].record : QJsonObject();
}
QString RecordListModel::idAt(int row) const { return row >= 0 && row < m_rows.size() ? m_rows[row].id : QString(); }

QString RecordListModel::separatorAt(int row) const {
  if (row < 0 || row >= m_rows.size() || !m_rows[row].separator) return {};
  const qint64 today = QDate::currentDate().toJulianDay();
  return dayLabel(m_rows[row].record.value(QStringLiteral("created_at")).toInteger(), today);
}

RecordListModel::Row RecordListModel::makeRow(const QJsonObject& record) const {
  Row row;
  const QJsonValue id = record.value(QStringLiteral("id"));
  row.id = id.isString() ? id.toString() : QString::number(id.toInteger());
  row.record = record;
  if (record.contains(QStringLiteral("created_at")))
    row.day = localDay(record.value(QStringLiteral("created_at")).toInteger());
  return row;
}

void RecordListModel::sync(const QList<QJsonObject>& given) {
  // The scope hands the same shared list again on notifications that did
  // not touch its messages (typing, presence): nothing to compare then.
  if (given.isSharedWith(m_last) && given.size() == m_last.size()) return;
  if (extend(given)) return;
  m_last = given;

  QList<Row> wanted;
  wanted.reserve(given.size());
  if (m_newestFirst)
    for (auto it = given.crbegin(); it != given.crend(); ++it) wanted.append(makeRow(*it));
  else
    for (const auto& record : given) wanted.append(makeRow(record));

  QHash<QString, int> wantedAt;
  wantedAt.reserve(wanted.size());
  for (int i = 0; i < wanted.size(); ++i) wantedAt.insert(wanted[i].id, i);

  const int before = int(m_rows.size());
  // Rows whose record left the list go first, from the back.
  for (int i = int(m_rows.size()) - 1; i >= 0; --i) {
    if (!wantedAt.contains(m_rows[i].id)) {
      int first = i;
      while (first > 0 && !wantedAt.contains(m_rows[first - 1].id)) --first;
      beginRemoveRows({}, first, i);
      m_rows.remove(first, i - first + 1);
      endRemoveRows();
      i = first;
    }
  }
  // The rows that stay must keep their order; otherwise start over.
  int last = -1;
  bool ordered = true;
  for (const auto& row : m_rows) {
    const int at = wantedAt.value(row.id);
    if (at < last) {
      ordered = false;
      break;
    }
    last = at;
  }
  if (!ordered) {
    beginResetModel();
    m_rows = wanted;
    refreshSeparators(-1, -1);
    endResetModel();
    ++m_resets;
    if (before != m_rows.size()) emit countChanged();
    return;
  }
  // Walk the wanted list, inserting runs of new rows and updating kept ones.
  int row = 0;
  for (int i = 0; i < wanted.size();) {
    if (row < m_rows.size() && m_rows[row].id == wanted[i].id) {
      if (m_rows[row].record != wanted[i].record) {
        m_rows[row].record = wanted[i].record;
        m_rows[row].day = wanted[i].day;
        const QModelIndex at = index(row);
        emit dataChanged(at, at, {RecordRole});
      }
      ++row;
      ++i;
      continue;
    }
    int end = i;
    while (end < wanted.size() && (row >= m_rows.size() || wanted[end].id != m_rows[row].id)) ++end;
    beginInsertRows({}, row, row + (end - i) - 1);
    for (int k = i; k < end; ++k) m_rows.insert(row + (k - i), wanted[k]);
    endInsertRows();
    row += end - i;
    i = end;
  }
  refreshSeparators(0, int(m_rows.size()) - 1);
  if (before != m_rows.size()) emit countChanged();
}

// The usual changes leave every held record as it was: new messages after
// them, or an older page before them. Only the new rows are made then, which
// keeps a conversation of thousands of messages cheap to follow.
bool RecordListModel::extend(const QList<QJsonObject>& given) {
  const qsizetype held = m_last.size();
  if (held == 0 || given.size() <= held || m_rows.size() != held) return false;
  const qsizetype added = given.size() - held;
  bool newer = std::equal(m_last.cbegin(), m_last.cend(), given.cbegin());
  if (!newer && !std::equal(m_last.cbegin(), m_last.cend(), given.cbegin() + added)) return false;
  const auto first = newer ? given.cbegin() + held : given.cbegin();
  QList<Row> rows;
  rows.reserve(added);
  for (auto it = first; it != first + added; ++it) rows.append(makeRow(*it));
  if (m_newestFirst) std::reverse(rows.begin(), rows.end());
  // Oldest first, newer rows go to the end; newest first, to the top.
  const int at = (newer != m_newestFirst) ? int(held) : 0;
  beginInsertRows({}, at, at + int(added) - 1);
  m_rows.insert(at, added, Row());
  std::move(rows.begin(), rows.end(), m_rows.begin() + at);
  endInsertRows();
  m_last = given;
  refreshSeparators(0, int(m_rows.size()) - 1);
  emit countChanged();
  return true;
}

// A message shows the day above it when it is the oldest or its local day
// differs from the message before it in time.
void RecordListModel::refreshSeparators(int first, int last) {
  const bool announce = first >= 0;
  for (int row = 0; row < m_rows.size(); ++row) {
    const int older = m_newestFirst ? row + 1 : row - 1;
    const bool separator = older < 0 || older >= m_rows.size() || m_rows[older].day != m_rows[row].day;
    if (separator != m_rows[row].separator) {
      m_rows[row].separator = separator;
      if (announce && row >= first && row <= last) {
        const QModelIndex at = index(row);
        emit dataChanged(at, at, {SeparatorRole});
      }
    }
  }
}

}  // namespace hollowmere

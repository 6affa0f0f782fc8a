#pragma once

#include <QAbstractListModel>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace hollowmere {

// Records shown by a list view, each row keeping its identity by "id": a
// replaced record changes in place, new records are inserted where they
// belong, so delegates are neither rebuilt nor moved needlessly.
//
// Messages are given oldest first and shown newest first (row 0 is the
// newest) so that an older page lands at the model's end and a bottom-to-top
// list keeps the visible rows still.
class RecordListModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("Made by the view states")
  Q_PROPERTY(int count READ count NOTIFY countChanged)
 public:
  enum Role { RecordRole = Qt::UserRole + 1, IdRole, SeparatorRole };

  explicit RecordListModel(bool newestFirst, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  // Brings the rows in line with `records` (in their given order).
  void sync(const QList<QJsonObject>& records);
  int count() const { return int(m_rows.size()); }
  Q_INVOKABLE QJsonObject at(int row) const;
  QString idAt(int row) const;
  // The day separator shown above a row's message: its label, or empty.
  QString separatorAt(int row) const;
  // Counts of structural changes, so tests can tell an in-place update
  // from a rebuild.
  int resets() const { return m_resets; }

 signals:
  void countChanged();

 private:
  struct Row {
    QString id;
    QJsonObject record;
    qint64 day = 0;
    bool separator = false;
  };
  Row makeRow(const QJsonObject& record) const;
  bool extend(const QList<QJsonObject>& given);
  void refreshSeparators(int first, int last);

  bool m_newestFirst;
  QList<Row> m_rows;
  QList<QJsonObject> m_last;
  int m_resets = 0;
};

}  // namespace hollowmere

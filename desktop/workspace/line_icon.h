#pragma once

#include <QColor>
#include <QPainterPath>
#include <QQuickPaintedItem>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace hollowmere {

// A small outline icon drawn by name in one colour on a 24-unit grid. The
// desktop fonts carry no pictographs and the software renderer draws no
// shapes, so every icon of the client is painted here. Unknown names draw
// nothing.
class LineIcon : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString name READ name WRITE setName NOTIFY changed)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY changed)
  // Sets the implicit width and height.
  Q_PROPERTY(qreal size READ size WRITE setSize NOTIFY changed)
  // Line width in grid units: 1.8 is 1.8 px at size 24.
  Q_PROPERTY(qreal weight READ weight WRITE setWeight NOTIFY changed)

 public:
  explicit LineIcon(QQuickItem* parent = nullptr);

  QString name() const { return m_name; }
  void setName(const QString& name);
  QColor color() const { return m_color; }
  void setColor(const QColor& color);
  qreal size() const { return m_size; }
  void setSize(qreal size);
  qreal weight() const { return m_weight; }
  void setWeight(qreal weight);

  // The stroked outline of an icon; empty for an unknown name.
  static QPainterPath outline(const QString& name);
  // Parts drawn filled rather than stroked (dots).
  static QPainterPath solid(const QString& name);
  // Absolute SVG path data (M, L, H, V, A, Z) as a painter path.
  static QPainterPath fromPathData(const QByteArray& data);

  void paint(QPainter* painter) override;

 signals:
  void changed();

 private:
  QString m_name;
  QColor m_color = Qt::black;
  qreal m_size = 18;
  qreal m_weight = 1.8;
};

}  // namespace hollowmere

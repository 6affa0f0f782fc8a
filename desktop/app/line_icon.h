#pragma once

#include <QColor>
#include <QPainterPath>
#include <QQuickPaintedItem>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace hollowmere {

// A small outline icon drawn by name, in one colour, so the sign-in screen
// needs no icon font or image files. Unknown names draw nothing.
class LineIcon : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)

public:
    explicit LineIcon(QQuickItem *parent = nullptr);

    QString name() const { return m_name; }
    void setName(const QString &name);
    QColor color() const { return m_color; }
    void setColor(const QColor &color);

    // The outline of an icon on a 24 × 24 grid; empty for an unknown name.
    static QPainterPath outline(const QString &name);
    // Parts drawn filled rather than stroked (dots, pupils).
    static QPainterPath solid(const QString &name);

    void paint(QPainter *painter) override;

signals:
    void nameChanged();
    void colorChanged();

private:
    QString m_name;
    QColor m_color = Qt::black;
};

} // namespace hollowmere

#include "line_icon.h"

#include <QPainter>
#include <QPen>
#include <QHash>
#include <QtMath>

#include <algorithm>
#include <cctype>
#include <cmath>

namespace hollowmere {

LineIcon::LineIcon(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  setImplicitSize(m_size, m_size);
}

void LineIcon::setName(const QString& name) {
  if (name == m_name) return;
  m_name = name;
  emit changed();
  update();
}

void LineIcon::setColor(const QColor& color) {
  if (color == m_color) return;
  m_color = color;
  emit changed();
  update();
}

void LineIcon::setSize(qreal size) {
  if (qFuzzyCompare(size, m_size)) return;
  m_size = size;
  setImplicitSize(size, size);
  emit changed();
}

void LineIcon::setWeight(qreal weight) {
  if (qFuzzyCompare(weight, m_weight)) return;
  m_weight = weight;
  emit changed();
  update();
}

namespace {

// Icons given as path data; the others are built in code below.
const QHash<QString, QByteArray>& pathIcons() {
  static const QHash<QString, QByteArray> icons{
      {QStringLiteral("search"),
       QByteArrayLiteral("M17 10.5 A6.5 6.5 0 1 1 4 10.5 A6.5 6.5 0 1 1 17 10.5 Z M15.3 15.3 L20.5 20.5")},
      {QStringLiteral("bubble"), QByteArrayLiteral("M4 6 A2 2 0 0 1 6 4 H18 A2 2 0 0 1 20 6 V14.5 A2 2 0 0 1 18 16.5 "
                                                   "H10.5 L6.5 20 V16.5 H6 A2 2 0 0 1 4 14.5 Z")},
      {QStringLiteral("bubbles"),
       QByteArrayLiteral("M2.5 5 A2 2 0 0 1 4.5 3 H13.5 A2 2 0 0 1 15.5 5 V10.5 A2 2 0 0 1 13.5 12.5 H8 L5 15 V12.5 "
                         "H4.5 A2 2 0 0 1 2.5 10.5 Z M18.5 8 H19.5 A2 2 0 0 1 21.5 10 V15.5 A2 2 0 0 1 19.5 17.5 H19 "
                         "V20 L16 17.5 H11 A2 2 0 0 1 9 15.5 V15")},
      {QStringLiteral("briefcase"),
       QByteArrayLiteral("M3.5 9 A2 2 0 0 1 5.5 7 H18.5 A2 2 0 0 1 20.5 9 V18 A2 2 0 0 1 18.5 20 H5.5 A2 2 0 0 1 3.5 "
                         "18 Z M9 7 V5.5 A1.5 1.5 0 0 1 10.5 4 H13.5 A1.5 1.5 0 0 1 15 5.5 V7 M3.5 12.5 H20.5")},
      {QStringLiteral("folder"), QByteArrayLiteral("M3.5 6.5 A1.5 1.5 0 0 1 5 5 H9.5 L11.5 7 H19 A1.5 1.5 0 0 1 20.5 "
                                                   "8.5 V17.5 A1.5 1.5 0 0 1 19 19 H5 A1.5 1.5 0 0 1 3.5 17.5 Z")},
      {QStringLiteral("folderOpen"),
       QByteArrayLiteral("M3.5 17.5 V6.5 A1.5 1.5 0 0 1 5 5 H9.5 L11.5 7 H17.5 A1.5 1.5 0 0 1 19 8.5 V10.2 M3.5 17.5 "
                         "L6.2 11.2 A1.6 1.6 0 0 1 7.6 10.2 H20.4 A1 1 0 0 1 21.3 11.6 L18.8 18 A1.6 1.6 0 0 1 17.4 19 "
                         "H5 A1.5 1.5 0 0 1 3.5 17.5 Z")},
      {QStringLiteral("phone"),
       QByteArrayLiteral("M6.5 3.5 H9 L10.5 8 L8.5 9.5 A11 11 0 0 0 14.5 15.5 L16 13.5 L20.5 15 V17.5 A2 2 0 0 1 18.5 "
                         "19.5 A15 15 0 0 1 4.5 5.5 A2 2 0 0 1 6.5 3.5 Z")},
      {QStringLiteral("pin"),
       QByteArrayLiteral("M8.5 3.5 H15.5 M10 3.5 V9.5 L7 13 V14.5 H17 V13 L14 9.5 V3.5 M12 14.5 V20.5")},
      {QStringLiteral("video"), QByteArrayLiteral("M3 8 A2 2 0 0 1 5 6 H13.5 A2 2 0 0 1 15.5 8 V16 A2 2 0 0 1 13.5 18 "
                                                  "H5 A2 2 0 0 1 3 16 Z M15.5 10.5 L21 7.5 V16.5 L15.5 13.5")},
      {QStringLiteral("sliders"),
       QByteArrayLiteral("M4 7 H12.5 M17.5 7 H20 M17.5 7 A2.5 2.5 0 1 1 12.5 7 A2.5 2.5 0 1 1 17.5 7 M4 17 H6.5 M11.5 "
                         "17 H20 M11.5 17 A2.5 2.5 0 1 1 6.5 17 A2.5 2.5 0 1 1 11.5 17")},
      {QStringLiteral("info"),
       QByteArrayLiteral("M21 12 A9 9 0 1 1 3 12 A9 9 0 1 1 21 12 Z M12 11 V16.5 M12 7.7 V7.9")},
      {QStringLiteral("close"), QByteArrayLiteral("M6.5 6.5 L17.5 17.5 M17.5 6.5 L6.5 17.5")},
      {QStringLiteral("refresh"), QByteArrayLiteral("M19.5 12 A7.5 7.5 0 1 1 17.3 6.7 M18 2.8 V7.2 H13.6")},
      {QStringLiteral("bell"), QByteArrayLiteral("M6 16.5 V11 A6 6 0 0 1 18 11 V16.5 L19.5 18 H4.5 Z M10 20.5 H14")},
      {QStringLiteral("wave"), QByteArrayLiteral("M4 10.5 V13.5 M8 7 V17 M12 4 V20 M16 7.5 V16.5 M20 10.5 V13.5")},
      {QStringLiteral("mic"), QByteArrayLiteral("M9 6.5 A3 3 0 0 1 15 6.5 V11.5 A3 3 0 0 1 9 11.5 Z M5.5 11 A6.5 6.5 0 "
                                                "0 0 18.5 11 M12 17.5 V20.5 M9 20.5 H15")},
      {QStringLiteral("micOff"), QByteArrayLiteral("M9 6.5 A3 3 0 0 1 15 6.5 V11.5 A3 3 0 0 1 9 11.5 Z M5.5 11 A6.5 "
                                                   "6.5 0 0 0 18.5 11 M12 17.5 V20.5 M9 20.5 H15 M4 4 L20 20")},
      {QStringLiteral("hangUp"),
       QByteArrayLiteral("M3 13.5 A13 13 0 0 1 21 13.5 L20 16.5 L16 15.5 V13 A10 10 0 0 0 8 13 V15.5 L4 16.5 Z")},
      {QStringLiteral("copy"),
       QByteArrayLiteral(
           "M8.5 10 A1.5 1.5 0 0 1 10 8.5 H18.5 A1.5 1.5 0 0 1 20 10 V18.5 A1.5 1.5 0 0 1 18.5 20 H10 A1.5 1.5 0 0 1 "
           "8.5 18.5 Z M5.5 15.5 A1.5 1.5 0 0 1 4 14 V5.5 A1.5 1.5 0 0 1 5.5 4 H14 A1.5 1.5 0 0 1 15.5 5.5")}};
  return icons;
}

// An SVG elliptical arc from `from` to `to`, by the endpoint-to-centre
// conversion of the SVG implementation notes, as a painter arc.
void arcTo(QPainterPath& path, QPointF from, double rx, double ry, double rotation, bool large, bool sweep,
           QPointF to) {
  if (rx == 0 || ry == 0 || from == to) {
    path.lineTo(to);
    return;
  }
  rx = std::abs(rx);
  ry = std::abs(ry);
  const double phi = qDegreesToRadians(rotation);
  const double c = std::cos(phi), s = std::sin(phi);
  const double dx = (from.x() - to.x()) / 2, dy = (from.y() - to.y()) / 2;
  const double x1 = c * dx + s * dy, y1 = -s * dx + c * dy;
  const double lambda = (x1 * x1) / (rx * rx) + (y1 * y1) / (ry * ry);
  if (lambda > 1) {
    rx *= std::sqrt(lambda);
    ry *= std::sqrt(lambda);
  }
  const double num = rx * rx * ry * ry - rx * rx * y1 * y1 - ry * ry * x1 * x1;
  const double den = rx * rx * y1 * y1 + ry * ry * x1 * x1;
  double k = std::sqrt(std::max(0.0, num / den));
  if (large == sweep) k = -k;
  const double cx1 = k * rx * y1 / ry, cy1 = -k * ry * x1 / rx;
  const double cx = c * cx1 - s * cy1 + (from.x() + to.x()) / 2;
  const double cy = s * cx1 + c * cy1 + (from.y() + to.y()) / 2;
  const auto angle = [](double ux, double uy, double vx, double vy) {
    return std::atan2(ux * vy - uy * vx, ux * vx + uy * vy);
  };
  const double start = angle(1, 0, (x1 - cx1) / rx, (y1 - cy1) / ry);
  double delta = angle((x1 - cx1) / rx, (y1 - cy1) / ry, (-x1 - cx1) / rx, (-y1 - cy1) / ry);
  if (!sweep && delta > 0) delta -= 2 * M_PI;
  else if (sweep && delta < 0) delta += 2 * M_PI;
  // The icons use unrotated arcs; painter angles run counter-clockwise with
  // y up, hence the signs.
  path.arcTo(QRectF(cx - rx, cy - ry, 2 * rx, 2 * ry), -qRadiansToDegrees(start), -qRadiansToDegrees(delta));
}

}  // namespace

QPainterPath LineIcon::fromPathData(const QByteArray& data) {
  QPainterPath path;
  // Commands may touch their first number ("M4 6"): give every letter room.
  QByteArray spaced;
  for (const char c : data) {
    if (std::isalpha(static_cast<unsigned char>(c))) spaced.append(' ').append(c).append(' ');
    else spaced.append(c == ',' ? ' ' : c);
  }
  const QList<QByteArray> tokens = spaced.simplified().split(' ');
  qsizetype i = 0;
  const auto number = [&] { return i < tokens.size() ? tokens[i++].toDouble() : 0.0; };
  char command = 0;
  while (i < tokens.size()) {
    const QByteArray& token = tokens[i];
    if (!token.isEmpty() && std::isalpha(static_cast<unsigned char>(token[0]))) {
      command = token[0];
      ++i;
    }
    const QPointF at = path.currentPosition();
    switch (command) {
      case 'M': {
        const double x = number();
        path.moveTo(x, number());
        command = 'L';  // further pairs are lines
        break;
      }
      case 'L': {
        const double x = number();
        path.lineTo(x, number());
        break;
      }
      case 'H':
        path.lineTo(number(), at.y());
        break;
      case 'V':
        path.lineTo(at.x(), number());
        break;
      case 'A': {
        const double rx = number(), ry = number(), rotation = number();
        const bool large = number() != 0, sweep = number() != 0;
        const double x = number();
        arcTo(path, at, rx, ry, rotation, large, sweep, QPointF(x, number()));
        break;
      }
      case 'Z':
        path.closeSubpath();
        command = 0;
        break;
      default:
        ++i;  // not a command this reader knows: skip it
        break;
    }
  }
  return path;
}

QPainterPath LineIcon::outline(const QString& name) {
  const auto given = pathIcons().constFind(name);
  if (given != pathIcons().cend()) return fromPathData(*given);
  QPainterPath p;
  if (name == QLatin1String("lock")) {
    p.moveTo(8, 11);
    p.lineTo(8, 8);
    p.arcTo(QRectF(8, 4, 8, 8), 180, -180);
    p.lineTo(16, 11);
    p.addRoundedRect(QRectF(5, 11, 14, 10), 2.5, 2.5);
  } else if (name == QLatin1String("server")) {
    p.addRoundedRect(QRectF(3.5, 4, 17, 7), 2, 2);
    p.addRoundedRect(QRectF(3.5, 13, 17, 7), 2, 2);
  } else if (name == QLatin1String("person")) {
    p.addEllipse(QPointF(12, 8), 4, 4);
    p.moveTo(4.5, 20.5);
    p.cubicTo(4.5, 16.5, 8, 14.5, 12, 14.5);
    p.cubicTo(16, 14.5, 19.5, 16.5, 19.5, 20.5);
  } else if (name == QLatin1String("at")) {
    p.addEllipse(QPointF(12, 12), 3.8, 3.8);
    p.moveTo(15.8, 8.5);
    p.lineTo(15.8, 13.2);
    p.cubicTo(15.8, 16.8, 20.6, 16.8, 20.6, 12);
    p.arcTo(QRectF(3.4, 3.4, 17.2, 17.2), 0, 290);
  } else if (name == QLatin1String("key")) {
    p.addEllipse(QPointF(8, 15.5), 4.5, 4.5);
    p.moveTo(11.2, 12.3);
    p.lineTo(20, 3.5);
    p.moveTo(15.5, 8);
    p.lineTo(18.5, 11);
    p.moveTo(18, 5.5);
    p.lineTo(20.5, 8);
  } else if (name == QLatin1String("eye") || name == QLatin1String("eye-off")) {
    p.moveTo(2.5, 12);
    p.cubicTo(5.5, 6, 18.5, 6, 21.5, 12);
    p.cubicTo(18.5, 18, 5.5, 18, 2.5, 12);
    p.addEllipse(QPointF(12, 12), 3, 3);
    if (name == QLatin1String("eye-off")) {
      p.moveTo(4, 4);
      p.lineTo(20, 20);
    }
  } else if (name == QLatin1String("shield")) {
    p.moveTo(12, 2.5);
    p.lineTo(19.5, 5.5);
    p.lineTo(19.5, 11);
    p.cubicTo(19.5, 15.8, 16.3, 19.3, 12, 21.5);
    p.cubicTo(7.7, 19.3, 4.5, 15.8, 4.5, 11);
    p.lineTo(4.5, 5.5);
    p.closeSubpath();
    p.moveTo(8.6, 12);
    p.lineTo(11, 14.4);
    p.lineTo(15.6, 9.6);
  } else if (name == QLatin1String("arrow")) {
    p.moveTo(4, 12);
    p.lineTo(20, 12);
    p.moveTo(14, 6);
    p.lineTo(20, 12);
    p.lineTo(14, 18);
  }
  return p;
}

QPainterPath LineIcon::solid(const QString& name) {
  QPainterPath p;
  if (name == QLatin1String("server")) {
    p.addEllipse(QPointF(7.5, 7.5), 1.2, 1.2);
    p.addEllipse(QPointF(7.5, 16.5), 1.2, 1.2);
  } else if (name == QLatin1String("lock")) {
    p.addEllipse(QPointF(12, 16), 1.3, 1.3);
  }
  return p;
}

void LineIcon::paint(QPainter* painter) {
  const QPainterPath stroked = outline(m_name);
  if (stroked.isEmpty()) return;
  const double scale = std::min(width(), height()) / 24.0;
  if (scale <= 0) return;
  painter->setRenderHint(QPainter::Antialiasing);
  painter->translate((width() - 24 * scale) / 2, (height() - 24 * scale) / 2);
  painter->scale(scale, scale);
  // Thin icons vanish when small; keep the line about 1.6 px on screen.
  QPen pen(m_color, std::max(m_weight, 1.6 / scale), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  painter->setPen(pen);
  painter->setBrush(Qt::NoBrush);
  painter->drawPath(stroked);
  painter->setPen(Qt::NoPen);
  painter->setBrush(m_color);
  painter->drawPath(solid(m_name));
}

}  // namespace hollowmere

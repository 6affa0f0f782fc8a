#pragma once

// What every view test does with its window: find items by objectName, aim
// at them, type, and leave a screenshot for a person to look at.

#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QPoint>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>
#include <QTest>

namespace hollowmere::test {

// Delegates of repeaters and lists are found through the item tree, not
// through object ownership.
inline QQuickItem* findItem(QQuickItem* item, const QString& name, bool shownOnly) {
  if (item->objectName() == name && (!shownOnly || item->isVisible())) return item;
  const QList<QQuickItem*> children = item->childItems();
  for (QQuickItem* child : children)
    if (QQuickItem* found = findItem(child, name, shownOnly)) return found;
  return nullptr;
}

inline QPoint centreOf(const QQuickItem* item) {
  return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
}

// The centre of an item once it holds still: a strip laid out again or a
// row sliding into place moves its buttons for a while on a busy machine,
// and a click aimed while it moves lands beside them.
inline QPoint settledCentre(const QQuickItem* item, int stillMs = 150, int limitMs = 20000) {
  QRectF last;
  QElapsedTimer still;
  still.start();
  (void)QTest::qWaitFor(
      [&] {
        const QRectF now = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
        if (now != last) {
          last = now;
          still.restart();
        }
        return still.elapsed() >= stillMs;
      },
      limitMs);
  return last.center().toPoint();
}

// How far an item's right edge stands from another's, in the scene.
inline double rightEdgeGap(const QQuickItem* inner, const QQuickItem* outer) {
  return outer->mapToScene(QPointF(outer->width(), 0)).x() - inner->mapToScene(QPointF(inner->width(), 0)).x();
}

inline void typeText(QQuickWindow* window, const QString& text) {
  for (const QChar c : text) QTest::keyClick(window, c.toLatin1());
}

// Saves the window as NAME.png under HOLLOWMERE_SCREENSHOTS once the last
// changes have been drawn.
inline bool saveScreenshot(QQuickWindow* window, const QString& name, int settleMs = 150) {
  const QString dir =
      qEnvironmentVariable("HOLLOWMERE_SCREENSHOTS", QDir::currentPath() + QStringLiteral("/screenshots"));
  QDir().mkpath(dir);
  QTest::qWait(settleMs);
  const QImage image = window->grabWindow();
  return !image.isNull() && image.save(dir + QStringLiteral("/") + name + QStringLiteral(".png"));
}

}  // namespace hollowmere::test

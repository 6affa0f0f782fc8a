#pragma once

#include <QPointF>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

namespace hollowmere {

// The containment mask of a view that must not react while a modal dialog
// stands over it. A modal dialog takes the press, but pointer handlers
// behind it still see the press and its release as bystanders and act on
// them: a right-click in a dialog could open the menu of the message behind
// it. A clipping item whose mask holds no point is skipped whole by the
// pointer delivery, handlers, hover and wheel included.
//
// The shield fills the item it guards. It holds that item's points unless a
// modal dialog is open above it: above the screen, any; above a dialog, one
// stacked higher than the dialog the shield lives in.
class ModalShield : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT

 public:
  using QQuickItem::QQuickItem;

  bool blocking() const;
  bool contains(const QPointF& point) const override;
};

}  // namespace hollowmere

#include "modal_shield.h"

#include <QQuickWindow>

#include <algorithm>

namespace hollowmere {

namespace {
bool isA(const QObject* object, const char* className) {
  for (const QMetaObject* type = object ? object->metaObject() : nullptr; type; type = type->superClass())
    if (qstrcmp(type->className(), className) == 0) return true;
  return false;
}

// The layer the window's dialogs and menus are shown in, made with the first one.
const QQuickItem* overlayOf(const QQuickWindow* window) {
  if (!window) return nullptr;
  const QList<QQuickItem*> layers = window->contentItem()->childItems();
  const auto found =
      std::find_if(layers.begin(), layers.end(), [](QQuickItem* item) { return isA(item, "QQuickOverlay"); });
  return found == layers.end() ? nullptr : *found;
}
}  // namespace

bool ModalShield::blocking() const {
  const QQuickItem* overlay = overlayOf(window());
  if (!overlay) return false;
  // The dialog this shield lives in, if any: its item sits in the overlay.
  const QQuickItem* own = parentItem();
  while (own && own->parentItem() != overlay) own = own->parentItem();
  // The overlay paints its items by z, then in order; the last painted is on
  // top. Each item that stands for a dialog or menu is owned by its popup.
  QList<QQuickItem*> stack = overlay->childItems();
  std::stable_sort(stack.begin(), stack.end(),
                   [](const QQuickItem* a, const QQuickItem* b) { return a->z() < b->z(); });
  bool above = own == nullptr;
  for (const QQuickItem* item : stack) {
    if (item == own) {
      above = true;
      continue;
    }
    if (!above || !item->isVisible()) continue;
    const QObject* popup = item->parent();
    if (isA(popup, "QQuickPopup") && popup->property("modal").toBool()) return true;
  }
  return false;
}

bool ModalShield::contains(const QPointF& point) const { return !blocking() && QQuickItem::contains(point); }

}  // namespace hollowmere

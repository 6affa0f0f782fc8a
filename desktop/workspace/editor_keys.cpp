#include "editor_keys.h"

namespace hollowmere {

bool EditorKeys::saves(int key, int modifiers) {
  return (key == Qt::Key_Return || key == Qt::Key_Enter) && (modifiers & ~Qt::KeypadModifier) == Qt::ControlModifier;
}

}  // namespace hollowmere

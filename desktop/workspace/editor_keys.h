#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace hollowmere {

// The keys every editor with a save button saves on.
class EditorKeys : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  explicit EditorKeys(QObject* parent = nullptr) : QObject(parent) {}
  // Ctrl+Enter, on either Enter key; a lone Enter stays a new line.
  Q_INVOKABLE static bool saves(int key, int modifiers);
};

}  // namespace hollowmere

/*
 * Puts a WorkspaceScreen, built from inline QML with the given chat and a CallService made from
 * it, into its own window, then drives it as tests need: finding items by name, clicking, typing,
 * clearing fields, resizing and saving screenshots. open must succeed first, since most other
 * members use the window and item it sets.
 */
#pragma once

// A workspace screen in its own offscreen window, driven like a person would.

#include "window_support.h"

#include "calls/call_service.h"
#include "workspace_screen.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <memory>

namespace hollowmere::test {

// One window showing a workspace screen for a state.
struct ScreenWindow {
  // Declared before window, so it is destroyed after it, and the screen holding a pointer to it
  // goes first.
  std::unique_ptr<CallService> calls;
  std::unique_ptr<QQuickWindow> window;
  QQuickItem* item = nullptr;

  bool open(QQmlEngine& engine, ChatState& chat, QSize size) {
    calls = std::make_unique<CallService>(&chat);
    window = std::make_unique<QQuickWindow>();
    window->resize(size);
    window->setColor(QColor(0xF8, 0xF9, 0xF6));
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nimport Hollowmere.Workspace\nWorkspaceScreen {}", QUrl());
    QObject* made =
        component.createWithInitialProperties({{QStringLiteral("chat"), QVariant::fromValue(&chat)},
                                               {QStringLiteral("calls"), QVariant::fromValue(calls.get())}});
    // On failure the window stays made but unshown, and item stays null.
    if (!made) {
      qWarning() << component.errorString();
      return false;
    }
    item = qobject_cast<QQuickItem*>(made);
    // The visual parent makes it paint in the window; the QObject parent below makes it deleted
    // with the window's content item.
    item->setParentItem(window->contentItem());
    item->setParent(window->contentItem());
    item->setSize(size);
    window->show();
    // Returns whether the window was exposed within the default timeout.
    return QTest::qWaitForWindowExposed(window.get());
  }

  void resize(QSize size) {
    window->resize(size);
    item->setSize(size);
    // Lets the event loop handle the new size before the test looks at the layout.
    QTest::qWait(50);
  }

  WorkspaceScreenState* state() const { return item->property("screenState").value<WorkspaceScreenState*>(); }

  // Popups live in the window's overlay: searched through the item tree.
  QQuickItem* find(const QString& name) const { return findItem(window->contentItem(), name, false); }
  QQuickItem* findShown(const QString& name) const { return findItem(window->contentItem(), name, true); }
  bool shown(const QString& name) const { return findShown(name) != nullptr; }
  // Dialogs and menus are objects, not items.
  QObject* popup(const QString& name) const { return item->findChild<QObject*>(name); }
  bool opened(const QString& name) const {
    QObject* found = popup(name);
    return found && found->property("opened").toBool();
  }

  QPoint centre(QQuickItem* target) const { return centreOf(target); }
  // Clicks a shown item once it has come and holds still.
  bool click(const QString& name) {
    QQuickItem* target = nullptr;
    // Gives up without clicking after 20 seconds if no shown item of that name appears.
    if (!QTest::qWaitFor([&] { return (target = findShown(name)) != nullptr; }, 20000)) return false;
    QTest::mouseClick(window.get(), Qt::LeftButton, Qt::NoModifier, settledCentre(target));
    return true;
  }
  void type(const QString& text) { typeText(window.get(), text); }
  void clearField() {
    // Acts on whichever field has focus: select all, then delete the selection.
    QTest::keyClick(window.get(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(window.get(), Qt::Key_Backspace);
  }
  QString text(const QString& name) const {
    QQuickItem* found = find(name);
    return found ? found->property("text").toString() : QString();
  }

  // A failed save fails the running test and returns from this function.
  void shoot(const QString& name) { QVERIFY(saveScreenshot(window.get(), QStringLiteral("workspace-") + name, 200)); }
};

}  // namespace hollowmere::test

/*
 * Shows one dialog type in its own window for tests: it writes a host Item in QML that declares
 * one var property per input and binds the dialog's property of the same name to it, creates that
 * host inside the window, then calls the dialog's open. find and click then reach the shown items
 * by name.
 */
#pragma once

// A window showing one call dialog, made from its QML type with its inputs,
// for the call window tests and benchmarks.

#include "window_support.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QVariantMap>

namespace hollowmere::test {

// One window holding one dialog, made from its QML type with its inputs.
struct DialogWindow {
  QQuickWindow window;
  QObject* host = nullptr;

  QObject* open(QQmlEngine& engine, const QByteArray& type, const QVariantMap& inputs, QSize size = QSize(1280, 800)) {
    window.resize(size);
    window.setColor(QColor(0xF8, 0xF9, 0xF6));
    QByteArray properties, bindings;
    for (auto it = inputs.cbegin(); it != inputs.cend(); ++it) {
      properties += "property var " + it.key().toUtf8() + "\n";
      bindings += it.key().toUtf8() + ": host." + it.key().toUtf8() + "\n";
    }
    // With inputs {call: x}, the host gets "property var call" and the dialog gets "call:
    // host.call".
    const QByteArray qml = "import QtQuick\nimport Hollowmere.Calls\nItem {\nid: host\nanchors.fill: parent\n" +
                           properties + "property alias dialog: dialog\n" + type + " {\nid: dialog\n" + bindings +
                           "}\n}\n";
    QQmlComponent component(&engine);
    component.setData(qml, QUrl());
    // beginCreate leaves construction open, so the inputs land as initial properties before
    // completeCreate finishes the host and its bindings.
    host = component.beginCreate(engine.rootContext());
    if (!host) {
      qWarning() << component.errorString();
      return nullptr;
    }
    auto* item = qobject_cast<QQuickItem*>(host);
    item->setParentItem(window.contentItem());
    item->setParent(window.contentItem());
    component.setInitialProperties(host, inputs);
    component.completeCreate();
    window.show();
    // A window that is never exposed yields null, just as a QML error does.
    if (!QTest::qWaitForWindowExposed(&window)) return nullptr;
    QObject* dialog = host->property("dialog").value<QObject*>();
    QMetaObject::invokeMethod(dialog, "open");
    return dialog;
  }
  QQuickItem* find(const QString& name) const { return findItem(window.contentItem(), name, true); }
  void click(const QString& name) {
    if (QQuickItem* item = find(name)) QTest::mouseClick(&window, Qt::LeftButton, {}, centreOf(item));
    else qWarning() << "no shown item" << name;
  }
};

}  // namespace hollowmere::test

#pragma once

#include "calls/call_service.h"
#include "client/chat_state.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace hollowmere {

// The root view's state: the run's one ChatState and the one CallService
// made for it, and which of the three screens they call for.
class HollowmereAppState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("Made by the entry point, which owns the run")
  Q_PROPERTY(hollowmere::ChatState* chat READ chat CONSTANT)
  Q_PROPERTY(hollowmere::CallService* calls READ calls CONSTANT)
  Q_PROPERTY(QString screen READ screen NOTIFY changed)

 public:
  // Without options the keyring keeps the session and the environment
  // decides the test mode.
  explicit HollowmereAppState(ChatStateOptions options = {}, QObject* parent = nullptr);
  ~HollowmereAppState() override;

  ChatState* chat() const { return m_chat; }
  CallService* calls() const { return m_calls; }

  // "starting", "signedOut" or "signedIn", from the session alone.
  static QString screenFor(bool loading, bool signedIn);
  QString screen() const;
  // The workspace is up with its channels and live updates.
  bool workspaceReady() const;

  // Once, when the root view appears: restore runs on without being waited for.
  Q_INVOKABLE void start();
  // Once, when the window goes: the call service before the state it uses.
  Q_INVOKABLE void end();

 signals:
  void changed();

 private:
  // The replay player reads from the server on its own, so it is told which
  // certificate the person trusted, whenever that changes.
  void sharePinnedCertificate();

  CertificatePin m_sharedPin;
  QPointer<ChatState> m_chat;
  QPointer<CallService> m_calls;
  bool m_started = false;
  bool m_ended = false;
};

}  // namespace hollowmere

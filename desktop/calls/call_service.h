#pragma once

#include "client/chat_state.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace hollowmere {

// The one call controller of a run, made right after the root ChatState.
// It holds what the workspace screen and its call banner read; placing,
// answering and media arrive with the call window.
class CallService : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the application root")
    Q_PROPERTY(QVariant call READ callValue NOTIFY changed)
    Q_PROPERTY(bool soloPreview READ soloPreview NOTIFY changed)
    Q_PROPERTY(bool joined READ joined NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool incoming READ incoming NOTIFY changed)
    Q_PROPERTY(bool mediaConnected READ mediaConnected NOTIFY changed)
    Q_PROPERTY(bool recording READ recording NOTIFY changed)
    Q_PROPERTY(bool muted READ muted NOTIFY changed)

public:
    explicit CallService(ChatState *chat, QObject *parent = nullptr);

    ChatState *chat() const { return m_chat; }
    std::optional<QJsonObject> call() const { return m_call; }
    bool soloPreview() const { return m_soloPreview; }
    bool joined() const { return m_joined; }
    bool busy() const { return m_busy; }
    bool mediaConnected() const { return m_mediaConnected; }
    bool recording() const { return m_recording; }
    bool muted() const { return m_muted; }
    bool incoming() const;

    // Whether a new call or solo session may start now.
    bool idle() const { return !m_soloPreview && !m_call && !m_busy; }

    QCoro::Task<> hangUp();
    void dispose();

signals:
    void changed();

private:
    QVariant callValue() const { return m_call ? QVariant(*m_call) : QVariant(); }
    void notify() { emit changed(); }

    QPointer<ChatState> m_chat;
    std::optional<QJsonObject> m_call;
    bool m_soloPreview = false;
    bool m_joined = false;
    bool m_busy = false;
    bool m_mediaConnected = false;
    bool m_recording = false;
    bool m_muted = false;
    bool m_disposed = false;
};

} // namespace hollowmere

#include "call_service.h"

namespace hollowmere {

CallService::CallService(ChatState *chat, QObject *parent) : QObject(parent), m_chat(chat) {}

bool CallService::incoming() const
{
    if (!m_call || !m_chat || !m_chat->user())
        return false;
    const QString me = m_chat->user()->value(QStringLiteral("id")).toString();
    return m_call->value(QStringLiteral("callee_id")).toString() == me
        && m_call->value(QStringLiteral("state")).toString() == QStringLiteral("ringing");
}

QCoro::Task<> CallService::hangUp()
{
    // Nothing can be live yet: no operation of this service starts a call.
    m_call.reset();
    m_soloPreview = false;
    m_joined = false;
    notify();
    co_return;
}

void CallService::dispose()
{
    m_disposed = true;
    m_call.reset();
    m_soloPreview = false;
}

} // namespace hollowmere

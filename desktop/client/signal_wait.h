#pragma once

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <coroutine>
#include <functional>
#include <memory>

namespace hollowmere {

// Awaits until `done()` holds, re-checking whenever `obj` emits `signal`, at
// most `limit`; also ends when `obj` is destroyed. A signal emitted several
// times in a row resumes the waiter once, on a later turn of the event loop,
// so the emitter is never re-entered from the resumed step.
template <typename T, typename Signal>
class SignalWait {
 public:
  SignalWait(T* obj, Signal signal, std::function<bool()> done, std::chrono::milliseconds limit)
      : m_obj(obj), m_signal(signal), m_done(std::move(done)), m_limit(limit), m_state(std::make_shared<State>()) {}

  bool await_ready() const { return !m_obj || m_done(); }

  void await_suspend(std::coroutine_handle<> handle) {
    std::shared_ptr<State> state = m_state;
    state->handle = handle;
    std::weak_ptr<State> weak = state;
    std::function<bool()> done = m_done;
    state->signalConnection = QObject::connect(m_obj, m_signal, m_obj, [weak, done](auto&&...) {
      if (auto s = weak.lock(); s && done()) finish(s);
    });
    state->destroyedConnection = QObject::connect(m_obj, &QObject::destroyed, [weak] {
      if (auto s = weak.lock()) finish(s);
    });
    state->timer = new QTimer();
    state->timer->setSingleShot(true);
    QObject::connect(state->timer, &QTimer::timeout, [weak] {
      if (auto s = weak.lock()) finish(s);
    });
    state->timer->start(int(m_limit.count()));
  }

  // Whether the condition held when the wait ended.
  bool await_resume() const { return m_obj && m_done(); }

 private:
  struct State {
    std::coroutine_handle<> handle;
    QMetaObject::Connection signalConnection;
    QMetaObject::Connection destroyedConnection;
    QTimer* timer = nullptr;
    bool finished = false;
  };

  static void finish(const std::shared_ptr<State>& state) {
    if (state->finished) return;
    state->finished = true;
    QObject::disconnect(state->signalConnection);
    QObject::disconnect(state->destroyedConnection);
    if (state->timer) {
      state->timer->stop();
      state->timer->deleteLater();
      state->timer = nullptr;
    }
    std::shared_ptr<State> keep = state;
    QTimer::singleShot(0, [keep] { keep->handle.resume(); });
  }

  QPointer<T> m_obj;
  Signal m_signal;
  std::function<bool()> m_done;
  std::chrono::milliseconds m_limit;
  std::shared_ptr<State> m_state;
};

}  // namespace hollowmere

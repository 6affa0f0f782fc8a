#pragma once

#include <QString>

#include <cstdint>

namespace hollowmere {

// Keeps the screen awake while something plays. On a Linux desktop it asks
// the session's freedesktop ScreenSaver service; where there is none it does
// nothing, so playback works the same without it.
class ScreenWakeLock {
 public:
  ScreenWakeLock() = default;
  ~ScreenWakeLock() { release(); }
  ScreenWakeLock(const ScreenWakeLock&) = delete;
  ScreenWakeLock& operator=(const ScreenWakeLock&) = delete;

  void acquire(const QString& reason);
  void release();
  bool held() const { return m_held; }

  // An empty text when the desktop keeps screens awake on request; else why not.
  static QString availability();

 private:
  bool m_held = false;
  std::uint32_t m_cookie = 0;
};

}  // namespace hollowmere

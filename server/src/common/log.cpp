/*
 * Each line is prefixed with a UTC ISO 8601 timestamp to the millisecond, taken from a single
 * clock reading so the seconds and milliseconds agree, and standard output is flushed after every
 * line.
 */
#include "common/log.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace hm {

void logLine(std::string_view line) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  std::printf("%s.%03dZ %.*s\n", stamp, int(ms), int(line.size()), line.data());
  std::fflush(stdout);
}

}  // namespace hm

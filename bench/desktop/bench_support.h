#pragma once

// What the desktop benchmarks measure with: resident memory and medians.

#include <QByteArray>
#include <QFile>

#include <algorithm>
#include <vector>

namespace hollowmere::bench {

// A field of /proc/self/status in MiB; -1 when it cannot be read.
inline double statusMiB(const char* field) {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n'))
    if (line.startsWith(field)) return line.mid(qstrlen(field)).trimmed().split(' ').first().toDouble() / 1024.0;
  return -1;
}

// All of the resident memory, and its anonymous part (heap and stacks), which
// leaves out the shared libraries' pages, of which a software GL driver maps a
// hundred MiB.
inline double residentMiB() { return statusMiB("VmRSS:"); }
inline double anonymousMiB() { return statusMiB("RssAnon:"); }

template <typename T>
double median(std::vector<T> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? double(values[n / 2]) : (double(values[n / 2 - 1]) + double(values[n / 2])) / 2.0;
}

}  // namespace hollowmere::bench

#include "media_layer.h"

#include "hollowmere/media/media.h"

#include <QPromise>
#include <QThreadPool>

#include <cstdio>
#include <memory>
#include <string>

namespace hollowmere {

namespace {

void setUp() {
  media::initialize();
  const std::vector<std::string> missing = media::missingElements();
  if (missing.empty()) return;
  std::string names;
  for (const std::string& name : missing) names += (names.empty() ? "" : ", ") + name;
  std::fprintf(stderr, "Media layer could not be registered: missing GStreamer elements: %s\n", names.c_str());
  std::fflush(stderr);
}

}  // namespace

QFuture<void> mediaLayerReady() {
  // A function-local static: the first caller, on any thread, starts it once.
  static const QFuture<void> ready = [] {
    auto promise = std::make_shared<QPromise<void>>();
    QFuture<void> future = promise->future();
    promise->start();
    QThreadPool::globalInstance()->start([promise] {
      setUp();
      promise->finish();
    });
    return future;
  }();
  return ready;
}

}  // namespace hollowmere

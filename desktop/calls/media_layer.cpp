#include "media_layer.h"

#include "hollowmere/media/media.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace hollowmere {

// The caller waits for it: nothing it is about to do can go on without it.
void prepareMediaLayer() {
  static std::once_flag once;
  std::call_once(once, [] {
    media::initialize();
    const std::vector<std::string> missing = media::missingElements();
    if (missing.empty()) return;
    std::string names;
    for (const std::string& name : missing) names += (names.empty() ? "" : ", ") + name;
    std::fprintf(stderr, "Media layer could not be registered: missing GStreamer elements: %s\n", names.c_str());
    std::fflush(stderr);
  });
}

}  // namespace hollowmere

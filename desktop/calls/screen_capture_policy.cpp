/*
 * Answers the screen picker's two questions: which source kinds to list, in what order, and
 * whether the platform picks instead.
 */
#include "screen_capture_policy.h"

namespace hollowmere::screen_capture_policy {

std::vector<media::DesktopSourceKind> desktopSourceTypes() {
  return {media::DesktopSourceKind::Screen, media::DesktopSourceKind::Window};
}

bool usesSystemScreenPicker() { return media::LocalMedia::usesSystemScreenPicker(); }

}  // namespace hollowmere::screen_capture_policy

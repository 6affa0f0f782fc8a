#pragma once

#include "hollowmere/media/local_media.h"

#include <vector>

namespace hollowmere::screen_capture_policy {

// The kinds of source the screen picker offers: entire screens, then
// application windows.
std::vector<media::DesktopSourceKind> desktopSourceTypes();

// No desktop served here shows a picker of its own, so the call window always
// lists the sources itself.
bool usesSystemScreenPicker();

}  // namespace hollowmere::screen_capture_policy

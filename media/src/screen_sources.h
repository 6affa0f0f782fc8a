// Desktop sources of the platform: listing with thumbnails and the capture
// element for one of them.
#pragma once

#include "hollowmere/media/local_media.h"

#include <string>
#include <vector>

namespace hollowmere::media::detail {

std::vector<DesktopSource> listScreenSources(int thumbnailWidth, int thumbnailHeight);
// A GStreamer description of the source element(s) for the id; throws
// MediaError(NotFound) for an unknown or vanished source.
std::string screenCaptureDescription(const std::string& sourceId);
std::string screenSourceName(const std::string& sourceId);

} // namespace hollowmere::media::detail

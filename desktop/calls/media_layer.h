#pragma once

#include <QFuture>

namespace hollowmere {

// The media stack, set up once per process on a worker thread, on the first
// call, preview, replay or screen list (and ahead of time when a call rings
// in). Chat alone never pays for it: loading the plugin registry takes a
// daily start tens of milliseconds or more, and a new home a scan of every
// plugin, which must not freeze the window either. Every path into the media
// library waits for this first. Elements that are missing are named once on
// standard error; the call that needs one then fails with its own error.
QFuture<void> mediaLayerReady();

}  // namespace hollowmere

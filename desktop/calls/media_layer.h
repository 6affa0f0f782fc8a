#pragma once

namespace hollowmere {

// Sets the media stack up once per process, at the first call (placed,
// answered or ringing in), preview, replay or screen list; every path into the
// media library starts here. Chat alone never pays for it: loading the plugin
// registry costs tens of milliseconds a day, and a new home a scan of every
// plugin. Thread-safe. Elements that are missing are named once on standard
// error; the call that needs one then fails with its own error.
void prepareMediaLayer();

}  // namespace hollowmere

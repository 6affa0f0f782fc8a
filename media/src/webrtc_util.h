// Helpers around webrtcbin shared by the peer connection and the recorder.
#pragma once

#include "hollowmere/media/peer_connection.h"

#include "internal.h"

#define GST_USE_UNSTABLE_API
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <string>

namespace hollowmere::media::detail {

inline constexpr const char* kOpusRtpCaps =
    "application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000,encoding-params=(string)2";
inline constexpr const char* kVp8RtpCaps =
    "application/x-rtp,media=video,encoding-name=VP8,payload=96,clock-rate=90000,"
    "rtcp-fb-nack-pli=(boolean)true,rtcp-fb-nack=(boolean)true,rtcp-fb-ccm-fir=(boolean)true";

// Applies STUN/TURN servers, the transport policy and local addresses.
void configureIce(GstElement* webrtc, const PeerConfiguration& config);

// Runs a webrtcbin action that takes a promise and waits for its reply.
// Throws MediaError with webrtcbin's error text.
GstStructure* runPromise(const std::function<void(GstPromise*)>& emit, const char* what);

GstWebRTCSessionDescription* toGst(const SessionDescription& description); // throws
SessionDescription fromGst(const GstWebRTCSessionDescription* description);

// Remote ICE candidates may come with only a mid.
int mlineForMid(const GstWebRTCSessionDescription* description, const std::string& mid);
std::string midForMline(const GstWebRTCSessionDescription* description, int mline);
std::string streamIdForMid(const GstWebRTCSessionDescription* description, const std::string& mid);

ConnectionState mapConnectionState(int gstState);
IceGatheringState mapGatheringState(int gstState);

} // namespace hollowmere::media::detail

/*
 * Bridges the library's WebRTC types and GStreamer's webrtcbin. It names and maps connection and
 * ICE gathering states, reads an ICE server list from JSON into a PeerConfiguration, and applies
 * such a configuration to a webrtcbin element: STUN and TURN servers, relay-only policy and extra
 * local addresses. runPromise turns webrtcbin's promise replies into a blocking call that throws
 * on failure, and the remaining helpers convert session descriptions to and from GStreamer's SDP
 * objects and map an m-line's mid to its index and media stream id.
 */
#include "webrtc_util.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <sstream>

namespace hollowmere::media {

const char* toString(ConnectionState state) {
  switch (state) {
  case ConnectionState::New: return "new";
  case ConnectionState::Connecting: return "connecting";
  case ConnectionState::Connected: return "connected";
  case ConnectionState::Disconnected: return "disconnected";
  case ConnectionState::Failed: return "failed";
  case ConnectionState::Closed: return "closed";
  }
  // A value outside the enum falls back to "new", as in the overload below.
  return "new";
}

const char* toString(IceGatheringState state) {
  switch (state) {
  case IceGatheringState::New: return "new";
  case IceGatheringState::Gathering: return "gathering";
  case IceGatheringState::Complete: return "complete";
  }
  return "new";
}

PeerConfiguration PeerConfiguration::fromJson(const std::string& json) {
  // Parsing without exceptions yields a discarded value on bad JSON, turned into InvalidArgument
  // here.
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded()) throw MediaError(ErrorKind::InvalidArgument, "The ICE server list is not valid JSON.");
  // Accepts either a bare list or an object with "iceServers"; an object without that key gives an
  // empty list and so an empty configuration.
  if (j.is_object()) j = j.value("iceServers", nlohmann::json::array());
  if (!j.is_array()) throw MediaError(ErrorKind::InvalidArgument, "\"iceServers\" must be a list.");
  PeerConfiguration config;
  for (auto& entry : j) {
    if (!entry.is_object()) continue;
    IceServer server;
    // "urls" wins over "url"; either may be one string or a list, and non-string items are
    // ignored.
    auto urls = entry.value("urls", entry.value("url", nlohmann::json()));
    if (urls.is_string())
      server.urls.push_back(urls.get<std::string>());
    else if (urls.is_array())
      for (auto& u : urls)
        if (u.is_string()) server.urls.push_back(u.get<std::string>());
    if (entry.contains("username") && entry["username"].is_string()) server.username = entry["username"];
    if (entry.contains("credential") && entry["credential"].is_string()) server.credential = entry["credential"];
    // Entries that are not objects, or that yield no URL, are dropped; username and credential are
    // taken only when they are strings.
    if (!server.urls.empty()) config.iceServers.push_back(std::move(server));
  }
  return config;
}

namespace detail {

namespace {

std::string escape(const std::string& text) {
  // No reserved characters are let through, so ':', '@' and '/' in a credential are
  // percent-encoded: "a:b" becomes "a%3Ab", keeping the user:password@host form unambiguous.
  gchar* e = g_uri_escape_string(text.c_str(), nullptr, FALSE);
  std::string out = e;
  g_free(e);
  return out;
}

std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string item;
  while (std::getline(ss, item, ','))
    if (!item.empty()) out.push_back(item);
  return out;
}

} // namespace

void configureIce(GstElement* webrtc, const PeerConfiguration& config) {
  bool haveStun = false;
  for (auto& server : config.iceServers) {
    for (auto& url : server.urls) {
      auto colon = url.find(':');
      if (colon == std::string::npos) continue;
      std::string scheme = url.substr(0, colon), rest = url.substr(colon + 1);
      while (!rest.empty() && rest[0] == '/')
        rest.erase(0, 1);
      if (scheme == "stun" && !haveStun) {
        std::string host = rest.substr(0, rest.find('?'));
        g_object_set(webrtc, "stun-server", ("stun://" + host).c_str(), nullptr);
        haveStun = true;
      } else if (scheme == "turn" || scheme == "turns") {
        // Credentials must be escaped or libnice silently drops the server.
        std::string uri = scheme + "://" + escape(server.username) + ":" + escape(server.credential) + "@" + rest;
        gboolean ok = FALSE;
        // The success flag is not consulted; TURN URLs keep their query, and URLs of any other
        // scheme, or without a colon, are skipped.
        g_signal_emit_by_name(webrtc, "add-turn-server", uri.c_str(), &ok);
      }
    }
  }
  if (config.relayOnly) g_object_set(webrtc, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);

  std::vector<std::string> addresses = config.localAddresses;
  // Addresses from the configuration come first, then the comma-separated list envOr gives for
  // HOLLOWMERE_ICE_LOCAL_ADDRESSES.
  for (auto& a : splitList(envOr("HOLLOWMERE_ICE_LOCAL_ADDRESSES", "")))
    addresses.push_back(a);
  GstWebRTCICE* ice = nullptr;
  // The getter returns a reference to the ICE agent, dropped at the end of this block.
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  if (ice) {
    for (auto& address : addresses) {
      gboolean ok = FALSE;
      g_signal_emit_by_name(ice, "add-local-ip-address", address.c_str(), &ok);
    }
    // ICE TCP is turned off only when local addresses were added and the agent has that property.
    if (!addresses.empty() && g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "ice-tcp"))
      g_object_set(ice, "ice-tcp", FALSE, nullptr);
    gst_object_unref(ice);
  }
}

// emit must hand the promise to the element, for example through a signal; this thread then blocks
// until a reply, an interruption or expiry. The caller owns the returned structure, which is null
// when the reply was empty.
GstStructure* runPromise(const std::function<void(GstPromise*)>& emit, const char* what) {
  GstPromise* promise = gst_promise_new();
  emit(promise);
  GstPromiseResult result = gst_promise_wait(promise);
  if (result != GST_PROMISE_RESULT_REPLIED) {
    gst_promise_unref(promise);
    throw MediaError(ErrorKind::InvalidState, std::string(what) + " did not complete.");
  }
  const GstStructure* reply = gst_promise_get_reply(promise);
  // The reply belongs to the promise, so it is copied before the promise is released.
  GstStructure* copy = reply ? gst_structure_copy(reply) : nullptr;
  gst_promise_unref(promise);
  // A reply carrying an "error" field becomes InvalidArgument with the error's message, whereas an
  // unanswered promise became InvalidState above.
  if (copy && gst_structure_has_field(copy, "error")) {
    GError* error = nullptr;
    gst_structure_get(copy, "error", G_TYPE_ERROR, &error, nullptr);
    std::string text = std::string(what) + " failed: " + (error ? error->message : "unknown error");
    if (error) g_error_free(error);
    gst_structure_free(copy);
    throw MediaError(ErrorKind::InvalidArgument, text);
  }
  return copy;
}

GstWebRTCSessionDescription* toGst(const SessionDescription& description) {
  GstSDPMessage* sdp = nullptr;
  gst_sdp_message_new(&sdp);
  // SDP that fails to parse or has no m-lines is rejected and the message freed.
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(description.sdp.data()),
                                   guint(description.sdp.size()), sdp) != GST_SDP_OK ||
      gst_sdp_message_medias_len(sdp) == 0) {
    gst_sdp_message_free(sdp);
    throw MediaError(ErrorKind::InvalidArgument, "The session description could not be read.");
  }
  // The new description takes the SDP message; any type other than Offer is sent as an answer.
  return gst_webrtc_session_description_new(
      description.type == SdpType::Offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
}

SessionDescription fromGst(const GstWebRTCSessionDescription* description) {
  SessionDescription out;
  // Every type other than an offer is reported as Answer.
  out.type = description->type == GST_WEBRTC_SDP_TYPE_OFFER ? SdpType::Offer : SdpType::Answer;
  gchar* text = gst_sdp_message_as_text(description->sdp);
  out.sdp = text;
  g_free(text);
  return out;
}

// Linear search over the m-lines: the first whose a=mid equals mid wins, and index, when given,
// receives its position.
static const GstSDPMedia* mediaForMid(const GstWebRTCSessionDescription* d, const std::string& mid, int* index) {
  if (!d) return nullptr;
  for (guint i = 0; i < gst_sdp_message_medias_len(d->sdp); ++i) {
    const GstSDPMedia* m = gst_sdp_message_get_media(d->sdp, i);
    const char* v = gst_sdp_media_get_attribute_val(m, "mid");
    if (v && mid == v) {
      if (index) *index = int(i);
      return m;
    }
  }
  return nullptr;
}

int mlineForMid(const GstWebRTCSessionDescription* d, const std::string& mid) {
  int index = -1;
  mediaForMid(d, mid, &index);
  // -1 when no m-line carries that mid or the description is null.
  return index;
}

std::string midForMline(const GstWebRTCSessionDescription* d, int mline) {
  // Empty for a null description, an out-of-range index or an m-line without a mid.
  if (!d || mline < 0 || guint(mline) >= gst_sdp_message_medias_len(d->sdp)) return {};
  const char* v = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(d->sdp, guint(mline)), "mid");
  return v ? v : "";
}

std::string streamIdForMid(const GstWebRTCSessionDescription* d, const std::string& mid) {
  const GstSDPMedia* m = mediaForMid(d, mid, nullptr);
  if (!m) return {};
  if (const char* msid = gst_sdp_media_get_attribute_val(m, "msid")) {
    std::string s = msid;
    // a=msid holds "STREAM TRACK"; the stream id is the first word.
    return s.substr(0, s.find(' '));
  }
  // webrtcbin writes the stream id only at the source level: "a=ssrc:N msid:STREAM TRACK".
  for (guint i = 0; i < gst_sdp_media_attributes_len(m); ++i) {
    const GstSDPAttribute* a = gst_sdp_media_get_attribute(m, i);
    if (!a->key || std::string(a->key) != "ssrc" || !a->value) continue;
    std::string v = a->value;
    auto at = v.find(" msid:");
    if (at == std::string::npos) continue;
    // Example: "1234 msid:s1 t1" gives "s1"; the first ssrc line with an msid wins, and empty is
    // returned when none has one.
    std::string rest = v.substr(at + 6);
    return rest.substr(0, rest.find(' '));
  }
  return {};
}

ConnectionState mapConnectionState(int s) {
  switch (GstWebRTCPeerConnectionState(s)) {
  case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return ConnectionState::New;
  case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return ConnectionState::Connecting;
  case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return ConnectionState::Connected;
  case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return ConnectionState::Disconnected;
  case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return ConnectionState::Failed;
  case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return ConnectionState::Closed;
  }
  // Values outside the known states map to New, as with the gathering states below.
  return ConnectionState::New;
}

IceGatheringState mapGatheringState(int s) {
  switch (GstWebRTCICEGatheringState(s)) {
  case GST_WEBRTC_ICE_GATHERING_STATE_NEW: return IceGatheringState::New;
  case GST_WEBRTC_ICE_GATHERING_STATE_GATHERING: return IceGatheringState::Gathering;
  case GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE: return IceGatheringState::Complete;
  }
  return IceGatheringState::New;
}

} // namespace detail
} // namespace hollowmere::media

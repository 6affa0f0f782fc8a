// A WebRTC peer connection with the behaviour of a browser's RTCPeerConnection,
// reduced to what calls and the capture connection use.
#pragma once

#include "hollowmere/media/media.h"
#include "hollowmere/media/track.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hollowmere::media {

enum class Direction { SendRecv, SendOnly, RecvOnly, Inactive };
enum class ConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed };
enum class IceGatheringState { New, Gathering, Complete };

const char* toString(ConnectionState state);   // "new", "connecting", "connected", ...
const char* toString(IceGatheringState state); // "new", "gathering", "complete"

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

struct PeerConfiguration {
  std::vector<IceServer> iceServers;
  bool relayOnly = false; // iceTransportPolicy "relay"
  // Size of the sent video; every source is scaled (with borders) to it.
  int videoWidth = 1280;
  int videoHeight = 720;
  int videoFps = 15;
  // Local addresses for ICE. Empty: every interface, plus those listed in
  // HOLLOWMERE_ICE_LOCAL_ADDRESSES (comma separated), which tests use to stay
  // on 127.0.0.1 because libnice skips loopback on its own.
  std::vector<std::string> localAddresses;
  // webrtcbin keeps reporting "connected" after the far end vanished. With
  // nothing received for this long (media or RTCP, which every live peer
  // sends) the state becomes "disconnected", then "failed" for good.
  int disconnectedAfterMs = 10000;
  int failedAfterMs = 30000;

  // Parses {"iceServers": [...]} or the bare array, as the server hands it out;
  // "urls" may be a string or a list. Throws MediaError on malformed JSON.
  static PeerConfiguration fromJson(const std::string& json);
};

struct OfferOptions {
  std::optional<bool> offerToReceiveAudio;
  std::optional<bool> offerToReceiveVideo;
};

class RtpSender;
using SenderPtr = std::shared_ptr<RtpSender>;

struct TrackEvent {
  TrackPtr track; // decoded remote media
  std::vector<std::string> streamIds;
  std::string mid;
};

class PeerConnection {
public:
  struct Callbacks {
    std::function<void(const IceCandidate&)> onIceCandidate;
    std::function<void(ConnectionState)> onConnectionState;
    std::function<void(IceGatheringState)> onIceGatheringState;
    std::function<void(const TrackEvent&)> onTrack;
  };

  PeerConnection(PeerConfiguration config, Executor executor, Callbacks callbacks);
  ~PeerConnection(); // closes
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // Adds a sending track in a new send-and-receive transceiver.
  SenderPtr addTrack(TrackPtr track, const std::string& streamId);
  // A transceiver without a track; a video one sends black until a track is
  // put on its sender, so a screen can be shared later without renegotiating.
  SenderPtr addTransceiver(MediaKind kind, Direction direction, const std::string& streamId = {});

  // The operations below block the calling thread for the few milliseconds
  // webrtcbin needs; call them from the owner's thread, never from a callback
  // thread of GStreamer. Failures throw MediaError.
  SessionDescription createOffer(const OfferOptions& options = {});
  SessionDescription createAnswer(const OfferOptions& options = {});
  void setLocalDescription(const SessionDescription& description);
  void setRemoteDescription(const SessionDescription& description);
  void addIceCandidate(const IceCandidate& candidate);

  // With candidates once gathering has completed: the non-trickle offer.
  std::optional<SessionDescription> localDescription() const;
  std::optional<SessionDescription> remoteDescription() const;
  ConnectionState connectionState() const;
  IceGatheringState iceGatheringState() const;

  void close();

  struct Impl; // internal

private:
  std::shared_ptr<Impl> impl_;
};

// The sending side of one transceiver.
class RtpSender {
public:
  virtual ~RtpSender() = default;
  virtual MediaKind kind() const = 0;
  virtual TrackPtr track() const = 0;
  // Swaps what is sent without renegotiation; nullptr sends silence or black.
  virtual void replaceTrack(TrackPtr track) = 0;
};

} // namespace hollowmere::media

// Plays a recording from an HTTP(S) address with extra request headers (the
// bearer token), with pictures delivered as frames to the owner's thread.
#pragma once

#include "hollowmere/media/media.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace hollowmere::media {

enum class PlayerState { Idle, Loading, Playing, Paused, Ended, Failed };
const char* toString(PlayerState state);

class Player {
public:
  struct Callbacks {
    std::function<void(const VideoFrame&)> onFrame;
    std::function<void(PlayerState)> onState;
    std::function<void(const std::string& error)> onError; // a sentence from the media stack
  };

  Player(Executor executor, Callbacks callbacks);
  ~Player();
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  // Opens and starts playing; an earlier address is dropped.
  void open(const std::string& url, const std::map<std::string, std::string>& headers = {});
  void play();
  void pause();
  void seek(std::int64_t positionMs);
  void setVolume(double volume); // 0..1
  double volume() const;
  std::int64_t positionMs() const; // -1 when unknown
  std::int64_t durationMs() const; // -1 when unknown
  PlayerState state() const;
  void close();

  // Trusts, for the server at `server` (scheme://host[:port]), the one
  // certificate with this SHA-256 fingerprint (hex, ':' between pairs or not)
  // beside the system's authorities; an empty fingerprint withdraws it. Later
  // openings of addresses on that server, by any player, go by it.
  static void trustCertificate(const std::string& server, const std::string& sha256);

  struct Impl; // internal

private:
  std::shared_ptr<Impl> impl_;
};

} // namespace hollowmere::media

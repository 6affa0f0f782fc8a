// The server's media recorder: answers one send-only capture connection and
// writes what it receives to a WebM file, without re-encoding.
#pragma once

#include "hollowmere/media/media.h"
#include "hollowmere/media/peer_connection.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace hollowmere::media {

class Recorder {
public:
  struct Callbacks {
    std::function<void(ConnectionState)> onConnectionState;
    // The file is complete (after stop, or after the connection failed);
    // the text is empty on success, else why the file may be incomplete.
    std::function<void(const std::string& error)> onFinished;
  };

  Recorder(PeerConfiguration config, std::string outputPath, Executor executor, Callbacks callbacks);
  ~Recorder(); // stops
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Answers a non-trickle offer with a receive-only answer that carries this
  // side's candidates, waiting for ICE gathering at most `gatherLimit`. Each
  // stream of the offer costs a thread: the caller bounds their number.
  // Blocks: call it from a worker thread. Throws MediaError.
  std::string answer(const std::string& offerSdp, std::chrono::milliseconds gatherLimit = std::chrono::seconds(10));

  // Wall-clock time (ms since the Unix epoch) of the file's time zero, on
  // which the recordings of one call are aligned. It is refined while media
  // arrives (the first packets may be older than they look) and final after
  // stop.
  std::optional<std::int64_t> startedAtMs() const;

  ConnectionState connectionState() const;

  // webrtcbin never notices a client that vanished, but a sender always
  // sends (black and silence at least): after this long without media the
  // connection counts as failed and the file is finalised. Default 10 s.
  void setInactivityLimit(std::chrono::milliseconds limit);

  // Ends every stream, finalises the file and releases the connection, also
  // when no offer was answered; blocks up to a few seconds (and until an
  // answer under way has given up). Idempotent; also runs by itself when the
  // connection fails.
  void stop();
  bool finished() const;
  const std::string& outputPath() const;

  struct Impl; // internal

private:
  std::shared_ptr<Impl> impl_;
};

// For a server behind a one-to-one NAT (its public address on none of its
// interfaces): the answer with each UDP IPv4 host candidate offered again on
// `publicAddress`, same port, as a server-reflexive candidate. The recorder
// applies it with the address in HOLLOWMERE_PUBLIC_ADDRESS; empty: unchanged.
std::string withPublicAddress(const std::string& sdp, const std::string& publicAddress);

} // namespace hollowmere::media

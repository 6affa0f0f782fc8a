#pragma once
// Plain sockets for tests that misbehave on purpose: half-sent requests, bodies that
// never end, connections from other loopback addresses.
#include <chrono>
#include <cstdint>
#include <string>

namespace hmtest {

class RawConnection {
 public:
  // Connects from the given loopback source address; connected() tells whether it worked.
  RawConnection(std::uint16_t port, const std::string& source = "127.0.0.1");
  ~RawConnection();
  RawConnection(RawConnection&& other) noexcept;
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends what it can; a peer that closed is not an error here.
  void send(const std::string& bytes);
  // What arrives until the peer closes or nothing more comes for `quiet`.
  std::string read(std::chrono::milliseconds quiet);
  // What arrives until `marker` is among it, the peer closes, or `limit` passes.
  std::string readUntil(const std::string& marker, std::chrono::milliseconds limit);

 private:
  int fd_ = -1;
};

}  // namespace hmtest

/*
 * Wraps one blocking TCP socket for tests that write requests by hand. The constructor binds to
 * the chosen source address and connects to 127.0.0.1. On any failure fd_ stays -1, sends do
 * nothing and reads return an empty string. Reads set SO_RCVTIMEO so they return after a quiet
 * spell instead of blocking forever.
 */
#include "support/raw.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace hmtest {

RawConnection::RawConnection(std::uint16_t port, const std::string& source) {
  // SOCK_CLOEXEC keeps this descriptor out of any program the tests later start with exec.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  // Only the source address is fixed; the zero port lets the kernel pick one at bind.
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

// The moved-from object is left with -1, so only one destructor closes the descriptor.
RawConnection::RawConnection(RawConnection&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

void RawConnection::send(const std::string& bytes) {
  std::size_t sent = 0;
  while (fd_ >= 0 && sent < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += std::size_t(n);
  }
}

std::string RawConnection::read(std::chrono::milliseconds quiet) {
  std::string out;
  if (fd_ < 0) return out;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(quiet).count();
  const timeval limit{time_t(us / 1'000'000), suseconds_t(us % 1'000'000)};
  // The timeout applies to each recv, so reading goes on as long as data keeps arriving within
  // quiet of the previous chunk; there is no cap on the total time.
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, std::size_t(n));
  }
  return out;
}

std::string RawConnection::readUntil(const std::string& marker, std::chrono::milliseconds limit) {
  std::string out;
  if (fd_ < 0) return out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (out.find(marker) == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // The timeout is reset each round to what remains of the deadline, so the total wait stays
    // within limit even across several chunks.
    const timeval wait{time_t(left.count() / 1'000'000), suseconds_t(left.count() % 1'000'000)};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, std::size_t(n));
  }
  return out;
}

}  // namespace hmtest

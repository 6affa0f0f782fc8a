// What a client that signs in to nothing can do to the server: hold connections open.
#include "support/raw.hpp"
#include "support/workspace.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

using namespace hmtest;

namespace {

// CPU time the process has used, in clock ticks.
long cpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in field 2 is in parentheses and may contain spaces or ')', so parsing starts
  // after the last ')' and its space, at field 3.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // fields 3 to 13
  long user = 0, system = 0;
  // Fields 14 and 15 of /proc/<pid>/stat are user and system time, both in clock ticks.
  fields >> user >> system;
  return user + system;
}

}  // namespace

TEST(Connections, HalfSentHeadsFromOneAddressLeaveTheServerToEveryoneElse) {
  TempDir dir;
  ServerProcess::Options options{true, dir.path(), 0, {}};
  // The 128-descriptor limit is below the 200 connections tried, so the server runs out of
  // descriptors.
  options.descriptorLimit = 128;
  ServerProcess server(options);

  std::vector<RawConnection> held;
  // The head never ends with a blank line, so each request stays incomplete.
  const std::string half = "GET / HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 200; ++i) {
    RawConnection c(server.port(), "127.0.0.2");
    if (!c.connected()) continue;
    c.send(half);
    held.push_back(std::move(c));
  }
  ASSERT_GT(held.size(), 100u);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  const long before = cpuTicks(server.pid());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long spent = cpuTicks(server.pid()) - before;
  // Over one second, the server may use at most a fifth of a second of CPU.
  EXPECT_LT(spent, sysconf(_SC_CLK_TCK) / 5) << "the server keeps busy while only waiting";

  RawConnection other(server.port(), "127.0.0.3");
  ASSERT_TRUE(other.connected());
  other.send("GET /api/me HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  const std::string answer = other.read(std::chrono::seconds(2));
  // /api/me without a token gives 401, which proves the request was read and answered.
  EXPECT_EQ(answer.rfind("HTTP/1.1 401", 0), 0u) << "a client from another address is answered within 2 s: " << answer;
}

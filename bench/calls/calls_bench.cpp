// Calls on the real server: how long a "signal" frame takes from one partner's
// socket to the other's during a live call.
#include "support/workspace.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace hmtest;
using Clock = std::chrono::steady_clock;

namespace {
std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}
}  // namespace

int main(int argc, char** argv) {
  int frames = 500;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--frames") frames = std::atoi(argv[++i]);

  Workspace w;
  auto sender = w.connect(*w.user);
  auto receiver = w.connect(*w.partner);
  const json call = w.user->post("/api/calls", json{{"channelId", "general"}, {"mediaType", "video"}, {"record", true}})
                        .json();
  const std::string callId = call["id"];
  w.partner->post("/api/calls/" + callId + "/answer", json{{"recordConsent", true}});

  // Candidate-sized frames at 30 per second: under the server's flood limit of 400 per 10 s.
  const std::string padding(200, 'c');
  std::vector<double> latencies;
  std::thread reader([&] {
    while (int(latencies.size()) < frames) {
      auto frame = receiver->nextOfType("signal", std::chrono::seconds(5));
      if (!frame) break;
      const std::int64_t sent = std::stoll((*frame)["signal"]["candidate"]["sdpMid"].get<std::string>());
      latencies.push_back(double(nowNs() - sent) / 1e6);
    }
  });
  auto next = Clock::now();
  for (int i = 0; i < frames; ++i) {
    std::this_thread::sleep_until(next);
    next += std::chrono::milliseconds(33);
    const json payload{{"type", "candidate"},
                       {"candidate", {{"candidate", padding}, {"sdpMid", std::to_string(nowNs())}, {"sdpMLineIndex", 0}}}};
    sender->send(json{{"type", "signal"}, {"callId", callId}, {"signal", payload}}.dump());
  }
  reader.join();
  if (latencies.empty()) {
    std::fprintf(stderr, "no signal frame arrived\n");
    return 1;
  }
  std::printf("signal relay, %zu of %d frames, 30/s: p50 %.3f ms, p99 %.3f ms, max %.3f ms (goal p99 <= 5 ms)\n",
              latencies.size(), frames, percentile(latencies, 0.5), percentile(latencies, 0.99),
              percentile(latencies, 1.0));
  return latencies.size() == std::size_t(frames) ? 0 : 1;
}

// How the server answers while the analysis takes in a model's answer: the real server
// in test mode, a scripted model on loopback answering with N operations, and a
// partner's client asking "/api/me" the whole time.
#include "support/model_server.hpp"
#include "support/workspace.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace hmtest;
using Clock = std::chrono::steady_clock;

namespace {
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One analysis whose answer holds `count` operations; returns the /api/me round trips
// measured from the request to the model until the run is over.
std::vector<double> measure(int count, std::string& outcome) {
  ScriptedModel model;
  Workspace w({"--openai-base-url", model.baseUrl(), "--analysis-delay", "3600"},
              {{"OPENAI_API_KEY", "sk-bench-key-0000"}});
  const std::string m = w.send(*w.user, "general", "We start a bakery with a van").json()["id"];
  json ops = json::array();
  for (int i = 0; i < count; ++i)
    ops.push_back(i % 2 && count > 60
                      ? modelOp("create_project", {{"name", "Project " + std::to_string(i)}, {"sources", {m}}})
                      : modelOp("add_business_note",
                                {{"category", "Facts"}, {"text", "Fact " + std::to_string(i)}, {"sources", {m}}}));
  model.replyOperations(ops);

  HttpClient probe(w.server->port());
  probe.setToken(w.partner->token());
  std::vector<double> times;
  w.user->postEmpty("/api/projects/sync");
  model.waitFor(1, std::chrono::seconds(60));
  for (;;) {
    const auto t0 = Clock::now();
    auto r = probe.get("/api/me");
    times.push_back(ms(Clock::now() - t0));
    if (r.status != 200) break;
    const json ai = w.user->get("/api/projects").json()["ai"];
    if (ai["running"] == false) {
      outcome = ai["error"].is_string() ? ai["error"].get<std::string>() : "applied";
      break;
    }
  }
  return times;
}
}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts = {60, 8000};
  if (argc > 1) counts = {std::atoi(argv[1])};
  for (int count : counts) {
    std::string outcome;
    auto t = measure(count, outcome);
    std::sort(t.begin(), t.end());
    std::printf("answer of %5d operations: /api/me p50 %6.2f ms  max %7.2f ms  (%zu probes)  %s\n", count,
                t[t.size() / 2], t.back(), t.size(), outcome.substr(0, 90).c_str());
  }
}

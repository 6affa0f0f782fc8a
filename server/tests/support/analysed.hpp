#pragma once
// A test-mode workspace whose analysis talks to the scripted model, with the steps the
// analysis tests share.
#include "support/model_server.hpp"
#include "support/workspace.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace hmtest {

inline constexpr const char* kTestKey = "sk-env-test-4f9a8c7e";

struct Analysed {
  explicit Analysed(std::vector<std::pair<std::string, std::string>> env = {{"OPENAI_API_KEY", kTestKey}},
                    std::string delay = "3600", std::vector<std::string> extraArgs = {})
      : w(arguments(model, delay, std::move(extraArgs)), std::move(env)) {}
  ScriptedModel model;
  Workspace w;

  static std::vector<std::string> arguments(const ScriptedModel& model, const std::string& delay,
                                            std::vector<std::string> extra) {
    std::vector<std::string> args = {"--openai-base-url", model.baseUrl(), "--analysis-delay", delay};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  json settings() { return w.user->get("/api/projects/settings").json(); }
  // Saves the settings with the given keys changed.
  HttpResult trySettings(const json& patch) {
    json s = settings();
    json body = {{"revision", s["revision"]},
                 {"enabled", s["enabled"]},
                 {"model", s["model"]},
                 {"dailyLimit", 100},
                 {"excludedChannels", s["excludedChannels"]},
                 {"context", s["context"]},
                 {"forgetKey", false}};
    for (auto& [k, v] : patch.items()) body[k] = v;
    return w.user->put("/api/projects/settings", body);
  }
  void configure(const json& patch) {
    auto r = trySettings(patch);
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Asks for a run and waits until the model has been asked n times in all and the run is over.
  json sync(std::size_t n) {
    auto r = w.user->postEmpty("/api/projects/sync");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(model.waitFor(n, std::chrono::seconds(60)));
    return idle();
  }
  // The project list once no run is under way.
  json idle() {
    json overview;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      overview = w.user->get("/api/projects").json();
      if (overview["ai"]["running"] == false) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return overview;
  }
  std::string say(HttpClient& who, const std::string& channel, const std::string& text) {
    auto r = w.send(who, channel, text);
    EXPECT_EQ(r.status, 201) << r.body;
    return r.json()["id"];
  }
  // The JSON document the request gave the model, between its markers.
  static json input(const ScriptedModel::Received& request) {
    const json body = request.json();
    std::string content = body["messages"][1]["content"];
    const auto from = content.find('\n'), to = content.rfind('\n');
    if (from == std::string::npos || to <= from) return nullptr;
    return json::parse(content.substr(from + 1, to - from - 1), nullptr, false);
  }
};

inline json projectNamed(const json& overview, const std::string& name) {
  for (const auto& p : overview["projects"])
    if (p["name"] == name) return p;
  return nullptr;
}

}  // namespace hmtest

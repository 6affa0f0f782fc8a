// hollowmere-media-worker: holds the capture recorders of the server's calls,
// so that a fault in the media stack never takes the chat down. The server
// starts it and speaks to it over standard input and output, one JSON object
// per line:
//   in:  {"op":"record","id":N,"capture":C,"path":P,"sdp":S}   answer an offer, record to P
//        {"op":"stop","capture":C}                          finalise one recording
//        {"op":"transcribe","id":N,"path":WAV}               one at a time, in order
//   out: {"event":"ready","missing":[elements],"speech":{"engine","ready","reason"}}  once, at start
//        {"reply":N,"sdp":S} | {"reply":N,"error":E,"invalid":bool}
//        {"reply":N,"utterances":[{"start_ms","text"}]}
//        {"event":"connected","capture":C}
//        {"event":"started","capture":C,"startedAtMs":T}      whenever T is refined
//        {"event":"finished","capture":C,"startedAtMs":T|null,"error":E}
// At the end of its input it finalises every recording and exits.
#include "hollowmere/media/media.h"
#include "hollowmere/media/recorder.h"
#include "hollowmere/media/task_loop.h"
#include "speech.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <cstring>
#include <iostream>
#include <list>
#include <unistd.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hm = hollowmere::media;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

const char* kUsage = R"(Usage: hollowmere-media-worker [options]

The capture recorders of hollowmere-server. The server starts this program
itself and talks to it over standard input and output; there is no reason to
run it by hand.

  --ice-address ADDRESS  gather ICE candidates only on this local address
                         (repeatable; default: every interface)
  --speech-model DIR     the pocketsphinx model
                         (default: /usr/share/pocketsphinx/model/en-us)
  --whisper-command PATH transcribe with this whisper.cpp program instead
  --whisper-model FILE   the model file for --whisper-command
  --help                 show this text
)";

std::mutex outMutex;

// Answer threads and the main loop both write: one whole line at a time.
void emit(const json& message) {
  const std::string line = message.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  std::lock_guard lock(outMutex);
  std::cout << line << std::flush;
}

struct SpeechOptions {
  std::string model = "/usr/share/pocketsphinx/model/en-us";
  std::string whisperCommand, whisperModel;
};

// Transcriptions one after another on a thread of their own; the engine is
// loaded at the first one.
class Transcriber {
 public:
  explicit Transcriber(SpeechOptions options) : options_(std::move(options)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Transcriber() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      cv_.notify_all();
    }
    thread_.join();
  }

  // The engine's name, and why it cannot run (empty when it can).
  json describe() const {
    std::string why;
    if (!options_.whisperCommand.empty()) {
      if (options_.whisperModel.empty()) why = "--whisper-command needs --whisper-model";
      else if (access(options_.whisperCommand.c_str(), X_OK) != 0) why = options_.whisperCommand + " cannot be run";
      else if (!std::filesystem::exists(options_.whisperModel)) why = options_.whisperModel + " is missing";
      return {{"engine", "whisper"}, {"ready", why.empty()}, {"reason", why}};
    }
    for (const char* part : {"/en-us", "/en-us.lm.bin", "/cmudict-en-us.dict"})
      if (why.empty() && !std::filesystem::exists(options_.model + part))
        why = "the pocketsphinx model is missing from " + options_.model + " (Debian package pocketsphinx-en-us)";
    return {{"engine", "pocketsphinx"}, {"ready", why.empty()}, {"reason", why}};
  }

  void submit(std::int64_t id, std::string path) {
    std::lock_guard lock(mutex_);
    queue_.emplace_back(id, std::move(path));
    cv_.notify_all();
  }

 private:
  void run() {
    while (true) {
      std::pair<std::int64_t, std::string> job;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      try {
        if (!engine_) {
          std::string why;
          engine_ = options_.whisperCommand.empty()
                        ? hollowmere::worker::makePocketsphinx(options_.model, why)
                        : hollowmere::worker::makeWhisper(options_.whisperCommand, options_.whisperModel, why);
          if (!engine_) throw std::runtime_error(why);
        }
        json utterances = json::array();
        for (const auto& u : engine_->transcribe(job.second))
          utterances.push_back({{"start_ms", u.startMs}, {"text", u.text}});
        emit({{"reply", job.first}, {"utterances", utterances}});
      } catch (const std::exception& e) {
        emit({{"reply", job.first}, {"error", e.what()}});
      }
    }
  }

  SpeechOptions options_;
  std::unique_ptr<hollowmere::worker::SpeechEngine> engine_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::pair<std::int64_t, std::string>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

struct Capture {
  std::shared_ptr<hm::Recorder> recorder;
  std::optional<std::int64_t> reportedStart;
  bool stopping = false;
};

// Threads for the recorders' blocking steps (answering, finalising, tearing
// down). Every one is joined before the worker leaves, so none of them posts
// to the loop or writes a file after the loop is gone. Used from the loop's
// thread only.
class Helpers {
 public:
  ~Helpers() { joinAll(); }

  void start(std::function<void()> work) {
    reap();
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back({std::thread([work = std::move(work), done] {
                          work();
                          *done = true;
                        }),
                        done});
  }

  // Joins the threads that have finished.
  void reap() {
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (!*it->done) {
        ++it;
        continue;
      }
      it->thread.join();
      it = threads_.erase(it);
    }
  }

  void joinAll() {
    for (auto& helper : threads_) helper.thread.join();
    threads_.clear();
  }

 private:
  struct Helper {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Helper> threads_;
};

class Worker {
 public:
  Worker(std::vector<std::string> iceAddresses, Transcriber& transcriber)
      : iceAddresses_(std::move(iceAddresses)), transcriber_(transcriber) {}

  void run() {
    std::thread reader([this] {
      std::string line;
      while (std::getline(std::cin, line)) {
        auto task = [this, line] { handle(line); };
        loop_.executor()(task);
      }
      // Queued behind the last requests, so each of them is still answered.
      auto ended = [this] { inputEnded_ = true; };
      loop_.executor()(ended);
    });
    while (!inputEnded_) {
      loop_.runFor(500ms);
      reportStarts();
      helpers_.reap();
    }
    reader.join();
    // The server is gone: close every file properly before leaving. An answer
    // still under way gives up, and its recording is finalised like the others.
    std::vector<std::string> running;
    for (const auto& [id, capture] : captures_) running.push_back(id);
    for (const auto& id : running) stop(id);
    loop_.runUntil([this] { return captures_.empty(); }, 10s);
    helpers_.joinAll();
  }

 private:
  void handle(const std::string& line) {
    json request = json::parse(line, nullptr, false);
    if (!request.is_object()) return;
    const std::string op = request.value("op", "");
    if (op == "record") record(request);
    else if (op == "stop") stop(request.value("capture", ""));
    else if (op == "transcribe") transcriber_.submit(request.value("id", std::int64_t(0)), request.value("path", ""));
  }

  void record(const json& request) {
    const auto id = request.value("id", std::int64_t(0));
    const std::string captureId = request.value("capture", "");
    const std::string path = request.value("path", "");
    const std::string sdp = request.value("sdp", "");
    if (captureId.empty() || path.empty() || captures_.count(captureId)) {
      emit({{"reply", id}, {"error", "This recording is already running."}, {"invalid", true}});
      return;
    }
    hm::PeerConfiguration config;
    config.localAddresses = iceAddresses_;
    hm::Recorder::Callbacks callbacks;
    callbacks.onConnectionState = [captureId](hm::ConnectionState state) {
      if (state == hm::ConnectionState::Connected) emit({{"event", "connected"}, {"capture", captureId}});
    };
    callbacks.onFinished = [this, captureId](const std::string& error) { finished(captureId, error); };
    std::shared_ptr<hm::Recorder> recorder;
    try {
      recorder = std::make_shared<hm::Recorder>(config, path, loop_.executor(), callbacks);
    } catch (const std::exception& e) {
      emit({{"reply", id}, {"error", e.what()}, {"invalid", false}});
      return;
    }
    captures_[captureId].recorder = recorder;
    // Answering waits for ICE gathering: off the loop, so other calls go on.
    // A recorder that could not answer is released at once.
    auto answer = [this, recorder, id, sdp, captureId] {
      try {
        emit({{"reply", id}, {"sdp", recorder->answer(sdp)}});
      } catch (const hm::MediaError& e) {
        emit({{"reply", id}, {"error", e.what()}, {"invalid", e.kind() == hm::ErrorKind::InvalidArgument}});
        auto drop = [this, captureId] { stop(captureId); };
        loop_.executor()(drop);
      }
    };
    helpers_.start(std::move(answer));
  }

  void stop(const std::string& captureId) {
    auto it = captures_.find(captureId);
    if (it == captures_.end() || it->second.stopping) return;
    it->second.stopping = true;
    // Finalising waits for the end of each stream: off the loop.
    auto finalise = [recorder = it->second.recorder] { recorder->stop(); };
    helpers_.start(std::move(finalise));
  }

  void finished(const std::string& captureId, const std::string& error) {
    auto it = captures_.find(captureId);
    if (it == captures_.end()) return;
    auto started = it->second.recorder->startedAtMs();
    emit({{"event", "finished"},
          {"capture", captureId},
          {"startedAtMs", started ? json(*started) : json(nullptr)},
          {"error", error}});
    // The recorder is destroyed on a thread of its own: its destructor joins.
    auto release = [recorder = std::move(it->second.recorder)]() mutable { recorder.reset(); };
    captures_.erase(it);
    helpers_.start(std::move(release));
  }

  // The start of each file is refined while media arrives; the server keeps
  // the latest, so a crash of this process still leaves the files aligned.
  void reportStarts() {
    for (auto& [id, capture] : captures_) {
      auto started = capture.recorder->startedAtMs();
      if (!started || started == capture.reportedStart) continue;
      if (capture.reportedStart && std::abs(*started - *capture.reportedStart) < 20) continue;
      capture.reportedStart = started;
      emit({{"event", "started"}, {"capture", id}, {"startedAtMs", *started}});
    }
  }

  std::vector<std::string> iceAddresses_;
  Transcriber& transcriber_;
  hm::TaskLoop loop_;
  std::map<std::string, Capture> captures_;
  std::atomic<bool> inputEnded_{false};
  Helpers helpers_;  // last: joined before the loop and the captures go
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> iceAddresses;
  SpeechOptions speech;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (i + 1 < argc) {
      if (arg == "--ice-address") {
        iceAddresses.push_back(argv[++i]);
        continue;
      }
      if (arg == "--speech-model" || arg == "--whisper-command" || arg == "--whisper-model") {
        (arg == "--speech-model"      ? speech.model
         : arg == "--whisper-command" ? speech.whisperCommand
                                      : speech.whisperModel) = argv[++i];
        continue;
      }
    }
    std::cerr << "hollowmere-media-worker: unknown option " << arg << " (see --help)\n";
    return 2;
  }
  try {
    hm::initialize();
    Transcriber transcriber(speech);
    emit({{"event", "ready"}, {"missing", hm::missingElements()}, {"speech", transcriber.describe()}});
    Worker(iceAddresses, transcriber).run();
  } catch (const std::exception& e) {
    std::cerr << "hollowmere-media-worker: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

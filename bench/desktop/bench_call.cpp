// A loopback call through the real server with test sources: from the
// answer click to "connected" on both sides and to the first remote picture
// on both sides, then the process's CPU while a 720p call runs.
#include "bench_support.h"
#include "call_test_support.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <ctime>

using namespace hollowmere;
using namespace hollowmere::bench;
using namespace hollowmere::test;

namespace {

// CPU time of the whole process in seconds, summed over all threads. Both clients run in this
// process.
double cpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// The partner's other client places an unrecorded video call; this side answers it.
bool ring(CallSide& me, CallSide& partner) {
  // A reply without an "id" means the call was not placed. The placed call is handed to the
  // partner's call service before waiting for it to ring on this side.
  const QJsonObject call = partner.place(QStringLiteral("video"), false);
  if (!call.contains(QStringLiteral("id"))) return false;
  CallServiceTestAccess::adopt(*partner.calls, call);
  return waitFor([&] { return me.calls->incoming(); });
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  // At least one run. A missing argument means 10, and a non-numeric one gives atoi 0, which
  // becomes 1.
  const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 10;
  const int cpuSecondsToRun = argc > 2 ? std::max(1, atoi(argv[2])) : 10;
  qputenv("HOLLOWMERE_SERVER_BIN", HOLLOWMERE_SERVER_BIN);
  // Set only when unset, so a value from the caller's environment wins.
  if (qEnvironmentVariableIsEmpty("HOLLOWMERE_FAKE_MEDIA")) qputenv("HOLLOWMERE_FAKE_MEDIA", "1");
  qputenv("HOLLOWMERE_ICE_LOCAL_ADDRESSES", "127.0.0.1");
  QTemporaryDir pending;
  ServerFixture server;
  CallSide me, partner;
  if (!server.start() || !me.open(server, false, pending.path()) || !partner.open(server, true, pending.path())) {
    std::fprintf(stderr, "could not start the server or sign in\n");
    return 1;
  }

  std::vector<double> connected, firstFrame;
  for (int i = 0; i < runs; ++i) {
    if (!ring(me, partner)) return 1;
    QElapsedTimer clock;
    clock.start();
    // The answer's result is collected into `answered` but never waited for. The clock starts just
    // before the answer is issued.
    auto answered = std::make_shared<Outcome<Unit>>();
    collectVoid(me.calls->answer(false), answered);
    // Polled together: a picture may come before "connected" is reported.
    double connectedAt = -1, pictureAt = -1;
    // Both milestones are checked in every poll, and each keeps its first time in ms. This lets a
    // picture arriving before "connected" be timed correctly.
    const bool done = waitFor([&] {
      const double now = double(clock.nsecsElapsed()) / 1e6;
      if (connectedAt < 0 && me.calls->mediaConnected() && partner.calls->mediaConnected()) connectedAt = now;
      if (pictureAt < 0 && me.calls->remoteFrames() > 0 && partner.calls->remoteFrames() > 0) pictureAt = now;
      return connectedAt >= 0 && pictureAt >= 0;
    });
    if (!done) return 1;
    connected.push_back(connectedAt);
    firstFrame.push_back(pictureAt);
    // Hanging up and waiting until both sides are idle makes each ring start from the same state.
    run(me.calls->hangUp());
    if (!waitFor([&] { return me.idle() && partner.idle(); })) return 1;
  }
  std::printf("answer click → connected (both sides):          median %.0f ms, worst %.0f ms over %d calls\n",
              median(connected), *std::max_element(connected.begin(), connected.end()), runs);
  std::printf("answer click → first remote picture (both sides): median %.0f ms, worst %.0f ms\n", median(firstFrame),
              *std::max_element(firstFrame.begin(), firstFrame.end()));

  if (!ring(me, partner)) return 1;
  run(me.calls->answer(false));
  // Waits until more than 15 frames have arrived on each side, so the CPU window starts on running
  // media. The result of this wait is not checked.
  waitFor([&] { return me.calls->remoteFrames() > 15 && partner.calls->remoteFrames() > 15; });
  const auto framesBefore = me.calls->remoteFrames();
  const double cpuBefore = cpuSeconds();
  QElapsedTimer wall;
  wall.start();
  QTest::qWait(cpuSecondsToRun * 1000);
  // CPU seconds over wall seconds × 100. 3 s of CPU in 10 s gives 30 %, printed as 15 % per
  // client. The figure can exceed 100 when several threads are busy.
  const double cpu = (cpuSeconds() - cpuBefore) / (double(wall.elapsed()) / 1000.0) * 100.0;
  // Counts only the pictures this side received.
  const double fps = double(me.calls->remoteFrames() - framesBefore) / (double(wall.elapsed()) / 1000.0);
  std::printf(
      "720p call, both clients in this process: %.0f %% of one core (%.0f %% per client), %.1f pictures/s received\n",
      cpu, cpu / 2, fps);
  run(me.calls->hangUp());
  waitFor([&] { return me.idle() && partner.idle(); });
  return 0;
}

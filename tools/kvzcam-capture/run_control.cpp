#include "run_control.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "capture_options.h"

namespace kvz::capture {
namespace {

// The first signal that asked the tool to stop (SIGINT, SIGTERM, SIGHUP), 0 while none did. The
// signals are blocked in every thread and taken by one watcher thread, so no kernel thread of the
// stand-in is interrupted and the hold below cannot miss one.
std::atomic<int> gStopSignal{0};
std::mutex gStopMutex;
std::condition_variable gStopped;

// Why standard output could not be written (its reader gone, a full disk), 0 while it could: the
// run stops as a signal stops it, and ends in failure once its settings are saved.
int gOutputError = 0;

}  // namespace

void CatchStopSignals() {
  sigset_t stops;
  sigemptyset(&stops);
  // A signal the tool was started with ignored (a background job of a script, nohup) stays ignored.
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction was {};
    if (sigaction(signal, nullptr, &was) == 0 && was.sa_handler != SIG_IGN) sigaddset(&stops, signal);
  }
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  std::thread([stops] {
    int signal = 0;
    while (sigwait(&stops, &signal) == 0) {
      {
        std::lock_guard<std::mutex> lock(gStopMutex);
        int none = 0;
        gStopSignal.compare_exchange_strong(none, signal);
      }
      gStopped.notify_all();
    }
  }).detach();
}

// For the tool's own tests: after the progress line of this frame the stream holds until a stop
// signal arrives, so that a test stops it at an exact frame.
uint32_t HoldAfterFrame() {
  const char* text = std::getenv("KVZCAM_CAPTURE_HOLD_AFTER_FRAME");
  int64_t frame = 0;
  return text && ParseWhole(text, &frame) && frame > 0 && frame <= UINT32_MAX ? static_cast<uint32_t>(frame) : 0;
}

bool VirtualClockSwitch() {
  const char* text = std::getenv("KVZCAM_CAPTURE_VIRTUAL_CLOCK");
  return text && std::string(text) == "1";
}

void SayTestSwitches() {
  if (VirtualClockSwitch())
    std::fprintf(stderr, "kvzcam-capture: test switch KVZCAM_CAPTURE_VIRTUAL_CLOCK=1 in force: the run is on virtual "
                         "time, so its times and rates are not the camera's (unset it for a real run)\n");
  if (const uint32_t hold = HoldAfterFrame())
    std::fprintf(stderr, "kvzcam-capture: test switch KVZCAM_CAPTURE_HOLD_AFTER_FRAME=%u in force: a stream holds "
                         "after frame %u until a stop signal (unset it for a real run)\n", hold, hold);
}

void HoldUntilStopSignal() {
  std::unique_lock<std::mutex> lock(gStopMutex);
  gStopped.wait(lock, [] { return gStopSignal != 0; });
}

// Whether the run is to stop: a stop signal came, or standard output cannot be written (what it
// holds is written out to find out).
bool StopAsked() {
  if (!gOutputError && (std::fflush(stdout) != 0 || std::ferror(stdout))) gOutputError = errno ? errno : EIO;
  return gStopSignal || gOutputError;
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "kvzcam-capture: %s\n", what.c_str());
  return 1;
}

int StopSignal() { return gStopSignal; }

bool StopSignalWithin(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(gStopMutex);
  return gStopped.wait_for(lock, wait, [] { return gStopSignal != 0; });
}

int BadInput(const std::string& what) {
  Fail(what);
  return 2;
}

// The shell's status for a stop signal, or a failure when standard output could not be written
// (which the output alone cannot tell).
int ExitStatus(int result) {
  StopAsked();
  if (gOutputError) std::fprintf(stderr, "kvzcam-capture: write error: %s\n", std::strerror(gOutputError));
  if (gStopSignal) return 128 + gStopSignal;
  return gOutputError && !result ? 1 : result;
}

}  // namespace kvz::capture

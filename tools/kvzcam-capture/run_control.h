// How a run ends: the stop signals (Ctrl-C, SIGTERM, SIGHUP), standard output that cannot be
// written, the one-line failures and the shell's exit status.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kvz::capture {

// Blocks the stop signals in every thread and takes them in one watcher thread.
void CatchStopSignals();
// The first signal that asked the tool to stop, 0 while none did.
int StopSignal();
// Whether a stop signal came within `wait`.
bool StopSignalWithin(std::chrono::milliseconds wait);
// The tool's own test switches, from the environment: the virtual clock, and the frame after
// which the stream holds (0: none).
bool VirtualClockSwitch();
uint32_t HoldAfterFrame();
// One line on standard error for each test switch in force, so that a run in a shell that exported
// one does not pass off what it measures or a hold as the camera's.
void SayTestSwitches();
void HoldUntilStopSignal();
bool StopAsked();
// One line on standard error; status 1.
int Fail(const std::string& what);
// What the command line asks that cannot be done (a file or folder, a value the camera does not
// take): one line, exit status 2.
int BadInput(const std::string& what);
int ExitStatus(int result);

}  // namespace kvz::capture

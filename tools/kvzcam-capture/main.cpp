// kvzcam-capture: boots the platform stand-in on the real-time clock with a simulated camera,
// loads the driver and works through the kernel-streaming client only: lists devices, formats
// and controls, sets controls, streams frames into files, captures a still image.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "camera_controls.h"
#include "camera_formats.h"
#include "camera_rig.h"
#include "capture_options.h"
#include "frame_files.h"
#include "pin_session.h"
#include "ksmedia.h"
#include "kvz/kernel_testing.h"
#include "kvz/registry_testing.h"
#include "simcam/face_scene.h"
#include "simcam/recorded_frames.h"
#include "tool_machine.h"
#include "video_formats.h"

namespace kvz::capture {
namespace {

using ksclient::KsFilterClient;
using ksclient::KsPinClient;

constexpr size_t kQueueDepth = 4;
constexpr int64_t kFrameTimeout = 5 * kHundredNsPerSecond;
constexpr int kStillAfterFrames = 3;
constexpr char16_t kFaceDetectionKey[] = u"\\Registry\\MACHINE\\SOFTWARE\\Brevik\\Camera\\Integrated";

// The first signal that asked the tool to stop (SIGINT, SIGTERM, SIGHUP), 0 while none did. The
// signals are blocked in every thread and taken by one watcher thread, so no kernel thread of the
// stand-in is interrupted and the hold below cannot miss one.
std::atomic<int> gStopSignal{0};
std::mutex gStopMutex;
std::condition_variable gStopped;

// Why standard output could not be written (its reader gone, a full disk), 0 while it could: the
// run stops as a signal stops it, and ends in failure once its settings are saved.
int gOutputError = 0;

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
  return text ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : 0;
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

std::string Utf8(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out.push_back(c < 128 ? static_cast<char>(c) : '?');
  return out;
}

std::string PinLabel(KsFilterClient& filter, ULONG pin) {
  GUID category{};
  filter.PinCategory(pin, &category);
  if (category == PINNAME_VIDEO_CAPTURE) return "capture";
  if (category == PINNAME_VIDEO_STILL) return "still";
  return "bridge";
}

void ListDevices(const CameraRig& rig, const std::string& camera) {
  for (const auto& link : ksclient::EnumerateInterfaces(KSCATEGORY_CAPTURE))
    std::printf("%s (simulated camera '%s'):\n\t%s\n\n", rig.Camera().Profile().name.c_str(), camera.c_str(),
                Utf8(link).c_str());
}

std::string IntervalText(int64_t interval) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.3fs (%.3f fps)", interval / 1e7,
                interval ? double(kHundredNsPerSecond) / double(interval) : 0.0);
  return text;
}

// The camera's sizes of the formats the driver delivers that the capture pin does not offer, each
// with the reason: on Windows 10 build 10587 and later the driver offers frames taller than 720
// lines as MJPG only.
std::string SizesNotOffered(const std::vector<CameraFormat>& cameraFormats, const std::vector<VideoRange>& offered,
                            const kernel::SystemVersion& version) {
  std::string lines;
  for (const CameraFormat& f : cameraFormats) {
    if (!f.skipped.empty() || (f.name != "YUY2" && f.name != "MJPG")) continue;
    const uint32_t subtype = SubtypeByName(f.name);
    for (const auto& [width, height] : f.sizes) {
      bool found = false;
      for (const VideoRange& r : offered) found |= r.subtype == subtype && r.width == width && std::abs(r.height) == height;
      if (found) continue;
      lines += "\t'" + f.name + "' " + std::to_string(width) + "x" + std::to_string(height) + " (";
      bool asMjpeg = false;  // the camera offers the size as MJPG, which the driver delivers
      for (const CameraFormat& m : cameraFormats)
        if (m.name == "MJPG" && m.skipped.empty())
          asMjpeg |= std::find(m.sizes.begin(), m.sizes.end(), std::make_pair(width, height)) != m.sizes.end();
      if (f.name == "YUY2" && height > 720 && !DriverTurnsPicture(version))
        lines += asMjpeg ? "taller than 720 lines: on Windows 10 build 10587 and later the driver offers it as MJPG "
                           "only)\n"
                         : "taller than 720 lines: on Windows 10 build 10587 and later the driver does not offer it)\n";
      else
        lines += "not offered by the driver)\n";
    }
  }
  return lines.empty() ? lines : "Camera sizes not offered:\n" + lines;
}

// Whether the camera's frame behind a range lists a continuous interval range (YUY2 and RGB24 come
// from the camera's YUY2 format).
bool Continuous(const std::vector<CameraFormat>& cameraFormats, const VideoRange& r) {
  const std::string source = r.subtype == SubtypeByName("MJPG") ? "MJPG" : "YUY2";
  for (const CameraFormat& f : cameraFormats)
    if (f.name == source && f.skipped.empty())
      for (const auto& [width, height] : f.continuousSizes)
        if (width == r.width && height == std::abs(r.height)) return true;
  return false;
}

// Each pin's formats as v4l2-ctl lists them: the format, its sizes, and every discrete interval
// with its rate (a range the pin lists no intervals for shows its ends).
void ListFormats(KsFilterClient& filter, const std::vector<CameraFormat>& cameraFormats,
                 const kernel::SystemVersion& version) {
  ULONG count = 0;
  filter.PinCount(&count);
  const PinIds pins = FindPins(filter);
  std::vector<VideoRange> captureRanges;
  for (ULONG pin = 0; pin < count; ++pin) {
    std::vector<Bytes> raw;
    if (!NT_SUCCESS(filter.PinDataRanges(pin, &raw)) || raw.empty()) continue;
    std::printf("Pin %u (%s):\n", pin, PinLabel(filter, pin).c_str());
    std::vector<VideoRange> ranges;
    for (const VideoRange& r : ParseVideoRanges(raw))
      if (!r.videoInfo2) ranges.push_back(r);
    if (static_cast<int>(pin) == pins.capture) captureRanges = ranges;
    std::vector<std::string> names;  // in the order the pin first lists them
    for (const VideoRange& r : ranges)
      if (std::find(names.begin(), names.end(), FormatName(r.subtypeGuid)) == names.end())
        names.push_back(FormatName(r.subtypeGuid));
    for (size_t n = 0; n < names.size(); ++n) {
      std::printf("\t[%zu]: '%s'\n", n, names[n].c_str());
      for (const VideoRange& r : ranges) {
        if (FormatName(r.subtypeGuid) != names[n]) continue;
        std::printf("\t\tSize: Discrete %dx%d\n", r.width, std::abs(r.height));
        // A still is one picture on a trigger: its range's frame interval means nothing.
        if (static_cast<int>(pin) == pins.still) continue;
        if (static_cast<int>(pin) == pins.capture && Continuous(cameraFormats, r)) {
          std::printf("\t\t\tInterval: Continuous %s - %s\n", IntervalText(r.minInterval).c_str(),
                      IntervalText(r.maxInterval).c_str());
          continue;
        }
        const std::vector<int64_t> listed = ListedIntervals(filter, static_cast<int>(pin), r);
        for (int64_t interval : listed) std::printf("\t\t\tInterval: Discrete %s\n", IntervalText(interval).c_str());
        if (listed.empty())
          std::printf("\t\t\tInterval: Stepwise %s - %s\n", IntervalText(r.minInterval).c_str(),
                      IntervalText(r.maxInterval).c_str());
      }
    }
  }
  std::printf("%s%s", SizesNotOffered(cameraFormats, captureRanges, version).c_str(),
              SkippedFormatsNote(cameraFormats).c_str());
}

void ListControls(KsFilterClient& filter) {
  for (const ControlName& c : KnownControls()) {
    ControlInfo info;
    if (!NT_SUCCESS(QueryControl(filter, c, &info))) continue;
    if (info.hasRange)
      std::printf("%31s (int)    : min=%d max=%d step=%d default=%d value=%d\n", c.name, info.minimum, info.maximum,
                  info.step, info.defaultValue, info.value);
    else
      std::printf("%31s (int)    : value=%d\n", c.name, info.value);
  }
}

// The range the command line asks for (unset fields match anything); VIDEOINFO ranges only.
const VideoRange* ChooseRange(const std::vector<VideoRange>& ranges, const CaptureOptions& o, uint32_t subtype) {
  for (const VideoRange& r : ranges) {
    if (r.videoInfo2) continue;
    if (subtype && r.subtype != subtype) continue;
    if (o.width && r.width != *o.width) continue;
    if (o.height && std::abs(r.height) != *o.height) continue;
    return &r;
  }
  return nullptr;
}

// What the command asks of the camera, resolved and checked whole before anything is set, so
// that a command that fails changes nothing.
struct ControlValue {
  const ControlName* control;
  int32_t value;
};
struct StreamPlan {
  VideoRange range;
  std::optional<int64_t> interval;
  std::optional<VideoRange> still;  // the still pin's range, for --still
  int captureId = -1;
  int stillId = -1;
};
struct CommandPlan {
  std::vector<ControlValue> sets;
  std::optional<StreamPlan> stream;
};

// A rate as a person writes it: "30", "7.5".
std::string RateText(int64_t interval) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.3f", interval ? double(kHundredNsPerSecond) / double(interval) : 0.0);
  std::string rate = text;
  rate.erase(rate.find_last_not_of('0') + 1);
  if (rate.back() == '.') rate.pop_back();
  return rate;
}

// Every control name and value of the command (sets and gets), each checked as the camera
// describes it.
int ResolveControls(KsFilterClient& filter, const CaptureOptions& o, CommandPlan* plan) {
  std::vector<std::pair<std::string, int64_t>> sets = o.setControls;
  if (o.rotate) sets.emplace_back("rotate", *o.rotate);
  if (o.privacy) sets.emplace_back("privacy", 1);
  std::vector<const ControlName*> automatic;  // modes this command switches to automatic, in force so far
  for (size_t i = 0; i < sets.size(); ++i) {
    const auto& [name, value] = sets[i];
    const ControlName* c = FindControl(name);
    if (!c) return Fail("unknown control " + name + " (see --list-ctrls)");
    // A value outside the listed range is never sent: the driver would keep what it keeps.
    ControlInfo info;
    const NTSTATUS query = QueryControl(filter, *c, &info);
    if (!NT_SUCCESS(query)) return Fail(name + ": " + ControlFailure(query));
    const int64_t minimum = info.hasRange ? info.minimum : INT32_MIN, maximum = info.hasRange ? info.maximum : INT32_MAX;
    if (value < minimum || value > maximum)
      return Fail(name + ": " + std::to_string(value) + " is out of range (" + std::to_string(minimum) + ".." +
                  std::to_string(maximum) + ")");
    if (c->autoMode && value != c->autoOn && value != c->autoOff)
      return Fail(name + ": " + std::to_string(value) + " is not one of its modes (" + std::to_string(c->autoOn) +
                  " automatic, " + std::to_string(c->autoOff) + " manual)");
    // A manual value switches its automatic partner to manual: after an automatic mode set in the
    // same command, and not set again after it, it would undo that set without a word.
    const auto setAgain = [&](const ControlName* a) {
      for (size_t j = i + 1; j < sets.size(); ++j)
        if (sets[j].first == a->name) return true;
      return false;
    };
    for (const ControlName* a : automatic)
      if (!c->autoMode && a->set == c->set && a->id == c->id && !setAgain(a))
        return Fail(name + ": a manual value switches " + a->name + " to manual (" + std::to_string(a->autoOff) +
                    "), undoing " + a->name + "=" + std::to_string(a->autoOn) + " before it (put " + a->name +
                    " after " + name + ", or leave it out)");
    if (c->autoMode) {
      automatic.erase(std::remove(automatic.begin(), automatic.end(), c), automatic.end());
      if (value == c->autoOn) automatic.push_back(c);
    }
    plan->sets.push_back({c, static_cast<int32_t>(value)});
  }
  for (const std::string& name : o.getControls) {
    const ControlName* c = FindControl(name);
    if (!c) return Fail("unknown control " + name + " (see --list-ctrls)");
    int32_t value = 0;
    const NTSTATUS status = GetControl(filter, *c, &value);
    if (!NT_SUCCESS(status)) return Fail(name + ": " + ControlFailure(status));
  }
  return 0;
}

// The capture pin's range, the frame interval and the still pin's range the command asks for.
int ResolveStream(KsFilterClient& filter, const CaptureOptions& o, const std::vector<CameraFormat>& cameraFormats,
                  StreamPlan* plan) {
  const PinIds pins = FindPins(filter);
  if (pins.capture < 0) return Fail(NoCapturePinMessage(cameraFormats));
  plan->captureId = pins.capture;
  plan->stillId = pins.still;
  std::vector<Bytes> raw;
  filter.PinDataRanges(static_cast<ULONG>(pins.capture), &raw);
  const auto ranges = ParseVideoRanges(raw);
  const uint32_t subtype = o.pixelFormat.empty() ? 0 : SubtypeByName(o.pixelFormat);
  const VideoRange* range = ChooseRange(ranges, o, subtype);
  if (!range) return Fail("the capture pin offers no such format (see --list-formats-ext)");
  plan->range = *range;
  if (o.fps) {
    const int64_t interval = IntervalForRate(filter, pins.capture, *range, *o.fps);
    if (interval < range->minInterval || interval > range->maxInterval) {
      std::string offered;
      const std::vector<int64_t> listed = ListedIntervals(filter, pins.capture, *range);
      if (Continuous(cameraFormats, *range) || listed.empty()) {
        offered = "from " + RateText(range->maxInterval) + " to " + RateText(range->minInterval) + " fps";
      } else {
        for (int64_t i : listed) offered += (offered.empty() ? "at " : ", ") + RateText(i);
        offered += " fps";
      }
      char asked[32];
      std::snprintf(asked, sizeof(asked), "%g", *o.fps);
      return Fail("the camera offers " + SubtypeName(range->subtype) + " " + std::to_string(range->width) + "x" +
                  std::to_string(std::abs(range->height)) + " " + offered + ", not " + asked + " fps");
    }
    plan->interval = interval;
  }
  if (!o.still) return 0;
  if (pins.still < 0) return Fail("the camera has no still pin");
  raw.clear();
  filter.PinDataRanges(static_cast<ULONG>(pins.still), &raw);
  const uint32_t stillSubtype = o.stillPixelFormat.empty() ? range->subtype : SubtypeByName(o.stillPixelFormat);
  const bool sized = o.stillWidth || o.stillHeight;
  const VideoRange* chosen = nullptr;
  std::string offered;
  const auto stillRanges = ParseVideoRanges(raw);
  for (const VideoRange& r : stillRanges) {
    if (r.videoInfo2) continue;
    offered += (offered.empty() ? "" : ", ") + SubtypeName(r.subtype) + " " + std::to_string(r.width) + "x" +
               std::to_string(std::abs(r.height));
    if (r.subtype != stillSubtype) continue;
    if (sized) {
      if ((!o.stillWidth || r.width == *o.stillWidth) && (!o.stillHeight || std::abs(r.height) == *o.stillHeight) &&
          !chosen)
        chosen = &r;
    } else if (!chosen || (r.width == range->width && std::abs(r.height) == std::abs(range->height))) {
      chosen = &r;
    }
  }
  if (!chosen) {
    std::string asked = SubtypeName(stillSubtype);
    if (o.stillWidth) asked += " width " + std::to_string(*o.stillWidth);
    if (o.stillHeight) asked += " height " + std::to_string(*o.stillHeight);
    return Fail("the still pin offers no " + asked + " (it offers " + (offered.empty() ? "nothing" : offered) + ")");
  }
  plan->still = *chosen;
  return 0;
}

int SetControls(KsFilterClient& filter, const CommandPlan& plan);

class FrameSink {
 public:
  FrameSink(const CaptureOptions& o) : dir_(o.streamTo), raw_(o.raw) {}
  bool Write(const std::string& stem, const VideoFormat& f, const Bytes& data, std::string* error) const {
    if (dir_.empty()) return true;
    const std::string base = dir_ + "/" + stem;
    const int w = f.width, h = std::abs(f.height);
    if (raw_) return WriteBytes(base + ".raw", data.data(), data.size(), error);
    if (f.subtype == SubtypeByName("MJPG")) return WriteBytes(base + ".jpg", data.data(), data.size(), error);
    const size_t bpp = f.subtype == SubtypeByName("RGB24") ? 3 : 2;
    if (data.size() < static_cast<size_t>(w) * h * bpp) {
      *error = stem + ": short frame (" + std::to_string(data.size()) + " bytes)";
      return false;
    }
    const auto rgb = bpp == 3 ? BottomUpBgrToRgb(data.data(), w, h) : Yuy2ToRgb(data.data(), w, h);
    return WritePng(base + ".png", rgb, w, h, error);
  }

 private:
  std::string dir_;
  bool raw_;
};

// Triggers one still through the video control mode and reads it from the still pin.
bool CaptureStill(KsFilterClient& filter, int stillId, const VideoRange& chosen, const FrameSink& sink,
                  std::string* error) {
  CreatedPin still;
  if (!NT_SUCCESS(CreatePinFromRange(filter, stillId, chosen, std::nullopt, &still, error))) return false;
  NTSTATUS status = RunPin(*still.pin);
  if (!NT_SUCCESS(status)) {
    *error = "still pin RUN failed: " + StatusText(status);
    return false;
  }
  auto read = still.pin->QueueRead(still.format.sizeImage);
  status = TriggerStill(filter, static_cast<ULONG>(stillId));
  bool ok = NT_SUCCESS(status);
  if (!ok) *error = "still trigger failed: " + StatusText(status);
  if (ok) {
    status = read->Request()->Wait(kFrameTimeout);
    ok = status != STATUS_TIMEOUT && NT_SUCCESS(status);
    if (!ok) *error = "no still image arrived: " + StatusText(status);
  }
  if (ok) {
    const ULONG used = read->Headers().header.DataUsed;
    Bytes data(read->Data().begin(), read->Data().begin() + std::min<size_t>(used, read->Data().size()));
    ok = sink.Write("still-0000", still.format, data, error);
    if (ok) std::printf("Still image: %s %dx%d, %u bytes\n", SubtypeName(still.format.subtype).c_str(),
                        still.format.width, std::abs(still.format.height), used);
  }
  read.reset();
  StopPin(*still.pin);
  still.pin->Close();
  return ok;
}

int Stream(KsFilterClient& filter, const CaptureOptions& o, const CommandPlan& plan, const simcam::SimCamera& camera) {
  const StreamPlan& p = *plan.stream;
  std::string error;
  CreatedPin capture;
  if (!NT_SUCCESS(CreatePinFromRange(filter, p.captureId, p.range, p.interval, &capture, &error))) return Fail(error);
  if (!o.streamTo.empty()) {
    // Made only for a stream that runs: a refused command leaves no folder behind.
    std::error_code ec;
    std::filesystem::create_directories(o.streamTo, ec);
    if (ec) {
      capture.pin->Close();
      return Fail(o.streamTo + ": cannot be made (" + ec.message() + ")");
    }
  }
  const VideoFormat& f = capture.format;
  std::printf("Streaming %s %dx%d at %.3f fps\n", SubtypeName(f.subtype).c_str(), f.width, std::abs(f.height),
              f.interval ? double(kHundredNsPerSecond) / double(f.interval) : 0.0);
  if (o.faceScene)
    std::printf("Face detection sends its first window once it has found the face in three searches and seen it "
                "rest for 1.5 s: about 3 s into the stream (90 frames at 30 fps)\n");
  capture.pin->SetMasterClock(true);
  int result = 0;
  const uint64_t sentBefore = camera.Snapshot().framesSent;
  NTSTATUS status = RunPin(*capture.pin);
  if (!NT_SUCCESS(status)) result = Fail("capture pin RUN failed: " + StatusText(status));
  if (!result) result = SetControls(filter, plan);

  const FrameSink sink(o);
  const uint32_t total = o.streamCount.value_or(o.still ? kStillAfterFrames : 30);
  std::deque<std::unique_ptr<ksclient::StreamRead>> queued;
  uint32_t frames = 0;
  bool writeFailed = false;
  uint64_t bytes = 0;
  int64_t first = 0, last = 0, dropped = 0;
  uint64_t droppedUnseen = 0;  // frames the camera sent that the driver passed none of
  bool stillDone = !o.still;
  const uint32_t holdAfter = HoldAfterFrame();
  while (!result && frames < total && !StopAsked()) {
    while (queued.size() < kQueueDepth) queued.push_back(capture.pin->QueueRead(f.sizeImage));
    auto read = std::move(queued.front());
    queued.pop_front();
    status = read->Request()->Wait(kFrameTimeout);
    if (status == STATUS_TIMEOUT || !NT_SUCCESS(status)) {
      std::fprintf(stderr, "\n");
      // The driver counts a drop only between frames it delivers: frames it dropped before any
      // delivered one are counted here, from what the camera sent.
      const uint64_t sent = camera.Snapshot().framesSent - sentBefore;
      if (status == STATUS_TIMEOUT && sent > frames) droppedUnseen = sent - frames;
      result = Fail(status != STATUS_TIMEOUT ? "read failed: " + StatusText(status)
                    : droppedUnseen ? "no frame within 5 s: the driver dropped the " + std::to_string(droppedUnseen) +
                                          " frames the camera sent" +
                                          (o.mjpegFrom.empty() ? "" : " (the --mjpeg-from images)")
                                    : std::string("no frame within 5 s"));
      break;
    }
    const auto& h = read->Headers();
    last = kernel::Now();
    if (frames == 0) first = last;
    Bytes data(read->Data().begin(), read->Data().begin() + std::min<size_t>(h.header.DataUsed, read->Data().size()));
    dropped = h.frameInfo.DropCount;
    char stem[32];
    std::snprintf(stem, sizeof(stem), "frame-%04u", frames);
    if (!sink.Write(stem, f, data, &error)) {
      // The next file would fail the same way: a full disk stops the stream with its reason.
      std::fprintf(stderr, "\n");
      writeFailed = true;
      result = Fail(error + "; streaming stopped");
      break;
    }
    ++frames;
    bytes += data.size();
    const double seconds = double(last - first) / kHundredNsPerSecond;
    std::fprintf(stderr, "\rframe %u/%u  dropped %" PRId64 "  %.2f fps  %.1f MB   ", frames, total, dropped,
                 frames > 1 && seconds > 0 ? (frames - 1) / seconds : 0.0, bytes / 1e6);
    if (frames == holdAfter) HoldUntilStopSignal();
    // The still comes after the third frame, or after the last when fewer are asked for.
    if (!stillDone && (frames >= static_cast<uint32_t>(kStillAfterFrames) || frames == total)) {
      stillDone = true;
      std::fprintf(stderr, "\n");
      if (!CaptureStill(filter, p.stillId, *p.still, sink, &error)) result = Fail(error);
    }
  }
  std::fprintf(stderr, "\n");
  if (!stillDone && !result && !StopAsked()) result = Fail("no still image was taken: the stream ended before it");
  queued.clear();
  KSPROPERTY_DROPPEDFRAMES_CURRENT_S drops;
  if (NT_SUCCESS(GetDroppedFrames(*capture.pin, &drops))) dropped = drops.DropCount;
  dropped = std::max(dropped, static_cast<int64_t>(droppedUnseen));
  StopPin(*capture.pin);
  capture.pin->Close();
  const double seconds = double(last - first) / kHundredNsPerSecond;
  std::printf("Summary: %s%u frames, %" PRId64 " dropped, %.2f fps measured, %" PRIu64 " bytes\n", gStopSignal ? "stopped after " : "",
              frames, dropped,
              frames > 1 && seconds > 0 ? (frames - 1) / seconds : 0.0, bytes);
  if (!o.streamTo.empty() && frames && !writeFailed) std::printf("Frames written to %s\n", o.streamTo.c_str());
  return result;
}

// Sets the controls the command line names, resolved and checked before. Streaming sets them again
// once the capture pin runs: the driver reloads its stored values at RUN, and a flip is stored
// only when streaming stops.
int SetControls(KsFilterClient& filter, const CommandPlan& plan) {
  for (const ControlValue& set : plan.sets) {
    const NTSTATUS status = SetControl(filter, *set.control, set.value);
    if (!NT_SUCCESS(status))
      return Fail(std::string(set.control->name) + ": " + std::to_string(set.value) + " " + ControlFailure(status));
  }
  return 0;
}

int GetControls(KsFilterClient& filter, const CaptureOptions& o) {
  for (const std::string& name : o.getControls) {
    const ControlName* c = FindControl(name);
    int32_t value = 0;
    if (!c) return Fail("unknown control " + name + " (see --list-ctrls)");
    const NTSTATUS status = GetControl(filter, *c, &value);
    if (!NT_SUCCESS(status)) return Fail(name + ": " + ControlFailure(status));
    std::printf("%s: %d\n", name.c_str(), value);
  }
  return 0;
}

// The face-exposure windows the camera received (vendor unit, selector 27), as the driver sent
// them while its face detection followed the scene's face.
void PrintFaceWindows(simcam::SimCamera& camera) {
  unsigned sent = 0, cleared = 0;
  std::vector<uint8_t> last;
  for (const simcam::LoggedRequest& r : camera.Log()) {
    if (r.kind != simcam::RequestKind::kControl || r.setup.bRequest != 0x01 || r.setup.wValue != 0x1B00 ||
        r.data.size() != 15)
      continue;
    const std::vector<uint8_t> place(r.data.begin() + 7, r.data.end());
    if (r.data[0] == 0) ++cleared;
    else ++sent;
    if (place == last) continue;  // the same place again
    last = place;
    if (r.data[0] == 0)
      std::printf("face window at %.1f s: off\n", static_cast<double>(r.time) / 1e7);
    else
      std::printf("face window at %.1f s: x %d y %d, %d x %d\n", static_cast<double>(r.time) / 1e7,
                  place[0] << 8 | place[1], place[2] << 8 | place[3], place[4] << 8 | place[5], place[6] << 8 | place[7]);
  }
  std::printf("Face windows: %u sent, %u switched off\n", sent, cleared);
}

// Whether the command line turns the picture (--rotate, or the rotate control).
bool AsksForRotation(const CaptureOptions& o) {
  bool rotation = o.rotate && *o.rotate != 0;
  for (const auto& [name, value] : o.setControls)
    if (name == "rotate") rotation = value != 0;
  return rotation;
}

// The size of the MJPG stream the command asks for, as the camera's descriptor lists it (the
// driver offers its MJPEG sizes in that order); nothing when the camera offers no such size.
std::optional<std::pair<int, int>> MjpegStreamSize(const CaptureOptions& o, const std::vector<CameraFormat>& formats) {
  for (const CameraFormat& f : formats)
    if (f.name == "MJPG" && f.skipped.empty())
      for (const auto& size : f.sizes)
        if ((!o.width || size.first == *o.width) && (!o.height || size.second == *o.height)) return size;
  return std::nullopt;
}

// The files of the --mjpeg-from folder in the order the camera sends them, each checked as a JPEG
// image the driver passes on as a frame of `size`: a bad one is named here, not found later as a
// stream that delivers nothing.
bool CheckJpegFolder(const std::string& folder, std::optional<std::pair<int, int>> size, std::string* error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    *error = folder + (fs::exists(folder, ec) ? ": is not a folder" : ": no such folder");
    return false;
  }
  std::vector<fs::path> names;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string ext = it->path().extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (it->is_regular_file() && (ext == ".jpg" || ext == ".jpeg")) names.push_back(it->path());
  }
  std::sort(names.begin(), names.end());
  for (const fs::path& name : names) {
    std::ifstream in(name, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto at = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
    if (bytes.size() < 4 || at(0) != 0xFF || at(1) != 0xD8) {
      *error = name.string() + ": not a JPEG image (no start-of-image marker)";
      return false;
    }
    // The markers up to the first scan: the start-of-frame's kind, and its size when whole.
    uint8_t frame = 0;
    int width = 0, height = 0;
    for (size_t i = 2; !frame && i + 1 < bytes.size() && at(i) == 0xFF;) {
      const uint8_t marker = at(i + 1);
      if (marker == 0xFF || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {
        i += marker == 0xFF ? 1 : 2;
        continue;
      }
      if (marker == 0xDA || marker == 0xD9) break;
      if (i + 3 >= bytes.size()) break;
      if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
        frame = marker;
        if (i + 8 < bytes.size()) {
          height = at(i + 5) << 8 | at(i + 6);
          width = at(i + 7) << 8 | at(i + 8);
        }
        break;
      }
      i += 2 + (at(i + 2) << 8 | at(i + 3));
    }
    if (!frame) {
      *error = name.string() + ": not a JPEG image (no start-of-frame marker)";
      return false;
    }
    if (frame == 0xC2) {
      *error = name.string() + ": a progressive JPEG image, which the driver drops (record baseline JPEG images)";
      return false;
    }
    if (frame > 0xC1) {
      *error = name.string() + ": a lossless or arithmetic-coded JPEG image, which the driver drops (record baseline "
                               "JPEG images)";
      return false;
    }
    if (bytes.rfind("\xFF\xD9") == std::string::npos) {
      *error = name.string() + ": a truncated JPEG image (no end-of-image marker)";
      return false;
    }
    if (size && width && height && (width != size->first || height != size->second)) {
      *error = name.string() + ": a " + std::to_string(width) + "x" + std::to_string(height) +
               " JPEG image, which the driver drops from a " + std::to_string(size->first) + "x" +
               std::to_string(size->second) + " MJPG stream (ask for its size with --set-fmt-video)";
      return false;
    }
  }
  return true;
}

// The frames folder takes files, before anything streams: an existing folder takes a file and
// holds no frames of an earlier run (which this run would overwrite in part and mix with its own)
// and is not the --mjpeg-from folder; a new one can be made. It is made when the stream starts.
bool CheckStreamFolder(const std::string& folder, const std::string& mjpegFrom, std::string* error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::exists(folder, ec)) {
    // Made to see that it can be, and removed again with every folder made for it.
    fs::path first = fs::absolute(folder, ec);
    while (first.has_parent_path() && first.parent_path() != first && !fs::exists(first.parent_path(), ec))
      first = first.parent_path();
    fs::create_directories(folder, ec);
    if (ec) {
      *error = folder + ": cannot be made (" + ec.message() + ")";
      return false;
    }
    fs::remove_all(first, ec);
    return true;
  }
  if (!fs::is_directory(folder, ec)) {
    *error = folder + ": " + std::strerror(ENOTDIR);
    return false;
  }
  if (!mjpegFrom.empty() && fs::equivalent(folder, mjpegFrom, ec)) {
    *error = folder + ": is the --mjpeg-from folder, whose recorded frames the stream would overwrite (stream to "
                      "another folder)";
    return false;
  }
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("frame-", 0) == 0 || name.rfind("still-", 0) == 0) {
      *error = folder + ": holds the frames of an earlier run (" + name +
               "), which this run would overwrite or mix with its own (stream to a new or empty folder)";
      return false;
    }
  }
  const Bytes probe(1, 0);
  const std::string file = folder + "/.kvzcam-capture-write-test";
  if (!WriteBytes(file, probe.data(), probe.size(), error)) {
    *error = folder + ": cannot be written (" + error->substr(error->rfind(": ") + 2) + ")";
    return false;
  }
  std::remove(file.c_str());
  return true;
}

// The settings file is held from load to save, so that a second run on it waits for this one
// instead of losing its settings or these. It is read and written back before the driver boots,
// so a settings file that cannot be kept (a folder, a read-only place, a full disk) is reported
// before anything runs. Only a file is read: a device such as /dev/null keeps nothing.
bool OpenSettings(const std::string& file, kernel::RegistryFile* settings, std::string* error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::is_directory(file, ec)) {
    *error = file + ": is a folder, not a settings file";
    return false;
  }
  bool told = false;
  const auto wait = [&] {
    if (!told)
      std::fprintf(stderr, "kvzcam-capture: %s is in use by another run; waiting for it to end\n", file.c_str());
    told = true;
    std::unique_lock<std::mutex> lock(gStopMutex);
    return !gStopped.wait_for(lock, std::chrono::milliseconds(100), [] { return gStopSignal != 0; });
  };
  if (!settings->Hold(file, wait, error)) {
    *error = file + (error->empty() ? ": stopped while waiting for it" : ": the settings cannot be saved: " + *error);
    return false;
  }
  if (!settings->Load(error)) {
    *error = file + ": " + *error;
    return false;
  }
  if (!settings->Save(error)) {
    *error = file + ": the settings cannot be saved: " + *error;
    return false;
  }
  return true;
}

// Boots the camera and does what the command line asks; every ending leaves through the rig's
// shutdown.
int RunCamera(const CaptureOptions& o, const ToolMachine& machine, simcam::CameraProfile profile,
              const simcam::CameraOptions& cameraOptions) {
  CameraRig rig;
  NTSTATUS status = rig.Boot(std::move(profile), cameraOptions);
  if (status == STATUS_DEVICE_DATA_ERROR)
    return Fail("the driver did not start the camera: its descriptors describe no camera the driver can drive (" +
                StatusText(status) + ")");
  if (!NT_SUCCESS(status)) return Fail("the driver did not start the camera: " + StatusText(status));
  std::unique_ptr<KsFilterClient> filter;
  status = rig.OpenFilter(&filter);
  if (!NT_SUCCESS(status)) return Fail("the capture filter cannot be opened: " + StatusText(status));
  if (o.listDevices) ListDevices(rig, o.camera);
  const std::vector<CameraFormat> cameraFormats = ReadCameraFormats(rig.Camera().Profile().configurationDescriptor);
  CommandPlan plan;
  int result = ResolveControls(*filter, o, &plan);
  if (!result && o.Streams()) result = ResolveStream(*filter, o, cameraFormats, &plan.stream.emplace());
  if (!result) result = SetControls(*filter, plan);
  if (!result) result = GetControls(*filter, o);
  if (!result && o.listFormats && !StopAsked()) ListFormats(*filter, cameraFormats, machine.Version());
  if (!result && o.listControls && !StopAsked()) ListControls(*filter);
  if (!result && o.Streams() && !StopAsked()) result = Stream(*filter, o, plan, rig.Camera());
  if (o.faceScene) PrintFaceWindows(rig.Camera());
  filter->Close();
  filter.reset();
  rig.Shutdown();
  return result;
}

// A file or folder of the command line that cannot be used: one line, exit status 2.
int BadInput(const std::string& what) {
  Fail(what);
  return 2;
}

int RunTool(const CaptureOptions& o) {
  const ToolMachine machine(o.windowsBuild);
  if (AsksForRotation(o) && !DriverTurnsPicture(machine.Version()))
    std::fprintf(stderr,
                 "kvzcam-capture: on Windows 10 build 10587 and later the driver leaves rotation to the system: the "
                 "rotation is stored, but the delivered picture is not turned (--windows-build 9600 boots an earlier "
                 "Windows, on which the driver turns it)\n");
  std::string error;
  auto profile = ProfileByName(o.camera, &error);
  if (!profile) return BadInput(error);
  simcam::CameraOptions cameraOptions;
  if (!o.mjpegFrom.empty()) {
    const auto size = MjpegStreamSize(o, ReadCameraFormats(profile->configurationDescriptor));
    if (!CheckJpegFolder(o.mjpegFrom, size, &error)) return BadInput(error);
    cameraOptions.recordedMjpeg = simcam::LoadJpegFolder(o.mjpegFrom, &error);
    if (!cameraOptions.recordedMjpeg) return BadInput(error);
  }
  if (!o.streamTo.empty() && !CheckStreamFolder(o.streamTo, o.mjpegFrom, &error)) return BadInput(error);
  kernel::RegistryFile settings;
  if (!OpenSettings(o.registryFile, &settings, &error)) return BadInput(error);
  if (o.faceScene) {
    cameraOptions.faceScene = simcam::FaceScene::Wandering();
    // The machine's switch for the driver's face detection, read when the device starts.
    kernel::CreateRegistryKey(kFaceDetectionKey);
    kernel::SetRegistryDword(kFaceDetectionKey, u"FaceDetectEnable", 1);
  }

  int result = RunCamera(o, machine, std::move(*profile), cameraOptions);
  const kernel::UnloadReport report = kernel::CheckUnload();
  if (!report.clean) result = Fail("the driver left resources behind at unload:\n" + report.text);
  if (!settings.Save(&error))
    result = Fail(o.registryFile + ": the settings cannot be saved: " + error);
  return result;
}

// The shell's status for a stop signal, or a failure when standard output could not be written
// (which the output alone cannot tell).
int ExitStatus(int result) {
  StopAsked();
  if (gOutputError) std::fprintf(stderr, "kvzcam-capture: write error: %s\n", std::strerror(gOutputError));
  if (gStopSignal) return 128 + gStopSignal;
  return gOutputError && !result ? 1 : result;
}

}  // namespace
}  // namespace kvz::capture

int main(int argc, char** argv) {
  // A reader that has gone (`| head`, a closed pager) is a failed write, not the end of the run.
  signal(SIGPIPE, SIG_IGN);
  kvz::capture::CaptureOptions options;
  std::string error;
  if (!kvz::capture::ParseCaptureOptions(argc, argv, &options, &error)) {
    std::fprintf(stderr, "kvzcam-capture: %s (--help lists the options)\n", error.c_str());
    return 2;
  }
  if (options.help) {
    std::fprintf(options.usageError ? stderr : stdout, "%s", kvz::capture::CaptureUsage());
    return kvz::capture::ExitStatus(options.usageError ? 2 : 0);
  }
  kvz::capture::CatchStopSignals();
  kvz::kernel::SetClockMode(kvz::kernel::ClockMode::Real);
  kvz::kernel::KernelThreadScope thread("kvzcam-capture");
  return kvz::capture::ExitStatus(kvz::capture::RunTool(options));
}

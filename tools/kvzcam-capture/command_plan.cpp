#include "command_plan.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "listing.h"
#include "pin_session.h"
#include "run_control.h"

namespace kvz::capture {

using ksclient::KsFilterClient;

namespace {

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

// A rate as a person writes it: "30", "7.5".
std::string RateText(int64_t interval) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.3f", interval ? double(kHundredNsPerSecond) / double(interval) : 0.0);
  std::string rate = text;
  rate.erase(rate.find_last_not_of('0') + 1);
  if (rate.back() == '.') rate.pop_back();
  return rate;
}

// A control the camera lacks is the command's error, as an unknown name is; any other failure is
// the camera's.
int QueryFailed(const std::string& name, NTSTATUS status) {
  const std::string what = name + ": " + ControlFailure(status);
  return ControlNotOnCamera(status) ? BadInput(what) : Fail(what);
}

}  // namespace

// What the command asks and the camera does not take (a control, value, format, rate or still size
// it does not list) is a command-line error, status 2, as a malformed option is.
int ResolveControls(KsFilterClient& filter, const CaptureOptions& o, CommandPlan* plan) {
  std::vector<std::pair<std::string, int64_t>> sets = o.setControls;
  if (o.rotate) sets.emplace_back("rotate", *o.rotate);
  if (o.privacy) sets.emplace_back("privacy", 1);
  std::vector<const ControlName*> automatic;  // modes this command switches to automatic, in force so far
  for (size_t i = 0; i < sets.size(); ++i) {
    const auto& [name, value] = sets[i];
    const ControlName* c = FindControl(name);
    if (!c) return BadInput("unknown control " + name + " (see --list-ctrls)");
    // A value outside the listed range is never sent: the driver would keep what it keeps.
    ControlInfo info;
    const NTSTATUS query = QueryControl(filter, *c, &info);
    if (!NT_SUCCESS(query)) return QueryFailed(name, query);
    const int64_t minimum = info.hasRange ? info.minimum : INT32_MIN, maximum = info.hasRange ? info.maximum : INT32_MAX;
    if (value < minimum || value > maximum)
      return BadInput(name + ": " + std::to_string(value) + " is out of range (" + std::to_string(minimum) + ".." +
                  std::to_string(maximum) + ")");
    if (c->autoMode && value != c->autoOn && value != c->autoOff)
      return BadInput(name + ": " + std::to_string(value) + " is not one of its modes (" + std::to_string(c->autoOn) +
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
        return BadInput(name + ": a manual value switches " + a->name + " to manual (" + std::to_string(a->autoOff) +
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
    if (!c) return BadInput("unknown control " + name + " (see --list-ctrls)");
    int32_t value = 0;
    const NTSTATUS status = GetControl(filter, *c, &value);
    if (!NT_SUCCESS(status)) return QueryFailed(name, status);
  }
  return 0;
}

// The capture pin's range, the frame interval and the still pin's range the command asks for.
int ResolveStream(KsFilterClient& filter, const CaptureOptions& o, const std::vector<CameraFormat>& cameraFormats,
                  StreamPlan* plan) {
  const PinIds pins = FindPins(filter);
  if (pins.capture < 0) return BadInput(NoCapturePinMessage(cameraFormats));
  plan->captureId = pins.capture;
  plan->stillId = pins.still;
  std::vector<Bytes> raw;
  filter.PinDataRanges(static_cast<ULONG>(pins.capture), &raw);
  const auto ranges = ParseVideoRanges(raw);
  const uint32_t subtype = o.pixelFormat.empty() ? 0 : SubtypeByName(o.pixelFormat);
  const VideoRange* range = ChooseRange(ranges, o, subtype);
  if (!range) return BadInput("the capture pin offers no such format (see --list-formats-ext)");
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
      return BadInput("the camera offers " + SubtypeName(range->subtype) + " " + std::to_string(range->width) + "x" +
                  std::to_string(std::abs(range->height)) + " " + offered + ", not " + asked + " fps");
    }
    plan->interval = interval;
  }
  if (!o.still) return 0;
  if (pins.still < 0) return BadInput("the camera has no still pin");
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
    return BadInput("the still pin offers no " + asked + " (it offers " + (offered.empty() ? "nothing" : offered) +
                    ")");
  }
  plan->still = *chosen;
  return 0;
}

// Sets the controls the command line names, resolved and checked before. Streaming sets them again
// once the capture pin runs: the driver reloads its stored values at RUN, and a flip is stored
// only when streaming stops.
int SetControls(KsFilterClient& filter, const CommandPlan& plan, bool sayWhatIsNotKept) {
  for (const ControlValue& set : plan.sets) {
    const NTSTATUS status = SetControl(filter, *set.control, set.value);
    if (!NT_SUCCESS(status))
      return Fail(std::string(set.control->name) + ": " + std::to_string(set.value) + " " + ControlFailure(status));
    if (sayWhatIsNotKept && LeftToCamera(*set.control, set.value))
      std::fprintf(stderr, "kvzcam-capture: %s=%d %s\n", set.control->name, set.value,
                   LeftToCameraNote(*set.control).c_str());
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

bool AsksForRotation(const CaptureOptions& o) {
  bool rotation = o.rotate && *o.rotate != 0;
  for (const auto& [name, value] : o.setControls)
    if (name == "rotate") rotation = value != 0;
  return rotation;
}

}  // namespace kvz::capture

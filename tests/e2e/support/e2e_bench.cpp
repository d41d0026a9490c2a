#include "e2e_bench.h"

#include <algorithm>
#include <cstring>

#include "frame_oracle.h"
#include "kvz/registry_testing.h"
#include "kvz/system_testing.h"
#include "simcam/frame_log.h"

namespace kvz::e2e {
namespace {

const char* RuleName(Rule rule) {
  switch (rule) {
    case Rule::kCameraFrames: return "a delivered frame is a camera frame, whole, in order, once";
    case Rule::kWholeFramesDelivered: return "every whole frame delivered";
    case Rule::kDropCount: return "the drop count is the camera's loss";
    case Rule::kFrameSize: return "DataUsed fits the format and the framing";
    case Rule::kStillPerTrigger: return "one still per trigger";
  }
  return "?";
}

using simcam::LoggedFrame;

uint64_t DigestOf(const Bytes& data) { return simcam::PictureDigest(data.data(), data.size()); }

// Which camera frame a delivered picture is (-1: none), among the video frames of the log. A YUY2
// picture names its number, an MJPG one is the camera's bytes (pictures alike in bytes are told
// apart by order: the first after the pin's previous frame), an RGB24 one is matched against the
// conversion of each frame's top row, newest first; *bent says it is not the named frame's picture.
int64_t Identify(const VideoFormat& f, const Bytes& data, const std::vector<LoggedFrame>& log, int64_t after,
                 bool* bent) {
  *bent = false;
  const int width = f.width, height = std::abs(f.height);
  auto video = [&](const LoggedFrame& e) { return !e.still; };
  if (f.subtype == kYuy2) {
    if (data.size() < 8) return -1;
    const uint32_t n = FrameNumber(data);
    for (const LoggedFrame& e : log)
      if (video(e) && e.number == n) {
        *bent = e.digest != DigestOf(data);
        return static_cast<int64_t>(n);
      }
    return -1;
  }
  if (f.subtype == kRgb24) {
    const size_t row = static_cast<size_t>(width) * 3;
    if (data.size() != row * height) return -1;
    const Bytes top(data.end() - static_cast<std::ptrdiff_t>(row), data.end());
    for (auto e = log.rbegin(); e != log.rend(); ++e) {
      if (!video(*e) || MaxDifference(BottomUpBgr(CameraPicture(width, 1, e->number), width, 1), top) > 2) continue;
      *bent = MaxDifference(BottomUpBgr(CameraPicture(width, height, e->number), width, height), data) > 2;
      return static_cast<int64_t>(e->number);
    }
    return -1;
  }
  const uint64_t digest = DigestOf(data);
  int64_t found = -1;
  for (const LoggedFrame& e : log) {
    if (!video(e) || e.digest != digest) continue;
    found = static_cast<int64_t>(e.number);
    if (found > after) break;
  }
  return found;
}

// Rows that fail for a driver fault not mended yet, in one place: a mend skips its rows until it
// lands; a finding excuses the one rule it breaks. A name ending in '*' covers every row it starts.
struct KnownFault {
  const char* test;
  int mend;  // 0: a finding
  Rule rule;
  const char* why;
};

const char kStillAtTheWake[] =
    "finding: a still sent at the in-place wake counts one frame time more in the drop count than the camera's log shows";
const char kJitter[] = "frames leave at uneven times: the driver counts drops by its clock";
const char kStaleHeld[] = "finding: after a pause in reading the driver delivers an old frame, not the newest";

const char kBehindAcrossASleep[] =
    "a camera behind its interval across the in-place sleep: the log's spans hold the sleep, which the driver's count "
    "leaves out, and cannot say when the stream ran again";

const KnownFault kKnownFaults[] = {
    {"Space/ConfigurationTest.EveryRowKeepsTheFixturesRules/full_isoch_interval2_fastest_short_rgb24_stillFirst_b10587_asleep_property_oneFilter",
     0, Rule::kDropCount, kBehindAcrossASleep},
    {"Switches/AttackTest.FramesFitTheirBuffersAndTheStreamRecovers/isoch_jitter", 0, Rule::kDropCount, kJitter},
    {"Windows10/SleepTest.StreamingContinuesAfterResume/b10587_still_*", 0, Rule::kDropCount, kStillAtTheWake},
    {"DroppedFramesTest.FramesMissedWhileNoBufferWasQueuedAreCounted", 0, Rule::kWholeFramesDelivered, kStaleHeld},
    {"DroppedFramesTest.FramesMissedWhileNoBufferWasQueuedAreCounted", 0, Rule::kDropCount, kStaleHeld},
};

bool Names(const std::string& pattern, const std::string& test) {
  if (!pattern.empty() && pattern.back() == '*') return test.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
  return pattern == test;
}

}  // namespace

void E2eBench::SetUp() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string test = std::string(info->test_suite_name()) + "." + info->name();
  for (const KnownFault& known : kKnownFaults) {
    if (!Names(known.test, test)) continue;
    if (known.mend) GTEST_SKIP() << "awaiting mend " << known.mend << ": " << known.why;
    BreaksRule(known.rule, known.why);
  }
  // A machine with the standard keys only, Windows 10, and nothing left by an earlier test.
  kernel::ResetRegistry();
  kernel::SetSystemVersion(kernel::SystemVersion{});
  kernel::ClearPoolFaults();
  const kernel::UnloadReport before = kernel::CheckUnload();
  ASSERT_TRUE(before.clean) << before.text;
}

void E2eBench::TearDown() {
  Unload();
  kernel::ClearPoolFaults();
}

NTSTATUS E2eBench::TryBoot(const std::string& camera, simcam::CameraOptions options) {
  std::string error;
  auto profile = capture::ProfileByName(camera, &error);
  if (!profile) {
    ADD_FAILURE() << error;
    return STATUS_INVALID_PARAMETER;
  }
  return rig_.Boot(std::move(*profile), options);
}

bool E2eBench::Boot(const std::string& camera, simcam::CameraOptions options) {
  const NTSTATUS status = TryBoot(camera, options);
  EXPECT_EQ(STATUS_SUCCESS, status) << camera << " did not start\n" << kernel::DebugOutput();
  return NT_SUCCESS(status);
}

bool E2eBench::Boot(simcam::CameraProfile profile, simcam::CameraOptions options) {
  const NTSTATUS status = rig_.Boot(std::move(profile), options);
  EXPECT_EQ(STATUS_SUCCESS, status) << "the camera did not start\n" << kernel::DebugOutput();
  return NT_SUCCESS(status);
}

KsFilterClient& E2eBench::Filter() {
  if (!filter_) {
    const NTSTATUS status = rig_.OpenFilter(&filter_);
    EXPECT_EQ(STATUS_SUCCESS, status);
  }
  return *filter_;
}

capture::VideoRange E2eBench::Range(int pinId, uint32_t subtype, int width, int height) {
  std::vector<Bytes> raw;
  EXPECT_EQ(STATUS_SUCCESS, Filter().PinDataRanges(static_cast<ULONG>(pinId), &raw));
  for (const capture::VideoRange& r : capture::ParseVideoRanges(raw))
    if (!r.videoInfo2 && r.subtype == subtype && r.width == width && std::abs(r.height) == height) return r;
  ADD_FAILURE() << "pin " << pinId << " offers no " << capture::SubtypeName(subtype) << " " << width << "x" << height;
  return {};
}

NTSTATUS E2eBench::CreatePin(int pinId, uint32_t subtype, int width, int height, KsPinClient** pin,
                             VideoFormat* format, std::optional<int64_t> interval) {
  const capture::VideoRange range = Range(pinId, subtype, width, height);
  if (range.raw.empty()) return STATUS_NO_MATCH;
  capture::CreatedPin created;
  std::string error;
  const NTSTATUS status = capture::CreatePinFromRange(Filter(), pinId, range, interval, &created, &error);
  if (!NT_SUCCESS(status)) return status;
  *pin = created.pin.get();
  if (format) *format = created.format;
  Track(**pin, pinId);
  pins_.push_back(std::move(created.pin));
  return status;
}

void E2eBench::Track(KsPinClient& pin, int pinId) {
  records_[&pin].id = pinId;
  stillPinMade_ |= pinId == kStillPin;
}

void E2eBench::BeginRead(KsPinClient& pin) {
  auto record = records_.find(&pin);
  if (record == records_.end() || record->second.id != kCapturePin) return;
  KSPROPERTY_DROPPEDFRAMES_CURRENT_S drops{};
  // Counters at zero: nothing was delivered since RUN, so this read begins the run's count.
  if (NT_SUCCESS(capture::GetDroppedFrames(pin, &drops)) && drops.PictureNumber == 0 && drops.DropCount == 0) {
    record->second.newRun = true;
    record->second.first = -1;
    record->second.delivered = 0;
    record->second.blind = false;
  }
}

std::vector<CompletedFrame> E2eBench::Read(KsPinClient& pin, size_t count, ULONG bufferSize, ReadOptions options) {
  std::vector<CompletedFrame> frames;
  EXPECT_EQ(STATUS_SUCCESS, TryRead(pin, count, bufferSize, &frames, options));
  return frames;
}

NTSTATUS E2eBench::TryRead(KsPinClient& pin, size_t count, ULONG bufferSize, std::vector<CompletedFrame>* frames,
                           ReadOptions options) {
  BeginRead(pin);
  const NTSTATUS status =
      pin.ReadFrames(count, bufferSize, options.depth, frames, options.timeout, options.surfacePitch);
  CheckFrames(pin, *frames);
  return status;
}

std::unique_ptr<ksclient::StreamRead> E2eBench::QueueRead(KsPinClient& pin, ULONG bufferSize, LONG surfacePitch) {
  BeginRead(pin);
  return pin.QueueRead(bufferSize, surfacePitch);
}

NTSTATUS E2eBench::Collect(KsPinClient& pin, ksclient::StreamRead& read, int64_t timeout, CompletedFrame* frame) {
  const NTSTATUS status = read.Request()->Wait(timeout);
  if (status == STATUS_TIMEOUT) return status;
  CompletedFrame done;
  done.status = status;
  done.header = read.Headers().header;
  done.frameInfo = read.Headers().frameInfo;
  done.queuedAt = read.QueuedAt();
  done.completedAt = kernel::Now();
  const size_t used = std::min<size_t>(done.header.DataUsed, read.Data().size());
  done.data.assign(read.Data().begin(), read.Data().begin() + static_cast<std::ptrdiff_t>(used));
  CheckFrames(pin, {done});
  if (frame) *frame = std::move(done);
  return status;
}

void E2eBench::BreaksRule(Rule rule, const std::string& why) {
  EXPECT_FALSE(why.empty()) << "a test that breaks \"" << RuleName(rule) << "\" says why";
  excused_[rule] = why;
}

void E2eBench::Resumed() {
  for (auto& [pin, record] : records_) record.resumed = true;
}

void E2eBench::CheckFrames(KsPinClient& pin, const std::vector<CompletedFrame>& frames) {
  auto record = records_.find(&pin);
  for (size_t i = 0; i < frames.size(); ++i) {
    if (!NT_SUCCESS(frames[i].status)) continue;
    EXPECT_LE(frames[i].header.DataUsed, frames[i].header.FrameExtent) << "read " << i << " claims more than its buffer";
    if (record != records_.end() && record->second.id == kStillPin && Checks(Rule::kStillPerTrigger)) {
      EXPECT_NE(0u, frames[i].header.DataUsed) << "read " << i << " of the still pin completed without a picture";
    }
  }
  const bool delivered = std::any_of(frames.begin(), frames.end(), [](const CompletedFrame& f) {
    return NT_SUCCESS(f.status) && f.header.DataUsed;
  });
  // A closed pin's reads are judged by their headers alone.
  if (!delivered || record == records_.end()) return;
  Bytes raw, framing;
  VideoFormat format;
  ASSERT_EQ(STATUS_SUCCESS, pin.GetDataFormat(&raw));
  ASSERT_TRUE(capture::ParseVideoFormat(raw, &format));
  if (Checks(Rule::kFrameSize)) {
    KSALLOCATOR_FRAMING_EX ex{};
    ASSERT_EQ(STATUS_SUCCESS, pin.GetAllocatorFraming(&framing));
    ASSERT_GE(framing.size(), sizeof(ex));
    std::memcpy(&ex, framing.data(), sizeof(ex));
    const ULONG most = ex.FramingItem[0].FramingRange.Range.MaxFrameSize;
    const bool uncompressed = format.subtype == kYuy2 || format.subtype == kRgb24;
    for (size_t i = 0; i < frames.size(); ++i) {
      if (!NT_SUCCESS(frames[i].status)) continue;
      const ULONG used = frames[i].header.DataUsed;
      if (uncompressed) {
        EXPECT_EQ(format.sizeImage, used) << "frame " << i << " of " << capture::SubtypeName(format.subtype) << " "
                                          << format.width << "x" << format.height;
      }
      EXPECT_LE(used, most) << "frame " << i << " beyond the allocator framing";
    }
  }
  if (record->second.id == kCapturePin)
    CheckDeliveries(pin, record->second, format, frames);
}

void E2eBench::CheckDeliveries(KsPinClient& pin, PinRecord& record, const VideoFormat& format,
                               const std::vector<CompletedFrame>& frames) {
  const std::vector<LoggedFrame> log = Camera().Frames();
  auto logged = [&](int64_t n) -> const LoggedFrame* {
    for (const LoggedFrame& e : log)
      if (!e.still && static_cast<int64_t>(e.number) == n) return &e;
    return nullptr;
  };
  // Identify each delivery; the pin's frames only ever move on.
  const int64_t before = record.last, beforeAt = std::max(record.lastAt, pin.RanAt());
  const bool newRun = record.newRun, resumed = std::exchange(record.resumed, false);
  std::vector<int64_t> got;
  bool known = true;
  for (size_t i = 0; i < frames.size(); ++i) {
    const CompletedFrame& f = frames[i];
    if (!NT_SUCCESS(f.status) || !f.header.DataUsed) continue;
    bool bent = false;
    const int64_t n = Identify(format, f.data, log, record.last, &bent);
    if (Checks(Rule::kCameraFrames)) {
      if (n < 0) {
        ADD_FAILURE() << "read " << i << " delivered " << f.data.size() << " bytes of "
                      << capture::SubtypeName(format.subtype) << " that are no frame the camera sent";
      } else if (bent) {
        ADD_FAILURE() << "read " << i << " delivered camera frame " << n << " damaged";
      } else if (n <= record.last) {
        ADD_FAILURE() << "read " << i << " delivered camera frame " << n << " after frame " << record.last;
      } else if (logged(n)->handedOver > static_cast<uint64_t>(f.completedAt)) {
        ADD_FAILURE() << "read " << i << " delivered camera frame " << n << " before the camera handed it over";
      }
    }
    if (n < 0) {
      known = false;
      record.blind = true;
      continue;
    }
    got.push_back(n);
    record.last = std::max(record.last, n);
    record.lastAt = f.completedAt;
    if (record.first < 0) record.first = n;
    ++record.delivered;
    record.newRun = false;
  }
  if (got.empty() || !known) return;

  if (Checks(Rule::kWholeFramesDelivered)) {
    // A whole frame had to be delivered when a buffer was queued as it was handed over (after
    // RUN), or when it was the newest one waiting as this read was sent.
    auto waited = [&](const LoggedFrame& e) {
      for (const CompletedFrame& f : frames) {
        const int64_t from = std::max(f.queuedAt, pin.RanAt());
        if (NT_SUCCESS(f.status) && static_cast<int64_t>(e.handedOver) > from &&
            static_cast<int64_t>(e.handedOver) <= f.completedAt)
          return true;
      }
      return false;
    };
    const int64_t sent = frames.front().queuedAt;
    const LoggedFrame* held = nullptr;
    for (const LoggedFrame& e : log)
      if (!resumed)
      if (!e.still && e.whole && static_cast<int64_t>(e.number) > before &&
          static_cast<int64_t>(e.handedOver) > beforeAt && static_cast<int64_t>(e.handedOver) <= sent)
        held = &e;
    std::vector<int64_t> missed;
    for (const LoggedFrame& e : log) {
      const auto n = static_cast<int64_t>(e.number);
      if (e.still || !e.whole || n <= before || (n >= got.back() && &e != held)) continue;
      if (std::find(got.begin(), got.end(), n) != got.end()) continue;
      if (&e == held || waited(e)) missed.push_back(n);
    }
    // The first frame after RUN goes by rule, and one more after a resume.
    for (int excused = newRun + resumed; excused > 0 && !missed.empty(); --excused) missed.erase(missed.begin());
    if (!missed.empty()) {
      std::string list;
      for (int64_t n : missed) list += " " + std::to_string(n);
      ADD_FAILURE() << "whole camera frames" << list << " were handed over while a buffer waited"
                    << (held ? " (frame " + std::to_string(held->number) + " was the newest waiting for this read)" : "")
                    << " and not delivered; the read got frames " << got.front() << " to " << got.back();
    }
  }
  if (Checks(Rule::kDropCount) && !record.blind) {
    KSPROPERTY_DROPPEDFRAMES_CURRENT_S drops{};
    if (!NT_SUCCESS(capture::GetDroppedFrames(pin, &drops))) return;
    // Every camera frame from the run's first delivery to its last that the client did not get
    // was lost, damaged or taken by a still.
    const int64_t delivered = static_cast<int64_t>(record.delivered);
    const int64_t missing = record.last - record.first + 1 - delivered;
    // A camera that began fewer frames than its committed interval asks for (a bus too slow for
    // the rate) never began pictures that the clock counts as dropped; the log tells only when each
    // frame began and was handed over, so the count lies between the pictures due over the
    // narrowest and the widest span those times allow, unless it is the camera's loss alone (a
    // client reading one frame at a time slows the camera too). The camera's commit is taken as
    // this run's only while it is the interval the pin reports.
    const LoggedFrame& first = *logged(record.first);
    const LoggedFrame& last = *logged(record.last);
    const uint64_t interval = Camera().Snapshot().commit.dwFrameInterval;
    const auto due = [&](uint64_t from, uint64_t to) -> int64_t {
      if (!interval || static_cast<int64_t>(interval) != format.interval) return 0;
      const uint64_t span = to > from ? to - from : 0;
      return static_cast<int64_t>((span + interval / 2) / interval) + 1 - delivered;
    };
    const std::string frames = "camera frames " + std::to_string(record.first) + " to " +
                               std::to_string(record.last) + " of this RUN, " + std::to_string(delivered) +
                               " of them delivered";
    if (due(first.begin, last.begin) <= missing || drops.DropCount == missing) {
      EXPECT_EQ(missing, drops.DropCount) << frames;
    } else {
      const int64_t least = std::max(missing, due(first.handedOver, last.begin));
      const int64_t most = due(first.begin, last.handedOver);
      EXPECT_TRUE(drops.DropCount >= least && drops.DropCount <= most)
          << frames << " behind the committed interval: " << drops.DropCount << " dropped, not " << least
          << " to " << most;
    }
  }
}

void E2eBench::Forget(KsPinClient* pin) {
  auto record = records_.find(pin);
  if (record == records_.end()) return;
  if (record->second.id == kStillPin) stillsOfClosedPins_ += pin->FramesReceived();
  records_.erase(record);
}

void E2eBench::CheckStills() {
  if (!stillPinMade_ || !Checks(Rule::kStillPerTrigger)) return;
  uint64_t stills = stillsOfClosedPins_;
  for (const auto& [pin, record] : records_)
    if (record.id == kStillPin) stills += pin->FramesReceived();
  EXPECT_EQ(Camera().Snapshot().stillTriggers, stills) << "still triggers the camera answered against stills delivered";
}

void E2eBench::ClosePin(KsPinClient* pin) {
  for (auto it = pins_.begin(); it != pins_.end(); ++it)
    if (it->get() == pin) {
      Forget(pin);
      (*it)->Close();
      pins_.erase(it);
      return;
    }
}

void E2eBench::CloseFilter() {
  for (auto& pin : pins_) {
    Forget(pin.get());
    pin->Close();
  }
  pins_.clear();
  if (filter_) filter_->Close();
  filter_.reset();
}

void E2eBench::Unload() {
  if (unloaded_) return;
  unloaded_ = true;
  CheckStills();
  CloseFilter();
  rig_.Shutdown();
  kernel::RunUntilIdle();
  const kernel::UnloadReport report = kernel::CheckUnload();
  EXPECT_TRUE(report.clean) << "left behind at unload:\n" << report.text;
}

}  // namespace kvz::e2e

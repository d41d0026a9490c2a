#include "e2e_bench.h"

#include <algorithm>
#include <cstring>

#include "kvz/registry_testing.h"
#include "kvz/system_testing.h"

namespace kvz::e2e {
namespace {

const char* RuleName(Rule rule) {
  switch (rule) {
    case Rule::kWholeFramesDelivered: return "every whole frame delivered";
    case Rule::kDropCount: return "the drop count is the camera's loss";
    case Rule::kFrameSize: return "DataUsed fits the format and the framing";
    case Rule::kStillPerTrigger: return "one still per trigger";
  }
  return "?";
}

}  // namespace

void E2eBench::SetUp() {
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
                             VideoFormat* format) {
  const capture::VideoRange range = Range(pinId, subtype, width, height);
  if (range.raw.empty()) return STATUS_NO_MATCH;
  capture::CreatedPin created;
  std::string error;
  const NTSTATUS status = capture::CreatePinFromRange(Filter(), pinId, range, std::nullopt, &created, &error);
  if (!NT_SUCCESS(status)) return status;
  *pin = created.pin.get();
  if (format) *format = created.format;
  pinIds_[*pin] = pinId;
  stillPinMade_ |= pinId == kStillPin;
  pins_.push_back(std::move(created.pin));
  return status;
}

std::vector<CompletedFrame> E2eBench::Read(KsPinClient& pin, size_t count, ULONG bufferSize) {
  const int64_t start = kernel::Now();
  std::vector<CompletedFrame> frames;
  EXPECT_EQ(STATUS_SUCCESS, pin.ReadFrames(count, bufferSize, 4, &frames));
  CheckFrames(pin, frames, start);
  return frames;
}

void E2eBench::BreaksRule(Rule rule, const std::string& why) {
  EXPECT_FALSE(why.empty()) << "a test that breaks \"" << RuleName(rule) << "\" says why";
  excused_[rule] = why;
}

void E2eBench::CheckFrames(KsPinClient& pin, const std::vector<CompletedFrame>& frames, int64_t start) {
  const bool delivered = std::any_of(frames.begin(), frames.end(), [](const CompletedFrame& f) { return NT_SUCCESS(f.status); });
  if (!delivered) return;
  if (Checks(Rule::kFrameSize)) {
    Bytes raw, framing;
    VideoFormat format;
    KSALLOCATOR_FRAMING_EX ex{};
    ASSERT_EQ(STATUS_SUCCESS, pin.GetDataFormat(&raw));
    ASSERT_TRUE(capture::ParseVideoFormat(raw, &format));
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
  auto id = pinIds_.find(&pin);
  if (id != pinIds_.end() && id->second == kCapturePin) CheckDeliveries(pin, frames, start);
}

// Deliveries are told apart by the kernel time their reads completed; the camera's log says when
// each frame's last transfer completed, so the frames that could have gone out by each instant
// are known without reading pictures (which a transform or a compressed format hides).
void E2eBench::CheckDeliveries(KsPinClient& pin, const std::vector<CompletedFrame>& frames, int64_t start) {
  if (std::any_of(frames.begin(), frames.end(), [](const CompletedFrame& f) { return !NT_SUCCESS(f.status); })) return;
  for (size_t i = 0; i < frames.size(); ++i)
    ASSERT_TRUE(frames[i].completedAt >= (i ? frames[i - 1].completedAt : start) && frames[i].completedAt <= kernel::Now())
        << "read " << i << " completed outside the Read, or before the one ahead of it";
  KSPROPERTY_DROPPEDFRAMES_CURRENT_S drops;
  if (!NT_SUCCESS(capture::GetDroppedFrames(pin, &drops))) return;
  const auto n = static_cast<LONGLONG>(frames.size());
  // Frames delivered since RUN: this Read's alone when it is the first of the run.
  const bool firstOfRun = drops.PictureNumber - drops.DropCount <= n;
  const std::vector<simcam::LoggedFrame> log = Camera().Frames();
  auto count = [&](uint64_t from, uint64_t to, auto&& which) {
    return std::count_if(log.begin(), log.end(), [&](const simcam::LoggedFrame& f) {
      return f.handedOver > from && f.handedOver <= to && which(f);
    });
  };
  const auto whole = [](const simcam::LoggedFrame& f) { return !f.still && f.whole; };
  if (Checks(Rule::kWholeFramesDelivered)) {
    // The last instant is left out: frames handed over with it may have found no buffer left.
    for (size_t i = 0; i + 1 < frames.size(); ++i) {
      const int64_t at = frames[i].completedAt;
      if (frames[i + 1].completedAt == at) continue;
      const auto handed = count(static_cast<uint64_t>(start), static_cast<uint64_t>(at), whole);
      const auto got = static_cast<LONGLONG>(i + 1) + (firstOfRun ? 1 : 0);
      if (handed > got) {
        ADD_FAILURE() << "by " << at / kernel::kMillisecond << " ms (read began at " << start / kernel::kMillisecond
                      << " ms) the camera handed over " << handed << " whole frames and the client got " << i + 1
                      << (firstOfRun ? " (and one dropped after RUN)" : "");
        break;
      }
    }
  }
  if (firstOfRun && Checks(Rule::kDropCount)) {
    const auto first = static_cast<uint64_t>(frames.front().completedAt);
    const auto last = static_cast<uint64_t>(frames.back().completedAt);
    const auto lost = count(first, last, [](const simcam::LoggedFrame& f) { return f.still || !f.whole; });
    EXPECT_EQ(lost, drops.DropCount) << "the camera lost, damaged or took for a still " << lost << " of the "
                                     << count(first, last, [](const simcam::LoggedFrame&) { return true; })
                                     << " frames handed over between the first and last of " << n << " delivered";
  }
}

void E2eBench::Forget(KsPinClient* pin) {
  auto id = pinIds_.find(pin);
  if (id == pinIds_.end()) return;
  if (id->second == kStillPin) stillsOfClosedPins_ += pin->FramesReceived();
  pinIds_.erase(id);
}

void E2eBench::CheckStills() {
  if (!stillPinMade_ || !Checks(Rule::kStillPerTrigger)) return;
  uint64_t stills = stillsOfClosedPins_;
  for (const auto& [pin, id] : pinIds_)
    if (id == kStillPin) stills += pin->FramesReceived();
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

#include "streaming.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>

#include "frame_files.h"
#include "input_checks.h"
#include "kvz/kernel_testing.h"
#include "pin_session.h"
#include "run_control.h"
#include "simcam/recorded_frames.h"
#include "summary.h"

namespace kvz::capture {

using ksclient::KsFilterClient;

namespace {

constexpr size_t kQueueDepth = 4;
constexpr int64_t kFrameTimeout = 5 * kHundredNsPerSecond;
constexpr int kStillAfterFrames = 3;
constexpr int64_t kStopCheck = kHundredNsPerSecond / 10;

// Waits for a read up to `timeout`, in slices, so that a stop signal while nothing comes ends the
// wait within a slice (*stopped) instead of after the whole time.
NTSTATUS WaitUnlessStopped(ksclient::PendingRequest& request, int64_t timeout, bool* stopped) {
  for (int64_t waited = 0;; waited += kStopCheck) {
    const NTSTATUS status = request.Wait(std::min(kStopCheck, timeout - waited));
    if (status != STATUS_TIMEOUT || waited + kStopCheck >= timeout) return status;
    if (StopAsked()) {
      *stopped = true;
      return status;
    }
  }
}

enum class Still { kWritten, kNotWritten, kMissing, kStopped };

// Triggers one still through the video control mode and reads it from the still pin; *stillSize
// is the largest image the still pin's format holds.
Still CaptureStill(KsFilterClient& filter, int stillId, const VideoRange& chosen, const FrameSink& sink,
                   std::string* error, uint32_t* stillSize) {
  CreatedPin still;
  if (!NT_SUCCESS(CreatePinFromRange(filter, stillId, chosen, std::nullopt, &still, error))) return Still::kMissing;
  *stillSize = still.format.sizeImage;
  NTSTATUS status = RunPin(*still.pin);
  if (!NT_SUCCESS(status)) {
    *error = "still pin RUN failed: " + StatusText(status);
    return Still::kMissing;
  }
  auto read = still.pin->QueueRead(still.format.sizeImage);
  status = TriggerStill(filter, static_cast<ULONG>(stillId));
  Still result = NT_SUCCESS(status) ? Still::kWritten : Still::kMissing;
  if (result == Still::kMissing) *error = "still trigger failed: " + StatusText(status);
  bool stopped = false;
  if (result == Still::kWritten) {
    status = WaitUnlessStopped(*read->Request(), kFrameTimeout, &stopped);
    if (stopped) result = Still::kStopped;
    else if (status == STATUS_TIMEOUT) result = Still::kMissing, *error = "none arrived within 5 s";
    else if (!NT_SUCCESS(status)) result = Still::kMissing, *error = "its read failed: " + StatusText(status);
  }
  if (result == Still::kWritten) {
    const ULONG used = read->Headers().header.DataUsed;
    Bytes data(read->Data().begin(), read->Data().begin() + std::min<size_t>(used, read->Data().size()));
    if (!sink.Write("still-0000", still.format, data, error)) result = Still::kNotWritten;
    else std::printf("Still image: %s %dx%d, %u bytes\n", SubtypeName(still.format.subtype).c_str(),
                     still.format.width, std::abs(still.format.height), used);
  }
  read.reset();
  StopPin(*still.pin);
  still.pin->Close();
  return result;
}

// The camera's frames (not stills) of this stream handed to the host by `until`, beyond the one the
// driver drops after RUN: before the first delivered frame, those the driver dropped.
int64_t LostBeforeFirst(const simcam::SimCamera& camera, uint64_t begunBefore, int64_t until) {
  int64_t before = 0;
  for (const simcam::LoggedFrame& frame : camera.Frames())
    if (frame.number >= begunBefore && !frame.still && frame.handedOver &&
        static_cast<int64_t>(frame.handedOver) <= until)
      ++before;
  return std::max<int64_t>(before - 1, 0);
}

// Why a replay delivers nothing, as far as the tool can tell: its images gone since the checks, or
// images the driver cannot use.
std::string ReplayState(const CaptureOptions& o) {
  if (o.mjpegFrom.empty()) return "";
  std::string error;
  if (!simcam::LoadJpegFolder(o.mjpegFrom, &error))
    return " (the --mjpeg-from images can no longer be read: " + error + ")";
  return " (the --mjpeg-from images)";
}

}  // namespace

int Stream(KsFilterClient& filter, const CaptureOptions& o, const CommandPlan& plan, const simcam::SimCamera& camera,
           StreamFolder& folder) {
  const StreamPlan& p = *plan.stream;
  std::string error;
  CreatedPin capture;
  if (!NT_SUCCESS(CreatePinFromRange(filter, p.captureId, p.range, p.interval, &capture, &error))) return Fail(error);
  folder.Keep();  // a stream runs: its folder stays, even when no frame comes
  const VideoFormat& f = capture.format;
  std::printf("Streaming %s %dx%d at %.3f fps\n", SubtypeName(f.subtype).c_str(), f.width, std::abs(f.height),
              f.interval ? double(kHundredNsPerSecond) / double(f.interval) : 0.0);
  if (o.faceScene)
    std::printf("Face detection sends its first window once it has found the face in three searches and seen it "
                "rest for 1.5 s: about 3 s into the stream (90 frames at 30 fps)\n");
  capture.pin->SetMasterClock(true);
  int result = 0;
  const simcam::CameraSnapshot before = camera.Snapshot();
  NTSTATUS status = RunPin(*capture.pin);
  if (!NT_SUCCESS(status)) result = Fail("capture pin RUN failed: " + StatusText(status));
  if (!result) result = SetControls(filter, plan);

  const FrameSink sink(o);
  const uint32_t total = o.streamCount.value_or(o.still ? kStillAfterFrames : 30);
  std::deque<std::unique_ptr<ksclient::StreamRead>> queued;
  uint32_t frames = 0;
  bool writeFailed = false, stillNotWritten = false, stopped = false, delivered = false;
  uint64_t bytes = 0;
  int64_t first = 0, last = 0, dropped = 0;
  // The driver counts the frames the camera did not send while it sent the still image as dropped:
  // they are the still's, not the stream's.
  // Frames sent before the still and read after it carry the count from before: the still's share is
  // the first rise within the reads that were queued when it was asked for.
  // A still takes at most the frame times its bytes need at the stream's rate (the camera carries a
  // video frame within one interval); drops beyond that are the stream's own.
  int64_t dropsAtStill = -1, stillSlots = 0, stillSlotsAtMost = 0;
  bool stillSlotsKnown = false;
  uint32_t framesAtStill = 0;
  uint64_t droppedUnseen = 0;  // frames the camera sent that the driver passed none of
  // The driver counts drops from its first delivered frame on: the camera's frames before it, but
  // for the one the driver drops by rule after RUN, are counted from the camera's own account.
  int64_t lostBeforeFirst = 0;
  bool stillDone = !o.still;
  std::string stillMissing;  // why the still asked for did not come
  uint32_t stillSize = 0;
  const uint32_t holdAfter = HoldAfterFrame();
  while (!result && frames < total && !StopAsked()) {
    while (queued.size() < kQueueDepth) queued.push_back(capture.pin->QueueRead(f.sizeImage));
    auto read = std::move(queued.front());
    queued.pop_front();
    status = WaitUnlessStopped(*read->Request(), kFrameTimeout, &stopped);
    if (stopped) break;
    if (status == STATUS_TIMEOUT || !NT_SUCCESS(status)) {
      std::fprintf(stderr, "\n");
      // The driver counts a drop only between frames it delivers: frames it dropped before any
      // delivered one are counted here, from what the camera sent.
      const uint64_t sent = camera.Snapshot().framesSent - before.framesSent;
      if (status == STATUS_TIMEOUT && sent > frames) droppedUnseen = sent - frames;
      result = Fail(status != STATUS_TIMEOUT ? "read failed: " + StatusText(status)
                    : droppedUnseen ? "no frame within 5 s: the driver dropped the " + std::to_string(droppedUnseen) +
                                          " frames the camera sent" +
                                          ReplayState(o)
                                    : std::string("no frame within 5 s"));
      break;
    }
    const auto& h = read->Headers();
    last = kernel::Now();
    if (!delivered) {
      delivered = true;
      first = last;
      // The delivered frame was handed over just before; those before it, an interval or more.
      lostBeforeFirst = LostBeforeFirst(camera, before.framesBegun, first - f.interval / 2);
    }
    Bytes data(read->Data().begin(), read->Data().begin() + std::min<size_t>(h.header.DataUsed, read->Data().size()));
    dropped = h.frameInfo.DropCount;
    if (dropsAtStill >= 0 && !stillSlotsKnown && (dropped != dropsAtStill || frames > framesAtStill + kQueueDepth)) {
      stillSlots = std::clamp<int64_t>(dropped - dropsAtStill, 0, stillSlotsAtMost);
      stillSlotsKnown = true;
    }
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
    std::fprintf(stderr, "\rframe %u/%u  dropped %" PRId64 "  %.2f fps  %.1f MB   ", frames, total,
                 dropped - stillSlots + lostBeforeFirst,
                 frames > 1 && seconds > 0 ? (frames - 1) / seconds : 0.0, bytes / 1e6);
    if (frames == holdAfter) HoldUntilStopSignal();
    // The still comes after the third frame, or after the last when fewer are asked for.
    // A stop signal stops the stream after the frame in hand: no still is begun after it.
    if (!stillDone && !StopAsked() && (frames >= static_cast<uint32_t>(kStillAfterFrames) || frames == total)) {
      stillDone = true;
      framesAtStill = frames;
      std::fprintf(stderr, "\n");
      switch (CaptureStill(filter, p.stillId, *p.still, sink, &error, &stillSize)) {
        case Still::kNotWritten:
          stillNotWritten = true;
          result = Fail(error);
          [[fallthrough]];
        case Still::kWritten:
          // A still came: the frames it took are counted as its own.
          dropsAtStill = dropped;
          stillSlotsAtMost = f.sizeImage ? (int64_t{stillSize} + f.sizeImage - 1) / f.sizeImage : 1;
          break;
        case Still::kMissing:
          stillMissing = error;
          result = 1;
          break;
        case Still::kStopped:
          stopped = true;
          break;
      }
    }
  }
  std::fprintf(stderr, "\n");
  if (!delivered) lostBeforeFirst = LostBeforeFirst(camera, before.framesBegun, kernel::Now());
  if (!stillDone && !result && !StopAsked()) result = Fail("no still image was taken: the stream ended before it");
  queued.clear();
  KSPROPERTY_DROPPEDFRAMES_CURRENT_S drops;
  if (NT_SUCCESS(GetDroppedFrames(*capture.pin, &drops))) dropped = drops.DropCount;
  if (dropsAtStill >= 0 && !stillSlotsKnown)
    stillSlots = std::clamp<int64_t>(dropped - dropsAtStill, 0, stillSlotsAtMost);
  dropped = std::max(dropped - stillSlots + lostBeforeFirst, static_cast<int64_t>(droppedUnseen));
  StopPin(*capture.pin);
  capture.pin->Close();
  PrintSummary(o, {frames, dropped, last - first, bytes, writeFailed, stillNotWritten, stillSlots});
  // Last, so that the run's final word says the still asked for is missing.
  if (!stillMissing.empty()) Fail("no still image: " + stillMissing);
  return result;
}

}  // namespace kvz::capture

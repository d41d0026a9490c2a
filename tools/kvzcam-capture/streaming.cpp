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
#include "summary.h"

namespace kvz::capture {

using ksclient::KsFilterClient;

namespace {

constexpr size_t kQueueDepth = 4;
constexpr int64_t kFrameTimeout = 5 * kHundredNsPerSecond;
constexpr int kStillAfterFrames = 3;

// Triggers one still through the video control mode and reads it from the still pin.
bool CaptureStill(KsFilterClient& filter, int stillId, const VideoRange& chosen, const FrameSink& sink,
                  std::string* error, bool* stillNotWritten) {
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
    if (!ok) *stillNotWritten = true;
    if (ok) std::printf("Still image: %s %dx%d, %u bytes\n", SubtypeName(still.format.subtype).c_str(),
                        still.format.width, std::abs(still.format.height), used);
  }
  read.reset();
  StopPin(*still.pin);
  still.pin->Close();
  return ok;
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
  const uint64_t sentBefore = camera.Snapshot().framesSent;
  NTSTATUS status = RunPin(*capture.pin);
  if (!NT_SUCCESS(status)) result = Fail("capture pin RUN failed: " + StatusText(status));
  if (!result) result = SetControls(filter, plan);

  const FrameSink sink(o);
  const uint32_t total = o.streamCount.value_or(o.still ? kStillAfterFrames : 30);
  std::deque<std::unique_ptr<ksclient::StreamRead>> queued;
  uint32_t frames = 0;
  bool writeFailed = false, stillNotWritten = false;
  uint64_t bytes = 0;
  int64_t first = 0, last = 0, dropped = 0;
  // The driver counts the frames the camera did not send while it sent the still image as dropped:
  // they are the still's, not the stream's.
  // Frames sent before the still and read after it carry the count from before: the still's share is
  // the first rise within the reads that were queued when it was asked for.
  int64_t dropsAtStill = -1, stillSlots = 0;
  bool stillSlotsKnown = false;
  uint32_t framesAtStill = 0;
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
    if (dropsAtStill >= 0 && !stillSlotsKnown && (dropped != dropsAtStill || frames > framesAtStill + kQueueDepth)) {
      stillSlots = std::max<int64_t>(dropped - dropsAtStill, 0);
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
    std::fprintf(stderr, "\rframe %u/%u  dropped %" PRId64 "  %.2f fps  %.1f MB   ", frames, total, dropped - stillSlots,
                 frames > 1 && seconds > 0 ? (frames - 1) / seconds : 0.0, bytes / 1e6);
    if (frames == holdAfter) HoldUntilStopSignal();
    // The still comes after the third frame, or after the last when fewer are asked for.
    if (!stillDone && (frames >= static_cast<uint32_t>(kStillAfterFrames) || frames == total)) {
      stillDone = true;
      dropsAtStill = dropped;
      framesAtStill = frames;
      std::fprintf(stderr, "\n");
      if (!CaptureStill(filter, p.stillId, *p.still, sink, &error, &stillNotWritten)) result = Fail(error);
    }
  }
  std::fprintf(stderr, "\n");
  if (!stillDone && !result && !StopAsked()) result = Fail("no still image was taken: the stream ended before it");
  queued.clear();
  KSPROPERTY_DROPPEDFRAMES_CURRENT_S drops;
  if (NT_SUCCESS(GetDroppedFrames(*capture.pin, &drops))) dropped = drops.DropCount;
  if (dropsAtStill >= 0 && !stillSlotsKnown) stillSlots = std::max<int64_t>(dropped - dropsAtStill, 0);
  dropped = std::max(dropped - stillSlots, static_cast<int64_t>(droppedUnseen));
  StopPin(*capture.pin);
  capture.pin->Close();
  PrintSummary(o, {frames, dropped, last - first, bytes, writeFailed, stillNotWritten, stillSlots});
  return result;
}

}  // namespace kvz::capture

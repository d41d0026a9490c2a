// The end-to-end fixture: the PnP manager loads the driver and starts one simulated camera on
// virtual time; the test works through the client API. Every test ends by closing what it left
// open, removing the device, unloading the driver and checking that nothing is left behind.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "camera_rig.h"
#include "ks_client.h"
#include "kvz/kernel_testing.h"
#include "pin_session.h"
#include "video_formats.h"

namespace kvz::e2e {

using capture::VideoFormat;
using ksclient::Bytes;
using ksclient::CompletedFrame;
using ksclient::KsFilterClient;
using ksclient::KsPinClient;

constexpr uint32_t kYuy2 = 0x32595559;
constexpr uint32_t kRgb24 = 0xE436EB7D;
constexpr uint32_t kMjpg = 0x47504A4D;

constexpr int kCapturePin = 0;
constexpr int kStillPin = 2;

// What every read of a pin is held to without asking (each read goes through Read, TryRead or
// Collect). Every delivered capture frame is identified as a camera frame (YUY2 by the number the
// picture carries, MJPG by the digest of the camera's bytes, RGB24 by converting the camera's
// picture) and is that frame unbent, later than the pin's previous one (kCameraFrames). Every
// whole frame the camera's log shows handed over while the client had a buffer queued, and the
// one held ready before a read, was delivered, but for the first after RUN, which the driver
// drops by rule (kWholeFramesDelivered). After each read the pin's dropped-frame count is the
// number of camera frames since the first delivery of the RUN that were not delivered: lost,
// damaged or taken by a still (kDropCount). A delivered uncompressed frame is the format's image
// size and no frame exceeds the allocator framing (kFrameSize). A still has data, and every still
// trigger the camera answered with success brought one still to a still pin (kStillPerTrigger).
enum class Rule { kCameraFrames, kWholeFramesDelivered, kDropCount, kFrameSize, kStillPerTrigger };

struct ReadOptions {
  size_t depth = 4;                        // buffers kept queued
  int64_t timeout = 5 * kernel::kSecond;   // for each frame
  LONG surfacePitch = 0;
};

class E2eBench : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Boots "isoch", "bulk", "usb3", "minimal" (or a dump path); the device must start.
  [[nodiscard]] bool Boot(const std::string& camera = "isoch", simcam::CameraOptions options = {});
  NTSTATUS TryBoot(const std::string& camera, simcam::CameraOptions options = {});
  [[nodiscard]] bool Boot(simcam::CameraProfile profile, simcam::CameraOptions options = {});
  // The filter, opened on first use; kept until the end of the test.
  KsFilterClient& Filter();
  // The pin factory's VIDEOINFO range of that subtype and size.
  capture::VideoRange Range(int pinId, uint32_t subtype, int width, int height);
  // Creates a pin of that subtype and size (kept open until the end of the test unless closed).
  NTSTATUS CreatePin(int pinId, uint32_t subtype, int width, int height, KsPinClient** pin,
                     VideoFormat* format = nullptr, std::optional<int64_t> interval = std::nullopt);
  // Reads count frames keeping buffers queued, then holds them to the rules above; every read
  // must succeed.
  std::vector<CompletedFrame> Read(KsPinClient& pin, size_t count, ULONG bufferSize, ReadOptions options = {});
  // The same where reads may fail or time out: the status, and what completed, held to the rules.
  NTSTATUS TryRead(KsPinClient& pin, size_t count, ULONG bufferSize, std::vector<CompletedFrame>* frames,
                   ReadOptions options = {});
  // One read sent now; Collect waits for it (STATUS_TIMEOUT leaves it queued) and holds what it
  // brought to the rules.
  std::unique_ptr<ksclient::StreamRead> QueueRead(KsPinClient& pin, ULONG bufferSize, LONG surfacePitch = 0);
  NTSTATUS Collect(KsPinClient& pin, ksclient::StreamRead& read, int64_t timeout, CompletedFrame* frame = nullptr);
  // A pin the test made itself (a second client's); Forget it before it closes.
  void Track(KsPinClient& pin, int pinId);
  void Forget(KsPinClient* pin);
  // A test that must break a rule says so, and why; the rule is not checked for it.
  void BreaksRule(Rule rule, const std::string& why);
  // The system came back from sleep: the next read of a capture pin owes nothing held from before
  // it, and the driver drops one more frame by rule.
  void Resumed();
  // Closes the filter early (pins first); Filter() opens it again.
  void CloseFilter();
  // Closes a pin early (it is forgotten by the fixture).
  void ClosePin(KsPinClient* pin);
  // Closes pins and filter, removes the device and unloads; nothing may be left behind.
  void Unload();

  simcam::SimCamera& Camera() { return rig_.Camera(); }
  kernel::PnpDevice& Device() { return *rig_.Device(); }
  capture::CameraRig& Rig() { return rig_; }

 private:
  struct PinRecord {
    int id = -1;
    int64_t last = -1;        // newest camera frame the pin delivered
    int64_t lastAt = 0;       // when that read completed
    int64_t first = -1;       // first camera frame delivered since RUN
    uint64_t delivered = 0;   // frames delivered since RUN
    bool newRun = false;      // nothing delivered since RUN when the read was sent
    bool blind = false;       // a delivery of this RUN was not identified: no count to hold
    bool resumed = false;     // the system resumed since the last read
  };
  bool Checks(Rule rule) const { return !excused_.count(rule); }
  void BeginRead(KsPinClient& pin);
  void CheckFrames(KsPinClient& pin, const std::vector<CompletedFrame>& frames);
  void CheckDeliveries(KsPinClient& pin, PinRecord& record, const VideoFormat& format,
                       const std::vector<CompletedFrame>& frames);
  void CheckStills();

  capture::CameraRig rig_;
  std::unique_ptr<KsFilterClient> filter_;
  std::vector<std::unique_ptr<KsPinClient>> pins_;
  std::map<const KsPinClient*, PinRecord> records_;
  bool stillPinMade_ = false;
  uint64_t stillsOfClosedPins_ = 0;
  std::map<Rule, std::string> excused_;
  bool unloaded_ = false;
};

}  // namespace kvz::e2e

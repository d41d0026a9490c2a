// The device's plug-and-play and power life with clients attached: stop and start, surprise
// removal with handles open, system sleep and resume, idle to D3 and back, shutdown.
#include "e2e_bench.h"
#include "frame_oracle.h"
#include "kvz/io_testing.h"
#include "kvz/kernel_thread.h"
#include "kvz/system_testing.h"

namespace kvz::e2e {
namespace {

using kernel::kSecond;

class PnpPowerTest : public E2eBench {
 protected:
  KsPinClient* Streaming(VideoFormat* f) {
    KsPinClient* pin = nullptr;
    EXPECT_EQ(STATUS_SUCCESS, CreatePin(kCapturePin, kYuy2, 320, 240, &pin, f));
    if (!pin) return nullptr;
    EXPECT_EQ(STATUS_SUCCESS, capture::RunPin(*pin));
    EXPECT_EQ(2u, Read(*pin, 2, f->sizeImage).size());
    return pin;
  }
  bool Delivers(KsPinClient& pin, const VideoFormat& f) {
    std::vector<CompletedFrame> frames;
    ReadOptions options;
    options.timeout = 10 * kSecond;
    if (TryRead(pin, 2, f.sizeImage, &frames, options) != STATUS_SUCCESS || frames.size() != 2) return false;
    return frames.back().data == CameraPicture(320, 240, FrameNumber(frames.back().data));
  }
};

TEST_F(PnpPowerTest, StopAndStartAgainStreams) {
  ASSERT_TRUE(Boot("isoch"));
  ASSERT_EQ(STATUS_SUCCESS, Device().QueryStop());
  ASSERT_EQ(STATUS_SUCCESS, Device().Stop());
  ASSERT_EQ(STATUS_SUCCESS, Device().Start());
  VideoFormat f;
  KsPinClient* pin = Streaming(&f);
  ASSERT_NE(nullptr, pin);
  EXPECT_TRUE(Delivers(*pin, f));
  capture::StopPin(*pin);
}

// The camera is pulled while a client streams: its waiting reads end with an error (none stays
// pending), the client can still close everything, and nothing is left behind.
TEST_F(PnpPowerTest, SurpriseRemovalWithHandlesOpen) {
  ASSERT_TRUE(Boot("isoch"));
  VideoFormat f;
  KsPinClient* pin = Streaming(&f);
  ASSERT_NE(nullptr, pin);
  auto read = QueueRead(*pin, f.sizeImage);
  Rig().Port().Unplug();
  ASSERT_EQ(STATUS_SUCCESS, Device().SurpriseRemove());
  pin->SetState(KSSTATE_STOP);
  const NTSTATUS status = Collect(*pin, *read, 5 * kSecond);
  EXPECT_NE(STATUS_TIMEOUT, status);
  EXPECT_FALSE(NT_SUCCESS(status));
  read.reset();
  ClosePin(pin);
}

// System sleep and resume while streaming: on builds from 10587 the driver restarts the stream
// itself; before, the client's next PAUSE and RUN does. A still triggered once the sleep is
// announced, in D3, or once the device is back in D0 before the stream restarts, either fails or
// arrives after the resume: never success and nothing.
enum class StillAt { kNone, kAsleep, kInD3, kWaking };

struct SleepCase {
  const char* name;
  uint32_t build;
  StillAt still;
};

class SleepTest : public PnpPowerTest, public ::testing::WithParamInterface<SleepCase> {};

TEST_P(SleepTest, StreamingContinuesAfterResume) {
  const SleepCase& c = GetParam();
  kernel::SetSystemVersion(kernel::SystemVersion::Windows10(c.build));
  ASSERT_TRUE(Boot("isoch"));
  VideoFormat f, sf;
  KsPinClient* pin = Streaming(&f);
  ASSERT_NE(nullptr, pin);
  KsPinClient* still = nullptr;
  std::unique_ptr<ksclient::StreamRead> read;
  NTSTATUS trigger = STATUS_UNSUCCESSFUL;
  if (c.still != StillAt::kNone) {
    ASSERT_EQ(STATUS_SUCCESS, CreatePin(kStillPin, kYuy2, 640, 480, &still, &sf));
    ASSERT_EQ(STATUS_SUCCESS, capture::RunPin(*still));
    read = QueueRead(*still, sf.sizeImage);
  }
  kernel::NotifySystemStateLock(false);
  if (c.still == StillAt::kAsleep) trigger = capture::TriggerStill(Filter(), kStillPin);
  ASSERT_EQ(STATUS_SUCCESS, Device().SetSystemPower(PowerSystemSleeping3));
  ASSERT_EQ(STATUS_SUCCESS, Device().SetDevicePower(PowerDeviceD3));
  if (c.still == StillAt::kInD3) trigger = capture::TriggerStill(Filter(), kStillPin);
  kernel::AdvanceClock(10 * kSecond);
  ASSERT_EQ(STATUS_SUCCESS, Device().SetSystemPower(PowerSystemWorking));
  ASSERT_EQ(STATUS_SUCCESS, Device().SetDevicePower(PowerDeviceD0));
  Resumed();
  if (c.still == StillAt::kWaking) trigger = capture::TriggerStill(Filter(), kStillPin);
  kernel::NotifySystemStateLock(true);
  if (c.build < 10587) {
    ASSERT_EQ(STATUS_SUCCESS, pin->SetState(KSSTATE_PAUSE));
    ASSERT_EQ(STATUS_SUCCESS, pin->SetState(KSSTATE_RUN));
  }
  EXPECT_TRUE(Delivers(*pin, f));
  // The device in D3 cannot be asked: its trigger fails. Elsewhere the camera takes it.
  if (read) {
    EXPECT_EQ(c.still == StillAt::kInD3, !NT_SUCCESS(trigger)) << "the trigger: " << trigger;
    if (NT_SUCCESS(trigger)) {
      EXPECT_EQ(STATUS_SUCCESS, Collect(*still, *read, 5 * kSecond)) << "no still";
    }
  }
  read.reset();
  if (still) capture::StopPin(*still);
  capture::StopPin(*pin);
}

INSTANTIATE_TEST_SUITE_P(Windows10, SleepTest,
                         ::testing::Values(SleepCase{"b10586", 10586, StillAt::kNone},
                                           SleepCase{"b10587", 10587, StillAt::kNone},
                                           SleepCase{"b10586_still_asleep", 10586, StillAt::kAsleep},
                                           SleepCase{"b10587_still_asleep", 10587, StillAt::kAsleep},
                                           SleepCase{"b10587_still_in_d3", 10587, StillAt::kInD3},
                                           SleepCase{"b10586_still_waking", 10586, StillAt::kWaking},
                                           SleepCase{"b10587_still_waking", 10587, StillAt::kWaking}),
                         [](const auto& info) { return std::string(info.param.name); });

// A client buffer that arrives while the resume commits the stream again waits for it: it is
// filled with a frame the camera sent after the resume, never with the one left in the driver
// from before the sleep. The resume's probe answers "suspended" three times, 50 ms apart, so the
// buffer lands inside the probe.
TEST_F(PnpPowerTest, BufferArrivingDuringTheResumeGetsNoFrameFromBeforeTheSleep) {
  kernel::SetSystemVersion(kernel::SystemVersion::Windows10(10587));
  ASSERT_TRUE(Boot("isoch"));
  VideoFormat f;
  KsPinClient* pin = Streaming(&f);
  ASSERT_NE(nullptr, pin);
  // Frames go on arriving with no buffer queued: the newest stays ready in the driver.
  kernel::AdvanceClock(kSecond / 2);
  kernel::NotifySystemStateLock(false);
  const uint64_t sentBeforeSleep = Camera().Snapshot().framesSent;
  simcam::RequestFault suspended;
  suspended.match.bmRequestType = 0x21;
  suspended.match.bRequest = 0x01;  // SET_CUR
  suspended.match.wValue = 0x0100;  // VS_PROBE_CONTROL
  suspended.match.wIndex = Camera().Layout().streamingInterface;
  suspended.kind = simcam::RequestFaultKind::kPowerStateInvalid;
  suspended.count = 3;
  Camera().ArmRequestFault(suspended);
  std::unique_ptr<ksclient::StreamRead> read;
  {
    kernel::KernelThread resume("resume", [] { kernel::NotifySystemStateLock(true); });
    // 200 ms settle, then the probe's first two answers.
    kernel::AdvanceClock(300 * kernel::kMillisecond);
    read = QueueRead(*pin, f.sizeImage);
    resume.Join();
  }
  Resumed();
  ASSERT_EQ(STATUS_SUCCESS, Collect(*pin, *read, 5 * kSecond));
  EXPECT_GE(FrameNumber(read->Data()), sentBeforeSleep) << "a frame from before the sleep";
  EXPECT_EQ(read->Data(), CameraPicture(320, 240, FrameNumber(read->Data())));
  capture::StopPin(*pin);
}

// Nobody uses the camera: after 2 s it goes to D3; a client opening the filter brings it back.
// After shutdown it stays up, even with no client.
TEST_F(PnpPowerTest, IdleToD3AfterTwoSecondsAndBackAndShutdownKeepsItUp) {
  ASSERT_TRUE(Boot("isoch"));
  kernel::AdvanceClock(kSecond);
  EXPECT_EQ(PowerDeviceD0, Rig().Port().PowerState());
  kernel::AdvanceClock(3 * kSecond);
  EXPECT_EQ(PowerDeviceD3, Rig().Port().PowerState());

  Filter();
  kernel::AdvanceClock(kSecond / 2);
  EXPECT_EQ(PowerDeviceD0, Rig().Port().PowerState());
  kernel::AdvanceClock(10 * kSecond);
  EXPECT_EQ(PowerDeviceD0, Rig().Port().PowerState()) << "idled while a filter is open";

  CloseFilter();
  kernel::SystemShutdown();
  kernel::AdvanceClock(10 * kSecond);
  EXPECT_EQ(PowerDeviceD0, Rig().Port().PowerState());
}

}  // namespace
}  // namespace kvz::e2e

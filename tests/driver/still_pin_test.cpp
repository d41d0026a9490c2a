// The still pin through the client: the still stream registered at RUN, stills delivered by size
// and subtype, a still larger than the buffer delivered empty, one still owner, and the
// button heard only while a still pin is open.
#include <gtest/gtest.h>

#include "kvz/kernel_testing.h"
#include "pin_bench.h"
#include "simcam/mjpeg_encoder.h"
#include "simcam/test_pattern.h"
#include "usb/usb_device.h"

namespace kvz::drivertest {
namespace {

constexpr ULONG kYuy2 = 0x32595559;
constexpr ULONG kMjpg = 0x47504A4D;
constexpr ULONG kStill640 = 640 * 480 * 2;

class StillPinTest : public PinBench {};

TEST_F(StillPinTest, YuyvStillIsCopiedWholeAndAWrongLengthIsGivenBack) {
  Start();
  ClearRequests();
  auto pin = Running(kYuy2, 640, 480, true);
  ASSERT_TRUE(pin);
  // The still probe and commit: 11 bytes on selectors 3 and 4.
  ASSERT_EQ(1u, Sets(0x0300, 0x0001).size());
  EXPECT_EQ(11u, Sets(0x0300, 0x0001)[0].data.size());
  EXPECT_EQ(1u, Sets(0x0400, 0x0001).size());
  const std::vector<StartCall> starts = Pins().Starts();
  ASSERT_EQ(1u, starts.size());
  EXPECT_EQ(3u, starts[0].streamType);

  std::vector<uint8_t> wrong = simcam::MakeYuy2Frame(640, 480, 1);
  wrong.pop_back();
  Pins().Push(3, wrong);
  const std::vector<uint8_t> still = simcam::MakeYuy2Frame(640, 480, 2);
  Pins().Push(3, still);
  std::vector<ksclient::CompletedFrame> frames;
  ASSERT_EQ(STATUS_SUCCESS, pin->ReadFrames(1, kStill640, 1, &frames));
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(kStill640, frames[0].header.DataUsed);
  EXPECT_EQ(still, frames[0].data);
  // No time was stamped, so none is claimed valid.
  EXPECT_EQ(0u, frames[0].header.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_TIMEVALID);
  EXPECT_EQ(1, Pins().effectsRun.load());
  EXPECT_EQ(Pins().taken.load(), Pins().returned.load());
}

// Of any subtype: a part of a picture is no still.
TEST_F(StillPinTest, StillLargerThanTheBufferIsDeliveredEmpty) {
  Start();
  const std::vector<uint8_t> yuy2 = simcam::MakeYuy2Frame(640, 480, 1);
  const std::vector<uint8_t> jpeg = simcam::EncodeYuy2AsJpeg(yuy2, 640, 480, 90, false);
  for (ULONG code : {kMjpg, kYuy2, 0u}) {
    auto pin = Running(code, 640, 480, true);
    ASSERT_TRUE(pin);
    const ULONG size = code == kMjpg ? static_cast<ULONG>(jpeg.size()) : 640 * 480 * (code ? 2 : 3);
    Pins().Push(3, code == kMjpg ? jpeg : yuy2);
    Pins().Push(3, code == kMjpg ? jpeg : yuy2);
    std::vector<ksclient::CompletedFrame> frames;
    ASSERT_EQ(STATUS_SUCCESS, pin->ReadFrames(1, size - 1, 1, &frames));
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(0u, frames[0].header.DataUsed) << code;
    frames.clear();
    ASSERT_EQ(STATUS_SUCCESS, pin->ReadFrames(1, size, 1, &frames));
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(size, frames[0].header.DataUsed) << code;
  }
}

TEST_F(StillPinTest, PauseAndRunRegisterTheStillAgain) {
  Start();
  auto pin = Running(kYuy2, 320, 240, true);
  ASSERT_TRUE(pin);
  ASSERT_EQ(STATUS_SUCCESS, pin->SetState(KSSTATE_PAUSE));
  ASSERT_EQ(STATUS_SUCCESS, pin->SetState(KSSTATE_RUN));
  EXPECT_EQ(std::vector<ULONG>{3}, Pins().Stops());
  EXPECT_EQ(2u, Pins().Starts().size());
  EXPECT_EQ(2u, Sets(0x0400, 0x0001).size());
}

TEST_F(StillPinTest, SecondClientCannotTakeOverTheStill) {
  Start();
  auto first = Running(kYuy2, 640, 480, true);
  ASSERT_TRUE(first);
  std::unique_ptr<ksclient::KsFilterClient> other;
  ASSERT_EQ(STATUS_SUCCESS, ksclient::KsFilterClient::Open(device_->Top(), u"GLOBAL", &other));
  const ULONG still = static_cast<ULONG>(PinOf(PINNAME_VIDEO_STILL));
  std::unique_ptr<ksclient::KsPinClient> second;
  ASSERT_EQ(STATUS_SUCCESS, other->CreatePin(still, Format(still, kYuy2, 320, 240), &second));
  ClearRequests();
  EXPECT_NE(STATUS_SUCCESS, second->SetState(KSSTATE_RUN));
  EXPECT_TRUE(Sets(0x0300, 0x0001).empty());
  second.reset();
  other.reset();
  EXPECT_TRUE(Pins().Stops().empty());
}

// A still pin whose ACQUIRE failed (the camera refused the still probe) holds no claim: another
// client takes the still while the first pin stays open.
TEST_F(StillPinTest, FailedAcquireLeavesTheStillFree) {
  Start();
  const ULONG still = static_cast<ULONG>(PinOf(PINNAME_VIDEO_STILL));
  std::unique_ptr<ksclient::KsPinClient> first;
  ASSERT_EQ(STATUS_SUCCESS, Open(still, Format(still, kYuy2, 640, 480), &first));
  simcam::RequestFault refused;
  refused.match.bRequest = 0x01;  // SET_CUR
  refused.match.wValue = 0x0300;
  camera_->ArmRequestFault(refused);
  EXPECT_NE(STATUS_SUCCESS, first->SetState(KSSTATE_RUN));
  std::unique_ptr<ksclient::KsFilterClient> other;
  ASSERT_EQ(STATUS_SUCCESS, ksclient::KsFilterClient::Open(device_->Top(), u"GLOBAL", &other));
  std::unique_ptr<ksclient::KsPinClient> second;
  ASSERT_EQ(STATUS_SUCCESS, other->CreatePin(still, Format(still, kYuy2, 320, 240), &second));
  EXPECT_EQ(STATUS_SUCCESS, second->SetState(KSSTATE_RUN));
}

// A trigger is taken only through the filter whose still pin runs while the transport reads the
// camera; otherwise it is refused and nothing reaches the camera. A camera whose stills come on an
// endpoint of their own refuses the still pin's RUN.
struct TriggerCase {
  const char* name;
  std::vector<KSSTATE> walk;  // the still pin's states in order; none: no still pin
  NTSTATUS walked, trigger;   // the last state change's status, the trigger's
  bool otherFilter = false;   // the pin is another client's
  UCHAR method = 2;
  bool streamRead = true;     // the transport reads the camera
};

class StillTriggerTest : public StillPinTest, public ::testing::WithParamInterface<TriggerCase> {};

TEST_P(StillTriggerTest, TriggerIsTakenOnlyWhileTheFiltersStillPinRuns) {
  const TriggerCase& c = GetParam();
  simcam::CameraDescription camera = simcam::HighSpeedIsochDescription(DriverGuids());
  camera.stillCaptureMethod = c.method;
  Start(camera);
  Pins().carriesStills = c.streamRead;
  const ULONG still = static_cast<ULONG>(PinOf(PINNAME_VIDEO_STILL));
  std::unique_ptr<ksclient::KsFilterClient> other;
  ASSERT_EQ(STATUS_SUCCESS, ksclient::KsFilterClient::Open(device_->Top(), u"GLOBAL", &other));
  std::unique_ptr<ksclient::KsPinClient> pin;
  const ksclient::Bytes format = Format(still, kYuy2, 640, 480);
  if (!c.walk.empty()) {
    ASSERT_EQ(STATUS_SUCCESS, c.otherFilter ? other->CreatePin(still, format, &pin) : Open(still, format, &pin));
  }
  NTSTATUS walked = STATUS_SUCCESS;
  for (KSSTATE state : c.walk) walked = pin->SetState(state);
  EXPECT_EQ(c.walked, walked);
  ClearRequests();
  KSPROPERTY_VIDEOCONTROL_MODE_S set{{{{PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_MODE, KSPROPERTY_TYPE_SET}}}, still, 4};
  EXPECT_EQ(c.trigger, filter_->Property(&set, sizeof(set), &set, sizeof(set)));
  EXPECT_EQ(NT_SUCCESS(c.trigger) ? 1u : 0u, Sets(0x0500, 0x0001).size());
}

constexpr NTSTATUS kRefused = STATUS_INVALID_DEVICE_STATE;
INSTANTIATE_TEST_SUITE_P(
    States, StillTriggerTest,
    ::testing::Values(TriggerCase{"NoStillPin", {}, STATUS_SUCCESS, kRefused},
                      TriggerCase{"Stopped", {KSSTATE_STOP}, STATUS_SUCCESS, kRefused},
                      TriggerCase{"Paused", {KSSTATE_PAUSE}, STATUS_SUCCESS, kRefused},
                      TriggerCase{"PausedAfterRun", {KSSTATE_RUN, KSSTATE_PAUSE}, STATUS_SUCCESS, kRefused},
                      TriggerCase{"StoppedAfterRun", {KSSTATE_RUN, KSSTATE_STOP}, STATUS_SUCCESS, kRefused},
                      TriggerCase{"Running", {KSSTATE_RUN}, STATUS_SUCCESS, STATUS_SUCCESS},
                      TriggerCase{"RunningAgain", {KSSTATE_RUN, KSSTATE_PAUSE, KSSTATE_RUN}, STATUS_SUCCESS, STATUS_SUCCESS},
                      TriggerCase{"OtherFiltersPinRuns", {KSSTATE_RUN}, STATUS_SUCCESS, kRefused, true},
                      TriggerCase{"StillsOnTheirOwnEndpoint", {KSSTATE_RUN}, STATUS_NOT_SUPPORTED, kRefused, false, 3},
                      TriggerCase{"RunningWithNoStreamRead", {KSSTATE_RUN}, STATUS_SUCCESS, kRefused, false, 2, false}),
    [](const ::testing::TestParamInfo<TriggerCase>& info) { return std::string(info.param.name); });

// A still that comes before any read waits for the client's read (a trigger sent first); one
// whose waiting read the client gave up is dropped, so the next trigger's read gets its own.
TEST_F(StillPinTest, StillOfAReadGivenUpIsNotHandedToTheNextRead) {
  Start();
  auto pin = Running(kYuy2, 640, 480, true);
  ASSERT_TRUE(pin);
  auto arrive = [&](int seed, bool processed) {
    std::vector<uint8_t> picture = simcam::MakeYuy2Frame(640, 480, seed);
    Pins().Push(3, picture);
    if (processed) KsPinAttemptProcessing(Pins().Registered(3), FALSE);
    kernel::RunUntilIdle();
    return picture;
  };
  auto readOne = [&] {
    std::vector<ksclient::CompletedFrame> frames;
    EXPECT_EQ(STATUS_SUCCESS, pin->ReadFrames(1, kStill640, 1, &frames));
    return frames.empty() ? std::vector<uint8_t>() : frames[0].data;
  };
  const std::vector<uint8_t> first = arrive(1, true);
  EXPECT_EQ(first, readOne()) << "a still sent before its read";
  auto given = pin->QueueRead(kStill640);
  kernel::RunUntilIdle();
  given->Request()->Cancel();
  EXPECT_EQ(STATUS_CANCELLED, given->Request()->Wait(kernel::kSecond));
  arrive(2, true);
  const std::vector<uint8_t> own = arrive(3, false);
  EXPECT_EQ(own, readOne()) << "the read got the still of a read given up";
}

// The button triggers a still only while a still pin runs to take it.
TEST_F(StillPinTest, ButtonTriggersOnlyWhileTheStillPinRuns) {
  Start();
  const UCHAR press[] = {0x02, 1, 0x00, 1};
  UsbDevice* usb = LastPinControls()->GetUsbDevice();
  const ULONG still = static_cast<ULONG>(PinOf(PINNAME_VIDEO_STILL));
  std::unique_ptr<ksclient::KsPinClient> pin;
  ASSERT_EQ(STATUS_SUCCESS, Open(still, Format(still, kYuy2, 640, 480), &pin));
  const KSSTATE walk[] = {KSSTATE_PAUSE, KSSTATE_RUN, KSSTATE_PAUSE, KSSTATE_STOP};
  for (KSSTATE state : walk) {
    ASSERT_EQ(STATUS_SUCCESS, pin->SetState(state));
    ClearRequests();
    usb->OnStatusInterrupt(press, sizeof(press));
    EXPECT_EQ(state == KSSTATE_RUN ? 1u : 0u, Sets(0x0500, 0x0001).size()) << "in state " << state;
  }
  ASSERT_EQ(STATUS_SUCCESS, pin->SetState(KSSTATE_RUN));
  pin.reset();
  ClearRequests();
  usb->OnStatusInterrupt(press, sizeof(press));
  EXPECT_TRUE(Sets(0x0500, 0x0001).empty()) << "closed while running";
}

}  // namespace
}  // namespace kvz::drivertest

namespace kvz::drivertest {
namespace {

// While capture runs the effects and the device's frame size keep the capture stream's formats: a
// still configured then does not rewrite them; its frame runs the effects with the still's own formats, given with the run.
TEST_F(StillPinTest, StillDuringCaptureLeavesTheCaptureFormats) {
  Start();
  auto capture = Running(kYuy2, 1280, 720);
  ASSERT_TRUE(capture);
  const size_t configured = Pins().Formats().size();
  auto still = Running(kYuy2, 640, 480, true);
  ASSERT_TRUE(still);
  const std::vector<FormatsCall> formats = Pins().Formats();
  ASSERT_EQ(configured, formats.size());
  EXPECT_EQ(1280, formats.back().width);
  // The device's frame size (the region set's) stays the capture stream's.
  LONG width = 0, height = 0;
  LastPinControls()->GetFrameSize(&width, &height);
  EXPECT_EQ(1280, width);
  EXPECT_EQ(720, height);
  Pins().Push(3, simcam::MakeYuy2Frame(640, 480, 1));
  std::vector<ksclient::CompletedFrame> frames;
  ASSERT_EQ(STATUS_SUCCESS, still->ReadFrames(1, kStill640, 1, &frames));
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(kStill640, frames[0].header.DataUsed);
  const std::vector<FormatsCall> runs = Pins().EffectRuns();
  ASSERT_EQ(1u, runs.size());
  EXPECT_EQ(640, runs[0].width);
  EXPECT_EQ(640, runs[0].sourceWidth);
  EXPECT_EQ(configured, Pins().Formats().size());
  EXPECT_EQ(1280, Pins().Formats().back().width);
}

}  // namespace
}  // namespace kvz::drivertest

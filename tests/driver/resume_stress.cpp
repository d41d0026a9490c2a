// System sleep and resume while a client keeps buffers queued, reads the dropped-frames counts
// and moves two control sliders, on the real clock for ThreadSanitizer: the resume renegotiates
// the running capture pin while the class driver's queue threads run its Process, and saves and
// reloads the settings while the sets come in. Registered with CTest only in the tsan build
// (label "stress"); run by hand.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <deque>
#include <memory>
#include <vector>

#include "device_bench.h"
#include "driver/settings/device_settings.h"
#include "ks_client.h"
#include "kvz/kernel_testing.h"
#include "kvz/kernel_thread.h"
#include "simcam/camera_description.h"

namespace kvz::drivertest {
namespace {

using kernel::kMillisecond;

class ResumeStress : public RealClockStreamingBench {};

TEST_F(ResumeStress, SleepAndResumeWhileBuffersArrive) {
  kernel::SetSystemVersion(kernel::SystemVersion::Windows10(10587));
  Plug(Profile::kIsoch);
  ASSERT_NO_FATAL_FAILURE(RunCapture());
  ASSERT_EQ(STATUS_SUCCESS, ReadFrames(3));
  kernel::SetClockMode(kernel::ClockMode::Real);

  std::atomic<bool> stop{false};
  std::atomic<int> counts{0};
  kernel::KernelThread dropped("dropped frames", [&] {
    while (!stop) {
      KSPROPERTY_DROPPEDFRAMES_CURRENT_S request{};
      request.Property.Set = PROPSETID_VIDCAP_DROPPEDFRAMES;
      request.Property.Id = KSPROPERTY_DROPPEDFRAMES_CURRENT;
      request.Property.Flags = KSPROPERTY_TYPE_GET;
      KSPROPERTY_DROPPEDFRAMES_CURRENT_S value = request;
      if (NT_SUCCESS(pin_->Property(&request, sizeof(request), &value, sizeof(value)))) ++counts;
      Wait(2 * kMillisecond);
    }
  });
  // Brightness (kept by the camera) and the digital pan (kept by the driver), set back to back:
  // a set that succeeded is the value the driver answers and the camera holds, however
  // a resume's reload falls among them.
  std::atomic<int> sets{0};
  kernel::KernelThread slider("slider", [&] {
    auto send = [&](const GUID& set, ULONG id, ULONG flags, LONG* value) {
      KSPROPERTY_VIDEOPROCAMP_S request{};
      request.Property.Set = set;
      request.Property.Id = id;
      request.Property.Flags = flags;
      request.Value = *value;
      request.Flags = KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL;
      KSPROPERTY_VIDEOPROCAMP_S answer = request;
      const NTSTATUS status = filter_->Property(&request, sizeof(request), &answer, sizeof(answer));
      *value = answer.Value;
      return NT_SUCCESS(status);
    };
    for (LONG step = 0; !stop; ++step, Wait(kMillisecond)) {
      LONG brightness = step % 64 - 32, pan = step % 33 - 16, got = 0;
      if (!send(PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, KSPROPERTY_TYPE_SET, &brightness) ||
          !send(PROPSETID_VIDCAP_CAMERACONTROL, KSPROPERTY_CAMERACONTROL_PAN, KSPROPERTY_TYPE_SET, &pan))
        continue;
      ++sets;
      // The camera is read directly: a get fails while the system sleeps.
      const std::vector<uint8_t> held = camera_->ControlCurrent(simcam::kProcessingUnitId, PU_BRIGHTNESS_CONTROL);
      EXPECT_EQ(brightness, held.size() == 2 ? static_cast<int16_t>(held[0] | held[1] << 8) : INT32_MIN) << "camera";
      if (send(PROPSETID_VIDCAP_CAMERACONTROL, KSPROPERTY_CAMERACONTROL_PAN, KSPROPERTY_TYPE_GET, &got)) {
        EXPECT_EQ(pan, got) << "pan";
      }
    }
  });
  for (int cycle = 0; cycle < 16; ++cycle) {
    // No buffer queued for a while: a frame stays ready in the driver when the system sleeps.
    Wait(80 * kMillisecond);
    kernel::NotifySystemStateLock(false);
    Wait(10 * kMillisecond);
    // The resume's probe is answered "suspended" twice (50 ms apart); buffers arrive all through
    // the resume, from its settle delay to the stream running again.
    simcam::RequestFault suspended;
    suspended.match.bmRequestType = 0x21;
    suspended.match.bRequest = 0x01;  // SET_CUR
    suspended.match.wValue = 0x0100;  // VS_PROBE_CONTROL
    suspended.match.wIndex = camera_->Layout().streamingInterface;
    suspended.kind = simcam::RequestFaultKind::kPowerStateInvalid;
    suspended.count = 2;
    camera_->ArmRequestFault(suspended);
    std::atomic<bool> resumed{false};
    kernel::KernelThread resume("resume", [&] {
      kernel::NotifySystemStateLock(true);
      resumed = true;
    });
    // The first buffer lands at a different point of the resume in each cycle; none is
    // cancelled, every one is filled once the stream runs again.
    std::deque<std::unique_ptr<ksclient::StreamRead>> reads;
    Wait((185 + 3 * cycle) * kMillisecond);
    while (!resumed) {
      reads.push_back(pin_->QueueRead(frameBytes_));
      Wait(15 * kMillisecond);
    }
    resume.Join();
    bool filled = true;
    for (const auto& read : reads) filled = AwaitRead(*read) == STATUS_SUCCESS && filled;
    EXPECT_TRUE(filled) << "cycle " << cycle;
    if (!filled) break;
  }
  stop = true;
  dropped.Join();
  slider.Join();
  EXPECT_GT(counts.load(), 0);
  EXPECT_GT(sets.load(), 0);
  // The last resume left the stream running.
  EXPECT_NE(0, camera_->Snapshot().streamingAlternate);
  EXPECT_TRUE(camera_->Snapshot().streaming);
  EXPECT_EQ(STATUS_SUCCESS, ReadFramesWhileMoving(3));
}

// A settings panel on a second filter moves brightness while the first filter's capture pin goes
// from RUN to STOP and back to RUN, whose stop saves and whose start reloads the settings: after
// each cycle the panel's last set that succeeded is what the driver keeps and the camera holds.
TEST_F(ResumeStress, ASecondFiltersSliderBesideStopAndRun) {
  Plug(Profile::kIsoch);
  ASSERT_NO_FATAL_FAILURE(RunCapture());
  std::unique_ptr<ksclient::KsFilterClient> panel;
  ASSERT_EQ(STATUS_SUCCESS, ksclient::KsFilterClient::Open(device_->Top(), u"GLOBAL", &panel));
  kernel::SetClockMode(kernel::ClockMode::Real);
  DeviceSettings* settings = Camera()->Controls()->GetSettings();
  for (int cycle = 0; cycle < 100 && !HasFailure(); ++cycle) {
    std::atomic<bool> walked{false};
    std::atomic<LONG> last{INT32_MIN};
    kernel::KernelThread slider("slider", [&] {
      // Until the walk is over and one set after it went through.
      for (LONG step = 0; !walked || last == INT32_MIN; ++step, Wait(kMillisecond)) {
        KSPROPERTY_VIDEOPROCAMP_S request{};
        request.Property.Set = PROPSETID_VIDCAP_VIDEOPROCAMP;
        request.Property.Id = KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS;
        request.Property.Flags = KSPROPERTY_TYPE_SET;
        request.Value = (cycle * 7 + step) % 64 - 32;
        request.Flags = KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL;
        if (NT_SUCCESS(panel->Set(PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, &request,
                                  sizeof(request))))
          last = request.Value;
      }
    });
    for (KSSTATE state : {KSSTATE_PAUSE, KSSTATE_STOP, KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN})
      EXPECT_EQ(STATUS_SUCCESS, pin_->SetState(state));
    walked = true;
    slider.Join();
    EXPECT_EQ(last.load(), LoadSetting(settings->records[kRecordBrightness].current)) << "the driver's, cycle " << cycle;
    const std::vector<uint8_t> held = camera_->ControlCurrent(simcam::kProcessingUnitId, PU_BRIGHTNESS_CONTROL);
    EXPECT_EQ(last.load(), held.size() == 2 ? static_cast<int16_t>(held[0] | held[1] << 8) : INT32_MIN)
        << "the camera's, cycle " << cycle;
  }
}

}  // namespace
}  // namespace kvz::drivertest

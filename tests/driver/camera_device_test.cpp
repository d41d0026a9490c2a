// The camera device's life cycle through the PnP manager over the simulated camera: start, stop,
// restart, removal, surprise removal, chip identification, the control interface's alternate
// setting, shutdown, idle power and system sleep; an allocation-failure sweep over start.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <type_traits>

#include "control_bench.h"
#include "device_bench.h"
#include "driver/settings/device_settings.h"
#include "kvz/io_testing.h"
#include "ks_client.h"
#include "kvz/kernel_testing.h"
#include "kvz/kernel_thread.h"
#include "kvz/registry_testing.h"
#include "common/face_services.h"
#include "driver/controls/region_control_handler.h"
#include "primitives/build_selection.h"
#include "postproc/flicker/flicker_hold.h"
#include "primitives/driver_memory.h"
#include "camera_device_seam.h"
#include "simcam/test_pattern.h"
#include "usb/usb_limits.h"
#include "uvc.h"

namespace kvz {

// Each small interface is one base of the device: an interface reached twice would make these
// conversions ambiguous.
static_assert(std::is_convertible_v<CameraDeviceBase*, FaceWorkHost*>);
static_assert(std::is_convertible_v<CameraDeviceBase*, CameraIdentitySource*>);

}  // namespace kvz

namespace kvz::drivertest {
namespace {

constexpr LONGLONG kMs = 10000;
constexpr uint8_t kD0 = 1;
constexpr uint8_t kD3 = 4;
constexpr uint16_t kVendorData = 0x0300;

// A GET of the vendor extension unit's register address: its property item, its handler and the
// unit container behind them are what a stop frees.
NTSTATUS VendorUnitGet(ksclient::KsFilterClient& filter) {
  KSPROPERTY property{};
  property.Set = DriverGuids().vendorUnit;
  property.Id = 2;
  property.Flags = KSPROPERTY_TYPE_GET;
  uint16_t address = 0;
  return filter.Property(&property, sizeof(property), &address, sizeof(address));
}

class LifeCycle : public DeviceBench, public ::testing::WithParamInterface<Profile> {};

// Every profile walks start, PnP stop, start again and removal; a camera without a vendor unit
// (the minimal one) starts as a camera whose chip is not identified.
TEST_P(LifeCycle, StartStopRestartRemove) {
  Plug(GetParam());
  ASSERT_EQ(STATUS_SUCCESS, Start());
  EXPECT_EQ(GetParam() != Profile::kMinimal, TestSeam<CameraDeviceBase>::IsChipIdentified(*Camera()));
  EXPECT_FALSE(PrivateLink().empty());
  EXPECT_EQ(0, camera_->Snapshot().streamingAlternate);
  EXPECT_EQ(GetParam() == Profile::kBulk, Camera()->Streams()->PauseEndsCommit());
  EXPECT_EQ(GetParam() == Profile::kUsb3, Camera()->Streams()->IsUsb3());
  ASSERT_EQ(STATUS_SUCCESS, device_->QueryStop());
  ASSERT_EQ(STATUS_SUCCESS, device_->Stop());
  EXPECT_EQ(nullptr, TestSeam<CameraDeviceBase>::Units(*Camera()));
  ASSERT_EQ(STATUS_SUCCESS, Start());
  EXPECT_NE(nullptr, TestSeam<CameraDeviceBase>::Units(*Camera()));
  EXPECT_EQ(STATUS_SUCCESS, Start()) << "a second start while started creates nothing";
}

INSTANTIATE_TEST_SUITE_P(Profiles, LifeCycle,
                         ::testing::Values(Profile::kIsoch, Profile::kBulk, Profile::kUsb3, Profile::kMinimal),
                         [](const auto& info) { return std::string(ProfileName(info.param)); });

using DeviceTest = DeviceBench;

// Surprise removal with the private channel open: requests fail, closing and removal are clean.
TEST_F(DeviceTest, SurpriseRemovalWithHandleOpen) {
  Plug(Profile::kIsoch);
  ASSERT_EQ(STATUS_SUCCESS, Start());
  std::unique_ptr<kernel::ClientFile> file;
  ASSERT_EQ(STATUS_SUCCESS, OpenPrivate(&file));
  port_->Unplug();
  ASSERT_EQ(STATUS_SUCCESS, device_->SurpriseRemove());
  ULONG result = 0;
  ULONG_PTR information = 0;
  EXPECT_FALSE(NT_SUCCESS(PrivateRequest(*file, 0x223C04, 4, &result, &information)));
  EXPECT_EQ(STATUS_SUCCESS, file->Close());
  EXPECT_EQ(STATUS_SUCCESS, device_->Remove());
}

// The processor build every dispatch group runs is chosen when the device is added, before
// any stream starts (a YUY2 or RGB24 stream runs no codec that could choose it).
TEST_F(DeviceTest, AddSelectsTheProcessorBuild) {
  prim::PrimitiveDispatchIndex.store(-1);
  Plug(Profile::kIsoch);
  const int32_t selected = prim::PrimitiveDispatchIndex.load();
  if (selected < 0) prim::PrimitiveDispatchIndex.store(0);
  EXPECT_EQ(prim::HighestRunnableSlot(prim::kThisDeliverable, prim::ReadCpuIdentity()), selected);
}

// Driver code allocates from the non-executable pool where the system has one.
TEST_F(DeviceTest, PoolTypeFollowsTheSystem) {
  const struct {
    kernel::SystemVersion version;
    POOL_TYPE type;
  } cases[] = {{kernel::SystemVersion::Windows7(), NonPagedPool}, {kernel::SystemVersion::Windows8(), NonPagedPoolNx}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version.minor);
    kernel::SetSystemVersion(c.version);
    Plug(Profile::kIsoch);
    EXPECT_EQ(c.type, DriverPoolType);
    Unload();
  }
}

// Chip identification: a register read that fails identifies nothing, a family outside the six
// known ones is refused; both fail the start and free everything.
struct ChipCase {
  const char* name;
  bool failRead;
  uint8_t chipRegister;
  NTSTATUS start;
  ULONG family;
};

class ChipIdentification : public DeviceBench, public ::testing::WithParamInterface<ChipCase> {};

TEST_P(ChipIdentification, DecidesTheStart) {
  const ChipCase& c = GetParam();
  Plug(Profile::kIsoch);
  camera_->Configure([&](simcam::CameraFaults& faults, simcam::ControlTable&, simcam::RegisterFile& registers,
                         simcam::CameraOptions&) {
    registers.Preset(0x20FF, c.chipRegister);
    if (c.failRead) {
      simcam::RequestFault fault;
      fault.match.bRequest = 0x81;
      fault.match.wValue = kVendorData;
      fault.count = 0;
      faults.requests.push_back(fault);
    }
  });
  EXPECT_EQ(c.start, Start());
  if (NT_SUCCESS(c.start)) {
    EXPECT_EQ(c.family, Camera()->Identity().chipFamily);
  } else {
    EXPECT_EQ(nullptr, TestSeam<CameraDeviceBase>::Units(*Camera()));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ChipIdentification,
                         ::testing::Values(ChipCase{"readFails", true, 0xC3, STATUS_UNSUCCESSFUL, 0},
                                           ChipCase{"family90", false, 0x95, STATUS_UNSUCCESSFUL, 0},
                                           ChipCase{"familyC0", false, 0xC7, STATUS_SUCCESS, 0xC0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Alternate setting 0 of the control interface: four tries 200 ms apart, then a port cycle.
TEST_F(DeviceTest, ControlInterfaceRetriesThenCyclesThePort) {
  for (uint32_t failures : {3u, 4u}) {
    Plug(Profile::kIsoch);
    camera_->Configure([&](simcam::CameraFaults& faults, simcam::ControlTable&, simcam::RegisterFile&,
                           simcam::CameraOptions&) {
      simcam::RequestFault fault;
      fault.target = simcam::RequestTarget::kSetInterface;
      fault.match.wIndex = 0;
      fault.kind = simcam::RequestFaultKind::kFail;
      fault.count = failures;
      faults.requests.push_back(fault);
    });
    const NTSTATUS status = Start();
    EXPECT_EQ(failures < 4, NT_SUCCESS(status)) << failures;
    EXPECT_EQ(failures < 4 ? 0u : 1u, Count(simcam::RequestKind::kPortCycle)) << failures;
    Unload();
  }
}

// Nobody uses the camera: D3 after the first idle tick (2 s); the private test brings it back.
TEST_F(DeviceTest, IdleToD3AndBack) {
  Plug(Profile::kIsoch);
  ASSERT_EQ(STATUS_SUCCESS, Start());
  Wait(1900 * kMs);
  EXPECT_TRUE(PowerLog().empty());
  Wait(600 * kMs);
  ASSERT_EQ(std::vector<uint8_t>{kD3}, PowerLog());
  std::unique_ptr<kernel::ClientFile> file;
  ASSERT_EQ(STATUS_SUCCESS, OpenPrivate(&file));
  ULONG result = 0;
  EXPECT_EQ(STATUS_SUCCESS, PrivateRequest(*file, 0x223C04, 4, &result, nullptr));
  const std::vector<uint8_t> log = PowerLog();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(kD0, log[1]);
}

// After shutdown the camera is brought to D0 and the idle timer no longer lowers it.
TEST_F(DeviceTest, ShutdownKeepsTheCameraPowered) {
  Plug(Profile::kIsoch);
  ASSERT_EQ(STATUS_SUCCESS, Start());
  ASSERT_EQ(STATUS_SUCCESS, device_->QueryStop());
  ASSERT_EQ(STATUS_SUCCESS, device_->Stop());
  ASSERT_EQ(STATUS_SUCCESS, Start());  // registered once, however often started
  Wait(2500 * kMs);
  ASSERT_EQ(std::vector<uint8_t>{kD3}, PowerLog());
  kernel::SystemShutdown();
  Wait(6000 * kMs);
  EXPECT_EQ((std::vector<uint8_t>{kD3, kD0}), PowerLog());
}

// A shutdown request for a device object of the driver that carries no camera is unsuccessful.
TEST_F(DeviceTest, ShutdownWithoutACameraIsUnsuccessful) {
  Plug(Profile::kIsoch);
  PDEVICE_OBJECT bare = nullptr;
  ASSERT_EQ(STATUS_SUCCESS,
            IoCreateDevice(driver_->Object(), 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &bare));
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK status{};
  PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_SHUTDOWN, bare, nullptr, 0, nullptr, &done, &status);
  ASSERT_NE(nullptr, irp);
  EXPECT_EQ(STATUS_UNSUCCESSFUL, IoCallDriver(bare, irp));
  IoDeleteDevice(bare);
}

// System sleep and resume without a running capture: requests fail while suspended, the idle
// timer runs again afterwards; the same on both sides of build 10587.
class SleepResume : public DeviceBench, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(SleepResume, SuspendsTheChannelAndRearmsIdle) {
  kernel::SetSystemVersion(kernel::SystemVersion::Windows10(GetParam()));
  Plug(Profile::kIsoch);
  ASSERT_EQ(STATUS_SUCCESS, Start());
  std::unique_ptr<kernel::ClientFile> file;
  ASSERT_EQ(STATUS_SUCCESS, OpenPrivate(&file));
  kernel::NotifySystemStateLock(false);
  ULONG_PTR information = 1;
  EXPECT_EQ(STATUS_POWER_STATE_INVALID, PrivateRequest(*file, 0x223C04, 4, nullptr, &information));
  EXPECT_EQ(0u, information);
  kernel::NotifySystemStateLock(true);
  EXPECT_TRUE(Camera()->GetRestartPending());
  // The next settings load asks the camera whether it came back in automatic white balance.
  EXPECT_TRUE(Camera()->Controls()->GetResumeFlag());
  ULONG result = 0;
  EXPECT_EQ(STATUS_SUCCESS, PrivateRequest(*file, 0x223C04, 4, &result, &information));
  camera_->ClearLog();
  Wait(2500 * kMs);
  EXPECT_EQ(std::vector<uint8_t>{kD3}, PowerLog());
}

INSTANTIATE_TEST_SUITE_P(Builds, SleepResume, ::testing::Values(10586u, 10587u));

// Every allocation of a start failed once: the start reports a status, and stop, removal and
// unload leave nothing behind.
TEST_F(DeviceTest, AllocationFailureSweepOverStart) {
  Plug(Profile::kIsoch);
  const uint64_t before = kernel::PoolAllocationAttempts();
  ASSERT_EQ(STATUS_SUCCESS, Start());
  const uint64_t allocations = kernel::PoolAllocationAttempts() - before;
  Unload();
  ASSERT_GT(allocations, 10u);
  for (uint64_t n = 1; n <= allocations; ++n) {
    Plug(Profile::kIsoch);
    kernel::FailNthAllocation(n);
    const NTSTATUS status = Start();
    kernel::ClearPoolFaults();
    EXPECT_NE(STATUS_PENDING, status) << "allocation " << n;
    Unload();
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace kvz::drivertest

namespace kvz::drivertest {
namespace {

using StreamingDevice = StreamingBench;

// System sleep with a running capture pauses the stream at zero bandwidth. From build 10587 the
// resume commits the stream again and frames flow, never the frame left ready from before the
// sleep; on 10586 the stream stays paused. A stop and a start after it lose no more frames than
// a stop and start before it: the start's alternate setting ends the stream the sleep cut.
class StreamingSleep : public StreamingDevice, public ::testing::WithParamInterface<uint32_t> {
 protected:
  // Frames the camera began from the RUN to the first frame delivered after a stop and start. A
  // frame the PAUSE cut is begun before the RUN and not counted: whether the PAUSE falls inside a
  // frame depends only on when the walk comes.
  uint64_t FramesToFirstAfterRestart() {
    std::vector<ksclient::CompletedFrame> frames;
    for (KSSTATE state : {KSSTATE_PAUSE, KSSTATE_STOP, KSSTATE_ACQUIRE, KSSTATE_PAUSE})
      EXPECT_EQ(STATUS_SUCCESS, pin_->SetState(state));
    const uint64_t sent = camera_->Snapshot().framesBegun;
    EXPECT_EQ(STATUS_SUCCESS, pin_->SetState(KSSTATE_RUN));
    EXPECT_EQ(STATUS_SUCCESS, pin_->ReadFrames(1, frameBytes_, 1, &frames, 20000000));
    return frames.empty() ? 0 : simcam::FrameNumberOfYuy2(frames[0].data.data(), frames[0].data.size()) - sent;
  }
};

TEST_P(StreamingSleep, ResumeRecommitsFrom10587) {
  const bool restarts = GetParam() >= 10587;
  kernel::SetSystemVersion(kernel::SystemVersion::Windows10(GetParam()));
  Plug(Profile::kIsoch);
  smallestFrames_ = true;  // on the 512-byte setting, below the largest
  ASSERT_NO_FATAL_FAILURE(RunCapture());
  // A larger payload selects nothing under the running stream, whose transfers fit its setting.
  const uint8_t alternate = camera_->Snapshot().streamingAlternate;
  ASSERT_EQ(STATUS_SUCCESS, Camera()->Streams()->SelectStreamingAltSetting(3072));
  EXPECT_EQ(2, alternate);
  EXPECT_EQ(alternate, camera_->Snapshot().streamingAlternate);
  ASSERT_EQ(STATUS_SUCCESS, ReadFrames(3));
  const uint64_t lostAtRestart = FramesToFirstAfterRestart();
  // Frames go on arriving with no buffer queued: the newest stays ready in the driver.
  Wait(100 * kMs);
  const uint64_t sentBeforeSleep = camera_->Snapshot().framesSent;
  kernel::NotifySystemStateLock(false);
  EXPECT_EQ(0, camera_->Snapshot().streamingAlternate);
  Wait(2 * kernel::kSecond);  // asleep: no picture the camera owes
  camera_->ClearLog();
  kernel::NotifySystemStateLock(true);
  EXPECT_EQ(restarts ? 1u : 0u, Commits());
  EXPECT_EQ(restarts ? alternate : 0, camera_->Snapshot().streamingAlternate);
  std::vector<ksclient::CompletedFrame> frames;
  EXPECT_EQ(restarts ? STATUS_SUCCESS : STATUS_TIMEOUT, pin_->ReadFrames(3, frameBytes_, 1, &frames, 20000000));
  if (restarts) {
    for (const ksclient::CompletedFrame& frame : frames)
      EXPECT_GE(simcam::FrameNumberOfYuy2(frame.data.data(), frame.data.size()), sentBeforeSleep)
          << "a frame from before the sleep";
    // The frames missed with no buffer queued before the sleep and the one the resume drops, not
    // the 60 pictures of the two seconds asleep.
    KSPROPERTY_DROPPEDFRAMES_CURRENT_S counts{};
    ASSERT_EQ(STATUS_SUCCESS, DroppedFrames(pin_.get(), &counts));
    EXPECT_GE(counts.DropCount, 1) << "the frames missed before the sleep forgotten";
    EXPECT_LT(counts.DropCount, 20) << "the time asleep counted as dropped frames";
  }
  EXPECT_EQ(lostAtRestart, FramesToFirstAfterRestart());
  EXPECT_EQ(STATUS_SUCCESS, pin_->SetState(KSSTATE_PAUSE));
  EXPECT_EQ(STATUS_SUCCESS, pin_->SetState(KSSTATE_STOP));
}

INSTANTIATE_TEST_SUITE_P(Builds, StreamingSleep, ::testing::Values(10586u, 10587u));

// The resume's save and reload, the stop's save and the capture RUN's reload of the settings wait
// for a control request that holds their change lock.
TEST_F(StreamingDevice, SettingsLoadsAndSavesWaitForAControlRequest) {
  kernel::SetSystemVersion(kernel::SystemVersion::Windows10(10587));
  Plug(Profile::kIsoch);
  ASSERT_NO_FATAL_FAILURE(RunCapture());
  auto walk = [this](std::initializer_list<KSSTATE> states) {
    for (KSSTATE state : states) EXPECT_EQ(STATUS_SUCCESS, pin_->SetState(state));
  };
  struct Step {
    const char* what;
    std::function<void()> before, step;
    size_t commits;  // before it waits
  };
  const Step steps[] = {
      {"resume", [] { kernel::NotifySystemStateLock(false); }, [] { kernel::NotifySystemStateLock(true); }, 1},
      {"stop", [&] { walk({KSSTATE_PAUSE}); }, [&] { walk({KSSTATE_STOP}); }, 0},
      {"run", [&] { walk({KSSTATE_ACQUIRE, KSSTATE_PAUSE}); }, [&] { walk({KSSTATE_RUN}); }, 0},
  };
  DeviceSettings* settings = Camera()->Controls()->GetSettings();
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.before();
    camera_->ClearLog();
    settings->LockChanges();
    std::atomic<bool> done{false};
    kernel::KernelThread step("step", [&] {
      s.step();
      done = true;
    });
    Wait(5 * kernel::kSecond);
    EXPECT_EQ(s.commits, Commits());
    EXPECT_FALSE(done);
    settings->UnlockChanges();
    step.Join();
  }
}

// Two clients of one camera: filter A walks its capture pin from STOP to RUN, which sends the
// stored settings to the camera again, and filter B moves a control while a SET_CUR of the RUN
// is held. The set is the value the driver keeps and the camera holds, also after another STOP
// and RUN. Auto-exposure priority is stored only at the stop: a reload that read the registry
// after the set loaded back the value the set replaced.
TEST_F(StreamingDevice, ASetOnASecondFilterDuringTheRunReloadHolds) {
  struct Case {
    const char* what;
    GUID set;
    ULONG id;
    LONG before, value;
    ControlRecordIndex record;
    uint8_t entity, selector;
  };
  const Case cases[] = {
      {"brightness", PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, 10, 35, kRecordBrightness,
       simcam::kProcessingUnitId, PU_BRIGHTNESS_CONTROL},
      {"auto-exposure priority", PROPSETID_VIDCAP_CAMERACONTROL, KSPROPERTY_CAMERACONTROL_AUTO_EXPOSURE_PRIORITY, 1, 0,
       kRecordLowLight, simcam::kCameraTerminalId, CT_AE_PRIORITY_CONTROL},
  };
  Plug(Profile::kIsoch);
  ASSERT_NO_FATAL_FAILURE(RunCapture());
  std::unique_ptr<ksclient::KsFilterClient> panel;
  ASSERT_EQ(STATUS_SUCCESS, ksclient::KsFilterClient::Open(device_->Top(), u"GLOBAL", &panel));
  auto set = [](ksclient::KsFilterClient& filter, const Case& c, LONG value) {
    KSPROPERTY_CAMERACONTROL_S data{};  // the video-procamp set's layout too
    data.Property.Set = c.set;
    data.Property.Id = c.id;
    data.Property.Flags = KSPROPERTY_TYPE_SET;
    data.Value = value;
    data.Flags = KSPROPERTY_CAMERACONTROL_FLAGS_MANUAL;
    return filter.Set(c.set, c.id, &data, sizeof(data));
  };
  auto walk = [this](std::initializer_list<KSSTATE> states) {
    for (KSSTATE state : states) ASSERT_EQ(STATUS_SUCCESS, pin_->SetState(state));
  };
  DeviceSettings* settings = Camera()->Controls()->GetSettings();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(STATUS_SUCCESS, set(*filter_, c, c.before));
    ASSERT_NO_FATAL_FAILURE(walk({KSSTATE_PAUSE, KSSTATE_STOP, KSSTATE_ACQUIRE, KSSTATE_PAUSE}));
    simcam::RequestFault hold;
    hold.match.bmRequestType = 0x21;
    hold.match.bRequest = SET_CUR;
    hold.match.wValue = PU_BRIGHTNESS_CONTROL << 8;  // the reload's first SET_CUR
    hold.match.wIndex = simcam::kProcessingUnitId << 8 | camera_->Layout().controlInterface;
    hold.kind = simcam::RequestFaultKind::kHold;
    camera_->ArmRequestFault(hold);
    camera_->ClearLog();
    std::atomic<NTSTATUS> run{STATUS_PENDING}, moved{STATUS_PENDING};
    kernel::KernelThread runner("run", [&] { run = pin_->SetState(KSSTATE_RUN); });
    // Well inside the 5 s the driver waits for the held request.
    Wait(kernel::kSecond);
    EXPECT_EQ(1u, CountRequests([&](const simcam::LoggedRequest& r) {
                return r.setup.bRequest == SET_CUR && r.setup.wValue == hold.match.wValue &&
                       r.setup.wIndex == hold.match.wIndex;
              }));
    kernel::KernelThread slider("slider", [&] { moved = set(*panel, c, c.value); });
    runner.Join();
    slider.Join();
    EXPECT_EQ(STATUS_SUCCESS, run);
    EXPECT_EQ(STATUS_SUCCESS, moved);
    for (const char* when : {"after a set that succeeded", "after STOP and RUN"}) {
      EXPECT_EQ(c.value, LoadSetting(settings->records[c.record].current)) << "the driver's, " << when;
      const std::vector<uint8_t> held = camera_->ControlCurrent(c.entity, c.selector);
      int32_t camera = 0;
      std::memcpy(&camera, held.data(), std::min<size_t>(held.size(), 4));
      if (held.size() == 2) camera = static_cast<int16_t>(camera);
      EXPECT_EQ(c.value, camera) << "the camera's, " << when;
      ASSERT_NO_FATAL_FAILURE(walk({KSSTATE_PAUSE, KSSTATE_STOP, KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}));
    }
  }
}

// A still asked for around a capture pause or a system sleep: during the pause, asleep, at the
// in-place resume's probe or its selection of the streaming setting (requests the resume waits
// for), right after the wake, between the capture's PAUSE and RUN that restart it.
enum class StillInstant { kCapturePaused, kAsleep, kResumeProbe, kResumeSelection, kAfterTheWake, kAtTheRestart };

struct ResumeStillCase {
  const char* name;
  kernel::SystemVersion version;
  Profile profile;
  StillInstant instant;
  bool button = false;    // pressed on the camera, not the still pin's trigger
  bool inPlace = false;   // arrives before the capture pin's PAUSE and RUN
  LONG statusErrors = 0;  // status transfers that fail asleep
};

class StillAroundTheResume : public StreamingDevice, public ::testing::WithParamInterface<ResumeStillCase> {};

// A trigger reported taken (a press always is) brings one still to the still pin, a failed one none.
TEST_P(StillAroundTheResume, ATriggerTakenBringsOneStill) {
  const ResumeStillCase& c = GetParam();
  constexpr ULONG kStillPin = 2;
  kernel::SetSystemVersion(c.version);
  Plug(c.profile);
  ASSERT_NO_FATAL_FAILURE(RunCapture());
  std::vector<ksclient::Bytes> ranges;
  ksclient::Bytes format;
  std::unique_ptr<ksclient::KsPinClient> still;
  ASSERT_EQ(STATUS_SUCCESS, filter_->PinDataRanges(kStillPin, &ranges));
  ASSERT_EQ(STATUS_SUCCESS, filter_->Intersect(kStillPin, {ranges.at(0)}, &format));
  ASSERT_EQ(STATUS_SUCCESS, filter_->CreatePin(kStillPin, format, &still));
  for (KSSTATE state : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}) ASSERT_EQ(STATUS_SUCCESS, still->SetState(state));
  const ULONG stillBytes = reinterpret_cast<const KSDATAFORMAT*>(format.data())->SampleSize;
  std::unique_ptr<ksclient::StreamRead> read = still->QueueRead(stillBytes);
  NTSTATUS trigger = STATUS_SUCCESS;
  const auto at = [&](StillInstant instant) {
    if (c.instant != instant) return;
    KSPROPERTY_VIDEOCONTROL_MODE_S mode{{PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_MODE, KSPROPERTY_TYPE_SET},
                                        kStillPin, KS_VideoControlFlag_Trigger};
    if (c.button) camera_->PressButton();
    if (!c.button) trigger = filter_->Property(&mode, sizeof(mode), &mode, sizeof(mode));
  };
  ASSERT_EQ(STATUS_SUCCESS, ReadFrames(2));
  if (c.instant == StillInstant::kCapturePaused) {
    ASSERT_EQ(STATUS_SUCCESS, pin_->SetState(KSSTATE_PAUSE));
    at(StillInstant::kCapturePaused);
    Wait(400 * kMs);
  } else {
    kernel::NotifySystemStateLock(false);
    simcam::TransferFault fault;
    fault.urbStatus = USBD_STATUS_XACT_ERROR;
    for (LONG i = 0; i < c.statusErrors; ++i) camera_->ArmTransferFault(USB_ENDPOINT_TYPE_INTERRUPT, fault);
    Wait(100 * kMs);
    at(StillInstant::kAsleep);
    camera_->ClearLog();
    std::atomic<bool> resumed{false};
    kernel::KernelThread resume("resume", [&] {
      kernel::NotifySystemStateLock(true);
      resumed = true;
    });
    const uint8_t streaming = camera_->Layout().streamingInterface;
    const auto seen = [&](const simcam::LoggedRequest& r) {
      return c.instant == StillInstant::kResumeSelection ? r.kind == simcam::RequestKind::kSetInterface && r.value != 0
                                                         : r.setup.bRequest == 0x01 && r.setup.wValue == 0x0100 &&
                                                               r.setup.wIndex == streaming;  // the probe
    };
    if (c.instant == StillInstant::kResumeProbe || c.instant == StillInstant::kResumeSelection) {
      while (!resumed && CountRequests(seen) == 0) Wait(kMs);
      ASSERT_FALSE(resumed) << "the resume never sent the request";
      at(c.instant);
    }
    resume.Join();
    at(StillInstant::kAfterTheWake);
    if (c.inPlace) {
      EXPECT_EQ(STATUS_SUCCESS, read->Request()->Wait(2 * kernel::kSecond)) << "before the restart";
    }
    ASSERT_EQ(STATUS_SUCCESS, pin_->SetState(KSSTATE_PAUSE));
  }
  at(StillInstant::kAtTheRestart);
  ASSERT_EQ(STATUS_SUCCESS, pin_->SetState(KSSTATE_RUN));
  ASSERT_EQ(STATUS_SUCCESS, ReadFrames(2));
  const bool arrived =
      read->Request()->Wait(5 * kernel::kSecond) == STATUS_SUCCESS && read->Headers().header.DataUsed == stillBytes;
  EXPECT_EQ(NT_SUCCESS(trigger), arrived) << "trigger 0x" << std::hex << trigger;
  EXPECT_EQ(STATUS_SUCCESS, still->SetState(KSSTATE_STOP));
}

using kernel::SystemVersion;
const SystemVersion kInPlace = SystemVersion::Windows10(10587);
INSTANTIATE_TEST_SUITE_P(
    Instants, StillAroundTheResume,
    ::testing::Values(
        ResumeStillCase{"Windows81CapturePaused", SystemVersion::Windows81(), Profile::kIsoch, StillInstant::kCapturePaused},
        ResumeStillCase{"Windows10CapturePaused", SystemVersion::Windows10(19045), Profile::kIsoch,
                        StillInstant::kCapturePaused, true},
        ResumeStillCase{"Asleep", kInPlace, Profile::kIsoch, StillInstant::kAsleep, false, true},
        ResumeStillCase{"AtTheResumeProbe", kInPlace, Profile::kIsoch, StillInstant::kResumeProbe, false, true},
        ResumeStillCase{"AtTheResumeSelection", kInPlace, Profile::kIsoch, StillInstant::kResumeSelection, true, true},
        // Status transfers that failed asleep, past the reader's limit: the wake starts it again.
        ResumeStillCase{"AfterTheWake", kInPlace, Profile::kIsoch, StillInstant::kAfterTheWake, true, true,
                        kInterruptResends + 1},
        ResumeStillCase{"AtTheRestart", kInPlace, Profile::kIsoch, StillInstant::kAtTheRestart},
        ResumeStillCase{"Windows81AfterTheWake", SystemVersion::Windows81(), Profile::kIsoch, StillInstant::kAfterTheWake},
        ResumeStillCase{"BulkAsleep", kInPlace, Profile::kBulk, StillInstant::kAsleep, true},
        ResumeStillCase{"BulkAtTheRestart", kInPlace, Profile::kBulk, StillInstant::kAtTheRestart}),
    [](const ::testing::TestParamInfo<ResumeStillCase>& info) { return std::string(info.param.name); });

// One hostile probe answer (0xFFFFFFFF for the frame and payload sizes) makes the bulk RUN fail
// for want of memory; once the camera answers sanely again, the next walk to RUN streams.
TEST_F(StreamingDevice, ARefusedProbeAnswerDoesNotOutliveIt) {
  Plug(Profile::kBulk);
  auto answer = [this](int64_t size) {
    camera_->Configure([size](simcam::CameraFaults& faults, simcam::ControlTable&, simcam::RegisterFile&,
                              simcam::CameraOptions&) {
      faults.attacks.probeMaxVideoFrameSize = size;
      faults.attacks.probeMaxPayloadTransferSize = size;
    });
  };
  answer(0xFFFFFFFF);
  ASSERT_NO_FATAL_FAILURE(OpenCapturePin());
  EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, pin_->SetState(KSSTATE_RUN));
  ASSERT_EQ(STATUS_SUCCESS, pin_->SetState(KSSTATE_STOP));
  answer(-1);
  EXPECT_EQ(STATUS_SUCCESS, pin_->SetState(KSSTATE_RUN));
  EXPECT_EQ(STATUS_SUCCESS, ReadFrames(2));
}

// The capture's stop writes the settings to the registry: auto-exposure priority, whose set
// keeps it only in the settings, is stored once the running pin stops.
TEST_F(StreamingDevice, StreamStopSavesTheSettings) {
  Plug(Profile::kIsoch);
  ASSERT_NO_FATAL_FAILURE(RunCapture());
  const std::u16string key = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\" +
                             usb::PortOptions{}.driverKeyName + u"\\VIDEOPROCAMP";
  auto lowLight = [&]() -> std::optional<uint32_t> {
    std::optional<kernel::RegistryValue> value = kernel::GetRegistryValue(key, u"LowLight");
    if (!value || value->type != REG_DWORD) return std::nullopt;
    return value->Dword();
  };
  for (LONG priority : {0, 1}) {
    SCOPED_TRACE(priority);
    KSPROPERTY_CAMERACONTROL_S data{};
    data.Property.Set = PROPSETID_VIDCAP_CAMERACONTROL;
    data.Property.Id = KSPROPERTY_CAMERACONTROL_AUTO_EXPOSURE_PRIORITY;
    data.Property.Flags = KSPROPERTY_TYPE_SET;
    data.Value = priority;
    data.Flags = KSPROPERTY_CAMERACONTROL_FLAGS_MANUAL;
    ASSERT_EQ(STATUS_SUCCESS, filter_->Set(PROPSETID_VIDCAP_CAMERACONTROL,
                                           KSPROPERTY_CAMERACONTROL_AUTO_EXPOSURE_PRIORITY, &data, sizeof(data)));
    EXPECT_NE(std::optional<uint32_t>(priority), lowLight());
    ASSERT_EQ(STATUS_SUCCESS, pin_->SetState(KSSTATE_STOP));
    EXPECT_EQ(std::optional<uint32_t>(priority), lowLight());
    for (KSSTATE state : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}) ASSERT_EQ(STATUS_SUCCESS, pin_->SetState(state));
  }
}

// A capture start in manual exposure sends the stored exposure time before the transport starts,
// twice in the reload of the stored controls (the value, then again after the manual mode), and
// once more after the reload: four exposure SET_CURs at every RUN.
TEST_F(StreamingDevice, CaptureStartInManualExposureSendsTheExposureBeforeAndAfterTheReload) {
  Plug(Profile::kIsoch);
  ASSERT_NO_FATAL_FAILURE(RunCapture());
  KSPROPERTY_CAMERACONTROL_S data{};
  data.Property.Set = PROPSETID_VIDCAP_CAMERACONTROL;
  data.Property.Id = KSPROPERTY_CAMERACONTROL_EXPOSURE;
  data.Property.Flags = KSPROPERTY_TYPE_SET;
  data.Value = -3;
  data.Flags = KSPROPERTY_CAMERACONTROL_FLAGS_MANUAL;
  ASSERT_EQ(STATUS_SUCCESS, filter_->Set(PROPSETID_VIDCAP_CAMERACONTROL, KSPROPERTY_CAMERACONTROL_EXPOSURE, &data,
                                         sizeof(data)));
  // The frames' settings say manual at once: the flicker detector is no longer fed.
  FrameSettings settings{};
  Camera()->ReadFrameSettings(&settings);
  EXPECT_EQ(LONG{kAeModeManual}, settings.autoExposureMode);
  ASSERT_EQ(STATUS_SUCCESS, pin_->SetState(KSSTATE_STOP));
  for (KSSTATE state : {KSSTATE_ACQUIRE, KSSTATE_PAUSE}) ASSERT_EQ(STATUS_SUCCESS, pin_->SetState(state));
  camera_->ClearLog();
  ASSERT_EQ(STATUS_SUCCESS, pin_->SetState(KSSTATE_RUN));
  EXPECT_EQ(4u, CountRequests([](const simcam::LoggedRequest& r) {
              return r.kind == simcam::RequestKind::kControl && r.setup.bRequest == 0x01 &&
                     r.setup.wValue == (CT_EXPOSURE_TIME_ABSOLUTE_CONTROL << 8) &&
                     (r.setup.wIndex >> 8) == simcam::kCameraTerminalId;
            }));
  // Back to automatic: the frames' settings say so again, so the flicker detector is fed.
  data.Flags = KSPROPERTY_CAMERACONTROL_FLAGS_AUTO;
  ASSERT_EQ(STATUS_SUCCESS, filter_->Set(PROPSETID_VIDCAP_CAMERACONTROL, KSPROPERTY_CAMERACONTROL_EXPOSURE, &data,
                                         sizeof(data)));
  Camera()->ReadFrameSettings(&settings);
  EXPECT_EQ(FlickerHold::kAutoExposureAutomatic, settings.autoExposureMode);
}

// The capture's RUN gives the property sets its frame size (a region is scaled by it) and asks
// the face worker, which reads its switches through the device, for detection. A region set
// raises the region event while the open filter keeps the device's idle manager busy.
TEST_F(StreamingDevice, RunRecordsTheFrameSizeAndAsksForFaceDetection) {
  Plug(Profile::kIsoch);
  ASSERT_NO_FATAL_FAILURE(RunCapture());
  LONG width = 0, height = 0;
  Camera()->Controls()->GetFrameSize(&width, &height);
  EXPECT_EQ(frameBytes_, static_cast<ULONG>(width * height * 2));
  FaceWorkSwitches switches = {};
  Camera()->ReadFaceWorkSwitches(&switches);
  EXPECT_EQ(kFaceWorkDetect, switches.workFlags & kFaceWorkDetect);
  ksclient::ClientEvent event;
  KSEVENTDATA eventData;
  ASSERT_EQ(STATUS_SUCCESS, filter_->EnableEvent(EVENTSETID_KVZ_REGION, 0, event, &eventData));
  KSPROPERTY property{};
  property.Set = PROPSETID_KVZ_REGION;
  property.Flags = KSPROPERTY_TYPE_SET;
  LONG rect[8] = {100, 100, 400, 300};
  ASSERT_EQ(STATUS_SUCCESS, filter_->Property(&property, sizeof(property), rect, sizeof(rect)));
  EXPECT_TRUE(event.Wait(kernel::kSecond));
  EXPECT_EQ(STATUS_SUCCESS, filter_->DisableEvent(&eventData));
}

// Surprise removal while a capture runs with filter, pin and private channel open: every
// handle closes and the device goes away clean.
TEST_F(StreamingDevice, SurpriseRemovalWhileStreaming) {
  Plug(Profile::kIsoch);
  ASSERT_NO_FATAL_FAILURE(RunCapture());
  ASSERT_EQ(STATUS_SUCCESS, ReadFrames(2));
  std::unique_ptr<kernel::ClientFile> file;
  ASSERT_EQ(STATUS_SUCCESS, OpenPrivate(&file));
  port_->Unplug();
  ASSERT_EQ(STATUS_SUCCESS, device_->SurpriseRemove());
  EXPECT_FALSE(NT_SUCCESS(ReadFrames(1)));
  EXPECT_FALSE(NT_SUCCESS(VendorUnitGet(*filter_)));
  pin_->SetState(KSSTATE_STOP);
  CloseClients();
  file.reset();
  EXPECT_EQ(STATUS_SUCCESS, device_->Remove());
}

}  // namespace
}  // namespace kvz::drivertest

namespace kvz::drivertest {
namespace {

// A camera in the table of six listed cameras publishes the sensor-camera categories; another
// camera, with or without an interface part in its hardware identifier, the camera categories.
struct IdentityCase {
  const char* name;
  uint16_t product;
  int hardwareIdInterface;  // -1: no interface part
  bool sensor;
};

class Identity : public StreamingDevice, public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(Identity, ChoosesTheCategories) {
  const IdentityCase& c = GetParam();
  simcam::CameraDescription description = DescriptionOf(Profile::kIsoch);
  description.idVendor = 0x2B7E;
  description.idProduct = c.product;
  usb::PortOptions port;
  port.interfaceNumber = c.hardwareIdInterface;
  Plug(description, {}, port);
  ASSERT_EQ(STATUS_SUCCESS, Start());
  EXPECT_EQ(c.sensor, Camera()->Identity().listedCamera);
  EXPECT_EQ(0, TestSeam<CameraDeviceBase>::InterfaceNumber(*Camera()));
  ASSERT_EQ(STATUS_SUCCESS, ksclient::KsFilterClient::Open(device_->Top(), u"GLOBAL", &filter_));
  std::vector<GUID> categories;
  ASSERT_EQ(STATUS_SUCCESS, filter_->Categories(&categories));
  const bool sensor = std::find(categories.begin(), categories.end(), KSCATEGORY_SENSOR_CAMERA) != categories.end();
  EXPECT_EQ(c.sensor, sensor);
}

INSTANTIATE_TEST_SUITE_P(Cameras, Identity,
                         ::testing::Values(IdentityCase{"other", 0x0200, 0, false},
                                           IdentityCase{"otherNoInterface", 0x0200, -1, false},
                                           IdentityCase{"listed", 0x0203, 0, true},
                                           IdentityCase{"listedNoInterface", 0x0206, -1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kvz::drivertest

namespace kvz::drivertest {
namespace {

// The sensor set-up on a 0xB0 chip: the image-quality register, the power-line control from the
// flicker detector's value when automatic, and the white-balance gains (128 each gives 99, 70 and
// 119: 128 x 41 / 255 + 79 and so on), each gain to two registers, green twice.
TEST_F(DeviceTest, SensorSetupWritesQualityPowerLineAndGains) {
  Plug(Profile::kIsoch);
  camera_->Configure([](simcam::CameraFaults&, simcam::ControlTable&, simcam::RegisterFile& registers,
                        simcam::CameraOptions&) { registers.Preset(0x20FF, 0xB3); });
  ASSERT_EQ(STATUS_SUCCESS, Start());
  DeviceSettings* settings = Camera()->GetSettings();
  StoreSetting(settings->autoWhiteBalance, 0);
  StoreSetting(settings->imageQuality, 1);
  StoreSetting(settings->wbRed, 128);
  StoreSetting(settings->wbGreen, 128);
  StoreSetting(settings->wbBlue, 128);
  StoreSetting(settings->records[kRecordPowerLine].current, 0);
  StoreSetting(settings->flickerDetectValue, 2);
  const size_t before = camera_->RegisterWrites().size();
  camera_->ClearLog();
  EXPECT_EQ(STATUS_SUCCESS, TestSeam<CameraDeviceBase>::WriteSensorSetup(*Camera()));
  std::vector<std::pair<uint16_t, uint8_t>> writes;
  const std::vector<simcam::RegisterWrite> all = camera_->RegisterWrites();
  for (size_t i = before; i < all.size(); ++i) writes.emplace_back(all[i].address, all[i].value);
  const std::vector<std::pair<uint16_t, uint8_t>> expected = {
      {0x250D, 0x52}, {0x2130, 99}, {0x0520, 99}, {0x2134, 70}, {0x0521, 70},
      {0x213C, 70},   {0x0521, 70}, {0x2138, 119}, {0x0522, 119}};
  EXPECT_EQ(expected, writes);
  size_t powerLineSets = 0;
  for (const simcam::LoggedRequest& r : camera_->Log()) {
    if (r.kind == simcam::RequestKind::kControl && r.setup.bRequest == 0x01 && r.setup.wValue == 0x0500 &&
        r.setup.wIndex == 0x0200) {
      ++powerLineSets;
      EXPECT_EQ(std::vector<uint8_t>{2}, r.data);
    }
  }
  EXPECT_EQ(1u, powerLineSets);
}

}  // namespace
}  // namespace kvz::drivertest

namespace kvz::drivertest {
namespace {

// A filter opened on the idle camera brings it back to D0 and keeps it there; closing it lets
// the camera idle to D3 again two seconds later.
TEST_F(StreamingDevice, FilterWakesTheIdleCamera) {
  constexpr LONGLONG kMs = 10000;
  Plug(Profile::kIsoch);
  ASSERT_EQ(STATUS_SUCCESS, Start());
  Wait(2500 * kMs);
  ASSERT_EQ(std::vector<uint8_t>{4}, PowerLog());
  ASSERT_EQ(STATUS_SUCCESS, ksclient::KsFilterClient::Open(device_->Top(), u"GLOBAL", &filter_));
  Wait(5000 * kMs);
  EXPECT_EQ((std::vector<uint8_t>{4, 1}), PowerLog());
  filter_.reset();
  Wait(2500 * kMs);
  EXPECT_EQ((std::vector<uint8_t>{4, 1, 4}), PowerLog());
}

}  // namespace
}  // namespace kvz::drivertest

namespace kvz::drivertest {
namespace {

// The PnP manager stops the device the way Windows does: a refused query is cancelled and no
// stop follows. While a filter is open (streaming or not) the query is refused and the filter
// keeps working; once it closes the stop goes through, and no filter opens between the accepted
// query and the stop or its cancel.
struct StopCase {
  const char* name;
  bool streaming;
};

class StopWithClients : public StreamingBench, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopWithClients, WaitsForTheLastFilter) {
  Plug(Profile::kIsoch);
  if (GetParam().streaming) {
    ASSERT_NO_FATAL_FAILURE(RunCapture());
  } else {
    ASSERT_EQ(STATUS_SUCCESS, Start());
    ASSERT_EQ(STATUS_SUCCESS, ksclient::KsFilterClient::Open(device_->Top(), u"GLOBAL", &filter_));
  }
  const NTSTATUS query = device_->QueryStop();
  ASSERT_EQ(STATUS_SUCCESS, NT_SUCCESS(query) ? device_->Stop() : device_->CancelStop());
  EXPECT_EQ(STATUS_DEVICE_BUSY, query);
  EXPECT_EQ(STATUS_SUCCESS, VendorUnitGet(*filter_));
  if (GetParam().streaming) {
    EXPECT_EQ(STATUS_SUCCESS, ReadFrames(2));
  }

  CloseClients();
  ASSERT_EQ(STATUS_SUCCESS, device_->QueryStop());
  EXPECT_EQ(STATUS_DEVICE_BUSY, ksclient::KsFilterClient::Open(device_->Top(), u"GLOBAL", &filter_));
  ASSERT_EQ(STATUS_SUCCESS, device_->CancelStop());
  ASSERT_EQ(STATUS_SUCCESS, ksclient::KsFilterClient::Open(device_->Top(), u"GLOBAL", &filter_));
  filter_.reset();
  ASSERT_EQ(STATUS_SUCCESS, device_->QueryStop());
  ASSERT_EQ(STATUS_SUCCESS, device_->Stop());
  ASSERT_EQ(STATUS_SUCCESS, Start());
  ASSERT_EQ(STATUS_SUCCESS, ksclient::KsFilterClient::Open(device_->Top(), u"GLOBAL", &filter_));
  EXPECT_EQ(STATUS_SUCCESS, VendorUnitGet(*filter_));
}

INSTANTIATE_TEST_SUITE_P(Clients, StopWithClients,
                         ::testing::Values(StopCase{"filterOpen", false}, StopCase{"streaming", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Property requests on another kernel thread while the PnP manager keeps trying to stop the
// device: every query is refused and every request answered.
TEST_F(StreamingDevice, PropertyRequestsRaceStopAttempts) {
  constexpr int kRequests = 200;
  Plug(Profile::kIsoch);
  ASSERT_EQ(STATUS_SUCCESS, Start());
  ASSERT_EQ(STATUS_SUCCESS, ksclient::KsFilterClient::Open(device_->Top(), u"GLOBAL", &filter_));
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  int stops = 0;
  {
    kernel::KernelThread client("property client", [&] {
      for (int i = 0; i < kRequests; ++i)
        if (!NT_SUCCESS(VendorUnitGet(*filter_))) ++failures;
      done = true;
    });
    for (int attempt = 0; attempt < kRequests && !done; ++attempt) {
      if (NT_SUCCESS(device_->QueryStop())) {
        ++stops;
        device_->Stop();
        Start();
      } else {
        device_->CancelStop();
      }
      Wait(kMs);
    }
  }
  EXPECT_EQ(0, stops);
  EXPECT_EQ(0, failures.load());
}

}  // namespace
}  // namespace kvz::drivertest

// One table walks the configuration space: the camera's bus speed, transport, endpoint interval,
// frame rate and transfer size, the client's format, the order its pins start, the Windows
// version, the power event met while streaming, where the still comes from and a second filter
// setting a control beside the first's walk. CI runs a covering subset (every pair of values
// at least once); KVZ_CONFIGURATION_ALL=1 runs the whole product. Every row is held to the
// fixture's rules alone.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <set>
#include <tuple>

#include "camera_controls.h"
#include "e2e_bench.h"
#include "kvz/kernel_thread.h"
#include "kvz/pnp_manager.h"
#include "kvz/system_testing.h"
#include "simcam/camera_profile.h"

namespace kvz::e2e {
namespace {

using kernel::kSecond;

// The values of each dimension, by index.
enum Dim { kSpeed, kTransport, kInterval, kRate, kLongTransfers, kFormat, kOrder, kWindows, kPower, kStill, kSecond_, kDims };
const std::vector<std::vector<const char*>> kValues = {
    {"full", "high", "super"},
    {"isoch", "bulk"},
    {"interval1", "interval2", "interval3", "interval4"},
    {"fastest", "15fps", "slowest"},
    {"short", "long"},
    {"yuy2", "mjpg", "rgb24"},
    {"captureFirst", "stillFirst", "stillAlone"},
    {"xp", "win7", "win81", "b10586", "b10587"},
    {"awake", "asleep", "waking", "d3"},
    {"property", "button"},
    {"oneFilter", "secondFilter"},
};

using Row = std::array<int, kDims>;

std::string RowName(const Row& r) {
  std::string name;
  for (int d = 0; d < kDims; ++d) name += (d ? "_" : "") + std::string(kValues[d][r[d]]);
  return name;
}

// Greedy pairwise cover: each row takes, dimension by dimension, the value that covers most pairs
// not yet covered with the values already chosen; the first dimensions' pair not yet covered seeds it.
std::vector<Row> Covering() {
  std::set<std::tuple<int, int, int, int>> open;
  for (int a = 0; a < kDims; ++a)
    for (int b = a + 1; b < kDims; ++b)
      for (int i = 0; i < static_cast<int>(kValues[a].size()); ++i)
        for (int j = 0; j < static_cast<int>(kValues[b].size()); ++j) open.insert({a, i, b, j});
  std::vector<Row> rows;
  while (!open.empty()) {
    const auto [a0, i0, b0, j0] = *open.begin();
    Row r;
    r.fill(-1);
    r[a0] = i0;
    r[b0] = j0;
    for (int d = 0; d < kDims; ++d) {
      if (r[d] >= 0) continue;
      int best = 0, bestGain = -1;
      for (int v = 0; v < static_cast<int>(kValues[d].size()); ++v) {
        int gain = 0;
        for (int e = 0; e < kDims; ++e)
          if (r[e] >= 0) gain += open.count(e < d ? std::make_tuple(e, r[e], d, v) : std::make_tuple(d, v, e, r[e]));
        if (gain > bestGain) best = v, bestGain = gain;
      }
      r[d] = best;
    }
    for (int a = 0; a < kDims; ++a)
      for (int b = a + 1; b < kDims; ++b) open.erase({a, r[a], b, r[b]});
    rows.push_back(r);
  }
  return rows;
}

std::vector<Row> Whole() {
  std::vector<Row> rows(1, Row{});
  for (int d = 0; d < kDims; ++d) {
    std::vector<Row> next;
    for (const Row& r : rows)
      for (int v = 0; v < static_cast<int>(kValues[d].size()); ++v) {
        Row n = r;
        n[d] = v;
        next.push_back(n);
      }
    rows = std::move(next);
  }
  return rows;
}

std::vector<Row> Rows() {
  const char* all = std::getenv("KVZ_CONFIGURATION_ALL");
  return all && std::string(all) == "1" ? Whole() : Covering();
}

simcam::CameraProfile Profile(const Row& r) {
  const simcam::VendorGuids guids = capture::DriverUnitGuids();
  const bool bulk = r[kTransport] == 1;
  simcam::CameraDescription d = bulk ? simcam::BulkDescription(guids) : simcam::HighSpeedIsochDescription(guids);
  if (r[kSpeed] == 0) {
    d.bcdUSB = 0x0110;
    d.speed = usb::Speed::Full;
    d.isochAlts = {{128, 0, 0, 0}, {512, 0, 0, 0}, {1023, 0, 0, 0}};
    d.bulkMaxPacket = 64;
  } else if (r[kSpeed] == 2) {
    const simcam::CameraDescription super = simcam::SuperSpeedIsochDescription(guids);
    d.bcdUSB = super.bcdUSB;
    d.speed = super.speed;
    d.isochAlts = bulk ? d.isochAlts : super.isochAlts;
    d.bulkMaxPacket = 1024;
  }
  d.isochInterval = static_cast<uint8_t>(r[kInterval] + 1);
  // Without the vendor unit's selector 1 the driver keeps its short isochronous transfers.
  if (r[kLongTransfers] == 0) {
    auto& selectors = d.extensionUnits[0].selectors;
    selectors.erase(std::remove(selectors.begin(), selectors.end(), 1), selectors.end());
  }
  return simcam::ProfileFromDescription(d, &guids);
}

kernel::SystemVersion Windows(int w) {
  switch (w) {
    case 0: return kernel::SystemVersion::WindowsXp();
    case 1: return kernel::SystemVersion::Windows7();
    case 2: return kernel::SystemVersion::Windows81();
    case 3: return kernel::SystemVersion::Windows10(10586);
    default: return kernel::SystemVersion::Windows10(10587);
  }
}

class ConfigurationTest : public E2eBench, public ::testing::WithParamInterface<Row> {};

TEST_P(ConfigurationTest, EveryRowKeepsTheFixturesRules) {
  const Row& r = GetParam();
  kernel::SetSystemVersion(Windows(r[kWindows]));
  ASSERT_TRUE(Boot(Profile(r)));

  const uint32_t subtype = r[kFormat] == 0 ? kYuy2 : r[kFormat] == 1 ? kMjpg : kRgb24;
  const int width = subtype == kMjpg || r[kSpeed] == 2 ? 640 : r[kSpeed] == 1 ? 320 : 160;
  const int stillPin = kStillPin;
  const uint32_t stillSubtype = Range(stillPin, subtype, 640, 480).raw.empty() ? kYuy2 : subtype;
  KsPinClient *capture = nullptr, *still = nullptr;
  VideoFormat cf, sf;
  auto startCapture = [&] {
    const capture::VideoRange range = Range(kCapturePin, subtype, width, width * 3 / 4);
    // The listed intervals, fastest first: the fastest, 15 fps where listed, the slowest.
    std::vector<int64_t> listed = capture::ListedIntervals(Filter(), kCapturePin, range);
    ASSERT_FALSE(listed.empty());
    std::sort(listed.begin(), listed.end());
    const auto fifteen = std::find(listed.begin(), listed.end(), 666666);
    const int64_t interval = r[kRate] == 0 ? listed.front()
                             : r[kRate] == 2 || fifteen == listed.end() ? listed.back()
                                                                         : *fifteen;
    ASSERT_EQ(STATUS_SUCCESS, CreatePin(kCapturePin, subtype, width, width * 3 / 4, &capture, &cf, interval));
    ASSERT_EQ(STATUS_SUCCESS, capture::RunPin(*capture));
    ASSERT_EQ(4u, Read(*capture, 4, cf.sizeImage).size());
  };
  auto startStill = [&] {
    ASSERT_EQ(STATUS_SUCCESS, CreatePin(stillPin, stillSubtype, 640, 480, &still, &sf));
    ASSERT_EQ(STATUS_SUCCESS, capture::RunPin(*still));
  };
  if (r[kOrder] == 0) {
    ASSERT_NO_FATAL_FAILURE(startCapture());
  }
  ASSERT_NO_FATAL_FAILURE(startStill());
  if (r[kOrder] == 1) {
    ASSERT_NO_FATAL_FAILURE(startCapture());
  }

  // A second client sets a control while the first walks its capture pin back to RUN.
  const capture::ControlName* brightness = capture::FindControl("brightness");
  ASSERT_NE(nullptr, brightness);
  int32_t wanted = 0;
  if (r[kSecond_] == 1 && capture) {
    std::unique_ptr<KsFilterClient> other;
    ASSERT_EQ(STATUS_SUCCESS, Rig().OpenFilter(&other));
    capture::ControlInfo info;
    ASSERT_EQ(STATUS_SUCCESS, capture::QueryControl(*other, *brightness, &info));
    wanted = info.value != info.maximum ? info.maximum : info.minimum;
    {
      kernel::KernelThread setter("second filter", [&] { capture::SetControl(*other, *brightness, wanted); });
      ASSERT_EQ(STATUS_SUCCESS, capture->SetState(KSSTATE_PAUSE));
      ASSERT_EQ(STATUS_SUCCESS, capture->SetState(KSSTATE_RUN));
      setter.Join();
    }
    other->Close();
  }

  // The still is asked for at the power event's moment (or while streaming when awake).
  auto trigger = [&] {
    if (r[kStill] == 0) return capture::TriggerStill(Filter(), static_cast<ULONG>(stillPin));
    Camera().PressButton();
    Camera().ReleaseButton();
    return STATUS_SUCCESS;
  };
  auto read = QueueRead(*still, sf.sizeImage);
  const uint32_t triggers = Camera().Snapshot().stillTriggers;
  if (r[kPower] == 0) {
    trigger();
  } else {
    kernel::NotifySystemStateLock(false);
    if (r[kPower] == 1) trigger();
    ASSERT_EQ(STATUS_SUCCESS, Device().SetSystemPower(PowerSystemSleeping3));
    ASSERT_EQ(STATUS_SUCCESS, Device().SetDevicePower(PowerDeviceD3));
    if (r[kPower] == 3) trigger();
    kernel::AdvanceClock(2 * kSecond);
    ASSERT_EQ(STATUS_SUCCESS, Device().SetSystemPower(PowerSystemWorking));
    ASSERT_EQ(STATUS_SUCCESS, Device().SetDevicePower(PowerDeviceD0));
    Resumed();
    if (r[kPower] == 2) trigger();
    kernel::NotifySystemStateLock(true);
    if (capture && Windows(r[kWindows]).build < 10587) {
      ASSERT_EQ(STATUS_SUCCESS, capture->SetState(KSSTATE_PAUSE));
      ASSERT_EQ(STATUS_SUCCESS, capture->SetState(KSSTATE_RUN));
    }
  }
  if (capture) {
    ASSERT_EQ(4u, Read(*capture, 4, cf.sizeImage).size());
  }
  // A trigger the camera answered brings its still; the fixture counts them at the end.
  const NTSTATUS stillRead = Collect(*still, *read, 5 * kSecond);
  if (Camera().Snapshot().stillTriggers > triggers) {
    EXPECT_EQ(STATUS_SUCCESS, stillRead) << "no still";
  }
  read.reset();
  if (r[kSecond_] == 1 && capture) {
    const std::vector<uint8_t> held = Camera().ControlCurrent(2, 0x02);
    ASSERT_EQ(2u, held.size());
    EXPECT_EQ(wanted, static_cast<int16_t>(held[0] | held[1] << 8)) << "the second filter's brightness";
  }
  capture::StopPin(*still);
  if (capture) capture::StopPin(*capture);
}

INSTANTIATE_TEST_SUITE_P(Space, ConfigurationTest, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return RowName(info.param); });

}  // namespace
}  // namespace kvz::e2e

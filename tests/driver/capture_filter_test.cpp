// The capture filter through the client: pin factories and topology per camera, data ranges and
// intersection, the formats a pin accepts, the busy mark of filter instances and the video
// control set.
#include <gtest/gtest.h>

#include <cstring>

#include "driver/pins/camera_pin_base.h"
#include "kvz/kernel_testing.h"
#include "pin_bench.h"
#include "simcam/sim_camera.h"

namespace kvz::drivertest {
namespace {

using ksclient::Bytes;

constexpr ULONG kYuy2 = 0x32595559;

class CaptureFilterTest : public PinBench {};

struct TopologyCase {
  const char* name;
  simcam::CameraDescription (*camera)();
  ULONG pins;
  bool still;
};

class FilterTopologyTest : public PinBench, public ::testing::WithParamInterface<TopologyCase> {};

TEST_P(FilterTopologyTest, ConnectionsNameThePinFactoriesThatExist) {
  Start(GetParam().camera());
  ULONG count = 0;
  ASSERT_EQ(STATUS_SUCCESS, filter_->PinCount(&count));
  EXPECT_EQ(GetParam().pins, count);
  std::vector<GUID> nodes;
  std::vector<KSTOPOLOGY_CONNECTION> connections;
  ASSERT_EQ(STATUS_SUCCESS, filter_->Nodes(&nodes));
  ASSERT_EQ(STATUS_SUCCESS, filter_->Connections(&connections));
  ASSERT_FALSE(nodes.empty());

  // Every filter pin a connection names exists and has the role its direction says.
  int into = 0, outOf = 0;
  bool stillReached = false, captureReached = false;
  for (const KSTOPOLOGY_CONNECTION& c : connections) {
    if (c.FromNode == KSFILTER_NODE) {
      ++into;
      ASSERT_LT(c.FromNodePin, count);
      KSPIN_COMMUNICATION communication{};
      ASSERT_EQ(STATUS_SUCCESS, filter_->PinCommunication(c.FromNodePin, &communication));
      EXPECT_EQ(KSPIN_COMMUNICATION_BRIDGE, communication);
      EXPECT_EQ(0u, c.ToNode);
    }
    if (c.ToNode == KSFILTER_NODE) {
      ++outOf;
      ASSERT_LT(c.ToNodePin, count);
      EXPECT_EQ(nodes.size() - 1, c.FromNode);
      GUID category{};
      ASSERT_EQ(STATUS_SUCCESS, filter_->PinCategory(c.ToNodePin, &category));
      KSPIN_DATAFLOW flow{};
      ASSERT_EQ(STATUS_SUCCESS, filter_->PinDataFlow(c.ToNodePin, &flow));
      EXPECT_EQ(KSPIN_DATAFLOW_OUT, flow);
      captureReached |= IsEqualGUID(category, PINNAME_VIDEO_CAPTURE);
      stillReached |= IsEqualGUID(category, PINNAME_VIDEO_STILL);
    }
  }
  EXPECT_EQ(1, into);
  EXPECT_EQ(GetParam().still ? 2 : 1, outOf);
  EXPECT_TRUE(captureReached);
  EXPECT_EQ(GetParam().still, stillReached);
  EXPECT_EQ(nodes.size() - 1 + 1 + (GetParam().still ? 2 : 1), connections.size());
}

INSTANTIATE_TEST_SUITE_P(Cameras, FilterTopologyTest,
                         ::testing::Values(TopologyCase{"Isoch", [] { return simcam::HighSpeedIsochDescription(DriverGuids()); }, 3, true},
                                           TopologyCase{"Minimal", simcam::MinimalDescription, 2, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CaptureFilterTest, FilterCategoriesAndPinInstances) {
  Start();
  std::vector<GUID> categories;
  ASSERT_EQ(STATUS_SUCCESS, filter_->Categories(&categories));
  ASSERT_EQ(4u, categories.size());
  EXPECT_TRUE(IsEqualGUID(KSCATEGORY_VIDEO_CAMERA, categories[3]));
  const LONG capture = PinOf(PINNAME_VIDEO_CAPTURE);
  ASSERT_GE(capture, 0);
  KSPIN_CINSTANCES instances{};
  ASSERT_EQ(STATUS_SUCCESS, filter_->PinInstances(static_cast<ULONG>(capture), &instances));
  EXPECT_EQ(1u, instances.PossibleCount);
}

TEST_F(CaptureFilterTest, IntersectionSizeQueryAndAnswer) {
  Start();
  const ULONG pin = static_cast<ULONG>(PinOf(PINNAME_VIDEO_CAPTURE));
  for (bool two : {false, true}) {
    Bytes range = Range(pin, kYuy2, 640, 480, two);
    ASSERT_FALSE(range.empty());
    KSP_PIN p{};
    p.Property.Set = KSPROPSETID_Pin;
    p.Property.Id = KSPROPERTY_PIN_DATAINTERSECTION;
    p.Property.Flags = KSPROPERTY_TYPE_GET;
    p.PinId = pin;
    Bytes request(sizeof(p) + sizeof(KSMULTIPLE_ITEM) + range.size());
    KSMULTIPLE_ITEM item{static_cast<ULONG>(sizeof(KSMULTIPLE_ITEM) + range.size()), 1};
    memcpy(request.data(), &p, sizeof(p));
    memcpy(request.data() + sizeof(p), &item, sizeof(item));
    memcpy(request.data() + sizeof(p) + sizeof(item), range.data(), range.size());
    ULONG_PTR returned = 0;
    EXPECT_EQ(STATUS_BUFFER_OVERFLOW,
              filter_->Property(request.data(), static_cast<ULONG>(request.size()), nullptr, 0, &returned));
    // 64-byte header, the video info before the bitmap header (48 or 72 bytes), 40 bytes of it.
    EXPECT_EQ(two ? 176u : 152u, returned);
    // One byte too few (asked of the handler itself: the class driver buffers what a client
    // sees): refused, and not a byte written.
    Bytes answer(returned, 0xA5);
    ULONG needed = 0;
    auto* own = reinterpret_cast<PKSDATARANGE>(range.data());
    EXPECT_EQ(STATUS_BUFFER_TOO_SMALL, PinIntersectHandler(nullptr, nullptr, &p, own, own,
                                                           static_cast<ULONG>(returned - 1), answer.data(), &needed));
    EXPECT_EQ(Bytes(returned, 0xA5), answer);
  }

  // 24-bit RGB at 640 x 480 from the YUY2 camera frame; an interval between two listed ones
  // rounds up to the longer.
  Bytes format = Format(pin, 0, 640, 480, 400000);
  ASSERT_EQ(152u, format.size());
  auto* answer = reinterpret_cast<KS_DATAFORMAT_VIDEOINFOHEADER*>(format.data());
  EXPECT_EQ(640u * 480 * 3, answer->DataFormat.SampleSize);
  EXPECT_EQ(640u * 480 * 3, answer->VideoInfoHeader.bmiHeader.biSizeImage);
  EXPECT_EQ(666666, answer->VideoInfoHeader.AvgTimePerFrame);
}

TEST_F(CaptureFilterTest, IntersectionRefusesOddHeadersAndLeavesTheDeviceSize) {
  Start();
  const ULONG pin = static_cast<ULONG>(PinOf(PINNAME_VIDEO_CAPTURE));
  LONG width = 0, height = 0;
  CameraDeviceControls* controls = LastPinControls();
  ASSERT_NE(nullptr, controls);
  controls->GetFrameSize(&width, &height);
  ASSERT_FALSE(Format(pin, kYuy2, 1280, 720).empty());
  LONG afterWidth = 0, afterHeight = 0;
  controls->GetFrameSize(&afterWidth, &afterHeight);
  EXPECT_EQ(width, afterWidth);
  EXPECT_EQ(height, afterHeight);

  Bytes range = Range(pin, kYuy2, 640, 480);
  reinterpret_cast<KS_DATARANGE_VIDEO*>(range.data())->VideoInfoHeader.bmiHeader.biSize = 44;
  Bytes format;
  EXPECT_EQ(STATUS_INVALID_PARAMETER, filter_->Intersect(pin, {range}, &format));
  range = Range(pin, kYuy2, 640, 480);
  reinterpret_cast<KS_DATARANGE_VIDEO*>(range.data())->VideoInfoHeader.bmiHeader.biBitCount = 24;
  EXPECT_EQ(STATUS_NO_MATCH, filter_->Intersect(pin, {range}, &format));
}

TEST_F(CaptureFilterTest, StillIntersectionUsesTheStillTable) {
  Start();
  const ULONG still = static_cast<ULONG>(PinOf(PINNAME_VIDEO_STILL));
  Bytes format = Format(still, kYuy2, 640, 480, 333333);
  ASSERT_FALSE(format.empty());
  // Stills have one interval of one second.
  EXPECT_EQ(10000000, reinterpret_cast<KS_DATAFORMAT_VIDEOINFOHEADER*>(format.data())->VideoInfoHeader.AvgTimePerFrame);
}

struct BadFormat {
  const char* name;
  void (*spoil)(Bytes*);
  NTSTATUS expected;
};

class PinFormatTest : public PinBench, public ::testing::WithParamInterface<BadFormat> {};

TEST_P(PinFormatTest, CreationRefusesTheFormat) {
  Start();
  const ULONG pin = static_cast<ULONG>(PinOf(PINNAME_VIDEO_CAPTURE));
  const bool two = std::string(GetParam().name).find("Info2") != std::string::npos;
  Bytes format = Format(pin, kYuy2, 640, 480, 333333, two);
  ASSERT_FALSE(format.empty());
  GetParam().spoil(&format);
  std::unique_ptr<ksclient::KsPinClient> client;
  EXPECT_EQ(GetParam().expected, Open(pin, format, &client));
}

INSTANTIATE_TEST_SUITE_P(
    Formats, PinFormatTest,
    ::testing::Values(
        BadFormat{"BitmapHeaderShort", [](Bytes* f) { BitmapOf(*f)->biSize = 39; }, STATUS_INVALID_PARAMETER},
        BadFormat{"BitmapHeaderPastFormat", [](Bytes* f) { BitmapOf(*f)->biSize = 41; }, STATUS_INVALID_PARAMETER},
        BadFormat{"ImageSizeShort", [](Bytes* f) { BitmapOf(*f)->biSizeImage = 640 * 480 * 2 - 1; },
                  STATUS_INVALID_PARAMETER},
        BadFormat{"BitCountOfAnotherRange", [](Bytes* f) { BitmapOf(*f)->biBitCount = 24; }, STATUS_NO_MATCH},
        BadFormat{"SizeOfNoRange", [](Bytes* f) { BitmapOf(*f)->biWidth = 800; }, STATUS_NO_MATCH},
        BadFormat{"Info2BitmapHeaderLong", [](Bytes* f) { BitmapOf(*f)->biSize = 41; }, STATUS_INVALID_PARAMETER},
        BadFormat{"Info2OneByteMore",
                  [](Bytes* f) {
                    f->push_back(0);
                    reinterpret_cast<KSDATAFORMAT*>(f->data())->FormatSize = static_cast<ULONG>(f->size());
                  },
                  STATUS_NO_MATCH}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CaptureFilterTest, FailedFilterCreatesLeaveTheDeviceIdle) {
  Start();
  filter_.reset();
  ASSERT_EQ(0, Pins().busy.load());
  // Fail each allocation of a filter open in turn until one open gets through.
  bool opened = false;
  for (uint64_t n = 1; n < 40 && !opened; ++n) {
    kernel::FailNthAllocation(n);
    std::unique_ptr<ksclient::KsFilterClient> filter;
    const NTSTATUS status = ksclient::KsFilterClient::Open(device_->Top(), u"GLOBAL", &filter);
    kernel::FailNthAllocation(0);
    opened = status == STATUS_SUCCESS && filter;
    filter.reset();
    EXPECT_EQ(0, Pins().busy.load()) << "allocation " << n;
  }
  EXPECT_TRUE(opened);
}

TEST_F(CaptureFilterTest, VideoControlAnswers) {
  Start();
  const ULONG capture = static_cast<ULONG>(PinOf(PINNAME_VIDEO_CAPTURE));
  const ULONG still = static_cast<ULONG>(PinOf(PINNAME_VIDEO_STILL));
  // Capabilities: the still pin triggers; the capture pin's answer is the driver's, not the
  // client's bytes, and no byte of the answer is left as the buffer held it.
  for (ULONG index : {capture, still}) {
    KSPROPERTY_VIDEOCONTROL_CAPS_S caps{};
    caps.Property = {{{PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_CAPS, KSPROPERTY_TYPE_GET}}};
    caps.StreamIndex = index;
    caps.VideoControlCaps = 0x5A5A;
    KSPROPERTY_VIDEOCONTROL_CAPS_S answer;
    memset(&answer, 0xCC, sizeof(answer));
    ASSERT_EQ(STATUS_SUCCESS, filter_->Property(&caps, sizeof(caps), &answer, sizeof(answer)));
    EXPECT_EQ(index == still ? 12u : 0u, answer.VideoControlCaps);
    EXPECT_EQ(0, memcmp(&caps.Property, &answer.Property, sizeof(caps.Property)));
  }

  // The frame-rate list of the first capture range: the camera's intervals, shortest first.
  KSPROPERTY_VIDEOCONTROL_FRAME_RATES_S rates{};
  rates.Property = {{{PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_FRAME_RATES, KSPROPERTY_TYPE_GET}}};
  rates.StreamIndex = capture;
  rates.RangeIndex = 0;
  Bytes list;
  ASSERT_EQ(STATUS_SUCCESS, filter_->GetVariable(&rates, sizeof(rates), &list));
  ASSERT_EQ(8u + 4 * 8, list.size());
  LONGLONG intervals[4];
  memcpy(intervals, list.data() + 8, sizeof(intervals));
  EXPECT_EQ(333333, intervals[0]);
  EXPECT_EQ(2000000, intervals[3]);
  uint8_t shortList[16] = {};
  EXPECT_EQ(STATUS_BUFFER_TOO_SMALL, filter_->Property(&rates, sizeof(rates), shortList, sizeof(shortList)));

  KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE_S actual{};
  actual.Property = {{{PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE, KSPROPERTY_TYPE_GET}}};
  actual.StreamIndex = still;
  KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE_S answer = actual;
  EXPECT_EQ(STATUS_NOT_SUPPORTED, filter_->Property(&actual, sizeof(actual), &answer, sizeof(answer)));
  actual.StreamIndex = capture;
  answer = actual;
  ASSERT_EQ(STATUS_SUCCESS, filter_->Property(&actual, sizeof(actual), &answer, sizeof(answer)));
  EXPECT_EQ(333333, answer.CurrentMaxAvailableFrameRate);
  EXPECT_EQ(10000000, answer.CurrentActualFrameRate);

  // Mode: a trigger bit sends the still trigger (the still pin runs), anything else sends nothing.
  auto stillPin = Running(0x32595559, 640, 480, true);
  ASSERT_TRUE(stillPin);
  for (LONG mode : {0, 1, 4}) {
    ClearRequests();
    KSPROPERTY_VIDEOCONTROL_MODE_S set{};
    set.Property = {{{PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_MODE, KSPROPERTY_TYPE_SET}}};
    set.StreamIndex = still;
    set.Mode = mode;
    ASSERT_EQ(STATUS_SUCCESS, filter_->Property(&set, sizeof(set), &set, sizeof(set)));
    const std::vector<ClassRequest> triggers = Sets(0x0500, 0x0001);
    ASSERT_EQ(mode == 4 ? 1u : 0u, triggers.size()) << mode;
    if (!triggers.empty()) {
      EXPECT_EQ(std::vector<uint8_t>{1}, triggers[0].data);
    }
  }
}

}  // namespace
}  // namespace kvz::drivertest

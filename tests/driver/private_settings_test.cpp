// The private settings set through the client: what is stored, clamped, masked and persisted,
// the two texts, and outdoor mode's power-line request.
#include <cstring>
#include <vector>

#include "control_bench.h"
#include "driver/controls/private_property.h"
#include "uvc.h"

namespace kvz::drivertest {
namespace {

using PrivateData = PrivatePropertyData;
// The block's bytes past the range, which no item answers.
constexpr size_t kTailOffset = offsetof(PrivateData, range) + sizeof(PrivatePropertyRange);
constexpr size_t kTailBytes = sizeof(PrivateData) - kTailOffset;

class PrivateSettings : public ControlBench {
 protected:
  NTSTATUS Get(ULONG id, PrivateData* data, const PrivateData* sent = nullptr) {
    return Request(id, KSPROPERTY_TYPE_GET, data, sent);
  }
  NTSTATUS Set(ULONG id, PrivateData* data) { return Request(id, KSPROPERTY_TYPE_SET, data); }
  NTSTATUS SetValue(ULONG id, LONG value) {
    PrivateData data{};
    data.value = value;
    return Set(id, &data);
  }

 private:
  NTSTATUS Request(ULONG id, ULONG flags, PrivateData* data, const PrivateData* sent = nullptr) {
    PrivateData request = sent ? *sent : PrivateData{};
    request.property.Set = PROPSETID_KVZ_PRIVATE;
    request.property.Id = id;
    request.property.Flags = flags;
    data->property = request.property;
    return filter_->Property(&request, sizeof(request), data, sizeof(*data));
  }
};

TEST_F(PrivateSettings, StoredValuesAreClampedMaskedAndPersisted) {
  Start();
  struct Case {
    ULONG id;
    LONG value;
    LONG stored;
    const char16_t* name;  // the registry value written at once
  };
  // Zoom and pan past their ranges are refused: the stored value stays the row's before.
  const Case cases[] = {{7, 6, 2, u"Rotation"},      {17, 300, 255, u"Wb_G"},      {16, -5, 0, u"Wb_R"},
                        {18, 256, 255, u"Wb_B"},      {18, 255, 255, u"Wb_B"},      {16, -1, 0, u"Wb_R"},
                        {4, 40, 40, u"ZoomScale"},    {4, 99, 40, u"ZoomScale"},    {5, -16, -16, u"PanUpDownSize"},
                        {5, -40, -16, u"PanUpDownSize"}, {6, 16, 16, u"PanLeftRightSize"},
                        {6, 17, 16, u"PanLeftRightSize"}, {20, 2, 2, u"ImageQuality"},
                        {22, 1, 1, u"4KPanel"},       {0, 1, 1, u"HFlip"},          {1, 1, 1, u"VFlip"}};
  for (const Case& c : cases) {
    const bool refused = (c.id >= 4 && c.id <= 6) && c.value != c.stored;
    ASSERT_EQ(refused ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS, SetValue(c.id, c.value)) << c.id;
    EXPECT_EQ(static_cast<uint32_t>(c.stored), Stored(c.name)) << c.id;
    if (c.id == 22) continue;  // panel mode is write-only
    PrivateData data{};
    ASSERT_EQ(STATUS_SUCCESS, Get(c.id, &data)) << c.id;
    EXPECT_EQ(c.stored, data.value) << c.id;
  }
}

TEST_F(PrivateSettings, GetsDescribeRangesAndTexts) {
  Start();
  PrivateData data{};
  ASSERT_EQ(STATUS_SUCCESS, Get(16, &data));
  EXPECT_EQ(128, data.value);
  EXPECT_EQ(255, data.range.maximum);
  EXPECT_EQ(256, data.range.step);
  EXPECT_EQ(3, data.range.capabilities);
  // Digital zoom in tenths: 1.0x to 4.0x in steps of 0.1x.
  ASSERT_EQ(STATUS_SUCCESS, Get(4, &data));
  EXPECT_EQ(40, data.range.maximum);
  EXPECT_EQ(10, data.range.minimum);
  EXPECT_EQ(1, data.range.step);
  EXPECT_EQ(10, data.range.defaultValue);

  ASSERT_EQ(STATUS_SUCCESS, Get(15, &data));
  EXPECT_STREQ("Fenr5517k.ini", data.text);
  ASSERT_EQ(STATUS_SUCCESS, Get(14, &data));
  EXPECT_STREQ("\\Registry\\MACHINE\\SOFTWARE\\TQ5517K\\CONTROLSAVE", data.text);

  ASSERT_EQ(STATUS_SUCCESS, Get(22, &data));
  EXPECT_EQ(STATUS_NOT_SUPPORTED, Get(2, &data));

  // The 104 bytes answered are the caller's request where an item answers no field, never pool.
  PrivateData sent{};
  sent.range.maximum = 77;
  memset(reinterpret_cast<uint8_t*>(&sent) + kTailOffset, 0x3C, kTailBytes);
  ASSERT_EQ(STATUS_SUCCESS, Get(13, &data, &sent));
  EXPECT_EQ(0, data.value);
  EXPECT_EQ(77, data.range.maximum);
  const uint8_t* tail = reinterpret_cast<const uint8_t*>(&data) + kTailOffset;
  EXPECT_EQ(std::vector<uint8_t>(kTailBytes, 0x3C), std::vector<uint8_t>(tail, tail + kTailBytes));
  EXPECT_EQ(STATUS_NOT_SUPPORTED, SetValue(8, 1));
}

TEST_F(PrivateSettings, OutdoorModeSetsThePowerLineControl) {
  Store(u"Powerline_Frequency", 0);
  Store(u"FlickerDetectValue", 2);
  Start();
  const uint16_t powerLine = PU_POWER_LINE_FREQUENCY_CONTROL << 8;
  ClearRequests();
  ASSERT_EQ(STATUS_SUCCESS, SetValue(13, 1));
  ASSERT_EQ(STATUS_SUCCESS, SetValue(13, 0));
  const auto sent = Sets(powerLine, 0x0200);
  ASSERT_EQ(2u, sent.size());
  EXPECT_EQ(1u, sent[0].data.size()) << "the power-line control is one byte";
  EXPECT_EQ(0, sent[0].data.at(0));
  EXPECT_EQ(2, sent[1].data.at(0));
  EXPECT_EQ(2, Probe().redetectRequests);
  EXPECT_EQ(0u, Stored(u"OutDoor"));
}

}  // namespace
}  // namespace kvz::drivertest

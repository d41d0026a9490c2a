// The isochronous stream reader against the simulated camera: frames reassembled exactly,
// damaged frames discarded and counted, stills, retries, pause, stop and removal.
#include <gtest/gtest.h>

#include "kvz/kernel_testing.h"
#include "kvz/system_testing.h"
#include "simcam/test_pattern.h"
#include "support/stream_bench.h"
#include "support/stream_counters.h"
#include "usb/usb_limits.h"
#include "support/transfer_loopback.h"

namespace kvz {

template <>
struct TestSeam<IsochStreamReader> {
  static ULONG Stride(const IsochStreamReader& reader) { return reader.stride_; }
  static ULONG SlotBufferSize(const IsochStreamReader& reader) { return reader.slotBufferSize_; }
};

}  // namespace kvz

namespace kvz::usbtest {
namespace {

using kvz::kernel::kMillisecond;
using kvz::kernel::kSecond;
using kvz::kernel::Now;

constexpr uint8_t kYuy2 = 1;
constexpr uint8_t kMjpeg = 2;
constexpr uint8_t kYuy2Small = 3;  // 160 x 120
constexpr uint8_t kStillMedium = 2;  // 320 x 240 still of the YUY2 format
constexpr uint32_t k30Fps = 333333;
constexpr ULONG kSmallFrame = 160 * 120 * 2;
constexpr uint8_t kLargestAlternate = 5;

std::vector<uint32_t> FrameNumbers(const std::vector<Frame>& frames) {
  std::vector<uint32_t> numbers;
  for (const Frame& f : frames) numbers.push_back(simcam::FrameNumberOfYuy2(f.data(), f.size()));
  return numbers;
}

// ---- Payload rules, payload by payload --------------------------------------------------------

// One payload as the bus hands it over: its header's bmHeaderInfo (kNoHeader: a zero-length
// packet), bytes of data after the header, all of value tag, and the packet's status.
constexpr UCHAR kNoHeader = 0;
constexpr UCHAR kFid0 = 0x8C;  // EOH, SCR, PTS
constexpr UCHAR kFid1 = 0x8D;
constexpr UCHAR kEof = 0x02;
constexpr UCHAR kErr = 0x40;
constexpr UCHAR kSti = 0x20;

struct Payload {
  UCHAR info;
  UCHAR tag;
  USHORT bytes;
  USBD_STATUS status = USBD_STATUS_SUCCESS;
  UCHAR header = 12;      // bHeaderLength
  UCHAR headerBytes = 0;  // the header's bytes in the packet (0: bHeaderLength, at least 2)
};

// kRestart: the reader stopped and started again with the camera streaming on; kRestartAfresh:
// the device selected an alternate setting in between, so the camera begins a new stream;
// kSelect: an alternate setting selected while the reader stays paused (the wake).
enum class Before { kNothing, kPause, kResume, kRestart, kRestartAfresh, kSelect };

// One isochronous transfer of up to eight packets (the rest empty); on the bulk transport each
// payload is a transfer of its own, a failed status failing it. Frames are taken after each
// transfer, the newest of those it ended.
struct Transfer {
  std::vector<Payload> payloads;
  ULONG missedFrames = 0;  // isochronous: the bus skipped this many 1 ms frames before it
  Before before = Before::kNothing;
  UCHAR selectedInterval = 0;  // kSelect: the selected setting's bInterval (0: the pipe's as it is)
  ULONG packets = 0;  // isochronous: the packets the reader asked for (0: not looked at)
};

struct DeliveredFrame {
  UCHAR tag;
  ULONG size;
  bool still = false;  // reached the still pin
  bool operator==(const DeliveredFrame& o) const { return tag == o.tag && size == o.size && still == o.still; }
};

USBD_INTERFACE_INFORMATION LoopbackInterface(ULONG maximumPacketSize) {
  USBD_INTERFACE_INFORMATION info{};
  info.Length = sizeof(info);
  info.NumberOfPipes = 1;
  info.Pipes[0].MaximumPacketSize = static_cast<USHORT>(maximumPacketSize);
  info.Pipes[0].PipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(static_cast<uintptr_t>(0x1000));
  return info;
}

class IsochReaderTest : public StreamBench {
 protected:
  void SetUp() override {
    // The loopback lives as long as the process: its own blocks are no leak of any test.
    TransferLoopback::Instance();
    kvz::kernel::CheckUnload();
    StreamBench::SetUp();
    BootStreaming(simcam::HighSpeedIsochCamera(DriverGuids()));
  }
  // Commits a frame, selects bandwidth and starts the reader for the capture pin.
  NTSTATUS StartVideo(uint8_t format = kYuy2, uint8_t frame = kYuy2Small, ULONG packets = 32,
                      uint8_t alternate = kLargestAlternate, uint32_t interval = k30Fps) {
    committed_ = Commit(format, frame, interval);
    EXPECT_EQ(STATUS_SUCCESS, SelectAlternate(alternate));
    MakeIsoch();
    return isoch_->Start(committed_.dwMaxVideoFrameSize, packets, committed_.dwMaxPayloadTransferSize, Interface(),
                         Pin(kStreamCapture), kStreamCapture);
  }
  UVC_VIDEO_PROBE_COMMIT committed_{};
  // Pending transfers sampled every 250 us for `window`: the longest stretch with fewer than
  // `normal` of them in flight.
  int64_t LongestDip(size_t normal, int64_t window) {
    int64_t longest = 0, start = -1;
    const int64_t end = Now() + window;
    while (Now() < end) {
      const bool dip = port_->PendingRequests() < normal;
      if (dip && start < 0) start = Now();
      if (!dip && start >= 0) {
        longest = std::max(longest, Now() - start);
        start = -1;
      }
      Sleep(kMillisecond / 4);
    }
    return longest;
  }

  // Scripted payloads through a reader on the transfer loopback.
  static constexpr ULONG kStride = 64;
  static constexpr ULONG kPackets = 8;

  TransferLoopback::Held TakeHeld() {
    TransferLoopback::Held held;
    // Failed and paused transfers come back after their retry delay.
    for (int i = 0; i < 100 && !TransferLoopback::Instance().Take(&held); ++i) Sleep(kMillisecond);
    EXPECT_NE(nullptr, held.irp);
    return held;
  }
  static ULONG HeaderBytes(const Payload& p) { return std::max<ULONG>(p.headerBytes ? p.headerBytes : p.header, 2); }
  static void Fill(PUCHAR data, const Payload& p) {
    data[0] = p.header;
    data[1] = p.info;
    memset(data + 2, 0, HeaderBytes(p) - 2);
    memset(data + HeaderBytes(p), p.tag, p.bytes);
  }
  static ULONG LengthOf(const Payload& p) { return p.info == kNoHeader ? 0 : HeaderBytes(p) + p.bytes; }

  void CompleteIsoch(const Transfer& transfer) {
    TransferLoopback::Held held = TakeHeld();
    if (!held.irp) return;
    struct _URB_ISOCH_TRANSFER& t = held.urb->UrbIsochronousTransfer;
    auto* data = static_cast<PUCHAR>(t.TransferBuffer);
    if (transfer.packets) {
      EXPECT_EQ(transfer.packets, t.NumberOfPackets);
    }
    for (ULONG i = 0; i < t.NumberOfPackets; ++i) {
      const Payload p = i < transfer.payloads.size() ? transfer.payloads[i] : Payload{kNoHeader, 0, 0};
      if (p.info != kNoHeader) Fill(data + t.IsoPacket[i].Offset, p);
      t.IsoPacket[i].Length = LengthOf(p);
      t.IsoPacket[i].Status = p.status;
    }
    nextFrame_ += transfer.missedFrames;
    t.StartFrame = nextFrame_;
    nextFrame_ += frameStep_;
    held.urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
    TransferLoopback::Complete(held, STATUS_SUCCESS);
  }
  void CompleteBulk(const Payload& p) {
    TransferLoopback::Held held = TakeHeld();
    if (!held.irp) return;
    struct _URB_BULK_OR_INTERRUPT_TRANSFER& t = held.urb->UrbBulkOrInterruptTransfer;
    if (p.info != kNoHeader) Fill(static_cast<PUCHAR>(t.TransferBuffer), p);
    t.TransferBufferLength = LengthOf(p);
    held.urb->UrbHeader.Status = p.status;
    TransferLoopback::Complete(held, USBD_SUCCESS(p.status) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
  }
  void TakeDelivered(StreamReaderCore& reader) {
    for (ULONG type : {kStreamStill, kStreamCapture}) {
      ULONG left = 1;
      while (FrameBuffer* frame = reader.TakeReadyFrame(type, kTakeNewest, &left)) {
        if (type == kStreamCapture) {
          EXPECT_EQ(0u, left) << "older frames stay ready after a take of the newest";
        }
        const ULONG size = UsableFrameLength(frame);
        delivered_.push_back({size ? frame->data[0] : UCHAR{0}, size, type == kStreamStill});
        for (ULONG i = 0; i < size; ++i) {
          if (frame->data[i] != frame->data[0]) ADD_FAILURE() << "frame of two payloads' tags";
          if (frame->data[i] != frame->data[0]) break;
        }
        reader.ReturnFrameBuffer(frame, type);
      }
    }
  }
  // Completes the transfers in order, taking the frames delivered after each.
  void Run(const std::vector<Transfer>& transfers, StreamReaderCore& reader, StreamTransport& transport, bool bulk,
           PUSBD_INTERFACE_INFORMATION info = nullptr) {
    for (const Transfer& transfer : transfers) {
      if (transfer.before == Before::kRestart || transfer.before == Before::kRestartAfresh) {
        ASSERT_EQ(STATUS_SUCCESS, transport.Stop(kStreamCapture));
        if (transfer.before == Before::kRestartAfresh) transport.AlternateSettingSelected();
        ASSERT_EQ(STATUS_SUCCESS, transport.Start(4096, kPackets, kStride, info, Pin(kStreamCapture), kStreamCapture));
      } else if (transfer.before == Before::kSelect) {
        if (transfer.selectedInterval) info->Pipes[0].Interval = transfer.selectedInterval;
        transport.AlternateSettingSelected();
      } else if (transfer.before != Before::kNothing) {
        ASSERT_EQ(STATUS_SUCCESS, transport.SetTransportPaused(transfer.before == Before::kPause ? 1 : 0));
      }
      if (bulk) {
        for (const Payload& p : transfer.payloads) {
          CompleteBulk(p);
          TakeDelivered(reader);
        }
      } else {
        CompleteIsoch(transfer);
        TakeDelivered(reader);
      }
    }
  }
  ULONG nextFrame_ = 100;
  ULONG frameStep_ = kPackets / 8;  // 1 ms frames a transfer spans
  std::vector<DeliveredFrame> delivered_;
};

TEST_F(IsochReaderTest, ReassemblesTheCamerasYuy2FramesExactly) {
  ASSERT_EQ(STATUS_SUCCESS, StartVideo());
  ASSERT_TRUE(WaitFrames(kStreamCapture, 6));
  EXPECT_EQ(STATUS_SUCCESS, isoch_->Stop(kStreamCapture));
  EXPECT_EQ(0, isoch_->TransfersInFlight());
  const std::vector<Frame> frames = Frames(kStreamCapture);
  for (const Frame& f : frames) EXPECT_TRUE(IsCameraYuy2Frame(f, 160, 120));
  const StreamCounters c = Counters(*isoch_);
  EXPECT_EQ(0u, c.discarded);
  EXPECT_EQ(frames.size(), c.delivered);
}

TEST_F(IsochReaderTest, ReassemblesMjpegFramesThatDecodeAtTheirSize) {
  ASSERT_EQ(STATUS_SUCCESS, StartVideo(kMjpeg, 1));
  ASSERT_TRUE(WaitFrames(kStreamCapture, 4));
  EXPECT_EQ(STATUS_SUCCESS, isoch_->Stop(kStreamCapture));
  for (const Frame& f : Frames(kStreamCapture)) EXPECT_TRUE(DecodesAsJpeg(f, 640, 480));
}

// A format the rows stream: from the built high-speed camera, or from a descriptor dump.
struct Picture {
  const char* dump;  // nullptr: the built camera
  uint8_t format;
  uint8_t frame;
  uint16_t width;
  uint16_t height;
  uint8_t bitsPerPixel;  // 0: MJPEG
  uint8_t alternate;     // the streaming alternate setting selected
};
constexpr Picture kQqvgaYuy2{nullptr, kYuy2, kYuy2Small, 160, 120, 16, kLargestAlternate};
constexpr Picture kVgaMjpeg{nullptr, kMjpeg, 1, 640, 480, 0, kLargestAlternate};
constexpr Picture kHdNv12{"superspeed.txt", 1, 2, 1280, 720, 12, 4};
// At full speed a packet is a 1 ms frame of at most 1023 bytes: 512 a frame.
constexpr Picture kFullSpeedQqvgaYuy2{nullptr, kYuy2, kYuy2Small, 160, 120, 16, 2};
constexpr Picture kFullSpeedVgaMjpeg{nullptr, kMjpeg, 1, 640, 480, 0, 2};
constexpr uint32_t k120Fps = 83333;

// Uncompressed frames are the camera's YUY2 test picture of the frame number they carry, cut
// to the format's size.
bool IsCameraFrame(const Frame& frame, const Picture& p) {
  const size_t bytes = static_cast<size_t>(p.width) * p.height * p.bitsPerPixel / 8;
  if (frame.size() != bytes) return false;
  std::vector<uint8_t> expected =
      simcam::MakeYuy2Frame(p.width, p.height, simcam::FrameNumberOfYuy2(frame.data(), frame.size()));
  expected.resize(bytes);
  return frame == expected;
}

struct FrameFaultCase {
  const char* name;
  simcam::FrameFault fault;
  uint32_t lostFrames;  // frames from the damaged one on that never arrive whole
  uint32_t discarded = 1;
  Picture picture = kQqvgaYuy2;
  int headerLength = -1;  // the camera's bHeaderLength (-1: 12)
  uint8_t interval = 1;   // the built camera's isochronous bInterval
  ULONG packets = 32;     // asked for per transfer (128: the long transfers)
  usb::Speed speed = usb::Speed::High;  // the built camera's
  uint32_t frameInterval = k30Fps;      // committed; the built camera lists it for the picture's frame
};

class IsochFrameFaultTest : public IsochReaderTest, public ::testing::WithParamInterface<FrameFaultCase> {
 protected:
  void SetUp() override {
    const char* dump = GetParam().picture.dump;
    const FrameFaultCase& c = GetParam();
    if (!dump && c.interval == 1 && c.speed == usb::Speed::High && c.frameInterval == k30Fps)
      return IsochReaderTest::SetUp();
    TransferLoopback::Instance();
    kvz::kernel::CheckUnload();
    StreamBench::SetUp();
    const simcam::VendorGuids guids = DriverGuids();
    if (!dump) {
      simcam::CameraDescription camera = simcam::HighSpeedIsochDescription(guids);
      camera.isochInterval = c.interval;
      camera.speed = c.speed;
      std::vector<uint32_t>& intervals = camera.formats[c.picture.format - 1].frames[c.picture.frame - 1].intervals;
      if (std::find(intervals.begin(), intervals.end(), c.frameInterval) == intervals.end())
        intervals.insert(intervals.begin(), c.frameInterval);
      return BootStreaming(simcam::ProfileFromDescription(camera, &guids));
    }
    auto profile = simcam::LoadRawDescriptorProfile(std::string(KVZ_SIMCAM_DUMPS) + "/" + dump, &guids);
    ASSERT_TRUE(profile.has_value());
    BootStreaming(*profile);
  }
};

// Frame 3 is damaged: it (and, where the damage may have cut the next frame's beginning, that
// one) is discarded and counted; every frame delivered is exactly one of the camera's, and the
// frame after the damage arrives whole.
TEST_P(IsochFrameFaultTest, DamagedFrameIsDiscardedAndCounted) {
  const FrameFaultCase& c = GetParam();
  const Picture& p = c.picture;
  camera_->Configure([&](simcam::CameraFaults& f, auto&, auto&, auto&) { f.attacks.headerLength = c.headerLength; });
  camera_->ArmFrameFault(3, c.fault);
  ASSERT_EQ(STATUS_SUCCESS, StartVideo(p.format, p.frame, c.packets, p.alternate, c.frameInterval));
  ASSERT_TRUE(WaitFrames(kStreamCapture, 7));
  EXPECT_EQ(STATUS_SUCCESS, isoch_->Stop(kStreamCapture));
  const std::vector<Frame> frames = Frames(kStreamCapture);
  if (p.bitsPerPixel == 0) {
    for (const Frame& f : frames) EXPECT_TRUE(DecodesAsJpeg(f, p.width, p.height));
  } else {
    for (const Frame& f : frames) EXPECT_TRUE(IsCameraFrame(f, p));
    // Every frame the camera sent whole, in order: none but the damaged ones is missing.
    const std::vector<uint32_t> numbers = FrameNumbers(frames);
    std::vector<uint32_t> whole;
    for (uint32_t n = 0; !numbers.empty() && n <= numbers.back(); ++n)
      if (n < 3 || n >= 3 + c.lostFrames) whole.push_back(n);
    EXPECT_EQ(whole, numbers);
  }
  // Every frame the reader finished reached the pin that kept taking them.
  EXPECT_EQ(frames.size(), Counters(*isoch_).delivered);
  EXPECT_EQ(c.discarded, Counters(*isoch_).discarded);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, IsochFrameFaultTest,
    ::testing::Values(FrameFaultCase{"BadHeaderLength", HeaderFault(simcam::HeaderFault::kBadLength), 1},
                      FrameFaultCase{"NoEndOfHeader", HeaderFault(simcam::HeaderFault::kNoEndOfHeader), 1},
                      // A header without its SCR or PTS bit still says where its data begins.
                      FrameFaultCase{"NoSourceClock", HeaderFault(simcam::HeaderFault::kNoSourceClock), 0, 0},
                      FrameFaultCase{"NoPresentationTime", HeaderFault(simcam::HeaderFault::kNoPresentationTime), 0, 0},
                      FrameFaultCase{"ErrorBit", HeaderFault(simcam::HeaderFault::kError), 1},
                      FrameFaultCase{"StillBitInsideAVideoFrame", HeaderFault(simcam::HeaderFault::kStillMidFrame), 1},
                      FrameFaultCase{"Overflow", OversizeFault(), 1},
                      FrameFaultCase{"LostEndOfFrame", LostEofFault(), 1},
                      FrameFaultCase{"HeaderOnlyFrame", HeaderOnlyFrameFault(), 1},
                      FrameFaultCase{"LostPacket", LostPayloadFault(2), 1},
                      // The lost packet may as well have been the next frame's first.
                      FrameFaultCase{"LostEndOfFramePacket", LostLastPayloadFault(), 2, 2},
                      FrameFaultCase{"MjpegLostEndOfFrame", LostEofFault(), 1, 1, kVgaMjpeg},
                      FrameFaultCase{"MjpegLostPacket", LostPayloadFault(3), 1, 1, kVgaMjpeg},
                      FrameFaultCase{"MjpegLostEndOfFramePacket", LostLastPayloadFault(), 2, 2, kVgaMjpeg},
                      FrameFaultCase{"Nv12LostEndOfFrame", LostEofFault(), 1, 1, kHdNv12},
                      FrameFaultCase{"Nv12LostPacket", LostPayloadFault(3), 1, 1, kHdNv12},
                      FrameFaultCase{"Nv12LostEndOfFramePacket", LostLastPayloadFault(), 2, 2, kHdNv12},
                      // Headers without SCR (6 bytes), PTS (8) or both (2): every format streams, and a
                      // loss is still one.
                      FrameFaultCase{"Header2LostPacket", LostPayloadFault(2), 1, 1, kQqvgaYuy2, 2},
                      FrameFaultCase{"Header6LostPacket", LostPayloadFault(2), 1, 1, kQqvgaYuy2, 6},
                      FrameFaultCase{"Header8LostPacket", LostPayloadFault(2), 1, 1, kQqvgaYuy2, 8},
                      FrameFaultCase{"Header2MjpegLostPacket", LostPayloadFault(3), 1, 1, kVgaMjpeg, 2},
                      FrameFaultCase{"Header6MjpegLostPacket", LostPayloadFault(3), 1, 1, kVgaMjpeg, 6},
                      FrameFaultCase{"Header8MjpegLostPacket", LostPayloadFault(3), 1, 1, kVgaMjpeg, 8},
                      FrameFaultCase{"Header2Nv12LostPacket", LostPayloadFault(3), 1, 1, kHdNv12, 2},
                      FrameFaultCase{"Header6Nv12LostPacket", LostPayloadFault(3), 1, 1, kHdNv12, 6},
                      FrameFaultCase{"Header8Nv12LostPacket", LostPayloadFault(3), 1, 1, kHdNv12, 8},
                      // An endpoint served every microframe to every 16th, with the long transfers: every
                      // frame the camera sent whole reaches the pin, and a loss is still one.
                      FrameFaultCase{"Interval1LostPacket", LostPayloadFault(2), 1, 1, kQqvgaYuy2, -1, 1, 128},
                      FrameFaultCase{"Interval2LostPacket", LostPayloadFault(2), 1, 1, kQqvgaYuy2, -1, 2, 128},
                      FrameFaultCase{"Interval3LostPacket", LostPayloadFault(2), 1, 1, kQqvgaYuy2, -1, 3, 128},
                      FrameFaultCase{"Interval4LostPacket", LostPayloadFault(2), 1, 1, kQqvgaYuy2, -1, 4, 128},
                      FrameFaultCase{"Interval5LostPacket", LostPayloadFault(2), 1, 1, kQqvgaYuy2, -1, 5, 128},
                      FrameFaultCase{"Interval1MjpegLostPacket", LostPayloadFault(3), 1, 1, kVgaMjpeg, -1, 1, 128},
                      FrameFaultCase{"Interval2MjpegLostPacket", LostPayloadFault(3), 1, 1, kVgaMjpeg, -1, 2, 128},
                      FrameFaultCase{"Interval3MjpegLostPacket", LostPayloadFault(3), 1, 1, kVgaMjpeg, -1, 3, 128},
                      FrameFaultCase{"Interval4MjpegLostPacket", LostPayloadFault(3), 1, 1, kVgaMjpeg, -1, 4, 128},
                      FrameFaultCase{"Interval5MjpegLostPacket", LostPayloadFault(3), 1, 1, kVgaMjpeg, -1, 5, 128},
                      // A transfer that ends several frames at full speed (32 or 128 ms of packets) or at
                      // 120 frames a second with the long transfers: the pin takes each, oldest first.
                      FrameFaultCase{"FullSpeedLostPacket", LostPayloadFault(2), 1, 1, kFullSpeedQqvgaYuy2, -1, 1, 32,
                                     usb::Speed::Full},
                      FrameFaultCase{"FullSpeedLongTransfersLostPacket", LostPayloadFault(2), 1, 1, kFullSpeedQqvgaYuy2,
                                     -1, 1, 128, usb::Speed::Full},
                      FrameFaultCase{"FullSpeedMjpegLostPacket", LostPayloadFault(3), 1, 1, kFullSpeedVgaMjpeg, -1, 1,
                                     32, usb::Speed::Full},
                      FrameFaultCase{"FullSpeedLongTransfersMjpegLostPacket", LostPayloadFault(3), 1, 1,
                                     kFullSpeedVgaMjpeg, -1, 1, 128, usb::Speed::Full},
                      FrameFaultCase{"Rate120LongTransfersLostPacket", LostPayloadFault(2), 1, 1, kQqvgaYuy2, -1, 1,
                                     128, usb::Speed::High, k120Fps}),
    [](const ::testing::TestParamInfo<FrameFaultCase>& info) { return info.param.name; });

// Completions held back longer than the queue lasts: the bus runs out of transfers, starts the
// stream afresh later, and what the camera sent meanwhile is lost without an error on any packet.
// The frame that lost its middle is discarded.
TEST_F(IsochReaderTest, MicroframesTheBusMissedDiscardTheFrameTheyCut) {
  ASSERT_EQ(STATUS_SUCCESS, StartVideo(kYuy2, 1));  // 640 x 480: a frame fills most of its interval
  ASSERT_TRUE(WaitFrames(kStreamCapture, 2));
  usb::BusFault stall;
  stall.request = usb::BusRequest::kTransfer;
  stall.kind = usb::BusFault::Kind::kDelay;
  stall.delay = 20 * kMillisecond;  // 5 transfers of 4 ms: the bus runs dry after 16 ms
  stall.count = 5;
  port_->ArmBusFault(stall);
  ASSERT_TRUE(WaitFrames(kStreamCapture, Frames(kStreamCapture).size() + 3));
  EXPECT_EQ(STATUS_SUCCESS, isoch_->Stop(kStreamCapture));
  for (const Frame& f : Frames(kStreamCapture)) EXPECT_TRUE(IsCameraYuy2Frame(f, 640, 480));
  EXPECT_EQ(1u, Counters(*isoch_).discarded);
}

TEST_F(IsochReaderTest, ShortPacketsAndErrorPacketsWithDataDamageTheirFrames) {
  camera_->Configure([](simcam::CameraFaults& f, auto&, auto&, auto&) {
    f.attacks.badPacketsPerTransfer = 1;
    f.attacks.badPacketsCarryData = true;
  });
  ASSERT_EQ(STATUS_SUCCESS, StartVideo());
  Sleep(400 * kMillisecond);
  camera_->Configure([](simcam::CameraFaults& f, auto&, auto&, auto&) {
    f.attacks.badPacketsPerTransfer = 0;
    for (uint32_t n = 1; n < 12; ++n) f.injectedPackets.push_back(n);
  });
  Sleep(400 * kMillisecond);
  EXPECT_EQ(STATUS_SUCCESS, isoch_->Stop(kStreamCapture));
  for (const Frame& f : Frames(kStreamCapture)) EXPECT_TRUE(IsCameraYuy2Frame(f, 160, 120));
  EXPECT_GE(Counters(*isoch_).discarded, 2u);
}

class IsochStillTest : public IsochReaderTest, public ::testing::WithParamInterface<CaptureRestart> {};

// The still pin stays registered while the capture stream pauses or stops and starts again: its
// buffers stay, and a still triggered afterwards reaches it.
TEST_P(IsochStillTest, StillFramesGoToTheStillPinOnly) {
  ASSERT_EQ(STATUS_SUCCESS, StartVideo());
  ASSERT_EQ(STATUS_SUCCESS, CommitStill(kYuy2, kStillMedium));
  ASSERT_EQ(STATUS_SUCCESS, isoch_->Start(320 * 240 * 2, 0, 0, nullptr, Pin(kStreamStill), kStreamStill));
  // The bandwidth is given back with the stop, and the restart selects it again.
  StillsAcrossACaptureRestart(
      isoch_, GetParam(), [this] { ASSERT_EQ(STATUS_SUCCESS, SelectAlternate(0)); },
      [this] {
        ASSERT_EQ(STATUS_SUCCESS, SelectAlternate(kLargestAlternate));
        if (GetParam() == CaptureRestart::kSleep) return;
        ASSERT_EQ(STATUS_SUCCESS,
                  isoch_->Start(kSmallFrame, 32, 3072, Interface(), Pin(kStreamCapture), kStreamCapture));
      });
}

INSTANTIATE_TEST_SUITE_P(CaptureRestarts, IsochStillTest,
                         ::testing::Values(CaptureRestart::kNone, CaptureRestart::kPause, CaptureRestart::kStop,
                                           CaptureRestart::kSleep),
                         CaptureRestartName);

TEST_F(IsochReaderTest, FailedTransferIsSentAgainFiveMillisecondsLater) {
  ASSERT_EQ(STATUS_SUCCESS, StartVideo());
  ASSERT_TRUE(WaitFrames(kStreamCapture, 1));
  simcam::TransferFault fault;
  fault.kind = simcam::TransferFaultKind::kIrpFailure;
  camera_->ArmTransferFault(USB_ENDPOINT_TYPE_ISOCHRONOUS, fault);
  const int64_t dip = LongestDip(5, 40 * kMillisecond);
  // Sampled every 250 us: the dip is seen up to one sample late at either end.
  EXPECT_GE(dip, 5 * kMillisecond - kMillisecond / 4);
  EXPECT_LE(dip, 5 * kMillisecond + kMillisecond / 2);
  EXPECT_EQ(STATUS_SUCCESS, isoch_->Stop(kStreamCapture));
}

TEST_F(IsochReaderTest, PausedTransfersKeepCyclingWithoutFramesAndResumeGoesOn) {
  ASSERT_EQ(STATUS_SUCCESS, StartVideo());
  ASSERT_TRUE(WaitFrames(kStreamCapture, 2));
  ASSERT_EQ(STATUS_SUCCESS, isoch_->SetTransportPaused(1));
  Sleep(10 * kMillisecond);
  const size_t before = Frames(kStreamCapture).size();
  const uint64_t completed = port_->CompletedTransfers();
  Sleep(300 * kMillisecond);
  EXPECT_EQ(before, Frames(kStreamCapture).size());
  // Each transfer takes 4 ms of bus time and waits 5 ms before it goes again.
  EXPECT_GT(port_->CompletedTransfers(), completed + 50);
  EXPECT_EQ(5, isoch_->TransfersInFlight());
  ASSERT_EQ(STATUS_SUCCESS, isoch_->SetTransportPaused(0));
  ASSERT_TRUE(WaitFrames(kStreamCapture, before + 3));
  EXPECT_EQ(STATUS_SUCCESS, isoch_->Stop(kStreamCapture));
  // The frame the pause cut is discarded, not delivered with a gap.
  for (const Frame& f : Frames(kStreamCapture)) EXPECT_TRUE(IsCameraYuy2Frame(f, 160, 120));
  EXPECT_EQ(STATUS_UNSUCCESSFUL, isoch_->SetTransportPaused(1));
}

// A pause inside a frame, after each of its first eight packets in turn: the frame it cut is
// discarded, never delivered with a gap, and the next frame arrives whole.
TEST_F(IsochReaderTest, FrameCutByAPauseIsDiscarded) {
  TransferLoopback& loopback = TransferLoopback::Instance();
  USBD_INTERFACE_INFORMATION info = LoopbackInterface(kStride);
  IsochStreamReader reader(&info, 5, 0, loopback.Device()->GetLowerStackSize(), loopback.Device(), false);
  ASSERT_EQ(STATUS_SUCCESS, reader.Start(4096, kPackets, 0, &info, Pin(kStreamCapture), kStreamCapture));
  std::vector<DeliveredFrame> expected;
  for (ULONG cut = 1; cut <= kPackets; ++cut) {
    const UCHAR tag = static_cast<UCHAR>(2 * cut);
    const UCHAR fid = cut % 2 ? kFid1 : kFid0;
    const UCHAR nextFid = cut % 2 ? kFid0 : kFid1;
    Transfer before;  // idle packets, then the frame's first `cut` packets
    before.payloads.assign(kPackets - cut, Payload{kNoHeader, 0, 0});
    before.payloads.insert(before.payloads.end(), cut, Payload{fid, tag, 20});
    Transfer paused{{{fid, tag, 20}}, 0, Before::kPause};
    Transfer rest{{{fid, tag, 20}, {static_cast<UCHAR>(fid | kEof), tag, 20}}, 0, Before::kResume};
    Transfer next{{{nextFid, static_cast<UCHAR>(tag + 1), 20}, {static_cast<UCHAR>(nextFid | kEof), static_cast<UCHAR>(tag + 1), 20}}};
    Run({before, paused, rest, next}, reader, reader, false);
    expected.push_back({static_cast<UCHAR>(tag + 1), 40});
  }
  EXPECT_EQ(expected, delivered_);
  EXPECT_EQ(kPackets, Counters(reader).discarded);
  EXPECT_EQ(STATUS_SUCCESS, reader.Stop(kStreamCapture));
}

// The pin keeps every video buffer, so frames begin without one; buffers given back in the
// middle of such a frame must not start it without its beginning.
TEST_F(IsochReaderTest, BufferGivenBackMidFrameDoesNotStartAHeadlessFrame) {
  ASSERT_EQ(STATUS_SUCCESS, StartVideo(kYuy2, 1));  // 640 x 480: a frame takes most of its interval
  HoldVideoFrames(true);
  ASSERT_TRUE(WaitFrames(kStreamCapture, 10));
  // One buffer at a time, at points all over a frame; each is taken and kept again.
  for (int i = 0; i < 12; ++i) {
    Sleep(70 * kMillisecond + (i * 7 % 33) * kMillisecond);
    ReleaseOneHeldFrame();
  }
  HoldVideoFrames(false);
  ASSERT_TRUE(WaitFrames(kStreamCapture, Frames(kStreamCapture).size() + 2));
  EXPECT_EQ(STATUS_SUCCESS, isoch_->Stop(kStreamCapture));
  for (const Frame& f : Frames(kStreamCapture)) EXPECT_TRUE(IsCameraYuy2Frame(f, 640, 480));
  EXPECT_GT(Counters(*isoch_).dropped, 0u);
}

// A start while paused, as the first one or changed in one respect (the alternate setting
// selected meanwhile gives the pipe another packet size).
struct PausedStartCase {
  const char* name;
  ULONG frameGrowth = 0;
  ULONG packets = 32;
  ULONG payloadCut = 0;
  uint8_t alternate = kLargestAlternate;
  bool runsOn = false;  // the paused transfers run on: no pipe abort
};

class PausedStartTest : public IsochReaderTest, public ::testing::WithParamInterface<PausedStartCase> {};

TEST_P(PausedStartTest, StartWhilePausedRunsOnOnlyWhenStartedTheSameWay) {
  const PausedStartCase& c = GetParam();
  ASSERT_EQ(STATUS_SUCCESS, StartVideo());
  ASSERT_EQ(STATUS_SUCCESS, isoch_->SetTransportPaused(1));
  // Another setting selected while paused remakes the transfers for it (one abort), after which
  // the start finds them made for its pipe.
  camera_->ClearLog();
  ASSERT_EQ(STATUS_SUCCESS, SelectAlternate(c.alternate));
  EXPECT_EQ(STATUS_SUCCESS, isoch_->Start(committed_.dwMaxVideoFrameSize + c.frameGrowth, c.packets,
                                          committed_.dwMaxPayloadTransferSize - c.payloadCut, Interface(),
                                          Pin(kStreamCapture), kStreamCapture));
  size_t aborts = 0;
  for (const auto& r : camera_->Log()) aborts += r.kind == simcam::RequestKind::kPipeAbort;
  EXPECT_EQ(c.runsOn ? 0u : 1u, aborts);
  EXPECT_EQ(5, isoch_->TransfersInFlight());
  const size_t before = Frames(kStreamCapture).size();
  ASSERT_TRUE(WaitFrames(kStreamCapture, before + 3));
  EXPECT_EQ(STATUS_SUCCESS, isoch_->Stop(kStreamCapture));
  EXPECT_EQ(0, isoch_->TransfersInFlight());
}

INSTANTIATE_TEST_SUITE_P(Shapes, PausedStartTest,
                         ::testing::Values(PausedStartCase{"SameStart", 0, 32, 0, kLargestAlternate, true},
                                           PausedStartCase{"LargerFrames", 2},
                                           PausedStartCase{"LongTransfers", 0, 128},
                                           PausedStartCase{"SmallerPayload", 0, 32, 1},
                                           PausedStartCase{"OtherAlternateSetting", 0, 32, 0, kLargestAlternate - 1}),
                         [](const ::testing::TestParamInfo<PausedStartCase>& info) { return std::string(info.param.name); });

TEST_F(IsochReaderTest, StopWaitsForTransfersWithoutLimit) {
  ASSERT_EQ(STATUS_SUCCESS, StartVideo());
  ASSERT_TRUE(WaitFrames(kStreamCapture, 1));
  usb::BusFault slow;
  slow.request = usb::BusRequest::kTransfer;
  slow.kind = usb::BusFault::Kind::kDelay;
  slow.delay = 2 * kSecond;
  slow.count = 0;
  port_->ArmBusFault(slow);
  usb::BusFault abortFails;
  abortFails.request = usb::BusRequest::kAbortPipe;
  port_->ArmBusFault(abortFails);
  Sleep(30 * kMillisecond);  // every slot resubmitted under the fault
  const int64_t start = Now();
  EXPECT_EQ(STATUS_UNSUCCESSFUL, isoch_->Stop(kStreamCapture));
  EXPECT_GE(Now() - start, 1 * kSecond);
  EXPECT_EQ(0, isoch_->TransfersInFlight());
  EXPECT_EQ(0u, port_->PendingRequests());
}

// Removal before, while and after streaming: the transfers end with STATUS_NO_SUCH_DEVICE and
// are freed; stop and the destructor leave nothing (the unload check at tear-down).
enum class RemovalStage { kBeforeStart, kStreaming, kPaused, kStillRegistered };

class IsochRemovalTest : public IsochReaderTest, public ::testing::WithParamInterface<RemovalStage> {};

TEST_P(IsochRemovalTest, SurpriseRemovalLeavesNothingBehind) {
  const RemovalStage stage = GetParam();
  if (stage == RemovalStage::kBeforeStart) {
    Commit(kYuy2, kYuy2Small, k30Fps);
    ASSERT_EQ(STATUS_SUCCESS, SelectAlternate(kLargestAlternate));
    port_->Unplug();
    Usb()->MarkRemoved();
    MakeIsoch();
    isoch_->Start(kSmallFrame, 32, 3072, Interface(), Pin(kStreamCapture), kStreamCapture);
  } else {
    ASSERT_EQ(STATUS_SUCCESS, StartVideo());
    ASSERT_TRUE(WaitFrames(kStreamCapture, 1));
    if (stage == RemovalStage::kPaused) {
      ASSERT_EQ(STATUS_SUCCESS, isoch_->SetTransportPaused(1));
    }
    if (stage == RemovalStage::kStillRegistered) {
      ASSERT_EQ(STATUS_SUCCESS, isoch_->Start(320 * 240 * 2, 0, 0, nullptr, Pin(kStreamStill), kStreamStill));
    }
    port_->Unplug();
    Usb()->MarkRemoved();
  }
  Sleep(20 * kMillisecond);
  if (stage != RemovalStage::kPaused) {
    EXPECT_EQ(0, isoch_->TransfersInFlight());
  }
  isoch_->Stop(kStreamStill);
  EXPECT_EQ(STATUS_NO_SUCH_DEVICE, isoch_->Stop(kStreamCapture));
  EXPECT_EQ(0, isoch_->TransfersInFlight());
  DestroyReader();
}

INSTANTIATE_TEST_SUITE_P(Stages, IsochRemovalTest,
                         ::testing::Values(RemovalStage::kBeforeStart, RemovalStage::kStreaming, RemovalStage::kPaused,
                                           RemovalStage::kStillRegistered));

TEST_F(IsochReaderTest, DestroyingARunningReaderStopsItFirst) {
  ASSERT_EQ(STATUS_SUCCESS, StartVideo());
  ASSERT_TRUE(WaitFrames(kStreamCapture, 1));
  DestroyReader();
  EXPECT_EQ(0u, port_->PendingRequests());
}

TEST_F(IsochReaderTest, NoCompleteSlotFailsTheStartAndFreesEverything) {
  Commit(kYuy2, kYuy2Small, k30Fps);
  ASSERT_EQ(STATUS_SUCCESS, SelectAlternate(kLargestAlternate));
  MakeIsoch();
  kvz::kernel::FailAllocationsRandomly(1.0, 1, kTagTransferUrb);
  EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES,
            isoch_->Start(kSmallFrame, 32, 3072, Interface(), Pin(kStreamCapture), kStreamCapture));
  kvz::kernel::ClearPoolFaults();
  EXPECT_EQ(kTransportStopped, isoch_->State());
  EXPECT_EQ(0u, kvz::kernel::PoolStatsForTag(kTagFrameData).liveBlocks);
  EXPECT_EQ(0u, kvz::kernel::PoolStatsForTag(kTagTransferData).liveBlocks);
  // One slot that cannot be made is left out; the others stream.
  kvz::kernel::FailNthAllocation(3, kTagTransferUrb);
  ASSERT_EQ(STATUS_SUCCESS, isoch_->Start(kSmallFrame, 32, 3072, Interface(), Pin(kStreamCapture), kStreamCapture));
  EXPECT_EQ(4, isoch_->TransfersInFlight());
  ASSERT_TRUE(WaitFrames(kStreamCapture, 2));
  // A wake onto other packets whose transfers cannot be made leaves it stopped, as a start.
  ASSERT_EQ(STATUS_SUCCESS, isoch_->SetTransportPaused(1));
  kvz::kernel::FailAllocationsRandomly(1.0, 1, kTagTransferUrb);
  ASSERT_EQ(STATUS_SUCCESS, SelectAlternate(3));
  kvz::kernel::ClearPoolFaults();
  EXPECT_EQ(kTransportStopped, isoch_->State());
  EXPECT_EQ(0, isoch_->TransfersInFlight());
  EXPECT_EQ(0u, kvz::kernel::PoolStatsForTag(kTagFrameData).liveBlocks);
  EXPECT_EQ(STATUS_SUCCESS, isoch_->Stop(kStreamCapture));
}

struct StrideCase {
  const char* name;
  bool windows7;
  ULONG payload;
  ULONG packets;
  NTSTATUS status;
  ULONG stride;  // 0: the pipe's packet size
};

class IsochStrideTest : public StreamBench, public ::testing::WithParamInterface<StrideCase> {};

// A USB 3 camera on Windows 7 strides by its payload rounded up to 1024; zero and huge payloads
// and packet counts no transfer can hold are caught.
TEST_P(IsochStrideTest, StrideFollowsTheSystemAndStaysInBounds) {
  const StrideCase& c = GetParam();
  kvz::kernel::SetSystemVersion(c.windows7 ? kvz::kernel::SystemVersion::Windows7()
                                            : kvz::kernel::SystemVersion::Windows8());
  BootStreaming(simcam::SuperSpeedIsochCamera(DriverGuids()));
  Commit(kYuy2, kYuy2Small, k30Fps);
  ASSERT_EQ(STATUS_SUCCESS, SelectAlternate(2));
  MakeIsoch();
  EXPECT_EQ(c.status, isoch_->Start(kSmallFrame, c.packets, c.payload, Interface(), Pin(kStreamCapture),
                                    kStreamCapture));
  if (NT_SUCCESS(c.status)) {
    // Started on 2; then wakes onto 2, which keeps the transfers, and onto 3, of larger packets,
    // which makes them again.
    for (uint8_t alternate : {0, 2, 3}) {
      const uint64_t made = kvz::kernel::PoolStatsForTag(kTagTransferData).allocations;
      if (alternate) {
        ASSERT_EQ(STATUS_SUCCESS, isoch_->SetTransportPaused(1));
        ASSERT_EQ(STATUS_SUCCESS, SelectAlternate(alternate));
        ASSERT_EQ(STATUS_SUCCESS, isoch_->SetTransportPaused(0));
        EXPECT_EQ(alternate == 3 ? 5u : 0u, kvz::kernel::PoolStatsForTag(kTagTransferData).allocations - made);
      }
      const ULONG stride = c.stride ? c.stride : Interface()->Pipes[0].MaximumPacketSize;
      EXPECT_EQ(stride, TestSeam<IsochStreamReader>::Stride(*isoch_)) << +alternate;
      EXPECT_EQ(c.packets * stride + 1024, TestSeam<IsochStreamReader>::SlotBufferSize(*isoch_)) << +alternate;
      EXPECT_TRUE(WaitFrames(kStreamCapture, Frames(kStreamCapture).size() + 1)) << +alternate;
    }
    EXPECT_EQ(STATUS_SUCCESS, isoch_->Stop(kStreamCapture));
  }
  kvz::kernel::SetSystemVersion(kvz::kernel::SystemVersion{});
}

INSTANTIATE_TEST_SUITE_P(
    Strides, IsochStrideTest,
    ::testing::Values(StrideCase{"Windows7Rounded", true, 3000, 128, STATUS_SUCCESS, 3072},
                      StrideCase{"Windows7ZeroPayloadUsesThePipe", true, 0, 32, STATUS_SUCCESS, 0},
                      StrideCase{"Windows7HugePayloadCapped", true, 0xFFFFFFFF, 32, STATUS_SUCCESS, 49152},
                      StrideCase{"Windows8UsesThePipe", false, 3000, 32, STATUS_SUCCESS, 0},
                      StrideCase{"NoPackets", false, 3000, 0, STATUS_INVALID_PARAMETER, 0},
                      StrideCase{"TooManyPackets", false, 3000, 4096, STATUS_INVALID_PARAMETER, 0}),
    [](const ::testing::TestParamInfo<StrideCase>& info) { return info.param.name; });

// The bus stand-in never reports a packet longer than its stride: such transfers go to a loopback
// lower device and are completed by hand, and delivered to the bench's capture pin.
class IsochLoopbackTest : public IsochReaderTest {};

// A packet longer than its stride adds at most a stride's bytes, never the next packet's header
// and data.
TEST_F(IsochLoopbackTest, PacketLongerThanItsStrideAddsAtMostAStride) {
  constexpr ULONG kStride = 64;
  TransferLoopback& loopback = TransferLoopback::Instance();
  USBD_INTERFACE_INFORMATION info{};
  info.Length = sizeof(info);
  info.NumberOfPipes = 1;
  info.Pipes[0].MaximumPacketSize = kStride;
  info.Pipes[0].PipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(static_cast<uintptr_t>(0x1000));
  IsochStreamReader reader(&info, 1, 0, loopback.Device()->GetLowerStackSize(), loopback.Device(), false);
  ASSERT_EQ(STATUS_SUCCESS, reader.Start(4096, 2, 0, &info, Pin(kStreamCapture), kStreamCapture));
  TransferLoopback::Held held;
  ASSERT_TRUE(loopback.Take(&held));
  struct _URB_ISOCH_TRANSFER& t = held.urb->UrbIsochronousTransfer;
  auto* data = static_cast<PUCHAR>(t.TransferBuffer);
  // Headers with PTS and SCR; the second ends the frame.
  memset(data, 0x11, kStride);
  data[0] = 12, data[1] = 0x8C;
  memset(data + kStride, 0x22, 20);
  data[kStride] = 12, data[kStride + 1] = 0x8E;
  t.IsoPacket[0].Length = kStride + 30;
  t.IsoPacket[1].Length = 20;
  held.urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
  TransferLoopback::Complete(held, STATUS_SUCCESS);

  std::vector<uint8_t> expected(kStride - 12, 0x11);
  expected.insert(expected.end(), 8, 0x22);
  if (FrameBuffer* frame = reader.TakeReadyFrame(kStreamCapture, kTakeNewest, nullptr)) {
    EXPECT_EQ(expected, std::vector<uint8_t>(frame->data, frame->data + UsableFrameLength(frame)));
    reader.ReturnFrameBuffer(frame, kStreamCapture);
  } else {
    EXPECT_EQ(1u, Counters(reader).discarded);
  }
  EXPECT_EQ(STATUS_SUCCESS, reader.Stop(kStreamCapture));
}

// A still cut by the capture stream's stop gives its buffer back to the still pin, which stays
// registered; the still pin's stop frees its buffers.
TEST_F(IsochLoopbackTest, StillCutByTheCaptureStopKeepsItsBuffer) {
  constexpr ULONG kStride = 64;
  TransferLoopback& loopback = TransferLoopback::Instance();
  USBD_INTERFACE_INFORMATION info{};
  info.Length = sizeof(info);
  info.NumberOfPipes = 1;
  info.Pipes[0].MaximumPacketSize = kStride;
  info.Pipes[0].PipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(static_cast<uintptr_t>(0x1000));
  IsochStreamReader reader(&info, 1, 0, loopback.Device()->GetLowerStackSize(), loopback.Device(), false);
  const size_t before = kvz::kernel::PoolStatsForTag(kTagFrameData).liveBlocks;
  ASSERT_EQ(STATUS_SUCCESS, reader.Start(4096, 2, 0, &info, Pin(kStreamCapture), kStreamCapture));
  ASSERT_EQ(STATUS_SUCCESS, reader.Start(4096, 0, 0, nullptr, Pin(kStreamStill), kStreamStill));
  TransferLoopback::Held held;
  ASSERT_TRUE(loopback.Take(&held));
  struct _URB_ISOCH_TRANSFER& t = held.urb->UrbIsochronousTransfer;
  auto* data = static_cast<PUCHAR>(t.TransferBuffer);
  // The first payload of a still (STI, no end of frame) in a still buffer.
  memset(data, 0x33, kStride);
  data[0] = 12, data[1] = 0xAC;
  t.IsoPacket[0].Length = kStride;
  t.IsoPacket[1].Length = 0;
  held.urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
  TransferLoopback::Complete(held, STATUS_SUCCESS);
  EXPECT_EQ(STATUS_SUCCESS, reader.Stop(kStreamCapture));
  EXPECT_EQ(before + kStillFrameBuffers, kvz::kernel::PoolStatsForTag(kTagFrameData).liveBlocks);
  EXPECT_EQ(STATUS_SUCCESS, reader.Stop(kStreamStill));
  EXPECT_EQ(before, kvz::kernel::PoolStatsForTag(kTagFrameData).liveBlocks);
}

struct PayloadRuleCase {
  const char* name;
  std::vector<Transfer> transfers;
  std::vector<DeliveredFrame> delivered;
  ULONG discarded;
  bool isochOnly = false;
  UCHAR interval = 0;      // isochronous: the pipe's bInterval
  bool fullSpeed = false;  // isochronous: StartFrame steps a frame per service interval
};

void PrintTo(const DeliveredFrame& f, std::ostream* os) {
  *os << "{" << +f.tag << ", " << f.size << (f.still ? ", still}" : "}");
}

struct RuleRow {
  PayloadRuleCase rule;
  bool bulk;
};

class PayloadRuleTest : public IsochReaderTest, public ::testing::WithParamInterface<RuleRow> {};

// Payloads in a chosen order through the reader's real completion path, with a still pin
// registered beside the capture pin: which frames come out whole, to which pin, and how many are
// discarded.
TEST_P(PayloadRuleTest, FramesFollowThePayloadRules) {
  const RuleRow& row = GetParam();
  TransferLoopback& loopback = TransferLoopback::Instance();
  USBD_INTERFACE_INFORMATION info = LoopbackInterface(kStride);
  StreamCounters counters{};
  if (row.bulk) {
    BulkStreamReader reader(&info, 0, loopback.Device()->GetLowerStackSize(), loopback.Device());
    ASSERT_EQ(STATUS_SUCCESS, reader.Start(4096, 0, nullptr, Pin(kStreamStill), kStreamStill));
    ASSERT_EQ(STATUS_SUCCESS, reader.Start(4096, kStride, &info, Pin(kStreamCapture), kStreamCapture));
    Run(row.rule.transfers, reader, reader, true, &info);
    counters = Counters(reader);
    EXPECT_EQ(STATUS_SUCCESS, reader.Stop(kStreamCapture));
    EXPECT_EQ(STATUS_SUCCESS, reader.Stop(kStreamStill));
  } else {
    // A transfer spans a service interval per packet, 2^(bInterval-1) (micro)frames, and keeps the
    // bus time asked for (one packet at the least).
    info.Pipes[0].Interval = row.rule.interval;
    const ULONG shift = row.rule.interval > 1 ? row.rule.interval - 1 : 0;
    const ULONG span = std::max<ULONG>(kPackets >> shift, 1) << shift;
    frameStep_ = row.rule.fullSpeed ? span : span / 8;
    IsochStreamReader reader(&info, 5, 0, loopback.Device()->GetLowerStackSize(), loopback.Device(), false);
    ASSERT_EQ(STATUS_SUCCESS, reader.Start(4096, 0, 0, nullptr, Pin(kStreamStill), kStreamStill));
    ASSERT_EQ(STATUS_SUCCESS, reader.Start(4096, kPackets, 0, &info, Pin(kStreamCapture), kStreamCapture));
    Run(row.rule.transfers, reader, reader, false, &info);
    counters = Counters(reader);
    EXPECT_EQ(STATUS_SUCCESS, reader.Stop(kStreamCapture));
    EXPECT_EQ(STATUS_SUCCESS, reader.Stop(kStreamStill));
  }
  EXPECT_EQ(row.rule.delivered, delivered_);
  EXPECT_EQ(row.rule.discarded, counters.discarded);
}

const Payload kLost{kNoHeader, 0, 0, USBD_STATUS_XACT_ERROR};

const PayloadRuleCase kPayloadRules[] = {
    {"WholeFramesAcrossTransfers",
     {{{{kFid0, 1, 40}, {kFid0, 1, 40}}}, {{{kFid0 | kEof, 1, 20}, {kFid1, 2, 40}}}, {{{kFid1 | kEof, 2, 10}}}},
     {{1, 100}, {2, 50}}, 0},
    // A transfer that ends two frames: a take of the newest hands out the second and recycles the
    // first unread.
    {"TakeOfTheNewestRecyclesTheOlder",
     {{{{kFid0, 1, 40}, {kFid0 | kEof, 1, 10}, {kFid1, 2, 30}, {kFid1 | kEof, 2, 5}}}, {{{kFid0 | kEof, 3, 20}}}},
     {{2, 35}, {3, 20}}, 0, true},
    // The frame whose end of frame never came is not glued to the next one.
    {"NewFrameIdEndsAFrameWithoutItsEnd",
     {{{{kFid0, 1, 40}, {kFid0, 1, 40}}}, {{{kFid1, 2, 40}, {kFid1 | kEof, 2, 40}}}, {{{kFid0 | kEof, 3, 30}}}},
     {{2, 80}, {3, 30}}, 1},
    // An end of frame in a separate header-only payload still ends the frame whole.
    {"EndOfFrameInAHeaderOnlyPayload",
     {{{{kFid0, 1, 40}, {kFid0 | kEof, 1, 0}}}, {{{kFid1, 2, 20}, {kFid1 | kEof, 2, 0}}}},
     {{1, 40}, {2, 20}}, 0},
    // Header-only payloads with the finished frame's ID between frames are no frame at all.
    {"HeaderOnlyPayloadsBetweenFramesAreNoFrame",
     {{{{kFid0 | kEof, 1, 30}}}, {{{kFid0, 0, 0}, {kFid0, 0, 0}, {kFid1, 2, 30}, {kFid1 | kEof, 2, 30}}}},
     {{1, 30}, {2, 60}}, 0},
    // A frame of headers only is empty: discarded, never delivered as a good frame.
    {"HeaderOnlyFrameIsDiscarded",
     {{{{kFid0, 0, 0}, {kFid0 | kEof, 0, 0}, {kFid1 | kEof, 2, 30}}}},
     {{2, 30}}, 1},
    // After a loss too, ended by the next frame's ID: it lost what it held.
    {"HeaderOnlyFrameAfterALossIsDiscarded",
     {{{{kFid0 | kEof, 1, 30}}}, {{kLost, {kFid1, 0, 0}, {kFid0 | kEof, 3, 30}}}},
     {{1, 30}, {3, 30}}, 1},
    // PTS and SCR are optional: the data begins where bHeaderLength says, and a header may fill
    // its payload.
    {"HeadersOfEveryLegalLength",
     {{{{kFid0 & ~0x0C, 1, 10, USBD_STATUS_SUCCESS, 2}, {kFid0 & ~0x08, 1, 10, USBD_STATUS_SUCCESS, 6},
        {kFid0 & ~0x04, 1, 10, USBD_STATUS_SUCCESS, 8}, {kFid0 | kEof, 1, 10}}},
      {{{(kFid1 & ~0x0C) | kEof, 2, 10, USBD_STATUS_SUCCESS, 2}}},
      {{{kFid0 & ~0x08, 3, 10, USBD_STATUS_SUCCESS, 6}, {(kFid0 & ~0x04) | kEof, 3, 0, USBD_STATUS_SUCCESS, 8}}}},
     {{1, 40}, {2, 10}, {3, 10}}, 0},
    // A header one byte longer than its payload, or of length 0 or 1, cannot be read.
    {"HeaderLongerThanItsPayloadDiscardsItsFrame",
     {{{{kFid0, 1, 30}, {kFid0, 1, 0, USBD_STATUS_SUCCESS, 13, 12}, {kFid0 | kEof, 1, 30}, {kFid1 | kEof, 2, 30}}}},
     {{2, 30}}, 1},
    {"HeaderLengthsZeroAndOneDiscardTheirFrames",
     {{{{kFid0, 1, 30}, {kFid0, 1, 30, USBD_STATUS_SUCCESS, 1, 12}, {kFid0 | kEof, 1, 30}}},
      {{{kFid1, 2, 30}, {kFid1, 2, 30, USBD_STATUS_SUCCESS, 0, 12}, {kFid1 | kEof, 2, 30}}},
      {{{kFid0 | kEof, 3, 30}}}},
     {{3, 30}}, 2},
    {"ErrorBitDiscardsItsFrame",
     {{{{kFid0 | kErr, 1, 30}, {kFid0 | kEof, 1, 30}, {kFid1 | kEof, 2, 30}}}},
     {{2, 30}}, 1},
    {"LostPacketWithoutDataDiscardsItsFrame",
     {{{{kFid0, 1, 30}, kLost, {kFid0 | kEof, 1, 30}, {kFid1 | kEof, 2, 30}}}},
     {{2, 30}}, 1},
    {"LostPacketWithDataDiscardsItsFrame",
     {{{{kFid0, 1, 30}, {kFid0, 1, 30, USBD_STATUS_CRC}, {kFid0 | kEof, 1, 30}, {kFid1 | kEof, 2, 30}}}},
     {{2, 30}}, 1},
    // A loss inside a frame: the next frame's first payload comes after readable ones of the
    // damaged frame, so it begins whole.
    {"LossInsideAFrameSparesTheNext",
     {{{{kFid0, 1, 30}, kLost, {kFid0, 1, 30}, {kFid1, 2, 30}, {kFid1 | kEof, 2, 30}}}},
     {{2, 60}}, 1},
    // Right before a new frame ID a loss may have held that frame's beginning.
    {"LossRightBeforeANewFrameDiscardsItToo",
     {{{{kFid0, 1, 30}, kLost, {kFid1, 2, 30}, {kFid1 | kEof, 2, 30}}}, {{{kFid0 | kEof, 3, 30}}}},
     {{3, 30}}, 2},
    // A loss after an end of frame: the next frame may lack its beginning.
    {"LossBetweenFramesDiscardsTheNext",
     {{{{kFid0 | kEof, 1, 30}}}, {{kLost, {kFid1, 2, 30}, {kFid1 | kEof, 2, 30}}}, {{{kFid0 | kEof, 3, 30}}}},
     {{1, 30}, {3, 30}}, 1},
    // The bus skipped frames between two transfers: what the camera sent then is lost.
    {"GapBetweenTransfersDiscardsTheFrame",
     {{{{kFid0, 1, 30}}}, {{{kFid0 | kEof, 1, 30}}, 1}, {{{kFid1 | kEof, 2, 30}}}},
     {{2, 30}}, 1, true},
    // Endpoints served less often than every (micro)frame: transfers that follow each other are
    // no gap, one the bus skipped is.
    {"GapAtInterval2", {{{{kFid0, 1, 30}}}, {{{kFid0 | kEof, 1, 30}}, 1}, {{{kFid1 | kEof, 2, 30}}}}, {{2, 30}}, 1, true, 2},
    {"GapAtInterval3", {{{{kFid0, 1, 30}}}, {{{kFid0 | kEof, 1, 30}}, 1}, {{{kFid1 | kEof, 2, 30}}}}, {{2, 30}}, 1, true, 3},
    {"GapAtInterval4", {{{{kFid0, 1, 30}}}, {{{kFid0 | kEof, 1, 30}}, 1}, {{{kFid1 | kEof, 2, 30}}}}, {{2, 30}}, 1, true, 4},
    {"GapAtFullSpeed",
     {{{{kFid0, 1, 30}}}, {{{kFid0 | kEof, 1, 30}}, 1}, {{{kFid1 | kEof, 2, 30}}}}, {{2, 30}}, 1, true, 1, true},
    {"GapAtFullSpeedInterval2",
     {{{{kFid0, 1, 30}}}, {{{kFid0 | kEof, 1, 30}}, 1}, {{{kFid1 | kEof, 2, 30}}}}, {{2, 30}}, 1, true, 2, true},
    {"NoGapAtInterval4",
     {{{{kFid0, 1, 30}}}, {{{kFid0 | kEof, 1, 30}}}, {{{kFid1 | kEof, 2, 30}}}}, {{1, 60}, {2, 30}}, 0, true, 4},
    // A pause at a chosen packet: the frame it cuts is discarded, never delivered with a gap.
    {"PauseInsideAFrame",
     {{{{kFid0, 1, 30}, {kFid0, 1, 30}}},
      {{{kFid0, 1, 30}}, 0, Before::kPause},
      {{{kFid0, 1, 30}, {kFid0 | kEof, 1, 30}}, 0, Before::kResume},
      {{{kFid1 | kEof, 2, 30}}}},
     {{2, 30}}, 1},
    // A pause right after an end of frame: the frame that begins after it may lack its beginning.
    {"PauseAtAFrameBoundary",
     {{{{kFid0 | kEof, 1, 30}}},
      {{{kFid1, 2, 30}}, 0, Before::kPause},
      {{{kFid1 | kEof, 2, 30}}, 0, Before::kResume},
      {{{kFid0 | kEof, 3, 30}}}},
     {{1, 30}, {3, 30}}, 1},
    // A still the camera sends while the capture stream is paused is read and reaches the still
    // pin; the video frame begun meanwhile is not delivered, the one after the resume is.
    {"StillWhilePausedReachesTheStillPin",
     {{{{kFid0 | kEof, 1, 30}}},
      {{{kFid1, 2, 30}}, 0, Before::kPause},
      {{{kFid0 | kSti, 3, 30}, {kFid0 | kSti | kEof, 3, 30}}},
      {{{kFid1, 4, 30}, {kFid1 | kEof, 4, 30}}, 0, Before::kResume}},
     {{1, 30}, {3, 60, true}, {4, 60}}, 1},
    // A still longer than the transfers left outstanding: each that carried part of it goes again.
    {"LongStillWhilePausedIsReadWhole",
     {{{{kFid0 | kSti, 1, 10}, {kFid0 | kSti, 1, 10}, {kFid0 | kSti, 1, 10}, {kFid0 | kSti, 1, 10},
        {kFid0 | kSti, 1, 10}, {kFid0 | kSti, 1, 10}, {kFid0 | kSti, 1, 10}, {kFid0 | kSti, 1, 10}}, 0, Before::kPause},
      {{{kFid0 | kSti, 1, 10}, {kFid0 | kSti | kEof, 1, 10}}},
      {{{kFid1 | kEof, 2, 30}}, 0, Before::kResume}},
     {{1, 100, true}, {2, 30}}, 0},
    // A pause inside a still loses nothing of it.
    {"StillCutByAPauseReachesTheStillPin",
     {{{{kFid0 | kSti, 1, 30}}},
      {{{kFid0 | kSti | kEof, 1, 30}}, 0, Before::kPause},
      {{{kFid1 | kEof, 2, 30}}, 0, Before::kResume}},
     {{1, 60, true}, {2, 30}}, 0},
    // A still read while paused after the wake's selection: its new stream begins whole.
    {"StillAfterTheWakesSelectionWhilePaused",
     {{{{kFid0, 1, 30}}, 0, Before::kPause},
      {{{kFid1 | kSti, 2, 30}, {kFid1 | kSti | kEof, 2, 30}}, 0, Before::kSelect},
      {{{kFid0 | kEof, 3, 30}}, 0, Before::kResume}},
     {{2, 60, true}, {3, 30}}, 1, true},
    // The wake selects the setting again while the reader is paused: the camera's new stream
    // begins whole (`AskedForAsleepAndAfterTheWake`), unless a payload of it arrived, or the bus
    // missed frames, before the reader ran again.
    {"PayloadSkippedAfterTheWakesSelectionIsALoss",
     {{{{kFid0, 1, 30}}, 0, Before::kPause},
      {{{kFid1, 2, 30}}, 0, Before::kSelect},
      {{{kFid1, 2, 30}, {kFid1 | kEof, 2, 30}}, 0, Before::kResume},
      {{{kFid0 | kEof, 3, 30}}}},
     {{3, 30}}, 2, true},
    // A wake onto a setting of another service interval (bInterval 2: half the packets): the
    // paused transfers are made again for it (larger packets: `StrideFollowsTheSystem...`).
    {"WakeOnAnotherIntervalRemakesTheTransfers",
     {{{{kFid0 | kEof, 1, 30}}},
      {{{kFid1, 2, 30}}, 0, Before::kPause},
      {{{kFid1, 2, 30}}, 0, Before::kSelect, 2},
      {{{kFid1 | kEof, 2, 30}}, 0, Before::kResume},
      {{{kFid0, 3, 30}, {kFid0 | kEof, 3, 30}}, 0, Before::kNothing, 0, 4}},
     {{1, 30}, {3, 60}}, 2, true},
    {"GapAfterTheWakesSelectionIsALoss",
     {{{{kFid0, 1, 30}}, 0, Before::kPause},
      {{}, 0, Before::kSelect},
      {{{kFid1, 2, 30}, {kFid1 | kEof, 2, 30}}, 1, Before::kResume},
      {{{kFid0 | kEof, 3, 30}}}},
     {{3, 30}}, 2, true},
    // A stop and start inside a frame while the camera streams on (the alternate setting kept):
    // the rest of that frame is not delivered as a frame.
    {"RestartInsideAFrameWithTheSettingKept",
     {{{{kFid0, 1, 30}, {kFid0, 1, 30}}},
      {{{kFid0, 1, 30}, {kFid0 | kEof, 1, 30}}, 0, Before::kRestart},
      {{{kFid1 | kEof, 2, 30}}}},
     {{2, 30}}, 1, true},
    // With an alternate setting selected in between the camera begins afresh: its first frame is
    // whole and delivered.
    {"RestartWithTheSettingSelectedAgain",
     {{{{kFid0, 1, 30}, {kFid0, 1, 30}}},
      {{{kFid1, 2, 30}, {kFid1 | kEof, 2, 30}}, 0, Before::kRestartAfresh},
      {{{kFid0 | kEof, 3, 30}}}},
     {{2, 60}, {3, 30}}, 0},
};

std::vector<RuleRow> PayloadRuleRows() {
  std::vector<RuleRow> rows;
  for (bool bulk : {false, true})
    for (const PayloadRuleCase& rule : kPayloadRules)
      if (!bulk || !rule.isochOnly) rows.push_back({rule, bulk});
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Rules, PayloadRuleTest, ::testing::ValuesIn(PayloadRuleRows()),
                         [](const ::testing::TestParamInfo<RuleRow>& info) {
                           return std::string(info.param.bulk ? "Bulk" : "Isoch") + info.param.rule.name;
                         });

}  // namespace
}  // namespace kvz::usbtest

// What a stream reader counted of the frames it finished, as the tests and the benchmark read it,
// and whether a finished video frame waits for its pin.
#pragma once

#include "usb/stream_reader_core.h"

namespace kvz {

template <>
struct TestSeam<StreamReaderCore> {
  static StreamCounters Counters(StreamReaderCore& reader) {
    const KIRQL irql = reader.LockStream();
    const StreamCounters c = reader.counters_;
    reader.UnlockStream(irql);
    return c;
  }
  static bool StillArriving(StreamReaderCore& reader) {
    const KIRQL irql = reader.LockStream();
    const bool arriving = reader.frameOpen_ && reader.kind_ == kStreamStill;
    reader.UnlockStream(irql);
    return arriving;
  }
  static bool VideoFrameReady(StreamReaderCore& reader) {
    KIRQL irql;
    KeAcquireSpinLock(&reader.listLocks_[StreamReaderCore::kVideoReady], &irql);
    const bool ready = !IsListEmpty(&reader.lists_[StreamReaderCore::kVideoReady]);
    KeReleaseSpinLock(&reader.listLocks_[StreamReaderCore::kVideoReady], irql);
    return ready;
  }
};

namespace usbtest {

inline StreamCounters Counters(StreamReaderCore& reader) { return TestSeam<StreamReaderCore>::Counters(reader); }
inline bool StillArriving(StreamReaderCore& reader) { return TestSeam<StreamReaderCore>::StillArriving(reader); }
inline bool VideoFrameReady(StreamReaderCore& reader) { return TestSeam<StreamReaderCore>::VideoFrameReady(reader); }

}  // namespace usbtest
}  // namespace kvz

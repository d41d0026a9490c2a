// What a stream reader counted of the frames it finished, as the tests and the benchmark read it.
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
};

namespace usbtest {

inline StreamCounters Counters(StreamReaderCore& reader) { return TestSeam<StreamReaderCore>::Counters(reader); }

}  // namespace usbtest
}  // namespace kvz

// The streaming interface's bandwidth as the pins and the private test change it.
#pragma once
#include <wdm.h>

namespace kvz {

class StreamBandwidth {
 public:
  // The alternate setting for the payload size: selected on the way from zero bandwidth, and
  // again for a larger payload unless a video stream runs on the setting.
  virtual NTSTATUS SelectStreamingAltSetting(ULONG payloadSize) = 0;
  // Alternate setting 0 (on a bulk camera only the mark).
  virtual NTSTATUS SelectZeroBandwidth() = 0;

 protected:
  StreamBandwidth() = default;
  ~StreamBandwidth() = default;
};

}  // namespace kvz

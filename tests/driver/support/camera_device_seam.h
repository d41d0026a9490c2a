// What the device tests read of the device that nothing else reads.
#pragma once
#include "driver/device/camera_device.h"
#include "primitives/test_seam.h"

namespace kvz {

template <>
struct TestSeam<CameraDeviceBase> {
  static UnitContainer* Units(const CameraDeviceBase& device) { return device.controls_.Units(); }
  // The video-control interface number the device took from its hardware IDs.
  static USHORT InterfaceNumber(const CameraDeviceBase& device) { return device.interfaceNumber_; }
};

}  // namespace kvz

// What the device tests read or run of the device that nothing outside it reads or runs.
#pragma once
#include "driver/device/camera_device.h"
#include "primitives/test_seam.h"

namespace kvz {

template <>
struct TestSeam<CameraDeviceBase> {
  static UnitContainer* Units(const CameraDeviceBase& device) { return device.controls_.Units(); }
  // The video-control interface number the device took from its hardware IDs.
  static USHORT InterfaceNumber(const CameraDeviceBase& device) { return device.interfaceNumber_; }
  static bool IsChipIdentified(const CameraDeviceBase& device) { return device.IsChipIdentified(); }
  static NTSTATUS WriteSensorSetup(CameraDeviceBase& device) { return device.WriteSensorSetup(); }
};

}  // namespace kvz

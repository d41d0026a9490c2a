#include "driver/controls/camera_device_controls.h"

namespace kvz {

CameraDeviceControls* DeviceOf(PVOID ksObject) {
  PKSDEVICE device = ksObject ? KsGetDevice(ksObject) : nullptr;
  auto* context = device ? static_cast<KsDeviceContext*>(device->Context) : nullptr;
  return context ? context->Controls() : nullptr;
}

}  // namespace kvz

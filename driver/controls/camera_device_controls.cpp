#include "driver/controls/camera_device_controls.h"

namespace kvz {

namespace {

KsDeviceContext* ContextOf(PVOID ksObject) {
  PKSDEVICE device = ksObject ? KsGetDevice(ksObject) : nullptr;
  return device ? static_cast<KsDeviceContext*>(device->Context) : nullptr;
}

}  // namespace

CameraDeviceControls* ControlsOf(PVOID ksObject) {
  KsDeviceContext* context = ContextOf(ksObject);
  return context ? context->Controls() : nullptr;
}

PinDevice* PinDeviceOf(PVOID ksObject) {
  KsDeviceContext* context = ContextOf(ksObject);
  return context ? context->GetPinDevice() : nullptr;
}

}  // namespace kvz

// The device's control context: the property sets' view of the camera device.
#include "driver/device/device_control_context.h"

#include "driver/device/device_stream_control.h"
#include "driver/pins/unit_container.h"
#include "postproc/processor/frame_processor.h"
#include "primitives/pool_object.h"
#include "usb/idle_manager.h"

namespace kvz {

DeviceControlContext::DeviceControlContext(UsbDevice* usb, DeviceSettings* settings, FrameProcessor* processor,
                                           FaceWorkHost* faceWork)
    : usb_(usb), settings_(settings), processor_(processor), faceWork_(faceWork), width_(640), height_(480) {}

NTSTATUS DeviceControlContext::CreateUnits() {
  units_ = PoolNew<UnitContainer>(kTagUnitContainer, static_cast<CameraDeviceControls*>(this));
  return units_ ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

VOID DeviceControlContext::ReleaseUnits() {
  if (units_) units_->ReleaseConfiguration();
  PoolDelete(units_, kTagUnitContainer);
}

NTSTATUS DeviceControlContext::SetFaceRectangle(const RegionRect& rect, LONG width, LONG height) {
  return processor_->FaceExposure()->SetFaceRectangle(rect, width, height);
}

CameraControlHandler* DeviceControlContext::GetCameraControlHandler() {
  return units_ ? units_->CameraTerminal() : nullptr;
}

VideoProcAmpHandler* DeviceControlContext::GetVideoProcAmpHandler() {
  return units_ ? units_->ProcessingUnit() : nullptr;
}

PrivateControlHandler* DeviceControlContext::GetPrivateControlHandler() {
  return units_ ? units_->PrivateHandler() : nullptr;
}

RegionControlHandler* DeviceControlContext::GetRegionControlHandler() {
  return units_ ? units_->RegionHandler() : nullptr;
}

ExtensionUnitHandler* DeviceControlContext::FindExtensionUnit(const GUID& set) {
  return units_ ? units_->FindExtensionUnit(set) : nullptr;
}

FlickerControl* DeviceControlContext::GetFlickerControl() { return processor_; }

NTSTATUS DeviceControlContext::ClearFaceExposure() {
  if (!hasFaceExposureWindow_) return STATUS_SUCCESS;
  return processor_->FaceExposure()->ClearFaceExposureLocked();
}

VOID DeviceControlContext::GetFrameSize(LONG* width, LONG* height) {
  *width = ReadFlag(width_);
  *height = ReadFlag(height_);
}

VOID DeviceControlContext::SetFrameSize(LONG width, LONG height) {
  InterlockedExchange(&width_, width);
  InterlockedExchange(&height_, height);
}

LONG DeviceControlContext::GetIdleState() { return idle_ ? idle_->GetBusyCount() : 0; }

bool DeviceControlContext::GetResumeFlag() { return ReadFlag(resumeFlag_) != 0; }

VOID DeviceControlContext::ClearResumeFlag() { InterlockedExchange(&resumeFlag_, 0); }

}  // namespace kvz

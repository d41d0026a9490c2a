// The device's control context, what the property sets and the settings loader get from the KS
// device's Context (ControlsOf): the unit container with the control handlers, the frame size the
// region set fits to, the resume flag and the idle manager's busy count. The device holds it and
// hands it the parts it serves.
#pragma once
#include <wdm.h>
#include <ks.h>

#include "driver/controls/camera_device_controls.h"

namespace kvz {

class FrameProcessor;
class IdleManager;
class UnitContainer;

class DeviceControlContext final : public CameraDeviceControls {
 public:
  // The parts it serves, for the device's life: the camera's USB device and settings, the frame
  // processor (face window, flicker detection) and the face work flags.
  DeviceControlContext(UsbDevice* usb, DeviceSettings* settings, FrameProcessor* processor, FaceWorkHost* faceWork);
  DeviceControlContext(const DeviceControlContext&) = delete;
  DeviceControlContext& operator=(const DeviceControlContext&) = delete;
  ~DeviceControlContext() = default;

  // --- What the device starts and releases: the unit container (made at each start, with this
  // context for its handlers), whether the vendor unit has the face-exposure window, and the
  // idle manager while the device is started.
  NTSTATUS CreateUnits();
  VOID ReleaseUnits();
  UnitContainer* Units() const { return units_; }
  VOID SetFaceExposureWindow(bool present) { hasFaceExposureWindow_ = present; }
  VOID SetIdleManager(IdleManager* idle) { idle_ = idle; }

  // --- CameraDeviceCore, FaceWindowTarget (the device answers these two with the same) and
  // FaceWorkHost.
  UsbDevice* GetUsbDevice() override { return usb_; }
  DeviceSettings* GetSettings() override { return settings_; }
  NTSTATUS SetFaceRectangle(const RegionRect& rect, LONG width, LONG height) override;
  VOID SetFaceWorkFlags(LONG bits) override { faceWork_->SetFaceWorkFlags(bits); }
  VOID ClearFaceWorkFlags(LONG bits) override { faceWork_->ClearFaceWorkFlags(bits); }

  // --- CameraDeviceControls.
  CameraControlHandler* GetCameraControlHandler() override;
  VideoProcAmpHandler* GetVideoProcAmpHandler() override;
  PrivateControlHandler* GetPrivateControlHandler() override;
  RegionControlHandler* GetRegionControlHandler() override;
  ExtensionUnitHandler* FindExtensionUnit(const GUID& set) override;
  bool HasFaceExposureWindow() override { return hasFaceExposureWindow_; }
  FlickerControl* GetFlickerControl() override;
  // The camera's face-exposure window off (15 zero bytes to the vendor unit, under the
  // face-exposure mutex). Only a camera whose vendor unit has the window.
  NTSTATUS ClearFaceExposure() override;
  VOID GetFrameSize(LONG* width, LONG* height) override;
  LONG GetIdleState() override;
  bool GetResumeFlag() override;
  VOID ClearResumeFlag() override;

  // The capture stream's negotiated frame size (PinDevice::SetStreamFormat).
  VOID SetFrameSize(LONG width, LONG height);
  // System sleep: the next settings load knows the camera came back from it.
  VOID MarkResume() { InterlockedExchange(&resumeFlag_, 1); }

 private:
  // Every member is initialised here: PoolNew zeroes the block, but the compiler may drop that
  // zeroing before the constructor as a dead store, and the pool itself never zeroes a block.
  UsbDevice* usb_;
  DeviceSettings* settings_;
  FrameProcessor* processor_;
  FaceWorkHost* faceWork_;
  UnitContainer* units_{};
  IdleManager* idle_{};
  bool hasFaceExposureWindow_{};
  volatile LONG width_{};
  volatile LONG height_{};
  volatile LONG resumeFlag_{};
};

}  // namespace kvz

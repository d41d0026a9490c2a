// The one driver object per camera, the kernel-streaming device's Context (KsDeviceContext), which
// hands the property sets its control context. It is the camera's USB endpoint (through the
// UsbDevice it owns), holds the parsed descriptors, its stream control (with the transport) that
// it hands the filter and pins, the interrupt and test readers, the idle manager, the settings and
// the frame processor, and carries the plug-and-play and power life cycle and the private test
// request.
#pragma once
#include <wdm.h>
#include <ks.h>
#include <usb.h>

#include "driver/controls/camera_device_controls.h"
#include "driver/settings/device_settings.h"
#include "driver/pins/display_orientation.h"
#include "driver/pins/format_table_builder.h"
#include "driver/pins/capture_filter.h"
#include "driver/pins/pin_device.h"
#include "driver/device/device_control_context.h"
#include "driver/device/device_stream_control.h"
#include "face/face_exposure_control.h"
#include "common/face_services.h"
#include "postproc/base/frame_device.h"
#include "postproc/processor/frame_processor.h"
#include "postproc/processor/frame_processor_pins.h"
#include "usb/idle_manager.h"
#include "usb/test_stream_reader.h"
#include "usb/usb_device.h"
#include "usb/usb_limits.h"
#include "primitives/test_seam.h"

namespace kvz {

class UnitContainer;
class StreamTransport;
class InterruptPipeReader;
class TestStreamReader;
class ExtensionUnitHandler;
struct FrameBuffer;

// Each interface appears once among the device's bases, CameraDeviceCore through PinDevice,
// CameraIdentitySource through FrameDevice and FaceWindowTarget through FaceDeviceServices; the
// small ones several users share (FaceWorkHost, CameraIdentitySource) are handed out by the larger
// ones as views of the device. Its other public methods are its own dispatch's calls: plug and
// play and power, the power callback, DeviceAdd, and the driver entry's shutdown and private channel.
class CameraDeviceBase : public PinDevice,
                         public FrameDevice,
                         public FaceDeviceServices,
                         public FaceExposureDevice,
                         public FaceWorkHost,
                         public DeviceStreamSteps,
                         public KsDeviceContext {
 public:
  explicit CameraDeviceBase(PKSDEVICE device);
  CameraDeviceBase(const CameraDeviceBase&) = delete;
  CameraDeviceBase& operator=(const CameraDeviceBase&) = delete;

  // --- Plug and play and power, from the KS device dispatch; PASSIVE_LEVEL.
  virtual NTSTATUS Start() = 0;
  virtual VOID Stop() = 0;
  // A stop frees what open filters reach: it is refused (STATUS_DEVICE_BUSY) while any filter is
  // open, and once accepted no filter opens until the stop or its cancel.
  NTSTATUS QueryStop();
  VOID CancelStop();
  NTSTATUS QueryCapabilities(PDEVICE_CAPABILITIES capabilities);
  virtual VOID MarkRemoved() = 0;
  virtual VOID SetPower(DEVICE_POWER_STATE state) = 0;
  // The driver entry's shutdown request.
  NTSTATUS Shutdown();
  // The power-state callback's body; PASSIVE_LEVEL.
  VOID OnSystemPowerState(bool backInWorkingState);

  // --- The private channel: DeviceAdd registers its interface, the driver entry's dispatch runs
  // the test.
  NTSTATUS RegisterPrivateInterface(PUNICODE_STRING reference);
  bool HasPrivateUnit() const { return privateUnitPresent_ != 0; }
  bool IsSystemSuspended() const { return ReadFlag(systemSuspended_) != 0; }
  // The private channel's busy flag, under the device's spin lock: STATUS_TOO_MANY_COMMANDS while
  // a test runs, STATUS_NOT_SUPPORTED without the test unit or once release has begun.
  NTSTATUS MarkTestBusy();
  VOID ClearTestBusy();
  // Runs the camera's private test; only the private channel calls it, with the busy flag held.
  NTSTATUS RunTestStream(PULONG result);

  // --- KsDeviceContext: the device is the KS device's Context; the property sets get its
  // control context, the filter and pins the device itself as PinDevice.
  DeviceControlContext* Controls() override { return &controls_; }
  PinDevice* GetPinDevice() override { return this; }

  // --- CameraDeviceCore (PinDevice's base: the filter and pins) and FaceWindowTarget
  // (FaceDeviceServices' base: face detection): the control context's answers, which the property
  // sets get from it directly.
  UsbDevice* GetUsbDevice() override { return controls_.GetUsbDevice(); }
  DeviceSettings* GetSettings() override { return controls_.GetSettings(); }
  NTSTATUS SetFaceRectangle(const RegionRect& rect, LONG width, LONG height) override {
    return controls_.SetFaceRectangle(rect, width, height);
  }

  // --- CameraIdentitySource (FrameDevice's base: the frame processor; the pins through IdentitySource).
  CameraIdentitySource* IdentitySource() override { return this; }
  CameraIdentity Identity() const override {
    return CameraIdentity{listedCamera_ != 0, chipFamily_, ReadFlag(displayOrientation_)};
  }

  // --- PinDevice (capture filter and pins).
  StreamOwnership* GetStreamOwnership() override { return &streamOwners_; }
  DeviceStreamControl* Streams() override { return &streams_; }
  ULONG GetPowerState() override { return static_cast<ULONG>(ReadFlag(powerState_)); }
  VOID CancelIdleTimer() override;
  VOID RestartIdleTimer() override;
  NTSTATUS PowerUpAndWait() override;
  NTSTATUS OpenFilterInstance() override;
  VOID CloseFilterInstance() override;
  ULONG GetDataRanges(const PKSDATARANGE** ranges, ULONG streamType) override;
  bool FindFormatEntry(FrameEntry* entry, ULONG subtype, ULONG width, ULONG height, ULONG streamType) override;
  bool SetStreamFormat(FrameEntry* entry, ULONG subtype, ULONG width, ULONG height, ULONG streamType) override;
  ULONG PickFrameInterval(const FrameEntry& entry, ULONGLONG requested) override;
  bool GetPinDataRange(FrameEntry* entry, ULONG index, ULONG kind) override;
  NTSTATUS GetCurWithRetry() override;
  VOID StepCaptureStream() override;
  LONG GetCaptureRunning() override { return ReadFlag(captureRunning_); }
  VOID SetCaptureRunning(LONG running) override { InterlockedExchange(&captureRunning_, running); }
  LONG GetRestartPending() override { return ReadFlag(restartPending_); }
  VOID ClearRestartPending() override { InterlockedExchange(&restartPending_, 0); }
  VOID SetDisplayOrientation(LONG quarterTurns) override { InterlockedExchange(&displayOrientation_, quarterTurns); }
  VOID SetCaptureOrientation(CaptureOrientation* orientation) override { captureOrientation_ = orientation; }
  bool IsTestRunning() override;
  VOID RequestTestStop() override;
  PinProcessing* Processing() override { return &pinProcessing_; }

  // --- FrameDevice (the frame processor).
  CameraServices* Services() override;
  VOID ReadFrameSettings(FrameSettings* settings) const override;
  VOID StoreFlickerDetectValue(LONG value) override;
  // Face work needs the vendor unit's face-exposure window: a camera without it gets none.
  FaceDeviceServices* FaceServices() override { return controls_.HasFaceExposureWindow() ? this : nullptr; }

  // --- FaceWorkHost, handed out by every interface above whose user changes the face work flags.
  FaceWorkHost* FaceWork() override { return this; }
  VOID SetFaceWorkFlags(LONG bits) override { faceWork_.Set(bits); }
  VOID ClearFaceWorkFlags(LONG bits) override { faceWork_.Clear(bits); }

  // --- FaceDeviceServices (face detection) and FaceExposureDevice (the face-region exposure).
  PKMUTEX FaceDetectionMutex() override { return &faceDetectMutex_; }
  VOID ReadFaceWorkSwitches(FaceWorkSwitches* switches) override;
  PKMUTEX FaceExposureMutex() override { return &faceExposureMutex_; }
  CameraServices& Camera() override { return *usb_.Services(); }

 protected:
  template <class T>
  friend struct TestSeam;

  ~CameraDeviceBase();

  // The device power states the idle manager reads.
  class IdleHost final : public IdlePowerHost {
   public:
    explicit IdleHost(CameraDeviceBase* device) : device_(device) {}
    DEVICE_POWER_STATE GetPowerState() override;
    DEVICE_POWER_STATE GetRequestedPowerState() override;

   private:
    CameraDeviceBase* device_;
  };

  bool IdentifyVendorChip();
  NTSTATUS Initialize();
  VOID Release();
  // Records the private test unit (called by Initialize after chip identification).
  VOID ProbePrivateUnit();
  NTSTATUS WriteSensorSetup();
  NTSTATUS WriteWhiteBalanceGains();
  bool IsInitialized() const { return initialized_ != 0; }
  // Chip identification found one of the vendor's chips (a standard UVC camera is not identified).
  bool IsChipIdentified() const { return chipFamily_ != 0; }
  const KSFILTER_DESCRIPTOR* FilterDescriptor() const { return filter_.Descriptor(); }
  NTSTATUS SelectControlInterface();
  NTSTATUS CreateTransports();
  VOID ReadHardwareIdentity();
  VOID RegisterPowerCallback();
  VOID UnregisterPowerCallback();
  VOID WaitForTestEnd(ULONG step);
  ExtensionUnitHandler* VendorUnit();
  bool ReadChipIdentity(ExtensionUnitHandler* vendor);
  // Stream start and stop restart flicker detection (the capture pin restarts it through PinProcessing).
  VOID ResetFlickerDetection();
  // --- DeviceStreamSteps (the stream control, under its stream lock).
  VOID ResetFaceExposure() override;
  VOID ApplyStoredManualExposure() override;
  VOID StartInterruptReader() override;
  VOID RestoreStoredControls() override;
  VOID StreamStarted() override;
  VOID StreamStopped() override;
  VOID StreamResumed() override;
  // The streaming alternate setting for a payload size: the first whose bandwidth is at least the
  // payload (a USB 3 camera on Windows 7 or earlier: the last one).
  UCHAR ChooseAltSetting(ULONG payloadSize) override;
  // Selects interface->AlternateSetting; on success the selected record replaces *interface.
  // capacity: the bytes the caller's record has room for.
  NTSTATUS SelectAltSetting(PUSBD_INTERFACE_INFORMATION interface, ULONG capacity) override;

  // Every member is initialised here: PoolNew zeroes the block, but the compiler may drop that
  // zeroing before the constructor as a dead store, and the pool itself never zeroes a block.
  PKSDEVICE ksDevice_;
  UsbDevice usb_;
  DeviceSettings settings_;
  FrameProcessor processor_;
  DevicePinProcessing pinProcessing_;  // processor_ with this device, for the pins
  StreamOwnership streamOwners_;
  IdleHost idleHost_;

  // Identity.
  ULONG chipFamily_{};
  ULONG usb3_{};
  ULONG singleIdentifier_{};
  ULONG listedCamera_{};
  USHORT interfaceNumber_{};
  WCHAR driverKeyName_[kRegistryPathChars / 2]{};
  WCHAR hardwareIds_[kRegistryPathChars / 2]{};

  // Descriptors and USB configuration.
  PUCHAR deviceDescriptor_{};
  PUCHAR configurationDescriptor_{};
  ULONG configurationLength_{};
  USBD_CONFIGURATION_HANDLE configurationHandle_{};
  PUSBD_INTERFACE_INFORMATION controlInterface_{};
  ULONG bulk_{};


  // Owned objects created at start (the unit container is the control context's).
  PinFormats formats_;  // the pins' format tables, built from the container's model
  TestStreamReader* testReader_{};
  InterruptPipeReader* interruptReader_{};
  IdleManager* idleManager_{};
  CaptureFilterDescriptor filter_;  // rebuilt at every start
  ULONG nodeCount_{};
  // The transport and the stream steps under the stream lock, handed to the pins.
  DeviceStreamControl streams_;
  // The property sets' view of the device, handed out through the KS device's Context.
  DeviceControlContext controls_;

  // Synchronisation.
  KMUTEX faceExposureMutex_;
  KMUTEX faceDetectMutex_;
  KSPIN_LOCK testLock_;
  KSPIN_LOCK filterLock_;

  // Flags and counters.
  volatile LONG initialized_{};
  volatile LONG captureRunning_{};
  LONG sensorSetupCountdown_{};
  // The running capture pin's orientation poll; read and stepped only in that pin's processing.
  CaptureOrientation* captureOrientation_{};
  volatile LONG restartPending_{};
  volatile LONG displayOrientation_{};
  volatile LONG whiteBalanceFirstRun_{};
  LONG testBusy_{};         // under testLock_
  LONG testsBlocked_{};     // under testLock_: release has begun
  LONG openFilters_{};      // under filterLock_
  LONG stopPending_{};      // under filterLock_: a stop was accepted and has not come or been cancelled
  volatile LONG privateUnitPresent_{};
  volatile LONG systemSuspended_{};
  LONGLONG sleepStartedAt_{};  // the power callback's own: the last sleep's system time
  volatile LONG powerState_{};
  volatile LONG requestedPowerState_{};
  FaceWorkFlags faceWork_;

  UNICODE_STRING interfaceLinkName_{};
  PCALLBACK_OBJECT powerCallbackObject_{};
  PVOID powerCallbackHandle_{};
};

class CameraDevice final : public CameraDeviceBase {
 public:
  explicit CameraDevice(PKSDEVICE device) : CameraDeviceBase(device) {}
  ~CameraDevice();

  NTSTATUS Start() override;
  VOID Stop() override;
  VOID MarkRemoved() override;
  VOID SetPower(DEVICE_POWER_STATE state) override;

  // The object bag's free callback: destroys and frees the device.
  static VOID NTAPI Free(PVOID device);
};

// The camera device a KS object's KS device holds as Context; null without one.
CameraDevice* CameraOf(PVOID ksObject);

// The device add routine and the device descriptor the driver entry hands to the class driver.
NTSTATUS NTAPI DeviceAdd(PKSDEVICE device);
extern const KSDEVICE_DESCRIPTOR CameraDeviceDescriptor;

// The driver's private device interface class and its reference string.
extern const GUID KVZ_PRIVATE_INTERFACE_CLASS;
extern const WCHAR kPrivateReferenceString[];

}  // namespace kvz

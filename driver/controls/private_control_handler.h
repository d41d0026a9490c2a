// The driver's own settings set: mirror and flip, digital zoom and pan, rotation, outdoor mode,
// white-balance gains, image quality, panel mode and two fixed texts.
#pragma once
#include <wdm.h>
#include <ks.h>

#include "driver/controls/control_handler.h"
#include "driver/controls/private_property.h"

namespace kvz {

class UsbDevice;
class CameraDeviceControls;

constexpr ULONG kPrivateItemCount = 33;

class PrivateControlHandler final : public ControlHandler {
 public:
  // camera: the device whose settings the set keeps and whose USB device sends its requests.
  explicit PrivateControlHandler(CameraDeviceControls* camera);
  ~PrivateControlHandler();

  NTSTATUS BuildPropertySet() override;
  NTSTATUS Get(PKSPROPERTY property, PVOID data, ULONG dataLength) override;
  NTSTATUS Set(PKSPROPERTY property, PVOID data, ULONG dataLength) override;

 private:
  CameraDeviceControls* camera_;
  UsbDevice* device_;
  KSPROPERTY_ITEM items_[kPrivateItemCount];
};

NTSTATUS NTAPI PrivateControlGetHandler(PIRP irp, PKSIDENTIFIER property, PVOID data);
NTSTATUS NTAPI PrivateControlSetHandler(PIRP irp, PKSIDENTIFIER property, PVOID data);

}  // namespace kvz

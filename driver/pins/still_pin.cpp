#include "driver/pins/still_pin.h"

#include "driver/pins/capture_filter.h"
#include "driver/pins/pin_constants.h"
#include "driver/pins/pin_device.h"
#include "postproc/processor/frame_processor_pins.h"
#include "primitives/driver_memory.h"
#include "primitives/pool_object.h"
#include "usb/usb_device.h"

namespace kvz {

const KSPIN_DISPATCH kStillPinDispatch = {
    StillPin::Create,        // Create: the pin object, its format copy and framing
    PinCloseThunk,           // Close: still buffer, still button off
    PinProcessThunk,         // Process: one still frame into the client's buffer
    nullptr,                 // Reset
    PinSetDataFormat,        // SetDataFormat
    PinSetDeviceStateThunk,  // SetDeviceState
    nullptr,                 // Connect
    nullptr,                 // Disconnect
    nullptr,                 // Clock
    nullptr,                 // Allocator
};

StillPin::StillPin(PKSPIN pin)
    : CameraPinBase(pin),
      CurrentFrame(),
      OutputSubtype(0),
      Converter(Processing),
      CountedRunning(false),
      ReadWaited(false) {}

NTSTATUS NTAPI StillPin::Create(PKSPIN pin, PIRP irp) {
  PAGED_CODE();
  auto* object = PoolNew<StillPin>(kTagStillPin, pin);
  if (!object) return STATUS_INSUFFICIENT_RESOURCES;
  if (!object->Device) {
    PoolDelete(object, kTagStillPin);
    return STATUS_UNSUCCESSFUL;
  }
  return object->CreateCommon(irp);
}

VOID StillPin::Destroy() {
  StillPin* self = this;
  PoolDelete(self, kTagStillPin);
}

NTSTATUS StillPin::Close() {
  PAGED_CODE();
  KsPinAcquireProcessingMutex(Pin);
  Converter.Release();
  KsPinReleaseProcessingMutex(Pin);
  if (Device) {
    CountRunning(false);
    ReleaseStream(kStreamStill);
  }
  return STATUS_SUCCESS;
}

// A button press triggers a still only while a still pin runs to take it: pressed while this pin
// is stopped or paused, the camera's still would be lost.
VOID StillPin::CountRunning(bool running) {
  if (running == CountedRunning) return;
  if (running) {
    Device->GetUsbDevice()->AddStillPin();
  } else {
    Device->GetUsbDevice()->RemoveStillPin();
  }
  CountedRunning = running;
}

NTSTATUS StillPin::BuildProbe(PUCHAR* block, PULONG length) {
  PAGED_CODE();
  auto* probe = static_cast<StillProbeControl*>(ExAllocatePoolWithTag(DriverPoolType, kStillProbeLength, kTagStillProbe));
  if (!probe) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(probe, kStillProbeLength);
  *block = reinterpret_cast<PUCHAR>(probe);
  *length = kStillProbeLength;
  const KS_BITMAPINFOHEADER& bitmap = ConnectionFormat->bmiHeader;
  OutputSubtype = bitmap.biCompression ? bitmap.biCompression : kSubtypeRgb24;
  const bool found = Device->SetStreamFormat(&CurrentFrame, OutputSubtype, static_cast<ULONG>(bitmap.biWidth),
                                             static_cast<ULONG>(bitmap.biHeight), kStreamStill);
  // The converter follows the frame entry as it stands, found or not, as Process reads it.
  Converter.SetFormats({CurrentFrame.SourceCode, CurrentFrame.SourceWidth, CurrentFrame.SourceHeight, OutputSubtype,
                        CurrentFrame.Width, CurrentFrame.Height, false});
  if (!found) return STATUS_UNSUCCESSFUL;
  probe->bFormatIndex = CurrentFrame.FormatIndex;
  probe->bFrameIndex = CurrentFrame.FrameIndex;
  return STATUS_SUCCESS;
}

NTSTATUS StillPin::CommitProbe(PUCHAR block, ULONG length) {
  PAGED_CODE();
  NTSTATUS status = ProbeCommitControl(kVsStillProbeControl, kVsStillCommitControl, block, length);
  if (NT_SUCCESS(status)) PayloadSize = reinterpret_cast<const StillProbeControl*>(block)->dwMaxPayloadTransferSize;
  return status;
}

NTSTATUS StillPin::SetDeviceState(KSSTATE to, KSSTATE from) {
  PAGED_CODE();
  NTSTATUS status = STATUS_SUCCESS;
  switch (to) {
    case KSSTATE_STOP:
      // Only the pin that holds the still stream stops it.
      if (OwnsStream(kStreamStill)) {
        if (StreamState != kPinStopped) {
          KsPinAcquireProcessingMutex(Pin);
          Device->Streams()->StopStream(kStreamStill);
          KsPinReleaseProcessingMutex(Pin);
        }
        StreamState = kPinStopped;
        ReleaseStream(kStreamStill);
      }
      break;
    case KSSTATE_ACQUIRE:
      if (from != KSSTATE_STOP) break;
      if (!ClaimStream(kStreamStill)) return STATUS_UNSUCCESSFUL;
      status = NegotiateProbe();
      if (NT_SUCCESS(status)) status = Filter ? Filter->ConfigureStream(ConnectionFormat, PayloadSize, kStreamStill)
                                              : STATUS_UNSUCCESSFUL;
      if (!NT_SUCCESS(status)) ReleaseStream(kStreamStill);
      break;
    case KSSTATE_PAUSE:
      if (from == KSSTATE_RUN) {
        CountRunning(false);
        StreamState = kPinPaused;
        Device->GetStreamOwnership()->SetRunning(kStreamStill, Pin, nullptr);
      }
      break;
    case KSSTATE_RUN:
      // Stills of their own endpoint never reach the still stream this pin reads.
      if (CurrentFrame.OwnStillEndpoint) return STATUS_NOT_SUPPORTED;
      if (StreamState == kPinPaused) {
        KsPinAcquireProcessingMutex(Pin);
        Device->Streams()->StopStream(kStreamStill);
        KsPinReleaseProcessingMutex(Pin);
        if (NT_SUCCESS(NegotiateProbe()) && Filter) Filter->ConfigureStream(ConnectionFormat, PayloadSize, kStreamStill);
      }
      status = PayloadSize != 0 && Filter ? Filter->StartStream(Pin, kStreamStill) : STATUS_UNSUCCESSFUL;
      if (NT_SUCCESS(status)) {
        StreamState = kPinRunning;
        ReadWaited = false;
        CountRunning(true);
        Device->GetStreamOwnership()->SetRunning(kStreamStill, Pin, KsPinGetParentFilter(Pin));
      }
      break;
  }
  return status;
}

// A still goes to the read waiting for it, or waits for the client's next read (a trigger sent
// before the read); a still that finds no read where one had waited since the last still belongs
// to a read the client gave up, and is dropped rather than handed to a later trigger's read.
// Process runs at each still's arrival too, read or not (the pin's flags).
NTSTATUS StillPin::Process() {
  PAGED_CODE();
  KsPinAcquireProcessingMutex(Pin);
  FrameBuffer* frame = nullptr;
  PUCHAR data = nullptr;
  PKSSTREAM_POINTER pointer = KsPinGetLeadingEdgeStreamPointer(Pin, KSSTREAM_POINTER_STATE_LOCKED);
  if (!pointer) {
    while (ReadWaited && Device->Streams()->TakeFrame(&frame, &data, kStreamStill, kTakeOldest, nullptr) != 0)
      Device->Streams()->ReturnFrame(frame, kStreamStill);
    if (frame) Device->Streams()->ReturnFrame(frame, kStreamStill);
    ReadWaited = false;
    KsPinReleaseProcessingMutex(Pin);
    return STATUS_PENDING;
  }
  ReadWaited = true;
  const ULONG length = Device->Streams()->TakeFrame(&frame, &data, kStreamStill, kTakeOldest, nullptr);
  if (length == 0) {
    if (frame) Device->Streams()->ReturnFrame(frame, kStreamStill);
    KsStreamPointerUnlock(pointer, FALSE);
    KsPinReleaseProcessingMutex(Pin);
    return STATUS_PENDING;
  }

  ULONG used = 0;
  bool deliver = false;
  if (OutputSubtype == kSubtypeRgb24 || OutputSubtype == kSubtypeYuy2) {
    PUCHAR picture = Converter.Convert(data, length);
    deliver = picture != nullptr;
    if (deliver) {
      // A still that does not fit is delivered empty, as an MJPG one is: a part of a picture is
      // no still.
      const ULONGLONG bytes = static_cast<ULONGLONG>(CurrentFrame.Width) * CurrentFrame.Height *
                              (OutputSubtype == kSubtypeRgb24 ? 3 : 2);
      used = pointer->OffsetOut.Remaining < bytes ? 0 : static_cast<ULONG>(bytes);
      RtlCopyMemory(pointer->OffsetOut.Data, picture, used);
    }
  } else {
    deliver = true;
    // A still that does not fit is delivered empty.
    used = pointer->OffsetOut.Remaining < length ? 0 : length;
    RtlCopyMemory(pointer->OffsetOut.Data, data, used);
  }

  Device->Streams()->ReturnFrame(frame, kStreamStill);
  if (!deliver) {
    KsStreamPointerUnlock(pointer, FALSE);
    KsPinReleaseProcessingMutex(Pin);
    return STATUS_SUCCESS;
  }
  PKSSTREAM_HEADER header = pointer->StreamHeader;
  header->Duration = ConnectionFormat->AvgTimePerFrame;
  header->PresentationTime.Numerator = 1;
  header->PresentationTime.Denominator = 1;
  header->PresentationTime.Time = 0;
  header->OptionsFlags = kStillOptions;
  header->DataUsed = used;
  KsStreamPointerUnlock(pointer, TRUE);
  // The still is the waiting read's; another queued read is seen at once by the next call.
  ReadWaited = false;
  KsPinReleaseProcessingMutex(Pin);
  return STATUS_SUCCESS;
}

}  // namespace kvz

#include "postproc/convert/still_converter.h"

#include "jpeg/mjpeg_decoder.h"
#include "postproc/convert/pin_conversion.h"
#include "postproc/base/frame_format.h"
#include "postproc/processor/frame_processor_pins.h"
#include "primitives/driver_memory.h"
#include "primitives/pool_object.h"

namespace kvz {

namespace {

ULONG AlignUp(ULONG value, ULONG unit) { return (value + unit - 1) / unit * unit; }

}  // namespace

StillConverter::StillConverter(PinProcessing* processing)
    : processing_(processing), formats_(), decoder_(nullptr), buffer_(nullptr), bufferSize_(0) {}

VOID StillConverter::SetFormats(const ConversionFormats& formats) { formats_ = formats; }

VOID StillConverter::Release() {
  PoolDelete(decoder_, jpeg::kDecoderPoolTag);
  ReleaseBuffer();
}

VOID StillConverter::ReleaseBuffer() {
  if (buffer_) ExFreePoolWithTag(buffer_, kTagStill);
  buffer_ = nullptr;
  bufferSize_ = 0;
}

bool StillConverter::EnsureBuffer(ULONG size) {
  if (buffer_ && bufferSize_ == size) return true;
  ReleaseBuffer();
  buffer_ = size <= 0x7FFFFFFFu ? static_cast<PUCHAR>(ExAllocatePoolWithTag(DriverPoolType, size, kTagStill)) : nullptr;
  if (buffer_) bufferSize_ = size;
  return buffer_ != nullptr;
}

PUCHAR StillConverter::Convert(const UCHAR* frame, ULONG length) {
  const ULONG sw = formats_.cameraWidth, sh = formats_.cameraHeight;
  const ULONG w = formats_.offeredWidth, h = formats_.offeredHeight;
  const ULONGLONG camera = static_cast<ULONGLONG>(sw) * sh * 2;
  // An MJPEG still (offered only as RGB24) is decoded to YUY2 first, into rows of whole 16 x 8
  // blocks; a YUY2 one must be the whole picture.
  const bool mjpeg = formats_.cameraSubtype == kSubtypeMjpg;
  if (!mjpeg && length != camera) return nullptr;
  const ULONGLONG decoded = mjpeg ? static_cast<ULONGLONG>(AlignUp(sw, 16)) * AlignUp(sh, 8) * 2 : camera;
  // The effects work in place on YUY2: room for the camera picture they start from and for the
  // offered picture they leave (the scaling effect when the format file added the size). An
  // RGB24 still is converted from their result into the rest of the buffer.
  const ULONGLONG offered = static_cast<ULONGLONG>(w) * h * 2;
  const ULONGLONG picture = decoded > offered ? decoded : offered;
  const ULONGLONG rgb = formats_.offeredSubtype == kSubtypeRgb24 ? static_cast<ULONGLONG>(w) * h * 3 : 0;
  if (picture + rgb > kMaxImageBytes || !EnsureBuffer(static_cast<ULONG>(picture + rgb))) return nullptr;
  if (mjpeg) {
    if (!decoder_) decoder_ = PoolNew<jpeg::MjpegDecoder>(jpeg::kDecoderPoolTag);
    int32_t outWidth = static_cast<int32_t>(sw), outHeight = static_cast<int32_t>(sh);
    // length is at most the camera frame's buffer, SW x SH x 2: within 31 bits.
    if (!decoder_ ||
        decoder_->Decode(frame, static_cast<int32_t>(length), buffer_, static_cast<int32_t>(camera), &outWidth,
                         &outHeight, kPixelYuy2) != 0 ||
        outWidth != static_cast<int32_t>(sw) || outHeight != static_cast<int32_t>(sh))
      return nullptr;
  } else {
    RtlCopyMemory(buffer_, frame, length);
  }
  const NTSTATUS status =
      processing_->RunStillEffects(buffer_, static_cast<ULONG>(picture), formats_.offeredSubtype, static_cast<LONG>(sw),
                                   static_cast<LONG>(sh), static_cast<LONG>(w), static_cast<LONG>(h));
  // Without its effects a still at the camera's size is still whole; a scaled one is not there.
  if (!NT_SUCCESS(status) && (sw != w || sh != h)) return nullptr;
  if (!rgb) return buffer_;
  ConvertYuy2ToRgb24(buffer_, buffer_ + picture, w, h);
  return buffer_ + picture;
}

}  // namespace kvz

// The still stream's way from the camera's still to the one offered to the client: an MJPEG still
// decoded to YUY2, the effects at the offered size (the scaling effect for a size the format file
// added), then YUY2 as it is or RGB24 bottom-up. The converter owns its decoder and the still
// buffer the effects work in.
#pragma once
#include <wdm.h>

#include "postproc/convert/frame_converter.h"

namespace kvz {

namespace jpeg {
class MjpegDecoder;
}  // namespace jpeg
class PinProcessing;

class StillConverter {
 public:
  static constexpr ULONG kTagStill = 'Ptmp';

  // processing: the pin's post-processing, for the converter's life.
  explicit StillConverter(PinProcessing* processing);
  StillConverter(const StillConverter&) = delete;
  StillConverter& operator=(const StillConverter&) = delete;

  // Takes the stream's formats (each probe): a YUY2 camera still offered as YUY2 or RGB24, an
  // MJPEG one as RGB24.
  VOID SetFormats(const ConversionFormats& formats);
  // The camera's still of length bytes (a YUY2 one exactly the camera's picture, an MJPEG one of
  // the camera's size) through the effects at the offered size, as delivered
  // (YUY2 or bottom-up RGB24), in the still buffer; null to drop it. PASSIVE_LEVEL, one still at a
  // time (the pin's processing mutex).
  PUCHAR Convert(const UCHAR* frame, ULONG length);
  // Frees the decoder and the still buffer (the pin's close).
  VOID Release();

 private:
  VOID ReleaseBuffer();
  // A still buffer of exactly size bytes, reallocated when the size changed.
  bool EnsureBuffer(ULONG size);

  PinProcessing* processing_;
  ConversionFormats formats_;
  jpeg::MjpegDecoder* decoder_;
  PUCHAR buffer_;
  ULONG bufferSize_;
};

}  // namespace kvz

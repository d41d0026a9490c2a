// The camera's own account of every frame it began: what a host that missed nothing should have.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvz::simcam {

struct LoggedFrame {
  uint64_t number = 0;  // in the order begun (FramesBegun before it began)
  bool still = false;
  // Every payload reached a transfer the host had queued, none bent by an armed fault, an attack
  // switch or a failed packet or transfer, and the last carried EOF.
  bool whole = false;
  uint64_t begin = 0;     // kernel time of its first payload
  uint64_t handedOver = 0;  // kernel time the transfer with its last payload completed to the host
  uint64_t digest = 0;      // PictureDigest of the picture the camera meant to send, before any fault bent it
};

// FNV-1a over the bytes: a host tells which frame it got, also where the picture carries no number.
uint64_t PictureDigest(const uint8_t* bytes, size_t length);

}  // namespace kvz::simcam

// The driver's private settings set as a client sees it: the set's GUID and the data block every
// request of it carries, in and out. It includes none of the driver's own headers, so the capture
// tool and the tests take the layout from here alone.
#pragma once
#include <wdm.h>
#include <ks.h>

#include <stddef.h>

namespace kvz {

// {6C8E1A52-3D0F-4F61-9B27-5A0C4E7D9310}
KVZ_KS_GUID(PROPSETID_KVZ_PRIVATE, 0x6C8E1A52, 0x3D0F, 0x4F61, 0x9B, 0x27, 0x5A, 0x0C, 0x4E, 0x7D, 0x93, 0x10);

// What a GET of a ranged item answers after the value.
struct PrivatePropertyRange {
  LONGLONG maximum;
  LONGLONG minimum;
  LONGLONG step;
  LONGLONG defaultValue;
  LONGLONG flags;
  LONGLONG capabilities;
};

// The request and its answer alike; a field an item does not answer keeps the request's bytes.
struct PrivatePropertyData {
  KSPROPERTY property;
  ULONG reserved;
  LONG value;
  // The text first: an empty initialiser zeroes all of the block.
  union {
    CHAR text[72];  // the two text items' answer, in place of a range
    PrivatePropertyRange range;
  };
};

constexpr ULONG kPrivateDataSize = sizeof(PrivatePropertyData);
static_assert(kPrivateDataSize == 104, "the private set's data block");
static_assert(offsetof(PrivatePropertyData, value) == 28 && offsetof(PrivatePropertyData, range) == 32,
              "the private set's value and range");

}  // namespace kvz

// A camera's clock time in one call, for the recordings tests' tables.
#pragma once

#include <cstdint>

#include "recordings.h"  // the host tools' record layouts (tools/rdz_host)

namespace rdz::gwtest {

inline host::DeviceTime At(int y, int mo, int d, int h, int mi, int s) {
  host::DeviceTime t;
  t.year = static_cast<uint16_t>(y);
  t.month = static_cast<uint8_t>(mo);
  t.day = static_cast<uint8_t>(d);
  t.hour = static_cast<uint8_t>(h);
  t.minute = static_cast<uint8_t>(mi);
  t.second = static_cast<uint8_t>(s);
  return t;
}

}  // namespace rdz::gwtest

/* Compiled as strict C99: the device header must stand on its own, and its
 * records must have in C the layout they have in C++ (device_header_test.cpp). */
#include "RiDizIvo_device.h"

#include "device_header_c99.h"

#define RDZ_C_LAYOUT(type, field) {#type, #field, sizeof(type), offsetof(type, field)},
static const RdzCLayout kLayouts[] = {RDZ_DEVICE_RECORDS(RDZ_C_LAYOUT)};

const RdzCLayout *rdz_device_c_layouts(size_t *count) {
  *count = sizeof kLayouts / sizeof kLayouts[0];
  return kLayouts;
}

uint32_t rdz_device_c_flag(const char *text) {
  /* The flags are the u32 values of their wire bytes read little-endian. */
  const unsigned char *b = (const unsigned char *)text;
  return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
}

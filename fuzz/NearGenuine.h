#pragma once

// Maps a fuzz input onto bytes near a genuine value, so that mutations reach
// past the first checks: first byte even -> the rest of the input as it
// came; odd -> the rest XORed onto `genuine` (grown with zeros when the input
// is longer). `size` is at least 1.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "veltrana/platform/types/Bytes.h"

namespace fuzzing {

inline veltrana::Bytes nearGenuine(const veltrana::Bytes& genuine, const std::uint8_t* data,
                                   std::size_t size) {
  veltrana::Bytes input(data + 1, data + size);
  if (!(data[0] & 1)) return input;
  veltrana::Bytes patched = genuine;
  patched.resize(std::max(patched.size(), input.size()));
  for (std::size_t i = 0; i < input.size(); ++i) patched[i] ^= input[i];
  return patched;
}

}  // namespace fuzzing

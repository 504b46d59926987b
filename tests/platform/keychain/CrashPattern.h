#pragma once

// What the crash writer stores, so the test can check every reported write.

#include <string>

#include "veltrana/platform/types/Bytes.h"

namespace veltrana::platform {

inline constexpr const char* kCrashService = "crash";

inline std::string crashItemAccount(long n) { return "item-" + std::to_string(n); }

/// 1 to 4 KiB, so items span pages and overflow pages; its bytes depend on n.
inline Bytes crashItemData(long n) {
  Bytes data(1024 + static_cast<std::size_t>(n % 4) * 1024);
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<std::uint8_t>((static_cast<std::size_t>(n) * 31 + i * 7) & 0xff);
  return data;
}

}  // namespace veltrana::platform

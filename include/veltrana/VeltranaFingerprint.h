#pragma once

#include <string>
#include <utility>

#include "veltrana/platform/types/Bytes.h"

namespace veltrana {

/// The safety number of the end-to-end encrypted session with one user.
/// Show `displayable()` to the user; the peer's `scannable()` form, read for
/// example from a QR code, is what `Veltrana::isFingerprintValid` checks.
/// Only the kit makes one; the app reads it.
class VeltranaFingerprint {
 public:
  VeltranaFingerprint(std::string displayable, Bytes scannable)
      : displayable_(std::move(displayable)), scannable_(std::move(scannable)) {}

  const std::string& displayable() const { return displayable_; }
  const Bytes& scannable() const { return scannable_; }

 private:
  std::string displayable_;
  Bytes scannable_;
};

}  // namespace veltrana

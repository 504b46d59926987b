#pragma once

#include <cstdint>

namespace veltrana {

/// How far and how long mesh and broadcast messages travel. Chosen at start;
/// it fixes, for every message this device creates or relays, the hop count,
/// the relay budget, how long the message may still be shared and how long
/// it lives:
///
/// | profile              | hops | relay budget | shared for | lives for |
/// |----------------------|------|--------------|------------|-----------|
/// | `standard`           | 100  | 200          | 15000 s    | 24 h      |
/// | `highDensityNetwork` | 50   | 50           | 10000 s    | 1 h       |
/// | `sparseNetwork`      | 100  | 250          | 10000 s    | 3.5 days  |
/// | `longReach`          | 250  | 1000         | 15000 s    | 7 days    |
/// | `shortReach`         | 50   | 50           | 10000 s    | 30 min    |
///
/// Equality and hashing are those of the case index.
enum class PropagationProfile : std::uint8_t {
  standard = 0,
  highDensityNetwork = 1,
  sparseNetwork = 2,
  longReach = 3,
  shortReach = 4,
};

}  // namespace veltrana

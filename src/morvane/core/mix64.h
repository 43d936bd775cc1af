#pragma once
// The 64-bit mixer: SplitMix64's output function (the finalizer of its reference generator), a
// bijection of 64-bit words in which each input bit flips each output bit about half the time. For
// cheap well-spread values where nothing stored or ordered depends on them; stored hashes are
// SipHash (siphash.h).

#include <cstdint>

namespace morvane {

/// SplitMix64's state increment, 2^64 divided by the golden ratio (rounded to odd): a multiplier
/// that spreads consecutive words far apart.
inline constexpr uint64_t kGoldenGamma = 0x9E3779B97F4A7C15ull;

constexpr uint64_t mix64(uint64_t x) {
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace morvane

/*
 * Builds, checks, inverts, composes, ranks and displays the packed permutations declared in
 * permut.h. Fixed compare-exchange networks for lengths 0 to 8 drive generate_swaps, which sorts a
 * copy of the images and records only the exchanges that really happen. The complete list of
 * permutations of each length is made by an iterative form of Heap's algorithm. It goes into a
 * function-local static table, built on the first call to all and then handed out by reference.
 */
#include "morvane/core/permut.h"

#include <mutex>

namespace morvane {

namespace {
using Pair = std::pair<uint8_t, uint8_t>;
// Each pair (a, b) has a below b; exchanging whenever the value at a exceeds the value at b sorts
// any input of that length in ascending order.
constexpr Pair kNet2[] = {{0, 1}};
constexpr Pair kNet3[] = {{0, 2}, {0, 1}, {1, 2}};
constexpr Pair kNet4[] = {{0, 2}, {1, 3}, {0, 1}, {2, 3}, {1, 2}};
constexpr Pair kNet5[] = {{0, 3}, {1, 4}, {0, 2}, {1, 3}, {0, 1}, {2, 4}, {1, 2}, {3, 4}, {2, 3}};
constexpr Pair kNet6[] = {{0, 5}, {1, 3}, {2, 4}, {1, 2}, {3, 4}, {0, 3},
                          {2, 5}, {0, 1}, {2, 3}, {4, 5}, {1, 2}, {3, 4}};
constexpr Pair kNet7[] = {{0, 6}, {2, 3}, {4, 5}, {0, 2}, {1, 4}, {3, 6}, {0, 1}, {2, 5},
                          {3, 4}, {1, 2}, {4, 6}, {2, 3}, {4, 5}, {1, 2}, {3, 4}, {5, 6}};
constexpr Pair kNet8[] = {{0, 2}, {1, 3}, {4, 6}, {5, 7}, {0, 4}, {1, 5}, {2, 6}, {3, 7}, {0, 1}, {2, 3},
                          {4, 5}, {6, 7}, {2, 4}, {3, 5}, {1, 4}, {3, 6}, {1, 2}, {3, 4}, {5, 6}};
// Indexed by length; lengths 0 and 1 need no comparisons, so their spans are empty.
const std::span<const Pair> kNetworks[9] = {{}, {}, kNet2, kNet3, kNet4, kNet5, kNet6, kNet7, kNet8};

// c[m] counts the swaps made at level m. After each swap the level drops back to 0 and the new
// arrangement is emitted, so consecutive entries differ by one swap and n! entries come out. For n
// of 0 or 1 the inner loop never runs, and only the identity is emitted.
std::vector<Permut32> heap_enumeration(uint8_t n) {
  std::vector<Permut32> out;
  std::array<uint8_t, 8> list{};
  for (uint8_t i = 0; i < n; ++i) list[i] = i;
  std::array<size_t, 8> c{};
  auto emit = [&] { out.push_back(Permut32::from_iter_unchecked(std::span(list.data(), n))); };
  emit();
  size_t m = 0;
  while (true) {
    bool exchanged = false;
    while (m + 1 < n) {
      if (c[m] <= m) {
        // Even levels swap slot c[m] with slot m+1, odd levels swap slot 0. For n = 3, (0 1 2)
        // becomes (1 0 2) at level 0, and then level 1 gives (2 0 1).
        size_t j = (m % 2 == 0) ? c[m] : 0;
        std::swap(list[j], list[m + 1]);
        ++c[m];
        m = 0;
        emit();
        exchanged = true;
        break;
      }
      c[m] = 0;
      ++m;
    }
    if (!exchanged) break;
  }
  return out;
}
}  // namespace

std::span<const std::pair<uint8_t, uint8_t>> sorting_network(size_t n) {
  check_index(9, n);
  return kNetworks[n];
}

Permut32 Permut32::identity(uint8_t n) {
  if (n > 8) panic("Permutation length must be less than or equal to 8");
  Permut32 p;
  for (uint8_t k = 0; k < n; ++k) p.set(k, k);
  p.set_len(n);
  return p;
}

Permut32 Permut32::from_iter(std::span<const uint8_t> values) {
  Permut32 p;
  // One bit per value catches duplicates. Since every accepted value is below 8, a ninth value
  // must repeat one of them, so the length never goes past 8.
  uint8_t used = 0;
  uint8_t i = 0;
  for (uint8_t v : values) {
    if (v >= 8) panic("Permutation values must be less than 8");
    if (used & (1u << v)) panic("Permutation values must be unique");
    used |= uint8_t(1u << v);
    p.set(i++, v);
  }
  p.set_len(i);
  return p;
}

// No checks: set keeps the low 3 bits of each value and set_len the low 4 bits of the count.
Permut32 Permut32::from_iter_unchecked(std::span<const uint8_t> values) {
  Permut32 p;
  uint8_t i = 0;
  for (uint8_t v : values) p.set(i++, v);
  p.set_len(i);
  return p;
}

Permut32 Permut32::from_iter_with_ext(uint8_t n, std::span<const uint8_t> values) {
  if (n > 8) panic("Permutation length must be less than or equal to 8");
  Permut32 p;
  uint8_t used = 0;
  size_t next = 0;
  for (uint8_t i = 0; i < n; ++i) {
    uint8_t v;
    if (next < values.size()) {
      v = values[next++];
      if (v >= 8) panic("Permutation values must be less than 8");
    } else if (!(used & (1u << i))) {
      v = i;
    } else {
      v = 0;
      while (used & (1u << v)) ++v;
    }
    // Filled values are free by construction, so only a repeated given value can fail here.
    if (used & (1u << v)) panic("Permutation values must be unique");
    p.set(i, v);
    used |= uint8_t(1u << v);
  }
  p.set_len(n);
  return p;
}

const std::vector<Permut32>& Permut32::all(uint8_t n) {
  // The table for every length is built on the first call, even when that call asks for an index
  // that check_index then rejects.
  static const std::array<std::vector<Permut32>, 9> table = [] {
    std::array<std::vector<Permut32>, 9> t;
    for (uint8_t k = 0; k <= 8; ++k) t[k] = heap_enumeration(k);
    return t;
  }();
  check_index(9, n);
  return table[n];
}

Permut32 Permut32::inv_slow() const {
  Permut32 r;
  uint8_t n = len();
  for (uint8_t k = 0; k < n; ++k) r.set(at(k), k);
  r.set_len(n);
  return r;
}

Permut32 Permut32::compose_slow(Permut32 a, Permut32 b) {
  Permut32 r;
  uint8_t n = a.len();
  for (uint8_t k = 0; k < n; ++k) r.set(k, a.at(b.at(k)));
  r.set_len(n);
  return r;
}

std::pair<Permut32, Permut32> Permut32::coordinate_permute(Permut32 other) const {
  // Copying p keeps any bits stored beyond its length, so each padded slot is overwritten
  // explicitly. For example, (1 0) padded to 3 becomes (1 0 2).
  auto pad = [](Permut32 p, uint8_t n) {
    Permut32 r = p;
    for (uint8_t k = p.len(); k < n; ++k) r.set(k, k);
    r.set_len(n);
    return r;
  };
  if (len() == other.len()) return {*this, other};
  if (len() < other.len()) return {pad(*this, other.len()), other};
  return {*this, pad(other, len())};
}

Permut32 Permut32::shrink(uint8_t n) const {
  Permut32 r;
  // n is not checked: set_len keeps its low 4 bits, and slots past 8 are never read. shrink(0)
  // gives raw 0.
  for (uint8_t k = 0; k < n && k < 8; ++k) r.set(k, at_unchecked(k));
  r.set_len(n);
  return r;
}

uint8_t Permut32::permut_bv(uint8_t bv) const {
  uint8_t r = 0;
  uint8_t n = len();
  // Only the low len() bits are read. Example: (1 2 0) with 0b011 sends bit 0 to bit 1 and bit 1
  // to bit 2, giving 0b110.
  for (uint8_t k = 0; k < n; ++k)
    if (bv & (1u << k)) r |= uint8_t(1u << at(k));
  return r;
}

std::vector<std::pair<uint8_t, uint8_t>> Permut32::generate_swaps() const {
  std::vector<std::pair<uint8_t, uint8_t>> out;
  Permut32 copy = *this;
  // Example: for (1 2 0), the pair (0,2) exchanges to give (0 2 1), the pair (0,1) is already in
  // order, and the pair (1,2) exchanges, so the result is {(0,2), (1,2)}. Only the copy changes.
  for (auto [a, b] : sorting_network(len())) {
    uint8_t va = copy.at(a), vb = copy.at(b);
    if (va > vb) {
      copy.set(a, vb);
      copy.set(b, va);
      out.emplace_back(a, b);
    }
  }
  return out;
}

bool Permut32::is_identity() const {
  uint8_t n = len();
  for (uint8_t k = 0; k < n; ++k)
    if (at(k) != k) return false;
  return true;
}

uint32_t Permut32::lehmer_rank() const {
  const uint8_t n = len();
  uint32_t r = 0;
  for (uint8_t k = 0; k < n; ++k) {
    uint32_t smaller = 0;
    for (uint8_t j = k + 1; j < n; ++j) smaller += at_unchecked(j) < at_unchecked(k);
    // Mixed radix, with base n-k at position k. For (1 2 0) the digits are 1, 1 and 0, so r = (1*2
    // + 1)*1 + 0 = 3. That is its place in 012, 021, 102, 120. Only the relative order of the
    // images counts.
    r = r * (n - k) + smaller;
  }
  return r;
}

Permut32 Permut32::from_lehmer_rank(uint8_t n, uint32_t rank) {
  std::array<uint8_t, 8> digits{};
  // The digits are peeled off from the last position, where the base is 1. The quotient left after
  // base n is dropped, so a rank is taken modulo n!.
  for (int k = n - 1; k >= 0; --k) {
    uint32_t base = uint32_t(n - k);
    digits[size_t(k)] = uint8_t(rank % base);
    rank /= base;
  }
  std::array<uint8_t, 8> free{0, 1, 2, 3, 4, 5, 6, 7};
  uint8_t left = n;
  std::array<uint8_t, 8> images{};
  for (uint8_t k = 0; k < n; ++k) {
    images[k] = free[digits[k]];
    // This removes the taken value by moving the tail one place left in the same array, which
    // std::copy allows because the destination starts before the source. For n = 3, rank 3, the
    // digits 1, 1, 0 take 1, then 2, then 0.
    std::copy(free.begin() + digits[k] + 1, free.begin() + left, free.begin() + digits[k]);
    --left;
  }
  return from_iter_unchecked(std::span(images.data(), n));
}

std::vector<uint8_t> Permut32::images() const {
  std::vector<uint8_t> out;
  uint8_t n = len();
  for (uint8_t k = 0; k < n; ++k) out.push_back(at(k));
  return out;
}

std::string Permut32::to_string() const {
  // Images are separated by single spaces; length 0 gives "()".
  std::string s = "(";
  uint8_t n = len();
  for (uint8_t k = 0; k < n; ++k) {
    if (k) s.push_back(' ');
    s += std::to_string(at(k));
  }
  s.push_back(')');
  return s;
}

}  // namespace morvane

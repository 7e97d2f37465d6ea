// A small open-addressing hash map (linear probing, power-of-two capacity), as the
// reference searches of the tests keep their edge-based and triple states. No erase.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace brevane_routing::detail {

inline std::uint64_t mix64(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

template <class K, class V, class Hash>
class FlatMap {
 public:
  explicit FlatMap(std::size_t initial_capacity = 1024) { rehash(round_up(initial_capacity)); }

  // Probes linearly from the hashed slot; with no erase, the first unused slot proves the key is
  // absent.
  V* find(const K& key) {
    std::size_t i = Hash{}(key) & mask_;
    while (true) {
      Slot& s = slots_[i];
      if (!s.used) return nullptr;
      if (s.key == key) return &s.value;
      i = (i + 1) & mask_;
    }
  }

  // The slot for key; `inserted` tells whether it was created (value default-constructed).
  V& find_or_insert(const K& key, bool& inserted) {
    // Grows before probing so that at most half the slots are ever used: with 16 slots the ninth
    // insert ((8 + 1) × 2 = 18 > 16) doubles to 32, so probing always reaches an unused slot.
    if ((size_ + 1) * 2 > slots_.size()) rehash(slots_.size() * 2);
    std::size_t i = Hash{}(key) & mask_;
    while (true) {
      Slot& s = slots_[i];
      if (!s.used) {
        s.used = true;
        s.key = key;
        s.value = V{};
        ++size_;
        inserted = true;
        return s.value;
      }
      if (s.key == key) {
        inserted = false;
        return s.value;
      }
      i = (i + 1) & mask_;
    }
  }

  std::size_t size() const { return size_; }

 private:
  struct Slot {
    K key{};
    V value{};
    bool used = false;
  };

  // Smallest power of two, at least 16, not below n: 1000 gives 1024, 1025 gives 2048.
  static std::size_t round_up(std::size_t n) {
    std::size_t c = 16;
    while (c < n) c <<= 1;
    return c;
  }

  // Reinserts each used slot by probing the new table; as entries are never erased, no tombstones
  // need skipping.
  void rehash(std::size_t capacity) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
    size_ = 0;
    for (Slot& s : old) {
      if (!s.used) continue;
      std::size_t i = Hash{}(s.key) & mask_;
      while (slots_[i].used) i = (i + 1) & mask_;
      slots_[i] = std::move(s);
      ++size_;
    }
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

}  // namespace brevane_routing::detail

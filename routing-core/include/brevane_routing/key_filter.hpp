// Exact membership in a small set of 64-bit keys, fast for the keys that are not in it.
//
// A hashed bit filter of a fixed size per key answers "certainly not" for most keys
// without touching the key list; a key whose bit is set is confirmed by a binary search
// in the sorted, distinct keys. Its size depends on the number of keys only (about two
// bytes per key, at most 8 MiB), never on the graph the keys come from.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

namespace brevane_routing::graph {

class KeyFilter {
 public:
  KeyFilter() = default;
  // The set of `keys` (any order, repeats allowed).
  explicit KeyFilter(std::vector<std::uint64_t> keys) : keys_(std::move(keys)) {
    std::sort(keys_.begin(), keys_.end());
    keys_.erase(std::unique(keys_.begin(), keys_.end()), keys_.end());
    if (keys_.empty()) return;
    // At most 1/16 of the bits set, between 2^10 and 2^26 bits.
    bits_ = std::clamp(static_cast<unsigned>(std::bit_width(keys_.size())) + 4u, 10u, 26u);
    words_.assign(std::size_t{1} << (bits_ - 6), 0);
    for (const std::uint64_t k : keys_) {
      const std::uint64_t s = slot(k);
      words_[s >> 6] |= std::uint64_t{1} << (s & 63);
    }
  }

  bool empty() const { return keys_.empty(); }
  bool contains(std::uint64_t key) const {
    if (keys_.empty()) return false;
    const std::uint64_t s = slot(key);
    if (!((words_[s >> 6] >> (s & 63)) & 1u)) return false;
    return std::binary_search(keys_.begin(), keys_.end(), key);
  }
  // A hint that contains(key) is asked soon.
  void prefetch(std::uint64_t key) const {
    if (!keys_.empty()) __builtin_prefetch(&words_[slot(key) >> 6]);
  }
  std::size_t memory_bytes() const { return (words_.size() + keys_.size()) * sizeof(std::uint64_t); }

 private:
  std::uint64_t slot(std::uint64_t key) const { return key * 0x9E3779B97F4A7C15ull >> (64 - bits_); }

  std::vector<std::uint64_t> keys_;  // sorted, distinct
  std::vector<std::uint64_t> words_;
  unsigned bits_ = 10;
};

}  // namespace brevane_routing::graph

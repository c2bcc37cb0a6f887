// Pairs of small ids (a source category and a target category) held in hashed containers: memory grows
// with the pairs held, not with the number of sources times the number of targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

namespace vk {

inline uint64_t pair_code(uint32_t s, uint32_t t) { return (static_cast<uint64_t>(s) << 32) | t; }

class PairSet {
public:
    void reserve(size_t n) { set_.reserve(n); }
    void insert(uint32_t s, uint32_t t) { set_.insert(pair_code(s, t)); }
    bool has(uint32_t s, uint32_t t) const { return set_.count(pair_code(s, t)) != 0; }
    bool empty() const { return set_.empty(); }
    size_t size() const { return set_.size(); }

private:
    std::unordered_set<uint64_t> set_;
};

// A value per pair; pairs never stored read as `absent`.
template <class V>
class PairMap {
public:
    void reserve(size_t n) { map_.reserve(n); }
    void set(uint32_t s, uint32_t t, V v) { map_[pair_code(s, t)] = v; }
    V get(uint32_t s, uint32_t t, V absent) const {
        auto it = map_.find(pair_code(s, t));
        return it == map_.end() ? absent : it->second;
    }

private:
    std::unordered_map<uint64_t, V> map_;
};

}  // namespace vk

// The sharded least-recently-used cache of decoded blocks.
#include "diskimage/block_cache.h"

#include <algorithm>

namespace diskimage {
namespace {

// Enough shards that eight or sixteen readers seldom share one.
constexpr uint64_t kMaxShards = 16;

}  // namespace

block_cache::block_cache(uint32_t block_bytes, uint64_t capacity_bytes)
    : block_bytes_(block_bytes) {
  set_capacity(capacity_bytes);
}

// A capacity of 0 leaves no shards, which shard_for() turns into null, so lookups miss and inserts
// do nothing.
void block_cache::set_capacity(uint64_t capacity_bytes) {
  capacity_bytes_ = capacity_bytes;
  shards_.clear();
  if (capacity_bytes == 0 || block_bytes_ == 0) return;
  const uint64_t blocks = std::max<uint64_t>(1, capacity_bytes / block_bytes_);
  // Never more shards than blocks. Room for 35 blocks gives 16 shards: 35 / 16 = 2 each, and the
  // remainder 3 gives the first three shards one more.
  const uint64_t count = std::min(blocks, kMaxShards);
  for (uint64_t k = 0; k < count; ++k) {
    auto s = std::make_unique<shard>();
    // The blocks divided as evenly as they go; every shard holds one at least.
    s->capacity = static_cast<size_t>(blocks / count + (k < blocks % count ? 1 : 0));
    shards_.push_back(std::move(s));
  }
}

block_cache::shard *block_cache::shard_for(uint32_t index) {
  if (shards_.empty()) return nullptr;
  // Neighbouring blocks fall in different shards. The mapping depends on the shard count, which is
  // why set_capacity() starts from an empty cache.
  return shards_[index % shards_.size()].get();
}

block_buffer block_cache::find(uint32_t index) {
  shard *s = shard_for(index);
  if (s == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(s->mutex);
  const auto it = s->where.find(index);
  if (it == s->where.end()) return nullptr;
  // Splicing relinks the node without copying it, so the iterator kept in `where` stays valid.
  s->order.splice(s->order.begin(), s->order, it->second);
  return it->second->second;
}

void block_cache::insert(uint32_t index, block_buffer data) {
  shard *s = shard_for(index);
  if (s == nullptr) return;
  block_buffer dropped;  // released after the lock, with any evicted ones
  std::vector<block_buffer> evicted;
  // Declared after the two holders on purpose: locals are destroyed in reverse order, so the mutex
  // is released before the old buffers are.
  std::lock_guard<std::mutex> lock(s->mutex);
  if (const auto it = s->where.find(index); it != s->where.end()) {
    dropped = std::move(it->second->second);
    it->second->second = std::move(data);
    s->order.splice(s->order.begin(), s->order, it->second);
    return;
  }
  s->order.emplace_front(index, std::move(data));
  s->where.emplace(index, s->order.begin());
  // The new entry is at the front and a shard's capacity is at least 1, so it is not evicted here.
  while (s->order.size() > s->capacity) {
    evicted.push_back(std::move(s->order.back().second));
    // The key is read from the list node, so the map entry has to go before the node is popped.
    s->where.erase(s->order.back().first);
    s->order.pop_back();
  }
}

void block_cache::erase(uint32_t index) {
  shard *s = shard_for(index);
  if (s == nullptr) return;
  std::lock_guard<std::mutex> lock(s->mutex);
  const auto it = s->where.find(index);
  if (it == s->where.end()) return;
  // The list node goes first because its iterator is stored in the map entry erased next.
  s->order.erase(it->second);
  s->where.erase(it);
}

}  // namespace diskimage

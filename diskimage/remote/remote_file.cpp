// The chunk cache and read-ahead of one remote object (see remote_file.h).
#include "diskimage/remote/remote_file.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace diskimage_remote {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;
// The most read-ahead threads one object gets. Demand fetches run on the reading threads and do
// not count here.
constexpr size_t kWorkers = 4;
// When this many ranges wait, read() drops the oldest. That loses only read-ahead, since its
// chunks are still fetched when a reader asks for them.
constexpr size_t kPendingRanges = 64;

// Rounds up and never gives 0: 0 bytes is 1 chunk, 256 KiB is 1, and one byte more is 2.
uint64_t chunks_in(uint64_t bytes) {
  return std::max<uint64_t>(1, (bytes + remote_file::kChunkBytes - 1) / remote_file::kChunkBytes);
}

}  // namespace

// At 256 KiB a buffer, an object keeps at most 16 MiB of idle buffers.
constexpr size_t kPooledBuffers = 64;

std::unique_ptr<uint8_t[]> remote_file::buffer_pool::take() {
  {
    std::lock_guard lock(mutex_);
    if (!free_.empty()) {
      std::unique_ptr<uint8_t[]> buffer = std::move(free_.back());
      free_.pop_back();
      return buffer;
    }
  }
  // Allocated outside the lock and left uninitialised, so nothing may read a chunk before its
  // fetcher has filled it.
  return std::unique_ptr<uint8_t[]>(new uint8_t[kChunkBytes]);
}

void remote_file::buffer_pool::give(std::unique_ptr<uint8_t[]> buffer) {
  std::lock_guard lock(mutex_);
  // With the pool full, the buffer is freed when the parameter goes out of scope.
  if (free_.size() < kPooledBuffers) free_.push_back(std::move(buffer));
}

// The bytes of one chunk: a pooled buffer, returned when the chunk goes.
class remote_file::chunk_bytes {
 public:
  chunk_bytes(std::shared_ptr<buffer_pool> pool, uint64_t size)
      : pool_(std::move(pool)), buffer_(pool_->take()), size_(size) {}
  ~chunk_bytes() { pool_->give(std::move(buffer_)); }
  chunk_bytes(const chunk_bytes &) = delete;
  chunk_bytes &operator=(const chunk_bytes &) = delete;
  uint8_t *data() { return buffer_.get(); }
  const uint8_t *data() const { return buffer_.get(); }
  uint64_t size() const { return size_; }

 private:
  // Declared before buffer_, whose initialiser takes from it. The shared pointer keeps the pool
  // alive until the last chunk has given its buffer back.
  std::shared_ptr<buffer_pool> pool_;
  std::unique_ptr<uint8_t[]> buffer_;
  uint64_t size_;
};

struct remote_file::chunk {
  chunk(std::shared_ptr<buffer_pool> pool, uint64_t size) : bytes(std::move(pool), size) {}
  enum class state { loading, ready, failed };
  state st = state::loading;
  chunk_bytes bytes;  // written only by the fetcher while loading
  // End of the bytes written so far. The fetcher updates it without the lock, and the chunk lands
  // when it reaches the chunk's size.
  uint64_t filled = 0;
  uint64_t index = 0;
  bool used = false;           // a reader asked for it
  bool held = false;           // fetched ahead, counted in held_bytes_
  bool unread = false;         // ready and in unread_ (else in lru_ when ready)
  uint64_t landed_at = 0;      // taken_bytes_ when it became ready
  bool again = false;          // fetched though read before
  bool marker = false;         // the first read of it starts the next read-ahead
  uint64_t ahead_from = 0;     // with marker: where that read-ahead starts
  std::string error;           // when failed
  std::list<uint64_t>::iterator lru;  // when ready: in lru_ or unread_
};

struct remote_file::job {
  // run_job finds a chunk by subtracting the first index, so a gap here would send bytes to the
  // wrong chunk.
  std::vector<std::shared_ptr<chunk>> chunks;  // consecutive
  bool ahead = false;
  uint64_t bytes = 0;
};

std::unique_ptr<remote_file> remote_file::open(remote_target target, std::string &error) {
  object_pin pin;
  const fetch_result probed = probe_object(target, pin, nullptr);
  if (probed.outcome != fetch_outcome::ok) {
    error = probed.error;
    return nullptr;
  }
  return std::unique_ptr<remote_file>(new remote_file(std::move(target), std::move(pin)));
}

// With readahead_bytes at 8 MiB, a range is 24 chunks (6 MiB), its marker sits 8 chunks before the
// end, the read cache holds 24 MiB, the budget is 32 MiB and the cap 128 MiB. The initialisers use
// target_, pin_ and chunk_count_, so those must stay declared ahead of the fields computed from
// them.
remote_file::remote_file(remote_target target, object_pin pin)
    : target_(std::move(target)),
      pin_(std::move(pin)),
      chunk_count_((pin_.size + kChunkBytes - 1) / kChunkBytes),
      ahead_chunks_(chunks_in(target_.settings.readahead_bytes / 4 * 3)),
      marker_offset_(chunks_in(target_.settings.readahead_bytes / 4)),
      cache_bytes_(std::max(8 * kMiB, 2 * target_.settings.readahead_bytes + 8 * kMiB)),
      ahead_budget_(4 * std::max(target_.settings.readahead_bytes, kChunkBytes)),
      ahead_cap_(16 * std::max(target_.settings.readahead_bytes, kChunkBytes)),
      read_before_(chunk_count_, false) {}

remote_file::~remote_file() {
  {
    // Set under the lock, so that a worker between testing its wait condition and going to sleep
    // cannot miss the notification.
    std::lock_guard lock(mutex_);
    stopping_ = true;
    cancel_ = true;
  }
  work_.notify_all();
  for (std::thread &t : workers_) t.join();
}

// Only the last chunk can be short: in a 600 KiB object chunk 2 has 88 KiB. The index must be
// below chunk_count_, or the subtraction wraps.
uint64_t remote_file::chunk_length(uint64_t index) const {
  return std::min(kChunkBytes, pin_.size - index * kChunkBytes);
}

// The chunk starts as loading and is visible to other readers at once. The caller must put it in a
// job that gets run, because readers wait until run_job makes it ready or failed.
std::shared_ptr<remote_file::chunk> remote_file::add_chunk(uint64_t index) {
  auto c = std::make_shared<chunk>(buffers_, chunk_length(index));
  c->index = index;
  chunks_.emplace(index, c);
  return c;
}

// Picks a run of missing chunks, checks it against the held bytes and queues it as one job. The
// lock is held from lookup to insertion, so no other thread can start fetching the same chunks in
// between.
remote_file::ahead remote_file::schedule_ahead(uint64_t from, bool demanded) {
  if (target_.settings.readahead_bytes == 0 || stopping_ || !changed_.empty()) return ahead::none;
  // Skip what is fetched already: the range starts at the first chunk missing.
  uint64_t limit = std::min(chunk_count_, from + ahead_chunks_);
  while (from < limit && chunks_.count(from) != 0) ++from;
  if (from >= limit) return ahead::none;
  // Nor what was read before: a stream reaching where another began stops
  // there.  A reader back at bytes read before reads them again; its own
  // range runs on over them, as long as the run of chunks it fetched again
  // just before (doubling, from one chunk: a read that only crosses into
  // bytes read before fetches little), and a marker's range does not start.
  const bool again = read_before_[from];
  if (again && !demanded) return ahead::none;
  if (again) {
    // Counts back over cached chunks that were fetched again. With 10 and 11 such chunks, a range
    // at 12 covers 12 and 13; the next, at 14, counts four and covers four.
    uint64_t run = 0;
    for (uint64_t i = from; i > 0 && run < ahead_chunks_; --i, ++run) {
      const auto it = chunks_.find(i - 1);
      if (it == chunks_.end() || !it->second->again) break;
    }
    limit = std::min(limit, from + std::max<uint64_t>(1, run));
  }
  uint64_t end = from, bytes = 0;
  // Stops at the first chunk already present, which keeps the job consecutive. Chunk `from` itself
  // always qualifies, so the job is never empty.
  for (; end < limit && chunks_.count(end) == 0 && (again || !read_before_[end]); ++end) bytes += chunk_length(end);
  const uint64_t allowed = demanded ? ahead_cap_ : ahead_budget_;
  const auto fits = [&] { return held_bytes_ == 0 || held_bytes_ + bytes <= allowed; };
  // Abandoned chunks are given up only when the range does not fit, and then the test is repeated
  // with the lower held_bytes_.
  if (!fits() && !(drop_abandoned() && fits())) return ahead::over;
  job j;
  j.ahead = true;
  j.bytes = bytes;
  for (uint64_t i = from; i < end; ++i) {
    j.chunks.push_back(add_chunk(i));
    j.chunks.back()->held = true;
    j.chunks.back()->again = again;
  }
  held_bytes_ += bytes;
  const size_t n = j.chunks.size();
  // In a range of 24 chunks with an offset of 8 the marker is chunk 16 of the range; a range no
  // longer than the offset carries it on its first chunk.
  chunk &mark = *j.chunks[n > marker_offset_ ? n - marker_offset_ : 0];
  mark.marker = true;
  mark.ahead_from = end;
  if (demanded) queue_.push_front(std::move(j));
  else queue_.push_back(std::move(j));
  // The queue has just gained a job, so this adds a thread for each range started until there are
  // kWorkers. The new thread waits for mutex_ until the caller lets go.
  if (workers_.size() < std::min(kWorkers, queue_.size() + workers_.size()))
    workers_.emplace_back([this] { worker(); });
  work_.notify_one();
  return ahead::started;
}

// Goes oldest first and stops at the first range still over budget, which stays queued. Ranges
// that waited too long, or have nothing left to fetch, are removed.
void remote_file::start_pending() {
  while (!pending_.empty()) {
    const pending p = pending_.front();
    if (taken_bytes_ - p.queued_at <= ahead_cap_ && schedule_ahead(p.from, false) == ahead::over) return;
    pending_.pop_front();
  }
}

void remote_file::release(chunk &c) {
  if (!c.held) return;
  c.held = false;
  held_bytes_ -= c.bytes.size();
}

// Called once per chunk, guarded by `used`. A chunk still loading is in neither list yet; land()
// sees `used` and puts it in lru_.
void remote_file::consume(chunk &c) {
  c.used = true;
  read_before_[c.index] = true;
  taken_bytes_ += c.bytes.size();
  release(c);
  if (c.unread) {  // read now: kept, or dropped, as any chunk read
    c.unread = false;
    lru_.splice(lru_.begin(), unread_, c.lru);
    cached_bytes_ += c.bytes.size();
  }
}

void remote_file::land(chunk &c) {
  c.st = chunk::state::ready;
  c.landed_at = taken_bytes_;
  if (c.used) {
    lru_.push_front(c.index);
    c.lru = lru_.begin();
    cached_bytes_ += c.bytes.size();
    evict();
  } else {
    unread_.push_front(c.index);
    c.lru = unread_.begin();
    c.unread = true;
  }
}

void remote_file::evict() {
  // Only chunks in lru_ can go, so loading and held ones stay. A reader still copying a dropped
  // chunk keeps its bytes through its own shared pointer.
  while (cached_bytes_ > cache_bytes_ && !lru_.empty()) {
    const uint64_t index = lru_.back();
    lru_.pop_back();
    const auto it = chunks_.find(index);
    cached_bytes_ -= it->second->bytes.size();
    chunks_.erase(it);
  }
}

bool remote_file::drop_abandoned() {
  bool dropped = false;
  while (!unread_.empty()) {
    chunk &c = *chunks_.at(unread_.back());
    // The back of unread_ landed first, so once one chunk is recent enough, the rest are too.
    if (taken_bytes_ - c.landed_at <= ahead_cap_) break;
    // Unread while readers took more than any live stream holds ahead: its
    // stream stopped.  It goes with the chunks read, first to be dropped.
    release(c);
    c.unread = false;
    lru_.splice(lru_.end(), unread_, c.lru);
    cached_bytes_ += c.bytes.size();
    dropped = true;
  }
  if (dropped) evict();
  return dropped;
}

std::string remote_file::outage_error() const {
  if (outage_.empty() || std::chrono::steady_clock::now() >= outage_until_) return {};
  return outage_;
}

// Runs without mutex_ held, on a reader or a worker, and leaves no chunk of the job loading,
// whatever the outcome.
void remote_file::run_job(const job &j) {
  const uint64_t first = j.chunks.front()->index;
  const uint64_t offset = first * kChunkBytes;
  const range_sink sink = [&](uint64_t at, const uint8_t *data, size_t count) {
    while (count > 0) {
      chunk &c = *j.chunks[(at / kChunkBytes) - first];
      const uint64_t within = at % kChunkBytes;
      const size_t n = static_cast<size_t>(std::min<uint64_t>(count, c.bytes.size() - within));
      std::memcpy(c.bytes.data() + within, data, n);
      c.filled = within + n;
      if (c.filled == c.bytes.size()) {
        // The bytes are written before the state changes under the lock, so a reader that sees
        // `ready` under the same lock also sees the bytes.
        std::lock_guard lock(mutex_);
        land(c);
        landed_.notify_all();
      }
      at += n;
      data += n;
      count -= n;
    }
  };
  fetch_result result;
  {
    // Checked again here because an outage may have begun while the job was queued.
    std::lock_guard lock(mutex_);
    result.error = outage_error();
    if (!result.error.empty()) result.outcome = fetch_outcome::failed;
  }
  if (result.outcome == fetch_outcome::ok) {
    const auto started = std::chrono::steady_clock::now();
    result = fetch_range(target_, pin_, offset, j.bytes, sink, &cancel_);
    if (result.outcome == fetch_outcome::failed) {
      const auto took = std::chrono::steady_clock::now() - started;
      std::lock_guard lock(mutex_);
      outage_ = result.error;
      // A fetch that failed after 30 seconds opens a 30-second outage; one that failed at once
      // opens a one-second outage.
      outage_until_ = std::chrono::steady_clock::now() + std::max<std::chrono::steady_clock::duration>(
                                                             took, std::chrono::seconds(1));
    }
  }
  std::lock_guard lock(mutex_);
  for (const auto &c : j.chunks) {
    // Chunks that landed before the failure remain readable.
    if (c->st != chunk::state::loading) continue;
    c->st = chunk::state::failed;
    c->error = result.outcome == fetch_outcome::ok ? target_.request.display_name + ": a transfer ended early"
                                                   : result.error;
    release(*c);
    // Removed so that a later read fetches it anew; readers already waiting hold the chunk and
    // still get its error.
    if (const auto it = chunks_.find(c->index); it != chunks_.end() && it->second == c) chunks_.erase(it);
  }
  if (result.outcome == fetch_outcome::changed && changed_.empty()) changed_ = result.error;
  if (j.ahead) start_pending();
  landed_.notify_all();
}

void remote_file::worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    job j = std::move(queue_.front());
    queue_.pop_front();
    // run_job takes mutex_ itself, and a transfer must not block readers.
    lock.unlock();
    run_job(j);
    lock.lock();
  }
}

uint32_t remote_file::read(uint64_t offset, uint32_t count, uint8_t *buffer, std::string &error) {
  if (offset >= pin_.size || count == 0) return 0;
  count = static_cast<uint32_t>(std::min<uint64_t>(count, pin_.size - offset));
  const uint64_t first = offset / kChunkBytes, last = (offset + count - 1) / kChunkBytes;
  std::vector<std::shared_ptr<chunk>> needed;
  std::vector<job> demand;
  {
    std::lock_guard lock(mutex_);
    if (!changed_.empty()) {
      error = changed_;
      return 0;
    }
    if (std::string outage = outage_error(); !outage.empty()) {
      error = std::move(outage);
      return 0;
    }
    bool sequential = false;
    if (first > 0) {
      const auto before = chunks_.find(first - 1);
      // The previous chunk must still be cached and have been asked for by a reader; one merely
      // fetched ahead does not count.
      sequential = before != chunks_.end() && before->second->used;
    }
    if (sequential) {  // what this read misses starts a read-ahead range
      uint64_t missing = first;
      while (missing <= last && chunks_.count(missing) != 0) ++missing;
      if (missing <= last) schedule_ahead(missing, true);  // when over the cap, fetched below
    }
    // A range waiting for the budget that this read reaches is its own now.
    std::erase_if(pending_, [&](const pending &p) { return p.from >= first && p.from <= last; });
    // Scheduled after the loop, when this read's chunks have stopped counting as held and its
    // missing ones are in chunks_, where read-ahead skips them.
    std::vector<uint64_t> triggers;
    for (uint64_t i = first; i <= last; ++i) {
      std::shared_ptr<chunk> c;
      if (const auto it = chunks_.find(i); it != chunks_.end()) {
        c = it->second;
        if (c->marker) {
          c->marker = false;
          triggers.push_back(c->ahead_from);
        }
        // A chunk still loading has no list position to move.
        if (c->used && c->st == chunk::state::ready) lru_.splice(lru_.begin(), lru_, c->lru);
      } else {
        c = add_chunk(i);
        c->again = read_before_[i];
        // If 3, 4 and 7 are missing, this makes two jobs: 3 with 4, and 7 alone.
        if (demand.empty() || demand.back().chunks.back()->index != i - 1) demand.emplace_back();
        demand.back().chunks.push_back(c);
        demand.back().bytes += c->bytes.size();
      }
      if (!c->used) consume(*c);
      needed.push_back(std::move(c));
    }
    evict();
    for (uint64_t from : triggers) {
      if (schedule_ahead(from, false) != ahead::over) continue;
      if (pending_.size() == kPendingRanges) pending_.pop_front();
      pending_.push_back({from, taken_bytes_});
    }
    start_pending();
  }
  for (const job &j : demand) run_job(j);

  std::unique_lock lock(mutex_);
  // Some chunks may be in the hands of workers or other readers, so finishing the jobs above is
  // not enough.
  landed_.wait(lock, [&] {
    return std::none_of(needed.begin(), needed.end(),
                        [](const auto &c) { return c->st == chunk::state::loading; });
  });
  const auto failed = std::find_if(needed.begin(), needed.end(),
                                   [](const auto &c) { return c->st == chunk::state::failed; });
  if (failed != needed.end()) error = (*failed)->error;
  lock.unlock();

  // Ready chunks never change again: copy without the lock.
  uint32_t done = 0;
  for (auto it = needed.begin(); it != failed; ++it) {
    const chunk &c = **it;
    // For 100 KiB at offset 200 KiB, the first pass copies 56 KiB from 200 KiB into chunk 0, the
    // second 44 KiB from the start of chunk 1.
    const uint64_t from = offset + done - c.index * kChunkBytes;
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count - done, c.bytes.size() - from));
    std::memcpy(buffer + done, c.bytes.data() + from, n);
    done += n;
  }
  return done;
}

}  // namespace diskimage_remote

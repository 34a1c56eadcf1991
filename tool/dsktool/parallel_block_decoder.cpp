/*
 * Gathers stored forms and notes into a batch, hands full batches to a pool that decodes them, and
 * reports each item's outcome in queue order. The decoded bytes are discarded; only the result
 * codes are kept. Outcomes arrive late: when a new batch is needed and the window is full, or in
 * finish(). The caller must therefore end with finish(), since destruction reports nothing.
 */
#include "parallel_block_decoder.h"

#include <algorithm>

#include "ordered_workers.h"
#include "parallel_block_reader.h"

namespace dsktool {

namespace {

constexpr std::size_t kBatchBytes = 256 * 1024;
// Notes add no bytes, so without this cap a long series of them would never fill a batch.
constexpr std::size_t kBatchItems = 512;
constexpr std::size_t kWindowBytes = 64 * 1024 * 1024;

}  // namespace

struct ParallelBlockDecoder::Item {
  uint32_t block = 0;
  std::size_t offset = 0;  // of the stored form in the batch's bytes
  uint32_t length = 0;
  bool stored = false;     // a stored form to decode, or a note
  diskimage_error rc = DISKIMAGE_ERR_NONE;
  std::string note;
};

struct ParallelBlockDecoder::Batch {
  std::vector<Item> items;
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> decoded;  // the worker's output, one block
};

class ParallelBlockDecoder::Pool : public OrderedWorkers<Batch> {
 public:
  using OrderedWorkers<Batch>::OrderedWorkers;
};

ParallelBlockDecoder::ParallelBlockDecoder(uint32_t compression, uint32_t block_size, unsigned threads,
                                           Outcome outcome)
    : compression_(compression), block_size_(block_size), outcome_(std::move(outcome)) {
  threads = ParallelBlockReader::threads_for(threads);
  const std::size_t block_bytes = std::size_t{block_size} * DISKIMAGE_SECTOR_SIZE;
  const std::size_t batch_bytes = std::max(kBatchBytes, block_bytes);
  // With 8 threads and 256 KiB batches the budget allows 256, cut to 4 x 8 = 32. The lower bound
  // wins over the byte budget, so that each worker can hold a batch while another is filled.
  const std::size_t window =
      threads <= 1 ? 1 : std::clamp<std::size_t>(kWindowBytes / batch_bytes, threads + 1, std::size_t{4} * threads);
  pool_ = std::make_unique<Pool>(
      threads <= 1 ? 0 : threads, window,
      [&] {
        Batch b;
        // A batch still being filled holds less than kBatchBytes, so one more block fits without
        // reallocating.
        b.bytes.reserve(batch_bytes + block_bytes);
        b.decoded.resize(block_bytes);
        return b;
      },
      [this](Batch &b) {
        for (Item &item : b.items)
          if (item.stored)
            item.rc = diskimage_decode_block(compression_, block_size_, b.bytes.data() + item.offset,
                                             item.length, b.decoded.data());
      });
}

ParallelBlockDecoder::~ParallelBlockDecoder() = default;

void ParallelBlockDecoder::report_oldest() {
  Batch &b = pool_->oldest();
  for (const Item &item : b.items) outcome_(item.block, item.stored ? item.rc : DISKIMAGE_ERR_NONE, item.note);
  pool_->release();
}

ParallelBlockDecoder::Batch &ParallelBlockDecoder::current() {
  if (!filling_) {
    // With a full window next_free() would be the oldest batch, still unreported, so that one is
    // reported and released first.
    if (!pool_->can_submit()) report_oldest();
    Batch &b = pool_->next_free();
    b.items.clear();
    b.bytes.clear();
    filling_ = true;
  }
  return pool_->next_free();
}

void ParallelBlockDecoder::submit_current() {
  pool_->submit();
  filling_ = false;
}

std::span<uint8_t> ParallelBlockDecoder::stored_space(uint32_t length) {
  Batch &b = current();
  pending_length_ = length;
  const std::size_t at = b.bytes.size();
  b.bytes.resize(at + length);
  return {b.bytes.data() + at, length};
}

void ParallelBlockDecoder::add_stored(uint32_t block) {
  Batch &b = current();
  Item item;
  item.block = block;
  // The pending form is the tail of the bytes: 300 added to 1000 gives offset 1300 - 300 = 1000.
  item.offset = b.bytes.size() - pending_length_;
  item.length = pending_length_;
  item.stored = true;
  b.items.push_back(std::move(item));
  pending_length_ = 0;
  if (b.bytes.size() >= kBatchBytes || b.items.size() >= kBatchItems) submit_current();
}

void ParallelBlockDecoder::add_note(uint32_t block, std::string note) {
  Batch &b = current();
  b.bytes.resize(b.bytes.size() - pending_length_);  // room asked for and not used
  pending_length_ = 0;
  Item item;
  item.block = block;
  item.note = std::move(note);
  b.items.push_back(std::move(item));
  if (b.items.size() >= kBatchItems) submit_current();
}

void ParallelBlockDecoder::finish() {
  // A partly filled batch is not in flight yet, so the loop below would miss its items.
  if (filling_) submit_current();
  while (pool_->in_flight() > 0) report_oldest();
}

}  // namespace dsktool

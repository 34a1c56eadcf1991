#include "parallel_block_reader.h"

#include <algorithm>
#include <thread>

#include "error_text.h"
#include "ordered_workers.h"

namespace dsktool {

namespace {

constexpr std::size_t kRunBytes = 256 * 1024;
constexpr std::size_t kWindowBytes = 64 * 1024 * 1024;

}  // namespace

struct ParallelBlockReader::Run {
  uint32_t first = 0;
  uint32_t count = 0;
  uint32_t read = 0;  // blocks read; the one after them failed when read < count
  diskimage_error rc = DISKIMAGE_ERR_NONE;
  std::string detail;  // with rc, from the reading thread (the library's is per thread)
  // Run bytes, left uninitialised: a block is handed over with its code,
  // and its bytes count only when it was read.
  std::unique_ptr<uint8_t[]> data;
};

class ParallelBlockReader::Pool : public OrderedWorkers<Run> {
 public:
  using OrderedWorkers<Run>::OrderedWorkers;
};

unsigned ParallelBlockReader::threads_for(unsigned asked) {
  // Far more threads than cores only costs memory and switches.
  constexpr unsigned kMost = 256;
  if (asked != 0) return std::min(asked, kMost);
  return std::clamp(std::thread::hardware_concurrency(), 1u, kMost);
}

ParallelBlockReader::ParallelBlockReader(uint32_t first, uint32_t end, std::size_t block_bytes,
                                         unsigned threads, ReadBlock read)
    : read_(std::move(read)),
      block_bytes_(block_bytes),
      run_blocks_(static_cast<uint32_t>(std::max<std::size_t>(1, kRunBytes / std::max<std::size_t>(1, block_bytes)))),
      next_to_submit_(first),
      end_(std::max(first, end)) {
  threads = threads_for(threads);
  const std::size_t run_bytes = std::size_t{run_blocks_} * block_bytes_;
  // A few runs per thread keep every worker busy; the byte budget caps it.
  const std::size_t window =
      threads <= 1 ? 1 : std::clamp<std::size_t>(kWindowBytes / run_bytes, threads + 1, std::size_t{4} * threads);
  pool_ = std::make_unique<Pool>(
      threads <= 1 ? 0 : threads, window, [&] { return Run{0, 0, 0, DISKIMAGE_ERR_NONE, {}, std::make_unique_for_overwrite<uint8_t[]>(run_bytes)}; },
      [this](Run &r) {
        r.read = 0;
        r.rc = DISKIMAGE_ERR_NONE;
        for (; r.read < r.count; ++r.read) {
          const std::span<uint8_t> out(r.data.get() + std::size_t{r.read} * block_bytes_, block_bytes_);
          r.rc = read_(r.first + r.read, out);
          if (r.rc != DISKIMAGE_ERR_NONE) {
            r.detail = library_detail(r.rc);
            break;
          }
        }
      });
}

ParallelBlockReader::~ParallelBlockReader() = default;

void ParallelBlockReader::top_up() {
  while (next_to_submit_ < end_ && pool_->can_submit()) {
    Run &r = pool_->next_free();
    r.first = next_to_submit_;
    r.count = std::min(run_blocks_, end_ - next_to_submit_);
    next_to_submit_ += r.count;
    pool_->submit();
  }
}

bool ParallelBlockReader::next_run(Blocks &blocks) {
  if (failed_) return false;
  if (current_ != nullptr) {
    pool_->release();
    current_ = nullptr;
  }
  top_up();
  if (pool_->in_flight() == 0) return false;
  current_ = &pool_->oldest();  // finished: it stays as it is until released
  const Run &r = *current_;
  blocks.index = r.first;
  blocks.rc = r.read < r.count ? r.rc : DISKIMAGE_ERR_NONE;
  blocks.count = r.read < r.count ? r.read + 1 : r.count;
  blocks.detail = r.read < r.count ? std::string_view(r.detail) : std::string_view();
  blocks.data = std::span<const uint8_t>(r.data.get(), std::size_t{blocks.count} * block_bytes_);
  if (blocks.rc != DISKIMAGE_ERR_NONE) failed_ = true;
  return true;
}

bool ParallelBlockReader::next(Block &block) {
  if (failed_) return false;
  if (current_ != nullptr && position_ == current_->count) {
    pool_->release();
    current_ = nullptr;
  }
  if (current_ == nullptr) {
    top_up();
    if (pool_->in_flight() == 0) return false;
    current_ = &pool_->oldest();  // finished: it stays as it is until released
    position_ = 0;
  }
  const Run &r = *current_;
  block.index = r.first + position_;
  block.data = std::span<const uint8_t>(r.data.get() + std::size_t{position_} * block_bytes_, block_bytes_);
  block.rc = position_ < r.read ? DISKIMAGE_ERR_NONE : r.rc;
  block.detail = position_ < r.read ? std::string_view() : std::string_view(r.detail);
  ++position_;
  if (block.rc != DISKIMAGE_ERR_NONE) failed_ = true;
  return true;
}

}  // namespace dsktool

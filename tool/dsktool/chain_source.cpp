#include "chain_source.h"

#include <cstring>
#include <memory>
#include <vector>

#include "chain_holder.h"
#include "common/stdfile.h"
#include "image_chain.h"
#include "parallel_block_reader.h"

namespace dsktool {

namespace {

struct Source {
  diskimage_handle *image = nullptr;
  uint32_t block_size = 0;
  uint64_t end = 0;  // bytes served
  diskimage_error error = DISKIMAGE_ERR_NONE;
  uint32_t failed_block = 0;
  std::vector<uint8_t> sector_buffer;
  // Whole blocks read ahead in order, for the packer's in-order reads.
  std::unique_ptr<ParallelBlockReader> ahead;
  uint32_t next_ahead = 0;  // the block ahead->next() hands over next
};

Source source;
// The handle the library gets for the virtual disk: the address of a
// private object, never a FILE*.
char virtual_file_tag;
diskimage_file *virtual_file() { return reinterpret_cast<diskimage_file *>(&virtual_file_tag); }

const char reserved_name[] = "\x01" "dsktool-chain-source";

diskimage_file *chain_open(const char *name, const char *mode) {
  if (name != nullptr && std::strcmp(name, reserved_name) == 0)
    return std::strcmp(mode, "rb") == 0 ? virtual_file() : nullptr;
  return standard_files().open(name, mode);
}

void chain_close(diskimage_file *file) {
  if (file != virtual_file()) standard_files().close(file);
}

uint64_t block_bytes() { return static_cast<uint64_t>(source.block_size) * DISKIMAGE_SECTOR_SIZE; }

// Serves the next whole block from the blocks read ahead; false when the
// read is not that block (or the read-ahead has ended): read it directly.
bool read_ahead(uint64_t offset, uint32_t count, uint8_t *out, uint32_t &done) {
  if (!source.ahead || count != block_bytes() || offset != source.next_ahead * block_bytes()) return false;
  ParallelBlockReader::Block block;
  if (!source.ahead->next(block)) return false;
  ++source.next_ahead;
  done = 0;
  if (block.rc != DISKIMAGE_ERR_NONE) {
    if (source.error == DISKIMAGE_ERR_NONE) {
      source.error = block.rc;
      source.failed_block = block.index;
    }
    return true;
  }
  std::memcpy(out, block.data.data(), count);
  done = count;
  return true;
}

// Serves [offset, offset + count) of the virtual disk, sector by sector
// through the chain, up to its end; a failed read ends it short.
uint32_t read_virtual(uint64_t offset, uint32_t count, uint8_t *out) {
  if (offset >= source.end) return 0;
  const uint64_t available = source.end - offset;
  if (count > available) count = static_cast<uint32_t>(available);
  if (uint32_t done = 0; read_ahead(offset, count, out, done)) return done;
  uint32_t done = 0;
  while (done < count) {
    const uint64_t at = offset + done;
    const auto sector = static_cast<uint32_t>(at / DISKIMAGE_SECTOR_SIZE);
    const auto within = static_cast<uint32_t>(at % DISKIMAGE_SECTOR_SIZE);
    if (within == 0 && count - done >= DISKIMAGE_SECTOR_SIZE) {
      const uint32_t whole = (count - done) / DISKIMAGE_SECTOR_SIZE;
      const uint32_t got = diskimage_read(source.image, sector, whole, out + done);
      done += got * DISKIMAGE_SECTOR_SIZE;
      if (got == whole) continue;
    } else if (diskimage_read(source.image, sector, 1, source.sector_buffer.data()) == 1) {
      const uint32_t n = std::min<uint32_t>(DISKIMAGE_SECTOR_SIZE - within, count - done);
      std::memcpy(out + done, source.sector_buffer.data() + within, n);
      done += n;
      continue;
    }
    const diskimage_error code = diskimage_last_error();
    if (source.error == DISKIMAGE_ERR_NONE) {
      source.error = code;
      source.failed_block = static_cast<uint32_t>((offset + done) / DISKIMAGE_SECTOR_SIZE / source.block_size);
    }
    break;
  }
  return done;
}

uint32_t chain_read(diskimage_file *file, uint64_t offset, uint32_t count, void *buffer) {
  if (file == virtual_file()) return read_virtual(offset, count, static_cast<uint8_t *>(buffer));
  return standard_files().read(file, offset, count, buffer);
}

uint32_t chain_write(diskimage_file *file, uint64_t offset, uint32_t count, const void *buffer) {
  if (file == virtual_file()) return 0;
  return standard_files().write(file, offset, count, buffer);
}

int chain_sync(diskimage_file *file) {
  if (file == virtual_file()) return 0;
  return standard_files().sync(file);
}

const diskimage_file_interface chain_interface = {chain_open, chain_close, chain_read, chain_write,
                                                  chain_sync};

}  // namespace

ChainSource::ChainSource(diskimage_handle *image, unsigned threads) {
  const diskimage_header *h = diskimage_get_header(image);
  source = Source{};
  source.image = image;
  source.block_size = h == nullptr ? 1 : h->block_size;
  // The disk ends where the absent tail begins (every block when there is
  // none); any read failure before that is an error.
  source.end = h == nullptr ? 0 : static_cast<uint64_t>(absent_tail_start(image)) * block_bytes();
  source.sector_buffer.resize(DISKIMAGE_SECTOR_SIZE);
  if (h != nullptr) {
    const uint32_t bs = h->block_size;
    source.ahead = std::make_unique<ParallelBlockReader>(
        0, static_cast<uint32_t>(source.end / block_bytes()), block_bytes(), threads,
        [image, bs](uint32_t b, std::span<uint8_t> out) {
          return diskimage_read(image, b * bs, bs, out.data()) == bs ? DISKIMAGE_ERR_NONE : diskimage_last_error();
        });
  }
  diskimage_set_file_interface(&chain_interface);
}

ChainSource::~ChainSource() {
  diskimage_set_file_interface(&standard_files());
  source.ahead.reset();
  source.image = nullptr;
}

const char *ChainSource::name() { return reserved_name; }
diskimage_error ChainSource::read_error() { return source.error; }
uint32_t ChainSource::failed_block() { return source.failed_block; }

}  // namespace dsktool

// Header codec, block map entry encoding, and the format's rule table.
#include "diskimage/format.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "diskimage/big_endian.h"
#include "diskimage/file_io.h"

namespace diskimage {

// Converts headers and block map entries between their big-endian file bytes and memory, and
// judges whether their values are acceptable. Decoding checks only the signature, so a header that
// was read successfully still has to go through header_usable or header_findings, which walk one
// shared rule table. check_entry judges a map entry against its header, and check_template judges
// the header values proposed for an image. The geometry arithmetic in total_blocks_for serves both
// the table and the template check. The code keeps no mutable state of its own.
uint64_t encode_entry(uint64_t offset, uint32_t length) {
  // The length starts at bit 44, which leaves it 20 bits: a length of 2^20 or more would lose its
  // top bits. For example, offset 4096 with length 512 packs to 0x0020000000001000.
  return (offset & kOffsetMask) + (static_cast<uint64_t>(length) << 44);
}

block_map_entry decode_entry(uint64_t value) {
  return block_map_entry{value & kOffsetMask, static_cast<uint32_t>(value >> 44)};
}

void store_entry(uint8_t bytes[8], block_map_entry entry) {
  store_be64(bytes, encode_entry(entry.offset, entry.length));
}

block_map_entry load_entry(const uint8_t bytes[8]) { return decode_entry(load_be64(bytes)); }

// On a signature mismatch the function returns before touching `header`, so the caller's old
// contents survive. No field value is judged here.
diskimage_error decode_header(const uint8_t bytes[DISKIMAGE_HEADER_SIZE],
                              diskimage_header &header) {
  if (std::memcmp(bytes, kSignature, sizeof kSignature) != 0) return DISKIMAGE_ERR_NOT_AN_IMAGE;
  header = diskimage_header{};
  // The order of this list is the order of the fields in the file, and it must match the list in
  // encode_header; swapping two entries in one of them would silently exchange their values.
  uint32_t *fields[] = {&header.length,       &header.version,   &header.flags,
                        &header.compression,  &header.block_size, &header.total_blocks,
                        &header.cylinders,    &header.heads,     &header.sectors};
  const uint8_t *p = bytes + kFieldsAt;
  for (uint32_t *field : fields) {
    *field = load_be32(p);
    p += kFieldSize;
  }
  std::memcpy(header.md5, bytes + kMd5At, kDigestSize);
  std::memcpy(header.parent_md5, bytes + kParentMd5At, kDigestSize);
  return DISKIMAGE_ERR_NONE;
}

void encode_header(const diskimage_header &header, uint8_t bytes[DISKIMAGE_HEADER_SIZE]) {
  // Clearing first gives every byte that no field covers a defined zero, instead of leaking
  // whatever the caller's buffer held.
  std::memset(bytes, 0, DISKIMAGE_HEADER_SIZE);
  std::memcpy(bytes, kSignature, sizeof kSignature);
  // The length written is always DISKIMAGE_HEADER_SIZE and header.length is ignored, so a header
  // read with a larger length does not keep it when written back.
  const uint32_t fields[] = {DISKIMAGE_HEADER_SIZE, header.version,      header.flags,
                             header.compression,    header.block_size,   header.total_blocks,
                             header.cylinders,      header.heads,        header.sectors};
  uint8_t *p = bytes + kFieldsAt;
  for (uint32_t field : fields) {
    store_be32(p, field);
    p += kFieldSize;
  }
  std::memcpy(bytes + kMd5At, header.md5, kDigestSize);
  std::memcpy(bytes + kParentMd5At, header.parent_md5, kDigestSize);
}

diskimage_error read_header(diskimage_file *file, diskimage_header *header) {
  if (header == nullptr) return DISKIMAGE_ERR_BAD_ARGUMENT;
  if (file == nullptr) return DISKIMAGE_ERR_BAD_FILE;
  if (file_ops().read == nullptr) return DISKIMAGE_ERR_NO_FILE_INTERFACE;
  uint8_t bytes[DISKIMAGE_HEADER_SIZE];
  // A short read returns here, before decoding, so `*header` changes only once all the bytes have
  // arrived and the signature matches.
  if (diskimage_error rc = read_exact(file, 0, sizeof bytes, bytes); rc != DISKIMAGE_ERR_NONE)
    return rc;
  return decode_header(bytes, *header);
}

diskimage_error write_header(diskimage_file *file, const diskimage_header *header) {
  if (header == nullptr) return DISKIMAGE_ERR_BAD_ARGUMENT;
  if (file == nullptr) return DISKIMAGE_ERR_BAD_FILE;
  if (file_ops().write == nullptr) return DISKIMAGE_ERR_NO_FILE_INTERFACE;
  uint8_t bytes[DISKIMAGE_HEADER_SIZE];
  encode_header(*header, bytes);
  return write_exact(file, 0, sizeof bytes, bytes);
}

// Computes how many blocks cover the geometry, rounding up: 100 x 16 x 63 is 100800 sectors, and
// with 4096 sectors per block (100800 + 4095) / 4096 gives 25. On false, total_blocks is left
// unset. A zero in the geometry is not refused; it yields a total of 0.
bool total_blocks_for(const diskimage_header &header, uint32_t &total_blocks) {
  if (header.block_size == 0) return false;
  // cylinders x heads is below 2^64; once it is known to fit in 32 bits the
  // product with sectors cannot wrap 64 bits either.
  const uint64_t cylinders_heads = uint64_t{header.cylinders} * header.heads;
  if (cylinders_heads > UINT32_MAX) return false;
  const uint64_t sectors = cylinders_heads * header.sectors;
  // The rounding term is part of the limit, so a sector count that fits 32 bits by itself is still
  // refused when adding block_size - 1 passes UINT32_MAX.
  if (sectors + header.block_size - 1 > UINT32_MAX) return false;
  total_blocks = static_cast<uint32_t>((sectors + header.block_size - 1) / header.block_size);
  return true;
}

namespace {

bool digest_is_zero(const uint8_t digest[16]) {
  static constexpr uint8_t zero[16] = {};
  return std::memcmp(digest, zero, sizeof zero) == 0;
}

bool block_size_valid(uint32_t block_size) {
  return block_size >= 1 && block_size <= DISKIMAGE_MAX_BLOCK_SECTORS;
}

// Fills `finding` (when given) with `code` and the formatted reason.
diskimage_error found(diskimage_finding *finding, diskimage_error code, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// Returning `code` even without a finding lets the checks report and return in one statement. The
// format attribute on the declaration has the compiler match the arguments to the format string.
diskimage_error found(diskimage_finding *finding, diskimage_error code, const char *format, ...) {
  if (finding != nullptr) {
    finding->code = code;
    va_list args;
    va_start(args, format);
    // vsnprintf cuts a long reason to the size of the array and still terminates it.
    std::vsnprintf(finding->reason, sizeof finding->reason, format, args);
    va_end(args);
  }
  return code;
}

// One header rule: the code it carries, whether `h` breaks it, and the
// reason in words.
struct header_rule {
  // DISKIMAGE_ERR_NONE here marks a rule whose breach is reported but leaves the image usable;
  // another code makes header_usable refuse the header.
  diskimage_error code;
  bool (*broken)(const diskimage_header &h);
  // Called only after `broken` returned true for the same header, which lets it assume the breach.
  void (*describe)(const diskimage_header &h, diskimage_finding *finding);
};

// The order of the rows is the order in which findings are reported. Rows are tested
// independently, so one bad header can break several, and a predicate must cope with values that
// an earlier row has already rejected.
const header_rule kHeaderRules[] = {
    {DISKIMAGE_ERR_BAD_FILE, [](const diskimage_header &h) { return h.length < DISKIMAGE_HEADER_SIZE; },
     [](const diskimage_header &h, diskimage_finding *f) {
       found(f, DISKIMAGE_ERR_BAD_FILE, "length %u is below %u", h.length, DISKIMAGE_HEADER_SIZE);
     }},
    {DISKIMAGE_ERR_NONE, [](const diskimage_header &h) { return h.version != DISKIMAGE_VERSION; },
     [](const diskimage_header &h, diskimage_finding *f) {
       found(f, DISKIMAGE_ERR_NONE, "unknown format version %u", h.version);
     }},
    {DISKIMAGE_ERR_BAD_FILE,
     [](const diskimage_header &h) { return h.compression > DISKIMAGE_COMPRESSION_ZLIB; },
     [](const diskimage_header &h, diskimage_finding *f) {
       found(f, DISKIMAGE_ERR_BAD_FILE, "unknown compression %u", h.compression);
     }},
    {DISKIMAGE_ERR_BAD_FILE, [](const diskimage_header &h) { return !block_size_valid(h.block_size); },
     [](const diskimage_header &h, diskimage_finding *f) {
       found(f, DISKIMAGE_ERR_BAD_FILE, "block size %u is outside 1 to %u", h.block_size,
             DISKIMAGE_MAX_BLOCK_SECTORS);
     }},
    {DISKIMAGE_ERR_NONE,
     [](const diskimage_header &h) { return h.cylinders == 0 || h.heads == 0 || h.sectors == 0; },
     [](const diskimage_header &, diskimage_finding *f) {
       found(f, DISKIMAGE_ERR_NONE, "a zero in the geometry");
     }},
    // The total must be the one the geometry needs; judged only when the
    // block size allows computing it.
    {DISKIMAGE_ERR_NONE,
     [](const diskimage_header &h) {
       uint32_t total = 0;
       // A bad block size has its own row, so it is not reported a second time here as a wrong
       // total.
       return block_size_valid(h.block_size) &&
              (!total_blocks_for(h, total) || total != h.total_blocks);
     },
     [](const diskimage_header &h, diskimage_finding *f) {
       uint32_t total = 0;
       // The predicate passes on only its verdict, so the total is computed again. Since the block
       // size is known to be valid by now, a false result can only mean the geometry is too large.
       if (total_blocks_for(h, total))
         found(f, DISKIMAGE_ERR_NONE, "total blocks %u (the geometry needs %u)", h.total_blocks, total);
       else
         found(f, DISKIMAGE_ERR_NONE, "the geometry %u x %u x %u does not fit 32-bit sector numbers",
               h.cylinders, h.heads, h.sectors);
     }},
    {DISKIMAGE_ERR_NONE,
     [](const diskimage_header &h) {
       return (h.flags & DISKIMAGE_FLAG_HAS_PARENT) != 0 && digest_is_zero(h.parent_md5);
     },
     [](const diskimage_header &, diskimage_finding *f) {
       found(f, DISKIMAGE_ERR_NONE, "has-parent flag with an all-zero parent digest");
     }},
    // The map's byte size must fit in 32 bits.
    {DISKIMAGE_ERR_BAD_FILE,
     [](const diskimage_header &h) { return uint64_t{h.total_blocks} * kEntrySize > UINT32_MAX; },
     [](const diskimage_header &h, diskimage_finding *f) {
       found(f, DISKIMAGE_ERR_BAD_FILE, "a block map of %u entries is larger than 4 GiB",
             h.total_blocks);
     }},
};

}  // namespace

// Returns the number of broken rules, which may exceed `max`: with three broken and a `max` of 2,
// two findings are filled and 3 is returned. Passing null findings just counts them.
uint32_t header_findings(const diskimage_header &header, diskimage_finding *findings,
                         uint32_t max) {
  uint32_t count = 0;
  for (const header_rule &rule : kHeaderRules) {
    if (!rule.broken(header)) continue;
    if (findings != nullptr && count < max) rule.describe(header, &findings[count]);
    ++count;
  }
  return count;
}

bool header_usable(const diskimage_header &header) {
  // Rows with code NONE are skipped, so an unknown version, a zero in the geometry or a mismatched
  // total does not make a header unusable.
  for (const header_rule &rule : kHeaderRules)
    if (rule.code != DISKIMAGE_ERR_NONE && rule.broken(header)) return false;
  return true;
}

// Judges the entry against the header alone and stops at the first breach; `finding` may be null
// and is left untouched when the entry is accepted.
diskimage_error check_entry(const diskimage_header &h, block_map_entry e,
                            diskimage_finding *finding) {
  if (e.offset == 0 && e.length == 0) return DISKIMAGE_ERR_NONE;  // not in this file
  const uint32_t bytes = block_bytes(h.block_size);
  const auto offset = static_cast<unsigned long long>(e.offset);
  // Both being zero was handled above, so exactly one is zero here: a half-filled entry, which
  // means neither absent nor stored.
  if (e.offset == 0 || e.length == 0)
    return found(finding, DISKIMAGE_ERR_BAD_FILE, "map entry with offset %llu and length %u", offset,
                 e.length);
  if (e.length > bytes)
    return found(finding, DISKIMAGE_ERR_BAD_FILE, "stored length %u exceeds the block size %u",
                 e.length, bytes);
  // Only a zlib image may store less than a full block. The test above has already limited the
  // length, so a full-length block passes in either kind of image.
  if (h.compression != DISKIMAGE_COMPRESSION_ZLIB && e.length != bytes)
    return found(finding, DISKIMAGE_ERR_BAD_FILE, "stored length %u in an uncompressed image",
                 e.length);
  if (e.offset < data_start(h))
    return found(finding, DISKIMAGE_ERR_BAD_FILE, "stored at %llu, inside the header, map or cookie",
                 offset);
  return DISKIMAGE_ERR_NONE;
}

// Unlike the rule table, this stops at the first problem and reports every one as a bad argument.
// It does not look at length, version or total_blocks.
diskimage_error check_template(const diskimage_header &t, diskimage_finding *finding) {
  constexpr diskimage_error bad = DISKIMAGE_ERR_BAD_ARGUMENT;
  if ((t.flags & DISKIMAGE_FLAG_HAS_PARENT) != 0 && digest_is_zero(t.parent_md5))
    return found(finding, bad, "has-parent flag with an all-zero parent digest");
  if (t.compression > DISKIMAGE_COMPRESSION_ZLIB)
    return found(finding, bad, "unknown compression %u", t.compression);
  if (!block_size_valid(t.block_size))
    return found(finding, bad, "block size %u is outside 1 to %u", t.block_size,
                 DISKIMAGE_MAX_BLOCK_SECTORS);
  // This has to be tested separately because total_blocks_for accepts a zero geometry and returns
  // a total of 0.
  if (t.cylinders == 0 || t.heads == 0 || t.sectors == 0)
    return found(finding, bad, "a zero in the geometry");
  // A sector count (plus block size - 1) beyond 32 bits would wrap the
  // total and make the image too small for its disk.
  uint32_t total = 0;
  // The block size was checked above, so failure here means the geometry is too large; the
  // computed total itself is not used.
  if (!total_blocks_for(t, total))
    return found(finding, bad, "the geometry %u x %u x %u does not fit 32-bit sector numbers",
                 t.cylinders, t.heads, t.sectors);
  return DISKIMAGE_ERR_NONE;
}

}  // namespace diskimage

// libFuzzer target: arbitrary byte streams from a client (handshake,
// options, requests and their payloads) fed first to dsktool serve's
// protocol reader on its own, whole and cut into pieces, which must give
// the same events; then to the whole connection engine over a small image
// in memory, its replies drained as a client would read them.
//
// Input layout:
//   byte 0     bit 0: the export is writable; bit 1: a memory budget so
//              small that requests are held; bits 2-7: how the stream is
//              cut into pieces (the size of each feed)
//   bytes 1..  the stream the client sends
//
// Recorded sessions of real clients (nbdinfo, nbdcopy, qemu-img, qemu-io)
// are the seeds; tests/fuzz/nbd_seeds holds them.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "disk_export.h"
#include "fixtures/image_builder.h"
#include "fixtures/mem_file.h"
#include "memory_budget.h"
#include "nbd_handshake.h"
#include "nbd_protocol.h"
#include "nbd_reader.h"
#include "nbd_session.h"
#include "worker_pool.h"

namespace serve = dsktool::serve;

namespace {

// 128 sectors (64 KiB, geometry 2 x 4 x 16) in 8-sector blocks: raw,
// deflated, all-zero and absent blocks.
fx::Bytes make_image(bool writable) {
  diskimage_header h = fx::make_header(DISKIMAGE_COMPRESSION_ZLIB, 8, 2, 4, 16,
                                       writable ? DISKIMAGE_FLAG_WRITABLE : 0, 0x11);
  fx::ImageBuilder b(h);
  for (uint32_t i = 0; i < h.total_blocks; ++i) {
    fx::Bytes data(4096);
    for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<uint8_t>(k * 13 + i);
    if (i % 4 == 0) b.add_raw(i, data);
    if (i % 4 == 1) b.add_deflated(i, data);
    if (i % 4 == 2) b.add_deflated(i, fx::Bytes(4096, 0));
  }
  return b.build();
}

// The reader's events as bytes: kind, then what identifies each (the
// payload's bytes in one run per request, however many events carried
// them).  The owner's part is played by a fixed rule: EXPORT_NAME and GO
// start the transmission, a write's payload is kept up to 1 MiB and
// skipped beyond, DISC and violations end it.
fx::Bytes reader_events(std::span<const uint8_t> stream, size_t piece, size_t payload_room) {
  using Kind = serve::ReaderEvent::Kind;
  serve::NbdReader reader;
  fx::Bytes log;
  uint64_t payload_expected = 0;
  uint64_t payload_seen = 0;
  auto put64 = [&log](uint64_t v) {
    for (int i = 7; i >= 0; --i) log.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  while (!stream.empty()) {
    std::span<const uint8_t> input = stream.first(std::min(piece, stream.size()));
    stream = stream.subspan(input.size());
    while (!input.empty() && reader.state() != serve::ReadState::closed) {
      const size_t before = input.size();
      const serve::ReaderEvent event = reader.next(input, payload_room);
      if (input.size() > before) __builtin_trap();
      if (event.kind == Kind::need_input) {
        if (!input.empty()) __builtin_trap();  // stopped with bytes left, without an event
        break;
      }
      if (event.kind != Kind::payload) log.push_back(static_cast<uint8_t>(event.kind));
      switch (event.kind) {
        case Kind::option:
          put64(event.option.option);
          log.insert(log.end(), event.data.begin(), event.data.end());
          if (event.option.option == serve::kOptExportName || event.option.option == serve::kOptGo)
            reader.start_transmission();
          break;
        case Kind::request:
          put64(event.request.handle);
          put64(event.request.offset);
          put64(event.request.length);
          if (event.request.type == serve::kCmdDisc) {
            reader.close();
          } else if (event.request.type == serve::kCmdWrite) {
            if (event.request.length <= (1u << 20)) {
              payload_expected = event.request.length;
              payload_seen = 0;
              reader.keep_payload(event.request.length);
            } else {
              reader.skip_payload(event.request.length);
            }
          }
          break;
        case Kind::payload:
          if (event.data.empty() || event.data.size() > payload_room) __builtin_trap();
          payload_seen += event.data.size();
          if (payload_seen > payload_expected || event.last != (payload_seen == payload_expected))
            __builtin_trap();
          log.insert(log.end(), event.data.begin(), event.data.end());
          break;
        case Kind::violation:
          reader.close();
          break;
        default:
          break;
      }
    }
    if (reader.state() == serve::ReadState::closed) break;
  }
  return log;
}

size_t drain(serve::Session &session) {
  size_t total = 0;
  session.write_to([&](const iovec *parts, int count) -> ssize_t {
    ssize_t n = 0;
    for (int i = 0; i < count; ++i) n += static_cast<ssize_t>(parts[i].iov_len);
    total += static_cast<size_t>(n);
    return n;
  });
  return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const bool writable = (data[0] & 1) != 0;
  const bool tight = (data[0] & 2) != 0;
  const size_t piece = 1 + static_cast<size_t>(data[0] >> 2) * 97;
  std::span<const uint8_t> stream(data + 1, size - 1);

  // The reader alone: the same events whole and in pieces.
  const size_t room = 1 + static_cast<size_t>(data[0] >> 2) * 4099;
  if (reader_events(stream, stream.size() + 1, room) != reader_events(stream, piece, room))
    __builtin_trap();

  fx::MemFs fs;
  fs.install();
  fs.put("img", make_image(writable));
  fs.set_size_limit(8u << 20);
  diskimage_handle *image = diskimage_open("img", writable ? 1 : 0, nullptr);
  if (image == nullptr) __builtin_trap();
  {
    serve::DiskExport disk(image, writable);
    serve::ExportInfo info;
    info.name = "fuzz";
    info.size = disk.size();
    info.flags = serve::kTransHasFlags | serve::kTransSendFlush | serve::kTransSendFua |
                 serve::kTransCanMultiConn | serve::kTransSendCache;
    info.flags |= writable ? serve::kTransSendTrim | serve::kTransSendWriteZeroes |
                                 serve::kTransSendFastZero
                           : serve::kTransReadOnly;
    serve::MemoryBudget budget(tight ? 64u << 10 : 64u << 20);
    serve::InlineExecutor executor;
    auto session = std::make_shared<serve::Session>(serve::Session::Environment{
        disk, info, executor, budget, nullptr, [](const std::string &) {}});
    drain(*session);
    while (!stream.empty() && !session->finished()) {
      const size_t n = std::min(piece, stream.size());
      session->feed(stream.first(n));
      stream = stream.subspan(n);
      drain(*session);
      session->retry();
      drain(*session);
    }
    session->input_ended();
    for (int i = 0; i < 64 && session->has_output(); ++i) {
      drain(*session);
      session->retry();
    }
    session.reset();
    if (budget.used() != 0) __builtin_trap();  // every reservation given back
  }
  diskimage_close(image);
  return 0;
}

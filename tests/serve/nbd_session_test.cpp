// The NBD engine of dsktool serve, driven byte for byte against an image in
// memory: the protocol reader on its own, then the whole session with its
// handshake, simple and structured replies, block status, merged writes,
// the memory budget and failures, without sockets or threads.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "disk_export.h"
#include "fixtures/fault_file.h"
#include "fixtures/mem_file.h"
#include "memory_budget.h"
#include "nbd_handshake.h"
#include "nbd_protocol.h"
#include "nbd_reader.h"
#include "nbd_session.h"
#include "worker_pool.h"

namespace serve = dsktool::serve;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint32_t kSectors = 4 * 4 * 16;  // geometry 4 x 4 x 16: 128 KiB
constexpr uint32_t kStored = 192;          // the source holds 96 KiB
constexpr size_t kSize = size_t{kSectors} * 512;

void put16(Bytes &b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void put32(Bytes &b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v >> 16));
  put16(b, static_cast<uint16_t>(v));
}
void put64(Bytes &b, uint64_t v) {
  put32(b, static_cast<uint32_t>(v >> 32));
  put32(b, static_cast<uint32_t>(v));
}
uint16_t get16(const Bytes &b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
uint32_t get32(const Bytes &b, size_t at) {
  return uint32_t{get16(b, at)} << 16 | get16(b, at + 2);
}
uint64_t get64(const Bytes &b, size_t at) { return uint64_t{get32(b, at)} << 32 | get32(b, at + 4); }

Bytes operator+(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes option(uint32_t code, const Bytes &data) {
  Bytes b;
  put64(b, serve::kOptionMagic);
  put32(b, code);
  put32(b, static_cast<uint32_t>(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

Bytes request(uint16_t type, uint64_t handle, uint64_t offset, uint32_t length,
              uint16_t flags = 0, const Bytes &payload = {}) {
  Bytes b;
  put32(b, serve::kRequestMagic);
  put16(b, flags);
  put16(b, type);
  put64(b, handle);
  put64(b, offset);
  put32(b, length);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// A source disk: random bytes, then zeros, then text; the image's last
// 64 sectors are held by no block.
Bytes source_bytes() {
  Bytes data(size_t{kStored} * 512);
  uint32_t x = 12345;
  for (size_t i = 0; i < 32 * 1024; ++i) data[i] = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
  for (size_t i = 64 * 1024; i < data.size(); ++i) data[i] = "sector text "[i % 12];
  return data;
}

// The reader's events for `stream` cut into `piece`-byte calls, as text,
// with the owner's part played the way the session plays it: GO starts
// the transmission, a write's payload is kept (up to `room` bytes an
// event), a write of 1 MiB or more is skipped as if refused.  A payload is
// one entry however many events carried it: its size and its bytes'
// positional sum.
struct ReaderLog {
  std::vector<std::string> events;
  size_t payload_events = 0;
};

ReaderLog read_events(const Bytes &stream, size_t piece, size_t room = 1u << 30) {
  using Kind = serve::ReaderEvent::Kind;
  serve::NbdReader reader;
  ReaderLog log;
  Bytes payload;
  for (size_t at = 0; at < stream.size() && reader.state() != serve::ReadState::closed;) {
    std::span<const uint8_t> input(stream.data() + at, std::min(piece, stream.size() - at));
    at += input.size();
    while (!input.empty() && reader.state() != serve::ReadState::closed) {
      const serve::ReaderEvent e = reader.next(input, room);
      switch (e.kind) {
        case Kind::need_input: break;
        case Kind::client_flags: log.events.push_back("flags"); break;
        case Kind::option:
          log.events.push_back("option " + std::to_string(e.option.option) + " of " +
                               std::to_string(e.data.size()));
          if (e.option.option == serve::kOptGo) reader.start_transmission();
          break;
        case Kind::request:
          log.events.push_back("request " + std::to_string(e.request.type) + " #" +
                               std::to_string(e.request.handle));
          if (e.request.type == serve::kCmdWrite && e.request.length < (1u << 20))
            reader.keep_payload(e.request.length);
          else if (e.request.type == serve::kCmdWrite)
            reader.skip_payload(e.request.length);
          break;
        case Kind::payload: {
          EXPECT_LE(e.data.size(), room);
          ++log.payload_events;
          payload.insert(payload.end(), e.data.begin(), e.data.end());
          if (!e.last) break;
          uint64_t sum = 0;
          for (size_t i = 0; i < payload.size(); ++i) sum += (i + 1) * payload[i];
          log.events.push_back("payload " + std::to_string(payload.size()) + " " +
                               std::to_string(sum));
          payload.clear();
          break;
        }
        case Kind::violation:
          log.events.push_back("violation");
          reader.close();
          break;
      }
      if (e.kind == Kind::need_input) break;
    }
  }
  return log;
}

std::vector<std::string> reader_events(const Bytes &stream, size_t piece) {
  return read_events(stream, piece).events;
}

Bytes client_stream() {
  Bytes flags;
  put32(flags, 1);
  Bytes go;
  put32(go, 0);
  put16(go, 0);
  Bytes payload(3000);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i / 1000 + 1);
  return flags + option(serve::kOptStructuredReply, {}) + option(serve::kOptGo, go) +
         request(serve::kCmdRead, 1, 0, 4096) + request(serve::kCmdWrite, 2, 0, 3000, 0, payload) +
         request(serve::kCmdWrite, 3, 0, 1u << 20, 0, Bytes(1u << 20, 9)) +
         request(serve::kCmdFlush, 4, 0, 0) + request(serve::kCmdDisc, 5, 0, 0);
}

TEST(Reader, GivesTheSameEventsHoweverTheBytesAreCut) {
  const Bytes stream = client_stream();
  // The payload: 1000 bytes each of 1, 2 and 3.
  uint64_t sum = 0;
  for (uint64_t i = 0; i < 3000; ++i) sum += (i + 1) * (i / 1000 + 1);
  const std::vector<std::string> expected = {
      "flags",        "option 8 of 0", "option 7 of 6", "request 0 #1",
      "request 1 #2", "payload 3000 " + std::to_string(sum),
      "request 1 #3", "request 3 #4",  "request 2 #5"};
  for (size_t piece : {stream.size(), size_t{1}, size_t{7}, size_t{4096}})
    EXPECT_EQ(reader_events(stream, piece), expected) << piece;
}

TEST(Reader, PayloadEventsTakeAtMostTheRoomGiven) {
  const Bytes stream = client_stream();
  const ReaderLog whole = read_events(stream, stream.size(), 1000);
  EXPECT_EQ(whole.payload_events, 3u);
  const ReaderLog bytewise = read_events(stream, stream.size(), 1);
  EXPECT_EQ(bytewise.payload_events, 3000u);
  EXPECT_EQ(bytewise.events, whole.events);
}

TEST(Reader, ProtocolViolationsEndTheEvents) {
  Bytes good_flags;
  put32(good_flags, 1);
  Bytes bad_flags;
  put32(bad_flags, 0x80);
  Bytes bad_magic = option(serve::kOptGo, {});
  bad_magic[0] ^= 1;
  Bytes too_long;
  put64(too_long, serve::kOptionMagic);
  put32(too_long, serve::kOptInfo);
  put32(too_long, serve::kMaxOptionData + 1);
  const struct {
    const char *name;
    Bytes stream;
    std::vector<std::string> events;
  } cases[] = {
      {"unknown client flags", bad_flags + option(serve::kOptGo, {}), {"violation"}},
      {"bad option magic", good_flags + bad_magic, {"flags", "violation"}},
      {"option data beyond the limit", good_flags + too_long, {"flags", "violation"}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(reader_events(c.stream, c.stream.size()), c.events) << c.name;
    EXPECT_EQ(reader_events(c.stream, 1), c.events) << c.name;
  }
}

// Debug and sanitizer builds check every state change of a session; one
// outside the table (here: requests before the client has even sent its
// flags) stops the program at once.
TEST(Reader, AStateChangeOutsideTheTableAbortsInCheckingBuilds) {
  if (!serve::kCheckStates) GTEST_SKIP() << "state changes are checked in debug and sanitizer builds";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        serve::NbdReader reader;
        reader.start_transmission();
      },
      "may not change");
}

class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    fs_.install();
    source_ = source_bytes();
    fs_.put("src", source_);
    diskimage_header templ{};
    templ.flags = DISKIMAGE_FLAG_WRITABLE;
    templ.compression = DISKIMAGE_COMPRESSION_ZLIB;
    templ.block_size = 8;
    templ.cylinders = 4;
    templ.heads = 4;
    templ.sectors = 16;
    ASSERT_EQ(diskimage_compress("src", 0, "img", &templ, nullptr, nullptr), DISKIMAGE_ERR_NONE);
    disk_data_ = source_;
    disk_data_.resize(kSize, 0);
  }
  void TearDown() override {
    session_.reset();
    disk_.reset();
    if (handle_ != nullptr) diskimage_close(handle_);
  }

  // `budget` shared by at most `connections`: each may hold budget /
  // connections.
  void start(bool writable, size_t budget = 64u << 20, size_t connections = 1,
             const char *image = "img") {
    handle_ = diskimage_open(image, writable ? 1 : 0, nullptr);
    ASSERT_NE(handle_, nullptr);
    disk_ = std::make_unique<serve::DiskExport>(handle_, writable);
    info_.size = disk_->size();
    info_.flags = serve::kTransHasFlags | serve::kTransSendFlush | serve::kTransSendFua |
                  (writable ? serve::kTransSendWriteZeroes | serve::kTransSendFastZero
                            : serve::kTransReadOnly);
    budget_ = std::make_unique<serve::MemoryBudget>(budget, connections);
    session_ = std::make_shared<serve::Session>(serve::Session::Environment{
        *disk_, info_, executor_, *budget_, nullptr,
        [this](const std::string &line) { log_.push_back(line); }});
    EXPECT_EQ(drain().size(), serve::kGreetingSize);
  }

  // Everything the session has queued, and what it queues as that is
  // sent (the next pieces of a streamed read).
  Bytes drain() {
    Bytes out;
    for (;;) {
      const size_t before = out.size();
      session_->write_to([&](const iovec *parts, int count) -> ssize_t {
        ssize_t total = 0;
        for (int i = 0; i < count; ++i) {
          const auto *p = static_cast<const uint8_t *>(parts[i].iov_base);
          out.insert(out.end(), p, p + parts[i].iov_len);
          total += static_cast<ssize_t>(parts[i].iov_len);
        }
        return total;
      });
      if (out.size() == before) return out;
    }
  }

  Bytes talk(std::span<const uint8_t> in) {
    session_->feed(in);
    return drain();
  }

  // Flags, structured replies and base:allocation if asked, GO.
  void handshake(bool structured) {
    Bytes in;
    put32(in, 3);
    Bytes out;
    if (structured) {
      out = talk(in + option(serve::kOptStructuredReply, {}));
      Bytes query;
      put32(query, 0);
      put32(query, 1);
      put32(query, 15);
      for (char ch : std::string("base:allocation")) query.push_back(static_cast<uint8_t>(ch));
      out = talk(option(serve::kOptSetMetaContext, query));
      ASSERT_GE(out.size(), 20u);
      ASSERT_EQ(get32(out, 12), serve::kRepMetaContext);
      in.clear();
    }
    Bytes go;
    put32(go, 0);
    put16(go, 0);
    out = talk(in + option(serve::kOptGo, go));
    ASSERT_GE(out.size(), 20u);
    ASSERT_FALSE(session_->negotiating());
  }

  fx::MemFs fs_;
  Bytes source_, disk_data_;
  diskimage_handle *handle_ = nullptr;
  std::unique_ptr<serve::DiskExport> disk_;
  serve::ExportInfo info_;
  std::unique_ptr<serve::MemoryBudget> budget_;
  serve::InlineExecutor executor_;
  std::shared_ptr<serve::Session> session_;
  std::vector<std::string> log_;
};

// Splits simple replies, in whatever order they came: {handle: (error,
// data)}, given each handle's read length (0 for other commands).
struct SimpleReply {
  uint32_t error;
  Bytes data;
};

std::map<uint64_t, SimpleReply> simple_replies(const Bytes &out,
                                               const std::map<uint64_t, uint32_t> &lengths) {
  std::map<uint64_t, SimpleReply> replies;
  size_t at = 0;
  while (at + 16 <= out.size()) {
    EXPECT_EQ(get32(out, at), serve::kSimpleReplyMagic);
    SimpleReply r{get32(out, at + 4), {}};
    const uint64_t handle = get64(out, at + 8);
    at += 16;
    EXPECT_TRUE(lengths.count(handle) == 1 && replies.count(handle) == 0) << handle;
    if (r.error == 0 && lengths.count(handle) == 1) {
      const uint32_t length = lengths.at(handle);
      r.data.assign(out.begin() + static_cast<std::ptrdiff_t>(at),
                    out.begin() + static_cast<std::ptrdiff_t>(at + length));
      at += length;
    }
    replies.emplace(handle, r);
  }
  EXPECT_EQ(at, out.size());
  EXPECT_EQ(replies.size(), lengths.size());
  return replies;
}

TEST_F(Engine, SimpleReadsAnswerEachCookieWithTheDisk) {
  start(false);
  handshake(false);
  const Bytes out = talk(request(serve::kCmdRead, 1, 100, 5000) +
                         request(serve::kCmdRead, 2, kSize - 4096, 4096) +
                         request(serve::kCmdRead, 3, kSize - 512, 1024));
  auto replies = simple_replies(out, {{1, 5000}, {2, 4096}, {3, 0}});
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[1].data, Bytes(disk_data_.begin() + 100, disk_data_.begin() + 5100));
  EXPECT_EQ(replies[2].data, Bytes(4096, 0));  // held by no block: zeros
  EXPECT_EQ(replies[3].error, serve::kEinval);
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_NE(log_[0].find("offset " + std::to_string(kSize - 512)), std::string::npos) << log_[0];
}

TEST_F(Engine, StructuredReadsAndBlockStatusFollowTheBlockMap) {
  start(false);
  handshake(true);
  // A read across the end of the stored data: a data chunk, a hole chunk.
  Bytes out = talk(request(serve::kCmdRead, 7, kStored * 512 - 1024, 2048));
  ASSERT_EQ(get32(out, 0), serve::kStructuredReplyMagic);
  EXPECT_EQ(get16(out, 6), serve::kReplyTypeOffsetData);
  const size_t second = 20 + get32(out, 16);
  EXPECT_EQ(get16(out, second + 6), serve::kReplyTypeOffsetHole);
  EXPECT_EQ(get16(out, second + 4), serve::kReplyFlagDone);
  EXPECT_EQ(get64(out, second + 20), uint64_t{kStored} * 512);
  EXPECT_EQ(get32(out, second + 28), 1024u);
  EXPECT_EQ(out.size(), second + 32);

  out = talk(request(serve::kCmdBlockStatus, 8, 0, kSize));
  ASSERT_EQ(get16(out, 6), serve::kReplyTypeBlockStatus);
  EXPECT_EQ(get32(out, 20), serve::kAllocationContextId);
  std::vector<std::pair<uint32_t, uint32_t>> extents;
  for (size_t at = 24; at < out.size(); at += 8) extents.emplace_back(get32(out, at), get32(out, at + 4));
  const std::vector<std::pair<uint32_t, uint32_t>> want = {
      {32 * 1024, 0}, {32 * 1024, serve::kStateZero}, {32 * 1024, 0},
      {32 * 1024, serve::kStateHole | serve::kStateZero}};
  EXPECT_EQ(extents, want);
}

TEST_F(Engine, AdjacentWritesArriveTogetherAndAllLand) {
  start(true);
  handshake(false);
  Bytes in;
  std::map<uint64_t, uint32_t> lengths;
  Bytes expect = disk_data_;
  // Sixteen adjacent writes of odd lengths, one with FUA, then a read back.
  uint64_t at = 1000;
  for (uint64_t handle = 1; handle <= 16; ++handle) {
    const uint32_t length = 300 + static_cast<uint32_t>(handle) * 97;
    Bytes payload(length, static_cast<uint8_t>(handle));
    in = in + request(serve::kCmdWrite, handle, at, length,
                      handle == 9 ? serve::kCmdFlagFua : 0, payload);
    std::memcpy(expect.data() + at, payload.data(), length);
    at += length;
    lengths[handle] = 0;
  }
  // The read goes after the writes, but may run beside them: it is checked
  // on its own below.
  Bytes out;
  // Fed in small pieces, as a socket may deliver them.
  for (size_t i = 0; i < in.size(); i += 1000) {
    session_->feed(std::span<const uint8_t>(in).subspan(i, std::min<size_t>(1000, in.size() - i)));
    const Bytes part = drain();
    out.insert(out.end(), part.begin(), part.end());
  }
  auto replies = simple_replies(out, lengths);
  for (uint64_t handle = 1; handle <= 16; ++handle) EXPECT_EQ(replies[handle].error, 0u) << handle;
  replies = simple_replies(talk(request(serve::kCmdRead, 99, 0, 65536)), {{99, 65536}});
  EXPECT_EQ(replies[99].data, Bytes(expect.begin(), expect.begin() + 65536));
  EXPECT_TRUE(log_.empty());
}

// Runs jobs only when told: what is in flight can be seen in between.
class QueuedExecutor final : public serve::Executor {
 public:
  void submit(std::function<void()> job, const void *, serve::JobLength) override {
    jobs.push_back(std::move(job));
  }
  bool idle() const override { return jobs.empty(); }
  size_t run_all() {
    std::vector<std::function<void()>> now = std::move(jobs);
    jobs.clear();
    for (auto &job : now) job();
    return now.size();
  }
  std::vector<std::function<void()>> jobs;
};

// Write data in flight stays within its own limit, far below the budget:
// the writes beyond wait, unread, until stores finish.  A write longer
// than the limit goes alone.
TEST_F(Engine, WriteDataInFlightStaysWithinItsLimit) {
  start(true);
  session_.reset();
  constexpr size_t kLimit = 16u << 10;
  budget_ = std::make_unique<serve::MemoryBudget>(size_t{16} << 20, 1, kLimit);
  QueuedExecutor queued;
  session_ = std::make_shared<serve::Session>(serve::Session::Environment{
      *disk_, info_, queued, *budget_, nullptr, [this](const std::string &line) { log_.push_back(line); }});
  EXPECT_EQ(drain().size(), serve::kGreetingSize);
  handshake(false);
  Bytes expect = disk_data_;
  // Eight writes of 4 KiB, apart (not merged), and one of 32 KiB.
  Bytes in;
  std::map<uint64_t, uint32_t> lengths;
  const auto write = [&](uint64_t handle, uint64_t at, uint32_t length) {
    const Bytes payload(length, static_cast<uint8_t>(handle));
    in = in + request(serve::kCmdWrite, handle, at, length, 0, payload);
    std::memcpy(expect.data() + at, payload.data(), length);
    lengths[handle] = 0;
  };
  for (uint64_t handle = 1; handle <= 8; ++handle) write(handle, (handle - 1) * 8192, 4096);
  write(9, 72 * 1024, 32 * 1024);
  session_->feed(in);
  EXPECT_EQ(queued.jobs.size(), 4u);
  EXPECT_EQ(budget_->write_payload(), kLimit);
  EXPECT_FALSE(session_->wants_input());
  Bytes out;
  size_t alone = 0;
  for (int round = 0; round < 40 && !queued.jobs.empty(); ++round) {
    EXPECT_LE(budget_->write_payload(), std::max(kLimit, size_t{32} << 10)) << round;
    if (budget_->write_payload() > kLimit) {
      EXPECT_EQ(queued.jobs.size(), 1u) << "the long write goes alone";
      ++alone;
    }
    queued.run_all();
    session_->retry();
    const Bytes part = drain();
    out.insert(out.end(), part.begin(), part.end());
  }
  EXPECT_EQ(alone, 1u);
  const auto replies = simple_replies(out, lengths);
  for (const auto &[handle, reply] : replies) EXPECT_EQ(reply.error, 0u) << handle;
  EXPECT_EQ(budget_->write_payload(), 0u);
  EXPECT_TRUE(session_->wants_input());
  session_->feed(request(serve::kCmdRead, 99, 0, kSize));
  queued.run_all();
  const auto read = simple_replies(drain(), {{99, kSize}});
  EXPECT_EQ(read.at(99).data, expect);
  EXPECT_TRUE(log_.empty());
}

TEST_F(Engine, RefusedWritePayloadsAreSkipped) {
  start(false);
  handshake(false);
  const Bytes out = talk(request(serve::kCmdWrite, 1, 0, 4096, 0, Bytes(4096, 0xee)) +
                         request(serve::kCmdRead, 2, 0, 16));
  auto replies = simple_replies(out, {{1, 0}, {2, 16}});
  EXPECT_EQ(replies[1].error, serve::kEperm);
  EXPECT_EQ(replies[2].data, Bytes(disk_data_.begin(), disk_data_.begin() + 16));
}

TEST_F(Engine, TheBudgetHoldsRequestsUntilRepliesAreSent) {
  start(false, 256u << 10);
  handshake(false);
  Bytes in;
  for (uint64_t handle = 1; handle <= 40; ++handle)
    in = in + request(serve::kCmdRead, handle, 0, 32 * 1024);
  session_->feed(in);
  // Held: far fewer replies than requests were made, and no more input.
  EXPECT_FALSE(session_->wants_input());
  EXPECT_LE(budget_->used(), budget_->total());
  size_t replies = 0;
  for (int round = 0; round < 100 && replies < 40; ++round) {
    replies += drain().size() / (16 + 32 * 1024);
    session_->retry();
  }
  EXPECT_EQ(replies, 40u);
  EXPECT_TRUE(session_->wants_input());
  EXPECT_EQ(budget_->used(), 0u);
}

TEST_F(Engine, AnAdmittedPayloadIsReadWhateverTheConnectionHolds) {
  // Four connections share 128 KiB: each may hold 32 KiB.  A 64 KiB write
  // holds more while its data arrives, and its data is read to the end
  // all the same.
  start(true, 128u << 10, 4);
  std::vector<std::shared_ptr<serve::Session>> others;
  for (int i = 0; i < 3; ++i)
    others.push_back(std::make_shared<serve::Session>(serve::Session::Environment{
        *disk_, info_, executor_, *budget_, nullptr, [](const std::string &) {}}));
  EXPECT_EQ(budget_->share(), 32u << 10);
  handshake(false);
  const Bytes payload(64 * 1024, 0x5c);
  const Bytes whole = request(serve::kCmdWrite, 1, 4096, 64 * 1024, 0, payload);
  size_t at = 0;
  for (; at + 1000 < whole.size(); at += 1000) {
    ASSERT_TRUE(session_->wants_input()) << at;
    session_->feed(std::span(whole).subspan(at, 1000));
  }
  EXPECT_EQ(simple_replies(talk(std::span(whole).subspan(at)), {{1, 0}})[1].error, 0u);
  auto replies = simple_replies(talk(request(serve::kCmdRead, 2, 4096, 64 * 1024)),
                                {{2, 64 * 1024}});
  EXPECT_EQ(replies[2].data, payload);
  EXPECT_EQ(budget_->used(), 3 * serve::kGreetingSize);  // the others' greetings, unsent
}

TEST_F(Engine, SmallRepliesStopTheInputAtTheCapUntilSent) {
  // Refusals a client does not read: input stops in the middle of what
  // was fed once the connection holds its cap (a quarter of the budget:
  // 16 KiB), and goes on as
  // the replies are sent; every request is answered, in order.
  start(false, 64u << 10, 4);
  handshake(false);
  constexpr uint64_t kCount = 3000;  // 48 KiB of replies
  Bytes in;
  for (uint64_t handle = 1; handle <= kCount; ++handle)
    in = in + request(serve::kCmdRead, handle, kSize, 512);
  session_->feed(in);
  EXPECT_FALSE(session_->wants_input());
  EXPECT_LE(budget_->used(), budget_->cap() + 8192);
  Bytes out;
  for (int round = 0; round < 100 && out.size() < kCount * 16; ++round) {
    const Bytes part = drain();
    out.insert(out.end(), part.begin(), part.end());
    EXPECT_LE(budget_->used(), budget_->cap() + 8192);
    session_->retry();
  }
  ASSERT_EQ(out.size(), kCount * 16);
  for (uint64_t handle = 1; handle <= kCount; ++handle) {
    ASSERT_EQ(get32(out, (handle - 1) * 16 + 4), serve::kEinval);
    ASSERT_EQ(get64(out, (handle - 1) * 16 + 8), handle);
  }
  EXPECT_TRUE(session_->wants_input());
  EXPECT_EQ(budget_->used(), 0u);
}

TEST_F(Engine, EachInformationItemIsAnsweredOnce) {
  start(false);
  Bytes in;
  put32(in, 3);
  Bytes info;
  put32(info, 0);
  put16(info, 3000);
  for (int i = 0; i < 1000; ++i) {
    put16(info, serve::kInfoBlockSize);
    put16(info, serve::kInfoName);
    put16(info, serve::kInfoExport);
  }
  const Bytes out = talk(in + option(serve::kOptInfo, info));
  std::vector<uint32_t> types;
  std::vector<uint16_t> items;
  for (size_t at = 0; at + 20 <= out.size(); at += 20 + get32(out, at + 16)) {
    types.push_back(get32(out, at + 12));
    if (types.back() == serve::kRepInfo) items.push_back(get16(out, at + 20));
  }
  EXPECT_EQ(types.back(), serve::kRepAck);
  EXPECT_EQ(types.size(), 4u);
  EXPECT_EQ(items, (std::vector<uint16_t>{serve::kInfoExport, serve::kInfoBlockSize,
                                          serve::kInfoName}));
}

TEST_F(Engine, ManyRequestsAtOnceAreTakenInTurnsAndAllAnswered) {
  start(false);
  handshake(false);
  Bytes in;
  std::map<uint64_t, uint32_t> lengths;
  for (uint64_t handle = 1; handle <= 500; ++handle) {
    in = in + request(serve::kCmdRead, handle, handle * 100, 100);
    lengths[handle] = 100;
  }
  session_->feed(in);
  EXPECT_FALSE(session_->wants_input());  // the rest waits its turn
  Bytes out;
  for (int round = 0; round < 100 && out.size() < 500 * 116; ++round) {
    const Bytes part = drain();
    out.insert(out.end(), part.begin(), part.end());
    session_->retry();
  }
  auto replies = simple_replies(out, lengths);
  for (uint64_t handle = 1; handle <= 500; ++handle)
    ASSERT_EQ(replies[handle].data,
              Bytes(disk_data_.begin() + static_cast<std::ptrdiff_t>(handle * 100),
                    disk_data_.begin() + static_cast<std::ptrdiff_t>(handle * 100 + 100)))
        << handle;
  EXPECT_TRUE(session_->wants_input());
}

TEST_F(Engine, DisconnectFinishesAfterTheRepliesDue) {
  start(false);
  handshake(false);
  const Bytes out = talk(request(serve::kCmdRead, 1, 0, 512) + request(serve::kCmdDisc, 2, 0, 0) +
                         request(serve::kCmdRead, 3, 0, 512));
  EXPECT_EQ(out.size(), 16u + 512u);  // the read before DISC only
  EXPECT_TRUE(session_->finished());
}

TEST_F(Engine, LibraryFailuresAreEioAndLoggedOnce) {
  fx::FaultFile faults(fx::MemFs::interface());
  faults.install();
  start(false);
  handshake(true);
  faults.fail_from(fx::Op::read, 1);
  Bytes out = talk(request(serve::kCmdRead, 5, 40 * 1024, 4096));
  ASSERT_GE(out.size(), 26u);
  EXPECT_EQ(get16(out, 6), serve::kReplyTypeError);
  EXPECT_EQ(get32(out, 20), serve::kEio);
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_NE(log_[0].find("read of 4096 bytes at offset 40960 failed"), std::string::npos) << log_[0];
  faults.disarm();
  out = talk(request(serve::kCmdRead, 6, 40 * 1024, 4096));
  EXPECT_EQ(get16(out, 6), serve::kReplyTypeOffsetData);
}

// Requests longer than a stream piece, on an 8 MiB disk whose last MiB no
// block holds.
class Streams : public Engine {
 protected:
  static constexpr size_t kBigSize = 8u << 20;
  void SetUp() override {
    Engine::SetUp();
    Bytes data(7u << 20);
    uint32_t x = 777;
    for (size_t i = 0; i < data.size(); ++i)
      data[i] = i % 3 == 0 ? static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16) : 0;
    fs_.put("bigsrc", data);
    diskimage_header templ{};
    templ.flags = DISKIMAGE_FLAG_WRITABLE;
    templ.compression = DISKIMAGE_COMPRESSION_ZLIB;
    templ.block_size = 8;
    templ.cylinders = 64;
    templ.heads = 16;
    templ.sectors = 16;
    ASSERT_EQ(diskimage_compress("bigsrc", 0, "big", &templ, nullptr, nullptr), DISKIMAGE_ERR_NONE);
    big_ = data;
    big_.resize(kBigSize, 0);
  }
  void restart(bool writable, size_t budget = 64u << 20) {
    session_.reset();
    disk_.reset();
    if (handle_ != nullptr) diskimage_close(handle_);
    handle_ = nullptr;
    start(writable, budget, 1, "big");
  }
  // The data of a structured reply to `handle` covering [offset, offset +
  // length), its chunks in order, and whether the last one ended it.  The
  // chunks of other replies, which may come between, are skipped.
  struct Structured {
    Bytes data;
    std::vector<uint16_t> kinds;
    uint32_t error = 0;
    bool done = false;
  };
  static Structured structured_reply(const Bytes &out, uint64_t handle, uint64_t offset,
                                     uint32_t length) {
    Structured r;
    r.data.assign(length, 0);
    size_t at = 0;
    while (at + 20 <= out.size()) {
      EXPECT_EQ(get32(out, at), serve::kStructuredReplyMagic);
      const uint16_t flags = get16(out, at + 4);
      const uint16_t kind = get16(out, at + 6);
      const uint32_t size = get32(out, at + 16);
      if (get64(out, at + 8) != handle) {  // another reply's chunk, between
        at += 20 + size;
        continue;
      }
      r.kinds.push_back(kind);
      if (kind == serve::kReplyTypeOffsetData) {
        const uint64_t from = get64(out, at + 20) - offset;
        std::copy(out.begin() + static_cast<std::ptrdiff_t>(at + 28),
                  out.begin() + static_cast<std::ptrdiff_t>(at + 20 + size),
                  r.data.begin() + static_cast<std::ptrdiff_t>(from));
      } else if (kind == serve::kReplyTypeError) {
        r.error = get32(out, at + 20);
      }
      EXPECT_FALSE(r.done) << "a chunk after the last";
      r.done = (flags & serve::kReplyFlagDone) != 0;
      at += 20 + size;
    }
    EXPECT_EQ(at, out.size());
    return r;
  }
  Bytes big_;
};

TEST_F(Streams, LongReadsAndWritesGoThroughInPiecesWithinTheBudget) {
  restart(true, 16u << 20);
  handshake(false);
  // A 5 MiB write fed as a socket delivers it: its payload is taken a
  // piece at a time, and the connection never holds more than two.
  const uint64_t offset = (1u << 20) + 3;
  Bytes payload(5u << 20);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7 + 1);
  const Bytes in = request(serve::kCmdWrite, 1, offset, static_cast<uint32_t>(payload.size()),
                           serve::kCmdFlagFua, payload);
  Bytes out;
  for (size_t i = 0; i < in.size(); i += 64u << 10) {
    ASSERT_TRUE(session_->wants_input()) << i;
    session_->feed(std::span<const uint8_t>(in).subspan(i, std::min<size_t>(64u << 10, in.size() - i)));
    EXPECT_LE(budget_->used(), 2 * serve::kStreamPiece + 4096);
    const Bytes part = drain();
    out.insert(out.end(), part.begin(), part.end());
  }
  EXPECT_EQ(simple_replies(out, {{1, 0}})[1].error, 0u);
  std::copy(payload.begin(), payload.end(), big_.begin() + static_cast<std::ptrdiff_t>(offset));
  // A simple read across it: the header, then the pieces as they come.
  const uint32_t length = 6u << 20;
  out = talk(request(serve::kCmdRead, 2, 512, length) + request(serve::kCmdRead, 3, 0, 16));
  auto replies = simple_replies(out, {{2, length}, {3, 16}});
  EXPECT_EQ(replies[2].data, Bytes(big_.begin() + 512, big_.begin() + 512 + length));
  EXPECT_EQ(replies[3].data, Bytes(big_.begin(), big_.begin() + 16));
  EXPECT_EQ(budget_->used(), 0u);
  EXPECT_TRUE(log_.empty());
}

TEST_F(Streams, AStructuredReadIsChunksOfItsPiecesWithTheHoles) {
  restart(false);
  handshake(true);
  const uint64_t offset = 4096;
  const uint32_t length = kBigSize - 8192;
  const Structured r = structured_reply(talk(request(serve::kCmdRead, 9, offset, length)), 9,
                                        offset, length);
  EXPECT_TRUE(r.done);
  EXPECT_EQ(r.error, 0u);
  EXPECT_GE(r.kinds.size(), 4u);  // a chunk per piece at least
  EXPECT_EQ(r.kinds.back(), serve::kReplyTypeOffsetHole);  // the last MiB
  EXPECT_EQ(r.data, Bytes(big_.begin() + offset, big_.begin() + offset + length));
  EXPECT_EQ(budget_->used(), 0u);
}

// A read failing in its last piece, after the first pieces have gone out:
// a structured reply ends with an error chunk and the connection goes on;
// a simple one cannot report it, and the connection is closed after the
// data sent.
TEST_F(Streams, AFailureMidwayEndsAStructuredReplyAndClosesASimpleOne) {
  fx::FaultFile faults(fx::MemFs::interface());
  faults.install();
  const uint32_t length = 3 * serve::kStreamPiece;
  restart(false);
  handshake(false);
  faults.clear_log();
  talk(request(serve::kCmdRead, 1, 0, length));
  const size_t reads = faults.count(fx::Op::read);
  ASSERT_GE(reads, 3u);
  for (const bool structured : {true, false}) {
    SCOPED_TRACE(structured ? "structured" : "simple");
    restart(false);
    handshake(structured);
    log_.clear();
    // From the last read on (a device that stays broken, so that a retry
    // of a run block by block fails too): in the last piece.
    faults.fail_from(fx::Op::read, reads);
    const Bytes out = talk(request(serve::kCmdRead, 2, 0, length) + request(serve::kCmdRead, 3, 0, 16));
    faults.disarm();
    session_->retry();
    ASSERT_FALSE(log_.empty());
    EXPECT_NE(log_[0].find("read of"), std::string::npos) << log_[0];
    if (structured) {
      const Structured r = structured_reply(out, 2, 0, length);
      EXPECT_TRUE(r.done);
      EXPECT_EQ(r.error, serve::kEio);
      EXPECT_EQ(Bytes(r.data.begin(), r.data.begin() + 2 * serve::kStreamPiece),
                Bytes(big_.begin(), big_.begin() + 2 * serve::kStreamPiece));
      EXPECT_FALSE(session_->closing());
    } else {
      // The header and two pieces; nothing after them, not even the reply
      // that was due after the read.
      ASSERT_EQ(out.size(), 16 + 2 * serve::kStreamPiece);
      EXPECT_EQ(get32(out, 4), 0u);
      EXPECT_EQ(Bytes(out.begin() + 16, out.end()),
                Bytes(big_.begin(), big_.begin() + 2 * serve::kStreamPiece));
      EXPECT_TRUE(session_->closing());
      EXPECT_TRUE(session_->finished());
      EXPECT_EQ(budget_->used(), 0u);
    }
  }
}

}  // namespace

// A file scheme's body: the part of an open file that WebKit reads as the page takes it, by
// offset, ending after its length, closing the file with the stream. No display is needed.
#include "shell/file_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/test_support.h"
#include "shell/gobject.h"

namespace app_lib::shell {
namespace {

using kelvo_client::support::UniqueFd;
using kelvo_client::test_support::TempDir;
using kelvo_client::test_support::write_file;

class FileRangeStream : public ::testing::Test {
 protected:
  FileRangeStream() { write_file(path(), "0123456789"); }
  std::filesystem::path path() const { return dir_.path() / "clip.mp4"; }
  UniqueFd open_file() const { return UniqueFd(::open(path().c_str(), O_RDONLY | O_CLOEXEC)); }

  // Everything the stream gives, read in steps of `step` bytes, then one more read.
  static std::string read_all(GInputStream* stream, std::size_t step) {
    std::string out;
    std::vector<char> buffer(step);
    for (;;) {
      GError* error = nullptr;
      gssize n = g_input_stream_read(stream, buffer.data(), buffer.size(), nullptr, &error);
      EXPECT_EQ(error, nullptr) << (error ? error->message : "");
      g_clear_error(&error);
      if (n <= 0) return out;
      out.append(buffer.data(), static_cast<std::size_t>(n));
    }
  }

  TempDir dir_{"kelvo-stream"};
};

TEST_F(FileRangeStream, GivesExactlyItsPartWhereverTheDescriptorPoints) {
  struct Case {
    std::string name;
    std::uint64_t offset;
    std::uint64_t length;
    std::size_t step;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"the whole file", 0, 10, 4096, "0123456789"},
      {"the whole file in small reads", 0, 10, 3, "0123456789"},
      {"a middle part", 2, 4, 4096, "2345"},
      {"a middle part in small reads", 2, 4, 3, "2345"},
      {"the rest from an offset", 7, 3, 4096, "789"},
      {"nothing", 4, 0, 4096, ""},
      {"a length past the end stops at the end", 8, 100, 4096, "89"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueFd file = open_file();
    ASSERT_TRUE(file);
    // The descriptor's own position is not where the stream reads.
    ASSERT_EQ(::lseek(file.get(), 5, SEEK_SET), 5);
    GObjectPtr<GInputStream> stream(file_range_stream(std::move(file), c.offset, c.length));
    EXPECT_EQ(read_all(stream.get(), c.step), c.want);
  }
}

TEST_F(FileRangeStream, ClosesTheFileWithTheStream) {
  UniqueFd file = open_file();
  ASSERT_TRUE(file);
  const int fd = file.get();
  {
    GObjectPtr<GInputStream> stream(file_range_stream(std::move(file), 0, 10));
    EXPECT_NE(::fcntl(fd, F_GETFD), -1);
  }
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

// WebKit reads asynchronously: the reads run off the caller's thread and give the same bytes.
TEST_F(FileRangeStream, ReadsAsynchronouslyAsWebKitDoes) {
  GObjectPtr<GInputStream> stream(file_range_stream(open_file(), 3, 5));
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  struct Read {
    bool done = false;
    std::string bytes;
  } read;
  g_input_stream_read_bytes_async(
      stream.get(), 64, G_PRIORITY_DEFAULT, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* r = static_cast<Read*>(data);
        GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, nullptr);
        if (bytes != nullptr) {
          gsize size = 0;
          const char* p = static_cast<const char*>(g_bytes_get_data(bytes, &size));
          r->bytes.assign(p, size);
          g_bytes_unref(bytes);
        }
        r->done = true;
      },
      &read);
  while (!read.done) g_main_context_iteration(context, TRUE);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  EXPECT_EQ(read.bytes, "34567");
}

// Asynchronous reads as WebKit makes them, answered on a main context of the test's own; each
// answer is written down in the order it came.
class AsyncReads {
 public:
  AsyncReads() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
  ~AsyncReads() {
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  struct Read {
    std::string name;
    std::vector<std::string>* order;
    std::vector<char> buffer;
    gssize got = -1;
  };

  // Reads up to `size` bytes of `stream`; the answer lands in the returned read.
  const Read& start(GInputStream* stream, const std::string& name, std::size_t size = 64) {
    reads_.push_back(std::make_unique<Read>(Read{name, &order, std::vector<char>(size)}));
    Read* r = reads_.back().get();
    g_input_stream_read_async(
        stream, r->buffer.data(), r->buffer.size(), G_PRIORITY_DEFAULT, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* read = static_cast<Read*>(data);
          read->got = g_input_stream_read_finish(G_INPUT_STREAM(source), result, nullptr);
          read->order->push_back(read->name);
        },
        r);
    return *r;
  }

  // Long enough for any read that may run to be answered.
  void settle() {
    const gint64 until = g_get_monotonic_time() + 200'000;
    while (g_get_monotonic_time() < until) g_main_context_iteration(context_, FALSE);
  }

  std::vector<std::string> order;

 private:
  GMainContext* context_;
  std::vector<std::unique_ptr<Read>> reads_;
};

// One stream is read at a time; another one's read waits until it has ended, and waiting
// reads go in the order they came.
TEST_F(FileRangeStream, AnotherStreamWaitsUntilTheOneBeingReadEnds) {
  AsyncReads reads;
  std::vector<GObjectPtr<GInputStream>> streams;
  for (int i = 0; i < 3; ++i) streams.emplace_back(file_range_stream(open_file(), 0, 10));
  reads.start(streams[0].get(), "first");
  const AsyncReads::Read& second = reads.start(streams[1].get(), "second");
  const AsyncReads::Read& third = reads.start(streams[2].get(), "third");
  reads.settle();
  EXPECT_EQ(reads.order, (std::vector<std::string>{"first"}));
  // The first stream's end: its last read gives nothing more, and the second goes on.
  const AsyncReads::Read& first_end = reads.start(streams[0].get(), "first's end");
  reads.settle();
  EXPECT_EQ(std::set<std::string>(reads.order.begin(), reads.order.end()),
            (std::set<std::string>{"first", "first's end", "second"}));
  EXPECT_EQ(second.got, 10);
  EXPECT_EQ(first_end.got, 0);
  // Dropping the second stream (a load the page gave up) ends its turn too.
  streams[1].reset();
  reads.settle();
  EXPECT_EQ(reads.order.size(), 4u);
  EXPECT_EQ(third.got, 10);
  streams.clear();
}

// What a stream read and the page has not taken yet stays in this process: once the process
// has grown well past what it held when reading began, the next read waits until it shrinks.
TEST_F(FileRangeStream, AReadWaitsWhileTheProcessHoldsFarMoreThanWhenReadingBegan) {
  // The size is looked at every 256 KiB read.
  const gssize step = 256 << 10;
  write_file(path(), std::string(2 * step, 'x'));
  AsyncReads reads;
  GObjectPtr<GInputStream> stream(file_range_stream(open_file(), 0, 2 * step));
  const AsyncReads::Read& first = reads.start(stream.get(), "first", step);
  reads.settle();
  ASSERT_EQ(first.got, step);
  // Bytes waiting for the page, as the process sees them: resident, far past the read-ahead.
  // Mapped directly, so that no allocator keeps them after they are let go.
  const std::size_t size = std::size_t{96} << 20;
  void* waiting = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(waiting, MAP_FAILED);
  std::memset(waiting, 'w', size);
  const AsyncReads::Read& second = reads.start(stream.get(), "second");
  reads.settle();
  EXPECT_EQ(second.got, -1) << "read on while the process held 96 MiB more";
  ::munmap(waiting, size);
  reads.settle();
  EXPECT_EQ(second.got, 64);
}

}  // namespace
}  // namespace app_lib::shell

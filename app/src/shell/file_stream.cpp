#include "shell/file_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <deque>
#include <mutex>

// A plain GObject subclass whose asynchronous reads wait for a turn (below) and then run on
// GIO's thread pool.
struct KelvoFileRangeStream {
  GInputStream parent;
  int fd;
  std::uint64_t offset;
  std::uint64_t left;
  bool has_turn;
  std::uint64_t read_since_check;  // bytes read asynchronously since the process's size was looked at
};

struct KelvoFileRangeStreamClass {
  GInputStreamClass parent_class;
};

G_DEFINE_TYPE(KelvoFileRangeStream, kelvo_file_range_stream, G_TYPE_INPUT_STREAM)

namespace {

KelvoFileRangeStream* range_stream(gpointer object) {
  return G_TYPE_CHECK_INSTANCE_CAST(object, kelvo_file_range_stream_get_type(), KelvoFileRangeStream);
}

void close_fd(KelvoFileRangeStream* self) {
  if (self->fd < 0) return;
  ::close(self->fd);
  self->fd = -1;
}

gssize read_fn(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** error) {
  KelvoFileRangeStream* self = range_stream(stream);
  if (g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
  const gsize wanted = static_cast<gsize>(std::min<std::uint64_t>(count, self->left));
  if (wanted == 0) return 0;
  for (;;) {
    ssize_t n = ::pread(self->fd, buffer, wanted, static_cast<off_t>(self->offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      g_set_error_literal(error, G_IO_ERROR, g_io_error_from_errno(err), g_strerror(err));
      return -1;
    }
    // 0: the file is shorter than when it was answered; the stream ends here.
    self->offset += static_cast<std::uint64_t>(n);
    self->left = n == 0 ? 0 : self->left - static_cast<std::uint64_t>(n);
    return n;
  }
}

// Turns: one stream is read at a time, the others wait. WebKit reads an answer as fast as the
// disk gives it and queues here whatever the page has not taken yet; with several large
// answers read at once that queue grew by the hundred mebibytes, with one it stays small.
constexpr int kTurns = 1;

struct Turns {
  std::mutex mutex;
  int taken = 0;
  std::deque<GTask*> waiting;  // reads of streams without a turn, first come first
  // This process's resident bytes when reading began, taken by the first read after the turns
  // were all free; 0 until then. Kept while the turn passes from stream to stream, as the last
  // stream's bytes may not have left yet.
  std::atomic<std::uint64_t> resident_base = 0;
};

Turns& turns() {
  static auto* shared = new Turns;  // never destroyed: streams may outlive static destruction
  return *shared;
}

// What this process holds in memory, in bytes; 0 where it cannot be told.
std::uint64_t resident_bytes() {
  static const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  kelvo_client::support::UniqueFd statm(::open("/proc/self/statm", O_RDONLY | O_CLOEXEC));
  if (statm.get() < 0) return 0;
  char text[128];
  const ssize_t n = ::read(statm.get(), text, sizeof text);
  if (n <= 0) return 0;
  // "size resident shared ...", in pages.
  const char* end = text + n;
  const char* gap = std::find(static_cast<const char*>(text), end, ' ');
  std::uint64_t pages = 0;
  if (gap == end || std::from_chars(gap + 1, end, pages).ec != std::errc()) return 0;
  return pages * page;
}

// WebKit gives an answer no back-pressure: what it read and the web process has not taken yet
// waits in this process, and a web process short of processor time takes a large file far
// slower than the disk gives it (on two busy cores one stream at a time still left hundreds of
// mebibytes waiting). The only measure of that wait here is the process's own size, so a read
// waits while the process holds more than this above what it held when reading began.
constexpr std::uint64_t kReadAhead = 24ull << 20;
// A wait this long means the memory is held by something else: reading goes on from the size
// as it is.
constexpr auto kLongestWait = std::chrono::seconds(2);
constexpr auto kWaitStep = std::chrono::milliseconds(5);
// The size is looked at before the first read and then once this much was read (WebKit reads
// 8 KiB at a time).
constexpr std::uint64_t kCheckEvery = 256 << 10;

// Blocks the calling worker thread until a stream with the turn may read on, or its read was
// cancelled.
void wait_for_room(GCancellable* cancellable) {
  std::atomic<std::uint64_t>& base = turns().resident_base;
  std::uint64_t size = resident_bytes();
  if (size == 0) return;
  std::uint64_t unset = 0;
  if (base.compare_exchange_strong(unset, size)) return;
  const auto give_up = std::chrono::steady_clock::now() + kLongestWait;
  while (size > base.load() + kReadAhead && !g_cancellable_is_cancelled(cancellable)) {
    if (std::chrono::steady_clock::now() >= give_up) {
      base.store(size);
      return;
    }
    g_usleep(std::chrono::duration_cast<std::chrono::microseconds>(kWaitStep).count());
    size = resident_bytes();
  }
}

struct ReadArgs {
  void* buffer;
  gsize count;
};

void read_in_thread(GTask* task, gpointer source, gpointer data, GCancellable* cancellable);

// A turn for the stream of `task`, or the read waits in line (the line keeps the task).
bool take_turn(KelvoFileRangeStream* self, GTask* task) {
  if (self->has_turn) return true;
  Turns& t = turns();
  std::lock_guard lock(t.mutex);
  if (t.taken < kTurns) {
    ++t.taken;
    self->has_turn = true;
    return true;
  }
  t.waiting.push_back(task);
  return false;
}

// The stream is done with its turn: it goes to the first read in line, whose stream then has it.
void give_up_turn(KelvoFileRangeStream* self) {
  if (!self->has_turn) return;
  self->has_turn = false;
  Turns& t = turns();
  GTask* next = nullptr;
  {
    std::lock_guard lock(t.mutex);
    if (t.waiting.empty()) {
      if (--t.taken == 0) t.resident_base.store(0);
      return;
    }
    next = t.waiting.front();
    t.waiting.pop_front();
    range_stream(g_task_get_source_object(next))->has_turn = true;
  }
  g_task_run_in_thread(next, read_in_thread);
  g_object_unref(next);
}

void read_in_thread(GTask* task, gpointer source, gpointer data, GCancellable* cancellable) {
  const auto* args = static_cast<const ReadArgs*>(data);
  KelvoFileRangeStream* self = range_stream(source);
  GError* error = nullptr;
  if (self->read_since_check >= kCheckEvery) {
    wait_for_room(cancellable);
    self->read_since_check = 0;
  }
  gssize n = read_fn(G_INPUT_STREAM(self), args->buffer, args->count, cancellable, &error);
  if (n > 0) self->read_since_check += static_cast<std::uint64_t>(n);
  // At the end, and after a failure (a cancelled load), the next stream's turn.
  if (n <= 0) give_up_turn(self);
  if (n < 0) {
    g_task_return_error(task, error);
    return;
  }
  g_task_return_int(task, n);
}

void read_async(GInputStream* stream, void* buffer, gsize count, int priority, GCancellable* cancellable,
                GAsyncReadyCallback callback, gpointer user_data) {
  GTask* task = g_task_new(stream, cancellable, callback, user_data);
  g_task_set_priority(task, priority);
  g_task_set_task_data(task, new ReadArgs{buffer, count}, [](gpointer p) { delete static_cast<ReadArgs*>(p); });
  if (!take_turn(range_stream(stream), task)) return;
  g_task_run_in_thread(task, read_in_thread);
  g_object_unref(task);
}

gssize read_finish(GInputStream*, GAsyncResult* result, GError** error) {
  return g_task_propagate_int(G_TASK(result), error);
}

gboolean close_fn(GInputStream* stream, GCancellable*, GError**) {
  KelvoFileRangeStream* self = range_stream(stream);
  close_fd(self);
  give_up_turn(self);
  return TRUE;
}

}  // namespace

static void kelvo_file_range_stream_finalize(GObject* object) {
  KelvoFileRangeStream* self = range_stream(object);
  close_fd(self);
  give_up_turn(self);
  G_OBJECT_CLASS(kelvo_file_range_stream_parent_class)->finalize(object);
}

static void kelvo_file_range_stream_class_init(KelvoFileRangeStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = kelvo_file_range_stream_finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = read_fn;
  G_INPUT_STREAM_CLASS(klass)->read_async = read_async;
  G_INPUT_STREAM_CLASS(klass)->read_finish = read_finish;
  G_INPUT_STREAM_CLASS(klass)->close_fn = close_fn;
}

static void kelvo_file_range_stream_init(KelvoFileRangeStream* self) {
  self->fd = -1;
  self->offset = 0;
  self->left = 0;
  self->has_turn = false;
  self->read_since_check = kCheckEvery;
}

namespace app_lib::shell {

GInputStream* file_range_stream(kelvo_client::support::UniqueFd file, std::uint64_t offset, std::uint64_t length) {
  KelvoFileRangeStream* self = range_stream(g_object_new(kelvo_file_range_stream_get_type(), nullptr));
  self->fd = file.release();
  self->offset = offset;
  self->left = length;
  return G_INPUT_STREAM(self);
}

}  // namespace app_lib::shell

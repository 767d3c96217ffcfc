// Size-aware batching and the upload counters: pure logic, no I/O.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "syncer/syncer.h"
#include "support/testing.h"

namespace kelvo_client::syncer {
namespace {

using ::kelvo_client::support::testing::PrintTo;

using indexer::FileEntry;

// 1024 times 1024 bytes.
constexpr std::int64_t kMiB = 1'048'576;

// Sizes go in as a list and come out as the number of files in each batch, which is enough to
// check the cuts because the test checks the order separately.
struct BatchCase {
  std::string name;
  std::vector<std::int64_t> sizes;
  std::vector<std::size_t> batch_sizes;  // files per batch, in order
};

class SizeAwareBatches : public ::testing::TestWithParam<BatchCase> {};

// The batches hold pointers into the list, not copies, so the list has to outlive them and must
// not grow after the call.
TEST_P(SizeAwareBatches, CutsInOrder) {
  const BatchCase& c = GetParam();
  std::vector<FileEntry> files;
  for (std::size_t i = 0; i < c.sizes.size(); ++i) {
    FileEntry f;
    f.relative_path = "f" + std::to_string(i);
    f.size = c.sizes[i];
    files.push_back(f);
  }

  const auto batches = create_size_aware_batches(files);

  std::vector<std::size_t> got;
  std::size_t next = 0;
  for (const auto& batch : batches) {
    got.push_back(batch.size());
    for (const FileEntry* f : batch) {
      // Comparing addresses proves that this is the very entry of the list, in its place, and not
      // an equal copy.
      ASSERT_EQ(f, &files[next]) << "batches must hold the files in list order";
      ++next;
    }
  }
  EXPECT_EQ(got, c.batch_sizes);
  // Catches files that were left out at the end.
  EXPECT_EQ(next, files.size());
}

std::vector<std::int64_t> repeat(std::size_t n, std::int64_t size) { return std::vector<std::int64_t>(n, size); }

// Two limits cut a batch, 100 files and 90 MiB, and both are inclusive: twice 45 MiB stays
// together, while 90 MiB and one byte are split. A file above the limit is still sent, in a batch
// of its own, so 10, 20, 200 MiB, 30 gives 2, 1, 1. The size -1 must count as huge: added as a
// plain number it would make 10 - 1 + 10 = 19 and put the three files together.
INSTANTIATE_TEST_SUITE_P(Table, SizeAwareBatches,
                         ::testing::Values(BatchCase{"empty", {}, {}}, BatchCase{"seven_small", repeat(7, 1024), {7}},
                                           BatchCase{"count_limit_250", repeat(250, 10), {100, 100, 50}},
                                           BatchCase{"zero_bytes_101", repeat(101, 0), {100, 1}},
                                           BatchCase{"two_45MiB_fit_exactly", repeat(2, 45 * kMiB), {2}},
                                           BatchCase{"two_50MiB_split", repeat(2, 50 * kMiB), {1, 1}},
                                           BatchCase{"large_file_alone", {10, 20, 200 * kMiB, 30}, {2, 1, 1}},
                                           BatchCase{"limit_then_one_byte", {90 * kMiB, 1}, {1, 1}},
                                           BatchCase{"huge_size_does_not_wrap", {10, -1, 10}, {1, 1, 1}}),
                         [](const auto& info) { return info.param.name; });

struct CounterCase {
  std::string name;
  std::uint64_t pending;
  std::uint64_t in_flight;
  bool active;
};

class UploadCounters : public ::testing::TestWithParam<CounterCase> {};

// Uploads count as active while files wait or are on their way, so looking at one counter alone
// would miss half of the cases.
TEST_P(UploadCounters, ActiveWhenEitherIsSet) {
  const CounterCase& c = GetParam();
  UploadState state;
  state.pending = c.pending;
  state.in_flight = c.in_flight;
  EXPECT_EQ(state.has_active_uploads(), c.active);
}

INSTANTIATE_TEST_SUITE_P(Table, UploadCounters,
                         ::testing::Values(CounterCase{"both_zero", 0, 0, false},
                                           CounterCase{"in_flight_only", 0, 1, true},
                                           CounterCase{"pending_only", 3, 0, true}, CounterCase{"both", 2, 4, true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kelvo_client::syncer

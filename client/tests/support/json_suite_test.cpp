// The public JSON parsing collection: y_ files parse, n_ files fail, i_ files do not crash.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/json.h"

namespace kelvo_client::support::json {
namespace {

namespace fs = std::filesystem;

// The order in which a directory iterator yields entries is unspecified, so the paths are sorted
// to give each run the same order. A folder that can't be opened throws here instead of giving an
// empty list.
std::vector<fs::path> cases(char prefix) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(fs::path(KELVO_SOURCE_DIR) / "client/tests/support/testdata/json")) {
    std::string name = e.path().filename().string();
    // The size check comes first so that name[0] and name[1] exist when they are read.
    if (name.size() > 2 && name[0] == prefix && name[1] == '_' && e.path().extension() == ".json") {
      out.push_back(e.path());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Binary mode keeps line endings and invalid bytes as they are on disk. An empty file and one that
// can't be opened both give an empty string.
std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The tests below loop over these lists and would pass on an empty one, so this test fails when
// the collection is missing or cut short.
TEST(JsonSuite, CollectionIsPresent) {
  EXPECT_GT(cases('y').size(), 50u);
  EXPECT_GT(cases('n').size(), 100u);
}

TEST(JsonSuite, AcceptsEveryValidDocument) {
  for (const fs::path& p : cases('y')) {
    SCOPED_TRACE(p.filename().string());
    auto r = from_str<Value>(read_bytes(p));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().full());
  }
}

TEST(JsonSuite, RejectsEveryInvalidDocument) {
  for (const fs::path& p : cases('n')) {
    SCOPED_TRACE(p.filename().string());
    auto r = parse(read_bytes(p));
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_NE(r.error().message().find(" at line "), std::string::npos) << r.error().message();
    }
  }
}

TEST(JsonSuite, ImplementationDefinedDocumentsEitherWay) {
  for (const fs::path& p : cases('i')) {
    SCOPED_TRACE(p.filename().string());
    auto r = from_str<Value>(read_bytes(p));
    // Either answer is fine; a failure must still say where.
    if (!r) {
      EXPECT_NE(r.error().message().find(" at line "), std::string::npos) << r.error().message();
    }
  }
}

}  // namespace
}  // namespace kelvo_client::support::json

// A sync pass meeting a failing service on each of its routes: refusals, dropped
// connections, replies slower than the client waits, cut bodies, an access token that
// expires mid-pass and a refresh token the service no longer takes. Whatever happens, no
// file the folder still holds is deleted on the service, nothing is marked synced that the
// service did not take, and once the fault is gone the next pass converges.
#include <atomic>

#include "e2e_fixture.h"
#include "support/testing.h"

namespace kelvo_client::e2e::testing {
namespace {

using ::kelvo_client::support::testing::PrintTo;

using support::testing::IsOk;
using ::testing::IsEmpty;

// The API client's limit per exchange in these tests: every normal exchange must finish
// inside it on a loaded machine; a slow reply is held at a gate until the fault is lifted.
constexpr auto kTimeLimit = 4s;
constexpr const char* kSlowGate = "slow";

struct Route {
  const char* name;
  const char* method;
  const char* path;
};

const Route kRoutes[] = {
    {"StructureGet", "GET", "/api/sync/project-structure"},
    {"StructurePut", "PUT", "/api/sync/project-structure"},
    {"Manifest", "GET", "/api/sync/manifest"},
    {"Delete", "POST", "/api/sync/delete"},
    {"Batch", "POST", "/api/sync/batch"},
    {"Upload", "PUT", "/upload/*"},
    {"PageSave", "POST", "/api/sync/html-page"},
    // Reached because the pass starts with an access token the service no longer takes.
    {"Refresh", "POST", "/api/auth/refresh"},
};

bool is_refresh(const Route& route) { return std::string_view(route.path) == "/api/auth/refresh"; }

enum class FaultKind { ServerError, Dropped, Slow, Malformed, AccessExpired, RefreshRefused };

struct FaultCase {
  std::string name;
  Route route;
  FaultKind kind;
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

std::vector<FaultCase> all_cases() {
  const std::pair<FaultKind, const char*> kinds[] = {
      {FaultKind::ServerError, "ServerError"},
      {FaultKind::Dropped, "Dropped"},
      {FaultKind::Slow, "Slow"},
      {FaultKind::Malformed, "Malformed"},
      {FaultKind::AccessExpired, "AccessExpired"},
      {FaultKind::RefreshRefused, "RefreshRefused"},
  };
  std::vector<FaultCase> out;
  for (const Route& route : kRoutes) {
    for (const auto& [kind, kind_name] : kinds) {
      // The presigned upload has a stall limit of its own (30 s) that the engine does not
      // let a caller shorten; a reply slower than that is left to the upload's own tests.
      if (kind == FaultKind::Slow && std::string_view(route.path) == "/upload/*") continue;
      out.push_back({std::string(route.name) + "_" + kind_name, route, kind});
    }
  }
  return out;
}

class FaultTest : public SiteTest, public ::testing::WithParamInterface<FaultCase> {
 protected:
  void SetUp() override {
    SiteTest::SetUp();
    write("index.md", "# Home\n");
    write("about.md", "# About\n");
    write("docs/guide.md", "# Guide\n");
    engine_ = make_engine(kTimeLimit);
    ASSERT_NE(engine_, nullptr);
    ASSERT_THAT(engine_->full_scan(), IsOk());
    ASSERT_THAT(engine_->sync_all(), IsOk());
    ASSERT_TRUE(converged(*engine_));

    // Work for every route of the next pass: an orphan to delete, an edit and new files to
    // announce and upload (two batch requests), a structure edit to push, a page to save.
    service_.put_file(kEmail, "/gone.md", "removed while offline\n");
    write("about.md", "# About us\n");
    for (int i = 1; i <= 5; ++i) write("posts/post-" + std::to_string(i) + ".md", "# Post " + std::to_string(i) + "\n");
    ASSERT_THAT(engine_->full_scan(), IsOk());
    structure::ProjectStructure doc;
    doc.set_folder_instructions("docs", "Write plainly.");
    ASSERT_THAT(engine_->with_index([&](indexer::Indexer& idx) { return idx.set_structure(doc); }), IsOk());
    ASSERT_THAT(engine_->with_index(
                    [](indexer::Indexer& idx) { return idx.set_html_cache("pages", "index.html", kPage, true); }),
                IsOk());
    before_ = remote_hashes();
  }

  void inject(const FaultCase& c) {
    switch (c.kind) {
      case FaultKind::ServerError:
        service_.inject_fault(c.route.method, c.route.path,
                              Fault::with_status(503, kelvo::standin::error_body("Service Unavailable")));
        return;
      case FaultKind::Dropped:
        // libcurl resends once when a reused connection dies silently.
        service_.inject_fault(c.route.method, c.route.path, Fault::dropped(), 2);
        return;
      case FaultKind::Slow: service_.inject_fault(c.route.method, c.route.path, Fault::gated(kSlowGate)); return;
      case FaultKind::Malformed: service_.inject_fault(c.route.method, c.route.path, Fault::malformed()); return;
      case FaultKind::AccessExpired:
      case FaultKind::RefreshRefused: break;
    }
    // The tokens go bad the moment the route has been answered, in the middle of the pass.
    const bool refuse_refresh = c.kind == FaultKind::RefreshRefused;
    const std::string prefix = std::string(c.route.path).substr(0, std::string(c.route.path).find('*'));
    const bool by_prefix = prefix.size() != std::string_view(c.route.path).size();
    on_request([this, c, prefix, by_prefix, refuse_refresh](std::string_view method, std::string_view path) {
      if (method != c.route.method) return;
      if (by_prefix ? !path.starts_with(prefix) : path != c.route.path) return;
      if (fired_.exchange(true)) return;
      service_.expire_access_tokens(kEmail);
      if (refuse_refresh) service_.expire_refresh_tokens(kEmail);
    });
  }

  void lift() {
    on_request(nullptr);
    service_.clear_faults();
    // The held reply goes on now, as a late one would; the next pass starts once the service
    // has handled it (nothing else is in flight, so the next answer is that one).
    if (service_.gate_arrivals(kSlowGate) > 0) {
      std::atomic<bool> answered{false};
      on_request([&answered](std::string_view, std::string_view) { answered = true; });
      service_.open_gate(kSlowGate);
      EXPECT_TRUE(wait_until([&] { return answered.load(); })) << "the held request was never answered";
      on_request(nullptr);
    }
    // A refused refresh ends the session; so does a refresh whose reply was lost after the
    // service had rotated the token. The user signs in again; the engine's copy of the
    // client shares the new session.
    if (!engine_->api().is_authenticated()) {
      ASSERT_TRUE(engine_->api().login(kEmail, kPassword).has_value());
    }
  }

  // What must hold after any pass, faulted or not.
  void expect_nothing_lost_or_claimed() {
    const auto remote = remote_hashes();
    for (const auto& [path, hash] : before_) {
      if (path == "/gone.md") continue;
      EXPECT_TRUE(remote.contains(path)) << path << " was deleted on the service";
    }
    EXPECT_THAT(synced_but_not_taken(rows(*engine_)), IsEmpty());
    auto page = engine_->with_index([](indexer::Indexer& idx) { return idx.get_html_cache("pages", "index.html"); });
    ASSERT_THAT(page, IsOk());
    ASSERT_TRUE(page->has_value());
    if (!(*page)->dirty) {
      const auto saved = service_.html_pages(kEmail);
      ASSERT_TRUE(saved.contains("index.html")) << "page marked clean but never saved";
      EXPECT_EQ(saved.at("index.html").content, kPage);
    }
    auto stored = engine_->with_index([](indexer::Indexer& idx) { return idx.get_structure(); });
    ASSERT_THAT(stored, IsOk());
    ASSERT_TRUE(stored->has_value());
    if ((*stored)->synced) {
      EXPECT_EQ((*stored)->server_version, service_.project_structure_version(kEmail));
    }
  }

  static constexpr const char* kPage = "<h1>Home</h1>";
  std::shared_ptr<syncer::Syncer> engine_;
  std::map<std::string, std::string> before_;
  std::atomic<bool> fired_{false};
};

TEST_P(FaultTest, TheNextPassConvergesAndNothingIsLostOnTheWay) {
  const FaultCase& c = GetParam();
  if (is_refresh(c.route)) service_.expire_access_tokens(kEmail);
  inject(c);
  auto faulted = engine_->sync_all();  // may fail: a fault is allowed to end the pass
  if (c.kind == FaultKind::Dropped) {
    // The second drop is spent only when libcurl resent on a reused connection.
    EXPECT_LE(service_.pending_faults(), 1u) << "the pass never reached the route";
  } else if (c.kind != FaultKind::AccessExpired && c.kind != FaultKind::RefreshRefused) {
    EXPECT_EQ(service_.pending_faults(), 0u) << "the pass never reached the route";
  } else {
    EXPECT_TRUE(fired_.load()) << "the pass never reached the route";
  }
  expect_nothing_lost_or_claimed();
  if (HasFailure()) return;

  lift();
  auto converging = engine_->sync_all();
  ASSERT_THAT(converging, IsOk());
  expect_nothing_lost_or_claimed();
  EXPECT_TRUE(converged(*engine_)) << "service: " << ::testing::PrintToString(remote_hashes())
                                   << "\nunsynced: " << ::testing::PrintToString(unsynced_keys(*engine_));
  EXPECT_FALSE(remote_hashes().contains("/gone.md"));
  auto page = engine_->with_index([](indexer::Indexer& idx) { return idx.get_html_cache("pages", "index.html"); });
  ASSERT_THAT(page, IsOk());
  EXPECT_FALSE(page->value().dirty);
  auto stored = engine_->with_index([](indexer::Indexer& idx) { return idx.get_structure(); });
  ASSERT_THAT(stored, IsOk());
  EXPECT_TRUE(stored->value().synced);
  auto remote_structure = service_.project_structure(kEmail);
  ASSERT_TRUE(remote_structure.has_value());
  EXPECT_EQ(remote_structure->at("folders").at("/docs").at("instructions"), "Write plainly.");
}

INSTANTIATE_TEST_SUITE_P(EveryRoute, FaultTest, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kelvo_client::e2e::testing

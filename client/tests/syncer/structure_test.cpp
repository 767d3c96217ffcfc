// Reconciliation of the stored project structure with the service's copy.
#include "auth/errors.h"
#include "engine_fixture.h"
#include "support/testing.h"

namespace kelvo_client::syncer::testing {
namespace {

using ::kelvo_client::support::testing::PrintTo;

using support::testing::FailsWith;
using support::testing::IsOk;
using ::testing::Contains;
using ::testing::ElementsAreArray;

// The tag goes into one field and tells the tests whose copy survived: "local" and "edited" are
// ours, "remote" is the service's, and "base" is the earlier copy that a local edit replaced.
structure::ProjectStructure doc(const std::string& tag) {
  structure::ProjectStructure d;
  d.global_instructions = tag;
  return d;
}

Json doc_json(const std::string& tag) {
  auto text = doc(tag).to_json();
  return Json::parse(text.value());
}

// What the index holds before the step runs: no document, one that was never exchanged with the
// service, an edit on top of a known service version, or a document in step with such a version.
enum class Local { None, UnsyncedNever, UnsyncedAt, SyncedAt };

// A flat copy of the stored row with just the parts the step may change. The defaulted comparison
// lets a test check document, flag and version in one EXPECT_EQ, so a right document with a wrong
// version still fails.
struct Row {
  std::string tag;  // global instructions of the stored document
  bool synced;
  std::optional<std::int64_t> server_version;
  friend bool operator==(const Row&, const Row&) = default;
};
// GoogleTest finds this overload through the argument's namespace and uses it in failure messages.
// An absent version prints as "none", which keeps it apart from version 0.
void PrintTo(const Row& r, std::ostream* os) {
  *os << "{" << r.tag << ", synced=" << r.synced
      << ", server=" << (r.server_version ? std::to_string(*r.server_version) : "none") << "}";
}

struct ReconcileCase {
  std::string name;
  Local local;
  std::int64_t local_server_version;  // for UnsyncedAt and SyncedAt
  std::int64_t service_version;       // 0: the service holds none
  // The baseVersion of each PUT in order. An empty list asserts that nothing was pushed.
  std::vector<std::int64_t> pushed_bases;
  std::optional<Row> after;
  // When empty, the log is not checked at all; it does not claim that the step stays silent.
  std::optional<support::log::Line> line;
};

class StructureTest : public EngineTest {
 protected:
  void store_local(Local local, std::int64_t server_version) {
    indexer::Indexer idx = open_index();
    switch (local) {
      case Local::None: return;
      case Local::UnsyncedNever: ASSERT_TRUE(idx.set_structure(doc("local")).has_value()); return;
      // Takes two writes. The first records the service's version and marks the row synced; the
      // second replaces the document and drops the synced mark but keeps the version. For version
      // 4 the row is then "local", unsynced, on 4.
      case Local::UnsyncedAt:
        ASSERT_TRUE(idx.set_structure_from_server(doc("base"), server_version).has_value());
        ASSERT_TRUE(idx.set_structure(doc("local")).has_value());
        return;
      case Local::SyncedAt:
        ASSERT_TRUE(idx.set_structure_from_server(doc("local"), server_version).has_value());
        return;
    }
  }
  void serve(std::int64_t version) {
    // Version 0 stands for a service without a document, so nothing is set and the fetch finds
    // none.
    if (version > 0) service_.set_project_structure(kEmail, doc_json("remote"), version);
  }
  std::optional<Row> stored() {
    auto row = open_index().get_structure();
    // The streamed text is evaluated only when the check fails, so error() is not touched on a
    // good result. The return below merges "failed" and "no row" into nullopt, and this check is
    // what tells them apart.
    EXPECT_TRUE(row.has_value()) << row.error().full();
    if (!row || !*row) return std::nullopt;
    return Row{(*row)->document.global_instructions.value_or(""), (*row)->synced, (*row)->server_version};
  }
  std::vector<std::int64_t> pushed_bases() const {
    std::vector<std::int64_t> bases;
    for (const auto& r : service_.requests("PUT", "/api/sync/project-structure")) {
      // baseVersion names the service version the pushed document was built on. A first push has
      // no such version and sends 0.
      bases.push_back((*r.json())["baseVersion"].get<std::int64_t>());
    }
    return bases;
  }
};

class Reconcile : public StructureTest, public ::testing::WithParamInterface<ReconcileCase> {};

// The decision compares the version in the row with the version the service reports. Checking
// pushes, stored row and log together catches a step that ends with the right document by the
// wrong route, such as a needless push.
TEST_P(Reconcile, NewerCopyWins) {
  const ReconcileCase& c = GetParam();
  store_local(c.local, c.local_server_version);
  serve(c.service_version);

  ASSERT_THAT(engine_->sync_structure(), IsOk());

  EXPECT_THAT(pushed_bases(), ElementsAreArray(c.pushed_bases));
  EXPECT_EQ(stored(), c.after);
  if (c.line) {
    EXPECT_THAT(logs_.lines(), Contains(*c.line));
  }
}

support::log::Line structure_line(Level level, std::string text) {
  return {level, std::string(kLogTarget), std::move(text)};
}

// A row without a version loses to whatever the service holds, so
// "never_pushed_but_service_has_one" drops the local text. On equal versions an unsynced edit is
// pushed: base 4 against 4 gives 5. A higher service version wins even over unsynced edits (6
// against 4), while a lower one (5 against 6) leaves a synced row alone.
INSTANTIATE_TEST_SUITE_P(
    Table, Reconcile,
    ::testing::Values(ReconcileCase{"nothing_anywhere",
                                    Local::None,
                                    0,
                                    0,
                                    {},
                                    std::nullopt,
                                    structure_line(Level::Debug, "No project structure on server or locally")},
                      ReconcileCase{"pull_when_nothing_local",
                                    Local::None,
                                    0,
                                    3,
                                    {},
                                    Row{"remote", true, 3},
                                    structure_line(Level::Info, "Pulled structure from server (version 3)")},
                      ReconcileCase{"first_push",
                                    Local::UnsyncedNever,
                                    0,
                                    0,
                                    {0},
                                    Row{"local", true, 1},
                                    structure_line(Level::Info, "Pushed local structure to server (version 1)")},
                      ReconcileCase{"never_pushed_but_service_has_one",
                                    Local::UnsyncedNever,
                                    0,
                                    2,
                                    {},
                                    Row{"remote", true, 2},
                                    structure_line(Level::Info, "Pulled structure from server (version 2)")},
                      ReconcileCase{
                          "push_changes_on_known_base",
                          Local::UnsyncedAt,
                          4,
                          4,
                          {4},
                          Row{"local", true, 5},
                          structure_line(Level::Info, "Pushed local structure changes to server (version 5)")},
                      ReconcileCase{"service_newer_replaces_local_changes",
                                    Local::UnsyncedAt,
                                    4,
                                    6,
                                    {},
                                    Row{"remote", true, 6},
                                    structure_line(Level::Info, "Pulled structure from server (version 6)")},
                      ReconcileCase{"in_step", Local::SyncedAt, 6, 6, {}, Row{"local", true, 6}, std::nullopt},
                      ReconcileCase{"service_older", Local::SyncedAt, 6, 5, {}, Row{"local", true, 6}, std::nullopt}),
    [](const auto& info) { return info.param.name; });

// The injected reply stands in for the service's own handling, so the service still holds "remote"
// at 4. The second GET is the pull after the conflict. It is taken although its version equals the
// local one, so this pull must not go through the usual comparison of versions.
TEST_F(StructureTest, ARefusedPushWith409TakesTheServiceCopy) {
  store_local(Local::UnsyncedAt, 4);
  serve(4);
  service_.inject_fault("PUT", "/api/sync/project-structure",
                        Fault::with_status(409, R"({"success":false,"data":null,"error":"Version conflict"})"));

  ASSERT_THAT(engine_->sync_structure(), IsOk());

  EXPECT_THAT(logs_.lines(),
              Contains(structure_line(Level::Warn, "Structure conflict detected, pulling server version")));
  EXPECT_EQ(count("GET", "/api/sync/project-structure"), 2u);
  EXPECT_EQ(stored(), (Row{"remote", true, 4}));
}

// The word "Conflict" in the body of a 500 must not trigger the pull, since that would overwrite
// the local edit. One GET and a row still unsynced on 4 show that the edit waits for another try.
TEST_F(StructureTest, AConflictWordWithACapitalOnlyIsAnOrdinaryFailure) {
  store_local(Local::UnsyncedAt, 4);
  serve(4);
  service_.inject_fault("PUT", "/api/sync/project-structure", Fault::with_status(500, "Conflict", "text/plain"));

  ASSERT_THAT(engine_->sync_structure(), IsOk());

  EXPECT_THAT(logs_.lines(), Contains(structure_line(Level::Warn,
                                                     "Failed to push structure changes: Request failed: 500 "
                                                     "Internal Server Error - Conflict")));
  EXPECT_EQ(count("GET", "/api/sync/project-structure"), 1u);
  EXPECT_EQ(stored(), (Row{"local", false, 4}));
}

// A 409 on a first push does not lead to a second fetch. The row stays unsynced and without a
// version, so the next step starts from the same state and fetches again before it decides.
TEST_F(StructureTest, AFirstPushRefusedWith409IsOnlyLogged) {
  store_local(Local::UnsyncedNever, 0);
  service_.inject_fault("PUT", "/api/sync/project-structure", Fault::with_status(409, "taken", "text/plain"));

  ASSERT_THAT(engine_->sync_structure(), IsOk());

  EXPECT_THAT(logs_.lines(),
              Contains(structure_line(Level::Warn,
                                      "Failed to push structure to server: Request failed: 409 Conflict - taken")));
  EXPECT_EQ(count("GET", "/api/sync/project-structure"), 1u);
  EXPECT_EQ(stored(), (Row{"local", false, std::nullopt}));
}

TEST_F(StructureTest, AFailedFetchAfterAConflictEndsTheStepWithItsError) {
  store_local(Local::UnsyncedAt, 4);
  serve(4);
  service_.inject_fault("PUT", "/api/sync/project-structure", Fault::with_status(409, "stale", "text/plain"));
  // Faults on a route are used in order. The zero delay lets the first GET through with its normal
  // answer, which leaves the 502 for the second GET, the one after the conflict. Without it the
  // step would fail before it ever pushed.
  service_.inject_fault("GET", "/api/sync/project-structure", Fault::delayed(std::chrono::milliseconds(0)));
  service_.inject_fault("GET", "/api/sync/project-structure", Fault::with_status(502, "gateway", "text/plain"));

  // The local edit must survive this failure: the row is replaced only once the service's copy has
  // arrived.
  EXPECT_THAT(engine_->sync_structure(), support::testing::HasMessage("Request failed: 502 Bad Gateway - gateway"));
  EXPECT_EQ(stored(), (Row{"local", false, 4}));
}

TEST_F(StructureTest, AFetchThatCannotRenewTheSignInEndsTheStepAndThePassGoesOn) {
  store_local(Local::UnsyncedNever, 0);
  service_.expire_access_tokens(kEmail);
  service_.expire_refresh_tokens(kEmail);

  // The error comes from the opening GET, so the step ends before it has a version to compare
  // with, and no PUT may follow.
  EXPECT_THAT(engine_->sync_structure(), FailsWith<auth::FatalAuthError>());
  EXPECT_EQ(count("PUT", "/api/sync/project-structure"), 0u);
}

// The reply's version must be stored even though the document changed meanwhile. If the row stayed
// on 4, the next step would see the service at 5, take it as newer and replace "edited" with
// "local". With 5 stored, the versions match and "edited" goes up as 6.
TEST_F(StructureTest, AnEditDuringThePushStaysUnsyncedOnTheNewVersion) {
  store_local(Local::UnsyncedAt, 4);
  serve(4);
  on_request([&](std::string_view method, std::string_view path) {
    if (method != "PUT" || path != "/api/sync/project-structure") return;
    // The service took "local" as version 5; the user edits before the engine hears of it.
    EXPECT_TRUE(open_index().set_structure(doc("edited")).has_value());
  });

  ASSERT_THAT(engine_->sync_structure(), IsOk());
  EXPECT_EQ(stored(), (Row{"edited", false, 5}));

  on_request(nullptr);
  ASSERT_THAT(engine_->sync_structure(), IsOk());
  EXPECT_THAT(pushed_bases(), ElementsAreArray({4, 5}));
  EXPECT_EQ(stored(), (Row{"edited", true, 6}));
  EXPECT_EQ(service_.project_structure(kEmail), doc_json("edited"));
}

}  // namespace
}  // namespace kelvo_client::syncer::testing

// The exact JSON of every record a command answers with.
#include "core/records.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "support/json.h"
#include "support/testing.h"

namespace app_lib::core {
namespace {

namespace support = kelvo_client::support;
namespace api = kelvo_client::api::client;
using kelvo_client::indexer::FileEntry;
using kelvo_client::structure::ProjectStructure;

struct RecordCase {
  // Becomes the last part of the test's name, so it must be unique within its instantiation and
  // use only letters, digits and underscores.
  const char* name;
  // Serialising is put off until the test body calls this, so a failure is reported by the case it
  // belongs to and not while the cases are being built.
  std::function<support::Result<std::string>()> write;
  std::string json;
};

// Without this overload GoogleTest would describe a parameter by dumping its raw bytes, since the
// struct has no other printer.
void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

// Takes any record type and hides it behind one function type, which lets a single parameterised
// test cover them all.
template <class T>
std::function<support::Result<std::string>()> written(T value) {
  // The lambda keeps its own copy, because the value handed in is usually a temporary that is gone
  // long before the test runs.
  return [value] { return support::json::to_string(value); };
}

// Fills every part of a structure, mixing set and unset fields so that the expected text shows how
// each is written.
ProjectStructure full_structure() {
  ProjectStructure s;
  // Set before the edits below, and the expected JSON still says 4, so the setters must leave the
  // version alone.
  s.version = 4;
  s.global_instructions = "Be brief";
  // Given without a leading slash, yet expected under the key "/Docs": the setter brings folder
  // paths to that form.
  s.set_folder_instructions("Docs", "Guides");
  // Sets instructions only, so this file's "ignore" is expected as null, not false.
  s.set_file_instructions("/Docs/a.md", "Short");
  // The reverse case: only the flag is set, and "instructions" is expected as null.
  s.set_file_ignored("/drafts/b.md", true);
  // Written straight into the map, so the key must already carry its slash. The explicit false has
  // to appear as false, distinct from the null of a flag that was never set. Though added last, it
  // is expected between "/Docs/a.md" and "/drafts/b.md", because the files come out in byte order
  // of their keys, capitals first.
  s.files["/c.md"] = kelvo_client::structure::FileConfig{.instructions = "Keep", .ignore = false};
  s.add_ignore_pattern("*.tmp");
  s.add_ignore_pattern(".DS_Store");
  return s;
}

// Holds no state; it only ties the parameter type to the one test that the four instantiations
// below share.
class RecordJson : public ::testing::TestWithParam<RecordCase> {};

TEST_P(RecordJson, ExactText) {
  const RecordCase& c = GetParam();
  auto text = c.write();
  // Must stop the test on failure, because the next line dereferences the result.
  ASSERT_THAT(text, support::testing::IsOk());
  // Compares text, not parsed JSON, so key order, spacing, and the difference between null and a
  // missing key all count. Reordering a record's fields can therefore break a case.
  EXPECT_EQ(*text, c.json);
}

// The pair differs only in the user id and shows that an empty optional keeps its key and is
// written as null. The closing lambda turns the case name into the test name, as in
// Account/RecordJson.ExactText/auth_response.
INSTANTIATE_TEST_SUITE_P(Account, RecordJson,
                         ::testing::Values(RecordCase{"auth_response",
                                                      written(AuthResponse{.email = "a@b.test", .user_id = "u1"}),
                                                      R"({"email":"a@b.test","user_id":"u1"})"},
                                           RecordCase{"auth_response_without_user_id",
                                                      written(AuthResponse{.email = "a@b.test", .user_id = {}}),
                                                      R"({"email":"a@b.test","user_id":null})"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The file list shows the mapping from index entries: relative_path becomes "path", synced_at
// becomes "uploaded_at", and mtime is left out. The status is expected as "synced" for both
// entries, whatever their synced flag. The hashes are 64 characters long and are spliced in
// between raw literals; adjacent literals join before any + is applied. In the last case
// 4294967295 is the largest 32-bit unsigned value and must not turn negative, -1 shows that
// last_sync is signed, and the quotes in the folder path must come out escaped with a backslash.
INSTANTIATE_TEST_SUITE_P(
    Status, RecordJson,
    ::testing::Values(RecordCase{"file_info_list",
                                 written(FileInfo::from_entries({FileEntry{.relative_path = "docs/a.md",
                                                                           .mtime = 5,
                                                                           .sha256_hash = std::string(64, 'a'),
                                                                           .size = 12,
                                                                           .synced = true,
                                                                           .synced_at = 1700000000},
                                                                 FileEntry{.relative_path = "b.txt",
                                                                           .mtime = 6,
                                                                           .sha256_hash = std::string(64, 'b'),
                                                                           .size = 0,
                                                                           .synced = false,
                                                                           .synced_at = {}}})),
                                 R"([{"path":"docs/a.md","size":12,"hash":")" + std::string(64, 'a') +
                                     R"(","uploaded_at":1700000000,"status":"synced"},)"
                                     R"({"path":"b.txt","size":0,"hash":")" +
                                     std::string(64, 'b') + R"(","uploaded_at":null,"status":"synced"}])"},
                      RecordCase{"sync_status_without_folder", written(SyncStatusInfo{}),
                                 R"({"is_syncing":false,"is_watching":false,"pending_files":0,"synced_files":0,)"
                                 R"("refused_files":0,"last_sync":null,"folder_path":null})"},
                      RecordCase{"sync_status",
                                 written(SyncStatusInfo{.is_syncing = true,
                                                        .is_watching = true,
                                                        .pending_files = 4294967295u,
                                                        .synced_files = 3,
                                                        .refused_files = 2,
                                                        .last_sync = -1,
                                                        .folder_path = "/home/me/my \"site\""}),
                                 R"({"is_syncing":true,"is_watching":true,"pending_files":4294967295,"synced_files":3,)"
                                 R"("refused_files":2,"last_sync":-1,"folder_path":"/home/me/my \"site\""})"}),
    [](const auto& info) { return std::string(info.param.name); });

// A new structure starts at version 1 and writes its empty collections as {} and [], never as null
// or left out, while unset instructions are null. The full one checks the camelCase keys and the
// values built in full_structure().
INSTANTIATE_TEST_SUITE_P(
    Structure, RecordJson,
    ::testing::Values(
        RecordCase{"new_structure", written(ProjectStructureInfo::from(ProjectStructure())),
                   R"({"version":1,"globalInstructions":null,"folders":{},"files":{},"ignorePatterns":[]})"},
        RecordCase{"full_structure", written(ProjectStructureInfo::from(full_structure())),
                   R"({"version":4,"globalInstructions":"Be brief","folders":{"/Docs":{"instructions":"Guides"}},)"
                   R"("files":{"/Docs/a.md":{"instructions":"Short","ignore":null},"/c.md":{"instructions":"Keep",)"
                   R"("ignore":false},"/drafts/b.md":{"instructions":null,"ignore":true}},)"
                   R"("ignorePatterns":["*.tmp",".DS_Store"]})"}),
    [](const auto& info) { return std::string(info.param.name); });

// The counts at the limits of signed and unsigned 64-bit integers must keep every digit; passing
// through a double would round 18446744073709551615, since doubles are exact for all integers only
// up to 2^53. Key style varies by record: publish and rebuild answers use snake_case, the reverse
// maps camelCase, so original_hash becomes "originalHash". Empty lists stay [], and an empty
// content stays "" where an absent optional becomes null. The last two cases write the client
// API's own types directly, without a converting from().
INSTANTIATE_TEST_SUITE_P(
    Site, RecordJson,
    ::testing::Values(
        RecordCase{"publish_without_build",
                   written(PublishResponse::from(api::PublishResponse{.published_at = "2026-01-02T03:04:05Z",
                                                                      .files_published = 3,
                                                                      .files_deleted = 0,
                                                                      .build_id = {},
                                                                      .built_at = {}})),
                   R"({"published_at":"2026-01-02T03:04:05Z","files_published":3,"files_deleted":0,)"
                   R"("build_id":null,"built_at":null})"},
        RecordCase{"publish_extreme_counts",
                   written(PublishResponse::from(api::PublishResponse{
                       .published_at = "t",
                       .files_published = std::numeric_limits<std::int64_t>::min(),
                       .files_deleted = -1,
                       .build_id = "b1",
                       .built_at = "t0"})),
                   R"({"published_at":"t","files_published":-9223372036854775808,"files_deleted":-1,)"
                   R"("build_id":"b1","built_at":"t0"})"},
        RecordCase{"build_trigger", written(BuildTriggerResult{.job_id = "job_1"}), R"({"job_id":"job_1"})"},
        RecordCase{"force_rebuild",
                   written(ForceRebuildResult{.deleted_plimb_pages = 1,
                                              .deleted_site_pages = 2,
                                              .deleted_components = 3,
                                              .deleted_baseline = 18446744073709551615u,
                                              .job_id = "job_2"}),
                   R"({"deleted_plimb_pages":1,"deleted_site_pages":2,"deleted_components":3,)"
                   R"("deleted_baseline":18446744073709551615,"job_id":"job_2"})"},
        RecordCase{"html_pages",
                   written(std::vector<HtmlPageInfo>{{.path = "/index.html", .size = 10, .modified_at = 1700000000},
                                                     {.path = "/b.html", .size = 0, .modified_at = {}}}),
                   R"([{"path":"/index.html","size":10,"modified_at":1700000000},)"
                   R"({"path":"/b.html","size":0,"modified_at":null}])"},
        RecordCase{"no_components", written(std::vector<ComponentInfo>{}), "[]"},
        RecordCase{"reverse_map_empty", written(ReverseMapResult::from(api::ReverseMapResponse{})),
                   R"({"sourceUpdates":[],"unmappedChanges":[]})"},
        RecordCase{"reverse_map",
                   written(ReverseMapResult::from(api::ReverseMapResponse{
                       .source_updates = {{.path = "/a.md", .content = "new", .original_hash = "h1"},
                                          {.path = "/b.md", .content = "", .original_hash = "h2"}},
                       .unmapped_changes = {{.selector = "#x", .suggested_action = "edit", .html = "<p>x</p>"}}})),
                   R"({"sourceUpdates":[{"path":"/a.md","content":"new","originalHash":"h1"},)"
                   R"({"path":"/b.md","content":"","originalHash":"h2"}],)"
                   R"("unmappedChanges":[{"selector":"#x","suggestedAction":"edit","html":"<p>x</p>"}]})"},
        RecordCase{"local_reverse_map",
                   written(LocalReverseMapResult{
                       .success = false, .files_updated = {"a.md"}, .errors = {"b.md: Path traversal not allowed"}}),
                   R"({"success":false,"filesUpdated":["a.md"],"errors":["b.md: Path traversal not allowed"]})"},
        RecordCase{"subdomain_claim", written(api::SubdomainClaimResponse{.subdomain = "me", .url = "https://me.x"}),
                   R"({"subdomain":"me","url":"https://me.x"})"},
        RecordCase{"custom_domain_unknown",
                   written(api::CustomDomainInfo{.domain = {}, .status = {}, .url = {}, .cname_target = "sites.x"}),
                   R"({"domain":null,"status":null,"url":null,"cname_target":"sites.x"})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LocalSourceUpdate, ReadsEveryKey) {
  // The keys come in another order than the fields are declared, and "extra" belongs to no field,
  // so reading must go by name and pass over unknown keys.
  auto update = support::json::from_str<LocalSourceUpdate>(
      R"({"originalContent":"o","newContent":"n","elementId":"e","path":"p","extra":1})");
  // Guards the dereference below, and on failure reports the parse result itself.
  ASSERT_THAT(update, support::testing::IsOk());
  // Four different one-letter values make any swap between fields visible, such as new and
  // original content. The outer parentheses keep the macro from splitting the braced initialiser
  // at its commas.
  EXPECT_EQ(*update, (LocalSourceUpdate{.path = "p", .element_id = "e", .new_content = "n", .original_content = "o"}));
}

}  // namespace
}  // namespace app_lib::core

/*
 * Checks the decision plan_reconcile makes from an optional local row and the service's version
 * number. Rows of a table flow through one parameterized test, which passes both inputs and
 * compares the returned variant with the wanted one. The cases share no state, so a further rule
 * is covered by adding a row.
 */
#include "structure/reconcile.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>

#include "support/testing.h"

namespace kelvo_client::structure {

// Plans print as the pass would name them, so a failure reads "got Pull, want Push{4}".
void PrintTo(const ReconcilePlan& plan, std::ostream* os) {
  // A variant holds one alternative at a time, so at most one of these four tests prints. Push
  // goes through get_if because its base is printed too.
  if (std::holds_alternative<CreateDefault>(plan)) *os << "CreateDefault";
  if (std::holds_alternative<Pull>(plan)) *os << "Pull";
  if (const Push* push = std::get_if<Push>(&plan)) *os << "Push{" << push->base << "}";
  if (std::holds_alternative<Keep>(plan)) *os << "Keep";
}

namespace {

using ::kelvo_client::support::testing::PrintTo;

struct PlanCase {
  const char* name;
  std::optional<LocalCopy> local;
  std::int64_t remote_version;
  ReconcilePlan want;
};

// The synced flag comes first, the base second. An empty base means edits that were never
// exchanged; synced() takes a plain number, so the table cannot hold a synced row without a base.
LocalCopy unsynced(std::optional<std::int64_t> base) { return LocalCopy{false, base}; }
LocalCopy synced(std::int64_t base) { return LocalCopy{true, base}; }

class ReconcilePlanTable : public ::testing::TestWithParam<PlanCase> {};

TEST_P(ReconcilePlanTable, DecidesFromRowAndServiceVersion) {
  const PlanCase& c = GetParam();
  EXPECT_EQ(plan_reconcile(c.local, c.remote_version), c.want);
}

// Version 0 is a case of its own: edits on base 5 against 0 give Push{0}, not Push{5}. Above zero
// the numbers are compared: base 4 against 6 gives Pull, base 6 against 5 gives Push{6}. Without a
// name generator, the tests are numbered in table order from 0.
INSTANTIATE_TEST_SUITE_P(Table, ReconcilePlanTable,
                         ::testing::Values(
                             // No local row.
                             PlanCase{"nothing_anywhere_creates_default", std::nullopt, 0, CreateDefault{}},
                             PlanCase{"nothing_local_pulls_service_copy", std::nullopt, 3, Pull{}},
                             PlanCase{"nothing_local_below_zero_keeps", std::nullopt, -1, Keep{}},
                             // The service holds no document.
                             PlanCase{"never_exchanged_edits_go_out_on_zero", unsynced(std::nullopt), 0, Push{0}},
                             PlanCase{"edits_on_zero_go_out_on_zero", unsynced(0), 0, Push{0}},
                             PlanCase{"edits_against_emptied_service_go_out_on_zero", unsynced(5), 0, Push{0}},
                             PlanCase{"synced_row_against_empty_service_keeps", synced(5), 0, Keep{}},
                             // The service is ahead of the row's base: its copy wins, edits or not.
                             PlanCase{"never_exchanged_edits_lose_to_service_copy", unsynced(std::nullopt), 2, Pull{}},
                             PlanCase{"edits_on_old_base_lose_to_newer_copy", unsynced(4), 6, Pull{}},
                             PlanCase{"synced_row_behind_pulls", synced(4), 6, Pull{}},
                             // Not behind: edits go out on the row's base, a synced row stays.
                             PlanCase{"edits_on_current_base_push_that_base", unsynced(4), 4, Push{4}},
                             PlanCase{"edits_ahead_of_service_push_row_base", unsynced(6), 5, Push{6}},
                             PlanCase{"never_exchanged_edits_below_zero_push_service_version", unsynced(std::nullopt),
                                      -2, Push{-2}},
                             PlanCase{"synced_row_on_current_version_keeps", synced(6), 6, Keep{}},
                             PlanCase{"synced_row_ahead_of_service_keeps", synced(6), 5, Keep{}}));

}  // namespace
}  // namespace kelvo_client::structure

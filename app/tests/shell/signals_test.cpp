// A connection's owner decides how long its handler can be reached: an emission after the
// owner went away must call nothing (the handler's data may be a destroyed C++ object).
// GSimpleAction's "activate" stands in for any GObject signal: no display is needed.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <optional>
#include <string>

#include "shell/gobject.h"

namespace app_lib::shell {
namespace {

struct Counter {
  int calls = 0;
  int freed = 0;
};

void on_activate(GSimpleAction*, GVariant*, gpointer data) { ++static_cast<Counter*>(data)->calls; }

// The destroy notify of the connection: counts how often the handler's data was released.
void on_release(gpointer data, GClosure*) { ++static_cast<Counter*>(data)->freed; }

struct OwnerCase {
  std::string name;
  // What happens to the owner (which holds one connection to `action`) before the emission.
  std::function<void(std::optional<ScopedSignals>& owner, GSimpleAction* action, Counter& counter)> before;
  int calls;
  int freed;  // after the emission, with the surviving owner still alive

  friend void PrintTo(const OwnerCase& c, std::ostream* os) { *os << c.name; }
};

class ScopedSignalsTest : public ::testing::TestWithParam<OwnerCase> {};

TEST_P(ScopedSignalsTest, TheHandlerRunsOnlyWhileItsOwnerLives) {
  const OwnerCase& c = GetParam();
  GObjectPtr<GSimpleAction> action(g_simple_action_new("sync-now", nullptr));
  Counter counter;
  std::optional<ScopedSignals> owner(std::in_place);
  owner->connect(action.get(), "activate", G_CALLBACK(on_activate), &counter, on_release);
  c.before(owner, action.get(), counter);
  g_action_activate(G_ACTION(action.get()), nullptr);
  EXPECT_EQ(counter.calls, c.calls);
  EXPECT_EQ(counter.freed, c.freed);
}

INSTANTIATE_TEST_SUITE_P(
    Owners, ScopedSignalsTest,
    ::testing::Values(OwnerCase{"owner_alive", [](auto&, auto*, auto&) {}, 1, 0},
                      OwnerCase{"owner_gone", [](auto& owner, auto*, auto&) { owner.reset(); }, 0, 1},
                      OwnerCase{"owner_cleared", [](auto& owner, auto*, auto&) { owner->disconnect_all(); }, 0, 1},
                      OwnerCase{"moved_owner_ends_it",
                                [](auto& owner, auto*, auto&) {
                                  ScopedSignals moved(std::move(*owner));
                                  owner.reset();
                                  // `moved` ends here, before the emission.
                                },
                                0, 1},
                      OwnerCase{"moved_from_owner_gone",
                                [](auto& owner, auto*, auto&) {
                                  ScopedSignals moved(std::move(*owner));
                                  owner.reset();
                                  owner.emplace(std::move(moved));
                                  // the emptied `moved` ends here
                                },
                                1, 0},
                      OwnerCase{"assigned_over", [](auto& owner, auto*, auto&) { *owner = ScopedSignals(); }, 0, 1}),
    [](const auto& info) { return info.param.name; });

TEST(ScopedSignals, AnInstanceFinalizedFirstLeavesTheOwnerNothingToDo) {
  Counter counter;
  ScopedSignals owner;
  GSimpleAction* action = g_simple_action_new("sync-now", nullptr);
  owner.connect(action, "activate", G_CALLBACK(on_activate), &counter, on_release);
  EXPECT_EQ(owner.size(), 1u);
  g_object_unref(action);  // its handlers go with it
  EXPECT_EQ(counter.freed, 1);
  owner.disconnect_all();  // must not touch the finalized instance
  EXPECT_EQ(counter.freed, 1);
  EXPECT_EQ(counter.calls, 0);
}

TEST(ScopedSignals, TheOwnerDoesNotKeepTheInstanceAlive) {
  Counter counter;
  ScopedSignals owner;
  GSimpleAction* action = g_simple_action_new("sync-now", nullptr);
  owner.connect(action, "activate", G_CALLBACK(on_activate), &counter, on_release);
  GWeakRef weak;
  g_weak_ref_init(&weak, action);
  g_object_unref(action);
  EXPECT_EQ(g_weak_ref_get(&weak), nullptr);
  g_weak_ref_clear(&weak);
}

}  // namespace
}  // namespace app_lib::shell

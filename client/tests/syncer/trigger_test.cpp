// The debounced build trigger, timed by a fake clock.
#include <thread>

#include "engine_fixture.h"

namespace kelvo_client::syncer::testing {
namespace {

using namespace std::chrono_literals;
using support::testing::HasMessage;
using support::testing::IsOk;
using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::Optional;
using ::testing::StartsWith;

// The engine under test takes its time from clock_, so a test moves time with at() and then asks
// for an evaluation. A wait of minutes costs no real time, and both sides of a limit can be tested
// to the millisecond.
class BuildTriggerTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    clock_ = std::make_shared<support::FakeClock>();
    engine_ = make_engine(clock_);
    write("index.md", "# Home");
  }
  // Tests set these counters by hand, with no upload behind them that would bring them back down.
  void TearDown() override {
    engine_->upload_state().pending = 0;
    engine_->upload_state().in_flight = 0;
  }

  // Folds three outcomes into two: a job id when a build was requested, nullopt when none was due.
  // An error fails the test here, so tests that expect one call maybe_trigger_vornel() directly.
  std::optional<std::string> evaluate() {
    auto job = engine_->maybe_trigger_vornel();
    EXPECT_THAT(job, IsOk());
    return job.value_or(std::nullopt);
  }
  // A request answered by an injected error status does not show up here. Tests that must see
  // those as well use count() on the path.
  std::size_t builds() const { return service_.build_requests(kEmail).size(); }
  // The offset is absolute: the clock goes back to start_ first, so at(20s) followed by at(30s)
  // means 30 s, not 50 s. Fractions such as 30s - 1ms come in through advance(), as start_ holds
  // whole seconds.
  void at(std::chrono::nanoseconds since_start) {
    clock_->set_unix_seconds(start_);
    clock_->advance(since_start);
  }

  std::shared_ptr<support::FakeClock> clock_;
  std::int64_t start_ = 1'700'000'000;
};

TEST_F(BuildTriggerTest, NeverArmedDoesNothing) {
  // Even an hour without a change must leave no build and no log line, so an idle poll loop stays
  // silent.
  for (auto t : {0s, 31s, 3600s}) {
    at(t);
    EXPECT_EQ(evaluate(), std::nullopt);
  }
  EXPECT_EQ(builds(), 0u);
  EXPECT_THAT(logs_.messages(Level::Debug, kLogTarget), IsEmpty());
  EXPECT_THAT(logs_.messages(Level::Info, kLogTarget), IsEmpty());
}

TEST_F(BuildTriggerTest, TheRequestGoesAtThirtySecondsAndNotBefore) {
  at(0s);
  engine_->notify_structural_change();
  EXPECT_THAT(logged(Level::Debug), Contains("Change recorded, vornel trigger pending"));

  // The limit is inclusive: 29.999 s is too early and exactly 30 s fires.
  at(30s - 1ms);
  EXPECT_EQ(evaluate(), std::nullopt);
  EXPECT_EQ(builds(), 0u);

  at(30s);
  EXPECT_THAT(evaluate(), Optional(StartsWith("job_")));
  EXPECT_EQ(builds(), 1u);
  EXPECT_THAT(logged(Level::Info), Contains("Triggering vornel (debounce period elapsed, no active uploads)"));
  // Firing clears both flags. That is why the evaluation at 60 s, another full period later, finds
  // nothing to do.
  const TriggerState state = engine_->trigger_state();
  EXPECT_FALSE(state.pending);
  EXPECT_FALSE(state.deferred);

  at(60s);
  EXPECT_EQ(evaluate(), std::nullopt);
  EXPECT_EQ(builds(), 1u);
}

TEST_F(BuildTriggerTest, EachChangeRestartsTheQuietPeriod) {
  // The change at 40 s moves the due time to 70 s. If the period still ran from the first change,
  // the evaluation at 40 s would already fire, as 30 s would have passed.
  for (auto t : {0s, 20s, 40s}) {
    at(t);
    engine_->notify_structural_change();
    EXPECT_EQ(evaluate(), std::nullopt);
  }
  at(70s - 1ms);
  EXPECT_EQ(evaluate(), std::nullopt);
  at(70s);
  EXPECT_NE(evaluate(), std::nullopt);
  EXPECT_EQ(builds(), 1u);
}

TEST_F(BuildTriggerTest, TheBuildCarriesTheProjectTreeOfTheSignedInUser) {
  // The text of _page.txt is expected as the prompt of the folder that holds it, here the "docs"
  // node below the root.
  write("docs/_page.txt", "Docs folder");
  at(0s);
  engine_->notify_structural_change();
  at(30s);
  ASSERT_NE(evaluate(), std::nullopt);

  const auto bodies = service_.build_requests(kEmail);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["user_id"], user_id_);
  EXPECT_EQ(bodies[0]["root"]["path"], "/");
  EXPECT_EQ(bodies[0]["root"]["children"]["docs"]["prompt"], "Docs folder");
}

TEST_F(BuildTriggerTest, ActiveUploadsPostponeTheBuild) {
  at(0s);
  engine_->notify_structural_change();
  // Stands in for a running pass. The two numbers differ so that the log line shows which count
  // went where.
  engine_->upload_state().pending = 3;
  engine_->upload_state().in_flight = 1;

  // The period is over but uploads are counted, so the change stays pending and is marked deferred
  // as well.
  at(30s);
  EXPECT_EQ(evaluate(), std::nullopt);
  EXPECT_THAT(logged(Level::Info), Contains("Deferring vornel trigger: 3 pending uploads, 1 in-flight"));
  EXPECT_TRUE(engine_->trigger_state().pending);
  EXPECT_TRUE(engine_->trigger_state().deferred);

  engine_->upload_state().pending = 0;
  engine_->upload_state().in_flight = 0;
  // Postponing at 30 s makes the next evaluation due at 60 s. With the uploads gone, 40 s is still
  // too early for evaluate().
  at(40s);
  EXPECT_EQ(evaluate(), std::nullopt) << "the postponement restarted the period";
  EXPECT_EQ(builds(), 0u);
}

TEST_F(BuildTriggerTest, TheEndOfAPassFiresAPostponedBuildAtOnce) {
  at(0s);
  engine_->notify_structural_change();
  engine_->upload_state().in_flight = 1;
  at(30s);
  ASSERT_EQ(evaluate(), std::nullopt);

  engine_->check_deferred_vornel();
  EXPECT_EQ(builds(), 0u) << "uploads still counted: nothing happens";
  EXPECT_TRUE(engine_->trigger_state().deferred);

  engine_->upload_state().in_flight = 0;
  // The restarted period would last until 60 s, but check_deferred_vornel() does not wait for it:
  // a deferred build goes as soon as no uploads are counted.
  at(31s);
  engine_->check_deferred_vornel();

  EXPECT_EQ(builds(), 1u);
  EXPECT_THAT(logged(Level::Info), Contains("Uploads complete - triggering deferred vornel build"));
  EXPECT_THAT(logged(Level::Info), Contains(StartsWith("Deferred vornel job triggered: job_")));
  EXPECT_FALSE(engine_->trigger_state().pending);
  EXPECT_FALSE(engine_->trigger_state().deferred);
}

TEST_F(BuildTriggerTest, APostponedBuildCanFallDueAtALaterEvaluation) {
  at(0s);
  engine_->notify_structural_change();
  engine_->upload_state().pending = 1;
  at(30s);
  ASSERT_EQ(evaluate(), std::nullopt);
  engine_->upload_state().pending = 0;

  // The other way out of a postponement: the period restarted at 30 s ends at 60 s and evaluate()
  // fires. That clears the deferred state, so the check that follows must not send a second build.
  at(60s);
  EXPECT_NE(evaluate(), std::nullopt);
  engine_->check_deferred_vornel();
  EXPECT_EQ(builds(), 1u);
}

TEST_F(BuildTriggerTest, AnArmedBuildIsNotFiredEarlyByTheEndOfAPass) {
  at(0s);
  engine_->notify_structural_change();
  // The change is pending but not deferred, and the end of a pass releases only deferred builds.
  // Otherwise each pass would cut the quiet period short.
  at(5s);
  engine_->check_deferred_vornel();
  EXPECT_EQ(builds(), 0u);
  EXPECT_TRUE(engine_->trigger_state().pending);
}

TEST_F(BuildTriggerTest, AChangeWhilePostponedKeepsItPostponedAndRestartsThePeriod) {
  at(0s);
  engine_->notify_structural_change();
  engine_->upload_state().pending = 2;
  at(30s);
  ASSERT_EQ(evaluate(), std::nullopt);
  engine_->upload_state().pending = 0;

  // The new change moves the due time from 60 s to 80 s, so the evaluation at 79 s must still
  // return nothing.
  at(50s);
  engine_->notify_structural_change();
  EXPECT_TRUE(engine_->trigger_state().deferred);
  at(79s);
  EXPECT_EQ(evaluate(), std::nullopt);
  at(80s);
  EXPECT_NE(evaluate(), std::nullopt);
}

TEST_F(BuildTriggerTest, AFailedBuildIsNotRepeatedUntilTheNextChange) {
  at(0s);
  engine_->notify_structural_change();
  // The fault is used up by one request: the build at 230 s succeeds without clearing it.
  service_.inject_fault("POST", "/api/sync/build", Fault::with_status(500, "queue full", "text/plain"));

  at(30s);
  EXPECT_THAT(engine_->maybe_trigger_vornel(), HasMessage("Request failed: 500 Internal Server Error - queue full"));
  // The failed attempt has used up the change. These evaluations must neither send a request nor
  // report an error, or a failing service would be asked again each period.
  for (auto t : {60s, 90s, 120s}) {
    at(t);
    EXPECT_EQ(evaluate(), std::nullopt);
  }
  EXPECT_EQ(count("POST", "/api/sync/build"), 1u);

  at(200s);
  engine_->notify_structural_change();
  at(230s);
  EXPECT_NE(evaluate(), std::nullopt);
  EXPECT_EQ(builds(), 1u);
}

// The service takes longer than the request limit to answer: the build runs there still.
// The watch run arms the trigger again after the pass that follows (its batch was
// structural), so 30 s later a second build would run beside the first for the same change.
TEST_F(BuildTriggerTest, AnUnansweredBuildHoldsTheNextOneWhileItMayRun) {
  // The fake clock stands still during a call, so the request limit has to run out in real time. A
  // short limit keeps that wait brief.
  engine_ = make_engine(clock_, 300ms);
  service_.inject_fault("POST", "/api/sync/build", Fault::gated("build"));
  at(0s);
  engine_->notify_structural_change();

  at(30s);
  auto first = engine_->maybe_trigger_vornel();
  ASSERT_FALSE(first.has_value());
  EXPECT_THAT(first.error().message(), StartsWith("error sending request: Operation timed out"));
  // Proves that the request had reached the service when the client gave up, which is the case the
  // hold is for.
  ASSERT_TRUE(service_.wait_at_gate("build"));
  EXPECT_THAT(logged(Level::Warn), Contains("Build request got no answer; the next build waits 5 minutes"));

  at(31s);
  engine_->notify_structural_change();
  // The change at 31 s would be due at 61 s, but the hold runs from 30 s to 330 s. The times cover
  // the normal due time, the middle of the hold and its last millisecond, and both ways to start a
  // build are tried at each.
  for (std::chrono::milliseconds t : {61000ms, 120000ms, 330000ms - 1ms}) {
    at(t);
    EXPECT_EQ(evaluate(), std::nullopt);
    engine_->check_deferred_vornel();
  }
  EXPECT_EQ(count("POST", "/api/sync/build"), 1u) << "a second build while the first may run";
  EXPECT_TRUE(engine_->trigger_state().pending) << "the change is kept for later";

  service_.open_gate("build");
  at(330s);
  EXPECT_THAT(evaluate(), Optional(StartsWith("job_")));
  EXPECT_EQ(count("POST", "/api/sync/build"), 2u);
}

// A refusal is an answer: the service is not building, and nothing is held.
TEST_F(BuildTriggerTest, ARefusedBuildHoldsNothing) {
  service_.inject_fault("POST", "/api/sync/build", Fault::with_status(503, "busy", "text/plain"));
  at(0s);
  engine_->notify_structural_change();
  at(30s);
  EXPECT_THAT(engine_->maybe_trigger_vornel(), HasMessage("Request failed: 503 Service Unavailable - busy"));
  EXPECT_EQ(engine_->trigger_state().held_until, std::nullopt);

  // With a hold in place, this change would wait until 330 s. Here it fires at 61 s, after the
  // plain 30 s period.
  at(31s);
  engine_->notify_structural_change();
  at(61s);
  EXPECT_THAT(evaluate(), Optional(StartsWith("job_")));
}

TEST_F(BuildTriggerTest, AFailedDeferredBuildIsLogged) {
  at(0s);
  engine_->notify_structural_change();
  engine_->upload_state().pending = 1;
  at(30s);
  ASSERT_EQ(evaluate(), std::nullopt);
  engine_->upload_state().pending = 0;
  service_.inject_fault("POST", "/api/sync/build", Fault::with_status(500, "down", "text/plain"));

  // The clock still stands at 30 s, the moment of the postponement. The failure is looked for in
  // the log, as this call hands no result to the test.
  engine_->check_deferred_vornel();

  EXPECT_THAT(logs_.lines(), Contains(support::log::Line{Level::Error, std::string(kLogTarget),
                                                         "Failed to trigger deferred vornel: Request failed: 500 "
                                                         "Internal Server Error - down"}));
}

TEST_F(BuildTriggerTest, RacingEvaluationsAskForOneBuild) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // Rounds lie 100 s apart, so each starts with the last one settled: round 2 changes at 200 s
    // and evaluates at 231 s.
    at(std::chrono::seconds(round * 100));
    engine_->notify_structural_change();
    at(std::chrono::seconds(round * 100 + 31));
    std::vector<std::thread> pollers;
    // All threads find the build due at the same fake time. Checking and claiming the change must
    // be one step, or two of them would send it.
    for (int i = 0; i < 6; ++i) {
      pollers.emplace_back([this] { (void)engine_->maybe_trigger_vornel(); });
    }
    pollers.emplace_back([this] { engine_->check_deferred_vornel(); });
    for (auto& t : pollers) t.join();
    EXPECT_EQ(builds(), static_cast<std::size_t>(round + 1));
  }
}

TEST_F(BuildTriggerTest, UploadsOfARealPassPostponeAndItsEndFiresOnce) {
  write("a.md", "a");
  write("b.md", "b");
  scan();
  at(0s);
  engine_->notify_structural_change();
  at(30s);
  std::vector<std::optional<std::string>> during;
  // Runs inside sync_all(), while the files of the batch count as in flight: index.md from SetUp()
  // plus a.md and b.md make the 3 in the log. An error would be stored as an empty string and so
  // differ from the expected nullopt.
  on_request([&](std::string_view method, std::string_view path) {
    // The poll loop evaluates while the pass waits for its batch request.
    if (method == "POST" && path == "/api/sync/batch") during.push_back(engine_->maybe_trigger_vornel().value_or(""));
  });

  ASSERT_THAT(engine_->sync_all(), IsOk());

  EXPECT_EQ(during, (std::vector<std::optional<std::string>>{std::nullopt}));
  EXPECT_THAT(logged(Level::Info), Contains("Deferring vornel trigger: 0 pending uploads, 3 in-flight"));
  EXPECT_THAT(logged(Level::Info), Contains("Uploads complete - triggering deferred vornel build"));
  EXPECT_EQ(builds(), 1u);

  // The hook refers to the local vector, so it is removed before the second pass. That pass has no
  // deferred build to release, and the count stays at one.
  on_request(nullptr);
  at(300s);
  EXPECT_EQ(evaluate(), std::nullopt);
  ASSERT_THAT(engine_->sync_all(), IsOk());
  EXPECT_EQ(builds(), 1u);
}

}  // namespace
}  // namespace kelvo_client::syncer::testing

// Faults on demand: each one hits only its route, only as often as asked.
#include <gmock/gmock.h>

#include <chrono>
#include <set>
#include <string>
#include <future>
#include <thread>

#include "service_fixture.h"

namespace kelvo::standin::testing {
namespace {

// Injects faults into the service and observes over real HTTP how replies change, then checks that
// normal service resumes. Faults wait on the service by method and route, and matching requests
// use them up, so the order of injections and requests decides each outcome. Gated faults also
// need a second thread: the request blocks there while the test waits for its arrival and opens
// the gate.
constexpr const char* kRoute = "/api/sync/subdomain";

class StandinFaults : public ServiceTest {
 protected:
  // Claims the subdomain up front, so that an unfaulted GET of kRoute has the fixed data held in
  // normal_data_.
  StandinFaults() : token_(service_.create_account(kEmail, "password1").access_token) {
    service_.set_subdomain(kEmail, "ada");
  }

  Answer get() { return call("GET", kRoute, std::nullopt, token_); }

  const Json normal_data_ = Json{{"subdomain", "ada"}, {"url", "https://ada.kelvo.test"}};
  std::string token_;
};

TEST_F(StandinFaults, EachKindShapesTheNextReplyOnly) {
  struct Case {
    const char* name;
    Fault fault;
    int status;  // 0: the connection ends without a reply
    std::string body;
  };
  // Malformed and truncated differ in where they break: the first is a complete HTTP reply whose
  // JSON stops inside a string, the second fails in the client, so status is 0 and the body empty.
  // The unsuccessful replies keep the real data beside success false, and without a text the error
  // is null.
  const Case cases[] = {
      {"status", Fault::with_status(503, "down for maintenance", "text/plain"), 503, "down for maintenance"},
      {"dropped", Fault::dropped(), 0, ""},
      {"malformed", Fault::malformed(), 200, R"({"success":true,"data":{"subdomain":")"},
      {"truncated", Fault::truncated(), 0, ""},
      {"unsuccessful", Fault::unsuccessful("Maintenance"), 200,
       R"({"success":false,"data":{"subdomain":"ada","url":"https://ada.kelvo.test"},"error":"Maintenance"})"},
      {"unsuccessful_without_text", Fault::unsuccessful(), 200,
       R"({"success":false,"data":{"subdomain":"ada","url":"https://ada.kelvo.test"},"error":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.inject_fault("GET", kRoute, c.fault);
    Answer faulted = get();
    EXPECT_EQ(faulted.status, c.status);
    EXPECT_EQ(faulted.body, c.body);
    if (c.status == 0) {
      EXPECT_NE(faulted.error, httplib::Error::Success);
    }

    // No count was passed to inject_fault, so the fault is spent after one request and this one
    // must see the normal data.
    Answer after = get();
    EXPECT_EQ(after.status, 200);
    EXPECT_EQ(after.json()["data"], normal_data_);
  }
  // Each case sends one faulted and one normal request, so the six cases leave 12 entries.
  EXPECT_EQ(service_.requests("GET", kRoute).size(), 2 * std::size(cases)) << "faulted requests are journaled too";
}

TEST_F(StandinFaults, CountAndRouteLimitTheFault) {
  service_.inject_fault("GET", kRoute, Fault::with_status(500, "boom"), 2);
  EXPECT_EQ(call("POST", kRoute, Json::object(), token_).status, 405) << "other method";
  EXPECT_EQ(call("GET", "/api/sync/custom-domain", std::nullopt, token_).status, 200);
  // Pending counts the hits still to come, not the injections: one injection with count 2 gives 2,
  // and neither the POST nor the GET of another route has used any up.
  EXPECT_EQ(service_.pending_faults(), 2u);

  EXPECT_EQ(get().status, 500);
  EXPECT_EQ(get().status, 500);
  EXPECT_EQ(get().status, 200);
  EXPECT_EQ(service_.pending_faults(), 0u);
}

TEST_F(StandinFaults, FaultsOfOneRouteComeInOrder) {
  // Two injections on one route queue up; the second neither replaces the first nor is served
  // before it.
  service_.inject_fault("GET", kRoute, Fault::with_status(502));
  service_.inject_fault("GET", kRoute, Fault::with_status(401));
  EXPECT_EQ(get().status, 502);
  EXPECT_EQ(get().status, 401);
  EXPECT_EQ(get().status, 200);
}

TEST_F(StandinFaults, StatusAndDropLeaveStateAlone) {
  for (Fault fault : {Fault::with_status(500), Fault::dropped()}) {
    service_.inject_fault("POST", "/api/sync/claim-subdomain", fault);
    // The answer is ignored because a dropped connection has none. What counts is that the stored
    // name is still "ada", which shows the claim of "other" was not carried out.
    call("POST", "/api/sync/claim-subdomain", Json{{"subdomain", "other"}}, token_);
    EXPECT_EQ(service_.subdomain(kEmail), "ada");
  }
}

TEST_F(StandinFaults, PrefixRouteReachesUploadAddresses) {
  Json op{{"op", "put"}, {"id", "0"}, {"path", "/a"}, {"size", 1}, {"hash", sha256_hex("a")}};
  std::string url =
      call("POST", "/api/sync/batch", Json{{"operations", {op}}}, token_).json()["data"]["results"][0]["upload_url"];
  // The star matches the rest of the path, which the test needs because the service makes up the
  // upload address itself.
  service_.inject_fault("PUT", "/upload/*", Fault::with_status(500, "SlowDown", "text/plain"));
  httplib::Headers headers{{"x-amz-meta-sha256", sha256_hex("a")}};
  EXPECT_EQ(send("PUT", path_of(url), headers, "a", "application/octet-stream").status, 500);
  // The same address is still good: an upload answered by the fault does not use it up.
  EXPECT_EQ(send("PUT", path_of(url), headers, "a", "application/octet-stream").status, 200);
}

TEST_F(StandinFaults, DelayHoldsTheReplyBack) {
  service_.inject_fault("GET", kRoute, Fault::delayed(std::chrono::milliseconds(300)));
  // Only a lower bound is checked, as a busy machine may add any amount to the 300 ms.
  auto started = std::chrono::steady_clock::now();
  Answer answer = get();
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
  EXPECT_EQ(answer.status, 200);
}

// A hostile service's lists, made up per request.
TEST_F(StandinFaults, EndlessPagesNeverEndAndNeverRepeatACursor) {
  // The count of 3 covers the three pages read in the loop, so the fourth request gets the
  // account's real manifest, which is not truncated.
  service_.inject_fault("GET", "/api/sync/manifest", Fault::endless_pages(2), 3);
  std::set<std::string> cursors;
  for (int page = 0; page < 3; ++page) {
    Answer answer = call("GET", "/api/sync/manifest", std::nullopt, token_);
    ASSERT_EQ(answer.status, 200);
    Json data = answer.json()["data"];
    EXPECT_EQ(data["truncated"], true);
    ASSERT_EQ(data["files"].size(), 2u);
    EXPECT_TRUE(data["files"][0]["path"].get<std::string>().starts_with("/generated/"));
    // insert() reports false in second when the cursor was seen before, so a repeated cursor fails
    // here.
    EXPECT_TRUE(cursors.insert(data["cursor"].get<std::string>()).second);
  }
  EXPECT_EQ(call("GET", "/api/sync/manifest", std::nullopt, token_).json()["data"]["truncated"], false);
}

TEST_F(StandinFaults, LongListHasTheAskedNumberOfEntries) {
  service_.inject_fault("GET", "/api/sync/html-pages", Fault::long_list(1000));
  Answer answer = call("GET", "/api/sync/html-pages", std::nullopt, token_);
  ASSERT_EQ(answer.status, 200);
  Json files = answer.json()["data"]["files"];
  ASSERT_EQ(files.size(), 1000u);
  // Entries are numbered from 0 and the size equals the number, so the last of 1000 is 999.
  EXPECT_EQ(files[999], (Json{{"path", "/generated/999.html"}, {"size", 999}, {"modifiedAt", 1700000000}}));
}

TEST_F(StandinFaults, GateHoldsTheReplyUntilTheTestOpensIt) {
  struct Case {
    const char* name;
    Fault fault;
    int status;
  };
  const Case cases[] = {
      {"pass", Fault::gated("pass"), 200},
      {"status", Fault::with_status(503, "later", "text/plain").at_gate("status"), 503},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases name a gate, so the optional holds a value here. A case without one must not be
    // added to this table.
    const std::string gate = *c.fault.gate;
    service_.inject_fault("GET", kRoute, c.fault);
    auto answer = std::async(std::launch::async, [this] { return get(); });
    ASSERT_TRUE(service_.wait_at_gate(gate));
    // The gate is shut, so no reply can have been sent whatever the machine's speed.
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    // Must come before answer.get(), which would otherwise wait on a reply that the shut gate
    // holds back.
    service_.open_gate(gate);
    EXPECT_EQ(answer.get().status, c.status);
    // Opening the gate does not reset its arrivals. Each case has its own gate name, so each count
    // starts from nothing.
    EXPECT_EQ(service_.gate_arrivals(gate), 1u);
  }
}

TEST_F(StandinFaults, AnOpenGateLetsLaterRequestsThrough) {
  // A gate can be opened before any request or fault names it, and it stays open: the request
  // passes straight through but is still counted as an arrival.
  service_.open_gate("open");
  service_.inject_fault("GET", kRoute, Fault::with_status(502).at_gate("open"));
  EXPECT_EQ(get().status, 502);
  EXPECT_EQ(service_.gate_arrivals("open"), 1u);
  EXPECT_EQ(service_.gate_arrivals("never"), 0u);
  // Asks for one arrival within 1 ms; a gate nobody reaches ends in false when the time is up.
  EXPECT_FALSE(service_.wait_at_gate("never", 1, std::chrono::milliseconds(1)));
}

TEST_F(StandinFaults, StoppingReleasesARequestHeldAtAGate) {
  service_.inject_fault("GET", kRoute, Fault::gated("shut"));
  auto answer = std::async(std::launch::async, [this] { return get(); });
  ASSERT_TRUE(service_.wait_at_gate("shut"));
  // The clock starts once the request is known to be held, so it measures the stop alone.
  // Finishing in under half of kGateLimit shows that stop() released the request, not the gate's
  // own time limit.
  const auto started = std::chrono::steady_clock::now();
  service_.stop();
  answer.get();
  EXPECT_LT(std::chrono::steady_clock::now() - started, Fault::kGateLimit / 2);
}

// On a loaded machine a client can leave a long reply unread for seconds (the million-entry
// manifest page, under load 30, did); the stand-in must wait for it, not cut the reply short.
TEST_F(StandinFaults, AReaderThatPausesStillGetsTheWholeReply) {
  constexpr std::size_t kEntries = 200'000;  // about 14 MB: far more than the socket buffers hold
  service_.inject_fault("GET", "/api/sync/html-pages", Fault::long_list(kEntries));
  httplib::Client client("127.0.0.1", service_.port());
  client.set_read_timeout(std::chrono::seconds(60));
  std::string body;
  bool paused = false;
  auto result = client.Get("/api/sync/html-pages", httplib::Headers{{"Authorization", "Bearer " + token_}},
                           [&](const char* data, std::size_t length) {
                             // Sleeping inside the receiver leaves the socket unread, so the
                             // buffers fill and the service has to wait in the middle of its
                             // reply. Only the first chunk pauses; returning true afterwards keeps
                             // the download going.
                             if (!paused) {
                               paused = true;
                               std::this_thread::sleep_for(std::chrono::seconds(12));  // two of the old 5 s waits
                             }
                             body.append(data, length);
                             return true;
                           });
  ASSERT_TRUE(result) << httplib::to_string(result.error());
  EXPECT_EQ(result->status, 200);
  // Counting the parsed entries proves the end of the reply arrived too, since a body cut short
  // would not parse.
  EXPECT_EQ(Json::parse(body)["data"]["files"].size(), kEntries);
}

}  // namespace
}  // namespace kelvo::standin::testing

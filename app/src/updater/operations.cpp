/*
 * Runs each update check and install as a job on a thread of its own and turns the outcome into a
 * reply. start() keeps the threads, and the destructor stops and joins them. A check leaves its
 * finding in `pending_`, where a later install picks it up. An install holds `installing_` from
 * the call until end_install(), and cancel() reaches it through `install_stop_`. Replies, events
 * and network calls happen outside `mutex_`, so a callback may call back into this object.
 */
#include "updater/operations.h"

#include <cstdint>
#include <tuple>

#include "support/json.h"

namespace app_lib::updater {

namespace j = kelvo_client::support::json;
using kelvo_client::support::Result;

namespace {

struct ProgressPayload {
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;

  static constexpr std::string_view kJsonName = "ProgressPayload";
  static constexpr auto json_fields() {
    return std::tuple{j::required("downloaded", &ProgressPayload::downloaded),
                      j::optional("total", &ProgressPayload::total)};
  }
};

// One event per this many bytes (and one at the end) keeps the page from being flooded.
constexpr std::uint64_t kProgressStep = 256 * 1024;

}  // namespace

Operations::Operations(Updater updater, Emit emit) : updater_(std::move(updater)), emit_(std::move(emit)) {}

Operations::~Operations() {
  // The list is taken out under the lock but joined outside it: a job still running may need
  // `mutex_`, for instance in end_install(), before it can finish.
  std::vector<Job> jobs;
  {
    std::lock_guard lock(mutex_);
    jobs.swap(jobs_);
  }
  for (auto& job : jobs) job.thread.request_stop();
  // Each thread is joined as `jobs` goes.
}

void Operations::start(std::function<void(std::stop_token)> job) {
  std::lock_guard lock(mutex_);
  // Threads that have replied are joined here, so the list only holds running calls.
  std::erase_if(jobs_, [](const Job& j) { return j.done->load(); });
  // The flag lives on the heap because the vector moves its Jobs about while the thread still has
  // to write to it.
  auto done = std::make_shared<std::atomic<bool>>(false);
  jobs_.push_back(Job{done, std::jthread([job = std::move(job), done](std::stop_token stop) {
                        job(std::move(stop));
                        *done = true;
                      })});
}

Result<std::optional<Update>> Operations::check_and_remember(std::stop_token stop) {
  auto update = updater_.check(std::move(stop));
  // A failed check keeps the release found earlier; a successful one that finds nothing newer
  // clears it.
  if (update) {
    std::lock_guard lock(mutex_);
    pending_ = *update;
  }
  return update;
}

void Operations::check(Reply reply) {
  start([this, reply = std::move(reply)](std::stop_token stop) {
    auto update = check_and_remember(std::move(stop));
    if (!update) return reply(false, update.error().message());
    if (!*update) return reply(true, "null");
    auto text = j::to_string(**update);
    if (!text) return reply(false, text.error().message());
    reply(true, std::move(*text));
  });
}

// The stop source goes before the flag: in the other order a new install could store its own
// source in between, and this reset() would drop it, leaving that install out of cancel()'s reach.
void Operations::end_install() {
  {
    std::lock_guard lock(mutex_);
    install_stop_.reset();
  }
  installing_ = false;
}

void Operations::cancel(Reply reply) {
  {
    std::lock_guard lock(mutex_);
    if (install_stop_) install_stop_->request_stop();
  }
  reply(true, "null");
}

void Operations::download_and_install(Reply reply) {
  if (installing_.exchange(true)) return reply(false, "An update is already being installed");
  // Copies of a stop_source share one state, so the copy in `install_stop_` and the one the job
  // captures stop the same install.
  std::stop_source cancel;
  {
    std::lock_guard lock(mutex_);
    install_stop_ = cancel;
  }
  start([this, cancel, reply = std::move(reply)](std::stop_token closing) mutable {
    // Closing the operations stops the install as a cancel does.
    std::stop_callback relay(closing, [&cancel] { cancel.request_stop(); });
    const std::stop_token stop = cancel.get_token();
    // The install is ended before the reply, so a caller that starts the next one from its reply
    // is accepted.
    auto finish = [&](bool ok, std::string text) {
      end_install();
      reply(ok, std::move(text));
    };
    std::optional<Update> update;
    {
      std::lock_guard lock(mutex_);
      update = pending_;
    }
    if (!update) {
      auto checked = check_and_remember(stop);
      if (!checked) return finish(false, checked.error().message());
      if (!*checked) return finish(false, "No update is available to install");
      update = **checked;
    }
    std::uint64_t last = 0;
    auto progress = [&](std::uint64_t downloaded, std::optional<std::uint64_t> total) {
      // After an event at 300000 bytes the next is due at 562144 (300000 + 262144), or sooner if
      // `downloaded` reaches a known total.
      if (downloaded - last < kProgressStep && downloaded != total) return;
      last = downloaded;
      if (auto payload = j::to_string(ProgressPayload{downloaded, total})) emit_(std::string(kProgressEvent), *payload);
    };
    auto installed = updater_.download_and_install(*update, progress, stop);
    if (!installed) return finish(false, installed.error().message());
    finish(true, "null");
  });
}

}  // namespace app_lib::updater

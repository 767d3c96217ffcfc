// updater/operations.h - the bridge operations "updater.check",
// "updater.download_and_install" and "updater.cancel" over an Updater, without GTK.
//
//   Operations ops(Updater(std::move(settings)), [&](std::string event, std::string payload) {
//     app.emit(std::move(event), std::move(payload));
//   });
//   app.set_updates(&ops);   // the shell's operation table serves them
//
// Each call runs on a thread of its own (the network must not hold up the caller's loop)
// and replies exactly once on that thread: check() with "null" or
// {"version","notes","pub_date"}, download_and_install() with "null"; a failure replies the
// Updater's error text. download_and_install() installs the release the last check found
// (checking first when there was none) and sends "updater://progress" events with
// {"downloaded","total"} ("total" null when the host gave no length) while it downloads.
// cancel() ends the install in flight, if any: its check or download stops and it replies
// "Update download failed: the download was stopped" (or the check's text for a stopped
// check); once the archive is in, nothing is installed and it replies "Update cancelled
// before it was installed". Only a cancel that comes after the new executable took the old
// one's place finds the install done: it then replies "null" as usual. cancel() itself
// replies "null" at once. An install that ended in any way, a cancel included, no longer
// counts as running, so the next one is accepted.
//
// Threads: callable from any thread. The destructor stops downloads in flight and waits
// for every call to reply.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "updater/updater.h"

namespace app_lib::updater {

inline constexpr std::string_view kProgressEvent = "updater://progress";

class Operations {
 public:
  using Reply = std::function<void(bool ok, std::string text)>;
  using Emit = std::function<void(std::string event, std::string payload_json)>;

  Operations(Updater updater, Emit emit);
  ~Operations();
  Operations(const Operations&) = delete;
  Operations& operator=(const Operations&) = delete;

  void check(Reply reply);
  // Fails at once with "An update is already being installed" while another runs.
  void download_and_install(Reply reply);
  void cancel(Reply reply);

 private:
  void start(std::function<void(std::stop_token)> job);
  void end_install();
  kelvo_client::support::Result<std::optional<Update>> check_and_remember(std::stop_token stop = {});

  const Updater updater_;
  const Emit emit_;
  std::atomic<bool> installing_{false};
  std::mutex mutex_;               // guards pending_, install_stop_ and jobs_
  std::optional<Update> pending_;  // the release the last check found
  // The running install's cancel; set before its job starts, so a cancel right after the
  // install was asked for is never lost.
  std::optional<std::stop_source> install_stop_;
  struct Job {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::vector<Job> jobs_;
};

}  // namespace app_lib::updater

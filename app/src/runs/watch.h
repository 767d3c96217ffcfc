// runs/watch.h - the watch run: start_watch, stop_watch, stop_watch_internal and the
// launch-time auto-start.
//
//   dispatcher.invoke("start_watch", "{}", reply);   // watcher, scan, pass, loops; null
//   stop_watch_internal(state);                      // logout (runs/watch_stop.h)
//   std::thread([state] { auto_start_watch_with_fields(state); }).detach();   // at launch
//
// A run is the project folder watched and kept in step with the service: its watch loop
// looks for a watcher batch every SyncTiming::watch_pause (100 ms), indexes, caches or
// removes each entry, forwards source edits into the cached pages, runs one sync pass per
// batch (is_syncing raised around it, last_sync after a successful one) and arms the site
// build on a structural change. Files and edited pages a pass left unsent (the service
// down), and a comparison with the service's list it could not make, get a pass of their
// own while the folder is quiet, after SyncTiming::retry_pause (5 s), doubling up to 5 min
// while they stay unsent (a file the service refused for good is not retried: it waits for
// its next change or a manual sync, and the status counts it). Its build poll loop asks the
// engine for the debounced build every SyncTiming::build_poll (5 s). Both loops run on
// threads of their own and share the run's engine; neither is awaited.
//
// Run identity. AppState::watch_stop holds the stop source of the current run; the source
// is the run's identity. Storing a new source stops the one it replaces, and every stop
// clears is_watching under the watch_stop mutex. A run reports itself watching only while
// its source is still the current one and not stopped, and a loop that ends after a newer
// run took over leaves the newer run's flag alone. So a stop during a start's preparation
// is never lost, at most one run's loops stay active, and is_watching tells whether one is.
// A run watches the folder it started on: choosing another folder (select_folder) stops it,
// and a run whose folder is no longer the chosen one when its preparation ends stops too.
//
// A stopped run's loops notice the stop at once in their pauses; a batch already taken is
// finished first, its sync pass included. A build request in flight is ended at once (it
// fails with "error sending request: request stopped", logged as a trigger error): the
// run ends within one pause whatever the service does with it.
//
// Log target: app_lib::commands. Threads: the commands on dispatcher workers, the
// auto-start on its own thread; any of them may overlap.
#pragma once

#include <memory>

#include "core/app_state.h"
#include "core/command_error.h"
#include "runs/watch_stop.h"  // stop_watch_internal, also called by logout

namespace app_lib::runs {

using core::AppState;
using core::CommandResult;

// start_watch() - gates (sign-in, folder, the folder still a directory: a failure leaves a
// running run alone), then stops the running run, stores the new run's stop source, opens
// the index, starts the watcher (so changes made during the first pass are seen), runs a
// full scan and a pass (failures only logged), fails when the folder went away meanwhile,
// starts both loops and reports watching.
// Failures: NotAuthenticated; NoFolderSelected; Internal with "Folder does not exist",
// "Failed to create indexer: {}", "Failed to create watcher: {}" or "Failed to start watch
// loop: {}". After a failure past the gates the stop source stays stored (a later stop
// finds it) and is_watching is false.
CommandResult<void> start_watch(AppState& state);

// stop_watch() - stop_watch_internal between its two log lines; always null.
CommandResult<void> stop_watch(AppState& state);

// auto_start_watch_with_fields() - the launch-time start of a run, once, reporting only to
// the log: skipped when signed out, without a folder, with a folder that is no longer a
// directory (an error line) or while a run is active; otherwise a run as start_watch makes
// one, without stopping anything first, with last_sync recorded after a successful initial
// pass and with log texts of its own. Blocks until the run is started or abandoned; the
// caller runs it on a thread of its own after logging "App setup: Attempting auto-start
// watch...". `state` must come from AppState::create() or assemble().
void auto_start_watch_with_fields(std::shared_ptr<AppState> state);

}  // namespace app_lib::runs

// structure/reconcile.h - which way the project structure goes between the local index row
// and the service's copy: one decision, shared by the sync pass and the sync command.
//
//   ReconcilePlan plan = plan_reconcile(local_copy, remote.version);
//   std::visit(support::Overloaded{
//                  [&](CreateDefault) { ... },
//                  [&](Pull) { ... },
//                  [&](Push push) { ... send with push.base ... },
//                  [&](Keep) { ... },
//              },
//              plan);
//
// The decision is pure: it reads only the local row's synced flag and its base (the service
// version the row last stored or pushed) and the service's current version; version 0 means
// the service holds no document. Carrying the plan out, and what each failure of that means,
// is the caller's: the pass logs and goes on, the command answers an error.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

namespace kelvo_client::structure {

// What the decision reads of the local row.
struct LocalCopy {
  bool synced = false;
  // The service version the row last stored or pushed; none before its first exchange.
  std::optional<std::int64_t> base;
};

// Neither side holds a document.
struct CreateDefault {
  friend bool operator==(CreateDefault, CreateDefault) = default;
};
// The service's copy is newer than the local base: it replaces the local copy, unsynced
// edits included.
struct Pull {
  friend bool operator==(Pull, Pull) = default;
};
// Unsynced local edits go to the service as made on `base`; the service refuses a base that
// is no longer its current version (api::client::StaleBase).
struct Push {
  std::int64_t base = 0;
  friend bool operator==(Push, Push) = default;
};
// Nothing to exchange: the local copy is synced and not behind, or there is no local row and
// the service's version is below 0.
struct Keep {
  friend bool operator==(Keep, Keep) = default;
};

using ReconcilePlan = std::variant<CreateDefault, Pull, Push, Keep>;

// plan_reconcile() - the plan for the local row `local` (none: no row stored) against the
// service's version `remote_version`. Versions compare as signed 64-bit numbers.
// NOTE: unsynced edits against a service that holds no document go out on base 0 even when
// the row saw a later version: the service accepts only its current version as base, and a
// refusal would make the caller pull the empty copy over the edits.
ReconcilePlan plan_reconcile(const std::optional<LocalCopy>& local, std::int64_t remote_version);

}  // namespace kelvo_client::structure

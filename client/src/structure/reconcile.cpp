#include "structure/reconcile.h"

namespace kelvo_client::structure {

ReconcilePlan plan_reconcile(const std::optional<LocalCopy>& local, std::int64_t remote_version) {
  if (!local) {
    if (remote_version == 0) return CreateDefault{};
    if (remote_version > 0) return Pull{};
    return Keep{};
  }
  // An empty service takes only base 0 (see the header); checked before the pull, which
  // would otherwise never see a newer copy here anyway.
  if (remote_version == 0 && !local->synced) return Push{0};
  if (remote_version > local->base.value_or(0)) return Pull{};
  if (local->synced) return Keep{};
  // Never exchanged: the edits were made on whatever the service holds now.
  return Push{local->base.value_or(remote_version)};
}

}  // namespace kelvo_client::structure

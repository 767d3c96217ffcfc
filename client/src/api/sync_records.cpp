/*
 * Turns one batch operation into a JSON object whose keys depend on its kind.
 */
#include "api/sync_records.h"

namespace kelvo_client::support::json {

Status Codec<api::client::BatchOp>::write(const api::client::BatchOp& op, Value& out) {
  using Kind = api::client::BatchOp::Kind;
  out = Value::object();
  switch (op.kind) {
    case Kind::Put:
      out["op"] = "put";
      out["id"] = op.id;
      out["path"] = op.path;
      out["size"] = op.size;
      out["hash"] = op.hash;
      return {};
    case Kind::Delete:
      out["op"] = "delete";
      out["id"] = op.id;
      out["path"] = op.path;
      return {};
  }
  // Only a kind outside the two enumerators gets here, leaving an empty object.
  return {};
}

}  // namespace kelvo_client::support::json

// Replies of a hostile service, made up per request: manifest pages that never end and lists
// of any length.
#include <atomic>

#include "standin/service.h"

namespace kelvo::standin {

namespace {

// Each endless page names a cursor no earlier page named.
std::atomic<std::uint64_t> next_cursor{1};

void append_entries(std::string& out, std::size_t count, std::uint64_t first) {
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    std::string n = std::to_string(first + i);
    out += R"({"path":"/generated/)";
    out += n;
    out += R"(.html","size":)";
    out += n;
    out += R"(,"modifiedAt":1700000000})";
  }
}

}  // namespace

Reply generated_reply(const Fault& fault) {
  std::string body = R"({"success":true,"data":{"files":[)";
  body.reserve(body.size() + fault.entries * 64 + 64);
  if (fault.kind == Fault::Kind::EndlessPages) {
    std::uint64_t cursor = next_cursor.fetch_add(1);
    append_entries(body, fault.entries, cursor * fault.entries);
    body += R"(],"cursor":"endless_)" + std::to_string(cursor) + R"(","truncated":true},"error":null})";
    return {200, std::move(body), "application/json"};
  }
  append_entries(body, fault.entries, 0);
  body += R"(]},"error":null})";
  return {200, std::move(body), "application/json"};
}

}  // namespace kelvo::standin

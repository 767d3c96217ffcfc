/*
 * Turns one text command into calls on the StandIn and packs the outcome into a one-line JSON
 * reply. The line is split into words, the first word selects a branch, and the number of
 * remaining words must fit that branch. Numbers are parsed and accounts looked up before a member
 * is called, so a mistyped command is answered as text instead of ending the process.
 */
#include "standin/control.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

namespace kelvo::standin {
namespace {

// Cuts at spaces alone, so a tab stays inside a word. A space at position 0 adds nothing, so
// repeated, leading and trailing spaces give no empty words: "file  a " gives "file" and "a".
std::vector<std::string> words_of(std::string_view line) {
  std::vector<std::string> words;
  while (!line.empty()) {
    auto space = line.find(' ');
    if (space != 0) words.emplace_back(line.substr(0, space));
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  return words;
}

// The whole word must be the number: "5x" stops early and gives nullopt, as does a value too large
// for T. from_chars accepts no leading plus sign, and no minus sign for an unsigned T, so "-1"
// fails as a count.
template <typename T>
std::optional<T> number(const std::string& text) {
  T value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Json documents(const std::map<std::string, StoredDocument>& docs) {
  Json out = Json::object();
  for (const auto& [path, doc] : docs) out[path] = doc.content;
  return out;
}

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// dump() escapes line breaks inside strings, which keeps a reply holding a whole document on one
// line.
std::string answer(Json value) { return Json{{"ok", true}, {"value", std::move(value)}}.dump(); }
std::string failed(std::string error) { return Json{{"ok", false}, {"error", std::move(error)}}.dump(); }

}  // namespace

std::string control_reply(StandIn& service, std::string_view line) {
  // A line that ended in CR LF may still carry the CR, which would otherwise stick to the last
  // word and spoil its match.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto words = words_of(line);
  if (words.empty()) return failed("empty command");
  const std::string& op = words[0];
  // Counts the words after the command. The subtraction cannot wrap, because an empty list has
  // already been answered.
  auto arity = [&](std::size_t least, std::size_t most) {
    return words.size() - 1 >= least && words.size() - 1 <= most;
  };

  // The members abort on an unknown account, as a test's own mistake; here it is an answer.
  static constexpr std::string_view by_account[] = {"expire-session", "files",      "file",      "html-pages",
                                                    "site-pages",     "sources",    "subdomain", "custom-domain",
                                                    "publish-count",  "build-count"};
  // Runs before the word count is checked, hence the size test ahead of words[1]. A bare "files"
  // passes here and ends as an unknown command.
  if (std::ranges::find(by_account, op) != std::end(by_account) && words.size() >= 2 && !service.has_account(words[1]))
    return failed("no account " + words[1]);

  if (op == "expire-session" && arity(1, 1)) {
    service.expire_access_tokens(words[1]);
    service.expire_refresh_tokens(words[1]);
    return answer(nullptr);
  }
  // Four or five words in all, so words[3] exists here but words[4] needs the size test. "fault
  // GET /x 503 2" gives amount 503 and count 2; without the last word the count is 1.
  if ((op == "fault" || op == "delay") && arity(3, 4)) {
    auto amount = number<int>(words[3]);
    auto count = words.size() == 5 ? number<std::size_t>(words[4]) : std::optional<std::size_t>(1);
    if (!amount || *amount < 0 || !count) return failed("bad number in: " + std::string(line));
    Fault fault = op == "fault" ? Fault::with_status(*amount, R"({"success":false,"error":"Injected fault"})")
                                : Fault::delayed(std::chrono::milliseconds(*amount));
    service.inject_fault(words[1], words[2], std::move(fault), *count);
    return answer(nullptr);
  }
  if (op == "gate" && arity(3, 4)) {
    auto count = words.size() == 5 ? number<std::size_t>(words[4]) : std::optional<std::size_t>(1);
    if (!count) return failed("bad number in: " + std::string(line));
    service.inject_fault(words[1], words[2], Fault::gated(words[3]), *count);
    return answer(nullptr);
  }
  if (op == "open-gate" && arity(1, 1)) {
    service.open_gate(words[1]);
    return answer(nullptr);
  }
  if (op == "gate-arrivals" && arity(1, 1)) return answer(service.gate_arrivals(words[1]));
  if (op == "clear-faults" && arity(0, 0)) {
    service.clear_faults();
    return answer(nullptr);
  }
  if (op == "files" && arity(1, 1)) {
    // An ordered object looks each key up by walking its list: keys come sorted from the
    // map already, so the sorted kind gives the same text in n log n.
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [path, file] : service.file_records(words[1]))
      out.emplace(path, nlohmann::json{{"sha256", file.sha256}, {"size", file.size}});
    // The envelope is written by hand because out is not the ordered Json that answer() takes. Its
    // text has to stay the same as what answer() produces.
    return R"({"ok":true,"value":)" + out.dump() + "}";
  }
  if (op == "file" && arity(2, 2)) {
    auto found = service.file(words[1], words[2]);
    // An empty stored file answers "", which keeps it distinct from the null of an absent one.
    return answer(found ? Json(found->bytes) : Json(nullptr));
  }
  if (op == "html-pages" && arity(1, 1)) return answer(documents(service.html_pages(words[1])));
  if (op == "site-pages" && arity(1, 1)) return answer(documents(service.site_pages(words[1])));
  if (op == "sources" && arity(1, 1)) {
    Json out = Json::object();
    for (const auto& [path, content] : service.sources(words[1])) out[path] = content;
    return answer(std::move(out));
  }
  if (op == "subdomain" && arity(1, 1)) return answer(text_or_null(service.subdomain(words[1])));
  if (op == "custom-domain" && arity(1, 1)) return answer(text_or_null(service.custom_domain(words[1])));
  if (op == "publish-count" && arity(1, 1)) return answer(service.publish_count(words[1]));
  if (op == "build-count" && arity(1, 1)) return answer(service.build_requests(words[1]).size());
  // A method and a path filter together or not at all; a method alone matches neither count and
  // falls through to the end.
  if (op == "requests" && (arity(0, 0) || arity(2, 2))) {
    Json out = Json::array();
    auto seen = words.size() == 3 ? service.requests(words[1], words[2]) : service.requests();
    for (const auto& request : seen) out.push_back(request.method + " " + request.path);
    return answer(std::move(out));
  }
  if (op == "clear-requests" && arity(0, 0)) {
    service.clear_requests();
    return answer(nullptr);
  }
  // Also reached by a known command with the wrong number of words.
  return failed("unknown command: " + std::string(line));
}

}  // namespace kelvo::standin

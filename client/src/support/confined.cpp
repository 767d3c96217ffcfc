#include "support/confined.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <random>

#include <fmt/format.h>

#include "support/utf8.h"

namespace kelvo_client::support {

namespace fs = std::filesystem;

namespace {

// As the kernel's own bound on links in one lookup.
constexpr int kMaxLinks = 40;

Error fault(ConfinedErrorKind kind, int err) { return Error::with_payload(os_error_text(err), kind); }
Error leads_outside() { return Error::with_payload("path leads outside the folder", ConfinedErrorKind::Outside); }

// The non-empty components of a path text.
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > pos) out.emplace_back(path.substr(pos, slash - pos));
    pos = slash + 1;
  }
  return out;
}

std::string joined(const std::vector<std::string>& parts, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < parts.size(); ++i) {
    if (!out.empty()) out += '/';
    out += parts[i];
  }
  return out;
}

// Lexically strips `base` from the absolute `p`; none when `p` does not lie under it.
std::optional<fs::path> strip_base(const fs::path& p, const fs::path& base) {
  fs::path rel = p.lexically_relative(base);
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  return rel;
}

// The target of the link `name` in `dirfd` ("" with a descriptor of the link itself).
Result<std::string> read_link(int dirfd, const char* name) {
  std::string buffer(PATH_MAX, '\0');
  ssize_t n = ::readlinkat(dirfd, name, buffer.data(), buffer.size());
  if (n < 0) return fault(ConfinedErrorKind::Unresolved, errno);
  if (static_cast<std::size_t>(n) >= buffer.size()) return fault(ConfinedErrorKind::Unresolved, ENAMETOOLONG);
  buffer.resize(static_cast<std::size_t>(n));
  if (buffer.empty()) return fault(ConfinedErrorKind::Unresolved, ENOENT);
  return buffer;
}

// The entry names of the folder open as `dirfd` ("." and ".." left out).
Result<std::vector<std::string>> list_names(int dirfd) {
  UniqueFd fd(::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fault(ConfinedErrorKind::Unresolved, errno);
  DirHandle stream(::fdopendir(fd.get()));
  if (!stream) return fault(ConfinedErrorKind::Unresolved, errno);
  fd.release();
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) break;
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (errno != 0) return fault(ConfinedErrorKind::Unresolved, errno);
  return names;
}

std::string temp_name(const std::string& name) {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  return fmt::format(".{}.{:x}{:x}.kelvo-tmp", name, random(), counter.fetch_add(1));
}

int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// The state of one walk: where it stands and what is left of the path.
struct Walk {
  // Inside: the folders from the folder itself (first) down to the current one.
  std::vector<UniqueFd> stack;
  // Outside: the canonical path of the current folder (the stack then holds the folder).
  std::optional<fs::path> outside;
  std::string rest;
  // How many leading bytes of `rest` came from links' targets.
  std::size_t from_link = 0;
  int links = 0;

  void consume(std::size_t n) {
    rest.erase(0, n);
    from_link = from_link > n ? from_link - n : 0;
  }
  // Puts `text` in front of the rest.
  void put_back(const std::string& text, bool by_link) {
    if (text.empty()) return;
    std::size_t before = from_link;
    rest = rest.empty() ? text : text + "/" + rest;
    from_link = by_link ? text.size() + (before > 0 ? 1 + before : 0) : from_link;
  }
  void to_folder() {
    stack.resize(1);
    outside.reset();
  }
};

// One walk of a path from the folder: the steps that move a Walk on, one component at a time.
class Walker {
 public:
  using Entry = ConfinedFolder::Entry;
  using Absent = ConfinedFolder::Absent;
  using Kind = ConfinedErrorKind;

  Walker(UniqueFd folder, const fs::path& canonical, const fs::path& stored, const CaseRule& case_rule, Absent absent)
      : canonical_(canonical),
        stored_absolute_(stored.is_absolute()),
        folder_parts_(components(canonical.native())),
        stored_parts_(components(stored.native())),
        case_rule_(case_rule),
        absent_(absent) {
    walk_.stack.push_back(std::move(folder));
  }

  void begin(std::string_view path) {
    if (path.starts_with('/')) {
      go_to_absolute(std::string(path), false);
    } else {
      walk_.rest = std::string(path);
    }
  }

  // The next component of the rest (leading slashes dropped); none at the end of the path.
  std::optional<std::string> next_component() {
    std::size_t start = walk_.rest.find_first_not_of('/');
    if (start == std::string::npos) return std::nullopt;
    walk_.consume(start);
    return walk_.rest.substr(0, walk_.rest.find('/'));
  }

  // Walks over `component`, the start of the rest: the entry where the walk ends, or none
  // while it goes on.
  Result<std::optional<Entry>> step(const std::string& component) {
    if (component == ".") {
      walk_.consume(1);
      return std::nullopt;
    }
    if (component == "..") {
      walk_.consume(2);
      climb();
      return std::nullopt;
    }
    if (walk_.outside) {
      KELVO_TRY(step_outside(component));
      return std::nullopt;
    }
    return step_inside(component);
  }

  // The rest is used up: the walk ended on a folder as such ("", ".", "notes/..", a link to a
  // folder and "/").
  Result<Entry> ended_on_folder() {
    if (walk_.outside) return leads_outside();
    UniqueFd self(::fcntl(walk_.stack.back().get(), F_DUPFD_CLOEXEC, 0));
    if (!self) return fault(Kind::Unresolved, errno);
    return Entry{
        .dir = std::move(walk_.stack.back()), .name = ".", .fd = std::move(self), .mode = S_IFDIR, .missing = {}};
  }

 private:
  bool at_last_component() const { return walk_.rest.find_first_not_of('/') == std::string::npos; }

  // An absolute place: from the folder's descriptor where it names the folder (as stored or
  // canonical) or a place beneath; otherwise by name from "/".
  void go_to_absolute(const std::string& target, bool by_link) {
    std::vector<std::string> parts = components(target);
    for (const auto* base : {&folder_parts_, &stored_parts_}) {
      if (!stored_absolute_ && base == &stored_parts_) continue;
      if (parts.size() < base->size() || !std::equal(base->begin(), base->end(), parts.begin())) continue;
      walk_.to_folder();
      walk_.put_back(joined(parts, base->size()), by_link);
      return;
    }
    walk_.to_folder();
    walk_.outside = fs::path("/");
    walk_.put_back(joined(parts, 0), by_link);
  }

  void follow(const std::string& target) {
    if (target.front() == '/') {
      go_to_absolute(target, true);
    } else {
      walk_.put_back(target, true);
    }
  }

  // Back on the folder's descriptor once a walk outside reaches the folder's canonical path.
  void came_home() {
    if (walk_.outside && *walk_.outside == canonical_) walk_.to_folder();
  }

  void climb() {
    if (walk_.outside) {
      walk_.outside = walk_.outside->parent_path();
      came_home();
    } else if (walk_.stack.size() > 1) {
      walk_.stack.pop_back();
    } else if (canonical_ != canonical_.root_path()) {
      // Above the folder: on by name until the walk comes back into it, if ever.
      walk_.outside = canonical_.parent_path();
    }
  }

  // Outside the folder nothing is opened for use: names are looked at only to find the way back.
  Status step_outside(const std::string& component) {
    fs::path here = *walk_.outside / component;
    struct stat st {};
    if (::lstat(here.c_str(), &st) != 0) {
      // Nothing may be created outside: a write stops here.
      if (absent_ == Absent::Allow) return leads_outside();
      return fault(Kind::Unresolved, errno);
    }
    walk_.consume(component.size());
    const bool last = at_last_component();
    if (S_ISLNK(st.st_mode)) {
      if (++walk_.links > kMaxLinks) return fault(Kind::Unresolved, ELOOP);
      KELVO_TRY_ASSIGN(std::string target, read_link(AT_FDCWD, here.c_str()));
      follow(target);
      return ok();
    }
    if (S_ISDIR(st.st_mode)) {
      walk_.outside = std::move(here);
      came_home();
      return ok();
    }
    if (last) return leads_outside();
    return fault(Kind::Unresolved, ENOTDIR);
  }

  Result<std::optional<Entry>> step_inside(const std::string& component) {
    const bool by_link = walk_.from_link > 0;
    const int dir = walk_.stack.back().get();
    std::string name = component;
    std::size_t consumed = component.size();
    UniqueFd fd(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    int err = fd ? 0 : errno;
    if (err == ENOENT && case_rule_) {
      KELVO_TRY_ASSIGN(std::vector<std::string> names, list_names(dir));
      if (std::optional<CaseMatch> match = case_rule_(names, walk_.rest)) {
        name = std::move(match->name);
        consumed = match->consumed;
        fd = UniqueFd(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        err = fd ? 0 : errno;
      }
    }
    if (err != 0) return stopped_at_missing(err, by_link);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fault(Kind::Unresolved, errno);
    walk_.consume(consumed);
    const bool last = at_last_component();
    if (S_ISLNK(st.st_mode)) {
      if (++walk_.links > kMaxLinks) return fault(Kind::Unresolved, ELOOP);
      KELVO_TRY_ASSIGN(std::string target, read_link(fd.get(), ""));
      follow(target);
      return std::nullopt;
    }
    if (last) {
      return Entry{.dir = std::move(walk_.stack.back()),
                   .name = std::move(name),
                   .fd = std::move(fd),
                   .mode = st.st_mode,
                   .missing = {}};
    }
    if (!S_ISDIR(st.st_mode)) return fault(Kind::Unresolved, ENOTDIR);
    walk_.stack.push_back(std::move(fd));
    return std::nullopt;
  }

  // The start of the rest could not be opened (`err`): with Absent::Allow a missing name
  // ends the walk with the rest as the names still to create.
  Result<std::optional<Entry>> stopped_at_missing(int err, bool by_link) {
    if (err != ENOENT || absent_ == Absent::Fail) return fault(Kind::Unresolved, err);
    // A dangling link: where it leads is not known to be inside.
    if (by_link) return leads_outside();
    std::vector<std::string> missing;
    for (std::string& part : components(walk_.rest)) {
      if (part == "..") return fault(Kind::Unresolved, ENOENT);
      if (part != ".") missing.push_back(std::move(part));
    }
    return Entry{.dir = std::move(walk_.stack.back()), .name = {}, .fd = {}, .mode = 0, .missing = std::move(missing)};
  }

  Walk walk_;
  const fs::path& canonical_;
  const bool stored_absolute_;
  const std::vector<std::string> folder_parts_;
  const std::vector<std::string> stored_parts_;
  const CaseRule& case_rule_;
  const Absent absent_;
};

}  // namespace

Result<ConfinedFolder> ConfinedFolder::open(const fs::path& folder, CaseRule case_rule) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fault(ConfinedErrorKind::Unresolved, errno);
  std::error_code ec;
  fs::path canonical = fs::canonical(folder, ec);
  if (ec) return fault(ConfinedErrorKind::Unresolved, ec.value());
  return ConfinedFolder(std::move(fd), folder.lexically_normal(), std::move(canonical), std::move(case_rule));
}

std::optional<fs::path> ConfinedFolder::lexically_beneath(std::string_view path) const {
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  fs::path normal = (stored_ / fs::path(std::string(path))).lexically_normal();
  if (auto rel = strip_base(normal, stored_)) return rel;
  return strip_base(normal, canonical_);
}

Result<ConfinedFolder::Entry> ConfinedFolder::reach(std::string_view path, Absent absent) const {
  if (path.find('\0') != std::string_view::npos) return fault(ConfinedErrorKind::Unresolved, EINVAL);
  UniqueFd folder(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!folder) return fault(ConfinedErrorKind::Unresolved, errno);
  Walker walker(std::move(folder), canonical_, stored_, case_rule_, absent);
  walker.begin(path);
  while (std::optional<std::string> component = walker.next_component()) {
    KELVO_TRY_ASSIGN(std::optional<Entry> end, walker.step(*component));
    if (end) return std::move(*end);
  }
  return walker.ended_on_folder();
}

Result<UniqueFd> ConfinedFolder::open_for_reading(const Entry& entry) {
  using Kind = ConfinedErrorKind;
  if (!entry.fd) return fault(Kind::Failed, ENOENT);
  if (S_ISDIR(entry.mode)) return fault(Kind::Failed, EISDIR);
  if (!S_ISREG(entry.mode)) return fault(Kind::Failed, EINVAL);
  // O_NONBLOCK: a named pipe swapped in since the walk must not hang the caller in open().
  UniqueFd file(::openat(entry.dir.get(), entry.name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return fault(Kind::Failed, errno);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return fault(Kind::Failed, errno);
  if (S_ISDIR(st.st_mode)) return fault(Kind::Failed, EISDIR);
  if (!S_ISREG(st.st_mode)) return fault(Kind::Failed, EINVAL);
  return file;
}

Result<std::string> ConfinedFolder::read_text(const UniqueFd& file) {
  KELVO_TRY_ASSIGN(std::string text, read_bytes(file));
  if (!utf8::is_valid(text)) {
    return Error::with_payload("stream did not contain valid UTF-8", ConfinedErrorKind::Failed);
  }
  return text;
}

Result<std::string> ConfinedFolder::read_bytes(const UniqueFd& file) {
  std::string text;
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fault(ConfinedErrorKind::Failed, errno);
    if (n == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return text;
}

Result<UniqueFd> ConfinedFolder::create_dirs(const Entry& parent) const {
  using Kind = ConfinedErrorKind;
  UniqueFd current(
      ::fcntl(parent.missing.empty() && parent.fd ? parent.fd.get() : parent.dir.get(), F_DUPFD_CLOEXEC, 0));
  if (!current) return fault(Kind::Failed, errno);
  if (parent.missing.empty() && !S_ISDIR(parent.mode)) return fault(Kind::Failed, ENOTDIR);
  for (const std::string& name : parent.missing) {
    if (::mkdirat(current.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return fault(Kind::Failed, errno);
    // O_NOFOLLOW: a link put in place of the new folder is not gone through.
    UniqueFd next(::openat(current.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return fault(Kind::Failed, errno);
    current = std::move(next);
  }
  return current;
}

Status ConfinedFolder::replace_text(const UniqueFd& dir, const std::string& name, std::string_view text) {
  using Kind = ConfinedErrorKind;
  if (name.empty() || name == "." || name == "..") return fault(Kind::Failed, EISDIR);
  struct stat st {};
  bool exists = ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) return fault(Kind::Failed, errno);
  if (exists && S_ISDIR(st.st_mode)) return fault(Kind::Failed, EISDIR);
  // A link swapped in since the walk is replaced itself, not followed: the rename stays here.
  bool keep_mode = exists && S_ISREG(st.st_mode);

  std::string temp = temp_name(name);
  UniqueFd out(
      ::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, keep_mode ? 0600 : 0666));
  if (!out) return fault(Kind::Failed, errno);
  auto fail = [&](int err) -> Status {
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return fault(Kind::Failed, err);
  };
  if (int err = write_all(out.get(), text); err != 0) return fail(err);
  if (keep_mode && ::fchmod(out.get(), st.st_mode & 07777) != 0) return fail(errno);
  if (::fdatasync(out.get()) != 0) return fail(errno);
  out = UniqueFd();
  if (::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) return fail(errno);
  return {};
}

}  // namespace kelvo_client::support

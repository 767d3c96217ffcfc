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
  using Kind = ConfinedErrorKind;
  if (path.find('\0') != std::string_view::npos) return fault(Kind::Unresolved, EINVAL);
  Walk walk;
  walk.stack.emplace_back(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!walk.stack.back()) return fault(Kind::Unresolved, errno);

  const std::vector<std::string> folder_parts = components(canonical_.native());
  const std::vector<std::string> stored_parts = components(stored_.native());
  // An absolute place: from the folder's descriptor where it names the folder (as stored or
  // canonical) or a place beneath; otherwise by name from "/".
  auto go_to_absolute = [&](const std::string& target, bool by_link) {
    std::vector<std::string> parts = components(target);
    for (const auto* base : {&folder_parts, &stored_parts}) {
      if (!stored_.is_absolute() && base == &stored_parts) continue;
      if (parts.size() < base->size() || !std::equal(base->begin(), base->end(), parts.begin())) continue;
      walk.to_folder();
      walk.put_back(joined(parts, base->size()), by_link);
      return;
    }
    walk.to_folder();
    walk.outside = fs::path("/");
    walk.put_back(joined(parts, 0), by_link);
  };
  auto follow = [&](const std::string& target) {
    if (target.front() == '/') {
      go_to_absolute(target, true);
    } else {
      walk.put_back(target, true);
    }
  };
  auto came_home = [&] {
    if (walk.outside && *walk.outside == canonical_) walk.to_folder();
  };

  if (path.starts_with('/')) {
    go_to_absolute(std::string(path), false);
  } else {
    walk.rest = std::string(path);
  }

  for (;;) {
    std::size_t start = walk.rest.find_first_not_of('/');
    if (start == std::string::npos) break;
    walk.consume(start);
    std::string component = walk.rest.substr(0, walk.rest.find('/'));
    const bool by_link = walk.from_link > 0;
    if (component == ".") {
      walk.consume(1);
      continue;
    }
    if (component == "..") {
      walk.consume(2);
      if (walk.outside) {
        walk.outside = walk.outside->parent_path();
        came_home();
      } else if (walk.stack.size() > 1) {
        walk.stack.pop_back();
      } else if (canonical_ != canonical_.root_path()) {
        // Above the folder: on by name until the walk comes back into it, if ever.
        walk.outside = canonical_.parent_path();
      }
      continue;
    }

    if (walk.outside) {
      fs::path here = *walk.outside / component;
      struct stat st {};
      if (::lstat(here.c_str(), &st) != 0) {
        // Nothing may be created outside: a write stops here.
        if (absent == Absent::Allow) return leads_outside();
        return fault(Kind::Unresolved, errno);
      }
      walk.consume(component.size());
      const bool last = walk.rest.find_first_not_of('/') == std::string::npos;
      if (S_ISLNK(st.st_mode)) {
        if (++walk.links > kMaxLinks) return fault(Kind::Unresolved, ELOOP);
        KELVO_TRY_ASSIGN(std::string target, read_link(AT_FDCWD, here.c_str()));
        follow(target);
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        walk.outside = std::move(here);
        came_home();
        continue;
      }
      if (last) return leads_outside();
      return fault(Kind::Unresolved, ENOTDIR);
    }

    const int dir = walk.stack.back().get();
    std::string name = component;
    std::size_t consumed = component.size();
    UniqueFd fd(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    int err = fd ? 0 : errno;
    if (err == ENOENT && case_rule_) {
      KELVO_TRY_ASSIGN(std::vector<std::string> names, list_names(dir));
      if (std::optional<CaseMatch> match = case_rule_(names, walk.rest)) {
        name = std::move(match->name);
        consumed = match->consumed;
        fd = UniqueFd(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        err = fd ? 0 : errno;
      }
    }
    if (err != 0) {
      if (err != ENOENT || absent == Absent::Fail) return fault(Kind::Unresolved, err);
      // A dangling link: where it leads is not known to be inside.
      if (by_link) return leads_outside();
      std::vector<std::string> missing;
      for (std::string& part : components(walk.rest)) {
        if (part == "..") return fault(Kind::Unresolved, ENOENT);
        if (part != ".") missing.push_back(std::move(part));
      }
      return Entry{.dir = std::move(walk.stack.back()), .name = {}, .fd = {}, .mode = 0, .missing = std::move(missing)};
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fault(Kind::Unresolved, errno);
    walk.consume(consumed);
    const bool last = walk.rest.find_first_not_of('/') == std::string::npos;
    if (S_ISLNK(st.st_mode)) {
      if (++walk.links > kMaxLinks) return fault(Kind::Unresolved, ELOOP);
      KELVO_TRY_ASSIGN(std::string target, read_link(fd.get(), ""));
      follow(target);
      continue;
    }
    if (last) {
      return Entry{.dir = std::move(walk.stack.back()),
                   .name = std::move(name),
                   .fd = std::move(fd),
                   .mode = st.st_mode,
                   .missing = {}};
    }
    if (!S_ISDIR(st.st_mode)) return fault(Kind::Unresolved, ENOTDIR);
    walk.stack.push_back(std::move(fd));
  }

  if (walk.outside) return leads_outside();
  // The walk ended on a folder as such ("", ".", "notes/..", a link to a folder and "/").
  UniqueFd self(::fcntl(walk.stack.back().get(), F_DUPFD_CLOEXEC, 0));
  if (!self) return fault(Kind::Unresolved, errno);
  return Entry{.dir = std::move(walk.stack.back()), .name = ".", .fd = std::move(self), .mode = S_IFDIR, .missing = {}};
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

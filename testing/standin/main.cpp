// kelvo-standin: the stand-in service as a program, for trying the client by hand.
//
//   kelvo-standin [--port N] [--token-lifetime SECONDS] [--page-size N] [--data DIR] [--quiet]
//                 [--control]
//
// With --data the state is kept in DIR (created when missing) and read back at the next
// start, so a local trial survives a restart; without it everything lives in memory.
// Prints the base address on the first line of standard output, then one line per request on
// standard error (method, path, status; never headers, bodies or upload secrets), and serves
// until SIGINT or SIGTERM. With --control it also takes commands on standard input, one a line,
// and answers each with a line on standard output (see control.h); the end of standard input
// stops it, so a test's stand-in never outlives the test.

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <string_view>

#include "standin/control.h"
#include "standin/standin.h"

namespace {

template <typename T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

int usage() {
  std::fprintf(stderr,
               "usage: kelvo-standin [--port N] [--token-lifetime SECONDS] [--page-size N] "
               "[--data DIR] [--quiet] [--control]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  kelvo::standin::Options options;
  bool quiet = false;
  bool control = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--quiet") {
      quiet = true;
      continue;
    }
    if (arg == "--control") {
      control = true;
      continue;
    }
    if (i + 1 >= argc) return usage();
    std::string_view value = argv[++i];
    if (arg == "--port") {
      auto port = parse_number<std::uint16_t>(value);
      if (!port) return usage();
      options.port = *port;
    } else if (arg == "--token-lifetime") {
      auto seconds = parse_number<std::uint64_t>(value);
      if (!seconds) return usage();
      options.access_token_lifetime = *seconds;
    } else if (arg == "--page-size") {
      auto size = parse_number<std::size_t>(value);
      if (!size || *size == 0) return usage();
      options.manifest_page_size = *size;
    } else if (arg == "--data") {
      if (value.empty()) return usage();
      options.data_dir = std::filesystem::path(value);
    } else {
      return usage();
    }
  }
  if (!quiet) {
    options.on_request = [](std::string_view method, std::string_view path, int status) {
      std::fprintf(stderr, "%.*s %.*s -> %d\n", static_cast<int>(method.size()), method.data(),
                   static_cast<int>(path.size()), path.data(), status);
    };
  }

  // Block the stop signals before any server thread exists, so that only sigwait sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto service = kelvo::standin::StandIn::start(std::move(options));
  if (!service) {
    std::fprintf(stderr, "kelvo-standin: %s\n", service.error().c_str());
    return 1;
  }
  std::printf("%s\n", (*service)->base_url().c_str());
  std::fflush(stdout);

  // Held while a command runs, and for good once stopping begins, so that no command touches
  // the service while it is torn down.
  std::mutex commands;
  if (control) {
    std::thread([&service, &commands] {
      std::string line;
      while (std::getline(std::cin, line)) {
        std::lock_guard lock(commands);
        std::cout << kelvo::standin::control_reply(**service, line) << std::endl;
      }
      kill(getpid(), SIGTERM);
    }).detach();
  }

  int received = 0;
  sigwait(&stop_signals, &received);
  commands.lock();
  (*service)->stop();
  return 0;
}

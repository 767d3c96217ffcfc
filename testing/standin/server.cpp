// The route table, the HTTP loop with its faults, the journal, and starting and stopping.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "standin/service.h"

namespace kelvo::standin {

namespace {

// How long the stand-in waits on a peer that neither reads nor sends mid-exchange.
constexpr std::chrono::seconds kPeerPauseLimit{120};

// The server socket of one connection, found by its two port numbers. cpp-httplib does not
// hand its sockets to handlers, and a dropped connection needs one.
int find_server_socket(int local_port, int remote_port) {
  // Linux lists the open descriptors of the process here, one entry per number. Without this
  // directory the search gives -1 and drop leaves the connection alone.
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (dirent* entry = ::readdir(dir)) {
    int fd = std::atoi(entry->d_name);
    // Skips the standard streams and the descriptor of the directory being read. The entries "."
    // and ".." turn into 0 through atoi and fall out here too.
    if (fd <= 2 || fd == ::dirfd(dir)) continue;
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t local_len = sizeof local;
    socklen_t peer_len = sizeof peer;
    // This fails for files, pipes and other descriptors that are not sockets, and getpeername
    // fails for the listening socket, so only connected sockets reach the comparison.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) continue;
    auto port_of = [](const sockaddr_storage& addr) -> int {
      if (addr.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
      }
      if (addr.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
      }
      return -1;
    };
    // Both ports must match in this order. When the client runs in the same process, its own
    // socket has the same two ports the other way round and must not be taken.
    if (port_of(local) == local_port && port_of(peer) == remote_port) {
      found = fd;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace

// opts has been moved from once the body runs, so the values are read from options. The routes are
// filled in here, before a server thread exists, and are only read afterwards.
StandIn::Impl::Impl(Options opts) : options(std::move(opts)) {
  lifetime = options.access_token_lifetime;
  page_size = options.manifest_page_size;
  add_routes();
}

// The time in whole seconds since the epoch. A clock given in the options replaces the system's,
// which lets a test move time without waiting.
std::uint64_t StandIn::Impl::now() const {
  if (options.now) return options.now();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

std::string StandIn::Impl::base_url() const { return "http://127.0.0.1:" + std::to_string(port); }

// Gives two characters per byte, so 16 bytes make 32 characters. A byte of 0xa7 is written as
// "a7", high half first.
std::string StandIn::Impl::random_hex(std::size_t bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    auto byte = static_cast<unsigned>(random() & 0xff);
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0x0f]);
  }
  return out;
}

// The caller must hold the mutex and use the reference only while it does. die must not return,
// since the line after the check reads through the iterator.
Account& StandIn::Impl::account_or_die(const std::string& email) {
  auto it = accounts.find(email);
  if (it == accounts.end()) die("no account for " + email);
  return it->second;
}
const Account& StandIn::Impl::account_or_die(const std::string& email) const {
  auto it = accounts.find(email);
  if (it == accounts.end()) die("no account for " + email);
  return it->second;
}

// ---- routing ----

void StandIn::Impl::add_routes() {
  // The table is keyed by method and exact path. Uploads are absent because their paths differ
  // from one another after the prefix; dispatch picks them out before it looks here.
  routes[{"POST", "/api/auth/login"}] = &Impl::login;
  routes[{"POST", "/api/auth/signup"}] = &Impl::signup;
  routes[{"POST", "/api/auth/logout"}] = &Impl::logout;
  routes[{"POST", "/api/auth/refresh"}] = &Impl::refresh;
  routes[{"GET", "/api/status"}] = &Impl::status;
  routes[{"GET", "/api/sync/subdomain"}] = &Impl::get_subdomain;
  routes[{"POST", "/api/sync/claim-subdomain"}] = &Impl::claim_subdomain;
  routes[{"GET", "/api/sync/custom-domain"}] = &Impl::get_custom_domain;
  routes[{"POST", "/api/sync/claim-custom-domain"}] = &Impl::claim_custom_domain;
  routes[{"POST", "/api/sync/batch"}] = &Impl::batch;
  routes[{"POST", "/api/sync/delete"}] = &Impl::delete_file;
  routes[{"GET", "/api/sync/manifest"}] = &Impl::manifest;
  routes[{"GET", "/api/sync/project-structure"}] = &Impl::get_structure;
  routes[{"PUT", "/api/sync/project-structure"}] = &Impl::put_structure;
  routes[{"POST", "/api/sync/build"}] = &Impl::build;
  routes[{"POST", "/api/sync/publish"}] = &Impl::publish;
  routes[{"GET", "/api/sync/chunk-manifest"}] = &Impl::chunk_manifest;
  routes[{"POST", "/api/sync/html-page"}] = &Impl::save_html_page;
  routes[{"POST", "/api/sync/site-page"}] = &Impl::save_site_page;
  routes[{"GET", "/api/sync/html-page"}] = &Impl::get_html_page;
  routes[{"GET", "/api/sync/site-page"}] = &Impl::get_site_page;
  routes[{"GET", "/api/sync/component"}] = &Impl::get_component;
  routes[{"GET", "/api/sync/plimb-config"}] = &Impl::get_plimb_config;
  routes[{"GET", "/api/sync/html-pages"}] = &Impl::list_html_pages;
  routes[{"GET", "/api/sync/components"}] = &Impl::list_components;
  routes[{"POST", "/api/sync/reverse-map"}] = &Impl::reverse_map;
  routes[{"POST", "/api/sync/write-source"}] = &Impl::write_source;
  routes[{"POST", "/api/sync/delete-components"}] = &Impl::delete_components;
  routes[{"POST", "/api/sync/delete-plimb-pages"}] = &Impl::delete_plimb_pages;
  routes[{"POST", "/api/sync/delete-site-pages"}] = &Impl::delete_site_pages;
  routes[{"POST", "/api/sync/delete-baseline"}] = &Impl::delete_baseline;
}

// Runs one request against the state. The mutex is held from the lookup to the save, so handlers
// run one at a time and need no locks of their own; serve must have let go of it before the call.
Reply StandIn::Impl::dispatch(const RecordedRequest& request) {
  std::lock_guard lock(mutex);
  if (request.method == "PUT" && request.path.starts_with(kUploadPrefix)) {
    Reply reply = upload(request);
    save_state();
    return reply;
  }
  auto it = routes.find({request.method, request.path});
  // Asked only of known routes with a body, so an unknown path still gets its 404 and a POST
  // without a body needs no type. The prefix match lets "application/json; charset=utf-8" through.
  if (it != routes.end() && !request.body.empty() &&
      !request.header("Content-Type").value_or("").starts_with("application/json")) {
    return failure(415, "Content-Type must be application/json");
  }
  if (it == routes.end()) {
    // Tells a wrong method from a wrong path: DELETE on /api/status is a 405, because the table
    // has that path under GET, while an unknown path is a 404.
    bool known_path =
        std::ranges::any_of(routes, [&](const auto& route) { return route.first.second == request.path; });
    return known_path ? failure(405, "Method not allowed") : failure(404, "Not found");
  }
  Reply reply = (this->*(it->second))(request);
  // Reads change nothing worth keeping (a manifest cursor lives only as long as the process).
  if (request.method == "GET") return reply;
  // Done for refused requests as well, since the reply is not looked at. The marks must be set
  // before save_state, which is the step that follows them.
  note_changes(request.path);
  save_state();
  return reply;
}

// Turns a route into marks for what has to be saved. A new route that changes state is covered by
// the records mark, but one that changes documents must also be added to kDocuments or mark its
// own rows.
void StandIn::Impl::note_changes(const std::string& path) {
  if (!store) return;
  // These name the rows they change themselves (changed_file, changed_page, changed_source),
  // so that a folder of 20,000 files is not written again for each of them.
  static constexpr std::string_view kExact[] = {"/api/sync/batch", "/api/sync/delete", "/api/sync/html-page",
                                                "/api/sync/site-page", "/api/sync/write-source"};
  if (std::ranges::find(kExact, path) != std::end(kExact)) return;
  if (path == "/api/sync/reverse-map") return;  // answers from the state, changes none of it
  changes.records = true;
  static constexpr std::string_view kDocuments[] = {"/api/sync/build", "/api/sync/delete-components",
                                                    "/api/sync/delete-plimb-pages", "/api/sync/delete-site-pages"};
  if (std::ranges::find(kDocuments, path) != std::end(kDocuments)) changes.all_documents = true;
}

// ---- the server loop ----

RecordedRequest StandIn::Impl::record(const httplib::Request& req) {
  // Copies what is needed out of the library's request, because the journal keeps it after the
  // request object is gone.
  RecordedRequest request;
  request.method = req.method;
  request.path = req.path;
  // The query is kept without its question mark: "/a?path=x" gives "path=x". With no question mark
  // it stays empty.
  auto question = req.target.find('?');
  if (question != std::string::npos) request.query = req.target.substr(question + 1);
  for (const auto& [key, value] : req.headers) {
    // cpp-httplib adds the connection's addresses as headers; they were never sent.
    if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" || key == "LOCAL_PORT") {
      continue;
    }
    request.headers.emplace_back(key, value);
  }
  request.body = req.body;
  return request;
}

// Uses up one turn of the first fault that matches, in the order they were injected. The caller
// must hold the mutex.
std::optional<Fault> StandIn::Impl::take_fault(const RecordedRequest& request) {
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (it->method != request.method || !route_matches(it->path, request.path)) continue;
    // Copied before the entry may be erased, which would leave a reference dangling.
    Fault fault = it->fault;
    if (--it->remaining == 0) faults.erase(it);
    return fault;
  }
  return std::nullopt;
}

void StandIn::Impl::make_unsuccessful(Reply& reply, const std::optional<std::string>& error) {
  // The third argument turns exceptions off, so a body that is not JSON gives a value that is no
  // object and the reply goes out unchanged. The HTTP status is not altered either: a 200 then
  // carries success false.
  Json envelope = Json::parse(reply.body, nullptr, false);
  if (!envelope.is_object() || !envelope.contains("success")) return;
  envelope["success"] = false;
  envelope["error"] = optional_text(error);
  reply.body = dump(envelope);
}

// Takes a request through the journal, any delay and gate, the fault and the reply. The mutex is
// taken for short stretches only, so a held request does not stop the others.
void StandIn::Impl::serve(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest request = record(req);
  std::optional<Fault> fault;
  {
    // Journal and fault are handled under one lock, so faults go to requests in the order the
    // journal shows. Dropped requests are recorded too, as this comes before anything can end the
    // exchange.
    std::lock_guard lock(mutex);
    journal.push_back(request);
    fault = take_fault(request);
  }
  if (fault && fault->delay.count() > 0) {
    std::unique_lock lock(mutex);
    // The wait releases the mutex while it sleeps, and stop() can end it early. A fault of kind
    // Pass with a delay is simply a slow but normal reply.
    wake.wait_for(lock, fault->delay, [this] { return stopping; });
  }
  if (fault && fault->gate) {
    std::unique_lock lock(mutex);
    // Creates the gate when nobody has named it yet. The reference is used throughout the wait, so
    // a gate must not be erased while a request stands at it.
    Gate& gate = gates[*fault->gate];
    ++gate.arrivals;
    // Wakes wait_at_gate, which waits on the same condition for the arrivals to reach its count.
    wake.notify_all();
    // The condition is tested before sleeping, so a gate opened beforehand holds nobody up. After
    // the limit the request goes on even though the gate is still shut.
    wake.wait_for(lock, Fault::kGateLimit, [this, &gate] { return stopping || gate.open; });
  }
  Fault::Kind kind = fault ? fault->kind : Fault::Kind::Pass;
  Reply reply;
  switch (kind) {
    // Status, Drop, EndlessPages and LongList never reach dispatch, so the state stays as it was.
    // Malformed, Truncated and Unsuccessful do the work first and spoil only the reply: the client
    // sees a failure although the change was made.
    case Fault::Kind::Status: reply = {fault->status, fault->body, fault->content_type}; break;
    case Fault::Kind::Drop:
      drop(req);
      // No status was sent, so the request is reported with 0.
      report(request, 0);
      return;
    case Fault::Kind::EndlessPages:
    case Fault::Kind::LongList: reply = generated_reply(*fault); break;
    case Fault::Kind::Pass:
    case Fault::Kind::Malformed:
    case Fault::Kind::Truncated:
    case Fault::Kind::Unsuccessful: reply = dispatch(request); break;
  }
  // Cuts the text itself, so the length sent matches the half body and the exchange ends normally;
  // only the JSON is broken. Truncated instead breaks the transfer.
  if (kind == Fault::Kind::Malformed) reply.body.resize(reply.body.size() / 2);
  if (kind == Fault::Kind::Unsuccessful) make_unsuccessful(reply, fault->error);
  res.status = reply.status;
  if (kind == Fault::Kind::Truncated) {
    // The library asks for the content after this method has returned, so the text must outlive
    // the local reply. The shared pointer in the callback keeps it alive.
    auto body = std::make_shared<std::string>(std::move(reply.body));
    // The full size is announced but only half is sent. For a body of 100 bytes the first call
    // sends 50, and the next call, at offset 50, returns false.
    res.set_content_provider(body->size(), reply.content_type,
                             [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               std::size_t half = body->size() / 2;
                               if (offset >= half) return false;  // aborts the connection mid-body
                               sink.write(body->data() + offset, half - offset);
                               return true;
                             });
  } else {
    res.set_content(reply.body, reply.content_type);
  }
  report(request, reply.status);
}

void StandIn::Impl::drop(const httplib::Request& req) {
  int fd = find_server_socket(req.local_port, req.remote_port);
  // Shut down and not closed: the descriptor belongs to the library, which closes it itself.
  // Closing it here could let the number be reused and a stranger's descriptor be closed later.
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void StandIn::Impl::report(const RecordedRequest& request, int status) const {
  // Called without the mutex and from the server's worker threads, so on_request may run for
  // several requests at once.
  if (!options.on_request) return;
  // The secret part of an upload address is a credential; keep it out of any log.
  std::string path = request.path;
  if (path.starts_with(kUploadPrefix)) path = std::string(kUploadPrefix) + "…";
  options.on_request(request.method, path, status);
}

// ---- StandIn ---------------------------------------------------------------------------------

std::expected<std::unique_ptr<StandIn>, std::string> StandIn::start(Options options) {
  // A client that gives up mid-reply must not kill the process with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  // The service lives behind a pointer, so its address stays the same when ownership passes to the
  // StandIn. The handlers and the thread keep that raw address.
  auto impl = std::make_unique<Impl>(std::move(options));
  if (impl->options.data_dir) {
    // Saved state is read before the port is bound, so no request can meet a half-loaded service,
    // and a failure is returned while there is nothing to shut down.
    if (auto failed = impl->load_state()) return std::unexpected(*failed);
  }
  Impl* raw = impl.get();
  // A request held by a delay or a gate occupies one of these workers until it is let go, so a
  // test that holds many at once takes them from the others.
  impl->server.new_task_queue = [] { return new httplib::ThreadPool(16); };
  // A reply goes out as a header write and a body write; with Nagle's delay the second waits
  // for the client's delayed ACK (40 ms), which makes thousands of small replies take minutes.
  impl->server.set_tcp_nodelay(true);
  // cpp-httplib gives up on a peer that does not read or send for 5 s; on a loaded machine a
  // client can pause that long inside one long reply. The limit stays only as a safety net.
  impl->server.set_read_timeout(kPeerPauseLimit);
  impl->server.set_write_timeout(kPeerPauseLimit);
  // Every method and path ends in this one handler, because the routing and the faults are done in
  // serve. An exception becomes a 500 with its message and does not leave the handler.
  auto handler = [raw](const httplib::Request& req, httplib::Response& res) {
    try {
      raw->serve(req, res);
    } catch (const std::exception& e) {
      res.status = 500;
      res.set_content(std::string("stand-in failure: ") + e.what(), "text/plain");
    }
  };
  impl->server.Get(".*", handler);
  impl->server.Post(".*", handler);
  impl->server.Put(".*", handler);
  impl->server.Delete(".*", handler);
  impl->server.Patch(".*", handler);
  if (impl->options.port == 0) {
    // Port 0 lets the system choose a free one. The number is stored before start returns, so
    // base_url() is right from the beginning.
    impl->port = impl->server.bind_to_any_port("127.0.0.1");
    if (impl->port <= 0) return std::unexpected("cannot listen on 127.0.0.1");
  } else {
    if (!impl->server.bind_to_port("127.0.0.1", impl->options.port)) {
      return std::unexpected("cannot listen on 127.0.0.1:" + std::to_string(impl->options.port));
    }
    impl->port = impl->options.port;
  }
  // Binding comes before the thread, so its errors reach the caller directly. The failures above
  // return while no thread exists, and the service can be destroyed without a join.
  impl->thread = std::thread([raw] { raw->server.listen_after_bind(); });
  // stop() is a no-op until the accept loop runs, so a quick start-stop would hang the join.
  while (!impl->server.is_running()) std::this_thread::yield();
  return std::unique_ptr<StandIn>(new StandIn(std::move(impl)));
}

StandIn::StandIn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

StandIn::StandIn(Options options) {
  auto started = start(std::move(options));
  if (!started) die(started.error());
  // Takes the running service out of the temporary StandIn. Its impl_ is then null, so its
  // destructor skips stop() and the server goes on under this object.
  impl_ = std::move((*started)->impl_);
}

StandIn::~StandIn() {
  if (impl_) stop();
}

std::uint16_t StandIn::port() const { return static_cast<std::uint16_t>(impl_->port); }
std::string StandIn::base_url() const { return impl_->base_url(); }

// Returns as soon as stopping is set, which is the first thing stop() does. The server may still
// be finishing then and the last save may be yet to come.
void StandIn::wait() {
  std::unique_lock lock(impl_->mutex);
  impl_->wake.wait(lock, [this] { return impl_->stopping; });
}

// Ends the waits, then the server, then saves. It can run twice, as when the program calls it and
// the destructor follows: the second time there is no thread to join and the state is just saved
// again.
void StandIn::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    // Set under the mutex, so that a waiter cannot test the condition, miss the change and then
    // sleep through the notification.
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  impl_->server.stop();
  // The mutex is not held here, since requests still being served need it to finish. Only after
  // the join is the state quiet enough for the last save.
  if (impl_->thread.joinable()) impl_->thread.join();
  // What tests and the program set through the members since the last request.
  std::lock_guard lock(impl_->mutex);
  impl_->changes.records = true;
  impl_->save_state();
}

// ---- faults and journal ----

void StandIn::inject_fault(std::string method, std::string path, Fault fault, std::size_t count) {
  // take_fault counts down before it tests for zero, so an entry queued with 0 would miss that
  // test and keep on firing.
  if (count == 0) return;
  std::lock_guard lock(impl_->mutex);
  impl_->faults.push_back({std::move(method), std::move(path), std::move(fault), count});
}

void StandIn::clear_faults() {
  std::lock_guard lock(impl_->mutex);
  impl_->faults.clear();
}

std::size_t StandIn::pending_faults() const {
  std::lock_guard lock(impl_->mutex);
  std::size_t total = 0;
  // Adds up the turns left, not the entries: one fault injected for 3 requests counts as 3, and as
  // 2 after the first match.
  for (const auto& entry : impl_->faults) total += entry.remaining;
  return total;
}

void StandIn::open_gate(const std::string& gate) {
  {
    std::lock_guard lock(impl_->mutex);
    // Creates the gate if need be, so it can be opened before the first request gets there.
    impl_->gates[gate].open = true;
  }
  impl_->wake.notify_all();
}

std::size_t StandIn::gate_arrivals(const std::string& gate) const {
  std::lock_guard lock(impl_->mutex);
  // Looked up with find, so that asking about a gate does not create it.
  auto found = impl_->gates.find(gate);
  return found == impl_->gates.end() ? 0 : found->second.arrivals;
}

bool StandIn::wait_at_gate(const std::string& gate, std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  // True once enough requests have arrived, false when the limit passes first. A gate nobody has
  // reached or opened does not exist yet, so even a count of 0 waits for it. stop() does not end
  // this wait early.
  return impl_->wake.wait_for(lock, limit, [&] {
    auto found = impl_->gates.find(gate);
    return found != impl_->gates.end() && found->second.arrivals >= count;
  });
}

std::vector<RecordedRequest> StandIn::requests() const {
  std::lock_guard lock(impl_->mutex);
  // Returns a copy, so a test can go through it while further requests are being recorded.
  return impl_->journal;
}

std::vector<RecordedRequest> StandIn::requests(std::string_view method, std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<RecordedRequest> matching;
  for (const auto& request : impl_->journal) {
    // The path is matched by route_matches, as for faults, so the same pattern can be used to
    // inject a fault and then to find the requests it met.
    if (request.method == method && route_matches(path, request.path)) {
      matching.push_back(request);
    }
  }
  return matching;
}

void StandIn::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  // Only the journal is emptied; faults still pending and the arrivals counted at gates stay.
  impl_->journal.clear();
}

}  // namespace kelvo::standin

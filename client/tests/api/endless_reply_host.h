// A bare local server whose replies never end (/flood, 64 KiB chunks as fast as they go) or
// never finish (/trickle, one byte every 20 ms), for GET and PUT: the hostile peer that the
// reply caps and time limits are measured against.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

namespace kelvo_client::api::client {

class EndlessReplyHost : public ::testing::Test {
 protected:
  EndlessReplyHost() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    for (const char* path : {"/flood", "/trickle"}) {
      const bool flood = std::string(path) == "/flood";
      auto reply = [flood](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/plain", [flood](std::size_t, httplib::DataSink& sink) {
          static const std::string chunk(64 * 1024, 'x');
          if (flood) return sink.write(chunk.data(), chunk.size());
          std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the hostile peer's pace
          return sink.write("x", 1);
        });
      };
      server_.Get(path, reply);
      server_.Put(path, reply);
    }
    thread_ = std::jthread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~EndlessReplyHost() override { server_.stop(); }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  httplib::Server server_;
  int port_ = 0;
  std::jthread thread_;
};

}  // namespace kelvo_client::api::client

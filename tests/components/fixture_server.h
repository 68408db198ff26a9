// A small HTTP server on 127.0.0.1 for the tests of the outgoing client and
// everything that fetches through it: feeds, manifests, download pages.
#pragma once
#include <httplib.h>

#include <atomic>
#include <string>
#include <thread>

struct FixtureServer {
  httplib::Server srv;
  int port = 0;
  std::thread th;
  std::atomic<int> hits{0};

  FixtureServer() {
    srv.set_keep_alive_max_count(1);  // no idle connections left to wait for at the end
    srv.set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
      hits++;
      return httplib::Server::HandlerResponse::Unhandled;
    });
  }
  // Starts serving; call after the handlers are set.
  void start() {
    port = srv.bind_to_any_port("127.0.0.1");
    th = std::thread([this] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::string url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  // Serves a fixed text at a path.
  void text(const std::string& path, const std::string& body, const char* type = "text/plain") {
    srv.Get(path, [body, type](const httplib::Request&, httplib::Response& r) { r.set_content(body, type); });
  }
  ~FixtureServer() {
    srv.stop();
    if (th.joinable()) th.join();
  }
};

/*
 * Launches a child web server and talks to it over HTTP. The constructor blocks until the child
 * has printed its port on a pipe, so a constructed object already has the port that its URLs are
 * built from. Control calls go through one libcurl helper, which picks POST or GET by whether it
 * gets a body and throws on failure. Request logs come back as one JSON object per line and are
 * parsed into structs. The object owns the child process and the write end of its stdin, and
 * releases both on destruction.
 */
#pragma once

// Starts tests/support/http_server.py on 127.0.0.1 for one test (or benchmark), reads its port,
// drives its control endpoints and stops it. The interpreter is CORVANE_TEST_PYTHON, else python3.
// The test-support library provides CORVANE_TEST_SUPPORT_DIR (folder of http_server.py) and libcurl.

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace corvane_test {

struct LoggedRequest {
  std::string method;
  std::string path;  // with query
  std::optional<std::string> range;
  // Comparable only with other entries of the same server, not with wall-clock time.
  double t = 0;  // server's time.monotonic() at arrival, seconds
  // Always text: a JSON number 200 becomes "200", a JSON string loses its quotes, and null becomes
  // empty.
  std::string status;
  int in_flight = 0;  // requests for the path being answered when this one arrived, itself included
};

// A variable that is set but empty counts as unset.
inline std::string test_python() {
  const char* python = std::getenv("CORVANE_TEST_PYTHON");
  return python != nullptr && *python != '\0' ? python : "python3";
}

// libcurl aborts the transfer if the returned count differs from what it passed in.
inline std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// One control request with libcurl itself (not the client under test).
inline std::string control_request(const std::string& url, const std::string* post_body) {
  CURL* h = curl_easy_init();
  if (h == nullptr) throw std::runtime_error("curl_easy_init failed");
  std::string body;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
  // Keeps proxy variables in the environment from diverting loopback requests.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &append_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  // A null pointer means GET; a pointer to an empty string still sends a POST. libcurl does not
  // copy the body, so it must outlive the perform call.
  if (post_body != nullptr) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, post_body->c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(post_body->size()));
  }
  const CURLcode code = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  // Any status but 200 throws too, and then the curl text reports no error, so the response body
  // is added to the message.
  if (code != CURLE_OK || status != 200) {
    throw std::runtime_error("control request " + url + " failed: " + curl_easy_strerror(code) + " " + body);
  }
  return body;
}

class LoopbackServer {
 public:
  explicit LoopbackServer(const std::filesystem::path& root, double lifetime_seconds = 600) {
    const std::string script = std::string(CORVANE_TEST_SUPPORT_DIR) + "/http_server.py";
    const std::string python = test_python();
    const std::string root_text = root.string();
    const std::string lifetime = std::to_string(lifetime_seconds);
    int in_pipe[2];
    int out_pipe[2];
    // Close-on-exec keeps the child from inheriting the parent's pipe ends; the dup2 copies on
    // descriptors 0 and 1 lose that flag and stay open.
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe2 failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    // "-u" turns off Python's output buffering, which could otherwise hold back the port line on a
    // pipe.
    std::vector<std::string> args = {python,    "-u",         script,   "--root",
                                     root_text, "--lifetime", lifetime, "--watch-stdin"};
    // These pointers refer into args, which must stay unchanged until the spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, python.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    // Held open for the object's life; if the test process dies, the kernel closes it and the
    // child's stdin reaches end of file.
    stdin_fd_ = in_pipe[1];
    if (rc != 0) {
      ::close(out_pipe[0]);
      ::close(stdin_fd_);
      throw std::runtime_error("cannot start " + python + " " + script);
    }
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The line may arrive in pieces. The wait is recomputed each pass, so 20 seconds bounds the
    // whole loop.
    while (line.find('\n') == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
              .count();
      pollfd pfd{out_pipe[0], POLLIN, 0};
      if (left <= 0 || ::poll(&pfd, 1, static_cast<int>(left)) <= 0) break;
      char buf[64];
      const ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out_pipe[0]);
    try {
      port_ = static_cast<std::uint16_t>(std::stoi(line));
    } catch (const std::exception&) {
      // A destructor does not run when its constructor throws, so the child is stopped here.
      stop();
      throw std::runtime_error("the loopback server did not report its port");
    }
  }

  ~LoopbackServer() { stop(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(std::string_view path) const { return base() + std::string(path); }

  // Behaviours per path, as the server's docstring describes.
  void set_script(const nlohmann::json& script) const {
    const std::string body = script.dump();
    control_request(url("/__script"), &body);
  }

  void reset() const {
    const std::string body;
    control_request(url("/__reset"), &body);
  }

  std::vector<LoggedRequest> requests() const {
    const std::string text = control_request(url("/__log"), nullptr);
    std::vector<LoggedRequest> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
      const std::size_t nl = text.find('\n', pos);
      const std::string line = text.substr(pos, nl - pos);
      // Without a final newline, the last line runs to the end and the loop finishes.
      pos = nl == std::string::npos ? text.size() : nl + 1;
      if (line.empty()) continue;
      const auto j = nlohmann::json::parse(line);
      LoggedRequest r;
      r.method = j.at("method").get<std::string>();
      r.path = j.at("path").get<std::string>();
      if (!j.at("range").is_null()) r.range = j.at("range").get<std::string>();
      r.t = j.at("t").get<double>();
      r.in_flight = j.value("in_flight", 0);
      r.status = j.at("status").is_null() ? "" : j.at("status").dump();
      if (j.at("status").is_string()) r.status = j.at("status").get<std::string>();
      out.push_back(std::move(r));
    }
    return out;
  }

 private:
  void stop() {
    if (stdin_fd_ >= 0) {
      ::close(stdin_fd_);
      stdin_fd_ = -1;
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      // Cleared after reaping, so a second call does nothing and cannot signal a reused process
      // id.
      pid_ = -1;
    }
  }

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace corvane_test

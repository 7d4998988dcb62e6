#pragma once
// The WebSocket topic-server stand-in (python3-websockets, tests/data/ws/topic_server.py) as a
// child process: its standard input takes the test's commands, and its output lines ("PORT n",
// "RECV frame", "SUB …", "OK command") are collected as they come.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"

extern char** environ;

namespace wstest {

class TopicServerProcess {
 public:
  // args: extra arguments of the script, such as "--skyplot REQ RESP".
  explicit TopicServerProcess(const std::vector<std::string>& args = {}) {
    const std::string python = "/usr/bin/python3";
    const std::string script = std::string(NRU_TEST_DATA_DIR) + "/ws/topic_server.py";
    if (::access(python.c_str(), X_OK) != 0) {
      ADD_FAILURE() << "/usr/bin/python3 with the websockets module is needed (scripts/setup.sh)";
      return;
    }
    int out[2], in[2];
    if (::pipe(out) != 0 || ::pipe(in) != 0) {
      ADD_FAILURE() << "no pipes";
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    std::vector<std::string> all = {python, script};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, python.c_str(), &fa, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
      ADD_FAILURE() << "could not start " << python;
    }
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(in[0]);
    fd_ = out[0];
    cmd_fd_ = in[1];
    reader_ = std::jthread([this] {
      std::string pending;
      char buf[4096];
      while (true) {
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) return;
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
          std::lock_guard lk(mu_);
          lines_.push_back(pending.substr(0, nl));
          pending.erase(0, nl + 1);
        }
      }
    });
    EXPECT_TRUE(test_support::Eventually([&] { return !With("PORT ").empty(); }))
        << "the stand-in did not start (is python3-websockets installed?)";
  }
  TopicServerProcess(const TopicServerProcess&) = delete;
  TopicServerProcess& operator=(const TopicServerProcess&) = delete;
  ~TopicServerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (cmd_fd_ >= 0) ::close(cmd_fd_);
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  std::string Url() {
    const auto p = With("PORT ");
    return p.empty() ? std::string() : "ws://127.0.0.1:" + p.front().substr(5) + "/ws";
  }
  // Output lines starting with the prefix, in order.
  std::vector<std::string> With(const std::string& prefix) {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.starts_with(prefix)) out.push_back(l);
    }
    return out;
  }
  // Waits until every connection the stand-in took has closed and all it sent is printed.
  bool WaitAllClosed() {
    return test_support::Eventually([&] { return With("CLOSED").size() == With("OPEN").size(); });
  }
  // Frames received, in order.
  std::vector<std::string> Frames() {
    std::vector<std::string> out;
    for (const auto& l : With("RECV ")) out.push_back(l.substr(5));
    return out;
  }
  std::vector<std::string> FramesWith(const std::string& part) {
    std::vector<std::string> out;
    for (auto& f : Frames()) {
      if (f.find(part) != std::string::npos) out.push_back(f);
    }
    return out;
  }
  // Sends a command and waits for the stand-in to have carried it out.
  bool Command(const std::string& cmd) {
    const auto done = [&] {
      std::size_t n = 0;
      for (const auto& l : With("OK " + cmd)) n += l == "OK " + cmd;
      return n;
    };
    const std::size_t before = done();
    const std::string line = cmd + "\n";
    if (::write(cmd_fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      return false;
    }
    return test_support::Eventually([&] { return done() > before; });
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  int cmd_fd_ = -1;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::jthread reader_;
};

}  // namespace wstest

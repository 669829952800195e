/*
 * Starts the fake sound device script as a python3 child, joined to this process by one pipe to
 * its stdin and one from its stdout. The constructor reads NAME=VALUE lines until the child prints
 * READY, then exports them into this process's environment so later audio library calls reach the
 * device. command writes one line and blocks until the child answers OK. The destructor closes
 * both pipes, polls for the child's exit for about 10 seconds, then sends SIGTERM. use_alsa_config
 * writes each configuration to a fresh file named by pid and counter, deletes those files at
 * process exit, and points ALSA_CONFIG_PATH at the newest one.
 */
#include "fake_sound_server.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

// Passed to posix_spawnp so the child inherits this process's environment as it is at spawn time.
extern char** environ;

namespace vantro::testing {

FakeSoundServer::FakeSoundServer(const std::vector<std::string>& options) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child, in[0] becomes stdin and out[1] becomes stdout. Closing the parent's ends there
  // lets the child see end of input once the parent closes in[1].
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string script = VANTRO_FAKE_SOUND_SCRIPT;
  std::vector<std::string> args{"python3", script, "serve"};
  args.insert(args.end(), options.begin(), options.end());
  std::vector<char*> argv;
  // argv holds pointers into the strings of args, so args must stay alive and unchanged until
  // posix_spawnp returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int err = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes the child's pipe ends. If out[1] stayed open here, read_line would never see
  // EOF after the child died and would block forever.
  close(in[0]);
  close(out[1]);
  if (err != 0) throw std::runtime_error("cannot start the fake sound device");
  to_child_ = fdopen(in[1], "w");
  from_child_ = fdopen(out[0], "r");
  // Every line before READY must contain '='. Any other line is taken as the child's error text
  // and thrown. A repeated key keeps its last value.
  for (;;) {
    std::string line = read_line();
    if (line == "READY") break;
    auto eq = line.find('=');
    if (eq == std::string::npos) throw std::runtime_error("fake sound device: " + line);
    // The line is split at the first '=', so "A=b=c" gives key "A" and value "b=c".
    env_[line.substr(0, eq)] = line.substr(eq + 1);
  }
  // Variables are exported only after READY, and each one overwrites any existing value of the
  // same name.
  for (const auto& [k, v] : env_) setenv(k.c_str(), v.c_str(), 1);
}

FakeSoundServer::~FakeSoundServer() {
  // Closing its input makes the device stop everything it started.
  if (to_child_) std::fclose(to_child_);
  if (from_child_) std::fclose(from_child_);
  if (pid_ > 0) {
    int status = 0;
    // 200 polls of 50 ms give the child about 10 s to exit on its own after its input closes.
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid_, SIGTERM);
    waitpid(pid_, &status, 0);
  }
}

std::string FakeSoundServer::read_line() {
  std::string line;
  // Reads one byte at a time up to a newline or EOF. The newline is not kept.
  for (int c; (c = std::fgetc(from_child_)) != EOF && c != '\n';) line.push_back(static_cast<char>(c));
  // A last line with no newline is still returned, and an empty line in mid-stream returns "".
  // Only an empty read at EOF throws.
  if (line.empty() && std::feof(from_child_)) throw std::runtime_error("fake sound device ended");
  return line;
}

void FakeSoundServer::command(const std::string& line) {
  std::fputs((line + "\n").c_str(), to_child_);
  // The flush is needed because without it the command could sit in the stdio buffer while
  // read_line blocks waiting for a reply that never comes.
  std::fflush(to_child_);
  std::string reply = read_line();
  if (reply != "OK") throw std::runtime_error("fake sound device: " + reply);
}

namespace {
// Removes the configuration files this process wrote when it exits.
struct ConfigFiles {
  std::vector<std::string> paths;
  ~ConfigFiles() {
    for (const auto& p : paths) unlink(p.c_str());
  }
};
// Lives at namespace scope, so its destructor runs at normal process exit and removes every file
// use_alsa_config wrote.
ConfigFiles config_files;
}  // namespace

std::string use_alsa_config(const std::string& text) {
  // The counter keeps paths unique within this process, and the pid in the name keeps them apart
  // between processes. This matters because a file is never rewritten.
  static std::atomic<int> counter{0};
  std::string path = "/tmp/vantro-alsa-test-" + std::to_string(getpid()) + "-" +
                     std::to_string(counter++) + ".conf";
  // The temporary ofstream closes at the end of this statement, so the file is complete before
  // ALSA_CONFIG_PATH points at it.
  std::ofstream(path) << text;
  config_files.paths.push_back(path);
  setenv("ALSA_CONFIG_PATH", path.c_str(), 1);
  return path;
}

}  // namespace vantro::testing

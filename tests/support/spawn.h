// Spawn: starts a peer program for a test and, when asked, reads the first
// line it prints (where programs announce their port). The caller stops the
// process by its pid.
//
//   pid_t pid = -1;
//   std::string line;
//   base::Error err = test::Spawn({"/usr/bin/prog", "--port", "0"}, pid, &line);
#pragma once

#include <spawn.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/error.h"

extern char** environ;

namespace test {

// `firstLine` null: the program keeps the test's standard output.
inline base::Error Spawn(std::vector<std::string> args, pid_t& pid, std::string* firstLine) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2] = {-1, -1};
  if (firstLine != nullptr && pipe(fds) != 0) return base::Errorf("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (firstLine != nullptr) {
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
  }
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (firstLine != nullptr) close(fds[1]);
  if (rc != 0) {
    if (firstLine != nullptr) close(fds[0]);
    pid = -1;
    return base::Errorf("cannot start {}: {}", args[0], std::strerror(rc));
  }
  if (firstLine != nullptr) {
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') firstLine->push_back(c);
    close(fds[0]);
  }
  return {};
}

}  // namespace test

// The built inventory-agent binary, run as a child process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "main/args.h"
#include "main/build_info.h"

namespace agent_main {
namespace {

namespace fs = std::filesystem;

// The -1 also stands when the pipes could not be created and nothing was run.
struct Outcome {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Runs the agent in `dir` with `args` and the extra environment `env`
// ("NAME=value"), collecting both output streams.
Outcome runAgent(const fs::path& dir, const std::vector<std::string>& args,
                 const std::vector<std::string>& env = {}) {
  int outPipe[2], errPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    // 127 marks a failure before the agent itself ran; the tests expect only 0, 1 or 2. _exit
    // skips the exit handlers and buffered output that the child inherited from the test process.
    if (chdir(dir.c_str()) != 0) _exit(127);
    // putenv stores the pointer, not a copy. That is enough here, as the strings live until execv
    // takes the environment over.
    for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    close(outPipe[0]);
    close(errPipe[0]);
    std::vector<char*> argv{const_cast<char*>(IA_AGENT_BINARY)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // execv finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    execv(IA_AGENT_BINARY, argv.data());
    _exit(127);
  }
  // The parent has to close its copies of the write ends; a pipe reports end of file only when no
  // writer is left, and the loop below waits for exactly that.
  close(outPipe[1]);
  close(errPipe[1]);
  Outcome r;
  // Both pipes are watched together, so the agent cannot get stuck on a full stderr pipe while the
  // parent is waiting on stdout.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open = 2;
  // Ends when both streams are closed, or after 30 seconds in which neither has anything to
  // report.
  while (open > 0 && poll(fds, 2, 30000) > 0) {
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        // poll ignores entries with a negative descriptor, so a finished stream no longer wakes
        // the loop.
        fds[i].fd = -1;
        open--;
      }
    }
  }
  int ws = 0;
  waitpid(pid, &ws, 0);
  // An agent killed by a signal has no exit status and is reported as -1.
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  return r;
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep the directories of parallel runs apart.
    dir_ = fs::temp_directory_path() / ("ia-main-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(const std::string& name, const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // an agent is started on it.
    std::ofstream(dir_ / name) << text;
    return dir_ / name;
  }
  fs::path dir_;
};

// Keeps only the lines that begin with "Build ", each with its line break put back, so other
// output does not disturb the comparison.
std::string buildLines(const std::string& out) {
  std::istringstream in(out);
  std::string line, kept;
  while (std::getline(in, line)) {
    if (line.rfind("Build ", 0) == 0) kept += line + "\n";
  }
  return kept;
}

// The configuration path does not exist, so status 0 and an empty stderr show that it was never
// opened.
TEST_F(ProcessTest, VersionPrintsTheBuildLinesWithoutReadingFiles) {
  Outcome r = runAgent(dir_, {"--version", "-config-file", "/nonexistent/agent.json"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::ostringstream want;
  PrintVersion(want);
  EXPECT_EQ(buildLines(r.out), want.str());
  EXPECT_NE(want.str().find("Build commit: "), std::string::npos);  // the build of a git checkout
  EXPECT_EQ(r.out.find("Running inventory agent"), std::string::npos);
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(dir_ / "ov-inventory-agent.log"));
}

TEST_F(ProcessTest, ProfilingServerFollowsTheCommandLineAndRefusesBadPorts) {
  // --version starts nothing, whatever the environment asks for.
  Outcome version = runAgent(dir_, {"--version"}, {"PPROF_HTTP_PORT=1"});
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_EQ(version.out.find("pprof"), std::string::npos) << version.out;
  EXPECT_EQ(version.err, "");
  // A value that is no TCP port is refused aloud; start-up then goes on.
  Outcome bad = runAgent(dir_, {"-rpc-port", "0", "-logger", "STDOUT"}, {"PPROF_HTTP_PORT=70000"});
  // The bad port is not what ends the run: no identity file was given, so the empty token does,
  // and stderr holds both lines in that order.
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err,
            "PPROF_HTTP_PORT 70000 is not a TCP port (1 to 65535): no pprof server started\n"
            "Failed to init inventory agent. err: AgentToken is empty\n");
  EXPECT_EQ(bad.out.find("Starting pprof server"), std::string::npos);
}

TEST_F(ProcessTest, CommandLineErrorsAndHelp) {
  // runAgent passes the binary's path as argv[0], so the usage text carries that path as the
  // program name.
  const std::string usage = Usage(IA_AGENT_BINARY);
  Outcome bad = runAgent(dir_, {"-rpc-port", "0", "--no-such-flag"});
  EXPECT_EQ(bad.status, 2);
  // The flag was typed with two dashes, but the message names it with one.
  EXPECT_EQ(bad.err, "flag provided but not defined: -no-such-flag\n" + usage);
  Outcome badValue = runAgent(dir_, {"-rpc-port=seven"});
  EXPECT_EQ(badValue.status, 2);
  EXPECT_EQ(badValue.err, "invalid value \"seven\" for flag -rpc-port: parse error\n" + usage);
  for (const char* help : {"-h", "--help"}) {
    Outcome r = runAgent(dir_, {help});
    EXPECT_EQ(r.status, 0) << help;
    EXPECT_EQ(r.err, usage) << help;
  }
}

TEST_F(ProcessTest, StartUpFailuresEndWithStatusOne) {
  // The id is a string and so refused. The token is there so that the check at the end of the loop
  // has something to look for.
  write("id-string.json", R"({"agent_id": "42", "agent_token": "t0ps3cret"})");
  write("id-ok.json", R"({"agent_id": 42, "agent_token": "t0ps3cret"})");
  write("agent.json", R"({"agentConfig": null})");
  const fs::path missing = dir_ / "missing";
  struct Case {
    std::vector<std::string> args;
    std::string wantErr;
  };
  // The second case names a directory: a path that exists but cannot be read as a file gets the
  // same message as a missing one.
  const Case cases[] = {
      {{"-config-file", missing}, "Error reading config file " + missing.string() + "\n"},
      {{"-config-file", dir_.string()}, "Error reading config file " + dir_.string() + "\n"},
      {{"-ov-identity-file", missing}, "Error reading OV identity file " + missing.string() + "\n"},
      {{"-ov-identity-file", (dir_ / "id-string.json").string()},
       "Error parsing OV identity file " + (dir_ / "id-string.json").string() + "\n"},
      {{"-ov-config-file", missing}, "Error reading OV config file " + missing.string() + "\n"},
      // The files are read in this order: the configuration file first.
      {{"-ov-identity-file", missing, "-config-file", missing},
       "Error reading config file " + missing.string() + "\n"},
      // Readable files: start-up reaches the plugin, which refuses a document without agentConfig.
      {{"-config-file", (dir_ / "agent.json").string(), "-ov-identity-file", (dir_ / "id-ok.json").string()},
       "Failed to init inventory agent. err: initial agent config is missing\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    // Port 0 takes the place of the default 4620, so another process holding that port cannot
    // change the outcome.
    args.insert(args.end(), {"-rpc-port", "0", "-logger", "STDOUT"});
    Outcome r = runAgent(dir_, args);
    EXPECT_EQ(r.status, 1) << c.wantErr;
    EXPECT_EQ(r.err, c.wantErr);
    // The token must not show up on stdout; stderr is already covered by the exact comparison.
    EXPECT_EQ(r.out.find("t0ps3cret"), std::string::npos);
  }
}

// Tries a bind on the loopback address and releases it at once, so the answer holds only for that
// moment. If no socket can be created, the bind fails too and the port counts as taken.
bool portFree(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

TEST_F(ProcessTest, NoFlagsLogsToTheWorkingDirectoryAndNeedsAnAgentToken) {
  // This run has no flags and so cannot move to another port; a busy port skips the test instead
  // of failing it.
  if (!portFree(kDefaultRpcPort)) GTEST_SKIP() << "port 4620 is in use; the default start-up needs it";
  Outcome r = runAgent(dir_, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Failed to init inventory agent. err: AgentToken is empty\n");
  // runAgent changes into dir_ first, so the agent's working directory is the test's own
  // directory.
  EXPECT_TRUE(fs::exists(dir_ / "ov-inventory-agent.log"));
}

TEST_F(ProcessTest, OvConfigLogPathChoosesTheLogDirectory) {
  // The "logs" directory does not exist yet, so the agent has to create it. The last line, with
  // spaces around its "=", must not replace the path given before it.
  write("ov.conf", "other=1\nlog-path=" + (dir_ / "logs").string() + "\nlog-path = ignored\n");
  Outcome r = runAgent(dir_, {"-rpc-port", "0", "-ov-config-file", (dir_ / "ov.conf").string()});
  // Without an identity file start-up still fails, but only after the log file has been opened.
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(fs::exists(dir_ / "logs" / "ov-inventory-agent.log")) << r.err;
  EXPECT_FALSE(fs::exists(dir_ / "ov-inventory-agent.log"));
}

}  // namespace
}  // namespace agent_main

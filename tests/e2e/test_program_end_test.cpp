// A test program that dies takes the programs it started with it: a server a killed test program
// leaves running would hold its address and data directory until someone notices.

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/server_process.h"
#include "tests/support/child_process.h"
#include "tests/support/rendezvous.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int kLimitMs = 60000;  // a bound a test that reaches has failed, not a measure

// Run only as the child test program of the test below (JZ_SERVER_HOLDER set): starts a server,
// tells its pid and the directories this program made, then waits for its standard input to end,
// which the test never closes: it kills this program instead.
TEST(TestProgramEnd, DISABLED_HoldsAServer) {
  if (std::getenv("JZ_SERVER_HOLDER") == nullptr) GTEST_SKIP() << "only as the child of a test";
  e2e::ServerProcess server(e2e::TestAddress(1), "[server]\nallow_empty_user = yes\n");
  std::string why;
  ASSERT_TRUE(server.WaitReady(&why)) << why;
  std::printf("holder: %d %s %s\n", static_cast<int>(server.Pid()), server.DataDir().c_str(),
              jztest::PrivateRendezvousDirectory().c_str());
  std::fflush(stdout);
  char byte;
  while (read(0, &byte, 1) > 0) {
  }
}

// The parent's pid of a process, from /proc; -1 when it has gone.
pid_t ParentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return -1;
  std::istringstream fields(stat.substr(name_end + 2));
  std::string state;
  long parent = -1;
  fields >> state >> parent;
  return static_cast<pid_t>(parent);
}

// Reads the child's standard output up to its "holder: " line; empty when it does not come.
std::string HolderLine(jztest::ChildProcess& holder) {
  std::string text;
  for (;;) {
    const std::size_t at = text.find("holder: ");
    if (at != std::string::npos) {
      const std::size_t end = text.find('\n', at);
      if (end != std::string::npos) return text.substr(at + 8, end - at - 8);
    }
    pollfd entry{holder.OutFd(), POLLIN, 0};
    if (poll(&entry, 1, kLimitMs) != 1) return "";
    char buffer[512];
    const ssize_t n = read(holder.OutFd(), buffer, sizeof buffer);
    if (n <= 0) return "";
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// A test program started on one test of its own, which starts a server and is then killed as a
// time-out kills it: the server, which the dead program can no longer stop, ends too.
TEST(TestProgramEnd, AServerEndsWhenTheTestProgramThatStartedItIsKilled) {
  jztest::TempDir dir;
  jztest::ChildOptions options;
  options.argv = {std::filesystem::read_symlink("/proc/self/exe").string(),
               "--gtest_filter=TestProgramEnd.DISABLED_HoldsAServer", "--gtest_also_run_disabled_tests"};
  options.env = {"JZ_SERVER_HOLDER=1"};
  options.input_pipe = true;
  options.err_path = dir.File("holder.err");
  jztest::ChildProcess holder;
  std::string why;
  ASSERT_TRUE(holder.Start(options, &why)) << why;

  std::istringstream line(HolderLine(holder));
  int server_pid = -1;
  std::string data_dir;
  std::string su_dir;
  line >> server_pid >> data_dir >> su_dir;
  ASSERT_GT(server_pid, 0) << "the child test program said nothing of its server";
  // The server is the child's child, so this program cannot reap it: only its end is seen, through
  // a descriptor of the process taken while it still runs.
  ASSERT_EQ(ParentOf(server_pid), holder.Pid());
  const int server = static_cast<int>(syscall(SYS_pidfd_open, server_pid, 0));
  ASSERT_GE(server, 0);

  holder.Signal(SIGKILL);
  EXPECT_EQ(holder.Wait(), 128 + SIGKILL);
  pollfd entry{server, POLLIN, 0};
  const bool ended = poll(&entry, 1, kLimitMs) == 1;
  EXPECT_TRUE(ended) << "jazmer-server " << server_pid << " outlived the test program that started it";
  if (!ended) kill(server_pid, SIGKILL);
  close(server);
  // What the killed program could not remove (both under the temporary directory).
  for (const std::string& path : {data_dir, su_dir})
    if (path.rfind(std::string(P_tmpdir) + "/jzt-", 0) == 0) std::filesystem::remove_all(path);
}

}  // namespace

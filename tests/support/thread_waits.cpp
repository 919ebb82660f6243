#include "tests/support/thread_waits.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

namespace jztest {

namespace {

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Whether the blocking call ends by itself after a time, from its number and arguments (x86-64:
// the arguments as /proc shows them, a1 first). A call not known here counts as one without a
// limit: it waits only for what it waits for.
void ClassifyCall(long nr, const std::uint64_t a[6], ThreadWait* t) {
  auto as_int = [](std::uint64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); };
  switch (nr) {
    case 7:  // poll(fds, n, timeout_ms)
      t->limited = as_int(a[2]) >= 0;
      if (t->limited) t->limit_ms = as_int(a[2]);
      break;
    case 232:  // epoll_wait(fd, events, n, timeout_ms)
    case 281:  // epoll_pwait
      t->limited = as_int(a[3]) >= 0;
      if (t->limited) t->limit_ms = as_int(a[3]);
      break;
    case 271:  // ppoll(fds, n, timeout, mask)
    case 128:  // rt_sigtimedwait(set, info, timeout)
      t->limited = a[2] != 0;
      break;
    case 441:  // epoll_pwait2(fd, events, n, timeout, ...)
    case 449:  // futex_waitv(waiters, n, flags, timeout)
      t->limited = a[3] != 0;
      break;
    case 23:   // select(n, r, w, e, timeout)
    case 270:  // pselect6
      t->limited = a[4] != 0;
      break;
    case 202: {  // futex(uaddr, op, val, timeout, ...): the waiting operations take a time-out
      const std::uint64_t op = a[1] & 0x7F;
      const bool waits = op == 0 || op == 6 || op == 9 || op == 11 || op == 13;
      t->limited = waits && a[3] != 0;
      break;
    }
    case 35:   // nanosleep
    case 230:  // clock_nanosleep
      t->limited = true;
      t->runtime_sleep = true;
      break;
    default:
      break;
  }
}

void ReadThread(const std::string& dir, ThreadWait* t) {
  const std::string stat = ReadText(dir + "/stat");
  const std::size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= stat.size()) return;
  t->state = stat[name_end + 2];

  std::istringstream status(ReadText(dir + "/status"));
  const std::string key = "voluntary_ctxt_switches:";
  for (std::string line; std::getline(status, line);)
    if (line.rfind(key, 0) == 0) t->sleeps = std::stoll(line.substr(key.size()));

#if defined(__x86_64__)
  std::istringstream call(ReadText(dir + "/syscall"));
  long nr = -1;
  if (!(call >> nr) || nr < 0) return;
  std::uint64_t args[6] = {};
  for (std::uint64_t& arg : args) {
    std::string word;
    if (!(call >> word)) return;
    arg = std::stoull(word, nullptr, 16);
  }
  t->syscall = nr;
  ClassifyCall(nr, args, t);
#endif
}

}  // namespace

std::vector<ThreadWait> ThreadWaits(pid_t pid) {
  std::vector<ThreadWait> threads;
  const std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(task_dir, error)) {
    ThreadWait t;
    t.tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
    ReadThread(task.path().string(), &t);
    if (t.state != '?') threads.push_back(t);
  }
  std::sort(threads.begin(), threads.end(), [pid](const ThreadWait& a, const ThreadWait& b) {
    return (a.tid == pid) != (b.tid == pid) ? a.tid == pid : a.tid < b.tid;
  });
  return threads;
}

std::string Describe(const std::vector<ThreadWait>& threads) {
  std::ostringstream text;
  for (const ThreadWait& t : threads)
    text << "thread " << t.tid << ": " << t.state << ", call " << t.syscall
         << (t.limited
                 ? " (limited" + (t.limit_ms >= 0 ? " to " + std::to_string(t.limit_ms) + " ms" : "") + ")"
                 : "")
         << ", " << t.sleeps << " sleeps\n";
  return text.str();
}

}  // namespace jztest

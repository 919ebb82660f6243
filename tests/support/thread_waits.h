#pragma once
// The threads of a process a test started, as /proc shows them: whether each sleeps, the system
// call it waits in, whether that wait ends by itself after a time, and how often it has slept.
// Counting a program's sleeps shows how often it wakes without the test measuring any time.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace jztest {

struct ThreadWait {
  pid_t tid = 0;
  char state = '?';            // R running, S sleeping, D, T stopped ... ('?' when it has gone)
  long syscall = -1;           // the system call it is in while it sleeps; -1 when in none
  bool limited = false;        // that call returns by itself after a time (it has a time-out)
  int limit_ms = -1;           // that time-out where the call shows it in milliseconds (poll, epoll)
  bool runtime_sleep = false;  // a plain sleep (nanosleep), as the thread checker's own thread takes
  std::int64_t sleeps = 0;     // voluntary context switches so far: each sleep it woke from
};

// Every thread of the process, the main thread (tid == pid) first. The system calls are read
// only on x86-64 (elsewhere syscall stays -1). REQUIRES: pid is a child of this process (or runs
// under its user), so that /proc lets it read where the threads wait.
std::vector<ThreadWait> ThreadWaits(pid_t pid);

// One line per thread, for a failure message.
std::string Describe(const std::vector<ThreadWait>& threads);

}  // namespace jztest

// A same-machine client in a process of its own, which the server's tests start: the server's bus
// then reads its requests from the endpoint, as it reads those of any other program's.
//
// Usage: same_machine_client (JZ_SU_DIR names the server's rendezvous directory)
// It writes "ready" once logged in (or "no log-in <code>" and ends). Lines it reads:
//   echo <count> <reply length> <time-out ms>: that many diagnostic echoes one after the other,
//   each waited for; then "ok <n>", n the replies that came whole, in order and without error.
// It ends when its standard input closes.

#include <stdio.h>
#include <stdlib.h>

#include <cstdint>
#include <string>

#include "engine/jzinit.h"
#include "platform/bytes.h"
#include "server/diagnose.h"
#include "tests/support/client.h"

int main() {
  const char* directory = getenv("JZ_SU_DIR");
  if (directory == nullptr) return 2;
  InitializeUnits();
  int status = 0;
  {
    jztest::Client client(jztest::Link::kSameMachine, directory);
    const std::int32_t code = client.LogIn("", "");
    if (code != 0) {
      printf("no log-in %d\n", code);
      status = 1;
    } else {
      printf("ready\n");
    }
    fflush(stdout);
    char line[128];
    while (status == 0 && fgets(line, sizeof line, stdin) != nullptr) {
      unsigned count = 0;
      unsigned length = 0;
      int timeout = 0;
      if (sscanf(line, "echo %u %u %d", &count, &length, &timeout) != 3) continue;
      jztest::Bytes request(4);
      jzbytes::PutU32(request.data(), length);
      unsigned whole = 0;
      for (unsigned i = 0; i < count; ++i) {
        const jztest::CapturedReply reply = client.Call(jzserver::kDiagnosticEchoMsgID, request, timeout);
        if (reply.error_code == 0 && reply.data.size() == length) ++whole;
      }
      printf("ok %u\n", whole);
      fflush(stdout);
    }
  }
  FinalizeUnits();
  return status;
}

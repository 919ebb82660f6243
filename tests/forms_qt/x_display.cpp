#include "tests/forms_qt/x_display.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>

namespace jztest {

namespace {

constexpr int kReadyLimitMs = 20000;  // a bound a start that reaches it has failed

// Reads the child's standard output until a line holds `until`; false at its end or the limit.
bool ReadLineWith(ChildProcess& child, const std::string& until, std::string* line) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadyLimitMs);
  std::string text;
  for (;;) {
    const std::size_t end = text.find('\n');
    if (end != std::string::npos) {
      std::string first = text.substr(0, end);
      text.erase(0, end + 1);
      if (first.find(until) != std::string::npos) {
        *line = first;
        return true;
      }
      continue;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{child.OutFd(), POLLIN, 0};
    if (poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[256];
    const ssize_t n = read(child.OutFd(), buffer, sizeof buffer);
    if (n <= 0) return false;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

bool XDisplay::Start(const std::string& xvfb, const std::string& wm, std::string* why) {
  // -displayfd: the server takes the first free display number and writes it there once it
  // accepts clients.
  ChildOptions server;
  server.argv = {xvfb, "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"};
  server.err_path = "/dev/null";
  if (!server_.Start(server, why)) return false;
  std::string number;
  if (!ReadLineWith(server_, "", &number) || number.empty()) {
    *why = xvfb + " did not report a display";
    return false;
  }
  name_ = ":" + number;
  if (wm.empty()) return true;
  // The window manager runs the start-up command once it manages the screen.
  const std::string ready = "jz-window-manager-ready";
  ChildOptions manager;
  manager.argv = {wm, "--sm-disable", "--startup", "echo " + ready};
  manager.env = {"DISPLAY=" + name_};
  manager.err_path = "/dev/null";
  std::string line;
  if (!wm_.Start(manager, why)) return false;
  if (!ReadLineWith(wm_, ready, &line)) {
    *why = wm + " did not start on " + name_;
    return false;
  }
  return true;
}

}  // namespace jztest

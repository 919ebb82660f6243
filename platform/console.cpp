#include "platform/console.h"

#include <cstdio>
#include <iostream>

#include "platform/oscalls.h"

namespace {

// Turns the terminal's echo off for its scope, when standard input is a terminal.
class EchoOff {
 public:
  explicit EchoOff(bool wanted) : off_(wanted && Os().stdin_is_terminal() && Os().stdin_echo(false)) {}
  ~EchoOff() {
    if (!off_) return;
    Os().stdin_echo(true);
    // The typed line break was not echoed either.
    std::fputc('\n', stderr);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  const bool off_;
};

}  // namespace

bool ReadSecretLine(std::istream& in, std::string* line) {
  line->clear();
  EchoOff echo_off(&in == &std::cin);
  if (!std::getline(in, *line) && line->empty()) return false;
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return true;
}

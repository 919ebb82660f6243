/*
 * Checks that a secret is read from a terminal with echo switched off and then on again, and that
 * echo is left alone for other input. The fakes are free functions, so their answer and the
 * recorded calls live in globals that each test sets first.
 */
#include "platform/console.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <vector>

#include "platform/oscalls.h"
#include "platform/oscalls_testing.h"

namespace {

std::vector<bool> g_echo_calls;
bool g_terminal = false;

bool FakeIsTerminal() {
  return g_terminal;
}
bool FakeEcho(bool on) {
  g_echo_calls.push_back(on);
  return true;
}

// Standard input replaced by the given text for the scope.
class StdinFrom {
 public:
  explicit StdinFrom(const std::string& text) : text_(text), saved_(std::cin.rdbuf(text_.rdbuf())) {}
  ~StdinFrom() {
    // std::cin must let go of the buffer before text_ is destroyed, and must not keep an
    // end-of-file state for the next reader.
    std::cin.rdbuf(saved_);
    std::cin.clear();
  }

 private:
  // Declared before saved_, whose initializer already uses this stream's buffer.
  std::istringstream text_;
  std::streambuf* saved_;
};

TEST(ConsoleTest, SecretTypedAtATerminalIsNotEchoedAndEchoComesBack) {
  ScopedOsHook terminal(&OsCalls::stdin_is_terminal, &FakeIsTerminal);
  ScopedOsHook echo(&OsCalls::stdin_echo, &FakeEcho);
  g_terminal = true;
  g_echo_calls.clear();
  StdinFrom input("s3cret\r\nnext\n");
  std::string line;
  ASSERT_TRUE(ReadSecretLine(std::cin, &line));
  // The carriage return is dropped along with the line feed.
  EXPECT_EQ(line, "s3cret");
  EXPECT_EQ(g_echo_calls, (std::vector<bool>{false, true}));
}

TEST(ConsoleTest, InputThatIsNoTerminalIsReadAsItIs) {
  ScopedOsHook terminal(&OsCalls::stdin_is_terminal, &FakeIsTerminal);
  ScopedOsHook echo(&OsCalls::stdin_echo, &FakeEcho);
  g_terminal = false;
  g_echo_calls.clear();
  struct Case {
    const char* name;
    const char* input;
    bool ok;
    const char* line;
  };
  const Case cases[] = {
      {"line", "pw\n", true, "pw"},
      {"no line break at the end", "pw", true, "pw"},
      {"empty line", "\n", true, ""},
      {"nothing at all", "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StdinFrom input(c.input);
    // The old content must be gone even when the read fails.
    std::string line = "old";
    EXPECT_EQ(ReadSecretLine(std::cin, &line), c.ok);
    EXPECT_EQ(line, c.line);
  }
  // A stream other than standard input never touches the terminal.
  g_terminal = true;
  std::istringstream other("x\n");
  std::string line;
  EXPECT_TRUE(ReadSecretLine(other, &line));
  // Not cleared since the start, so this covers the cases above as well.
  EXPECT_TRUE(g_echo_calls.empty());
}

}  // namespace

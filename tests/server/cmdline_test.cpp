/*
 * Checks how ParseCommandLine turns an argument list into either a command or an error text. On
 * success the result's command holds the action and the values that go with it; on failure it is
 * empty and error says why. The tests therefore assert that command is present before reading
 * through it. Accepted lines are checked field by field, refused ones by their full message.
 */
#include "server/cmdline.h"

#include <gtest/gtest.h>

namespace jzserver {
namespace {

using Args = std::vector<std::string>;

TEST(CommandLineTest, ServeTakesTheDataDirectoryAndItsOptions) {
  // An option takes its value either as the next argument or after an equals sign; both forms are
  // mixed here on purpose.
  CommandLineResult r = ParseCommandLine({"--data", "d", "--address", "127.0.0.5", "--config=c.ini"});
  ASSERT_TRUE(r.command) << r.error;
  EXPECT_EQ(r.command->action, CommandLine::Action::Serve);
  EXPECT_EQ(r.command->data_dir, "d");
  EXPECT_EQ(r.command->address, std::optional<std::string>("127.0.0.5"));
  EXPECT_EQ(r.command->config_path, std::optional<std::string>("c.ini"));

  // An option left out stays an empty optional, so the caller can tell it from one that was given.
  r = ParseCommandLine({"--data=d"});
  ASSERT_TRUE(r.command) << r.error;
  EXPECT_FALSE(r.command->address);
  EXPECT_FALSE(r.command->config_path);
}

TEST(CommandLineTest, HelpAndHashPassword) {
  // A request for help wins over an unknown option that stands before it.
  CommandLineResult r = ParseCommandLine({"--data", "d", "--bogus", "--help"});
  ASSERT_TRUE(r.command);
  EXPECT_EQ(r.command->action, CommandLine::Action::Help);
  EXPECT_NE(UsageText().find("jazmer-server --data DIR [--address ADDR] [--config FILE]"), std::string::npos);

  r = ParseCommandLine({"--check", "d", "--config=c.ini"});
  ASSERT_TRUE(r.command) << r.error;
  EXPECT_EQ(r.command->action, CommandLine::Action::Check);
  EXPECT_EQ(r.command->data_dir, "d");
  EXPECT_EQ(r.command->config_path, std::optional<std::string>("c.ini"));

  r = ParseCommandLine({"--hash-password", "alice"});
  ASSERT_TRUE(r.command) << r.error;
  EXPECT_EQ(r.command->action, CommandLine::Action::HashPassword);
  EXPECT_EQ(r.command->hash_user, "alice");
}

TEST(CommandLineTest, BadCommandLinesSayWhatIsWrong) {
  struct Case {
    const char* name;
    Args args;
    const char* error;
  };
  // An option that does not fit the action is refused whichever comes first: --address stands
  // before --check in one case, --data after it in another. An empty value, as in "--data=",
  // counts as a missing one.
  const Case cases[] = {
      {"nothing", {}, "--data DIR is required"},
      {"no data", {"--address", "127.0.0.1"}, "--data DIR is required"},
      {"data without value", {"--data"}, "--data needs a directory"},
      {"empty data", {"--data="}, "--data needs a directory"},
      {"data twice", {"--data", "a", "--data", "b"}, "--data is given twice"},
      {"unknown option", {"--data", "d", "--port", "1"}, "unknown argument '--port'"},
      {"stray argument", {"--data", "d", "extra"}, "unknown argument 'extra'"},
      {"host name address",
       {"--data", "d", "--address", "localhost"},
       "--address must be a dotted IPv4 address, not 'localhost'"},
      {"wildcard address",
       {"--data", "d", "--address", "0.0.0.0"},
       "--address must be the address of one interface"},
      {"address without value", {"--data", "d", "--address"}, "--address needs an IPv4 address"},
      {"config without value", {"--data", "d", "--config"}, "--config needs a file"},
      {"hash without user", {"--hash-password"}, "--hash-password needs a user name"},
      {"check without directory", {"--check"}, "--check needs a data directory"},
      {"check twice", {"--check", "a", "--check=b"}, "--check is given twice"},
      {"check with a data directory",
       {"--check", "a", "--data", "b"},
       "--check takes no option but --config"},
      {"check with an address",
       {"--address", "127.0.0.1", "--check", "a"},
       "--check takes no option but --config"},
      {"hash with check", {"--hash-password", "a", "--check", "d"}, "--hash-password takes no other option"},
      {"hash with serving options",
       {"--hash-password", "a", "--data", "d"},
       "--hash-password takes no other option"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandLineResult r = ParseCommandLine(c.args);
    EXPECT_FALSE(r.command);
    // The whole text is compared, including the pointer to --help that ends each of these
    // messages.
    EXPECT_EQ(r.error, std::string(c.error) + " (see jazmer-server --help)");
  }
}

}  // namespace
}  // namespace jzserver

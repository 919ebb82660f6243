/*
 * Checks how the client's protocol and server name are chosen: a filled override first, then the
 * registry value, then a default. The registry contents and the overrides are process-wide state
 * that the tests fill before a call, and the fixture's TearDown empties both. The closing test
 * covers the plain name conversions, which need neither.
 */
#include "engine/jzclcfg.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/registry.h"
#include "platform/registry_testing.h"

namespace {

// The hive name is needed here, while ClientConfigKey() gives the path without it, starting at the
// backslash.
constexpr const char* kKey = "HKEY_LOCAL_MACHINE\\Software\\Kelvane\\Jazmer\\2.0\\Client Configuration";

class ClientConfigTest : public testing::Test {
 protected:
  // Runs after a failed test too, so an override or a registry value cannot leak into the next
  // one.
  void TearDown() override {
    ClearRegistryContents();
    SetClientProtocolOverride(std::nullopt);
    SetClientServerNameOverride(std::nullopt);
  }
  static void Values(std::map<std::string, std::string> values) {
    SetRegistryContents({{kKey, std::move(values)}});
  }
};

TEST_F(ClientConfigTest, TheKeyIsTheEngineKeyAndItsConfigurationPart) {
  EXPECT_EQ(ClientConfigKey().View(), "\\Software\\Kelvane\\Jazmer\\2.0\\Client Configuration");
}

// GetClientProtocol ignores case and keeps the spelling it found, but ProtocolFromName wants the
// exact name. "ipx/spx" therefore selects ptIPXSPX in the first and ptSingleUser in the second.
// Blanks are not trimmed, and an unknown value has its name replaced by "Single User".
TEST_F(ClientConfigTest, ProtocolValuesSelectAClassWithoutRegardToCaseAndKeepTheirName) {
  struct Case {
    const char* name;
    std::optional<std::string> value;  // nullopt: no "Protocol" value
    TjzProtocolType protocol_class;
    std::string protocol_name;
    TjzProtocolType from_name;  // what a client component makes of that name
  } const cases[] = {
      {"TCP/IP as written", "TCP/IP", ptTCPIP, "TCP/IP", ptTCPIP},
      {"IPX/SPX as written", "IPX/SPX", ptIPXSPX, "IPX/SPX", ptIPXSPX},
      {"ipx/spx in lower case", "ipx/spx", ptIPXSPX, "ipx/spx", ptSingleUser},
      {"tcp/IP mixed", "tcp/IP", ptTCPIP, "tcp/IP", ptSingleUser},
      {"single user", "single USER", ptSingleUser, "single USER", ptSingleUser},
      {"an unknown protocol", "NetBEUI", ptSingleUser, "Single User", ptSingleUser},
      {"with a trailing blank", "TCP/IP ", ptSingleUser, "Single User", ptSingleUser},
      {"empty", "", ptSingleUser, "Single User", ptSingleUser},
      {"no value", std::nullopt, ptSingleUser, "Single User", ptSingleUser},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // ServerName keeps the key present even in the case without a Protocol value, which sets that
    // case apart from a missing key.
    std::map<std::string, std::string> values{{"ServerName", "x"}};
    if (c.value) values["Protocol"] = *c.value;
    Values(values);
    // Both outputs start with values that no case expects, so a call that leaves one untouched
    // fails.
    TjzProtocolType protocol_class = ptRegistry;
    ShortString name = "left over";
    GetClientProtocol(protocol_class, name);
    EXPECT_EQ(protocol_class, c.protocol_class);
    EXPECT_EQ(name.View(), c.protocol_name);
    EXPECT_EQ(ProtocolFromName(name.View()), c.from_name);
  }
}

TEST_F(ClientConfigTest, NoKeyGivesTheSameMachineProtocolAndNoServer) {
  SetRegistryContents({});
  TjzProtocolType protocol_class = ptTCPIP;
  ShortString name;
  GetClientProtocol(protocol_class, name);
  EXPECT_EQ(protocol_class, ptSingleUser);
  EXPECT_EQ(name.View(), "Single User");
  ShortStr<63> server = "left over";
  GetClientServerName(server);
  EXPECT_TRUE(server.Empty());
}

TEST_F(ClientConfigTest, ServerNameIsCutTo63AndReadAfreshEachTime) {
  // 60 letters and 10 more characters make 70; the cut to 63 keeps the letters and "@12". The
  // value name in lower case must be found as well.
  const std::string seventy = std::string(60, 'n') + "@127.0.0.7";
  Values({{"servername", seventy}});
  ShortStr<63> server;
  GetClientServerName(server);
  EXPECT_EQ(server.View(), seventy.substr(0, 63));
  Values({{"ServerName", "Main@127.0.0.7"}});
  GetClientServerName(server);
  EXPECT_EQ(server.View(), "Main@127.0.0.7");
}

TEST_F(ClientConfigTest, FilledOverridesComeBeforeTheRegistry) {
  Values({{"Protocol", "IPX/SPX"}, {"ServerName", "Main@127.0.0.7"}});
  SetClientProtocolOverride(ptTCPIP);
  // An override is cut to 63 characters just as a registry value is.
  SetClientServerNameOverride(std::string(70, 'o'));
  TjzProtocolType protocol_class = ptSingleUser;
  ShortString name;
  GetClientProtocol(protocol_class, name);
  EXPECT_EQ(protocol_class, ptTCPIP);
  EXPECT_EQ(name.View(), "TCP/IP");
  ShortStr<63> server;
  GetClientServerName(server);
  EXPECT_EQ(server.View(), std::string(63, 'o'));
}

TEST(ProtocolNamesTest, ClassNamesAndTypeNames) {
  struct Case {
    TjzProtocolType type;
    const char* class_name;
    const char* type_name;
  } const cases[] = {
      {ptSingleUser, "Single User", "ptSingleUser"},
      {ptTCPIP, "TCP/IP", "ptTCPIP"},
      {ptIPXSPX, "IPX/SPX", "ptIPXSPX"},
      {ptRegistry, "", "ptRegistry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type_name);
    EXPECT_EQ(ProtocolClassName(c.type), c.class_name);
    EXPECT_EQ(ProtocolTypeName(c.type), c.type_name);
    EXPECT_EQ(ProtocolTypeFromName(c.type_name), c.type);
  }
  // A number outside the enumeration gives an empty name. Type names are matched with regard to
  // case and report a miss as nullopt, whereas ProtocolFromName falls back to ptSingleUser.
  EXPECT_EQ(ProtocolClassName(static_cast<TjzProtocolType>(9)), "");
  EXPECT_EQ(ProtocolTypeFromName("pttcpip"), std::nullopt);
  EXPECT_EQ(ProtocolFromName(""), ptSingleUser);
  EXPECT_EQ(ProtocolFromName("Single User"), ptSingleUser);
}

}  // namespace

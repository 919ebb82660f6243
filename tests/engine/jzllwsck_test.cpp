/*
 * Tests the Winsock layer from the bottom up: the error-text table, the exception built on it,
 * loading, the wrappers that raise, address texts, host names and IPX. The loader and the module
 * table are shared by the whole process, so the fixture resets both before and after each of its
 * tests, and a test must call LoadWinsock before it uses a socket. Where the answer would depend
 * on the machine, scoped hooks replace single operating system calls, and their fakes take their
 * answers from globals that the test fills first.
 */
#include "engine/jzllwsck.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/jzllexcp.h"
#include "engine/jzsrmgr.h"
#include "platform/messages.h"
#include "platform/oscalls.h"
#include "platform/sync.h"
#include "platform/threads.h"
#include "tests/support/address.h"
#include "tests/support/os_seam_settings.h"
#include "engine/jzllwsck_testing.h"
#include "platform/oscalls_testing.h"
#include "platform/winsock_testing.h"

namespace {

TEST(WinsockErrorStringTableTest, IsKeyedByTheWinsockErrorNumber) {
  ASSERT_NE(WinsockErrorStringTable, nullptr);
  EXPECT_EQ(WinsockErrorStringTable->GetText(10037), "WSAEALREADY: watch out, Al is ready");
  EXPECT_EQ(WinsockErrorStringTable->GetText(10061), "The attempt to connect was forcibly refused");
  EXPECT_EQ(WinsockErrorStringTable->GetText(10036), "A blocking call is in progress");
  // A number without an entry gives an empty text and no failure. The exception for 10000 further
  // down ends in empty brackets for this reason.
  EXPECT_EQ(WinsockErrorStringTable->GetText(10000), "");
}

// The table is a global that the exception tests read as well, so the test has to end with
// Initialize having run. Finalize must also null the pointer, or the second ASSERT_NE would pass
// on a stale one.
TEST(WinsockErrorStringTableTest, ExitFreesAndStartUpRecreatesIt) {
  unit_jzllwsck::Finalize();
  EXPECT_EQ(WinsockErrorStringTable, nullptr);
  unit_jzllwsck::Initialize();
  ASSERT_NE(WinsockErrorStringTable, nullptr);
  EXPECT_EQ(WinsockErrorStringTable->GetText(11001), "Host not found");
}

// Every test starts with Winsock not yet loaded and the module table as shipped, and leaves it so.
class WinsockUnitTest : public testing::Test {
 protected:
  ScopedOsSeamSettings os_settings_;  // first: made before, and ended after, the test's threads

  void SetUp() override {
    ResetWinsockLoader();
    ResetWinsockModules();
  }
  // Resetting here as well keeps a changed module table or a remembered failed load from reaching
  // tests that do not use this fixture.
  void TearDown() override {
    ResetWinsockLoader();
    ResetWinsockModules();
  }
};

// ---------------------------------------------------------------------------------------------
// The exception

TEST(WinsockExceptionTest, CarriesTheCodeAndItsTextInMessage384) {
  // Two numbers travel in one exception: ErrorCode is the message number 384, SocketError the
  // Winsock error. The text shows the latter in decimal and in hex, 10061 being $274D, with the
  // table's text in brackets.
  EjzWinsockException refused(WSAECONNREFUSED);
  EXPECT_EQ(
      refused.Message(),
      "Winsock communications: Unexpected Winsock error 10061/$274D [The attempt to connect was forcibly "
      "refused]");
  EXPECT_EQ(refused.ErrorCode(), 384);
  EXPECT_EQ(refused.SocketError(), WSAECONNREFUSED);
  const EjzCommsException& comms = refused;  // a comms error, as the transport reports them
  EXPECT_EQ(comms.ErrorCode(), 384);

  EjzWinsockException unknown(10000);
  EXPECT_EQ(unknown.Message(), "Winsock communications: Unexpected Winsock error 10000/$2710 []");

  // This constructor takes a string table and a message number instead of a socket error, so the
  // message has no number or bracketed text and ErrorCode is 385 itself.
  EjzWinsockException not_found(GeneralStringTable, 385);
  EXPECT_EQ(not_found.Message(), "Winsock communications: Winsock not found, or DLL is invalid");
  EXPECT_EQ(not_found.ErrorCode(), 385);
}

// ---------------------------------------------------------------------------------------------
// Loading

int FailEveryOpen(OsSockFamily, OsSockType, int) {
  // The hook takes the place of a system call, so it reports failure in the same way: -1 as the
  // result and the reason in errno.
  errno = EAFNOSUPPORT;
  return -1;
}

TEST_F(WinsockUnitTest, LoadsAsTheModuleTableAllows) {
  // A setup names just the fields that differ from the defaults. The case without the enumeration
  // is the telling one: 1.1 does not need that name, so a fallback would have loaded version 1,
  // yet the load must fail. A failed load also has to report version 0 and no families.
  struct Case {
    const char* name;
    WinsockModuleSetup setup;
    bool loads;
    std::uint8_t version;
    std::uint8_t families;
  } const cases[] = {
      {"as shipped: 2.2, TCP/IP only", {}, true, 2, wfTCPIP},
      {"no ws2_32: 1.1 claims both families", {.ws2_32 = false}, true, 1, wfTCPIP | wfIPXSPX},
      {"no module at all", {.ws2_32 = false, .wsock32 = false}, false, 0, 0},
      {"a missing name", {.missing_export = "WSAAsyncSelect"}, false, 0, 0},
      {"2.2 without the enumeration does not fall back",
       {.missing_export = "WSAEnumProtocolsA"},
       false,
       0,
       0},
      {"1.1 needs no enumeration",
       {.ws2_32 = false, .missing_export = "WSAEnumProtocolsA"},
       true,
       1,
       wfTCPIP | wfIPXSPX},
      {"start-up fails", {.startup_error = WSASYSNOTREADY}, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The loader remembers its attempt, so without this reset each later case would see the result
    // of the first one.
    ResetWinsockLoader();
    SetWinsockModules(c.setup);
    EXPECT_EQ(LoadWinsock(), c.loads);
    EXPECT_EQ(WinsockVersion(), c.version);
    EXPECT_EQ(SupportedFamilies(), c.families);
  }
}

TEST_F(WinsockUnitTest, AFailedLoadIsNotTriedAgain) {
  SetWinsockModules({.ws2_32 = false, .wsock32 = false});
  EXPECT_FALSE(LoadWinsock());
  ResetWinsockModules();
  EXPECT_FALSE(LoadWinsock());  // the modules are back, but the attempt was made
  EXPECT_EQ(WinsockVersion(), 0);
  // Restoring the modules was not enough; forgetting the attempt is what lets the next call load
  // again.
  ResetWinsockLoader();
  EXPECT_TRUE(LoadWinsock());
}

TEST_F(WinsockUnitTest, WithNoFamilyInstalledWinsockIsLoadedButCarriesNone) {
  // With no socket to be opened, the family mask is 0 while the load still succeeds as version 2.
  // A caller therefore can't take a true result from LoadWinsock to mean that TCP/IP is there.
  ScopedOsHook hook(&OsCalls::sock_open, &FailEveryOpen);
  EXPECT_TRUE(LoadWinsock());
  EXPECT_EQ(WinsockVersion(), 2);
  EXPECT_EQ(SupportedFamilies(), 0);
}

TEST_F(WinsockUnitTest, LoadsOnceWhenSeveralThreadsAskAtOnce) {
  // The counter is atomic because six threads add to it without a lock.
  struct Shared {
    std::atomic<int> loaded{0};
  } shared;
  std::vector<HANDLE> threads;
  for (int i = 0; i < 6; ++i) {
    // The lambda captures nothing, since only then does it convert to a plain thread function; the
    // shared counter goes through the void pointer instead.
    threads.push_back(CreateThread(
        [](void* p) -> DWORD {
          static_cast<Shared*>(p)->loaded += LoadWinsock() ? 1 : 0;
          return 0;
        },
        &shared, 0, nullptr));
  }
  for (HANDLE t : threads) {
    // The waits must come before the count is read, and before the counter, a local of this test,
    // goes out of scope under a running thread.
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
  }
  // Threads that found the load under way or done must get true as well, hence six and not one.
  EXPECT_EQ(shared.loaded.load(), 6);
  // One start: a single cleanup ends it, and the layer refuses calls afterwards.
  UnloadWinsock();
  // Had each of the six calls started Winsock, one cleanup would leave five starts open and this
  // socket call would still succeed.
  EXPECT_EQ(ws2::socket(AF_INET, SOCK_STREAM, 0), INVALID_SOCKET);
  EXPECT_EQ(ws2::WSAGetLastError(), WSANOTINITIALISED);
}

// ---------------------------------------------------------------------------------------------
// Wrappers

TEST_F(WinsockUnitTest, CheckPassesWhatConnectsBindsAndSendsMayAnswer) {
  ASSERT_TRUE(LoadWinsock());
  struct Case {
    const char* name;
    int result;
    bool is_connect;
    int error;
    bool passes;
  } const cases[] = {
      {"a result", 0, false, WSAECONNREFUSED, true},
      {"a count", 17, false, WSAECONNREFUSED, true},
      {"no error", SOCKET_ERROR, false, 0, true},
      {"would block", SOCKET_ERROR, false, WSAEWOULDBLOCK, true},
      {"connect under way", SOCKET_ERROR, true, WSAEWOULDBLOCK, true},
      {"invalid, connecting", SOCKET_ERROR, true, WSAEINVAL, true},
      {"already, connecting", SOCKET_ERROR, true, WSAEALREADY, true},
      {"is connected, connecting", SOCKET_ERROR, true, WSAEISCONN, true},
      {"invalid", SOCKET_ERROR, false, WSAEINVAL, false},
      {"already", SOCKET_ERROR, false, WSAEALREADY, false},
      {"is connected", SOCKET_ERROR, false, WSAEISCONN, false},
      {"in progress", SOCKET_ERROR, true, WSAEINPROGRESS, false},
      {"refused", SOCKET_ERROR, true, WSAECONNREFUSED, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // WinsockCheck gets no error argument but reads the last error, so it is planted before each
    // call. The first two cases plant a refusal to show that it counts only with SOCKET_ERROR: a
    // result of 17 passes even though 10061 is set.
    Winsock().WSASetLastError(c.error);
    if (c.passes) {
      EXPECT_NO_THROW(WinsockCheck(c.result, c.is_connect));
    } else {
      // A try block is used in place of EXPECT_THROW because the codes inside the exception are
      // checked too. If nothing is raised, ADD_FAILURE records it and the loop goes on to the next
      // case.
      try {
        WinsockCheck(c.result, c.is_connect);
        ADD_FAILURE() << "passed";
      } catch (const EjzWinsockException& e) {
        EXPECT_EQ(e.SocketError(), c.error);
        EXPECT_EQ(e.ErrorCode(), 384);
      }
    }
  }
}

TEST_F(WinsockUnitTest, WrappersRaiseTheSocketError) {
  ASSERT_TRUE(LoadWinsock());
  // Turns a raise into its socket error, with 0 for a call that raised nothing. Both returns must
  // have the same type, as the lambda's result is deduced from them. Other exceptions pass through
  // and fail the test.
  auto error_of = [](auto call) {
    try {
      call();
    } catch (const EjzWinsockException& e) {
      return e.SocketError();
    }
    return 0;
  };
  EXPECT_EQ(error_of([] { WinsockSocket(AF_IPX, SOCK_DGRAM, NSPROTO_IPX); }), WSAEAFNOSUPPORT);
  const SOCKET s = WinsockSocket(AF_INET, SOCK_STREAM, 0);
  std::int32_t value = 32768;
  EXPECT_EQ(error_of([&] { WinsockSetSockOpt(s, SOL_SOCKET, 0x7777, &value, sizeof value); }),
            WSAENOPROTOOPT);
  // The length says 2 bytes for a 4-byte option value, which must be refused and not answered with
  // a cut value.
  EXPECT_EQ(error_of([&] { WinsockGetSockOpt(s, SOL_SOCKET, SO_RCVBUF, &value, 2); }), WSAEFAULT);
  EXPECT_EQ(error_of([&] { WinsockAsyncSelect(s, nullptr, FD_READ); }), WSAEINVAL);
  WinsockSetSockOpt(s, SOL_SOCKET, SO_RCVBUF, &value, sizeof value);
  // Cleared so that the 32768 expected below can come only from the read, not from the value that
  // was set.
  value = 0;
  WinsockGetSockOpt(s, SOL_SOCKET, SO_RCVBUF, &value, sizeof value);
  EXPECT_EQ(value, 32768);

  // Closing skips an invalid socket and never raises, not even for a dead one.
  EXPECT_NO_THROW(WinsockCloseSocket(INVALID_SOCKET));
  WinsockCloseSocket(s);
  EXPECT_NO_THROW(WinsockCloseSocket(s));
  // The closes raised nothing, so this read is the proof that the handle is really dead.
  EXPECT_EQ(error_of([&] { WinsockGetSockOpt(s, SOL_SOCKET, SO_TYPE, &value, sizeof value); }), WSAENOTSOCK);
}

TEST_F(WinsockUnitTest, CloseSocketEndsTheStreamForThePeer) {
  ASSERT_TRUE(LoadWinsock());
  const SOCKET listener = WinsockSocket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  // The port stays 0 from the initialiser, so bind picks a free one. The getsockname call below
  // writes it back into the same structure, which connect then uses.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = ws2::inet_addr(jztest::TestAddressText(50, 120));
  WinsockCheck(Winsock().bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), false);
  WinsockCheck(Winsock().listen(listener, 5), false);
  int length = sizeof a;
  Winsock().getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
  const SOCKET client = WinsockSocket(AF_INET, SOCK_STREAM, 0);
  // The flag marks this as a connect, for which WinsockCheck also lets through the errors of an
  // attempt still under way. One thread is enough for both ends, because the listener's backlog
  // completes the connection before accept is called.
  WinsockCheck(Winsock().connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), true);
  const SOCKET server = Winsock().accept(listener, nullptr, nullptr);
  ASSERT_NE(server, INVALID_SOCKET);
  ASSERT_EQ(Winsock().send(server, "bye", 3, 0), 3);
  // The client has not read anything yet. The close must still deliver the 3 bytes and then an
  // orderly end, so the client sees 3 and then 0, and not a reset.
  WinsockCloseSocket(server);
  char buffer[8];
  EXPECT_EQ(Winsock().recv(client, buffer, sizeof buffer, 0), 3);
  EXPECT_EQ(Winsock().recv(client, buffer, sizeof buffer, 0), 0);  // shut down, then closed
  WinsockCloseSocket(client);
  WinsockCloseSocket(listener);
}

TEST(WinsockSelectTest, ParametersSplitIntoEventAndError) {
  // The error sits in the upper 16 bits and the event in the lower: 10054 is $2746 and FD_CLOSE is
  // $20, which makes $27460020.
  const LPARAM parameter = static_cast<LPARAM>((WSAECONNRESET << 16) | FD_CLOSE);
  EXPECT_EQ(SelectEvent(parameter), FD_CLOSE);
  EXPECT_EQ(SelectError(parameter), WSAECONNRESET);
}

// ---------------------------------------------------------------------------------------------
// Address texts

TEST(WinsockAddressTextTest, IpxTextsRoundTrip) {
  const std::uint8_t network[4] = {0x00, 0x00, 0xAB, 0x12};
  const std::uint8_t node[6] = {0x00, 0xA0, 0x24, 0x3C, 0x11, 0x5E};
  const std::string text = IPXAddressToText(network, node);
  EXPECT_EQ(text, "0000AB12:00-A0-24-3C-11-5E");
  for (const std::string& given : {text, std::string("0000ab12:00-a0-24-3c-11-5e")}) {
    SCOPED_TRACE(given);
    // Declared inside the loop, so the lower-case text starts from zeros and can't pass on the
    // bytes of the first round.
    std::uint8_t net[4] = {}, nod[6] = {};
    ASSERT_TRUE(TextToIPXAddress(given, net, nod));
    EXPECT_EQ(std::memcmp(net, network, 4), 0);
    EXPECT_EQ(std::memcmp(nod, node, 6), 0);
  }
}

// The network number and node between guard bytes, so that a write past either shows.
struct GuardedIpx {
  // Byte arrays need no padding, so each guard lies directly against the address part beside it.
  std::uint8_t before[8];
  std::uint8_t network[4];
  std::uint8_t between[8];
  std::uint8_t node[6];
  std::uint8_t after[8];
};

TEST(WinsockAddressTextTest, IpxTextParsingNeverWritesPastTheAddress) {
  // Digits fill each part from the left: "AB:CD" gives the network AB 00 00 00, not 00 00 00 AB.
  // The limits are 8 digits for the network and 12 for the node, and the cases with 9 and 13 go
  // one past them.
  struct Case {
    const char* name;
    const char* text;
    bool result;
    std::uint8_t network[4];
    std::uint8_t node[6];
  } const cases[] = {
      {"empty", "", true, {}, {}},
      {"dash as the first separator", "00000001-02-03-04-05-06-07", true, {0, 0, 0, 1}, {2, 3, 4, 5, 6, 7}},
      {"short parts", "AB:CD", true, {0xAB, 0, 0, 0}, {0xCD, 0, 0, 0, 0, 0}},
      {"node without separators",
       "01020304:AABBCCDDEEFF",
       true,
       {1, 2, 3, 4},
       {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}},
      {"a space", "0000AB12:00-A0-24-3C-11 5E", false, {}, {}},
      {"a letter past F", "0000AG12:00-A0-24-3C-11-5E", false, {}, {}},
      {"nine network digits", "123456789:00-00-00-00-00-00", false, {}, {}},
      {"network digits without end", "0102030405060708090A0B0C0D0E0F", false, {}, {}},
      {"thirteen node digits", "00000000:0102030405060", false, {}, {}},
      {"a seventh node byte", "00000000:01-02-03-04-05-06-07", false, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GuardedIpx g;
    std::memset(&g, 0x5A, sizeof g);
    // The address parts start at zero because a short text leaves its missing bytes alone, and
    // those are compared with 0 below.
    std::memset(g.network, 0, 4);
    std::memset(g.node, 0, 6);
    EXPECT_EQ(TextToIPXAddress(c.text, g.network, g.node), c.result);
    for (std::uint8_t b : g.before) EXPECT_EQ(b, 0x5A);
    for (std::uint8_t b : g.between) EXPECT_EQ(b, 0x5A);
    for (std::uint8_t b : g.after) EXPECT_EQ(b, 0x5A);
    // After a refusal the parts may hold whatever was read before the fault, so just the guards
    // are checked then.
    if (c.result) {
      EXPECT_EQ(std::memcmp(g.network, c.network, 4), 0);
      EXPECT_EQ(std::memcmp(g.node, c.node, 6), 0);
    }
  }
}

TEST(WinsockAddressTextTest, Ipv4Texts) {
  std::uint32_t address = 0;
  EXPECT_TRUE(TextToIPv4("192.168.10.20", address));
  EXPECT_EQ(IPv4ToText(address).View(), "192.168.10.20");
  // In a short form the last number fills the bytes that are left, so 127.1 reads as 127.0.0.1.
  EXPECT_TRUE(TextToIPv4("127.1", address));
  EXPECT_EQ(IPv4ToText(address).View(), "127.0.0.1");
  EXPECT_FALSE(TextToIPv4("255.255.255.255", address));  // all ones reads as none
  EXPECT_FALSE(TextToIPv4("server.example", address));
  EXPECT_FALSE(TextToIPv4("", address));
  // Only the first 31 characters are read: what follows them does not count.
  EXPECT_TRUE(TextToIPv4("10.0.0.1" + std::string(23, ' ') + "junk", address));
  EXPECT_EQ(IPv4ToText(address).View(), "10.0.0.1");
  // The address has 8 characters. With 23 blanks the junk starts at character 32 and is cut off;
  // with 22 its first letter is character 31, is read, and spoils the text.
  EXPECT_FALSE(TextToIPv4("10.0.0.1" + std::string(22, ' ') + "junk", address));
}

// ---------------------------------------------------------------------------------------------
// Host names

std::string g_official_name;
// The fakes are plain functions and can't carry state, so their answers live in globals. These
// keep their values from test to test, so a test has to set the ones it relies on. An empty answer
// list makes the lookup report NotFound.
std::vector<std::uint32_t> g_answer;
std::vector<std::uint32_t> g_interfaces;
int FakeHostName(char* buffer, std::size_t size) {
  std::snprintf(buffer, size, "%s", "workstation");
  return 0;
}
OsLookupResult FakeLookup(const char*, std::string* official, std::vector<std::uint32_t>* addresses) {
  if (g_answer.empty()) return OsLookupResult::NotFound;
  *official = g_official_name;
  *addresses = g_answer;
  return OsLookupResult::Found;
}
int FakeInterfaces(std::vector<std::uint32_t>* addresses) {
  *addresses = g_interfaces;
  return 0;
}

class WinsockHostTest : public WinsockUnitTest {
 protected:
  void SetUp() override {
    // The base resets come first, as LoadWinsock would otherwise return the result of an earlier
    // attempt.
    WinsockUnitTest::SetUp();
    ASSERT_TRUE(LoadWinsock());
  }
  // As members, the hooks are in place before SetUp loads Winsock and last until after TearDown.
  ScopedOsHook<decltype(OsCalls::host_name)> name_{&OsCalls::host_name, &FakeHostName};
  ScopedOsHook<decltype(OsCalls::host_lookup)> lookup_{&OsCalls::host_lookup, &FakeLookup};
  ScopedOsHook<decltype(OsCalls::interface_addresses)> interfaces_{&OsCalls::interface_addresses,
                                                                   &FakeInterfaces};
};

TEST_F(WinsockHostTest, LookUpHostGivesTheFirstAddressAndTheNameCutTo31) {
  g_official_name = "a-very-long-official-name-of-the-server.example";
  g_answer = {ws2::inet_addr("192.0.2.40"), ws2::inet_addr("192.0.2.41")};
  ShortStr<31> name;
  std::uint32_t address = 0;
  ASSERT_TRUE(LookUpHost("db", name, address));
  // The name comes from the lookup's official name, not from the "db" that was asked for, and is
  // cut to the 31 characters that ShortStr holds.
  EXPECT_EQ(name.View(), "a-very-long-official-name-of-th");
  EXPECT_EQ(IPv4ToText(address).View(), "192.0.2.40");
  g_answer.clear();
  EXPECT_FALSE(LookUpHost("nowhere", name, address));
}

TEST_F(WinsockHostTest, LocalHostAddressPrefersTheNetworkOverThe127011Line) {
  g_official_name = "workstation";
  // The host name answered with a loopback address, as a hosts file's 127.0.1.1 line answers it.
  const std::string loopback = jztest::TestAddress(50, 121);
  g_answer = {ws2::inet_addr(loopback.c_str())};
  g_interfaces = {ws2::inet_addr("192.0.2.5")};
  ShortStr<31> name;
  // A value other than 0, so that the 0 expected for index -1 must have been written by the call.
  std::uint32_t address = 7;
  ASSERT_TRUE(GetLocalHostAddress(-1, name, address));
  EXPECT_EQ(name.View(), "workstation");
  EXPECT_EQ(address, 0u);
  ASSERT_TRUE(GetLocalHostAddress(0, name, address));
  EXPECT_EQ(IPv4ToText(address).View(), "192.0.2.5");
  ASSERT_TRUE(GetLocalHostAddress(1, name, address));
  EXPECT_EQ(IPv4ToText(address).View(), loopback);
  EXPECT_FALSE(GetLocalHostAddress(2, name, address));
  EXPECT_FALSE(GetLocalHostAddress(-2, name, address));

  // Tests put their own loopback address first.
  const std::string own = jztest::TestAddress(50, 122);
  SetLocalAddressForTest(ws2::inet_addr(own.c_str()));
  ASSERT_TRUE(GetLocalHostAddress(0, name, address));
  EXPECT_EQ(IPv4ToText(address).View(), own);
  // Zero takes the test address away again; it is a global setting that no scope ends.
  SetLocalAddressForTest(0);
}

// ---------------------------------------------------------------------------------------------
// IPX

TEST_F(WinsockUnitTest, IpxLocalAddressRaisesWhereTheKernelHasNoIpx) {
  ASSERT_TRUE(LoadWinsock());
  // This test uses the real kernel, without a hook, and so first makes sure that IPX is not
  // supported here.
  EXPECT_EQ(SupportedFamilies() & wfIPXSPX, 0);
  std::uint8_t network[4] = {}, node[6] = {};
  try {
    GetIPXLocalAddress(network, node);
    ADD_FAILURE() << "no exception";
  } catch (const EjzWinsockException& e) {
    EXPECT_EQ(e.SocketError(), WSAEAFNOSUPPORT);
    EXPECT_EQ(e.ErrorCode(), 384);
    EXPECT_EQ(e.Message(),
              "Winsock communications: Unexpected Winsock error 10047/$273F [Specified address family is not "
              "supported by this protocol]");
  }
  // The raise must not leave a socket open behind it.
  EXPECT_EQ(OpenSocketCount(), 0);
}

decltype(OsCalls::sock_open) g_real_open = nullptr;
// Opens a real TCP/IP socket whatever family is asked for, so there is a true handle to be counted
// and closed. It calls the saved pointer because the hooked entry would lead back to this
// function.
int OpenAnyAsInet(OsSockFamily, OsSockType type, int) {
  return g_real_open(OsSockFamily::Inet, type, 0);
}
// Answers the name query with a fixed IPX address, the same bytes as in the round-trip test, so
// the expected text is the same.
int IpxName(int, bool, OsSockAddr* address) {
  *address = OsSockAddr{};
  address->family = OsSockFamily::Ipx;
  const std::uint8_t network[4] = {0x00, 0x00, 0xAB, 0x12};
  const std::uint8_t node[6] = {0x00, 0xA0, 0x24, 0x3C, 0x11, 0x5E};
  std::memcpy(address->ipx_network, network, 4);
  std::memcpy(address->ipx_node, node, 6);
  return 0;
}

TEST_F(WinsockUnitTest, IpxLocalAddressReadsAdapterZeroWhereTheKernelHasIpx) {
  ASSERT_TRUE(LoadWinsock());
  // Must be saved before the hook below goes in, or the pointer would hold OpenAnyAsInet itself
  // and the call would never end.
  g_real_open = Os().sock_open;
  ScopedOsHook open(&OsCalls::sock_open, &OpenAnyAsInet);
  ScopedOsHook name(&OsCalls::sock_name, &IpxName);
  std::uint8_t network[4] = {}, node[6] = {};
  ASSERT_TRUE(GetIPXLocalAddress(network, node));
  EXPECT_EQ(IPXAddressToText(network, node), "0000AB12:00-A0-24-3C-11-5E");
  EXPECT_EQ(OpenSocketCount(), 0);  // its socket is closed again
}

}  // namespace

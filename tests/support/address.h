#pragma once
// Loopback addresses of a test program's own.

#include <string>

namespace jztest {

// 127.A.B.n: A is block + (pid / 256) % 50 and B is pid % 256, from this process's id, so that
// test programs run at the same time on one machine (several builds) do not meet; programs that
// run side by side take blocks 50 apart (100, 150, 200) and never share an address, and n keeps
// the servers of one test apart.
std::string TestAddress(int block, int n);
// The same address as a text that lasts as long as the program, for callers that keep a pointer.
// Thread: any.
const char* TestAddressText(int block, int n);

}  // namespace jztest

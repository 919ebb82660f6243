// The sockets layer, its modules: the two built-in modules, their exports, and loading them by
// name.

#include "platform/winsock.h"

#include <cstring>
#include <mutex>

#include "platform/errors.h"
#include "platform/oscalls.h"
#include "platform/winsock_internal.h"

namespace winsock_internal {

namespace {

// ---------------------------------------------------------------------------------------------
// The built-in modules

struct Export {
  const char* name;
  FARPROC proc;
  // Such a row resolves only through the ws2_32.dll handle; asked through the wsock32.dll handle,
  // its name is reported as not found.
  bool ws2_only;
};

template <typename F>
FARPROC Proc(F f) {
  // Gives functions of different signatures one type so that they fit in one table. A caller must
  // cast the result back to the function's real signature before calling it.
  return reinterpret_cast<FARPROC>(f);
}

// One table serves both modules. Names are matched exactly, letter case included. A row with
// ws2::NotProvided still resolves, so a loader that insists on finding the name gets a non-null
// pointer to that shared function.
const Export kExports[] = {
    {"accept", Proc(&ws2::accept), false},
    {"bind", Proc(&ws2::bind), false},
    {"closesocket", Proc(&ws2::closesocket), false},
    {"connect", Proc(&ws2::connect), false},
    {"getpeername", Proc(&ws2::getpeername), false},
    {"getsockname", Proc(&ws2::getsockname), false},
    {"getsockopt", Proc(&ws2::getsockopt), false},
    {"htonl", Proc(&ws2::htonl), false},
    {"htons", Proc(&ws2::htons), false},
    {"inet_addr", Proc(&ws2::inet_addr), false},
    {"inet_ntoa", Proc(&ws2::inet_ntoa), false},
    {"ioctlsocket", Proc(&ws2::ioctlsocket), false},
    {"listen", Proc(&ws2::listen), false},
    {"ntohl", Proc(&ws2::ntohl), false},
    {"ntohs", Proc(&ws2::ntohs), false},
    {"recv", Proc(&ws2::recv), false},
    {"recvfrom", Proc(&ws2::recvfrom), false},
    {"select", Proc(&ws2::NotProvided), false},
    {"send", Proc(&ws2::send), false},
    {"sendto", Proc(&ws2::sendto), false},
    {"setsockopt", Proc(&ws2::setsockopt), false},
    {"shutdown", Proc(&ws2::shutdown), false},
    {"socket", Proc(&ws2::socket), false},
    {"gethostbyaddr", Proc(&ws2::NotProvided), false},
    {"gethostbyname", Proc(&ws2::gethostbyname), false},
    {"gethostname", Proc(&ws2::gethostname), false},
    {"getservbyport", Proc(&ws2::NotProvided), false},
    {"getservbyname", Proc(&ws2::NotProvided), false},
    {"getprotobynumber", Proc(&ws2::NotProvided), false},
    {"getprotobyname", Proc(&ws2::NotProvided), false},
    {"WSAStartup", Proc(&ws2::WSAStartup), false},
    {"WSACleanup", Proc(&ws2::WSACleanup), false},
    {"WSAEnumProtocolsA", Proc(&ws2::WSAEnumProtocolsA), true},
    {"WSASetLastError", Proc(&ws2::WSASetLastError), false},
    {"WSAGetLastError", Proc(&ws2::WSAGetLastError), false},
    {"WSAIsBlocking", Proc(&ws2::NotProvided), false},
    {"WSAUnhookBlockingHook", Proc(&ws2::NotProvided), false},
    {"WSASetBlockingHook", Proc(&ws2::NotProvided), false},
    {"WSACancelBlockingCall", Proc(&ws2::NotProvided), false},
    {"WSAAsyncGetServByName", Proc(&ws2::NotProvided), false},
    {"WSAAsyncGetServByPort", Proc(&ws2::NotProvided), false},
    {"WSAAsyncGetProtoByName", Proc(&ws2::NotProvided), false},
    {"WSAAsyncGetProtoByNumber", Proc(&ws2::NotProvided), false},
    {"WSAAsyncGetHostByName", Proc(&ws2::NotProvided), false},
    {"WSAAsyncGetHostByAddr", Proc(&ws2::NotProvided), false},
    {"WSACancelAsyncRequest", Proc(&ws2::NotProvided), false},
    {"WSAAsyncSelect", Proc(&ws2::WSAAsyncSelect), false},
    // Beyond the 47 the loader requires: it takes the gathering send when the module has it.
    {"WSASend", Proc(&ws2::WSASend), true},
};
// Adding or removing a row stops the build until this count, and the loader's expectation behind
// it, has been looked at again.
static_assert(sizeof kExports / sizeof kExports[0] == 48, "ws2_32 exports 47 entry points and WSASend");

}  // namespace

Modules& TheModules() {
  // Allocated on first use and never deleted, so calls made while static objects are being
  // destroyed at exit still find the table and its mutex.
  static Modules* modules = new Modules;
  return *modules;
}

namespace {

int ModuleOfName(const char* name) {
  // SameAsciiName dereferences both arguments, so null has to be turned away here.
  if (name == nullptr) return -1;
  // The whole name must match: "WS2_32.DLL" gives kWs2, while "ws2_32" or a name with a directory
  // in front gives -1.
  for (int kind = 0; kind < kModuleKinds; ++kind)
    if (SameAsciiName(name, kModuleNames[kind])) return kind;
  return -1;
}

}  // namespace

}  // namespace winsock_internal

using namespace winsock_internal;

// ---------------------------------------------------------------------------------------------
// The module table

bool LibraryExists(const char* name) {
  const int kind = ModuleOfName(name);
  if (kind < 0) return false;
  Modules& modules = TheModules();
  std::lock_guard<std::mutex> guard(modules.lock);
  // Answers from the presence flag alone: no reference is taken, no handle is made and the last
  // error is left as it was.
  return modules.present[kind];
}

HMODULE LoadLibrary(const char* name) {
  const int kind = ModuleOfName(name);
  Modules& modules = TheModules();
  std::lock_guard<std::mutex> guard(modules.lock);
  // The sign is tested first because -1 must not be used as an index into present.
  if (kind < 0 || !modules.present[kind]) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  // Only the first reference makes a handle; later loads raise the count and get the same one. The
  // first module loaded gets 0x70000000, the next new handle is 0x70010000.
  if (modules.references[kind]++ == 0) {
    // The handle is a number to compare with, not the address of anything; nothing here
    // dereferences it.
    modules.handle[kind] = reinterpret_cast<HMODULE>(modules.next_handle);
    modules.next_handle += 0x10000;
  }
  return modules.handle[kind];
}

FARPROC GetProcAddress(HMODULE module, const char* name) {
  Modules& modules = TheModules();
  std::lock_guard<std::mutex> guard(modules.lock);
  int kind = -1;
  // A handle counts only while its module has references, so one kept after the last FreeLibrary
  // is refused.
  for (int k = 0; k < kModuleKinds; ++k)
    if (module != nullptr && modules.references[k] > 0 && modules.handle[k] == module) kind = k;
  if (kind < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // The name held in missing_export is treated as absent from both modules even though the table
  // has it. A null name also ends in ERROR_PROC_NOT_FOUND.
  if (name != nullptr && modules.missing_export != name) {
    for (const Export& entry : kExports) {
      if (std::strcmp(entry.name, name) != 0) continue;
      // Each name has a single row, so there is nothing further to search for and the loop falls
      // through to the error.
      if (entry.ws2_only && kind != kWs2) break;
      return entry.proc;
    }
  }
  SetLastError(ERROR_PROC_NOT_FOUND);
  return nullptr;
}

BOOL FreeLibrary(HMODULE module) {
  Modules& modules = TheModules();
  std::lock_guard<std::mutex> guard(modules.lock);
  for (int kind = 0; kind < kModuleKinds; ++kind) {
    // Null is excluded explicitly because the handle of an unloaded module is null too.
    if (module == nullptr || modules.references[kind] == 0 || modules.handle[kind] != module) continue;
    // Two loads need two frees. After the last one the old value is not issued again: the next
    // load takes a fresh number from next_handle.
    if (--modules.references[kind] == 0) modules.handle[kind] = nullptr;
    return TRUE;
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

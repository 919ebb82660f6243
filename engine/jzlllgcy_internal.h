#pragma once
// What the files of the legacy transport share among themselves (jzlllgcy.cpp,
// jzlllgcy_send.cpp, jzlllgcy_listen.cpp); nothing outside the unit includes this.

#include <cstdint>

#include "engine/jzlllgcy.h"

namespace jzlllgcy_internal {

// The log-in's local step on the worker: the link goes from its own id to the server's, with the
// connection code and the keep-alive settings of the reply. Never sent. Its data, 24 bytes:
// old id, new id, connection code (u32 each), idle interval, keep-alive interval, retries (i32).
inline constexpr std::int32_t kApplyLogInStepID = -kAddClientMsgID;
inline constexpr int kApplyLogInDataSize = 24;

// How long the Starting step waits for the worker to bring its protocol up, and the stop for the
// worker to end.
inline constexpr DWORD kStartupWaitMs = 2000;
inline constexpr DWORD kStopWaitMs = 5000;
// How often the worker looks for links past their log-in deadline.
inline constexpr DWORD kLogInDeadlineCheckMs = 100;

// The longest an idle worker sleeps between two looks at its queue and its stop request; it is
// woken at once by anything it has to do, so this only bounds a lost wake-up.
inline constexpr DWORD kIdleWaitMs = 1000;

// The bytes of a record at an untyped address.
inline const std::uint8_t* AsBytes(const void* p) {
  return static_cast<const std::uint8_t*>(p);
}

}  // namespace jzlllgcy_internal

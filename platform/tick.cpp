#include "platform/tick.h"

#include <atomic>

#include "platform/oscalls.h"

namespace {

// The driven value lives beside its flag; both are read by any thread.
std::atomic<bool> g_driven{false};
std::atomic<DWORD> g_driven_value{0};

}  // namespace

DWORD GetTickCount() {
  if (g_driven.load(std::memory_order_acquire)) return g_driven_value.load(std::memory_order_acquire);
  // The low 32 bits of the monotonic clock: wraps every 2^32 ms exactly as callers expect.
  return static_cast<DWORD>(Os().monotonic_ms());
}

void SetTickCountForTest(DWORD value) {
  g_driven_value.store(value, std::memory_order_release);
  g_driven.store(true, std::memory_order_release);
}

void AdvanceTickCountForTest(DWORD ms) {
  // Unsigned arithmetic: passing 2^32 wraps as the real counter does.
  if (!g_driven.load(std::memory_order_acquire)) SetTickCountForTest(GetTickCount());
  g_driven_value.fetch_add(ms, std::memory_order_acq_rel);
}

void ClearTickCountForTest() {
  g_driven.store(false, std::memory_order_release);
}

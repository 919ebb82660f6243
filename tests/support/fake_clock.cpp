/*
 * Puts a hand-moved counter behind the monotonic clock hook.
 */
#include "tests/support/fake_clock.h"

#include <atomic>

namespace jztest {
namespace {

// Shared by all FakeClocks, so time carries over between them.
std::atomic<std::uint64_t> g_fake_now{5'000'000};

std::uint64_t FakeNow() {
  return g_fake_now.load();
}

}  // namespace

FakeClock::FakeClock() : hook_(&OsCalls::monotonic_ms, &FakeNow) {}

void FakeClock::Advance(std::uint64_t ms) {
  g_fake_now.fetch_add(ms);
}

}  // namespace jztest

#include "engine/jzllcomp_testing.h"
#include "engine/jzlllog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A log that counts what reaches it.
class CountingLog : public TjzBaseLog {
 public:
  CountingLog() : TjzBaseLog(nullptr) {}

  void WriteBuffer() override { ++buffers_written; }
  void WriteBlock(const std::string&, const void*, int) override {}
  void WriteString(const std::string&) override {}
  void WriteStringFmt(std::string_view, const TVarRecs&) override {}
  void WriteStrings(const std::vector<std::string>&) override {}

  int buffers_written = 0;
};

TEST(TjzBaseLogTest, StartsDisabledWithoutAFileAndFlushesThroughWriteBuffer) {
  auto* log = new CountingLog();
  EXPECT_FALSE(log->Enabled());
  EXPECT_EQ(log->FileName(), "");
  log->SetEnabled(true);
  log->SetFileName("engine.log");

  log->Flush();
  log->Flush();
  // Each flush must reach the override once, even with nothing written, so two give 2; the count
  // is read before Free.
  EXPECT_EQ(log->buffers_written, 2);
  log->Free();
}

TEST(TjzBaseLogTest, ComponentsUsingALogHearItGo) {
  auto* log = new CountingLog();
  auto* a = new TjzLoggableComponent(nullptr);
  auto* b = new TjzLoggableComponent(nullptr);
  a->SetEventLog(log);
  b->SetEventLog(log);
  EXPECT_EQ(TjzComponentTesting::DependentCount(*log), 2);
  // The log goes before its two users, so each must have cleared its pointer by the time Free
  // returns.
  log->Free();
  EXPECT_EQ(a->EventLog(), nullptr);
  EXPECT_EQ(b->EventLog(), nullptr);
  a->Free();
  b->Free();
}

}  // namespace

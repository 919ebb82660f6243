/*
 * Exercises the window message layer: posting, sending, timers, message-aware waits, the queue
 * descriptor and hook, broadcasts, routing to other processes, registered message numbers and
 * queued data blocks. A test makes a RecordingWindow, drives the API from its own or a helper
 * thread, then checks return values, last errors and what the window procedure saw. Posted
 * messages wait until the owner retrieves and dispatches them, while sent ones are delivered
 * inside the owner's peek, get or message-aware wait. Cross-thread tests hand handles over through
 * Event objects and read the helper's results after it has ended. The fixture empties the test
 * thread's queue before and after its tests.
 */
#include "platform/messages.h"

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/oscalls.h"
#include "platform/sync.h"
#include "platform/threads.h"
#include "tests/platform/thread_helpers.h"
#include "tests/support/fake_clock.h"

namespace {

using jztest::FakeClock;

// ---------------------------------------------------------------------------------------------
// Helpers

// A window of the calling thread that records what its procedure receives and answers
// wParam * 2. Thread: made, used and destroyed on one thread; `calls` counts from any thread.
class RecordingWindow {
 public:
  RecordingWindow() {
    // The procedure captures this, so the object must stay at one address as long as the window
    // exists. Deleting the copy operations below also rules out moves, which would leave the
    // procedure with a stale pointer.
    hwnd_ = AllocateHWnd([this](HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) -> LRESULT {
      received_.push_back(MSG{hwnd, message, wparam, lparam, 0});
      // Recording and counting come before on_message, so a call is counted even when that handler
      // throws or is still running.
      calls.fetch_add(1);
      if (on_message) return on_message(message, wparam, lparam);
      return static_cast<LRESULT>(wparam * 2);
    });
    EXPECT_NE(hwnd_, nullptr);
  }
  ~RecordingWindow() {
    // A test may already have destroyed the window itself, as the queued-block test does with its
    // second one. The check keeps the destructor from destroying it twice.
    if (hwnd_ != nullptr && IsWindow(hwnd_)) DestroyWindow(hwnd_);
  }
  RecordingWindow(const RecordingWindow&) = delete;
  RecordingWindow& operator=(const RecordingWindow&) = delete;

  HWND hwnd() const { return hwnd_; }
  const std::vector<MSG>& received() const { return received_; }

  std::atomic<int> calls{0};
  // Optional: replaces the default answer. Set before messages can arrive.
  std::function<LRESULT(UINT, WPARAM, LPARAM)> on_message;

 private:
  HWND hwnd_ = nullptr;
  std::vector<MSG> received_;  // owner thread only
};

// Drains the calling thread's queue, so that no test sees another's leftovers.
void DrainQueue() {
  // Messages are taken without being dispatched, so posted ones do not reach a procedure. A send
  // still waiting for this thread would be delivered by the peek itself, and some tests use this
  // to show that none is left.
  MSG msg;
  while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
  }
}

// Queues belong to threads, so these two drains clean the thread that runs the test and no helper
// thread. Draining on both sides also covers a test that an ASSERT ends early with messages still
// queued.
class Messages : public ::testing::Test {
 protected:
  void SetUp() override { DrainQueue(); }
  void TearDown() override { DrainQueue(); }
};

bool Readable(int fd, int timeout_ms = 0) {
  // A zero timeout samples the state without blocking. The revents test is needed because poll
  // also returns 1 for error conditions that were not asked for, and those do not count as
  // readable here.
  pollfd entry{fd, POLLIN, 0};
  return poll(&entry, 1, timeout_ms) == 1 && (entry.revents & POLLIN) != 0;
}

// A manual-reset event, closed at the end of the scope.
class Event {
 public:
  // Starts unsignalled and stays signalled once set, so it does not matter whether Set or Wait is
  // reached first.
  Event() : handle_(CreateEvent(nullptr, TRUE, FALSE, nullptr)) {}
  ~Event() { CloseHandle(handle_); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  void Set() { SetEvent(handle_); }
  // This is a plain handle wait that delivers no sent messages. Tests rely on that to hold a
  // thread in a state where it does not look at its queue.
  void Wait() { EXPECT_EQ(WaitForSingleObject(handle_, INFINITE), WAIT_OBJECT_0); }
  HANDLE handle() const { return handle_; }

 private:
  HANDLE handle_;
};

// Blocks until a message sent to the calling thread is waiting, without delivering it.
void WaitUntilSomethingIsQueued() {
  // Polls the descriptor because a peek would deliver the send. The limit of ten seconds turns a
  // send that does not arrive into a failure instead of a hang.
  EXPECT_TRUE(Readable(GetQueueDescriptor(), 10000));
}

// ---------------------------------------------------------------------------------------------
// Posting and retrieving

TEST_F(Messages, PostedMessagesComeInPostingOrder) {
  RecordingWindow window;
  for (UINT i = 0; i < 5; ++i) ASSERT_TRUE(PostMessage(window.hwnd(), WM_USER + i, i, 0));
  MSG msg;
  // Peeking without removal must show the oldest message and leave it in place, or the loop below
  // would start at the second one.
  ASSERT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(msg.message, WM_USER);
  for (UINT i = 0; i < 5; ++i) {
    ASSERT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.hwnd, window.hwnd());
    EXPECT_EQ(msg.message, WM_USER + i);
    // The answer proves that the dispatch passed on the right wParam: message 3 carries 3 and
    // yields 6.
    EXPECT_EQ(DispatchMessage(&msg), static_cast<LRESULT>(i * 2));
  }
  EXPECT_FALSE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(window.calls.load(), 5);
}

// Four threads post 300 messages apiece, with the sender's number in wParam and its running count
// in lParam. The senders may interleave freely, but the counts of one sender must arrive as 0, 1,
// 2 and so on, which next tracks per sender.
TEST_F(Messages, SeveralSendersKeepTheirOwnOrder) {
  RecordingWindow window;
  constexpr int kSenders = 4;
  constexpr int kEach = 300;
  std::vector<std::unique_ptr<PlatformThread>> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.push_back(std::make_unique<PlatformThread>([&window, s] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(PostMessage(window.hwnd(), WM_USER, s, i));
    }));
  }
  std::vector<LPARAM> next(kSenders, 0);
  MSG msg;
  for (int got = 0; got < kSenders * kEach; ++got) {
    // Retrieval runs while the senders are still posting, so GetMessage may have to block. Exactly
    // 4 * 300 = 1200 messages are due, and one more call would wait without end.
    ASSERT_EQ(GetMessage(&msg, nullptr, 0, 0), TRUE);
    // Guards the index into next on the following line, so it has to stop the test and not just
    // report.
    ASSERT_LT(msg.wParam, static_cast<WPARAM>(kSenders));
    EXPECT_EQ(msg.lParam, next[msg.wParam]++) << "sender " << msg.wParam;
  }
  senders.clear();
  EXPECT_FALSE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
}

TEST_F(Messages, PeekFiltersByWindowAndRange) {
  RecordingWindow a;
  RecordingWindow b;
  ASSERT_TRUE(PostMessage(a.hwnd(), WM_USER + 1, 0, 0));
  ASSERT_TRUE(PostMessage(b.hwnd(), WM_USER + 2, 0, 0));
  ASSERT_TRUE(PostMessage(nullptr, WM_USER + 3, 0, 0));  // a thread message
  ASSERT_TRUE(PostMessage(a.hwnd(), WM_USER + 4, 0, 0));
  // With all bits set, the window filter selects messages posted with a null window, whereas a
  // null filter accepts the messages of any window of the thread.
  const HWND thread_only = reinterpret_cast<HWND>(~std::uintptr_t{0});
  struct Case {
    const char* name;
    HWND window;
    UINT min, max;
    bool found;
    UINT message;
  } cases[] = {
      {"any", nullptr, 0, 0, true, WM_USER + 1},
      {"window b", b.hwnd(), 0, 0, true, WM_USER + 2},
      {"thread messages only", thread_only, 0, 0, true, WM_USER + 3},
      {"range skips older", nullptr, WM_USER + 3, WM_USER + 9, true, WM_USER + 3},
      {"window and range", a.hwnd(), WM_USER + 2, WM_USER + 9, true, WM_USER + 4},
      {"empty range", nullptr, WM_USER + 5, WM_USER + 9, false, 0},
  };
  // The cases peek without removing, so they run against the same four messages. For "window and
  // range", the first message falls below the range, the next two are not for window a, and
  // WM_USER + 4 is found. A range of 0 to 0 means no range filter.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MSG msg{};
    EXPECT_EQ(PeekMessage(&msg, c.window, c.min, c.max, PM_NOREMOVE), c.found ? TRUE : FALSE);
    if (c.found) {
      EXPECT_EQ(msg.message, c.message);
    }
  }
  // Removing through a filter leaves the others in order.
  MSG msg;
  // Takes the second of the four messages out of the middle. The next two unfiltered peeks must
  // then give WM_USER + 1 and WM_USER + 3, and WM_USER + 4 stays queued.
  ASSERT_TRUE(PeekMessage(&msg, b.hwnd(), 0, 0, PM_REMOVE));
  ASSERT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_USER + 1);
  ASSERT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_USER + 3);
}

TEST_F(Messages, AWindowOfAnotherThreadYieldsNothingAndIsNotDispatchedHere) {
  HWND foreign = nullptr;
  // The events are declared before the thread object, so they are destroyed after it and the
  // thread's references to them stay good. The same order is kept in the other tests that use such
  // events.
  Event made, done;
  PlatformThread owner([&] {
    RecordingWindow window;
    foreign = window.hwnd();
    EXPECT_TRUE(PostMessage(foreign, WM_USER, 0, 0));
    made.Set();
    // Keeps the window alive while the test thread examines it. Without this wait the
    // RecordingWindow would be destroyed and the errors below would be those of a dead handle.
    done.Wait();
  });
  made.Wait();
  MSG msg;
  EXPECT_FALSE(PeekMessage(&msg, foreign, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  // The error result is -1, apart from 0 for a quit. This is why the message loops here test for a
  // value greater than 0 and not just for nonzero.
  EXPECT_EQ(GetMessage(&msg, foreign, 0, 0), -1);
  // A hand-made message gets round retrieval, which would have refused the foreign window, so this
  // checks that dispatching tests the owner by itself.
  const MSG forged{foreign, WM_USER, 0, 0, 0};
  EXPECT_EQ(DispatchMessage(&forged), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_FALSE(DestroyWindow(foreign));
  // Destroying reports a different error from peeking: the handle is valid, but the window belongs
  // to another thread.
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(IsWindow(foreign));
  done.Set();
}

TEST_F(Messages, RefusedPosts) {
  HWND dead;
  {
    RecordingWindow window;
    // The handle is kept past the window's end, since the destructor at the closing brace destroys
    // the window.
    dead = window.hwnd();
  }
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; the dead handle
    // reaches them as an argument.
    BOOL (*post)(HWND dead);
    DWORD error;
  } cases[] = {
      {"destroyed window", [](HWND w) { return PostMessage(w, WM_USER, 0, 0); }, ERROR_INVALID_WINDOW_HANDLE},
      {"forged handle",
       [](HWND) { return PostMessage(reinterpret_cast<HWND>(std::uintptr_t{0x1234}), WM_USER, 0, 0); },
       ERROR_INVALID_WINDOW_HANDLE},
      {"copy data is send-only", [](HWND) { return PostMessage(nullptr, WM_COPYDATA, 0, 0); },
       ERROR_MESSAGE_SYNC_ONLY},
      {"thread without a queue", [](HWND) { return PostThreadMessage(0x7FFFFFF0u, WM_USER, 0, 0); },
       ERROR_INVALID_THREAD_ID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the code left by the case before. Two neighbouring cases expect the same error, so a
    // stale value could otherwise pass for a fresh one.
    SetLastError(0);
    EXPECT_FALSE(c.post(dead));
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_FALSE(IsWindow(dead));
  EXPECT_FALSE(IsWindow(nullptr));
  // The broadcast value is an address for posting, not a window, so it must not be reported as
  // one.
  EXPECT_FALSE(IsWindow(HWND_BROADCAST));
  MSG msg;
  // A refused post must leave nothing behind. The copy-data case was addressed to this very thread
  // and would show up here.
  EXPECT_FALSE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
}

TEST_F(Messages, DestroyingAWindowDropsWhatWasPostedToIt) {
  RecordingWindow keep;
  HWND gone;
  {
    RecordingWindow window;
    gone = window.hwnd();
    ASSERT_TRUE(PostMessage(gone, WM_USER, 0, 0));
    // Posted after the doomed message, so finding it first below shows that the other one was
    // removed from ahead of it.
    ASSERT_TRUE(PostMessage(keep.hwnd(), WM_USER + 1, 0, 0));
  }
  MSG msg;
  ASSERT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.hwnd, keep.hwnd());
  EXPECT_FALSE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
}

TEST_F(Messages, AFullQueueRefusesFurtherPosts) {
  RecordingWindow window;
  // Fills the queue exactly to its limit. The next post must fail, and taking out a single message
  // must make room for another.
  for (DWORD i = 0; i < kMaxPostedMessages; ++i) ASSERT_TRUE(PostMessage(window.hwnd(), WM_USER, i, 0));
  EXPECT_FALSE(PostMessage(window.hwnd(), WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_QUOTA);
  MSG msg;
  ASSERT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_TRUE(PostMessage(window.hwnd(), WM_USER, 0, 0));
}

TEST_F(Messages, QuitEndsGetMessageAfterThePostedMessages) {
  std::vector<UINT> dispatched;
  BOOL last = TRUE;
  WPARAM exit_code = 0;
  HWND target = nullptr;
  Event made, go;
  PlatformThread loop([&] {
    RecordingWindow window;
    // The handler is installed before the handle is published through made, so no message can meet
    // the default answer.
    window.on_message = [&](UINT message, WPARAM, LPARAM) -> LRESULT {
      dispatched.push_back(message);
      if (message == WM_USER) PostQuitMessage(7);
      return 0;
    };
    target = window.hwnd();
    made.Set();
    // Holds the loop until three messages are queued. Started earlier, it could handle the first
    // one and take the quit before the other two were posted.
    go.Wait();
    MSG msg;
    while ((last = GetMessage(&msg, nullptr, 0, 0)) > 0) DispatchMessage(&msg);
    exit_code = msg.wParam;
  });
  made.Wait();
  // The quit asked for by the first message comes after the two already queued behind it.
  EXPECT_TRUE(PostMessage(target, WM_USER, 0, 0));
  EXPECT_TRUE(PostMessage(target, WM_USER + 1, 0, 0));
  EXPECT_TRUE(PostMessage(target, WM_USER + 2, 0, 0));
  go.Set();
  // The loop thread writes last, exit_code and dispatched without a lock, so they may be read only
  // after this join.
  loop.Join();
  EXPECT_EQ(last, FALSE);
  // The exit code travels as wParam of the quit message, so the 7 given to PostQuitMessage comes
  // back in msg.
  EXPECT_EQ(exit_code, 7u);
  EXPECT_EQ(dispatched, (std::vector<UINT>{WM_USER, WM_USER + 1, WM_USER + 2}));
}

TEST_F(Messages, QuitIsNotTakenByAWindowFilter) {
  RecordingWindow window;
  PostQuitMessage(3);
  MSG msg;
  // The filtered peek must neither report the quit nor use it up, so the unfiltered GetMessage
  // that follows still finds it.
  EXPECT_FALSE(PeekMessage(&msg, window.hwnd(), 0, 0, PM_REMOVE));
  ASSERT_EQ(GetMessage(&msg, nullptr, 0, 0), FALSE);
  EXPECT_EQ(msg.message, WM_QUIT);
  EXPECT_EQ(msg.wParam, 3u);
  // A quit is reported once; after GetMessage has taken it, the queue is empty again.
  EXPECT_FALSE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
}

// ---------------------------------------------------------------------------------------------
// Sending

TEST_F(Messages, SendToAWindowOfTheOwnThreadCallsItDirectly) {
  RecordingWindow window;
  // Nothing pumps messages between the call and its answer, so 42, twice 21, can only come from a
  // direct call of the procedure.
  EXPECT_EQ(SendMessage(window.hwnd(), WM_USER, 21, 0), 42);
  EXPECT_EQ(window.calls.load(), 1);
  DWORD_PTR result = 0;
  // The return value tells success and the answer arrives through result, here 2 * 5 = 10. A
  // timeout of 0 does no harm, because a send within the thread does not wait.
  EXPECT_NE(SendMessageTimeout(window.hwnd(), WM_USER, 5, 0, SMTO_BLOCK, 0, &result), 0);
  EXPECT_EQ(result, 10u);
  // The default procedure agrees to the end of a session with 1 and answers 0 to a message it does
  // not know.
  EXPECT_EQ(DefWindowProc(window.hwnd(), WM_QUERYENDSESSION, 0, 0), 1);
  EXPECT_EQ(DefWindowProc(window.hwnd(), WM_USER, 0, 0), 0);
}

// A thread sends to a window of this thread while this thread waits for that thread's end in
// MsgWaitForMultipleObjects: the wait answers it. With QS_SENDMESSAGE in the mask the wait reports
// it; without, it answers it and waits on.
TEST_F(Messages, ACrossThreadSendIsAnsweredInsideAMessageAwareWait) {
  struct Case {
    const char* name;
    DWORD mask;
    // With one handle in the wait, WAIT_OBJECT_0 stands for the thread's end and WAIT_OBJECT_0 + 1
    // for message input.
    DWORD first_result;
  } cases[] = {{"reported", QS_SENDMESSAGE, WAIT_OBJECT_0 + 1},
               {"answered quietly", QS_POSTMESSAGE, WAIT_OBJECT_0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingWindow window;
    DWORD procedure_thread = 0;
    window.on_message = [&](UINT, WPARAM wparam, LPARAM) -> LRESULT {
      // Records where the procedure ran: it must be the window's owner, even though the send came
      // from another thread.
      procedure_thread = GetCurrentThreadId();
      return static_cast<LRESULT>(wparam + 1);
    };
    LRESULT answer = 0;
    PlatformThread sender([&] { answer = SendMessage(window.hwnd(), WM_USER, 41, 0); });
    HANDLE thread = sender.handle();
    DWORD result = MsgWaitForMultipleObjects(1, &thread, FALSE, INFINITE, c.mask);
    // Just the first result differs between the cases. After a reported send the loop waits again
    // until the sender has ended, which also makes its answer readable without a lock.
    EXPECT_EQ(result, c.first_result);
    while (result != WAIT_OBJECT_0) result = MsgWaitForMultipleObjects(1, &thread, FALSE, INFINITE, c.mask);
    EXPECT_EQ(answer, 42);
    EXPECT_EQ(procedure_thread, GetCurrentThreadId());
  }
}

TEST_F(Messages, ACrossThreadSendIsAnsweredByAPeekThatRemovesNothing) {
  RecordingWindow window;
  // This message stays queued for the whole test. It gives the peeks something to return and shows
  // that a delivered send neither replaces it nor pushes it out.
  ASSERT_TRUE(PostMessage(window.hwnd(), WM_USER + 5, 0, 0));
  LRESULT answer = 0;
  PlatformThread sender([&] { answer = SendMessage(window.hwnd(), WM_USER, 21, 0); });
  // The posted message already makes the descriptor readable, so the wait in the loop can return
  // before the send has arrived. Hence the test repeats the peek until the procedure has been
  // called.
  while (window.calls.load() == 0) {
    WaitUntilSomethingIsQueued();
    MSG msg;
    ASSERT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(msg.message, WM_USER + 5);  // the sent message was delivered, never handed out
  }
  sender.Join();
  EXPECT_EQ(answer, 42);
  MSG msg;
  ASSERT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_USER + 5);
}

TEST_F(Messages, ASendToAThreadThatNeverPumpsTimesOutAndIsNeverDelivered) {
  struct Case {
    const char* name;
    UINT flags;
  } cases[] = {{"normal", SMTO_NORMAL},
               {"block", SMTO_BLOCK},
               {"block, abort if hung", SMTO_BLOCK | SMTO_ABORTIFHUNG}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HWND target = nullptr;
    // Starts at -1, so that a helper which did not get as far as storing its count is not mistaken
    // for one that counted 0 calls.
    int calls = -1;
    Event made, pump;
    PlatformThread busy([&] {
      RecordingWindow window;
      target = window.hwnd();
      made.Set();
      pump.Wait();  // not a message-aware wait
      // Runs after the sender has given up. The drain would deliver a send that was still queued,
      // so a count of 0 proves that the timeout withdrew it.
      DrainQueue();
      calls = window.calls.load();
    });
    made.Wait();
    // The 99 is a marker: a send that fails must leave the caller's result as it was.
    DWORD_PTR result = 99;
    EXPECT_EQ(SendMessageTimeout(target, WM_USER, 1, 0, c.flags, 30, &result), 0);
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
    EXPECT_EQ(result, 99u);
    pump.Set();
    busy.Join();
    EXPECT_EQ(calls, 0);
  }
}

TEST_F(Messages, AbortIfHungFailsAtOnceForAThreadThatStoppedLooking) {
  FakeClock clock;
  HWND target = nullptr;
  Event made, release;
  PlatformThread hung([&] {
    RecordingWindow window;
    target = window.hwnd();
    made.Set();
    release.Wait();
  });
  made.Wait();
  // Goes one millisecond past the limit. The helper has signalled made and now sits in a plain
  // wait, so the whole advance counts as time in which it did not look at its queue.
  clock.Advance(kHungThreadMs + 1);
  // The fake clock stands still, so only the hung rule can end this send.
  EXPECT_EQ(SendMessageTimeout(target, WM_USER, 0, 0, SMTO_ABORTIFHUNG, 1000, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
  release.Set();
  hung.Join();
}

TEST_F(Messages, ASendToADestroyedWindowFailsAtOnce) {
  HWND dead;
  {
    RecordingWindow window;
    dead = window.hwnd();
  }
  DWORD_PTR result = 0;
  // With an infinite timeout, a wait for an answer that cannot come would hang the test, so the
  // refusal has to come before any waiting.
  EXPECT_EQ(SendMessageTimeout(dead, WM_USER, 0, 0, SMTO_NORMAL, INFINITE, &result), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  // SendMessage returns 0 on failure, which is also a possible answer. The last error is what
  // tells the two apart.
  EXPECT_EQ(SendMessage(dead, WM_USER, 0, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  // A broadcast can be posted but not sent with a timeout, and it gets an error of its own instead
  // of that for a bad handle.
  EXPECT_EQ(SendMessageTimeout(HWND_BROADCAST, WM_USER, 0, 0, SMTO_NORMAL, 0, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

// The target thread sees the send waiting (its descriptor is readable) and then, instead of
// answering, destroys the window or ends: the waiting sender fails at once.
TEST_F(Messages, ASenderFailsWhenItsWindowGoesAwayUnanswered) {
  struct Case {
    const char* name;
    bool end_thread;
  } cases[] = {{"window destroyed", false}, {"thread ended", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HWND target = nullptr;
    // The procedure holds its own share of the counter, so the count does not depend on how long
    // the window or its procedure lives.
    auto calls = std::make_shared<std::atomic<int>>(0);
    Event made;
    PlatformThread owner([&] {
      // Uses AllocateHWnd directly, because the destructor of a RecordingWindow would destroy the
      // window before the thread ended and so turn the second case into the first.
      target = AllocateHWnd([calls](HWND, UINT, WPARAM, LPARAM) -> LRESULT {
        calls->fetch_add(1);
        return 0;
      });
      made.Set();
      WaitUntilSomethingIsQueued();
      if (c.end_thread) return;  // the thread's end takes the window with it
      DestroyWindow(target);
      // Gives a send that outlived its window a chance to be delivered, which the zero count below
      // would expose.
      DrainQueue();
    });
    made.Wait();
    EXPECT_EQ(SendMessageTimeout(target, WM_USER, 0, 0, SMTO_NORMAL, INFINITE, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_FALSE(IsWindow(target));
    // The send may fail before the owner has finished its drain, so the count is read after the
    // join.
    owner.Join();
    EXPECT_EQ(calls->load(), 0);
  }
}

TEST_F(Messages, AThreadsEndTakesItsQueueAndWindowsBeforeItsHandleIsSignalled) {
  HWND left = nullptr;
  DWORD id = 0;
  {
    PlatformThread owner([&] {
      // Nothing in the thread destroys this window, its timer or the message posted to it.
      // Cleaning them up is left to the thread's end.
      left = AllocateHWnd([](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; });
      EXPECT_NE(SetTimer(left, 1, 10), 0u);
      EXPECT_TRUE(PostMessage(left, WM_USER, 0, 0));
      id = GetCurrentThreadId();
    });
    owner.Join();
  }
  EXPECT_FALSE(IsWindow(left));
  EXPECT_FALSE(PostMessage(left, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  // The thread's number no longer leads to a queue, which is a different error from that for its
  // dead window.
  EXPECT_FALSE(PostThreadMessage(id, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
  EXPECT_FALSE(KillTimer(left, 1));
}

// While the main thread waits for its send to the other thread, that thread's procedure sends
// back to a window of the main thread: answered unless the main thread sent with SMTO_BLOCK.
TEST_F(Messages, AWaitingSenderAnswersSendsToItUnlessBlocked) {
  struct Case {
    const char* name;
    UINT flags;
    // Serves as the expected answer of the outer send and also as the number of calls that the
    // main thread's window receives.
    LRESULT nested_answered;
  } cases[] = {{"normal", SMTO_NORMAL, 1}, {"block", SMTO_BLOCK, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingWindow mine;
    HWND theirs = nullptr;
    Event made;
    PlatformThread other([&] {
      RecordingWindow window;
      window.on_message = [&](UINT message, WPARAM, LPARAM) -> LRESULT {
        if (message != WM_USER) return 0;
        // Asked for before the nested send, but the quit takes effect when the loop next calls
        // GetMessage, after the outer send has been answered.
        PostQuitMessage(0);
        // The limit of 50 ms is what ends the blocked case: the main thread does not answer while
        // it waits, so the nested send gives up and the procedure can return 0.
        return SendMessageTimeout(mine.hwnd(), WM_USER + 1, 0, 0, SMTO_NORMAL, 50, nullptr) != 0 ? 1 : 0;
      };
      theirs = window.hwnd();
      made.Set();
      MSG msg;
      while (GetMessage(&msg, nullptr, 0, 0) > 0) DispatchMessage(&msg);
    });
    made.Wait();
    DWORD_PTR result = 99;
    // The outer send succeeds in both cases, since the procedure does return. Its result changes
    // from 99 to 1 in the normal case and to 0 in the blocked one.
    EXPECT_NE(SendMessageTimeout(theirs, WM_USER, 0, 0, c.flags, INFINITE, &result), 0);
    EXPECT_EQ(result, static_cast<DWORD_PTR>(c.nested_answered));
    EXPECT_EQ(mine.calls.load(), c.nested_answered);
    other.Join();
    // A nested send that timed out was taken back, not left for later.
    DrainQueue();
    EXPECT_EQ(mine.calls.load(), c.nested_answered);
  }
}

TEST_F(Messages, CopyDataReachesTheTargetAsItsOwnCopy) {
  std::string seen;
  ULONG_PTR tag = 0;
  const void* seen_at = nullptr;
  HWND target = nullptr;
  Event made;
  PlatformThread owner([&] {
    RecordingWindow window;
    window.on_message = [&](UINT message, WPARAM wparam, LPARAM lparam) -> LRESULT {
      if (message == WM_COPYDATA) {
        const auto* block = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
        tag = block->dwData;
        // The bytes are copied inside the procedure, since the block is lent for the duration of
        // the call. The length comes from cbData, so no terminating zero is needed.
        seen.assign(static_cast<const char*>(block->lpData), block->cbData);
        // Kept for comparing addresses after the call and not read through again.
        seen_at = block->lpData;
        PostQuitMessage(0);
        return static_cast<LRESULT>(wparam);
      }
      return 0;
    };
    target = window.hwnd();
    made.Set();
    MSG msg;
    while (GetMessage(&msg, nullptr, 0, 0) > 0) DispatchMessage(&msg);
  });
  made.Wait();
  char text[] = "part of a message";
  // The length leaves out the terminating zero, which makes 17 bytes.
  COPYDATASTRUCT block{0x4632, static_cast<DWORD>(std::strlen(text)), text};
  COPYDATASTRUCT broken{0x4632, 4, nullptr};
  // A length of 4 without data must be refused before delivery. Had it arrived, the procedure
  // would have read through the null pointer and posted the quit that ends the target's loop.
  EXPECT_EQ(SendMessageTimeout(target, WM_COPYDATA, 1, reinterpret_cast<LPARAM>(&broken), SMTO_BLOCK, 1000,
                               nullptr),
            0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  DWORD_PTR result = 0;
  EXPECT_NE(SendMessageTimeout(target, WM_COPYDATA, 77, reinterpret_cast<LPARAM>(&block), SMTO_BLOCK,
                               INFINITE, &result),
            0);
  owner.Join();
  EXPECT_EQ(result, 77u);
  EXPECT_EQ(tag, 0x4632u);
  EXPECT_EQ(seen, "part of a message");
  // The sender's array still exists here, so different addresses show that the target was given a
  // copy and not the sender's own memory.
  EXPECT_NE(seen_at, static_cast<const void*>(text));
}

TEST_F(Messages, AProcedureThatThrowsAnswersItsSenderWithZero) {
  HWND target = nullptr;
  bool caught = false;
  Event made;
  PlatformThread owner([&] {
    RecordingWindow window;
    window.on_message = [](UINT, WPARAM, LPARAM) -> LRESULT { throw std::runtime_error("procedure fault"); };
    target = window.hwnd();
    made.Set();
    // Makes sure the send is already waiting, because the single peek below must be the call that
    // delivers it.
    WaitUntilSomethingIsQueued();
    try {
      MSG msg;
      // The peek runs the throwing procedure, and the exception leaves through it on the owner's
      // thread. The sender does not see the exception.
      PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);
    } catch (const std::runtime_error&) {
      caught = true;
    }
  });
  made.Wait();
  DWORD_PTR result = 99;
  // The send still counts as answered, with 0 in place of the marker 99. Without that answer the
  // infinite wait would not end.
  EXPECT_NE(SendMessageTimeout(target, WM_USER, 0, 0, SMTO_NORMAL, INFINITE, &result), 0);
  EXPECT_EQ(result, 0u);
  owner.Join();
  EXPECT_TRUE(caught);
}

// ---------------------------------------------------------------------------------------------
// Timers

TEST_F(Messages, ATimerNotPumpedForSeveralPeriodsGivesOneTick) {
  FakeClock clock;
  RecordingWindow window;
  ASSERT_EQ(SetTimer(window.hwnd(), 7, 10), 7u);
  MSG msg;
  EXPECT_FALSE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
  // Five periods of 10 ms fit into these 55 ms, yet a single tick may come out of them.
  clock.Advance(55);
  ASSERT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.hwnd, window.hwnd());
  EXPECT_EQ(msg.message, WM_TIMER);
  EXPECT_EQ(msg.wParam, 7u);
  EXPECT_FALSE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
  // Re-armed a full period after the tick was taken, not on the old schedule.
  clock.Advance(9);
  EXPECT_FALSE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
  // The tick was taken at 55 ms, so the next is due at 65 and not at 60. At 64 there was still
  // nothing, and this step reaches 65.
  clock.Advance(1);
  EXPECT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
  // The tick just taken set the timer again, so a full period is left. Once no timer remains, the
  // delay is INFINITE.
  EXPECT_EQ(GetQueueTimerDelay(), 10u);
  EXPECT_TRUE(KillTimer(window.hwnd(), 7));
  EXPECT_EQ(GetQueueTimerDelay(), INFINITE);
}

TEST_F(Messages, ATickComesOnlyWhenNothingElseMatches) {
  FakeClock clock;
  RecordingWindow window;
  RecordingWindow other;
  ASSERT_NE(SetTimer(window.hwnd(), 1, 10), 0u);
  clock.Advance(10);
  // Posted after the timer has become due, yet it must be retrieved first: age does not count
  // between a tick and a posted message.
  ASSERT_TRUE(PostMessage(window.hwnd(), WM_USER, 0, 0));
  MSG msg;
  ASSERT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_USER);
  // A filter that excludes the window or the number leaves the tick due.
  EXPECT_FALSE(PeekMessage(&msg, other.hwnd(), 0, 0, PM_REMOVE));
  EXPECT_FALSE(PeekMessage(&msg, nullptr, WM_USER, WM_USER + 10, PM_REMOVE));
  // A peek that does not remove leaves it due as well.
  ASSERT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(msg.message, WM_TIMER);
  ASSERT_TRUE(PeekMessage(&msg, window.hwnd(), WM_TIMER, WM_TIMER, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_TIMER);
  EXPECT_EQ(DispatchMessage(&msg), 2);  // the procedure got wParam = id 1
  EXPECT_FALSE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
}

TEST_F(Messages, TimersAreSetAndKilledFromAnotherThread) {
  FakeClock clock;
  RecordingWindow window;
  // The temporary thread is joined in the same statement, so the timers exist before the clock
  // moves. Their ticks go to the window's owner, not to the thread that set them.
  PlatformThread([&] {
    EXPECT_EQ(SetTimer(window.hwnd(), 3, 10), 3u);
    EXPECT_EQ(SetTimer(window.hwnd(), 4, 10), 4u);
  }).Join();
  clock.Advance(10);
  // Timer 3 is already due when it is killed, and its tick must go with it. The next peek
  // therefore gives timer 4.
  PlatformThread([&] { EXPECT_TRUE(KillTimer(window.hwnd(), 3)); }).Join();
  MSG msg;
  ASSERT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.wParam, 4u);
  EXPECT_TRUE(KillTimer(window.hwnd(), 4));
  clock.Advance(100);
  EXPECT_FALSE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
  // The timer was killed above, so a second kill finds nothing and fails with the error for a bad
  // parameter, not for a bad window.
  EXPECT_FALSE(KillTimer(window.hwnd(), 4));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Timers without a window are not offered, so a null handle is refused.
  EXPECT_EQ(SetTimer(nullptr, 1, 10), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(Messages, ADueTimerEndsAMessageAwareWaitAndGetMessage) {
  RecordingWindow window;
  ASSERT_NE(SetTimer(window.hwnd(), 9, 10), 0u);
  // Without handles the message input takes index 0, so it is reported as WAIT_OBJECT_0. The wait
  // does not use up the tick, which the GetMessage below still retrieves. This test runs on real
  // time.
  EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 60000, QS_TIMER), WAIT_OBJECT_0);
  MSG msg;
  ASSERT_EQ(GetMessage(&msg, nullptr, 0, 0), TRUE);
  EXPECT_EQ(msg.message, WM_TIMER);
  ASSERT_EQ(GetMessage(&msg, nullptr, 0, 0), TRUE);  // blocks until the next period
  EXPECT_EQ(msg.message, WM_TIMER);
  EXPECT_TRUE(KillTimer(window.hwnd(), 9));
}

// ---------------------------------------------------------------------------------------------
// Message-aware waits

TEST_F(Messages, AMessageAwareWaitCountsOnlyInputThatIsNew) {
  RecordingWindow window;
  // An auto-reset event: the wait that it ends also resets it.
  HANDLE event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  HANDLE handles[] = {event};
  EXPECT_EQ(MsgWaitForMultipleObjects(1, handles, FALSE, 1, QS_ALLINPUT), WAIT_TIMEOUT);

  ASSERT_TRUE(PostMessage(window.hwnd(), WM_USER, 0, 0));
  EXPECT_EQ(MsgWaitForMultipleObjects(1, handles, FALSE, 0, QS_POSTMESSAGE), WAIT_OBJECT_0 + 1);
  // The mask decides what ends the wait, so the posted message does not count for a wait that asks
  // for timers.
  EXPECT_EQ(MsgWaitForMultipleObjects(1, handles, FALSE, 0, QS_TIMER), WAIT_TIMEOUT);
  // Seen by a peek that left it there: no longer new, but still queued.
  MSG msg;
  ASSERT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(MsgWaitForMultipleObjects(1, handles, FALSE, 0, QS_POSTMESSAGE), WAIT_TIMEOUT);
  // Asks for posted messages whether or not a peek has seen them, so the same queue that timed out
  // one line above ends this wait.
  EXPECT_EQ(MsgWaitForMultipleObjects(1, handles, FALSE, 0, QS_ALLPOSTMESSAGE), WAIT_OBJECT_0 + 1);

  SetEvent(event);
  // The signalled handle ends this wait and is reset by it, so the later wait can be ended only by
  // the new message.
  EXPECT_EQ(MsgWaitForMultipleObjects(1, handles, FALSE, 0, QS_ALLINPUT), WAIT_OBJECT_0);

  PlatformThread([&] { EXPECT_TRUE(PostMessage(window.hwnd(), WM_USER + 1, 0, 0)); }).Join();
  // A fresh post makes the input count as new again, although the older message that was already
  // seen is still ahead of it.
  EXPECT_EQ(MsgWaitForMultipleObjects(1, handles, FALSE, INFINITE, QS_ALLINPUT), WAIT_OBJECT_0 + 1);

  // Waiting for all handles together with message input is refused at once rather than treated as
  // a wait for any of them.
  EXPECT_EQ(MsgWaitForMultipleObjects(1, handles, TRUE, 0, QS_ALLINPUT), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  CloseHandle(event);
}

TEST_F(Messages, AMessageAwareWaitWakesOnAPostFromAnotherThread) {
  RecordingWindow window;
  MSG msg;
  EXPECT_FALSE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
  PlatformThread poster([&] { EXPECT_TRUE(PostMessage(window.hwnd(), WM_USER, 0, 0)); });
  // The post may come before this wait begins or during it, and either must end it. An infinite
  // timeout would turn a lost wake into a hang.
  EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, INFINITE, QS_POSTMESSAGE), WAIT_OBJECT_0);
  poster.Join();
  ASSERT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_USER);
}

// ---------------------------------------------------------------------------------------------
// The queue's descriptor and the hook

TEST_F(Messages, TheDescriptorIsReadableWhileInputIsQueued) {
  RecordingWindow window;
  const int fd = GetQueueDescriptor();
  ASSERT_GE(fd, 0);
  // The thread keeps one descriptor for its queue, so a caller can hold on to the number and poll
  // it.
  EXPECT_EQ(GetQueueDescriptor(), fd);
  EXPECT_FALSE(Readable(fd));
  ASSERT_TRUE(PostMessage(window.hwnd(), WM_USER, 0, 0));
  ASSERT_TRUE(PostMessage(window.hwnd(), WM_USER + 1, 0, 0));
  EXPECT_TRUE(Readable(fd));
  MSG msg;
  ASSERT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE));
  EXPECT_TRUE(Readable(fd));
  ASSERT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
  // One of the two messages is still queued. The descriptor must follow whether anything is left,
  // not whether something was just taken.
  EXPECT_TRUE(Readable(fd));
  ASSERT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_FALSE(Readable(fd));

  PlatformThread poster([&] { EXPECT_TRUE(PostMessage(window.hwnd(), WM_USER, 0, 0)); });
  // The poll itself must be woken by another thread's post. The limit of a minute bounds the wait
  // if it is not.
  EXPECT_TRUE(Readable(fd, 60000));
  poster.Join();
  ASSERT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_FALSE(Readable(fd));

  PostQuitMessage(0);
  // A pending quit makes the descriptor readable too. Otherwise a loop that polls it would sleep
  // through its own end.
  EXPECT_TRUE(Readable(fd));
  ASSERT_EQ(GetMessage(&msg, nullptr, 0, 0), FALSE);
  EXPECT_FALSE(Readable(fd));
}

TEST_F(Messages, TheQueueHookRunsBeforeMatchingAndOnAWake) {
  RecordingWindow window;
  std::atomic<bool> ready{false};
  int runs = 0;
  SetThreadQueueHook([&] {
    ++runs;
    MSG inner;
    PeekMessage(&inner, window.hwnd(), WM_USER + 100, WM_USER + 100, PM_NOREMOVE);  // does not re-enter
    // The exchange clears the flag in the same step that reads it, so one setting of ready leads
    // to a single post.
    if (ready.exchange(false)) PostMessage(window.hwnd(), WM_USER + 9, 0, 0);
  });
  MSG msg;
  EXPECT_FALSE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
  // The hook peeks as well, and the count of 1 shows that this inner peek did not run it again.
  EXPECT_EQ(runs, 1);
  ready = true;
  // The queue is empty when this call begins. It succeeds because the hook posts before the queue
  // is searched.
  ASSERT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_USER + 9);

  // An outside event seen by another thread: the wake ends GetMessage's wait, its hook posts.
  const DWORD me = GetCurrentThreadId();
  const int fd = GetQueueDescriptor();
  PlatformThread watcher([&] {
    // The flag is set before the wake; the other way round, the hook could run, find it false and
    // post nothing, leaving GetMessage asleep.
    ready = true;
    EXPECT_TRUE(WakeThreadQueue(me));
  });
  ASSERT_EQ(GetMessage(&msg, nullptr, 0, 0), TRUE);
  EXPECT_EQ(msg.message, WM_USER + 9);
  watcher.Join();
  EXPECT_FALSE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));  // takes a wake that came late, if any
  EXPECT_FALSE(Readable(fd));
  // The hook refers to this test's local variables, so it must be removed before they go out of
  // scope.
  SetThreadQueueHook(nullptr);
  EXPECT_FALSE(WakeThreadQueue(0x7FFFFFF0u));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
}

// ---------------------------------------------------------------------------------------------
// Broadcasts and other processes

class FakeRouter : public RemoteWindowRouter {
 public:
  explicit FakeRouter(HWND known) : known_(known) {}
  BOOL IsWindow(HWND window) override { return window == known_; }
  // The message is recorded before the handle is checked, so posts that the router refuses show up
  // in the list too.
  BOOL PostMessage(HWND window, UINT message, WPARAM, LPARAM) override {
    posts.push_back(message);
    return window == known_;
  }
  void Broadcast(UINT message, WPARAM, LPARAM) override { broadcasts.push_back(message); }
  // Answers wParam + 100, which cannot be confused with the wParam * 2 of a local RecordingWindow.
  // For an unknown handle it returns 0 and leaves result alone.
  LRESULT SendMessageTimeout(HWND window, UINT, WPARAM wparam, LPARAM, UINT, UINT,
                             DWORD_PTR* result) override {
    if (window != known_) return 0;
    *result = wparam + 100;
    return 1;
  }
  std::vector<UINT> posts;
  std::vector<UINT> broadcasts;

 private:
  HWND known_;
};

// Installs a router for the length of a scope. It does not own the router, which must outlive it,
// so the tests declare the router first. The destructor sets null and not the previous router, so
// these scopes must not be nested.
class ScopedRouter {
 public:
  explicit ScopedRouter(RemoteWindowRouter* router) { SetRemoteWindowRouter(router); }
  ~ScopedRouter() { SetRemoteWindowRouter(nullptr); }
  ScopedRouter(const ScopedRouter&) = delete;
  ScopedRouter& operator=(const ScopedRouter&) = delete;
};

TEST_F(Messages, ABroadcastReachesEveryWindowOfEveryThreadAndTheRouter) {
  RecordingWindow first;
  RecordingWindow second;
  DWORD pid = 0;
  ASSERT_EQ(GetWindowThreadProcessId(first.hwnd(), &pid), GetCurrentThreadId());
  // A handle carries its process number in the upper 32 bits and its own number below. With a
  // process number of 1000, this one has 1001 above and 5 below, so it belongs to no window of
  // this process.
  const HWND remote = reinterpret_cast<HWND>((std::uintptr_t{pid} + 1) << 32 | 5);
  FakeRouter router(remote);

  std::vector<MSG> other_received;
  Event made, posted;
  PlatformThread other([&] {
    RecordingWindow window;
    made.Set();
    // A plain wait, so the thread's queue is left alone until the broadcast is complete.
    posted.Wait();
    MSG msg;
    while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
    // Copied out before the window, and its record with it, is destroyed at the end of the lambda.
    other_received = window.received();
    EXPECT_EQ(other_received.size(), 1u);
    if (!other_received.empty()) {
      EXPECT_EQ(other_received[0].hwnd, window.hwnd());
    }
  });
  made.Wait();
  {
    ScopedRouter scoped(&router);
    ASSERT_TRUE(PostMessage(HWND_BROADCAST, WM_USER + 3, 0, 0));
  }
  posted.Set();
  other.Join();
  ASSERT_EQ(other_received.size(), 1u);
  EXPECT_EQ(other_received[0].message, WM_USER + 3u);
  MSG msg;
  ASSERT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
  // The two windows of this thread get a message apiece, in the order in which they were made, and
  // each message names its own window rather than the broadcast value.
  EXPECT_EQ(msg.hwnd, first.hwnd());
  ASSERT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.hwnd, second.hwnd());
  EXPECT_EQ(msg.message, WM_USER + 3);
  // The router is told once per broadcast, however many local windows there are.
  EXPECT_EQ(router.broadcasts, std::vector<UINT>{WM_USER + 3});
}

TEST_F(Messages, HandlesOfAnotherProcessGoToTheRouter) {
  RecordingWindow local;
  DWORD pid = 0;
  GetWindowThreadProcessId(local.hwnd(), &pid);
  const HWND remote = reinterpret_cast<HWND>((std::uintptr_t{pid} + 1) << 32 | 5);
  // Has the same process part as remote but another number, so it reaches the router, which does
  // not know it.
  const HWND unknown = reinterpret_cast<HWND>((std::uintptr_t{pid} + 1) << 32 | 6);

  EXPECT_FALSE(IsWindow(remote));  // no router: nobody knows it
  EXPECT_FALSE(PostMessage(remote, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);

  FakeRouter router(remote);
  ScopedRouter scoped(&router);
  EXPECT_TRUE(IsWindow(remote));
  EXPECT_FALSE(IsWindow(unknown));
  EXPECT_TRUE(PostMessage(remote, WM_USER + 1, 0, 0));
  DWORD_PTR result = 0;
  EXPECT_NE(SendMessageTimeout(remote, WM_USER, 5, 0, SMTO_BLOCK, 100, &result), 0);
  // The answer is 5 + 100, which shows that the router gave it and that its result was passed back
  // to the caller.
  EXPECT_EQ(result, 105u);
  EXPECT_EQ(router.posts, std::vector<UINT>{WM_USER + 1});
  // This process's own handles never reach the router.
  EXPECT_EQ(SendMessage(local.hwnd(), WM_USER, 4, 0), 8);
  EXPECT_TRUE(PostMessage(local.hwnd(), WM_USER, 0, 0));
  // The router's list still holds just the earlier post, so the local one did not pass through it.
  EXPECT_EQ(router.posts.size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Registered messages

TEST(RegisterWindowMessage, IsAFunctionOfTheNameAlone) {
  // FNV-1a of the upper-cased name, modulo 0x4000, above 0xC000.
  EXPECT_EQ(RegisterWindowMessage("Jazmer2SingleUser"), 0xDC5Bu);
  EXPECT_EQ(RegisterWindowMessage("Jazmer2SingleUserPostMessage"), 0xE7ACu);
  // Spelling in capitals or small letters does not matter, since the name is upper-cased before
  // hashing. The slot here is 0x1C5B, which added to 0xC000 gives 0xDC5B.
  EXPECT_EQ(RegisterWindowMessage("JAZMER2SINGLEUSER"), 0xDC5Bu);
  EXPECT_EQ(RegisterWindowMessage("jazmer2singleuser"), 0xDC5Bu);
}

TEST(RegisterWindowMessage, AClashIsProbedOnByTheSecondNamesOwnStep) {
  // Both names hash to slot 0x0252; the second moves on by a step taken from its own hash.
  const UINT first = RegisterWindowMessage("Probe788");
  const UINT second = RegisterWindowMessage("Probe1204");
  // The first name keeps the shared slot: 0xC000 + 0x0252 = 0xC252. The order of the two
  // registrations matters, as the later name is the one that moves on.
  EXPECT_EQ(first, 0xC252u);
  EXPECT_EQ(second, 0xE81Bu);
  // Registering a name again follows the same probes to the slot it already holds and does not
  // claim another.
  EXPECT_EQ(RegisterWindowMessage("probe1204"), second);
  EXPECT_EQ(RegisterWindowMessage("Probe788"), first);
}

TEST(RegisterWindowMessage, RefusesBadNames) {
  const std::string too_long(256, 'x');
  struct Case {
    const char* name;
    const char* value;
  } cases[] = {{"null", nullptr}, {"empty", ""}, {"too long", too_long.c_str()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The three cases expect the same error, so the code left by one must not count for the next.
    SetLastError(0);
    EXPECT_EQ(RegisterWindowMessage(c.value), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  // The longest name accepted has 255 characters, one fewer than the one refused above. Its number
  // has to fall in the range of 0x4000 values that starts at 0xC000.
  const std::string longest(255, 'x');
  const UINT id = RegisterWindowMessage(longest.c_str());
  EXPECT_GE(id, 0xC000u);
  EXPECT_LE(id, 0xFFFFu);
}

// ---------------------------------------------------------------------------------------------
// Windows

LRESULT PlainProcedure(HWND, UINT message, WPARAM wparam, LPARAM) {
  return message == WM_USER ? static_cast<LRESULT>(wparam + 1) : 0;
}

TEST_F(Messages, WindowsTakePlainOrBoundProceduresAndHandlesAreNeverReused) {
  EXPECT_EQ(CreateHiddenWindow(nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // An empty bound procedure is refused when the window is made, in the same way as a null
  // function pointer, and not at the first message.
  EXPECT_EQ(AllocateHWnd(WindowProcedure()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  HWND plain = CreateHiddenWindow(&PlainProcedure);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(SendMessage(plain, WM_USER, 1, 0), 2);
  int bound_calls = 0;
  HWND bound = AllocateHWnd([&](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return ++bound_calls; });
  ASSERT_NE(bound, nullptr);
  EXPECT_NE(bound, plain);
  EXPECT_EQ(SendMessage(bound, WM_USER, 0, 0), 1);
  EXPECT_TRUE(DestroyWindow(plain));
  EXPECT_FALSE(DestroyWindow(plain));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  DeallocateHWnd(bound);
  EXPECT_FALSE(IsWindow(bound));

  // Made after both earlier windows are gone, when a scheme that recycled handles could hand out
  // one of theirs again. An old handle must not come to mean a new window.
  HWND next = CreateHiddenWindow(&PlainProcedure);
  EXPECT_NE(next, plain);
  EXPECT_NE(next, bound);
  EXPECT_NE(next, HWND_BROADCAST);
  EXPECT_EQ(GetWindowThreadProcessId(next, nullptr), GetCurrentThreadId());
  // A destroyed window has no owner, which is reported as thread 0.
  EXPECT_EQ(GetWindowThreadProcessId(plain, nullptr), 0u);
  DestroyWindow(next);
}

TEST_F(Messages, AProcedureMayDestroyItsOwnWindow) {
  HWND self = nullptr;
  int calls = 0;
  self = AllocateHWnd([&](HWND hwnd, UINT, WPARAM, LPARAM) -> LRESULT {
    ++calls;
    // The window goes away while its own procedure is running. The procedure must stay usable
    // until it returns, and its answer of 5 must still reach the dispatcher.
    EXPECT_TRUE(DestroyWindow(hwnd));
    return 5;
  });
  ASSERT_TRUE(PostMessage(self, WM_USER, 0, 0));
  ASSERT_TRUE(PostMessage(self, WM_USER, 0, 0));
  MSG msg;
  ASSERT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(DispatchMessage(&msg), 5);
  EXPECT_FALSE(IsWindow(self));
  EXPECT_FALSE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));  // the second went with the window
  EXPECT_EQ(calls, 1);
}

// ---------------------------------------------------------------------------------------------
// Blocks queued for a window's owner (QueueCopyData)

TEST_F(Messages, QueuedBlocksReachTheOwnerInOrderWithTheirSourceWithinTheirBounds) {
  struct Block {
    WPARAM wparam;
    ULONG_PTR tag;
    std::string data;
    DWORD source;
  };
  std::vector<Block> blocks;
  RecordingWindow window;
  // Copies each block during delivery and asks for its source there too, because the source is
  // known only while the procedure is handling the block.
  window.on_message = [&](UINT message, WPARAM wparam, LPARAM lparam) -> LRESULT {
    if (message != WM_COPYDATA) return 0;
    const auto* block = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
    blocks.push_back(Block{wparam, block->dwData,
                           std::string(static_cast<const char*>(block->lpData), block->cbData),
                           GetQueuedCopyDataSource()});
    return 0;
  };
  auto bytes = [](const std::string& text) { return std::vector<unsigned char>(text.begin(), text.end()); };
  const HWND hwnd = window.hwnd();
  // From another thread, before the owner looks: two blocks, then a third past the bound of two
  // messages, and one past the bound of 8 bytes.
  DWORD third = 0, too_big = 0;
  PlatformThread([&] {
    // The last two arguments bound what may wait for the owner: 2 messages and 8 bytes. This block
    // brings the totals to 1 message and 5 bytes, and the empty one after it to 2 messages and
    // still 5 bytes.
    EXPECT_EQ(QueueCopyData(hwnd, 1, 0x4632, bytes("first"), 77, 2, 8), 0u);
    EXPECT_EQ(QueueCopyData(hwnd, 2, 0x4633, bytes(""), 78, 2, 8), 0u);
    // Would fit by size, with 6 of 8 bytes, but it would be the third message where two are
    // allowed.
    third = QueueCopyData(hwnd, 3, 0x4632, bytes("x"), 77, 2, 8);
  }).Join();
  // The message bound is raised to 3, so the size alone decides: 5 + 0 + 4 = 9 bytes, over the
  // limit of 8.
  PlatformThread([&] { too_big = QueueCopyData(hwnd, 4, 0x4632, bytes("abcd"), 77, 3, 8); }).Join();
  EXPECT_EQ(third, static_cast<DWORD>(ERROR_NOT_ENOUGH_QUOTA));
  EXPECT_EQ(too_big, static_cast<DWORD>(ERROR_NOT_ENOUGH_QUOTA));
  // Queueing does not call the procedure. Delivery waits until the owner looks at its queue.
  EXPECT_TRUE(blocks.empty());

  MSG msg;
  EXPECT_FALSE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));  // delivered, not handed out
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].wparam, 1u);
  EXPECT_EQ(blocks[0].tag, 0x4632u);
  EXPECT_EQ(blocks[0].data, "first");
  EXPECT_EQ(blocks[0].source, 77u);
  EXPECT_EQ(blocks[1].wparam, 2u);
  EXPECT_EQ(blocks[1].tag, 0x4633u);
  EXPECT_EQ(blocks[1].data, "");
  EXPECT_EQ(blocks[1].source, 78u);
  EXPECT_EQ(GetQueuedCopyDataSource(), 0u);  // outside the procedure
  EXPECT_EQ(GetMessageSenderThread(), 0u);

  // Delivered blocks no longer count; neither do blocks dropped with their window.
  RecordingWindow second;
  // Succeeds with bounds of 1 message and 8 bytes, so the two blocks delivered above have been
  // taken off the totals. It also uses up both bounds exactly.
  EXPECT_EQ(QueueCopyData(second.hwnd(), 5, 0x4632, bytes("12345678"), 77, 1, 8), 0u);
  EXPECT_EQ(QueueCopyData(hwnd, 6, 0x4632, bytes("12345678"), 77, 1, 8),
            static_cast<DWORD>(ERROR_NOT_ENOUGH_QUOTA));  // the owner's bound, not the window's
  // Drops the waiting block and frees its share, so the same call that was just refused succeeds
  // on the next line.
  EXPECT_TRUE(DestroyWindow(second.hwnd()));
  EXPECT_EQ(QueueCopyData(hwnd, 6, 0x4632, bytes("12345678"), 77, 1, 8), 0u);
  EXPECT_FALSE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[2].wparam, 6u);
  // The block is empty and nothing else is waiting, so the bounds cannot be the cause: the refusal
  // is for the destroyed window.
  EXPECT_EQ(QueueCopyData(second.hwnd(), 7, 0x4632, bytes(""), 77, 1, 8),
            static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

}  // namespace

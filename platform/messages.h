#pragma once
// Thread message queues and hidden windows: posted and sent messages, timers, the message-aware
// wait, registered messages, and a pollable descriptor per queue for a toolkit's event loop.
//
// Model. Every thread that creates a window, or calls a queue function (PeekMessage, GetMessage,
// MsgWaitForMultipleObjects, ...), has one queue. A window is (handle, owner thread, procedure);
// its procedure runs only on the owner thread: for posted messages when that thread dispatches
// them, for messages sent from another thread when that thread pumps, peeks or waits in
// MsgWaitForMultipleObjects (or, unless SMTO_BLOCK, while it waits in a send of its own).
// A thread's queue and the windows it still holds go away when the thread ends (for a thread
// started by CreateThread, before its handle is signalled); senders waiting on them fail with
// ERROR_INVALID_WINDOW_HANDLE.
//
// Handles. A window handle is a key of the window table, never an address: the high 32 bits are
// the id of the process that made it, the low 32 bits a counter from 1. Values are never reused,
// 0 is no window, and HWND_BROADCAST (0xFFFF) is never a window. A handle of another process is
// passed to the RemoteWindowRouter, when one is installed.
//
// Thread: every function may be called from any thread unless its comment says otherwise.
// Errors: nothing here throws; failures return FALSE, 0 or WAIT_FAILED and set the last error.
// Exceptions from a window procedure or a queue hook pass through the call that ran it (on the
// owner thread), after a sent message has been answered with 0, so its sender never hangs.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/wintypes.h"

using UINT_PTR = std::uintptr_t;
using DWORD_PTR = std::uintptr_t;
using ULONG_PTR = std::uintptr_t;

// A message as PeekMessage and GetMessage hand it out. `time` is GetTickCount() at posting
// (at synthesis for WM_TIMER).
struct MSG {
  HWND hwnd;  // null for a thread message
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
};

// The data block of WM_COPYDATA, passed by address in lParam.
struct COPYDATASTRUCT {
  ULONG_PTR dwData;  // a tag chosen by the sender
  DWORD cbData;      // bytes at lpData
  void* lpData;      // may be null when cbData is 0
};

using WNDPROC = LRESULT (*)(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// A procedure bound to an object (a lambda capturing it).
using WindowProcedure = std::function<LRESULT(HWND window, UINT message, WPARAM wParam, LPARAM lParam)>;

inline const HWND HWND_BROADCAST = reinterpret_cast<HWND>(std::uintptr_t{0xFFFF});

constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_QUERYENDSESSION = 0x0011;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_COPYDATA = 0x004A;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_USER = 0x0400;

// PeekMessage flags. PM_NOYIELD is accepted and means nothing here.
constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;
constexpr UINT PM_NOYIELD = 0x0002;

// Kinds of input, for the wake mask of MsgWaitForMultipleObjects. Only posted messages, sent
// messages and timers ever arrive; the other bits are accepted and never fire.
constexpr DWORD QS_KEY = 0x0001;
constexpr DWORD QS_MOUSEMOVE = 0x0002;
constexpr DWORD QS_MOUSEBUTTON = 0x0004;
constexpr DWORD QS_POSTMESSAGE = 0x0008;
constexpr DWORD QS_TIMER = 0x0010;
constexpr DWORD QS_PAINT = 0x0020;
constexpr DWORD QS_SENDMESSAGE = 0x0040;
constexpr DWORD QS_HOTKEY = 0x0080;
constexpr DWORD QS_ALLPOSTMESSAGE = 0x0100;
constexpr DWORD QS_RAWINPUT = 0x0400;
constexpr DWORD QS_ALLINPUT = 0x04FF;

// SendMessageTimeout flags.
constexpr UINT SMTO_NORMAL = 0x0000;
// The sending thread answers no message sent to it while it waits.
constexpr UINT SMTO_BLOCK = 0x0001;
// Fails at once (ERROR_TIMEOUT) when the target thread is hung: it has not looked at its queue
// for kHungThreadMs and is not waiting in GetMessage or MsgWaitForMultipleObjects.
constexpr UINT SMTO_ABORTIFHUNG = 0x0002;
constexpr DWORD kHungThreadMs = 5000;
// Our own flag: once the procedure has started, the time-out no longer applies and the call waits
// for its answer (or for the window to go), so ERROR_TIMEOUT always means "never delivered". The
// same-machine link relays other processes' sends with it.
constexpr UINT SMTO_WAITIFSTARTED = 0x0100;
// Our own flag, for SendCopyData to a window of another process (see platform/crossproc.h): the
// call returns once the block is in the other process's queue, without waiting for its answer.
constexpr UINT SMTO_QUEUEONLY = 0x0200;

// The most messages one queue holds; a post beyond it fails with ERROR_NOT_ENOUGH_QUOTA.
constexpr DWORD kMaxPostedMessages = 10000;

// ---------------------------------------------------------------------------------------------
// Windows

// Creates a hidden window of the calling thread with a plain procedure (CreateHiddenWindow) or
// a bound one (AllocateHWnd, the class library's way to bind a procedure to an object).
// Returns null with ERROR_INVALID_PARAMETER for a null or empty procedure.
HWND CreateHiddenWindow(WNDPROC procedure);
HWND AllocateHWnd(WindowProcedure procedure);

// Destroys a window: it is no window from then on, its timers are killed, messages posted to it
// and not yet retrieved are dropped, and senders still waiting for it fail with
// ERROR_INVALID_WINDOW_HANDLE. No message is sent to the procedure. A procedure may destroy its
// own window; the call in progress finishes normally.
// Thread: the owner only; another thread gets FALSE and ERROR_ACCESS_DENIED.
BOOL DestroyWindow(HWND window);
// DestroyWindow without a result.
void DeallocateHWnd(HWND window);

BOOL IsWindow(HWND window);
// The owner thread of a window, or 0 (ERROR_INVALID_WINDOW_HANDLE). Fills *process_id when given.
DWORD GetWindowThreadProcessId(HWND window, DWORD* process_id);

// The default handling: WM_QUERYENDSESSION gives 1 (the session may end), anything else 0.
LRESULT DefWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// ---------------------------------------------------------------------------------------------
// Posting

// Appends a message to the queue of the window's thread and wakes that thread; never blocks.
// Messages are retrieved in the order of posting (across all senders, so each sender's order is
// kept). A null window posts a thread message to the calling thread; HWND_BROADCAST posts to
// every window of this process (in the order they were made) and to the router's windows.
// FALSE with ERROR_INVALID_WINDOW_HANDLE for a window that does not (or no longer) exist,
// ERROR_MESSAGE_SYNC_ONLY for WM_COPYDATA (its data cannot outlive the call), and
// ERROR_NOT_ENOUGH_QUOTA when the queue already holds kMaxPostedMessages.
BOOL PostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Posts a thread message (hwnd null) to a thread that has a queue; ERROR_INVALID_THREAD_ID for
// any other thread id.
BOOL PostThreadMessage(DWORD thread_id, UINT message, WPARAM wParam, LPARAM lParam);
// Asks the calling thread's message loop to end: WM_QUIT (wParam = exit_code) is retrieved once
// no posted message is left, by a retrieval with no window filter.
void PostQuitMessage(int exit_code);

// ---------------------------------------------------------------------------------------------
// Sending

// Calls the window's procedure and returns its result. A window of the calling thread is called
// directly. For a window of another thread the caller blocks until that thread has run the
// procedure; while blocked it answers messages sent to its own windows (unless SMTO_BLOCK).
// Returns nonzero on success and stores the result in *result (when given); returns 0 on failure
// with the last error ERROR_TIMEOUT (time-out, or a hung target under SMTO_ABORTIFHUNG) or
// ERROR_INVALID_WINDOW_HANDLE (no such window, or it went away before it answered). A message
// that timed out before its procedure started is never delivered.
// WM_COPYDATA's block and data are copied for the target thread, so the target reads them safely
// even after the sender has given up. HWND_BROADCAST is refused with ERROR_NOT_SUPPORTED.
// timeout_ms: 0 gives up at once unless answered; INFINITE waits without limit.
LRESULT SendMessageTimeout(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT flags,
                           UINT timeout_ms, DWORD_PTR* result);
// SendMessageTimeout without a time-out; the procedure's result, or 0 on failure.
LRESULT SendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// While a procedure runs for a message sent from another thread of this process, that thread's
// id; 0 while it runs for a posted message or a call from its own thread, and outside procedures.
// Lets a procedure tell who asks (the same-machine link relays other processes' sends from
// threads of its own). Thread: about the calling thread.
DWORD GetMessageSenderThread();
// WM_COPYDATA for a window of this process, queued for its owner as a message sent from another
// thread that nobody waits for: it is delivered with the messages sent to that thread, in the order
// of queueing, and answered to nobody. The block's data is `data`, owned by the queue. While its
// procedure runs, GetQueuedCopyDataSource() gives source_process (and GetMessageSenderThread() 0).
// The same-machine link hands other processes' blocks on with it, without a thread of its own
// waiting for each. Returns 0, ERROR_INVALID_WINDOW_HANDLE (no such window), or
// ERROR_NOT_ENOUGH_QUOTA when the owner has max_messages such messages waiting or this block's
// data would take their data past max_bytes. Thread: any; never blocks.
DWORD QueueCopyData(HWND window, WPARAM wParam, ULONG_PTR tag, std::vector<unsigned char> data,
                    DWORD source_process, std::size_t max_messages, std::size_t max_bytes);
// While a procedure runs for a block queued by QueueCopyData, its source_process; else 0.
DWORD GetQueuedCopyDataSource();
// The blocks from QueueCopyData that the owner of the window has not finished (queued, or with
// their procedure running); 0 for no window. Lets the same-machine link tell when a block may
// be taken by another thread without passing one queued before it.
std::size_t QueuedCopyDataInHand(HWND window);

// ---------------------------------------------------------------------------------------------
// Retrieving and dispatching (thread: the calling thread's own queue only)

// One step of the calling thread's queue, in this order:
//  1. messages sent to this thread from other threads are delivered (their procedures run);
//  2. the thread's queue hook runs (see SetThreadQueueHook);
//  3. the oldest posted message that matches the filter is handed out (and removed with
//     PM_REMOVE); WM_QUIT comes once no posted message is left, when `window` is null;
//  4. failing that, one WM_TIMER (wParam = the timer id) for the due timer of a matching window
//     that is most overdue; with PM_REMOVE the timer is re-armed for a full period from now, so
//     periods missed while nobody looked give one message, not several.
// Filter: `window` null takes any message of this thread, (HWND)-1 only thread messages, a window
// of this thread only its messages. min and max both 0 take every message number, else
// min..max inclusive. Returns FALSE when nothing matched; also (ERROR_INVALID_WINDOW_HANDLE)
// when `window` is no window of this thread: it yields nothing, but steps 1 and 2 still run.
BOOL PeekMessage(MSG* msg, HWND window, UINT min, UINT max, UINT remove);
// PeekMessage with PM_REMOVE, waiting until a message matches. FALSE when it retrieved WM_QUIT,
// -1 (ERROR_INVALID_WINDOW_HANDLE) when `window` is no window of this thread.
BOOL GetMessage(MSG* msg, HWND window, UINT min, UINT max);
// Does nothing here (no keyboard input); FALSE.
BOOL TranslateMessage(const MSG* msg);
// Calls the procedure of msg->hwnd and returns its result. 0 for a thread message, and 0 with
// ERROR_INVALID_WINDOW_HANDLE when the window is gone or belongs to another thread.
LRESULT DispatchMessage(const MSG* msg);

// ---------------------------------------------------------------------------------------------
// Waiting

// Waits until one of the handles is signalled (WAIT_OBJECT_0 + i, the lowest signalled index) or
// input of a kind in wake_mask has arrived for the calling thread since it last peeked at its
// queue (WAIT_OBJECT_0 + count), or the time-out passes (WAIT_TIMEOUT), with 1-ms resolution.
// Input left in the queue from before the last PeekMessage or GetMessage does not count (except
// under QS_ALLPOSTMESSAGE, which counts any posted message still queued); a timer counts when it
// fell due after that peek. Messages sent from other threads are delivered inside the wait,
// whatever the mask; with QS_SENDMESSAGE in the mask the wait then returns WAIT_OBJECT_0 + count,
// otherwise it goes on until its time-out. count may be 0. wait_all TRUE is not supported
// (WAIT_FAILED, ERROR_INVALID_PARAMETER), nor are the errors of WaitForMultipleObjects.
DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD ms, DWORD wake_mask);

// ---------------------------------------------------------------------------------------------
// Timers

// Sets (or, for the same window and id, replaces and re-arms) a timer of a window of any thread:
// the window's thread receives WM_TIMER with wParam = id once a period has passed, and then at
// most one each period while it keeps looking (see PeekMessage). The period is clamped to
// 10 ... 0x7FFFFFFF ms. The clock is Os().monotonic_ms(). Returns the id (1 for id 0), or 0 with
// ERROR_INVALID_WINDOW_HANDLE for a window that does not exist (a null window included).
UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT period_ms);
// Kills a timer from any thread; no WM_TIMER for it is retrieved afterwards. FALSE
// (ERROR_INVALID_PARAMETER) when the window has no such timer.
BOOL KillTimer(HWND window, UINT_PTR id);
// Milliseconds until the calling thread's first timer falls due: 0 when one is due, INFINITE when
// it has none. A toolkit's event loop arms its own timer with it, since the queue's descriptor
// does not fire for timers.
DWORD GetQueueTimerDelay();

// ---------------------------------------------------------------------------------------------
// Registered messages

// The message number of a name, in 0xC000 ... 0xFFFF. Names compare without regard to ASCII
// letter case. The number is a function of the name alone, identical in every process: a hash
// of the upper-cased name, probed onwards by a second hash of it only when another name of this
// process already holds the slot (the names this system uses do not collide). Returns 0
// (ERROR_INVALID_PARAMETER) for a null or empty name or one longer than 255 characters, and
// 0 (ERROR_NOT_ENOUGH_MEMORY) when every number is taken.
UINT RegisterWindowMessage(const char* name);

// ---------------------------------------------------------------------------------------------
// The queue's descriptor (for a toolkit's event loop)

// A descriptor that polls readable while the calling thread's queue holds input: a posted or
// sent message, a pending WM_QUIT, or a wake from WakeThreadQueue. It stops being readable once
// PeekMessage or GetMessage have taken all of that. Timers do not fire it (see
// GetQueueTimerDelay). Made on the first call; owned by the queue and closed when the thread
// ends. Poll it only: never read, write or close it. -1 (ERROR_NOT_ENOUGH_MEMORY) when the system
// has no descriptor left.
int GetQueueDescriptor();

// ---------------------------------------------------------------------------------------------
// Extension points

// A per-thread hook through which another layer turns outside events into posted messages (the
// socket layer: a selected socket's readiness into a notification message to its window).
// PeekMessage and GetMessage run it on the calling thread after delivering sent messages and
// before matching, with no lock held; messages it posts to this thread are matched by the same
// call. It is not run again while it runs (a PeekMessage inside it skips it). An empty function
// removes it. Thread: sets the calling thread's hook.
using QueueHook = std::function<void()>;
void SetThreadQueueHook(QueueHook hook);
// Marks a thread's queue as having input, so that its MsgWaitForMultipleObjects (QS_POSTMESSAGE)
// and GetMessage wake, its descriptor polls readable, and its next peek runs its hook. For a
// watcher on another thread that sees an outside event. FALSE (ERROR_INVALID_THREAD_ID) for a
// thread without a queue.
BOOL WakeThreadQueue(DWORD thread_id);

// Descriptors a thread watches for its own windows in its own waits (the socket layer: the
// sockets selected for the thread's windows), so that an outside event wakes the thread that
// handles it directly. MsgWaitForMultipleObjects and GetMessage call Gather on the waiting thread
// (no lock held), poll what it gave while they wait (a wait of 0 ms looks once), and then call
// Deliver on the same thread with the results (no lock held), which turns them into posted
// messages that the same call sees. Deliver follows every Gather, also when nothing was polled.
// PeekMessage alone does not look: a loop that peeks until its queue is empty and then waits pays
// for one poll a round, not one a peek. A thread whose queue descriptor has been asked for (a
// toolkit's loop polls that instead) never gathers, and Forget(thread) is called for it, as for a
// thread whose queue ends; its descriptors are then watched elsewhere. Another thread that changes
// what a waiting thread should poll ends that wait with jzkernel::InterruptThreadWait, and the
// wait gathers afresh.
struct OsPollEntry;
class OwnDescriptorSource {
 public:
  virtual ~OwnDescriptorSource() = default;
  virtual void Gather(std::vector<OsPollEntry>* watches) = 0;
  virtual void Deliver(const std::vector<OsPollEntry>& seen) = 0;
  virtual void Forget(DWORD thread_id) = 0;
};
// Installs the source in its slot (null removes it); the sources of both slots gather in one wait.
// REQUIRES: it outlives its installation.
enum class OwnDescriptorSlot { Sockets = 0, SameMachineBus = 1 };
void SetOwnDescriptorSource(OwnDescriptorSource* source, OwnDescriptorSlot slot = OwnDescriptorSlot::Sockets);

// The link to windows of other processes on this machine. Handles whose high 32 bits are another
// process's id go to the router, and broadcasts go to it after this process's windows. Each
// call returns what the function of its name returns and sets the last error alike; the send is
// made on the sending thread, which should answer messages sent to it meanwhile unless
// SMTO_BLOCK (MsgWaitForMultipleObjects with QS_SENDMESSAGE does that).
class RemoteWindowRouter {
 public:
  virtual ~RemoteWindowRouter() = default;
  virtual BOOL IsWindow(HWND window) = 0;
  virtual BOOL PostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) = 0;
  virtual void Broadcast(UINT message, WPARAM wParam, LPARAM lParam) = 0;
  virtual LRESULT SendMessageTimeout(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT flags,
                                     UINT timeout_ms, DWORD_PTR* result) = 0;
};
// Installs the router (null removes it). REQUIRES: the router outlives its installation, and no
// other thread posts or sends to another process's window while it is changed.
void SetRemoteWindowRouter(RemoteWindowRouter* router);

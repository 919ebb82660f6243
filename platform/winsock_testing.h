#pragma once
// The Winsock layer's test seams: a module table shaped for a test and probes of the socket table.
// Only tests include this header; set the table while no other thread uses the layer.

#include "platform/winsock.h"

// Shapes the module table: a module left out does not exist; `missing_export` (if not null)
// resolves in neither module; a non-zero `startup_error` is what WSAStartup answers.
struct WinsockModuleSetup {
  bool ws2_32 = true;
  bool wsock32 = true;
  const char* missing_export = nullptr;
  int startup_error = 0;
};
void SetWinsockModules(const WinsockModuleSetup& setup);
// Puts the module table back as it is in the product.
void ResetWinsockModules();
// The number of sockets open now.
int OpenSocketCount();
// How many WaitForReadOrEvent calls wait on the socket now, and whether its watcher leaves its
// reads to callers at its next gathering.
int CallerReaders(SOCKET s);
bool ReadsLeftToCallers(SOCKET s);
// How many notifications the layer's poll thread has posted so far (the rest were posted by the
// threads that own the windows, in their own waits).
long PollThreadNotifications();
// A thread's gatherings of its own sockets for its waits so far, and the socket entries they
// looked at (zeros for a thread that has not waited so).
struct OwnGathering {
  unsigned long long gathers = 0;
  unsigned long long looked_at = 0;
};
OwnGathering OwnGatheringOf(DWORD thread_id);
// Whether the poll thread's poll under way (or about to start) watches the socket.
bool PollThreadWatches(SOCKET s);
// Takes and lets go of the layer's lock, as a step of another thread under it would (for a test
// that a call does not need it). Both on one thread.
void LockSocketLayerForTest();
void UnlockSocketLayerForTest();

#pragma once
// Threads, the process-wide multi-threaded flag, thread-local storage and interlocked counters.

#include <cstdint>

#include "platform/wintypes.h"

// The class library's multi-threaded flag: set when the first extra thread is created (through
// CreateThread or any class built on it), never cleared while the program runs. A thread that the
// platform did not start (a raw std::thread) sets it the first time it asks.
bool IsMultiThread();
void SetMultiThread();

DWORD GetCurrentThreadId();
// The id of the thread that first called into the platform layer (the program's main thread).
DWORD MainThreadID();

using LPTHREAD_START_ROUTINE = DWORD (*)(void* parameter);
constexpr DWORD CREATE_SUSPENDED = 0x4;

// Creates a thread that runs start(parameter). The handle is waitable and signalled when the
// thread ends; close it with CloseHandle (the thread runs on). Sets the multi-threaded flag.
// Returns nullptr and sets the last error on failure.
HANDLE CreateThread(LPTHREAD_START_ROUTINE start, void* parameter, DWORD flags, DWORD* thread_id);
// Resumes a thread created suspended; returns the previous suspend count or 0xFFFFFFFF on error.
DWORD ResumeThread(HANDLE thread);
// STILL_ACTIVE while the thread runs, then the value its routine returned.
BOOL GetExitCodeThread(HANDLE thread, DWORD* exit_code);
constexpr DWORD STILL_ACTIVE = 259;
// The exit code of a thread whose routine let an exception escape (the thread ends, the process
// does not).
constexpr DWORD THREAD_EXIT_UNHANDLED_EXCEPTION = 0xFFFFFFFEu;
// The id of the thread behind a thread handle; 0 (ERROR_INVALID_HANDLE) for any other handle.
DWORD GetThreadId(HANDLE thread);

void Sleep(DWORD ms);

// Thread-local storage slots (1088 of them). A new slot reads null on every thread; TlsGetValue
// clears the last error on success so that a stored null can be told from a bad index.
constexpr DWORD TLS_OUT_OF_INDEXES = 0xFFFFFFFFu;
DWORD TlsAlloc();
BOOL TlsFree(DWORD index);
void* TlsGetValue(DWORD index);
BOOL TlsSetValue(DWORD index, void* value);

LONG InterlockedIncrement(volatile LONG* value);
LONG InterlockedDecrement(volatile LONG* value);
LONG InterlockedExchange(volatile LONG* target, LONG value);

// The main thread's call queue: a worker hands a call to the main thread and
// waits until the main thread has run it. The main thread runs queued calls
// whenever it pumps CheckSynchronize: the application from its event loop
// (woken through the wake-up handler), a waiting Stop while it waits.
#pragma once

#include <functional>

// Runs AProc on the main thread. Called on the main thread, runs it
// directly; called elsewhere, queues it and blocks until the main thread has
// run it. An exception thrown by AProc is rethrown to the caller. When the
// wake-up handler throws before the main thread has taken the call, the call
// is withdrawn unrun and the handler's exception reaches the caller.
void CallInMainThread(const std::function<void()>& AProc);

// Main thread only: runs every queued call. Waits up to ATimeoutMs for a
// call to arrive when none is queued. True when at least one call ran.
// Called on another thread, runs nothing and returns false at once.
bool CheckSynchronize(int ATimeoutMs = 0);

// True on the main thread while it runs a queued call (an event handler that
// a worker handed over and is waiting for): such a handler must not wait for
// that worker.
bool InMainThreadCall();

// Called on the queuing thread each time a call is queued, so that an event
// loop can wake and pump CheckSynchronize. Set it from the main thread
// before workers start; an empty function removes it. A call being queued
// meanwhile uses the handler it found.
void SetMainThreadWakeup(std::function<void()> AWakeup);

// The main thread is the one that started the program, unless a program
// names another with SetMainThread (call it before any worker starts).
bool IsMainThread();
void SetMainThread();

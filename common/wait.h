// Waiting without freezing the window: the hosts editor's pauses keep the
// window's messages flowing, so Exit or a close can run meanwhile.
#pragma once

#include <functional>

// Returns once more than `milliseconds` (by the tick count) have passed,
// processing the window thread's pending messages all the while; zero or
// less returns at once.
void wait_with_messages(int milliseconds);

// Native build: what "process pending messages" means there (the in-memory
// window's queue sets it). On Windows the real message queue is pumped and
// this is unused. An empty pump just sleeps.
void set_message_pump(std::function<void()> pump);

// Milliseconds since an arbitrary start, wrapping at 2^32 like GetTickCount.
unsigned tick_count();

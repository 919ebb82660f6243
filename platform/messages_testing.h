#pragma once
// Puts the message layer back as a test needs it: only tests include this header (and the layer,
// which defines what it declares).

// Closes the calling thread's queue descriptor (GetQueueDescriptor) when it has one, so that its
// message waits watch the sockets of its windows themselves again, as they do until a toolkit's
// loop takes the descriptor: for a test thread that runs, one after another, tests that take it
// and tests of what the thread's own waits watch.
// REQUIRES: nobody polls the descriptor any more.
void ReleaseQueueDescriptorForTesting();

#pragma once
// Starts the Winsock loader afresh, for tests of loading against a module table they shape: only
// tests include this header.

// Unloads and forgets the attempt, so the next LoadWinsock tries again.
void ResetWinsockLoader();

#pragma once
// Ending the process.

namespace orvatel {

// Flushes standard output and error and ends the process at once. Static
// destructors and atexit handlers are skipped on purpose: the listener and the
// session threads are still blocked in their reads, and the process ending is
// what ends them (joining them would hold the exit forever).
[[noreturn]] void EndProcess(int status);

// Waits for one key from the terminal in raw mode, when there is one (the
// controlling terminal, else standard input if it is a terminal); returns at
// once without a terminal. Returns true when the key was the terminal's
// interrupt or quit key (Ctrl+C, Ctrl+\), which raw mode delivers as bytes.
bool WaitForKey();

// Logs "Press any to exit", waits for a key and ends with status 0; the
// interrupt and quit keys end it with status 2 like their signals would.
[[noreturn]] void PauseAndExit();

}  // namespace orvatel

#pragma once
// The soft limit of open files, raised to the hard limit at start-up: every
// session holds several sockets, and the usual soft limit of 1024 is reached
// by a few hundred of them.

namespace orvatel {

// Best effort: a limit that cannot be raised stays as it is.
void RaiseOpenFilesLimit();

}  // namespace orvatel

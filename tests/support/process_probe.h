#pragma once
// Reads a running process's resource use from /proc.
namespace testsupport {
int ThreadCount(int pid);
int OpenFdCount(int pid);
long RssKiB(int pid);
// Peak resident set size (VmHWM); -1 when unreadable.
long PeakRssKiB(int pid);
}  // namespace testsupport

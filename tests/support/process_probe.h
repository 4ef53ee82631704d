#pragma once
// Reads a running process's resource use from /proc.
namespace testsupport {
int ThreadCount(int pid);
int OpenFdCount(int pid);
long RssKiB(int pid);
}  // namespace testsupport

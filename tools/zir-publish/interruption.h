// Ctrl-C, a hang-up or a TERM end a long command in order: the signal is
// taken by a thread of its own, the program the command runs (7-Zip) is
// stopped, and the command's steps see Interrupted() and fail, so what a
// build staged is removed as for any failure. (A KILL cannot be caught: its
// leftovers carry temporary names only and go with the next build.)
#pragma once

#include <sys/types.h>

namespace zir::publish {

// Once, first thing in main, before any other thread exists.
void WatchInterruptions();
// The signal that arrived, or 0.
int Interrupted();
// The program running for the command now (0: none), stopped on a signal.
void SetRunningChild(pid_t pid);
// In a child between fork and exec: the signals taken again by default.
void ReleaseSignalsInChild();

}  // namespace zir::publish

// How a run of the test client ends when it is stopped from outside: SIGINT or SIGTERM prints
// one line saying so and ends the process with the shell's status for that signal (128 plus
// its number: 130 and 143), so that exit status 0 stays the mark of a completed run. This holds
// from the start of pipeline test mode on, whether or not the server of the same process has
// opened its port.
//
// Thread-safety: call once, on the main thread, before any other thread of the process exists.
// The signals are blocked in the calling thread and so in every thread started after it; only
// the watcher thread this starts takes them.
#pragma once

namespace PipelineTest {

void EndRunOnStopSignal();

}  // namespace PipelineTest

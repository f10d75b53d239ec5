// The load-test client of pipeline test mode: three timed tests (sequential,
// pipelined and batched SET/GET traffic) against a server reached over TCP,
// with a throughput report.
//
// Thread-safety: RunTest runs once per process and blocks its caller;
// everything it starts has ended when it returns or throws.
#pragma once

#include <string>
#include <vector>

namespace PipelineTest {

// Reads the test client's options from the whole command line, prints the
// settings, checks them, runs the sequential, pipelined and batched tests one
// after another and prints "\nPipeline Test completed.". Throws (a
// std::runtime_error or derived) with the first error when the settings are
// unusable or a test fails: a connection that cannot be made, a refused
// password, a read or write error. Nothing is printed after the error.
void RunTest(const std::vector<std::string>& args);

}  // namespace PipelineTest

#include "pipeline_test/interruption.h"

#include <pthread.h>
#include <signal.h>

#include <string>
#include <thread>

#include "platform/console.h"
#include "platform/process_exit.h"

namespace PipelineTest {

void EndRunOnStopSignal() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Blocked everywhere and taken by one thread with sigwait, so that no handler of the server
  // (which would end the process with status 0) ever sees them.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::thread([stop_signals] {
    int signal_number = 0;
    while (sigwait(&stop_signals, &signal_number) != 0) {
    }
    platform::WriteLine(std::string("Pipeline Test interrupted by ") +
                        (signal_number == SIGINT ? "SIGINT" : "SIGTERM") + ".");
    platform::ExitProcess(128 + signal_number);
  }).detach();  // runs until the process ends
}

}  // namespace PipelineTest

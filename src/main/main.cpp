// The program's entry: blocks the stop signals, brings the server up through its owner (the
// App), serves until SIGINT or SIGTERM, then takes it down.
//
// Design note. SIGINT and SIGTERM are blocked before the first thread starts, so every thread
// inherits the mask and only main receives them, through sigwait. The first signal starts the
// shut-down; later ones stay pending and are never read, which is how a second signal during
// stopping is ignored. Threads that the shut-down sequence does not stop end with the process:
// after the last line, main leaves with _exit so that no destructor runs under them.
#include <curl/curl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "main/app.h"
#include "main/heap_sampling.h"

int main(int /*argc*/, char** argv) {
  // Before anything else: this may start the program afresh with heap sampling on.
  qv::main::EnsureHeapSampling(argv);
  // A write to a closed socket (a client, Redis) must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // libcurl's global set-up is not thread-safe: do it before any thread.
  curl_global_init(CURL_GLOBAL_DEFAULT);

  // Never destroyed (see the design note): it lives until _exit.
  auto* app = new qv::main::App();
  app->Start();

  // Serve until the first signal.
  int sig = 0;
  while (sigwait(&stop_signals, &sig) != 0) {
  }
  app->Shutdown(sig);
  std::fflush(nullptr);
  _exit(0);
}

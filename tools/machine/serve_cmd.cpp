// velmora-machine serve: the model's broker in the foreground, until SIGTERM or SIGINT. The
// processes of every account but root reach the model through it (internal/platform/broker.h).
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <thread>

#include "internal/platform/broker.h"
#include "tools/machine/commands.h"

namespace velmora::machine {

int ServeCmd(const Args& args) {
  if (!args.empty()) {
    std::fprintf(stderr, "usage : velmora-machine serve\n");
    return 2;
  }
  // The signals are taken by one waiting thread, never by the request threads.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto server = platform::broker::Server::Listen();
  if (!server) {
    std::fprintf(stderr, "erreur : %s\n", server.error().Text().c_str());
    return 1;
  }
  std::jthread waiter([&] {
    int sig = 0;
    sigwait(&set, &sig);
    (*server)->Stop();
  });
  std::printf("courtier du modèle prêt\n");
  std::fflush(stdout);
  auto err = (*server)->Serve();
  // Serve also ends on its own error: the waiter is released by a signal to ourselves.
  if (err) {
    std::fprintf(stderr, "erreur : %s\n", err.Text().c_str());
    ::kill(::getpid(), SIGTERM);
  }
  waiter.join();
  return err ? 1 : 0;
}

}  // namespace velmora::machine

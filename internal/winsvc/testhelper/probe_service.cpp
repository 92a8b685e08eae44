// Test helper run by the model's service manager as the service "probe": writes every
// notification and stop reason it receives to the file named by argv[1], one line each.
// argv[2] picks the body: "wait" ends on cancellation, "hang" ignores it, "fail" returns an
// error at once. argv[3], when given, is the stop wait in milliseconds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "internal/winsvc/service.h"

namespace {

std::mutex mu;

void note(const std::string& file, const std::string& line) {
  std::lock_guard l(mu);
  std::ofstream(file, std::ios::app) << line << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmora;
  if (argc < 3) return 2;
  std::string file = argv[1];
  std::string mode = argv[2];
  winsvc::Options opts;
  if (argc > 3) opts.stopWait = std::chrono::milliseconds(std::atoi(argv[3]));
  winsvc::Hooks h;
  h.Main = [file, mode](std::stop_token st, winsvc::NotificationQueue& q) -> common::Error {
    if (mode == "fail") return common::Error::New("échec voulu");
    note(file, "main");
    while (auto n = q.Pop(st))
      note(file, n->Kind + " " + std::to_string(n->Type) + " " + std::to_string(n->Session));
    if (mode == "hang")
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    return {};
  };
  h.OnStop = [file](std::string_view why) { note(file, "onstop " + std::string(why)); };
  auto name = winsvc::StartedByManager();
  if (!name) return 3;
  winsvc::Outcome out = winsvc::RunService(*name, h, opts);
  note(file, "exit " + std::to_string(out.exitCode) + " " + out.err.Text());
  std::fflush(nullptr);
  // A body still running must not race the process's static destructors.
  std::_Exit(int(out.exitCode));
}

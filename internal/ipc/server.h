#pragma once
// The service's side of the pipe: accepts connections, identifies each caller by account as it
// connects (an unknown account is refused there) and by process once its first line has
// arrived, limits how many connections exist and wait, hands each
// request to the Handler in arrival order and lets the rest of the service push messages.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/common/error.h"
#include "internal/common/result.h"
#include "internal/ipc/messages.h"
#include "internal/platform/pipe.h"

namespace velmora::ipc {

// Implemented by the service.
class Handler {
 public:
  virtual ~Handler() = default;
  // One request from a caller of that account. The server fills the reply's type and id.
  virtual Result Handle(const std::string& sid, const Request& req) = 0;
  // What a newly admitted connection of that account receives, and again after each ping.
  virtual std::vector<Message> Hello(const std::string& sid) = 0;
};

// What one line asks the server to write: the reply, if any, then the hello set when hello
// is true. Errors inside the handler (crashes included) are reported through onError.
struct LineOutcome {
  std::optional<std::string> reply;
  bool hello = false;
};
LineOutcome HandleLine(Handler& h, const std::string& sid, uint32_t pid, std::string_view line,
                       const std::function<void(const common::Error&)>& onError);

// The caller's account and process on a server-side connection.
common::Result<std::string> ClientSID(const platform::PipeConn& conn);
common::Result<uint32_t> ClientPID(const platform::PipeConn& conn);

class Server {
 public:
  ipc::Handler* Handler = nullptr;
  std::function<common::Result<std::string>(const platform::PipeConn&)> SIDOf;
  std::function<common::Result<uint32_t>(const platform::PipeConn&)> PIDOf;  // optional
  int MaxConn = 0;  // 0: 64
  int PerSID = 0;   // 0: 4
  std::function<void(const common::Error&)> OnError;
  std::chrono::milliseconds Idle{0};  // 0: 10 minutes
  // Shortened by tests only.
  std::chrono::milliseconds FirstLine{std::chrono::seconds(3)};
  std::chrono::milliseconds WriteTimeout{std::chrono::seconds(2)};
  int MaxPending = 32;
  // Connections of one account waiting for their first line: one account cannot fill the
  // shared places above and starve the others (the child's interface among them).
  int MaxPendingPerSID = 8;

  Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Closes and waits for every serving task. Virtual: the service keeps a server that also
  // owns its listener and handler.
  virtual ~Server();

  // The accept loop; no error when it ends because of Close. Waits for the serving tasks
  // before returning. The listener must outlive the call.
  common::Error Serve(platform::PipeListener& listener);
  void Close();
  // Writes m to every admitted connection whose SID passes filter (all when filter is
  // empty); returns how many writes succeeded.
  int Push(const std::function<bool(const std::string&)>& filter, const Message& m);
  int PushEach(const std::function<std::optional<Message>(const std::string&)>& compose);
  // Non-zero process ids of the admitted connections of that SID.
  std::vector<uint32_t> PIDs(const std::string& sid);
  // Connections accepted and not yet identified.
  int Pending() const { return pending_.load(); }
  // Admitted connections.
  size_t Admitted();

 private:
  struct client {
    std::shared_ptr<platform::PipeConn> conn;
    std::string sid;
    uint32_t pid = 0;
    std::mutex wmu;
  };
  struct task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void serveOne(const std::shared_ptr<platform::PipeConn>& conn, const std::string& sid);
  bool takePending(const std::string& sid);
  void releasePending(const std::string& sid);
  void releasePendingLocked(const std::string& sid);
  common::Error write(client& c, const std::string& text);
  void report(const common::Error& err);
  void forget(const std::shared_ptr<platform::PipeConn>& conn);
  void reapTasks(bool all);

  std::mutex mu_;
  platform::PipeListener* listener_ = nullptr;
  bool closed_ = false;
  std::vector<std::shared_ptr<client>> admitted_;
  std::vector<std::shared_ptr<platform::PipeConn>> open_;  // every live connection, for Close
  std::atomic<int32_t> pending_{0};             // changed under mu_, read without it
  std::map<std::string, int, std::less<>> pendingBySid_;
  std::mutex tasksMu_;
  std::vector<task> tasks_;
};

}  // namespace velmora::ipc

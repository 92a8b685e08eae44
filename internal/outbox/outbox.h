#pragma once
// The upload queue: everything the agent reports to the console (events, usage rows, child
// requests) waits here, in the same encrypted database as the store, until the console link
// confirms it. Rows are sealed with the store's key under "outbox:" + kind. The queue is bounded:
// past the bound usage rows are merged (no counted minute is lost) and then the oldest other rows
// go. A batch that was sent but not confirmed keeps its batch id across restarts ("outbox.inflight"),
// so the console can store it once however often it arrives.
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/clock.h"
#include "internal/common/error.h"
#include "internal/common/json.h"
#include "internal/common/result.h"
#include "internal/store/store.h"

namespace velmora::outbox {

// The bound of every program.
inline constexpr int64_t kMax = 50000;
// Store key of the batch sent and not yet confirmed.
inline constexpr std::string_view kInflightKey = "outbox.inflight";
// Rows per batch when the caller gives none.
inline constexpr int kDefaultBatch = 500;

// One usage row: minutes of an application (domain empty) or of a site (app empty).
struct Usage {
  std::string childId;
  std::string day;  // YYYY-MM-DD
  std::string app;
  std::string domain;
  int64_t minutes = 0;
};
// {"child_id", "day", "app", "domain", "minutes"}, all present, in this order.
common::OJson ToJson(const Usage& u);
common::Error Decode(const common::Json& j, Usage& u);

// A send that delivered the first `Sent` items and then failed with `Err`.
struct PartialError {
  int64_t Sent = 0;
  common::Error Err;
  // "envoi partiel (%d envoyés) : %v", still recognisable as Err.
  common::Error AsError() const;
};

// What an uploader reports: no error when every item was delivered; a partial send keeps
// how many items went before the failure.
struct UploadResult {
  UploadResult() = default;
  UploadResult(common::Error e) : err(std::move(e)) {}  // NOLINT: implicit by design
  UploadResult(const PartialError& p) : err(p.AsError()), partial(p) {}  // NOLINT
  common::Error err;
  std::optional<PartialError> partial;
};

// (kind, the items' JSON in queue order, batch id) → result.
using Uploader =
    std::function<UploadResult(std::string_view kind, const std::vector<std::string>& items, const std::string& batchId)>;

struct DrainResult {
  int64_t sent = 0;  // rows delivered (and deleted) by this drain
  common::Error err;
  // With the partial count when the uploader's error was a partial send.
  std::optional<PartialError> partial;
};

// A random version-4 UUID in lower-case canonical form.
common::Result<std::string> NewBatchID();

class Outbox {
 public:
  // Creates the table when needed and counts its rows. The outbox keeps a connection of its own
  // to the store's file, so that its transactions never take in a store write made meanwhile by
  // another task (a rolled-back compaction must not undo it).
  static common::Result<std::unique_ptr<Outbox>> Open(std::shared_ptr<store::Store> st, int64_t max = kMax,
                                                      const common::WallClock& clock = common::SystemWall());
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Queues one item; past the bound it compacts and returns the compaction's error (the item
  // itself is stored by then).
  common::Error Push(std::string_view kind, const common::OJson& value);
  int64_t Len();
  // Drops every queued row and the batch in flight: what was queued for a family must not
  // reach another (a device enrolled again after its revocation).
  common::Error Clear();
  // Uploads batches until the queue is empty or the uploader fails. A batch is the run of rows
  // of one kind at the head of the queue, at most n rows (n <= 0: 500).
  DrainResult DrainBatches(const Uploader& up, int n);

  struct Token {
   private:
    friend class Outbox;
    Token() = default;
  };
  Outbox(Token, std::shared_ptr<store::Store> st, sqlite3* db, int64_t max, const common::WallClock& clock);

 private:
  struct Row {
    int64_t id = 0;
    std::string kind;
    std::string sealed;
  };
  struct Inflight {
    std::string kind;
    int64_t first = 0;
    int64_t last = 0;
    std::string id;
  };

  common::Error compactLocked();
  std::optional<Inflight> loadInflight();
  common::Error deleteRows(const std::vector<int64_t>& ids);

  std::shared_ptr<store::Store> st_;
  sqlite3* db_;
  std::mutex mu_;
  int64_t count_ = 0;
  int64_t max_;
  const common::WallClock& clock_;
};

}  // namespace velmora::outbox

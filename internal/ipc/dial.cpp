#include "internal/ipc/dial.h"

#include "internal/platform/accounts.h"

namespace velmora::ipc {

using common::Error;

common::Result<platform::PipeConn> Dial(std::string_view name) {
  auto conn = platform::PipeConnect(name, std::chrono::seconds(3));
  if (!conn) return conn.error();
  if (auto err = ServerIsSystem(*conn)) {
    conn->Close();
    return err;
  }
  return std::move(*conn);
}

Error ServerIsSystem(const platform::PipeConn& conn) {
  if (conn.Fd() < 0) return Error::New("ipc : connexion sans descripteur");
  auto owner = platform::PipeServerOwnerSid(conn);
  if (!owner) {
    if (owner.error().Is(platform::kErrAccountNotFound)) return Error::New("ipc : propriétaire du tube inconnu");
    return Error::Wrap("ipc : propriétaire du tube illisible", owner.error());
  }
  if (*owner == platform::kLocalSystemSid || *owner == platform::kAdministratorsSid) return Error();
  return Error::New("ipc : le tube n'appartient pas au service (propriétaire " + *owner + ")");
}

}  // namespace velmora::ipc

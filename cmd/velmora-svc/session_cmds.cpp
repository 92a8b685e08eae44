#include "cmd/velmora-svc/session_cmds.h"

namespace velmora::svc {

common::Error SessionsCommand(std::ostream&) { return common::Error::New("sessions : pas encore disponible"); }
common::Error LockCommand(const std::vector<std::string>&) { return common::Error::New("lock : pas encore disponible"); }
common::Error LockSessionCommand() { return common::Error::New("locksession : pas encore disponible"); }

}  // namespace velmora::svc

// Placeholders until the setup and removal commands land; each file that brings a real body
// removes its line here.
#include "cmd/velmora-svc/setup_cmds.h"

namespace velmora::svc {

using common::Error;

Error InstallCommand() {
  return Error::New("install : pas encore disponible");
}
Error ConfigureCommand() {
  return Error::New("configure : pas encore disponible");
}
Error UninstallCommand() {
  return Error::New("uninstall : pas encore disponible");
}
Error CleanupCommand(const CleanupOptions&) {
  return Error::New("cleanup : pas encore disponible");
}
Error AccountsCommand(const std::vector<std::string>&, std::ostream&) {
  return Error::New("accounts : pas encore disponible");
}

}  // namespace velmora::svc

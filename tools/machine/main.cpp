// velmora-machine: the operator's and the tests' handle on the machine model under
// $VELMORA_ROOT. Output is plain lines a script can read; errors go to standard error with a
// non-zero exit code.
#include <cstdio>
#include <string>

#include "tools/machine/commands.h"

namespace {

// The model's verbs, one line each: the contract the scripts and the tests rely on. Root runs
// every verb on the model's files directly; other accounts' programs reach the model through
// `serve` (see docs/machine-model-broker.md).
constexpr const char* kUsage =
    "usage : velmora-machine GROUPE VERBE ...\n"
    "  account add NOM [--uid N] [--admin] [--fullname TEXTE] | list\n"
    "  session logon NOM | lock ID | unlock ID | disconnect ID | logoff ID | list\n"
    "          | state ID active|connected|disconnected\n"
    "  session run ID PROGRAMME [ARG...]        lance le programme dans la session ; affiche le pid\n"
    "  reg set|get|del|list HKLM\\CLÉ [NOM] [TYPE VALEUR] [--32]\n"
    "  service create NOM PROGRAMME [ARGS...] | start NOM | stop NOM | control NOM ... | query NOM\n"
    "          | delete NOM | list\n"
    "  adapter add NOM [--dhcp-dns ADRESSES] [--type N] | list | dns GUID 4|6 SERVEURS\n"
    "  adapter fail GUID on|off                 ses écritures DNS échouent (\"Accès refusé.\")\n"
    "  firewall netns NOM|-                     lie le pare-feu à /run/netns/NOM (- : l'espace de l'appelant)\n"
    "  firewall list | del CLÉ | boot           filtres ; suppression ; redémarrage de Windows\n"
    "  dns resolve NOM [A|AAAA] | flushes       résolution comme le PC ; vidages du cache\n"
    "  clock show | set RFC3339 | shift ±SECONDES | reset   horloge système (réglage : root)\n"
    "  file version CHEMIN [--company T] [--original-name T] [--lang 040c04b0]\n"
    "  process list [--session ID]              PID SESSION UID IMAGE\n"
    "  serve                                    courtier du modèle pour les autres comptes\n"
    "  desktop show SESSION                     icon RRGGBB|absent, tip, balloon, window, idle, foreground\n"
    "          | menu SESSION | click SESSION ID | tray-click SESSION | balloon-click SESSION\n"
    "          | shell-restart SESSION | idle SESSION N|active | foreground SESSION PID|IMAGE\n"
    "          | colorfilter SESSION on|off|broken|working   filtre de couleur ; show : gray, filter\n"
    "  wifi set FICHIER|-                       ce qu'affiche le netsh du modèle (code 0)\n"
    "  wifi off|hang                            netsh affiche l'erreur du service WLAN et sort en 1 | ne finit jamais\n"
    "  programs                                 une ligne par programme lancé : RFC3339 PROGRAMME ARG…\n";

}  // namespace

// Picks a handler by the first word, compared exactly and with case, and returns the handler's
// result as the process exit code.
int main(int argc, char** argv) {
  using namespace velmora::machine;
  // Must come before argv[1] is read. It also guarantees that argv + 2 is not past argv + argc
  // when args is built.
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::string group = argv[1];
  // The group word is dropped: "dns resolve NAME" reaches DnsCmd as {"resolve", "NAME"}. With a
  // group alone args is empty, so a handler has to check that before it reads args[0].
  Args args(argv + 2, argv + argc);
  if (group == "account") return AccountCmd(args);
  // Has to stand before the general session line, which would otherwise take "run" as well. The
  // word "run" stays in args[0], so the session ID is args[1] and the program args[2].
  if (group == "session" && !args.empty() && args[0] == "run") return SessionRunCmd(args);
  // Takes the other session verbs and also a bare "session", since the line above needs at least
  // one word.
  if (group == "session") return SessionCmd(args);
  if (group == "reg") return RegCmd(args);
  if (group == "service") return ServiceCmd(args);
  if (group == "adapter") return AdapterCmd(args);
  if (group == "clock") return ClockCmd(args);
  if (group == "serve") return ServeCmd(args);
  if (group == "file") return FileCmd(args);
  if (group == "process") return ProcessCmd(args);
  if (group == "firewall") return FirewallCmd(args);
  if (group == "dns") return DnsCmd(args);
  if (group == "desktop") return DesktopCmd(args);
  if (group == "wifi") return WifiCmd(args);
  // This group has no verb; ProgramsCmd answers any further word with its usage and exit 2.
  if (group == "programs") return ProgramsCmd(args);
  // The unknown word is named ahead of the full usage. Both go to standard error, so a script
  // reading standard output gets nothing, and the exit code is 2 as for a missing group.
  std::fprintf(stderr, "erreur : commande inconnue %s\n%s", group.c_str(), kUsage);
  return 2;
}

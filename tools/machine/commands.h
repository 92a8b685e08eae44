#pragma once
// Sub-command groups of velmora-machine. Each group lives in its own *_cmd.cpp file and
// returns the process exit code; args are the words after the group name.
#include <string>
#include <vector>

namespace velmora::machine {

using Args = std::vector<std::string>;

int AccountCmd(const Args& args);   // account add|list
int SessionCmd(const Args& args);   // session logon|lock|unlock|disconnect|logoff|list
int RegCmd(const Args& args);       // reg set|get|del|list
int ServiceCmd(const Args& args);   // service create|start|stop|control|list
int AdapterCmd(const Args& args);   // adapter add|list|dns
int ClockCmd(const Args& args);     // clock show|set|shift|reset
int ServeCmd(const Args& args);     // serve (the model's broker, foreground)
int FileCmd(const Args& args);      // file version
int SessionRunCmd(const Args& args);  // session run
int ProcessCmd(const Args& args);   // process list
int DesktopCmd(const Args& args);   // desktop show|menu|click|tray-click|balloon-click|shell-restart|idle|foreground

}  // namespace velmora::machine

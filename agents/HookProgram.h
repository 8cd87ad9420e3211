#pragma once
// The hook program's logic; agents/hook/main.cpp only calls hookMain.
//
// Hook mode ("claude", "codex") forwards one hook event over the agent bridge
// and, for a permission request, prints the decision; it always exits 0 and
// prints nothing when there is no decision. Status-line mode forwards the usage
// limits of Claude Code's status-line input and runs the user's own status-line
// command (--wrap) or prints a short line of its own. Nothing is logged.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Models.h"
#include "XdgPaths.h"

namespace tarnwick::hook {

struct Options {
    std::string mode;
    std::optional<std::string> socket;
    double wait = 90;
    std::optional<std::string> wrap;  // the user's status-line command
};

inline constexpr const char* kUsage =
    "usage: tarnwick-hook claude|codex|statusline [--socket PATH] [--wait SECONDS] [--wrap BASE64]\n";

// args[0] is the program name. Unreadable values keep the previous one; a
// "--wait" that is not a finite number counts as unreadable, while a negative
// one is kept (the hook sends it clamped to 0).
Options parseOptions(const std::vector<std::string>& args);

using Environment = xdg::Environment;
using xdg::processEnvironment;

// --socket, else $TARNWICK_AGENT_SOCKET, else the support folder's agents.sock.
std::string socketPath(const Options& options, const Environment& env = processEnvironment);

int runHook(AgentTool tool, const Options& options);
int runStatusLine(const Options& options);

int hookMain(int argc, char** argv);

}  // namespace tarnwick::hook

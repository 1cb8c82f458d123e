// The command line of yorbed-attach.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace yorbe {

struct attachOptions {
  std::string sshDest;    // empty: the daemon of this machine
  std::string slot = "main";
  std::string session;    // the session to attach to (not with list)
  bool list = false;
  bool status = false;    // what runs for the slot on this machine
  bool json = false;
  bool clipboard = false;  // OSC 52 clipboard writes from the session reach the terminal
  bool help = false;
};

// Parses the arguments after the program name. Flags take one or two dashes and their
// value as the next argument or after "="; "--" ends the flags.
result<attachOptions> parseAttachArgs(const std::vector<std::string>& args);

// The text --help prints.
std::string attachUsage();

}  // namespace yorbe

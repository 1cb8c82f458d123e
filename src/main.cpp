/*
 * Prepares process-wide state, then hands the arguments without the program name to either the CLI
 * or the general run, whose result becomes the exit status.
 */
#include <string>
#include <vector>

#include "app_commands.h"
#include "common/build_identity.h"
#include "cli/cli.h"
#include "common/fault.h"
#include "serve_command.h"

int main(int argc, char** argv) {
  yorbe::ignoreSigpipe();
  yorbe::initKeeperIdleTimeout();
  std::string program = argc > 0 ? argv[0] : "yorbed";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (yorbe::shouldRunCLIForInvocation(program, args)) return yorbe::runCLI(args, yorbe::appCommandFamilies());
  return yorbe::run(args, 0, 1, 2);
}

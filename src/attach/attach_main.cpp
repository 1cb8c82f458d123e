/*
 * Passes the arguments after the program name and the standard descriptors to runAttachCommand.
 */
#include <string>
#include <vector>

#include "attach/attach_client.h"
#include "common/fault.h"

int main(int argc, char** argv) {
  yorbe::ignoreSigpipe();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return yorbe::runAttachCommand(args, 0, 1, 2);
}

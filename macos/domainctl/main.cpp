// vessamoor-domainctl: the host app runs it with one command word to manage the product's File
// Provider domain. One line of output per run; exit status 0 on success, 1 when the operation
// fails, 2 when the arguments form no command.
#include <cstdlib>
#include <string>
#include <vector>

#include "macos/domainctl/DiskUsage.h"
#include "macos/domainctl/DomainCommands.h"
#include "macos/domainctl/DomainStatus.h"
#include "macos/domainctl/Output.h"

namespace {

struct Command {
  const char* word;
  int (*run)();
};

// In the order in which the word is compared.
constexpr Command kCommands[] = {
    {"add-domain", domainctl::addDomain},
    {"remove-domain", domainctl::removeDomain},
    {"signal", domainctl::signalWorkingSet},
    {"resolve-sign-in", domainctl::resolveSignIn},
    {"resolve-server-unreachable", domainctl::resolveServerUnreachable},
    {"pause", domainctl::pauseSync},
    {"resume", domainctl::resumeSync},
    {"status", domainctl::printStatus},
};

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv, argv + argc);
  const std::string usage =
      "usage: vessamoor-domainctl <add-domain|remove-domain|signal|resolve-sign-in|"
      "resolve-server-unreachable|pause|resume|status|disk-usage [item identifier...]>";

  if (arguments.size() < 2) {
    domainctl::writeErrorLine(usage);
    std::exit(2);
  }
  // Before the count test: "disk-usage" takes any number of item identifiers, none included.
  if (arguments[1] == "disk-usage") {
    std::exit(domainctl::printDiskUsage({arguments.begin() + 2, arguments.end()}));
  }
  if (arguments.size() != 2) {
    domainctl::writeErrorLine(usage);
    std::exit(2);
  }
  for (const auto& command : kCommands) {
    if (arguments[1] == command.word) std::exit(command.run());
  }
  domainctl::writeErrorLine("unknown command " + arguments[1]);
  std::exit(2);
}

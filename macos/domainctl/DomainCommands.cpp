/*
 * Implements the domain commands as thin wrappers around the File Provider manager. Each command
 * builds the product's domain and makes one manager call through waitForError, which blocks until
 * the completion delivers its optional error. It then hands that error to finish, which writes the
 * single success or failure line and picks the exit status. Commands that act on an existing
 * domain go through withManager, which asks managerOrComplain first and stops with 1 when there is
 * no manager. Adding and removing the domain use the manager's static calls and need none.
 */
#include "macos/domainctl/DomainCommands.h"

#include <string>

#include "macos/Vessamoor/Config.h"
#include "macos/domainctl/Output.h"
#include "macos/domainctl/Waiting.h"

namespace domainctl {
namespace {

using platform::Error;
using platform::domains::FileProviderDomain;
using platform::domains::FileProviderManager;

// The reason the user sees for a pause; it sends them to the menu bar icon to resume.
const std::string pausedReason =
    "Sync is paused. Resume it from the Vessamoor icon in the menu bar.";

using Completion = FileProviderManager::Completion;

// The completion's optional error becomes the waited-for record: none means the call succeeded.
std::optional<Error> waitForError(const std::function<void(Completion)>& call) {
  return waitForCompletion<std::optional<Error>>(call);
}

// The failure line is the prefix followed by the error's localized description, so each prefix
// ends in a colon and a space.
int finish(const std::optional<Error>& error, const char* successLine, const char* failurePrefix) {
  if (!error) {
    writeOutputLine(successLine);
    return 0;
  }
  writeErrorLine(failurePrefix + error->localizedDescription());
  return 1;
}

// Runs one call on the domain's manager; without a manager, no call and no semaphore.
int withManager(const std::function<void(const FileProviderManager&, Completion)>& call,
                const char* successLine, const char* failurePrefix) {
  auto manager = managerOrComplain();
  if (!manager) return 1;
  // The lambda captures by reference, which holds only because waitForError returns after the
  // completion has run.
  return finish(waitForError([&](Completion done) { call(*manager, std::move(done)); }),
                successLine, failurePrefix);
}

int signalResolved(int code, const char* successLine, const char* failurePrefix) {
  return withManager(
      [code](const FileProviderManager& m, Completion done) {
        // The error handed to the system is rebuilt from the File Provider error domain and the
        // given code, marking errors of that kind as resolved.
        m.signalErrorResolved(Error(platform::kFileProviderErrorDomain, code), std::move(done));
      },
      successLine, failurePrefix);
}

}  // namespace

// The domain is built from the configured identifier and the display name "Vessamoor", the same
// pair that addDomain and removeDomain register and remove.
std::optional<FileProviderManager> managerOrComplain() {
  auto manager = FileProviderManager::managerForDomain(
      FileProviderDomain(vessamoor::domainIdentifier(), "Vessamoor"));
  if (!manager)
    writeErrorLine("no manager for the domain \u2014 register it with add-domain first");
  return manager;
}

int addDomain() {
  const FileProviderDomain domain(vessamoor::domainIdentifier(), "Vessamoor");
  return finish(waitForError([&](Completion done) {
                  FileProviderManager::addDomain(domain, std::move(done));
                }),
                "domain Vessamoor registered", "adding the domain failed: ");
}

int removeDomain() {
  const FileProviderDomain domain(vessamoor::domainIdentifier(), "Vessamoor");
  return finish(waitForError([&](Completion done) {
                  FileProviderManager::removeDomain(domain, std::move(done));
                }),
                "domain Vessamoor removed", "removing the domain failed: ");
}

int signalWorkingSet() {
  return withManager(
      [](const FileProviderManager& m, Completion done) {
        m.signalEnumerator(platform::domains::kWorkingSetContainerItemIdentifier, std::move(done));
      },
      "signalled the working set", "signalling the working set failed: ");
}

int resolveSignIn() {
  return signalResolved(platform::domains::kNotAuthenticatedErrorCode,
                        "signalled the sign-in resolved",
                        "signalling the sign-in resolved failed: ");
}

int resolveServerUnreachable() {
  return signalResolved(platform::domains::kServerUnreachableErrorCode,
                        "signalled the host app reachable",
                        "signalling the host app reachable failed: ");
}

int pauseSync() {
  return withManager(
      [](const FileProviderManager& m, Completion done) {
        // The paused reason is what the user sees; no disconnect options are set.
        m.disconnect(pausedReason, /*options=*/0, std::move(done));
      },
      "sync paused", "pausing sync failed: ");
}

int resumeSync() {
  return withManager(
      [](const FileProviderManager& m, Completion done) { m.reconnect(std::move(done)); },
      "sync resumed", "resuming sync failed: ");
}

}  // namespace domainctl

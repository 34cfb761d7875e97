// pending_renames: applies the renames and deletes scheduled for the next
// restart (plat/restart.h), in order; an entry that fails stays listed,
// unless nothing is left to apply, and is named with why on standard error.
//
//   pending_renames            the boot list, <system root>/pending-renames
//                              (run as root when the machine starts)
//   pending_renames --user     the user's list, <state root>/pending-renames
//
// Exit code 0 when every entry was applied, 1 when some failed, 2 when the
// list was refused (not root's with mode 0600, or not the user's).
#include <cstdio>
#include <cstring>
#include <string>

#include "plat/restart.h"
#include "toolargs/ToolArgs.h"

namespace {

constexpr toolargs::Tool kTool = {
    "pending_renames",
    "usage: pending_renames [--user]\n"
    "Applies the renames and deletes scheduled for the next restart, in order: the\n"
    "boot list <system root>/pending-renames (run as root when the machine starts),\n"
    "or with --user the user's list <state root>/pending-renames. An entry that fails\n"
    "is named with why on standard error and stays listed, to be tried again, unless\n"
    "nothing is left to apply. Prints \"applied N, failed M\". Exit code: 0 every entry\n"
    "applied, 1 some failed, 2 the list was refused (not root's with mode 0600, or not\n"
    "the user's) or a usage error.\n"};

}  // namespace

int main(int argc, char** argv) {
    toolargs::HandleStandardAlone(kTool, argc, argv);
    bool user = argc > 1 && std::strcmp(argv[1], "--user") == 0;
    if (argc > 2) return toolargs::UsageError(kTool, "takes at most one argument, --user");
    if (argc == 2 && !user) return toolargs::Reject(kTool, argv[1]);
    auto list = user ? plat::restart::UserListPath() : plat::restart::BootListPath();
    if (list.empty()) return 0;  // no system root: nothing to apply at boot
    auto result = plat::restart::ApplyList(list, !user);
    if (!result) {
        std::fprintf(stderr, "pending_renames: %s refused\n", list.c_str());
        return 2;
    }
    for (const plat::restart::ApplyFailure& failure : result->failures) {
        const std::string what = failure.entry.to.empty()
                                     ? "the deletion of " + failure.entry.from
                                     : "the replacement of " + failure.entry.to + " by " + failure.entry.from;
        std::fprintf(
            stderr, "pending_renames: %s failed (%s); %s\n", what.c_str(), failure.why.c_str(),
            failure.kept ? ("it stays listed in " + list.string()).c_str() : "nothing is left to apply");
    }
    std::printf("applied %zu, failed %zu\n", result->applied, result->failed);
    return result->failed == 0 ? 0 : 1;
}

// pending_renames: applies the renames and deletes scheduled for the next
// restart (plat/restart.h), in order, and empties the list.
//
//   pending_renames            the boot list, <system root>/pending-renames
//                              (run as root when the machine starts)
//   pending_renames --user     the user's list, <state root>/pending-renames
//
// Exit code 0 when every entry was applied, 1 when some failed, 2 when the
// list was refused (not root's with mode 0600, or not the user's).
#include <cstdio>
#include <cstring>

#include "plat/restart.h"
#include "toolargs/ToolArgs.h"

namespace {

constexpr toolargs::Tool kTool = {
    "pending_renames",
    "usage: pending_renames [--user]\n"
    "Applies the renames and deletes scheduled for the next restart, in order, and\n"
    "empties the list: the boot list <system root>/pending-renames (run as root when\n"
    "the machine starts), or with --user the user's list <state root>/pending-renames.\n"
    "Prints \"applied N, failed M\". Exit code: 0 every entry applied, 1 some failed,\n"
    "2 the list was refused (not root's with mode 0600, or not the user's) or a usage\n"
    "error.\n"};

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
    std::printf("applied %zu, failed %zu\n", result->applied, result->failed);
    return result->failed == 0 ? 0 : 1;
}

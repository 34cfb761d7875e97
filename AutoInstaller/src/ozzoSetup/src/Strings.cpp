#include "ozzosetup/Strings.h"

#include "pelmgr/ProcessList.h"

namespace ozzosetup {

const char* LoadText(uint32_t id) {
    switch (id) {
        case IDS_TITLE: return "ozzo Auto Installer";
        case IDS_COL_CONTROLS: return "Installed Controls";
        case IDS_REBOOT: return "Once your installation is complete, you must restart your computer.";
        case IDS_DOWNLOAD_FAILED: return "An error occurred while downloading.";
        case IDS_INSTALL_FAILED: return "An error occurred during installation.";
        case IDS_BAD_START: return "The installation program was launched improperly.";
        case pelmgr::kQuestionUninstall:
        case pelmgr::kQuestionInstall: return pelmgr::QuestionText(id);
        case IDS_UNINSTALL_DONE: return "Uninstall was successful.";
        case IDS_LIST_FAILED: return "An error occurred while updating files.";
        case IDS_CHOOSE: return "Please choose the control(s) you want to remove.";
        case IDS_COL_VERSION: return "Version";
        case IDS_COL_STATUS: return "Status";
        case IDS_INSTALLED: return "Installed";
        case IDS_CRASHED: return "Crashed";
        case IDS_NOT_ADMIN:
            return "Your Windows user account is not an administrator. \nozzo Auto Installer is accessible through "
                   "Windows Administrator accounts only.";
        case IDS_RESTART_FIREFOX:
            return "To complete the plug-in installation, you have to restart Firefox.\nDo you wish to restart?";
        default: return "";
    }
}

}  // namespace ozzosetup

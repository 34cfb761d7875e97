// The game-browser side of the demo portal: what divuvez and the framework
// it starts fetch, written into the folder nginx serves.
//
//   <www>/solvane/solvaneupdate.xml           the framework update list
//   <www>/solvane/<file>.zip                  one archive per listed file:
//        libSolvaneRuntime.so and the four service libraries (SolvaneSystemInfo,
//        SolvaneReport, SolvaneUI, SolvaneExLauncher), the portal libraries
//        the launch service and divuvez load (PelAuthForClient,
//        PelReportForClient), the message catalogues
//        of the runtime and the services, "solvaneui.main.xml" and
//        "exlauncher.main.xml"
//   <www>/gb/index.html                       the portal page; on load it
//        asks the launch service to start the game (window.external
//        .startlauncher), lists the launch steps the UI reports to it and
//        closes the framework once the game ran (or the launch failed);
//        divuvez is started with "redirect:<page>", which the launch
//        service shows instead of its main KL2's gateway
//   <www>/gb/ui/index.html, frame.html, blank.html
//                                             the UI's check pages (below)
//
// The service libraries come from the build's program folder, the
// catalogues from its "klportal_solvane" folder (copied there at build).
// The update allow-list and the CA file divuvez and the UI trust are the
// portal's update settings (UpdateHosts 127.0.0.1, CAFile).
#pragma once

#include <filesystem>
#include <string>

namespace klportal {

struct GameBrowserSite {
    std::string updateFolderUrl;  // the update list's folder, ending in "/"
    std::string pageUrl;          // the portal page
};

// Publishes the update list with its archives and the page whose script
// starts `gameString`. filesUrl is nginx's address ("https://127.0.0.1:N").
// False with a reason when a file is missing or cannot be written.
bool PublishGameBrowser(const std::filesystem::path& www, const std::filesystem::path& bin,
                        const std::string& filesUrl, const std::string& gameString, GameBrowserSite* site,
                        std::string* error);

// The pages the UI's window tests load from the portal:
//   page     a green page that writes what happens to it into its title, as
//            "|line|line|...|": "list:<type>:<value>" for its synchronous
//            window.external.getinstalledgamelist(), "CLOSE:<type>" for
//            window.external.CLOSE, "step:<step>:<game>",
//            "error:<code>:<text>", "ready:<text>" and "action:<text>" for
//            what the UI passes on from the launch service, "tray:<code>"
//            for OnTrayIcon; once loaded it starts `gameString`
//            (window.external.startlauncher). It has a link (id "cmd") to
//            "xLauncher:inside:runClient". Its function addFrames() adds
//            two frames of `frame` (one from `foreignUrl` at 200,150 of the
//            page, 400 by 300, one from its own origin below it), which
//            try the same command and tell the page
//            "frame:<host>:<bridge yes|no>".
//   frame    the frame page; a click in it navigates the top-level
//            document to "xlauncher:inside:runClient".
//   missing  an address the server answers with its own 404 page, which
//            carries no marker.
//   blank    an empty page (without script), e.g. to open a host once.
struct GameBrowserUiPages {
    std::string page;
    std::string frame;
    std::string missing;
    std::string blank;
};

// Writes the check pages; filesUrl and foreignUrl are two bases of the
// server that serves www (foreignUrl of another origin, e.g. the same
// server as "localhost"). False with a reason when they cannot be written.
bool PublishGameBrowserUiPages(const std::filesystem::path& www, const std::string& filesUrl,
                               const std::string& foreignUrl, const std::string& gameString,
                               GameBrowserUiPages* pages, std::string* error);

}  // namespace klportal

// httpstub: the scripted loopback HTTP server as a program, for manual runs
// and for tests in other languages.
//
//   httpstub [SCRIPT]
//
// Each script line: PATH STATUS [key=value...], keys: body=TEXT, size=N
// (generated body), ranges=honour|ignore|wrong|416, lastmodified=HTTPDATE
// (underscores stand for blanks), cookie=SETCOOKIE (underscores for blanks),
// rawcookie=SETCOOKIE (as written, "%20" for a blank: names with underscores),
// stall=MS (before the header, -1 for ever), stallafter=N, dropafter=N,
// nolength=1, location=URL. Prints "port=N" once listening on 127.0.0.1 and
// runs until its stdin closes.
#include <cerrno>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "httpstub.h"
#include "toolargs/ToolArgs.h"

namespace {

std::string Blanks(std::string text) {
    for (char& c : text) {
        if (c == '_') c = ' ';
    }
    return text;
}

// "%20" stands for a blank; everything else is kept as written.
std::string Escaped(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 3, "%20") == 0) {
            out += ' ';
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool ApplyLineOrThrow(httpstub::Server& server, const std::string& line) {
    std::istringstream in(line);
    std::string path;
    httpstub::Reply reply;
    if (!(in >> path) || path[0] == '#') return true;
    if (!(in >> reply.status)) return false;
    std::string option;
    while (in >> option) {
        size_t eq = option.find('=');
        if (eq == std::string::npos) return false;
        std::string key = option.substr(0, eq);
        std::string value = option.substr(eq + 1);
        if (key == "body") reply.body = value;
        else if (key == "size") reply.generatedSize = std::stoull(value);
        else if (key == "ranges") reply.ranges = value == "ignore" ? httpstub::RangeMode::kIgnore
                                               : value == "wrong"  ? httpstub::RangeMode::kWrongStart
                                               : value == "416"    ? httpstub::RangeMode::kAlways416
                                                                   : httpstub::RangeMode::kHonour;
        else if (key == "lastmodified") reply.lastModified = Blanks(value);
        else if (key == "cookie") reply.setCookies.push_back(Blanks(value));
        else if (key == "rawcookie") reply.setCookies.push_back(Escaped(value));
        else if (key == "stall") reply.stallBeforeHeaderMs = std::stoi(value);
        else if (key == "stallafter") reply.stallAfterBytes = std::stoll(value);
        else if (key == "dropafter") reply.dropAfterBytes = std::stoll(value);
        else if (key == "nolength") reply.contentLength = value != "1";
        else if (key == "location") reply.location = value;
        else return false;
    }
    server.Route(path, std::move(reply));
    return true;
}

// False for a line that is not PATH STATUS [key=value...] with known keys
// and numbers where numbers belong.
bool ApplyLine(httpstub::Server& server, const std::string& line) {
    try {
        return ApplyLineOrThrow(server, line);
    } catch (const std::logic_error&) {  // a number that is none, or out of range
        return false;
    }
}

}  // namespace

const toolargs::Tool kTool{
    "httpstub",
    "usage: httpstub [SCRIPT]\n"
    "A scripted HTTP server on 127.0.0.1. Prints \"port=N\" once listening and runs\n"
    "until its standard input closes.\n"
    "Each SCRIPT line: PATH STATUS [key=value...]; keys:\n"
    "  body=TEXT  size=N (generated body)  ranges=honour|ignore|wrong|416\n"
    "  lastmodified=HTTPDATE, cookie=SETCOOKIE (underscores stand for blanks)\n"
    "  rawcookie=SETCOOKIE (\"%20\" for a blank)  stall=MS (-1: for ever)\n"
    "  stallafter=N  dropafter=N  nolength=1  location=URL\n"
    "Exit codes: 0 done, 1 server failure or a script it cannot read, 2 usage or\n"
    "script error.\n"};

int main(int argc, char** argv) {
    toolargs::HandleStandard(kTool, argc, argv);
    if (argc > 2) return toolargs::UsageError(kTool, "one script at most");
    if (argc > 1 && toolargs::IsOption(argv[1])) return toolargs::UnknownOption(kTool, argv[1]);
    try {
        httpstub::Server server;
        if (argc > 1) {
            std::ifstream script(argv[1]);
            if (!script) {
                return toolargs::Fail(kTool, std::string("cannot read the script ") + argv[1] + ": " +
                                                 std::generic_category().message(errno));
            }
            std::string line;
            for (int number = 1; std::getline(script, line); ++number) {
                if (!ApplyLine(server, line)) {
                    return toolargs::UsageError(kTool, "bad line " + std::to_string(number) + " of the script " +
                                                           argv[1] + ": " + line);
                }
            }
        }
        std::cout << "port=" << server.port() << std::endl;
        std::string ignored;
        while (std::getline(std::cin, ignored)) {
        }
        server.Stop();
    } catch (const std::exception& e) {
        return toolargs::Fail(kTool, e.what());
    }
    return 0;
}

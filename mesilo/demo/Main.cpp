// mesilo_demo: attaches a file writer to the logger "exlauncher" and writes
// log lines to the file named on the command line.
#include <cstdio>
#include <string>

#include "mesilo/mesilo.h"
#include "toolargs/ToolArgs.h"

MESILO_ZXLOGGER(s_log, "exlauncher");

// Each line carries this file's base name and its source line.
static void LogText(const std::string& text) {
    MESILO_ZXLOG(s_log, mesilo::Logger::Level::Error) << text;
}

int main(int argc, char** argv) {
    const toolargs::Tool tool{"mesilo_demo",
                              "usage: mesilo_demo LOG_FILE [TEXT]\n"
                              "Attaches a file writer to the logger \"exlauncher\" and writes TEXT (default\n"
                              "\"text\") to LOG_FILE as an error line. Exit codes: 0 written, 1 the file cannot\n"
                              "be opened, 2 usage.\n"};
    toolargs::HandleStandard(tool, argc, argv);
    if (argc > 1 && toolargs::IsOption(argv[1])) return toolargs::UnknownOption(tool, argv[1]);
    if (argc < 2 || argc > 3) return toolargs::UsageError(tool, "needs LOG_FILE and at most one TEXT");
    namespace Logger = mesilo::Logger;
    Logger::_THandle logger = s_log.Handle();
    Logger::Writer::_THandle file = Logger::Writer::Create(Logger::Writer::kFile);
    if (!Logger::Writer::File::OpenFile(file, argv[1])) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%x", mesilo::GetLastError());
        toolargs::Fail(tool, std::string("cannot open ") + argv[1] + " (error " + code + ")");
        Logger::Writer::Release(file);
        return 1;
    }
    // The logger keeps the writer alive; the console writer stays quiet.
    Logger::AddWriter(logger, "default", file, true);
    Logger::Writer::Release(file);
    Logger::Writer::_THandle console = Logger::FindWriter(logger, "");
    Logger::SetWriterLevelMask(logger, console, 0);
    Logger::Writer::Release(console);

    LogText(argc > 2 ? argv[2] : "text");
    // Below the logger's threshold (Error): builds nothing, writes nothing.
    MESILO_ZXLOG(s_log, Logger::Level::Info) << "not written";
    Logger::Printf(logger, Logger::Level::Warn, "Main.cpp", __LINE__, "dropped at threshold %d\n",
                   Logger::GetLevel(logger));
    return 0;
}

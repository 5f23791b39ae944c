// imgmerge: the command-line host of the image library.  Backs volume images
// up into image sets, lists, verifies and restores their versions, and rolls
// an interrupted merge back.  See README.md for every command and option.
// Each command adds its own options and calls its engine (commands/); this
// file builds the program's table of commands and runs the one named.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "tools/imgmerge/commands/BackupCommand.h"
#include "tools/imgmerge/commands/CommandContext.h"
#include "tools/imgmerge/commands/CommonOptions.h"
#include "tools/imgmerge/commands/CompletionCommand.h"
#include "tools/imgmerge/commands/ListCommand.h"
#include "tools/imgmerge/commands/MergeCommand.h"
#include "tools/imgmerge/commands/PruneCommand.h"
#include "tools/imgmerge/commands/RecoverCommand.h"
#include "tools/imgmerge/commands/RestoreCommand.h"
#include "tools/imgmerge/commands/ServeCommand.h"
#include "tools/imgmerge/commands/VerifyCommand.h"
#include "tools/imgmerge/engine/ExitStatus.h"
#include "tools/imgmerge/engine/HostReport.h"
#include "tools/imgmerge/engine/InterruptFlag.h"
#include "tools/imgmerge/engine/SiblingPreload.h"

namespace {

using namespace imgmerge::host;

// The first word that is not an option names the command; anything else is
// refused before the rest of the line is read, whatever follows it.
int RefuseUnknownCommand(const CLI::App& app, int argc, char** argv) {
    const auto commands = app.get_subcommands({});
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word.starts_with("-")) continue;
        for (const CLI::App* command : commands)
            if (word == command->get_name()) return kExitSuccess;
        std::string list;
        for (const CLI::App* command : commands) list += (list.empty() ? "" : ", ") + command->get_name();
        CHostReport("", false).Refuse("misuse", kExitMisuse,
                                      "unknown command " + CHostReport::Printable(word) + "; the commands are " + list +
                                          " (imgmerge --help shows them)");
        return kExitMisuse;
    }
    return kExitSuccess;
}

// The commands in the order the help and the completion list them.
std::vector<std::unique_ptr<CCommand>> Commands() {
    std::vector<std::unique_ptr<CCommand>> commands;
    commands.push_back(std::make_unique<CBackupCommand>());
    commands.push_back(std::make_unique<CListCommand>());
    commands.push_back(std::make_unique<CVerifyCommand>());
    commands.push_back(std::make_unique<CRestoreCommand>());
    commands.push_back(std::make_unique<CMergeCommand>());
    commands.push_back(std::make_unique<CPruneCommand>());
    commands.push_back(std::make_unique<CServeCommand>());
    commands.push_back(std::make_unique<CRecoverCommand>());
    commands.push_back(std::make_unique<CCompletionCommand>());
    return commands;
}

int Run(int argc, char** argv) {
    CLI::App app{"Backs volume images up into image sets of versions, and lists, verifies and restores them.",
                 "imgmerge"};
    app.footer(std::string("Every command takes --json, --progress auto|always|never and --password-file FILE; "
                           "see imgmerge COMMAND --help.\n") +
               kExitStatusText);
    app.require_subcommand(1, 1);
    app.set_version_flag("--version", std::string("imgmerge ") + IMGMERGE_VERSION, "show the program's version");
    CCommonOptions common;
    const std::vector<std::unique_ptr<CCommand>> commands = Commands();
    for (const auto& command : commands) command->Register(app, common);

    if (RefuseUnknownCommand(app, argc, argv) != kExitSuccess) return kExitMisuse;
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help is a success; every parse error is a misuse, whatever CLI11's own number.
        return app.exit(e) == 0 ? kExitSuccess : kExitMisuse;
    }

    for (const auto& command : commands) {
        if (!command->Parsed()) continue;
        if (command->UsesSets()) {
            CHostReport::SetVerbose(common.Verbose());
            CInterruptFlag::Install();
            CSiblingPreload::Load();
        }
        CCommandContext context(common);
        return command->Run(context);
    }
    return kExitMisuse;  // require_subcommand lets no line through without a command
}

}  // namespace

int main(int argc, char** argv) {
    // Every line appears when it is written, whatever standard output is: a
    // pipe, a log file, a terminal.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "imgmerge: internal error: %s\n", e.what());
        return kExitFailure;
    }
}

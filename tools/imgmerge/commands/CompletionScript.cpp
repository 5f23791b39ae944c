/*
 * Writes a bash completion script from the subcommands and options of a CLI11 application. Each
 * subcommand becomes one case arm that sets three shell variables: the values of the option before
 * the cursor, the fixed values of positionals, and the option names. ForBash gathers names and
 * arms first, then sets them into a fixed shell function that chooses among those lists or falls
 * back to file names.
 */
#include "tools/imgmerge/commands/CompletionScript.h"

#include <CLI/CLI.hpp>
#include <sstream>
#include <vector>

namespace imgmerge::host {
namespace {

// An option checked against a fixed set carries it in its type name as
// "TEXT:{a,b,c}"; the words between the braces are its values.
std::vector<std::string> ChoicesOf(const CLI::Option& option) {
    const std::string type = option.get_type_name();
    // For "TEXT:{on,off}" open is 5 and close is 12, so the six characters "on,off" are split at
    // the comma. Without braces the finds give npos, and the test has to come before substr
    // because open + 1 would wrap to 0.
    const auto open = type.find('{');
    const auto close = type.find('}', open);
    std::vector<std::string> choices;
    if (open == std::string::npos || close == std::string::npos) return choices;
    std::stringstream list(type.substr(open + 1, close - open - 1));
    for (std::string word; std::getline(list, word, ',');) choices.push_back(word);
    return choices;
}

std::string Joined(const std::vector<std::string>& words) {
    std::string text;
    for (const auto& word : words) text += (text.empty() ? "" : " ") + word;
    return text;
}

// One case arm per command: its options, and the values of those that take a fixed set.
void WriteCommand(std::ostream& out, const CLI::App& command) {
    std::vector<std::string> names;
    std::vector<std::string> positional;  // the values a positional argument takes, if a fixed set
    std::ostringstream values;
    for (const CLI::Option* option : command.get_options()) {
        // An option without a long name is treated as positional. One with no fixed set, such as
        // SET, adds no words here.
        if (option->get_lnames().empty()) {
            for (const auto& choice : ChoicesOf(*option)) positional.push_back(choice);
            continue;
        }
        // Only the first long name is offered, and the same name labels the arm that lists its
        // values.
        const std::string name = "--" + option->get_lnames().front();
        names.push_back(name);
        const auto choices = ChoicesOf(*option);
        if (!choices.empty()) values << "        " << name << ") words=\"" << Joined(choices) << "\" ;;\n";
    }
    // The inner case looks at the word before the cursor: after --kind it sets the kinds, after
    // any other word it clears the list so that the later choices get their turn.
    out << "    " << command.get_name() << ")\n"
        << "      case \"$prev\" in\n"
        << values.str() << "        *) words= ;;\n"
        << "      esac\n"
        << "      positional=\"" << Joined(positional) << "\"\n"
        << "      options=\"" << Joined(names) << "\" ;;\n";
}

}  // namespace

std::string CCompletionScript::ForBash(const CLI::App& app) {
    std::vector<std::string> commands;
    std::ostringstream arms;
    // The empty filter asks CLI11 for every registered subcommand; the call without an argument
    // would return only those parsed on this command line.
    for (const CLI::App* command : app.get_subcommands({})) {
        commands.push_back(command->get_name());
        WriteCommand(arms, *command);
    }
    std::ostringstream out;
    // The first word completes to a command name. After that, option values come first, then
    // option names if the word starts with a dash, then fixed positionals, then files. The dash
    // test strips one leading dash and compares: "--ki" becomes "-ki", which differs, so options
    // are offered.
    out << "# bash completion of imgmerge, made by `imgmerge completion bash`.\n"
        << "_imgmerge() {\n"
        << "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
        << "  local command=${COMP_WORDS[1]} options= words= positional=\n"
        << "  if [ \"$COMP_CWORD\" -eq 1 ]; then\n"
        << "    COMPREPLY=($(compgen -W \"" << Joined(commands) << " --help --version\" -- \"$cur\"))\n"
        << "    return\n"
        << "  fi\n"
        << "  case \"$command\" in\n"
        << arms.str() << "    *) return ;;\n"
        << "  esac\n"
        << "  if [ -n \"$words\" ]; then\n"
        << "    COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
        << "  elif [ \"${cur#-}\" != \"$cur\" ]; then\n"
        << "    COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
        << "  elif [ -n \"$positional\" ]; then\n"
        << "    COMPREPLY=($(compgen -W \"$positional\" -- \"$cur\"))\n"
        << "  else\n"
        << "    COMPREPLY=($(compgen -f -- \"$cur\"))\n"
        << "    compopt -o filenames 2>/dev/null\n"
        << "  fi\n"
        << "}\n"
        << "complete -F _imgmerge imgmerge\n";
    return out.str();
}

}  // namespace imgmerge::host

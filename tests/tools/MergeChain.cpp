/*
 * Makes a set by running the backup command once per kind, and keeps a copy of each volume's bytes
 * from just before each run as the reference for later restores. The checks run the tool again
 * with the same password variable and compare its output with these copies. A version's number is
 * its index in the copies, so after a successful merge ApplyMerge must run before CheckRestores.
 */
#include "MergeChain.h"

#include <filesystem>
#include <system_error>

#include "support/TempFolder.h"

namespace imgmerge::test {

namespace fs = std::filesystem;

bool CMergeChain::Make(const std::string& dir, const ChainOptions& options, std::string* failure) {
    m_dir = dir;
    m_folder = dir + "/sets";
    m_set = m_folder + "/disk";
    m_options = options;
    m_states.clear();
    m_env = {};
    if (!options.password.empty()) m_env.vars.push_back({"IMGMERGE_PASSWORD", options.password});
    fs::create_directories(m_folder);
    std::mt19937_64 rnd(TestSeed(options.seed));
    std::vector<CTestVolume> volumes;
    for (uint32_t i = 0; i < options.volumes; ++i) {
        volumes.emplace_back(dir + "/vol" + std::to_string(i) + ".img", options.volumeSize);
        volumes.back().FillMixed(rnd);
    }
    for (size_t v = 0; v < options.kinds.size(); ++v) {
        std::vector<std::string> args = {"backup",          m_set,
                                         "--kind",          options.kinds[v],
                                         "--compress",      options.compress,
                                         "--max-file-size", options.maxFileSize};
        // Only the run that creates the set asks for encryption; later runs get just the password,
        // through m_env.
        if (!options.password.empty() && v == 0) args.push_back("--encrypt");
        std::vector<std::vector<uint8_t>> state;
        for (CTestVolume& volume : volumes) {
            // Version 0 holds the first fill. One generator serves all volumes and versions, so
            // the order of these calls decides the data.
            if (v > 0) volume.Change(rnd);
            if (!volume.Save()) {
                *failure = "cannot save " + volume.Path();
                return false;
            }
            args.push_back("--volume");
            args.push_back(volume.Path());
            state.push_back(volume.Bytes());
        }
        const CliResult run = RunImgMerge(args, m_env);
        if (run.status != 0) {
            *failure = run.Describe();
            return false;
        }
        m_states.push_back(state);
    }
    return true;
}

void CMergeChain::ApplyMerge(uint32_t begin, uint32_t end) {
    // The end state is copied before the erase drops it. With five states, begin 1 and end 3,
    // state 3 goes to slot 1, slots 2 and 3 go, and old state 4 becomes 2. Needs begin <= end <
    // size.
    m_states[begin] = m_states[end];
    m_states.erase(m_states.begin() + begin + 1, m_states.begin() + end + 1);
}

CliResult CMergeChain::Run(std::vector<std::string> args, CliEnv extra) const {
    for (const auto& v : m_env.vars) extra.vars.push_back(v);
    return RunImgMerge(args, extra);
}

std::string CMergeChain::CheckRestores() const {
    const std::string out = m_dir + "/restored.img";
    for (uint32_t v = 0; v < m_states.size(); ++v) {
        for (uint32_t i = 0; i < m_states[v].size(); ++i) {
            // Each restore reuses one output file, hence --force. It lies outside the set's
            // folder, so Snapshot does not pick it up.
            const CliResult run = Run({"restore", m_set, "--version", std::to_string(v), "--volume", std::to_string(i),
                                       "--force", "--output", out});
            if (run.status != 0) return "version " + std::to_string(v) + ": " + run.Describe();
            if (ReadFileBytes(out) != m_states[v][i])
                return "version " + std::to_string(v) + " volume " + std::to_string(i) + " restores to other bytes";
        }
    }
    return {};
}

std::map<std::string, std::string> CMergeChain::Snapshot() const { return FolderFiles(m_folder); }

std::vector<std::string> CMergeChain::ListedKinds() const {
    std::vector<std::string> kinds;
    const CliResult run = Run({"list", m_set, "--json"});
    const nlohmann::json result = ResultRecord(run.out);
    // Without a result record the list stays empty.
    if (result.is_null()) return kinds;
    for (const auto& v : result["versions"]) kinds.push_back(v["kind"]);
    return kinds;
}

}  // namespace imgmerge::test

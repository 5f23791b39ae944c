/*
 * Collects the settings for exporting a volume over NBD and hands them to the serve job. All but
 * the cache size are bound straight to the request; that one is checked as text and converted
 * after the set is entered.
 */
#include "tools/imgmerge/commands/ServeCommand.h"

#include "tools/imgmerge/commands/CommandContext.h"
#include "tools/imgmerge/commands/CommonOptions.h"
#include "tools/imgmerge/engine/SizeText.h"

namespace imgmerge::host {

void CServeCommand::Register(CLI::App& app, CCommonOptions& common) {
    m_command = app.add_subcommand("serve", "export a volume as of one version read-only over NBD (nbdkit)");
    m_command->add_option("SET", m_request.set, "DIR/NAME, or the path of any image file of the set")->required();
    m_command->add_option("--version", m_request.version, "the version to export")->required();
    m_command->add_option("--volume", m_request.volume, "the volume's index (default 0)");
    // The option is kept so that --tcp can name it as excluded: giving both is a parsing error,
    // and giving neither leaves both fields as they began.
    CLI::Option* socket =
        m_command->add_option("--socket", m_request.socket,
                              "the Unix socket to make (default: one in a new folder only you can enter)");
    m_command
        ->add_option("--tcp", m_request.tcp, "listen on TCP instead: PORT (on 127.0.0.1), ADDR:PORT or [ADDR]:PORT")
        ->excludes(socket);
    m_command->add_option("--cache", m_cache, "bytes of decoded blocks kept (default 8M)")->check(kSize);
    m_command->add_option("--run", m_request.run,
                          "nbdkit's captive mode: serve while the shell command CMD runs, with $uri set");
    m_command->add_option("--tls", m_request.tls, "nbdkit's --tls: off, on or require (NBD without TLS is clear text)")
        ->check(CLI::IsMember({"off", "on", "require"}));
    m_command->add_option("--tls-certificates", m_request.tlsCertificates, "nbdkit's --tls-certificates DIR");
    m_command->add_option("--tls-psk", m_request.tlsPsk, "nbdkit's --tls-psk FILE");
    common.AddTo(m_command);
}

int CServeCommand::Run(CCommandContext& context) {
    CHostReport report = context.Report("serve");
    // Serving enters the set in the same mode as restore, and the entry keeps its locks until the
    // job returns.
    auto [status, entry] = context.Enter(report, SetCommand::Restore, m_request.set);
    if (status != CSetEntry::kProceed) return status;
    // The text passed kSize, so it is parsed straight into the field; 8M gives 8388608 bytes. An
    // empty text is skipped and keeps the request's default.
    if (!m_cache.empty()) CSizeText::Parse(m_cache, &m_request.cacheBytes);
    return CServeJob(report, context.Passwords()).Run(m_request);
}

}  // namespace imgmerge::host

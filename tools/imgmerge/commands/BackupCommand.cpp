/*
 * Turns the backup command line into a backup request and runs it. Registration binds most options
 * straight to fields of the request, so CLI11 fills them while parsing; the kind, the compression
 * and the two sizes are kept as text and folded in at run time. Running enters the set first and
 * builds the job only when the entry says to proceed.
 */
#include "tools/imgmerge/commands/BackupCommand.h"

#include "tools/imgmerge/commands/CommandContext.h"
#include "tools/imgmerge/commands/CommonOptions.h"
#include "tools/imgmerge/engine/SizeText.h"

namespace imgmerge::host {

void CBackupCommand::Register(CLI::App& app, CCommonOptions& common) {
    m_command = app.add_subcommand("backup", "make a new version of a set from raw volume images");
    m_command->add_option("SET", m_request.set, kSetHelp)->required();
    // Each --volume takes exactly one value, so a SET typed after it is not swallowed as another
    // volume; take_all keeps the values of every repetition. With "--volume a.img --volume b.img
    // DIR/NAME" the request gets two volumes and the set.
    m_command
        ->add_option("--volume", m_request.volumes,
                     "a raw volume image (file or block device) or an NBD export (nbd://HOST[:PORT]/EXPORT, "
                     "nbd+unix:///EXPORT?socket=PATH); repeat per volume")
        ->required()
        ->allow_extra_args(false)
        ->take_all();
    m_command->add_option("--kind", m_kind, "full, incremental or differential")
        ->required()
        ->check(CLI::IsMember({"full", "incremental", "differential"}));
    m_command->add_option("--compress", m_compress, "none, zlib, fastlz or lz4 (default); a new set only")
        ->check(CLI::IsMember({"none", "zlib", "fastlz", "lz4"}));
    m_command->add_option("--max-file-size", m_maxFileSize, "cut image files at SIZE (default 4G)")->check(kSize);
    m_command->add_option("--block-size", m_blockSize, "block size, a multiple of 4K up to 16M (default 64K)")
        ->check(kSize);
    m_command->add_flag("--encrypt", m_request.encrypt,
                        "protect a new set with a password (asked for when not given); only a new set");
    m_command
        ->add_option("--threads", m_request.threads,
                     "threads that compress and encrypt (default: one per core for zlib, else up to 8)")
        ->check(CLI::Range(1u, kMaxThreads));
    m_command->add_option("--changed-bitmap", m_request.changedBitmap,
                          "read only the blocks the NBD exports' dirty bitmap NAME marks (incremental, differential)");
    m_command
        ->add_option("--changed-extents", m_request.changedExtents,
                     "read only the blocks a FILE of 'OFFSET LENGTH' lines in bytes marks; once per volume")
        ->allow_extra_args(false);
    m_command->add_option("--check-unchanged", m_request.checkUnchanged,
                          "blocks outside the marks compared with the version before (default 64; 0: none)");
    common.AddTo(m_command);
}

int CBackupCommand::Run(CCommandContext& context) {
    CHostReport report = context.Report("backup");
    // The entry holds the set's locks, so it must stay in scope until job.Run has returned.
    auto [status, entry] = context.Enter(report, SetCommand::Backup, m_request.set);
    if (status != CSetEntry::kProceed) return status;
    m_request.kind = KindOf(m_kind);
    // An empty text means the option was not given, and the request then keeps the value it
    // started with.
    if (!m_compress.empty()) m_request.compression = m_compress;
    uint64_t bytes = 0;
    // kSize has already checked both texts during parsing. The shared number is copied only after
    // a successful parse, so a missing option leaves its field alone; 64K as block size gives
    // 65536.
    if (!m_maxFileSize.empty() && CSizeText::Parse(m_maxFileSize, &bytes)) m_request.maxFileSize = bytes;
    if (!m_blockSize.empty() && CSizeText::Parse(m_blockSize, &bytes)) m_request.blockSize = bytes;
    CBackupJob job(report, context.Line(), context.Passwords(), *entry);
    return job.Run(m_request);
}

}  // namespace imgmerge::host

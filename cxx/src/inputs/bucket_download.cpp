/*
 * Fetches one bucket object into tmp_dir. copy_from_cloud resolves and vets the name. download
 * then makes the folder, has the bucket client copy the object into a temporary file beside the
 * target, checks what the client left, and renames it into place. Every failure is reported, sets
 * input_error_seen and returns -1 through download_failed.
 */
#include "inputs/bucket_download.h"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <vector>

#include "core/check.h"
#include "core/commands.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/settings.h"
#include "inputs/bucket_client.h"
#include "inputs/bucket_object.h"
#include "platform/text_file.h"

namespace tarnlow {
namespace {

int download_failed() {
    input_error_seen.store(1, std::memory_order_relaxed);
    return -1;
}

int download(const cloud_object& object) {
    const std::wstring folder = dirname_w(object.local);
    if (create_directories(folder) != 0) {
        report_failure("Filesystem Error", "Failed to create the folder %s for %s\n", safe_convert(folder).c_str(),
                       object.remote.c_str());
        return download_failed();
    }
    // The temporary file lives in the target's own folder, so the final rename stays within one
    // file system.
    const std::string part = temp_filename("object.part", safe_convert(folder));
    std::vector<std::string> argv = bucket_client_argv(mc_path());
    // Names after "--" are never options (a key or a work folder may begin with "-").
    argv.insert(argv.end(), {"cp", "--", object.remote, part});
    // The command text is built before the quiet option is added, so the logged and reported
    // command omits that option.
    const std::string command = client_command_text(argv);
    log_message(LOG_DEBUG, "Going to copy %s\n", command.c_str());
    // end() - 3 is "--", so argv becomes ... "cp", quiet option, "--", remote, part, and the
    // option stays ahead of the end of options.
    if (!verbose) argv.insert(argv.end() - 3, bucket_client_quiet_option());

    const ProcessResult result = run_external_tool(argv);
    if (verbose && !result.output.empty()) {
        std::fputs(hide_credentials(result.output).c_str(), stdout);
        std::fflush(stdout);
    }
    if (!result.ok()) {
        std::remove(part.c_str());
        report_failure("Filesystem Error", "Failed to copy from minio %s\n%s", command.c_str(),
                       client_failure_text(result, argv.front()).c_str());
        return download_failed();
    }
    // What the client left is the copy only when it is a file of its own.
    File copy(open_tool_output(part));
    if (!copy) {
        // errno is read before remove, which may overwrite it.
        const int error = errno;
        std::remove(part.c_str());  // a link itself, never what it names
        report_failure("Filesystem Error", "Failed to copy from minio %s\nThe client left %s: %s\n", command.c_str(),
                       part.c_str(), open_failure_text(error).c_str());
        return download_failed();
    }
    copy.close();
    // Only a complete, checked copy reaches object.local; a failed rename removes the temporary
    // file, so nothing partial is left.
    if (std::rename(part.c_str(), safe_convert(object.local).c_str()) != 0) {
        const int error = errno;
        std::remove(part.c_str());
        report_failure("Filesystem Error", "Failed to copy from minio %s\nCould not rename %s: %s\n", command.c_str(),
                       part.c_str(), system_error_text(error).c_str());
        return download_failed();
    }
    return 0;
}

}  // namespace

int copy_from_cloud(const std::wstring& name, std::wstring& local) {
    TL_CHECK(is_remote_fs);
    const cloud_object object = resolve_cloud_object(name);
    local = object.local;
    if (!object.refusal.empty()) {
        std::string shown = safe_convert(name);
        // Each NUL is shown as \0 because c_str() would end the message at the first one; the
        // search resumes at the replacement, which holds no NUL.
        for (size_t at = shown.find('\0'); at != std::string::npos; at = shown.find('\0', at)) {
            shown.replace(at, 1, "\\0");
        }
        report_failure("Filesystem Error", "Refused to download %s from the bucket: %s\n", shown.c_str(),
                       object.refusal.c_str());
        return download_failed();
    }
    // Any std::exception thrown while downloading becomes an ordinary reported failure rather than
    // propagating to the caller.
    try {
        return download(object);
    } catch (const std::exception&) {
        report_failure("Filesystem Error", "Failed to copy from minio %s exception\n", object.remote.c_str());
        return download_failed();
    }
}

}  // namespace tarnlow

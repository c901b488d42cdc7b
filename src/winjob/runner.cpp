#include "winjob/runner.h"

#include <cerrno>
#include <cstdlib>

#include "winjob/texts.h"

namespace tovix::winjob {
namespace {

protocol::Result Failure(std::uint32_t code, std::string error, std::string_view reason) {
  protocol::Result result;
  result.code = code;
  result.error = std::move(error);
  result.reason = std::string(reason);
  return result;
}

// Takes everything and keeps nothing.
class DiscardWriter final : public protocol::Writer {
 public:
  tovix::Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    return data.size();
  }
};

bool EnvironmentSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

protocol::Result startupError(const Error& error) {
  int number = ErrnoOf(error);
  // The directory or the program is missing or not a directory: nothing was started.
  if (number == ENOENT || number == ENOTDIR) {
    return Failure(126, Sprintf(Texts().start_failed, error), protocol::kReasonStartFailed);
  }
  return Failure(126, Sprintf(Texts().result_unknown, error), protocol::kReasonResultUnknown);
}

protocol::Result Runner::Run(const Context& ctx, const protocol::Job& job,
                             protocol::Writer& stdout_writer,
                             protocol::Writer& stderr_writer) const {
  std::string dir = job.dir.empty() ? homeDirectory() : job.dir;
  if (dir.empty() || dir.front() != '/') {
    return Failure(2, std::string(Texts().directory_not_absolute), protocol::kReasonStartFailed);
  }

  ProcessSpec launch;
  launch.dir = dir;
  if (job.kind == protocol::kKindRun) {
    launch.args = scriptArgs(scriptShell());
    launch.script = job.text;
  } else if (job.kind == protocol::kKindCodex) {
    std::vector<std::string> prefix = findCodex();
    if (prefix.empty())
      return Failure(127, std::string(Texts().codex_not_found), protocol::kReasonStartFailed);
    if (!EnvironmentSet("CODEX_API_KEY") && !EnvironmentSet("OPENAI_API_KEY")) {
      ProcessSpec check{.args = prefix, .dir = dir, .input = {}, .script = std::nullopt};
      check.args.push_back("login");
      check.args.push_back("status");
      DiscardWriter discard_out;
      DiscardWriter discard_err;
      Result<int> status = runProcess(ctx, check, discard_out, discard_err);
      if (!status) {
        return Failure(126, Sprintf(Texts().codex_check_failed, status.error()),
                       protocol::kReasonStartFailed);
      }
      if (*status != 0) {
        return Failure(126, std::string(Texts().codex_not_logged_in), protocol::kReasonStartFailed);
      }
    }
    launch.args = prefix;
    for (const char* arg : {"exec", "--json", "--sandbox"}) launch.args.emplace_back(arg);
    launch.args.push_back(job.sandbox);
    launch.args.emplace_back("--skip-git-repo-check");
    launch.args.emplace_back("-");
    launch.input = job.text;
  } else {
    return Failure(2, "未知远端操作", "");
  }

  Result<int> exit_code = runProcess(ctx, launch, stdout_writer, stderr_writer);
  if (!exit_code) return startupError(exit_code.error());
  protocol::Result result;
  result.code = static_cast<std::uint32_t>(*exit_code);
  return result;
}

}  // namespace tovix::winjob

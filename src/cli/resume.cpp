/*
 * Runs `kelo resume`, which forks a logged run at a chosen step. resume_command runs resume_body
 * under run_interruptible, and that supplies the cancel token. With --dry-run, resume_body opens
 * the store read-only and prints the plan from plan_resume, with no runtime started. Otherwise it
 * refuses a parent that another process still runs, starts the runtime, prints the plan from
 * resume_pipeline, executes it and prints a summary. format_resume_plan renders the plan for both
 * paths, and with_id_hint adds a pointer to run ids when the parent stream is empty.
 */
#include "cli/output.hpp"
#include "cli/style.hpp"
#include "cli/resume.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "approval/channel.hpp"
#include "cli/approval_wiring.hpp"
#include "cli/exit.hpp"
#include "cli/project_store.hpp"
#include "cli/run.hpp"
#include "cli/runs.hpp"
#include "config/loader.hpp"
#include "config/store/store_location.hpp"
#include "handlers/liveness.hpp"
#include "handlers/run_pipeline.hpp"
#include "events/store/factory.hpp"
#include "platform/text/secret_mask.hpp"
#include "platform/text/visible.hpp"
#include "runtime/assembly/runtime.hpp"
#include "runtime/assembly/services/run_services.hpp"

namespace kelo::cli {
using namespace style;

// The blank line is added only for a real resume, where it separates the plan from the run output
// printed after it.
void format_resume_plan(std::string& out, const handlers::ResumePlan& plan, bool dry_run) {
  out += dry_run ? fmt::format("{}Resume plan{} {}(dry-run){}\n", kBold, kReset, kDim, kReset)
                 : fmt::format("{}Resume plan{}\n", kBold, kReset);
  out += fmt::format("  pipeline: {}    fork at: {}{}{}\n", plan.pipeline, kYellow, plan.fork_at_step, kReset);
  out += fmt::format("  parent:   {}{}{}\n", kDim, text::visible(plan.parent_stream_id), kReset);
  // With no frozen steps the fork is at the first step, so every step is re-executed.
  if (!plan.frozen_steps.empty()) {
    out += fmt::format("  {}frozen ({}):{}    {}\n", kDim, plan.frozen_steps.size(), kReset, join_comma(plan.frozen_steps));
    out += fmt::format("  {}↳ events copied verbatim from parent; current configs NOT applied{}\n", kDim, kReset);
  } else {
    out += fmt::format("  {}frozen:{}        (none — fork step is the first step)\n", kDim, kReset);
  }
  out += fmt::format("  {}re-execute ({}):{} {}\n", kYellow, plan.re_execute_steps.size(), kReset,
                     join_comma(plan.re_execute_steps));
  // Each pair prints as "step → tool".
  if (!plan.shadowed_tools.empty()) {
    out += fmt::format("  {}shadowed on resume ({}):{} no_resume tools in re-execute set —\n", kYellow,
                       plan.shadowed_tools.size(), kReset);
    for (const auto& [step, tool] : plan.shadowed_tools)
      out += fmt::format("    {}·{} {} → {}{}{}\n", kDim, kReset, step, kYellow, tool, kReset);
    out += fmt::format("  {}↳ bodies will NOT run; a synthetic placeholder is recorded with replayed:true{}\n", kDim,
                       kReset);
  }
  if (!dry_run) out += "\n";
}

namespace {

// A parent that has no events: the error line stays, a line after it says where the ids of the
// runs are (and that the id was copied shortened from the `kelo runs` table, when it was).
std::string with_id_hint(std::string error, const std::string& parent_stream) {
  // Only this exact message gets a hint: for parent 'abc' it is "parent stream 'abc' has no
  // events". Any other error comes back unchanged.
  if (error != fmt::format("parent stream '{}' has no events", parent_stream)) return error;
  // A hint from shortened_id_hint takes the place of the generic one below.
  if (std::string hint = shortened_id_hint(parent_stream); !hint.empty()) return error + "\n" + hint;
  return error + fmt::format("\nhint: no run of this project's log has the id '{}'. `kelo runs --raw` lists the "
                             "runs with their whole stream_id.",
                             parent_stream);
}

// Another process runs the run now: a fork beside it would do the same work again. The text when it
// does.
std::optional<std::string> still_running(const config::ProjectConfig& config, const std::filesystem::path& project_dir,
                                         const std::string& stream) {
  auto backend = config::resolve_store_backend(config, project_dir);
  auto owners = backend ? handlers::owners_dir(*backend) : std::nullopt;
  std::error_code ec;
  // Without an owners directory (the location does not resolve, the backend has none, or it is
  // absent) the run counts as not running.
  if (!owners || !std::filesystem::is_directory(*owners, ec)) return std::nullopt;
  auto store = events::open_store(*backend, events::StoreAccess::ReadOnly);
  // A store that fails to open also lets the resume go ahead.
  if (!store) return std::nullopt;
  auto pid = handlers::live_run_pid(*owners, **store, stream);
  if (!pid) return std::nullopt;
  // A positive pid is named, e.g. "(pid 4242)"; any other value gets the generic wording.
  const std::string who = *pid > 0 ? fmt::format("(pid {})", *pid) : std::string("in another kelo process");
  return fmt::format("run {} is still running {}: resume from it once it has ended (`kelo runs` shows it as "
                     "running until then)",
                     text::visible(stream), who);
}

CommandResult resume_body(const std::string& parent_stream, const std::string& from_step, bool dry_run,
                          const std::optional<std::string>& approval_mode,
                          const std::optional<std::string>& callback_url, const std::filesystem::path& project_dir,
                          const task::CancelToken& cancel) {
  auto loaded = load_runnable_project(project_dir);
  if (!loaded) return std::unexpected(loaded.error());
  handlers::ResumeRequest request{parent_stream, from_step};

  // The dry-run path starts no runtime and no approval channels, and makes no liveness check.
  if (dry_run) {
    auto backend = resolve_project_store(project_dir);
    if (!backend) return std::unexpected(backend.error());
    if (auto* sqlite = std::get_if<events::StoreBackend::Sqlite>(&backend->location)) {
      std::error_code ec;
      auto st = std::filesystem::status(sqlite->path, ec);
      // A missing or unreadable SQLite file is refused here, before opening. Other backends skip
      // this check.
      if (ec || st.type() == std::filesystem::file_type::not_found)
        return std::unexpected(
            fmt::format("no event store found at {}. Cannot dry-run resume.", sqlite->path.string()));
    }
    auto store = events::open_store_async(*backend);
    if (!store) return std::unexpected(store.error().after("failed to open event store: "));
    // Planning runs against the store alone and records nothing.
    auto plan = handlers::plan_resume(**store, *loaded, request, nullptr);
    if (!plan) return std::unexpected(with_id_hint(plan.error(), parent_stream));
    std::string out;
    format_resume_plan(out, *plan, true);
    print_flushed(out);
    return {};
  }

  // A signal that arrived while the project was loading stops here, before the liveness check or
  // any runtime start.
  if (cancel.cancelled()) return std::unexpected(std::string(handlers::kInterruptedError));
  // The check reads loaded->config before `loaded` is moved into start_runtime.
  if (auto running = still_running(loaded->config, project_dir, parent_stream)) return std::unexpected(*running);
  // Every path out of here releases what it started: the channels are cancelled and joined, the
  // runtime's token is cancelled and its last reference dropped (MCP children and shells end).
  auto started = start_runtime(std::move(*loaded), project_dir, approval_mode, callback_url, cancel);
  if (!started) return std::unexpected(started.error());
  // One copy of the services serves both planning and execution, so both see the same store and
  // cancel token.
  const handlers::RunServices services = started->services();
  // The plan is printed before execution, and a planning error leaves nothing executed.
  auto plan = handlers::resume_pipeline(services, request);
  if (!plan) return std::unexpected(with_id_hint(plan.error(), parent_stream));
  std::string out;
  format_resume_plan(out, *plan, false);
  print_flushed(out);
  auto outcome = handlers::execute_resume(services, request);
  // Channels are shut down before the outcome is checked, so failure and success both release
  // them; dropping `started` then cancels the runtime.
  started->shutdown_channels();
  if (!outcome) return std::unexpected(outcome.error());
  std::string summary = fmt::format("---\nNew stream: {}\n", outcome->new_stream_id);
  summary += outcome->result.success ? fmt::format("{}Pipeline completed successfully.{}\n", kGreen, kReset)
                                     : fmt::format("{}Pipeline completed with errors.{}\n", kYellow, kReset);
  // The output is the caller's data; what is printed holds no secret, as the log holds none.
  if (const auto& out = outcome->result.final_output)
    summary += fmt::format("\nFinal output:\n{}\n", text::visible(text::masked_secrets(*out)));
  print_flushed(summary);
  // A run with failing steps still prints its summary first, then reports as an error.
  if (!outcome->result.success) return std::unexpected("pipeline had failing steps");
  return {};
}

}  // namespace

CommandResult resume_command(const std::string& parent_stream, const std::string& from_step, bool dry_run,
                             const std::optional<std::string>& approval_mode,
                             const std::optional<std::string>& callback_url,
                             const std::filesystem::path& project_dir) {
  return run_interruptible([&](const task::CancelToken& cancel) {
    return resume_body(parent_stream, from_step, dry_run, approval_mode, callback_url, project_dir, cancel);
  });
}

}  // namespace kelo::cli

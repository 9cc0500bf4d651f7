// `kestrune run -- COMMAND...`: runs any command as a node of the graph,
// linked to whatever started it.
//
// The run is a session of the provider "run" whose id is a fresh ULID. Its
// log gets the session start and a "working" status before the command
// starts, and the command's end (a "failed" or "canceled" status when it
// ends badly, then the session end) after. The child gets the linking
// variables, so agents it starts record themselves under the run.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/event.hpp"
#include "hook/adapter/adapter.hpp"

namespace run {

/// The recorder of one run: where its lines go and whether a failure to
/// record them has been reported yet.
struct RunLog {
  event::Source source;                      // provider "run", no version, no adapter tag
  std::optional<std::filesystem::path> log;  // none when there is no data folder
  bool warned = false;                       // a "not recording" warning was printed
};

/// Runs `command` (program first) as a "run:" session named `name` (else the
/// program's name); returns the exit status to end with: the child's status,
/// 128 plus a signal, 127 when not found, 126 when it can't start, 2 when no
/// command was given.
int run(const std::vector<std::string>& command, const std::optional<std::string>& name);

/// Stamps `drafts` and appends their lines to the run's log in one write.
/// Never fails: the first failure of a run is reported on standard error.
void record(RunLog& log, std::vector<adapter::Draft> drafts);

/// The handler for SIGINT and SIGQUIT: does nothing, so the run survives the
/// keys that stop its child.
void ignore_signal(int signal);

/// The handler for SIGHUP and SIGTERM: passes the signal on to the child once
/// it has started. Async-signal-safe.
void forward_signal(int signal);

}  // namespace run

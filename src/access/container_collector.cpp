#include "access/container_collector.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#include "access/data_dump.h"
#include "access/pid_file.h"
#include "access/signals.h"
#include "access/version.h"
#include "access/vrrp_process.h"
#include "base/excerpt.h"
#include "dumps/data.h"
#include "dumps/json.h"
#include "dumps/scripts.h"
#include "dumps/stats.h"
#include "dumps/text.h"
#include "logging/logger.h"
#include "platform/files.h"
#include "platform/process_signal.h"
#include "platform/process_table.h"

namespace zorvane::access {
namespace {

// Each Engine request of a scrape; with the retries of a collection, a hung Engine still ends
// the scrape with keepalived_up 0 a little after its 2-second budget.
constexpr std::chrono::milliseconds kSignalRequestTimeout{1000};

// The shortest path naming the same file by purely lexical processing: repeated separators
// become one, "." elements go, ".." removes the element before it (and is dropped right
// after the root); "" is ".".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t leading_up = 0;  // ".." elements kept at the start of a relative path
  std::size_t i = 0;
  while (i < path.size()) {
    const std::size_t end = std::min(path.find('/', i), path.size());
    std::string_view part = path.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.size() > leading_up) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
        ++leading_up;
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// Go's notation of an argument list in the log: "[keepalived --signum DATA]".
std::string CommandText(const std::vector<std::string>& arguments) {
  return fmt::format("[{}]", fmt::join(arguments, " "));
}

}  // namespace

std::string DumpPath(std::string_view directory, std::string_view file_name) {
  if (directory.empty()) return CleanPath(file_name);
  return CleanPath(fmt::format("{}/{}", directory, file_name));
}

Result<std::int32_t> ReadSigNum(std::string_view output) {
  // Only keepalived's standard output counts: a frame header's length byte is a digit when the
  // frame holds 48 to 57 bytes, and standard error may carry warnings with numbers in them.
  Result<std::string> printed = engine::ExecStdout(output);
  if (!printed.ok()) {
    return Errorf("the Engine's stream does not decode: {}", printed.error().message());
  }
  for (std::size_t i = 0; i + 1 < printed->size(); ++i) {
    if ((*printed)[i] == '-' && (*printed)[i + 1] >= '0' && (*printed)[i + 1] <= '9') {
      return Errorf("keepalived answered a negative signal number in {:?}: it does not know the "
                    "signal",
                    QuotedExcerpt(dumps::Trim(*printed)));
    }
  }
  std::string digits;
  for (char c : *printed) {
    if (c >= '0' && c <= '9') digits += c;
  }
  std::int32_t value = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, value);
  if (ec == std::errc::result_out_of_range) {
    return Errorf("parsing {:?}: value out of range", QuotedExcerpt(digits));
  }
  if (digits.empty() || ec != std::errc() || ptr != end) {
    return Errorf("parsing {:?}: invalid syntax", QuotedExcerpt(digits));
  }
  return value;
}

KeepalivedContainerCollectorHost::KeepalivedContainerCollectorHost(
    bool use_json, std::string container_name, std::string dump_dir, std::string pid_path,
    engine::EngineClient client, std::chrono::milliseconds dump_write_timeout)
    : use_json_(use_json),
      container_name_(std::move(container_name)),
      data_path_(DumpPath(dump_dir, kDataFile)),
      json_path_(DumpPath(dump_dir, kJSONFile)),
      stats_path_(DumpPath(dump_dir, kStatsFile)),
      docker_cli_(std::move(client)),
      pid_path_(std::move(pid_path)),
      watch_dir_(dump_dir.empty() ? "." : CleanPath(dump_dir)),
      dump_write_timeout_(dump_write_timeout) {}

Result<std::shared_ptr<KeepalivedContainerCollectorHost>> NewKeepalivedContainerCollectorHost(
    bool use_json, std::string container_name, std::string dump_dir, std::string pid_path,
    ContainerAccessOptions options) {
  Result<engine::EngineClient> client = engine::EngineClient::FromEnvironment(
      options.environment ? *options.environment : engine::EngineEnvironment::FromProcess());
  if (!client.ok()) {
    return Error("Error creating docker env client").With("error", client.error());
  }
  std::shared_ptr<KeepalivedContainerCollectorHost> access(new KeepalivedContainerCollectorHost(
      use_json, std::move(container_name), std::move(dump_dir), std::move(pid_path),
      std::move(*client), options.dump_write_timeout));
  access->docker_cli_->set_time_limits(options.discovery_request_timeout,
                                       options.discovery_timeout);
  access->version_ = DetectedVersion(access->getKeepalivedVersion());
  Result<DumpSignals> signals =
      ResolveDumpSignals(use_json, access->version_,
                         [&access](std::string_view name) { return access->sigNum(name); });
  if (!signals.ok()) return signals.error();
  access->signals_ = *signals;
  // From here on a request gets a second and there is no time in all: a hung Engine would
  // otherwise hold the collection lock, and every scrape behind it, 10 s a request.
  access->docker_cli_->set_time_limits(kSignalRequestTimeout);
  access->refresh_ = std::make_unique<DumpRefresh>(access->watch_dir_, access->dump_write_timeout_);
  return access;
}

Result<std::int64_t> KeepalivedContainerCollectorHost::sigNum(std::string_view name) {
  Result<std::string> output = dockerExecCmd({"keepalived", "--signum", std::string(name)});
  if (!output.ok()) {
    return Error("Error getting signum")
        .With("signal", std::string(name))
        .With("container", container_name_)
        .With("error", output.error());
  }
  Result<std::int32_t> signum = ReadSigNum(*output);
  if (!signum.ok()) {
    return Error("Error parsing signum result")
        .With("signal", std::string(name))
        .With("signum", QuotedExcerpt(*output))
        .With("error", signum.error());
  }
  return static_cast<std::int64_t>(*signum);
}

Result<std::string> KeepalivedContainerCollectorHost::dockerExecCmd(
    const std::vector<std::string>& arguments) {
  Result<std::string> id = docker_cli_->CreateExec(container_name_, arguments);
  if (!id.ok()) {
    logging::error("Error creating exec container",
                   {{"error", id.error()}, {"CMD", CommandText(arguments)}});
    return id.error();
  }
  engine::AttachedOutput out = docker_cli_->StartExecAttached(*id);
  if (!out.attach.ok()) {
    logging::error("Error attaching a connection to an exec process",
                   {{"error", out.attach.error()}, {"CMD", CommandText(arguments)}});
    return out.attach.error();
  }
  if (!out.read.ok()) {
    logging::error("Error reading response from docker command",
                   {{"error", out.read.error()}, {"CMD", CommandText(arguments)}});
    return out.read.error();
  }
  return std::move(out.output);
}

Result<Version> KeepalivedContainerCollectorHost::getKeepalivedVersion() {
  Result<std::string> output = dockerExecCmd({"keepalived", "-v"});
  if (!output.ok()) return output.error();
  return ParseVersion(*output);
}

Result<std::string> KeepalivedContainerCollectorHost::getPID() const {
  Result<std::int64_t> pid = ReadKeepalivedPid(pid_path_, PidNumber::kProcessId);
  if (!pid.ok()) {
    // No pid file is the usual state of a keepalived that writes none; anything else there
    // (a text that is no process id, which "kill" would take for a process group or every
    // process, a FIFO, a link, a file of another user) is worth an error.
    if (!PidFileMissing(pid_path_)) {
      logging::error("Keepalived's pid file is not usable",
                     {{"path", pid_path_}, {"error", pid.error()}});
    }
    return pid.error();
  }
  return fmt::format("{}", *pid);
}

Status KeepalivedContainerCollectorHost::signal(std::int32_t sig) {
  Result<std::string> pid = getPID();
  if (!pid.ok()) {
    logging::info("Can't find keepalived pid. Falling back to the default process.",
                  {{"path", pid_path_}, {"error", pid.error()}});
    if (Status killed = docker_cli_->KillContainer(container_name_, sig); !killed.ok()) {
      logging::error("Failed to send signal", {{"error", killed.error()}, {"signal", sig}});
      return killed;
    }
    return Ok();
  }
  logging::info("Pid found", {{"pid", *pid}});
  Result<std::string> id =
      docker_cli_->CreateExec(container_name_, {"kill", fmt::format("-{}", sig), *pid});
  if (!id.ok()) {
    logging::error("Error creating exec instance", {{"error", id.error()}});
    return id.error();
  }
  if (Status started = docker_cli_->StartExecDetached(*id); !started.ok()) {
    logging::error("Error starting exec command", {{"error", started.error()}});
    return started;
  }
  return Ok();
}

Result<std::optional<KeepalivedContainerCollectorHost::Printed>>
KeepalivedContainerCollectorHost::catInContainer(const std::vector<std::string>& paths) {
  std::vector<std::string> arguments{"cat"};
  arguments.insert(arguments.end(), paths.begin(), paths.end());
  const auto failed = [&](const Error& error) {
    logging::error(
        "Cannot look at keepalived's processes in the container",
        {{"error", error}, {"container", container_name_}, {"CMD", CommandText(arguments)}});
    return error;
  };
  Result<std::string> id = docker_cli_->CreateExec(container_name_, arguments);
  if (!id.ok()) return failed(id.error());
  engine::AttachedOutput out = docker_cli_->StartExecAttached(*id);
  if (!out.attach.ok()) return failed(out.attach.error());
  if (!out.read.ok()) return failed(out.read.error());
  Result<std::vector<engine::StreamFrame>> frames = engine::DecodeFrames(out.output);
  if (!frames.ok()) return std::optional<Printed>();
  Printed printed{.output = {}, .complete = true};
  for (const engine::StreamFrame& frame : *frames) {
    if (frame.stream == 1) printed.output += frame.payload;
    if (frame.stream == 2 && !frame.payload.empty()) printed.complete = false;
  }
  return std::optional<Printed>(std::move(printed));
}

Result<VRRPProcess> KeepalivedContainerCollectorHost::findVRRPProcess(std::int64_t vrrp_signal) {
  // A container kill reaches the container's main process.
  std::int64_t pid = 1;
  if (Result<std::int64_t> read = ReadKeepalivedPid(pid_path_, PidNumber::kProcessId); read.ok()) {
    pid = *read;
  } else if (!PidFileMissing(pid_path_)) {
    return VRRPProcess::kUnknown;  // reported by the signal that needs it
  }
  // The list of children first and the main process's status last (access/vrrp_process.h).
  // Each print of statuses ends with the main process's; the list before it, ids and blanks
  // without a line feed, ends where the status's "Name:" line begins.
  Result<std::optional<Printed>> listed =
      catInContainer({ProcessChildrenPath(pid), ProcessStatusPath(pid)});
  if (!listed.ok()) return listed.error();
  if (!*listed || !(*listed)->complete) return VRRPProcess::kUnknown;
  std::string_view text = (*listed)->output;
  const std::size_t end = text.find("Name:");
  if (end == std::string_view::npos) return VRRPProcess::kUnknown;
  Result<std::vector<std::int64_t>> ids =
      ParseProcessIds(text.substr(0, end), kMaxKeepalivedChildren);
  text.remove_prefix(end);
  // Another process is not looked into any further.
  Result<ProcessStatus> first = ParseProcessStatus(text);
  if (!ids.ok() || !first.ok() || first->pid != pid || first->name != kKeepalivedProgram) {
    return VRRPProcess::kUnknown;
  }

  std::string printed_again;
  if (!ids->empty()) {
    std::vector<std::string> paths;
    for (std::int64_t id : *ids) paths.push_back(ProcessStatusPath(id));
    paths.push_back(ProcessStatusPath(pid));
    // A child that ended since the list was printed is missing (access/vrrp_process.h).
    Result<std::optional<Printed>> statuses = catInContainer(paths);
    if (!statuses.ok()) return statuses.error();
    if (!*statuses || !(*statuses)->complete) return VRRPProcess::kUnknown;
    printed_again = std::move((*statuses)->output);
    text = printed_again;
  }
  Result<std::vector<ProcessStatus>> parsed =
      ParseProcessStatuses(text, kMaxKeepalivedChildren + 1);
  if (!parsed.ok() || parsed->size() != ids->size() + 1) return VRRPProcess::kUnknown;
  const ProcessStatus main = parsed->back();
  parsed->pop_back();
  if (main.pid != pid || main.name != kKeepalivedProgram) return VRRPProcess::kUnknown;
  const std::vector<ProcessStatus>& children = *parsed;
  // keepalived removes its pid file as it ends: one gone or changed since is no answer.
  if (pid != 1 || !PidFileMissing(pid_path_)) {
    Result<std::int64_t> again = ReadKeepalivedPid(pid_path_, PidNumber::kProcessId);
    if (!again.ok() || *again != pid) return VRRPProcess::kUnknown;
  }
  return DecideVRRPProcess(main, children, static_cast<int>(vrrp_signal));
}

Status KeepalivedContainerCollectorHost::Refresh() {
  return refresh_->Refresh(
      use_json_, signals_,
      [this](std::int64_t vrrp_signal) { return findVRRPProcess(vrrp_signal); },
      [this](std::int64_t number) { return signal(static_cast<std::int32_t>(number)); });
}

bool KeepalivedContainerCollectorHost::HasVRRPProcess() const { return refresh_->vrrp_process(); }

Result<std::vector<dumps::VRRP>> KeepalivedContainerCollectorHost::JSONVrrps() {
  // A VRRP process without instances writes no JSON dump: the one there is not this round's.
  if (!refresh_->vrrp_instances()) return std::vector<dumps::VRRP>{};
  return ParseJSONDumpFile(json_path_, "Failed to open keepalived.json", "path");
}

Result<dumps::VRRPStatsMap> KeepalivedContainerCollectorHost::StatsVrrps() {
  return ParseDumpFile(stats_path_, "Failed to open keepalived.stats", "path",
                       [](dumps::LineReader& lines) { return dumps::ParseStats(lines); });
}

Result<dumps::VRRPDataMap> KeepalivedContainerCollectorHost::DataVrrps() {
  return ParseDataDumpFile(data_path_, "Failed to open keepalived.data", "path",
                           [](dumps::LineReader& lines) { return dumps::ParseVRRPData(lines); });
}

Result<std::vector<dumps::VRRPScript>> KeepalivedContainerCollectorHost::ScriptVrrps() {
  return ParseDataDumpFile(
      data_path_, "Failed to open keepalived.data", "path",
      [](dumps::LineReader& lines) -> Result<std::vector<dumps::VRRPScript>> {
        return dumps::TextParser().ParseVRRPScript(lines);
      });
}

bool KeepalivedContainerCollectorHost::HasVRRPScriptStateSupport() const {
  return HasScriptStateSupport(version_);
}

}  // namespace zorvane::access

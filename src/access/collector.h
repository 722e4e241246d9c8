// The access interface: zorvane::access::Collector is how the keepalived collector reaches
// keepalived. One object behind it (host access or container access, exactly one built at
// start-up) makes keepalived write its dump files and hands back their parsed contents. It
// sends no sample and knows nothing of the exposition: it is not the exposition's collector
// (zorvane::exposition::Collector, which a metrics registry gathers samples from), nor a
// collector of the exporter's Registry (zorvane::collection::Metric, such as the keepalived
// collector that holds this object).
//
// Order of calls, on every collection: Refresh() first, which returns an error or nothing and
// makes keepalived write fresh dumps, unless HasVRRPProcess() then says that keepalived runs no
// VRRP process, which leaves nothing to read; otherwise, in JSON mode, JSONVrrps(), which
// returns the instances of keepalived.json; otherwise ScriptVrrps(), StatsVrrps() and
// DataVrrps(), which return the tracker scripts of keepalived.data, the counters of
// keepalived.stats by instance name and the instances of keepalived.data by instance name. Each
// returns its records or an error; the collection stops at the first error and retries the
// whole sequence, Refresh() included, within its time budget. HasVRRPScriptStateSupport() and
// KeepalivedVersion() may be asked at any time; they answer from what start-up learned and do
// no input or output. HasVRRPProcess() answers from the last Refresh(), without input or
// output either.
#pragma once

#include <optional>
#include <vector>

#include "base/result.h"
#include "base/version.h"
#include "dumps/data.h"
#include "dumps/stats.h"
#include "dumps/vrrp.h"

namespace zorvane::access {

// Dump signal names, as keepalived's --signum option takes them. After "JSON" keepalived
// writes keepalived.json; after "STATS" and "DATA", keepalived.stats and keepalived.data.
inline constexpr std::string_view kSignalJSON = "JSON";
inline constexpr std::string_view kSignalData = "DATA";
inline constexpr std::string_view kSignalStats = "STATS";

// The dump files keepalived writes on those signals, in its dump directory.
inline constexpr std::string_view kJSONFile = "keepalived.json";
inline constexpr std::string_view kStatsFile = "keepalived.stats";
inline constexpr std::string_view kDataFile = "keepalived.data";

// The contract every implementation meets. The collection cycle calls Refresh(), then in JSON
// mode JSONVrrps(), otherwise ScriptVrrps(), StatsVrrps() and DataVrrps(), in that order, and
// stops at the first error; it retries that whole sequence, Refresh() included, within its
// time budget. All calls come from one collection at a time (the collector holds its lock), so
// implementations need no lock of their own.
class Collector {
 public:
  virtual ~Collector() = default;

  // The contents of keepalived.data, by instance name. Reads the file anew on every call.
  virtual Result<dumps::VRRPDataMap> DataVrrps() = 0;

  // Whether tracker scripts' state may be exported: true when no keepalived version was
  // detected, or the detected one is at least 1.4.0. Does no input or output.
  virtual bool HasVRRPScriptStateSupport() const = 0;

  // False when the last Refresh() that succeeded found keepalived running without a VRRP
  // process (keepalived starts one only for a vrrp_instance or a static_ipaddress,
  // static_routes or static_rules block): Refresh() then sent no signal, and there is no dump
  // to read. keepalived is up, with no instance and no script. Does no input or output.
  virtual bool HasVRRPProcess() const { return true; }

  // keepalived's version as start-up detected it, or nothing when it could not. Does no input
  // or output.
  virtual std::optional<Version> KeepalivedVersion() const { return std::nullopt; }

  // The contents of keepalived.json. Reads the file anew on every call.
  virtual Result<std::vector<dumps::VRRP>> JSONVrrps() = 0;

  // Makes keepalived write fresh dumps: in JSON mode the JSON signal alone, otherwise the
  // STATS signal and then the DATA signal, unless keepalived runs without a VRRP process, which
  // writes none (it then sends nothing and succeeds at once); stops at the first signal that
  // cannot be sent, logging "Failed to send JSON signal to keepalived" (or STATS, or DATA) with
  // field "error", and returns that failure.
  //
  // Returns success only once keepalived has completely written every dump requested by this
  // very call: keepalived writes its dumps some milliseconds after the signal, and replaces
  // each file by a rename before writing it, so a read made at once sees the previous dump,
  // or an empty or partial file. A read made after Refresh() returned success sees this
  // call's dumps, whole. If the dumps are not complete within the implementation's own
  // (short) wait, Refresh() fails, and the collection cycle retries it within its budget.
  virtual Status Refresh() = 0;

  // The tracker scripts of keepalived.data. Fails only when the file cannot be opened.
  virtual Result<std::vector<dumps::VRRPScript>> ScriptVrrps() = 0;

  // The contents of keepalived.stats, by instance name. Reads the file anew on every call.
  virtual Result<dumps::VRRPStatsMap> StatsVrrps() = 0;
};

}  // namespace zorvane::access

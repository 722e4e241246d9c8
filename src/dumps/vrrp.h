// The VRRP records that keepalived's dumps are read into, and their few operations. The JSON
// dump and the text dumps (data, stats, scripts) all end in these records; nothing keeps one
// between two collections.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zorvane::dumps {

// VRRP state numbers, as the JSON dump carries them; the data dump writes the words.
inline constexpr std::int64_t kStateInit = 0;    // "INIT"
inline constexpr std::int64_t kStateBackup = 1;  // "BACKUP"
inline constexpr std::int64_t kStateMaster = 2;  // "MASTER"
inline constexpr std::int64_t kStateFault = 3;   // "FAULT"

// The number of a state word of the data dump ("INIT", "BACKUP", "MASTER", "FAULT"; upper case
// only), or nothing for any other text.
std::optional<std::int64_t> StateNumber(std::string_view word);

// The word of a state number, or an empty view for a number outside 0 to 3.
std::string_view StateWord(std::int64_t state);

// Every member has a default initializer, so designated initializers may name only some.

// The largest Unix time in seconds a dump may give for an instance's last transition: the year
// 5138. Anything later is not a time keepalived wrote.
inline constexpr double kMaxTimestampSeconds = 1e11;

// Identity, state, priorities and addresses of one VRRP instance. JSON keys: "iname", "state",
// "wantstate", "ifp_ifname", "garp_delay", "vrid", "vips", "evips", "base_priority",
// "effective_priority", "last_transition". A field in std::optional is one the dump may lack;
// it stays empty then, and nothing is exported for it. An instance without a state or a router
// ID is not exported at all: every release writes both, so such a dump is cut or forged.
struct VRRPData {
  std::string IName{};
  std::optional<std::int64_t> State{};
  std::optional<std::int64_t> WantState{};
  std::string Intf{};
  std::int64_t GArpDelay = 0;  // as keepalived prints it, unconverted
  std::optional<std::int64_t> VRID{};
  // Descriptions such as "10.0.0.2/24 brd 10.0.0.255 dev eth0 scope global": the address first,
  // the device after "dev" (ParseVIP).
  std::vector<std::string> VIPs{};
  std::vector<std::string> ExcludedVIPs{};
  std::optional<std::int64_t> BasePriority{};       // "Priority" in the data dump
  std::optional<std::int64_t> EffectivePriority{};  // "Effective priority"
  // Unix time in seconds, with the fraction keepalived writes (microseconds).
  std::optional<double> LastTransition{};

  // The value of an "Interface" (or "Listening device") line of the data dump: "eth0", or for
  // an instance on an interface keepalived made itself "vrrp.1, vmac on eth0" or "vrrp.1, ipvlan
  // on eth0", with ", xmit base i/f" after it when it sends on the base interface, or "not
  // configured". Intf becomes the interface's own name ("vrrp.1", as the JSON dump's
  // "ifp_ifname"; the base interface is left out), empty for "not configured" (the JSON dump
  // then has no "ifp_ifname"); any other value is kept as written.
  void setIntf(std::string_view text);

  // Trim the description and append it unless it is then empty.
  void addVIP(std::string_view vip);
  void addExcludedVIP(std::string_view vip);

  // Converters for values of the data dump; each logs and returns the error of a bad value.
  Status setState(std::string_view word);      // "invalid VRRP state: <word> for instance: <name>"
  Status setWantState(std::string_view word);  // "invalid wantstate: <word>"
  Status setVRID(std::string_view text);       // "invalid VRID value: <cause>"
  Status setGArpDelay(std::string_view text);  // "invalid GArpDelay value: <cause>"
  Status setBasePriority(std::string_view text);       // "invalid priority value: <cause>"
  Status setEffectivePriority(std::string_view text);  // "invalid effective priority value: ..."
  // The value of a "Last transition" line, "<seconds>.<microseconds> (<date text>)": the
  // number before the date text ("invalid last transition value: <cause>").
  Status setLastTransition(std::string_view text);

  friend bool operator==(const VRRPData&, const VRRPData&) = default;
};

// The counters of one VRRP instance, with their JSON keys.
struct VRRPStats {
  std::int64_t AdvertRcvd = 0;         // "advert_rcvd"
  std::int64_t AdvertSent = 0;         // "advert_sent"
  std::int64_t BecomeMaster = 0;       // "become_master"
  std::int64_t ReleaseMaster = 0;      // "release_master"
  std::int64_t PacketLenErr = 0;       // "packet_len_err"
  std::int64_t AdvertIntervalErr = 0;  // "advert_interval_err"
  std::int64_t IPTTLErr = 0;           // "ip_ttl_err"
  std::int64_t InvalidTypeRcvd = 0;    // "invalid_type_rcvd"
  std::int64_t AddrListErr = 0;        // "addr_list_err"
  std::int64_t InvalidAuthType = 0;    // "invalid_authtype"
  std::int64_t AuthTypeMismatch = 0;   // "authtype_mismatch"
  std::int64_t AuthFailure = 0;        // "auth_failure"
  std::int64_t PRIZeroRcvd = 0;        // "pri_zero_rcvd"
  std::int64_t PRIZeroSent = 0;        // "pri_zero_sent"

  friend bool operator==(const VRRPStats&, const VRRPStats&) = default;
};

// One VRRP instance as exported. JSON keys: "data", "stats".
struct VRRP {
  VRRPData Data{};
  VRRPStats Stats{};

  friend bool operator==(const VRRP&, const VRRP&) = default;
};

// One tracker script, from the data dump only (never JSON).
struct VRRPScript {
  std::string Name{};
  std::string Status{};  // the word of its "Status" line: "GOOD", "BAD"
  std::string State{};   // the word of its "State" line: "idle", "running", ...

  friend bool operator==(const VRRPScript&, const VRRPScript&) = default;
};

// The parts of a virtual IP description such as "10.0.0.2/24 brd 10.0.0.255 dev eth0 scope
// global set", as both dumps write them.
struct VIPAddress {
  std::string Address;  // the first word
  // The interface's name: the device after the first "dev" that follows the address, else the
  // third word, up to its last "@". keepalived writes "dev vrrp.1@eth0" for an address on a
  // VMAC, an ipvlan or a macvlan (2.2 on; 2.1 writes "dev vrrp.1"), and "dev ...@NOWHERE" for
  // an address on no interface, whose Intf is then empty.
  std::string Intf;
  // Whether keepalived has the address installed on this node: it writes "set" last, followed
  // only by the marks of the firewall rules it added for the address ("iptable_set", then
  // "nftable_set", under vrrp_strict). A "set" right after a word that takes a value ("label
  // set") is that value.
  bool Installed = false;
};

// Splits a description at runs of white space. Logs "Invalid VIP format" (field "VIP") and
// returns nothing when it names no device: fewer than three words and no "dev", or a "dev"
// with no word after it.
std::optional<VIPAddress> ParseVIP(std::string_view vip);

// Everything one collection learned.
struct KeepalivedStats {
  std::vector<VRRP> VRRPs{};
  std::vector<VRRPScript> Scripts{};  // empty when the JSON dump is read
};

}  // namespace zorvane::dumps

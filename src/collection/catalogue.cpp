/*
 * Keeps one table of metric families and derives from it the descriptions that are looked up by
 * full name. MakeCatalogue writes the rows, MetricCatalogue holds the single copy for the rest of
 * the process, and BuildMetricDescs makes a description from each row. The metric type stays in
 * the table and is not part of the description, so code that makes a sample has to supply it
 * separately.
 */
#include "collection/catalogue.h"

#include <memory>

namespace zorvane::collection {
namespace {

using exposition::MetricType;

// Names and help texts are views, so each row must use string literals or other storage that lasts
// as long as the process; the table outlives this call. The label names are strings the row owns.
std::vector<MetricInfo> MakeCatalogue() {
  // For families told per virtual address. The first three names are those of `instance` in the
  // same order, with the address added last.
  const std::vector<std::string> vip = {"iname", "intf", "vrid", "ip_address"};
  const std::vector<std::string> instance = {"iname", "intf", "vrid"};
  // Tracker scripts are told apart by name alone, without an instance.
  const std::vector<std::string> script = {"name"};
  // Each name must occur once, since it is the key of the map built below. Each counter's name
  // ends in "_total" and no gauge's does, which a new row should keep to. An empty label list, as
  // for keepalived_up, leaves room for a single series.
  return {
      {"keepalived_up", MetricType::kGauge, "Status", {}},
      {"keepalived_vrrp_state", MetricType::kGauge, "State of vrrp", vip},
      {"keepalived_vrrp_excluded_state", MetricType::kGauge, "State of vrrp with excluded VIP", vip},
      {"keepalived_exporter_check_script_status", MetricType::kGauge,
       "Check Script status for each VIP", vip},
      {"keepalived_gratuitous_arp_delay_total", MetricType::kCounter, "Gratuitous ARP delay",
       instance},
      {"keepalived_advertisements_received_total", MetricType::kCounter, "Advertisements received",
       instance},
      {"keepalived_advertisements_sent_total", MetricType::kCounter, "Advertisements sent",
       instance},
      {"keepalived_become_master_total", MetricType::kCounter, "Became master", instance},
      {"keepalived_release_master_total", MetricType::kCounter, "Released master", instance},
      {"keepalived_packet_length_errors_total", MetricType::kCounter, "Packet length errors",
       instance},
      {"keepalived_advertisements_interval_errors_total", MetricType::kCounter,
       "Advertisement interval errors", instance},
      {"keepalived_ip_ttl_errors_total", MetricType::kCounter, "TTL errors", instance},
      {"keepalived_invalid_type_received_total", MetricType::kCounter, "Invalid type errors",
       instance},
      {"keepalived_address_list_errors_total", MetricType::kCounter, "Address list errors",
       instance},
      {"keepalived_authentication_invalid_total", MetricType::kCounter, "Authentication invalid",
       instance},
      {"keepalived_authentication_mismatch_total", MetricType::kCounter, "Authentication mismatch",
       instance},
      {"keepalived_authentication_failure_total", MetricType::kCounter, "Authentication failure",
       instance},
      {"keepalived_priority_zero_received_total", MetricType::kCounter, "Priority zero received",
       instance},
      {"keepalived_priority_zero_sent_total", MetricType::kCounter, "Priority zero sent", instance},
      {"keepalived_script_status", MetricType::kGauge, "Tracker Script Status", script},
      {"keepalived_script_state", MetricType::kGauge, "Tracker Script State", script},
      {"keepalived_vrrp_base_priority", MetricType::kGauge,
       "Priority of the VRRP instance as configured", instance},
      {"keepalived_vrrp_effective_priority", MetricType::kGauge,
       "Priority of the VRRP instance after tracked scripts and interfaces changed it", instance},
      {"keepalived_vrrp_wanted_state", MetricType::kGauge,
       "State the VRRP instance is heading for, numbered as keepalived_vrrp_state", instance},
      {"keepalived_vrrp_last_transition_timestamp_seconds", MetricType::kGauge,
       "Unix time of the VRRP instance's last state transition", instance},
      {"keepalived_vrrp_vip_installed", MetricType::kGauge,
       "Whether keepalived has the virtual address installed on this node", vip},
      {"keepalived_build_info", MetricType::kGauge,
       "Version of the keepalived the exporter reads, as it reports it", {"version"}},
      {"keepalived_exporter_collection_duration_seconds", MetricType::kGauge,
       "How long the last collection took, retries included", {}},
      {"keepalived_exporter_collection_failures_total", MetricType::kCounter,
       "Collections that ended with keepalived_up 0", {}},
  };
}

}  // namespace

// The table is built on the first call; the language makes that initialisation happen once even
// when threads race for it. The reference stays valid afterwards, so callers may keep it.
const std::vector<MetricInfo>& MetricCatalogue() {
  static const std::vector<MetricInfo> catalogue = MakeCatalogue();
  return catalogue;
}

// Each call makes a new map with descriptions of its own, so two maps share none. The map is
// unordered: code that needs the catalogue's order has to walk MetricCatalogue instead.
MetricDescs BuildMetricDescs() {
  MetricDescs descs;
  // Room for every family up front, so filling the map does not rehash it.
  descs.reserve(MetricCatalogue().size());
  for (const MetricInfo& m : MetricCatalogue()) {
    // emplace keeps the first entry for a key, so a second row with the same name would be dropped
    // without an error.
    descs.emplace(std::string(m.name), std::make_shared<const exposition::Desc>(
                                           std::string(m.name), std::string(m.help), m.labels));
  }
  return descs;
}

}  // namespace zorvane::collection

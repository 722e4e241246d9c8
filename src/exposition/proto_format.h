// The delimited protocol-buffer exposition format: each family as an io.prometheus.client
// MetricFamily message, preceded by its length as a varint.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "exposition/metrics.h"

namespace zorvane::exposition {

inline constexpr std::string_view kProtoDelimitedContentType =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
    "encoding=delimited";

// Appends every family; fails only when protobuf cannot encode one (a message past 2 GiB).
Status WriteProtoDelimited(std::span<const MetricFamily> families, std::string& out);

}  // namespace zorvane::exposition

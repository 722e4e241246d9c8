/*
 * Converts metric families one at a time into protobuf messages and appends each, behind its
 * length, to the caller's string. Failures reported by protobuf and standard exceptions both come
 * back as an error Status; out may by then already hold earlier families.
 */
#include "exposition/proto_format.h"

#include <google/protobuf/arena.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/delimited_message_util.h>

#include <exception>

#include "exposition/exposition.pb.h"

namespace zorvane::exposition {
namespace {

namespace client = ::io::prometheus::client;

client::MetricType ToProtoType(MetricType type) {
  switch (type) {
    case MetricType::kCounter: return client::COUNTER;
    case MetricType::kGauge: return client::GAUGE;
    case MetricType::kUntyped: break;
  }
  return client::UNTYPED;
}

}  // namespace

Status WriteProtoDelimited(std::span<const MetricFamily> families, std::string& out) {
  try {
    google::protobuf::io::StringOutputStream stream(&out);
    // One arena per family keeps the messages' allocations cheap and their memory bounded.
    google::protobuf::Arena arena;
    for (const MetricFamily& family : families) {
      // The arena owns this message, so it is not deleted here, and the pointer is valid only
      // until the Reset at the end of this pass.
      auto* message = google::protobuf::Arena::CreateMessage<client::MetricFamily>(&arena);
      message->set_name(family.name);
      message->set_help(family.help);
      message->set_type(ToProtoType(family.type));
      message->mutable_metric()->Reserve(static_cast<int>(family.metrics.size()));
      for (const MetricPoint& point : family.metrics) {
        client::Metric* metric = message->add_metric();
        for (const LabelPair& label : point.labels) {
          client::LabelPair* pair = metric->add_label();
          pair->set_name(label.name);
          pair->set_value(label.value);
        }
        // The family's type picks the sub-message for every point, in step with set_type above.
        // The mutable_ call creates it, so it is present even when the value is 0.
        switch (family.type) {
          case MetricType::kCounter: metric->mutable_counter()->set_value(point.value); break;
          case MetricType::kGauge: metric->mutable_gauge()->set_value(point.value); break;
          case MetricType::kUntyped: metric->mutable_untyped()->set_value(point.value); break;
        }
      }
      if (!google::protobuf::util::SerializeDelimitedToZeroCopyStream(*message, &stream)) {
        return Errorf("encoding metric family {} failed", family.name);
      }
      // Frees the message with its metrics and labels, hence only after serialization; the next
      // family starts with an emptied arena.
      arena.Reset();
    }
  } catch (const std::exception& e) {
    return Errorf("encoding metric families failed: {}", e.what());
  }
  return Ok();
}

}  // namespace zorvane::exposition

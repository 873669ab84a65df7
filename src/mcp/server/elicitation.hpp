// The approval channel of `kelo mcp serve`: every ApprovalRequested addressed to its name becomes
// an "elicitation/create" request to the connected client, and the client's answer becomes the
// decision (ApprovalGranted or ApprovalDenied, source "approval_channel", decided_by
// "mcp_elicitation:{name}", on the request's stream with its correlation id).
//
//   ElicitationChannel channel("mcp_elicitation", link);
//   auto handle = channel.start(bus);   // one listener; one thread per open question
//
// Decisions: granted only for {"action":"accept","content":{"decision":"approve"}}; a client that
// did not declare the elicitation capability is not asked (denied, "client_no_elicitation"); a
// failed request is denied with "elicitation_failed: {text}"; every other answer is denied
// without reason. Each question waits as long as the link lives; stopping the channel gives up
// the open questions (denied with "elicitation_failed: cancelled") and joins them.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "approval/channel.hpp"
#include "mcp/server/client_link.hpp"

namespace kelo::mcp_server {

inline constexpr const char* kElicitationChannelName = "mcp_elicitation";

// The params of "elicitation/create" for one request: its description (with "\n\nReason: {}"
// when it has an explanation) and the one-field schema of the decision.
json::Value elicitation_params(const std::string& description, const std::optional<std::string>& explanation);

// True only for an answer that accepts with the decision "approve".
bool elicitation_grants(const json::Value& answer);

class ElicitationChannel final : public approval::ApprovalChannel {
 public:
  ElicitationChannel(std::string name, std::shared_ptr<ClientLink> link)
      : name_(std::move(name)), link_(std::move(link)) {}

  std::string_view name() const override { return name_; }
  // Subscribed before it returns; fails only when no thread can be started.
  std::expected<approval::ApprovalChannelHandle, std::string> start(events::EventBusPtr bus) override;

 private:
  std::string name_;
  std::shared_ptr<ClientLink> link_;
};

}  // namespace kelo::mcp_server

// Secret values masked in an event's payload before it is stored or delivered.
//
// Only the texts a payload carries are masked (messages, tool arguments and results, descriptions,
// reasons, the gate's verdicts, errors, outputs, input values, memory values); names and ids that
// other events refer to (stream, step, call and approval ids, tool and pipeline names) are kept as
// they are, so that the log's own references still hold. The masker's JSON forms cover texts that
// are JSON themselves.
#pragma once

#include "events/event_kind.hpp"
#include "platform/text/secret_mask.hpp"

namespace kelo::events {

// True when a text of the payload changed.
bool mask_payload(EventKind& kind, const text::SecretMasker& masker);

}  // namespace kelo::events

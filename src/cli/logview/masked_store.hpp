// The log as the reading commands show it (`kelo events`, `kelo runs`, `kelo observe`): every
// event read comes back with the secrets this process knows masked in its texts, as the bus masks
// them before they are stored (events/bus/payload_mask.hpp). A log written before `.env` named a
// value a secret holds it in clear; it is shown masked all the same. The log itself is never
// changed, so its hash chains still verify; only the copies read are masked.
//
//   auto store = masked_reads(*events::open_store_async(backend, events::StoreAccess::ReadOnly));
//
// The masker is the process's registry (platform/text/secret_mask.hpp) as it stands at each read.
// Everything but the reads is passed on unchanged.
#pragma once

#include "events/store/store.hpp"

namespace kelo::cli {

events::EventStorePtr masked_reads(events::EventStorePtr store);

}  // namespace kelo::cli

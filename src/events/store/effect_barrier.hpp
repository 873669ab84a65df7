// Durable before an effect.
//
// The SQLite store commits each append without waiting for the disk (write-ahead log,
// synchronous=NORMAL): the event is in the log and visible to every process at once, and a crash
// of the process loses nothing, since the operating system holds what was written. A crash of the
// machine can take what was not synced yet. So whatever leaves the process after events were
// appended (a request to the model, a tool's run, a question put to a human or a channel, an
// output's send, an answer to a webhook or an MCP client, the command's result or its exit) is
// preceded by one call:
//
//   (void)events::sync_before_effect();
//   auto reply = provider->chat(request, cancel);
//
// It syncs the write-ahead log of each writable SQLite store of this process whose file changed
// since that store's last sync, by this process or another one (whose events this process may be
// acting on): every event committed before the call is on the disk when it returns. One sync
// covers every earlier frame of a log, whoever wrote it; where nothing changed it syncs nothing.
// A machine crash thus loses at most the events appended since the last effect, none of whose
// effects happened. Any thread may call it at any time.
//
// A failed sync stays failed: what it should have made durable may be gone from the disk while the
// log shows it, so that store's later syncs and appends fail with the same error (the first one's
// is returned), and the runs writing there end as failures rather than go on over a hole.
#pragma once

#include "events/store/store_error.hpp"

namespace kelo::events {

StoreResult<void> sync_before_effect();

}  // namespace kelo::events

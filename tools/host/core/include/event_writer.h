// SPDX-License-Identifier: Apache-2.0
#pragma once

// Writes what the service's clients and the platform see as JSON Lines, one
// object a line, and the messages for the user:
//
//   EventWriter writer(stdout, stderr, traceLevel);
//   writer.confirmed(Phase::initModule);        // the runner writes the module's events
//   writer.hostEvent(R"({"event":"stopping"})");  // an event of the host's own
//   writer.message("s.scenario:3: unknown command 'subscibe'");  // "raxas-host: ..." on stderr
//   writer.flush();
//
// The events:
//
//   {"event":"confirmed","phase":"initModule"}
//   {"event":"onErrors","client":1,"errors":[{"code":"2279993","message":"","mri":"/scanner","type":3}]}
//   {"event":"onErrorLocations","client":1,"codes":[300802]}
//   {"event":"diagnostics","type":2,"code":"...","mri":"...","message":"..."}
//   {"event":"fatal","component":"RAXAS","function":"...","file":"...","line":N,"message":"..."}
//   {"event":"trace","level":N,"component":"RAXAS","function":"...","text":"..."}
//   {"event":"unconfirmed","phase":"prepareModule"}
//
// Texts are written as UTF-8; a byte that is not valid UTF-8 becomes U+FFFD.
//
// Lines are gathered in a buffer of the writer's own and written out when it
// is full, on flush(), before every message on the error stream (so that a
// terminal that shows both streams keeps their order) and when the writer is
// destroyed. Whether the output reached its file shows in the stream's error
// indicator (tools::OutputWritten).
//
// Listeners (addListener) see every event line as it is written, for
// instance a server that passes the events on to its own clients.
//
// Thread affinity: every operation may be called from any thread; one lock
// serialises them, so the lines keep the order in which the calls were made.
// Messages for the user on the error stream take the same lock, so that they
// never split a line.

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "quast/sink.h"
#include "thread_annotations.h"
#include "zelvo/iface/raxai/error.h"
#include "zelvo/iface/velm/module.h"

namespace zelvo::lumet::raxas::host {

class EventWriter {
 public:
  // Writes events to `out` and messages to `err`; neither is closed.
  EventWriter(std::FILE* out, std::FILE* err, int traceLevel);
  ~EventWriter();
  EventWriter(const EventWriter&) = delete;
  EventWriter& operator=(const EventWriter&) = delete;

  void confirmed(iface::velm::Phase phase);
  void unconfirmed(iface::velm::Phase phase);
  void errors(int client, const std::vector<iface::raxai::Error>& errors);
  void errorLocations(int client, const std::vector<int>& codes);
  // A record of the logging library; traces above the trace level are left out.
  void record(const quast::Record& record);

  // Writes an event of the host's own, a JSON object made by its caller
  // ({"event":"listening",...}, {"event":"scanJob",...}), like any other
  // event.
  void hostEvent(const std::string& jsonLine);

  // Writes one line for the user on the error stream, "raxas-host: " first.
  void message(const std::string& text);

  // Writes out what is buffered.
  void flush();
  // The errno of the first write to the output that failed; 0 while none has.
  int outputError();

  // Called with every event line (its JSON text, without the line break) in
  // the order written, under the writer's lock, on the thread that made the
  // event. A listener must not call back into the writer.
  using Listener = std::function<void(const std::string& line)>;
  std::size_t addListener(Listener listener);  // a handle for removeListener
  void removeListener(std::size_t handle);

 private:
  void phaseEvent(const char* event, iface::velm::Phase phase);
  void writeLine(const std::string& line) EXCLUDES(mutex_);
  void writeOut() REQUIRES(mutex_);

  std::FILE* const out_;
  std::FILE* const err_;
  const int traceLevel_;
  // Taken before the locks of the listeners' own (an event log's, say),
  // which are called under it.
  tools::Mutex mutex_;
  std::string buffer_ GUARDED_BY(mutex_);  // lines not yet written out
  int outputError_ GUARDED_BY(mutex_) = 0;
  std::vector<std::pair<std::size_t, Listener>> listeners_ GUARDED_BY(mutex_);
  std::size_t nextListener_ GUARDED_BY(mutex_) = 1;
};

}  // namespace zelvo::lumet::raxas::host

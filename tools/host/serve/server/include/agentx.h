// SPDX-License-Identifier: Apache-2.0
#pragma once

// The SNMP face of raxas-host serve (--agentx): an AgentX subagent (RFC
// 2741) of the machine's SNMP agent, through net-snmp's agent library, that
// publishes the served state for the scanner's device row N of the Host
// Resources MIB (RFC 2790) and the Printer MIB (RFC 3805), by numeric OID:
//
//   hrDeviceIndex, hrDeviceType (hrDevicePrinter), hrDeviceDescr (the device
//   name), hrDeviceStatus         .1.3.6.1.2.1.25.3.2.1.{1,2,3,5}.N
//   hrPrinterStatus, hrPrinterDetectedErrorState   .1.3.6.1.2.1.25.3.5.1.{1,2}.N
//   prtCoverDescription, prtCoverStatus of the feeder's cover  .1.3.6.1.2.1.43.6.1.1.{2,3}.N.1
//   prtAlertCriticalEvents, prtAlertAllEvents      .1.3.6.1.2.1.43.5.1.1.{18,19}.N
//   prtAlertTable's columns 1 to 9 of each row I   .1.3.6.1.2.1.43.18.1.1.C.N.I
//
// with the values of printer_mib.h. Each object is registered with the
// master as an instance of its own, so that the master's own rows of the
// same tables (its Host Resources devices) neither hide nor are hidden by
// the device's. A critical alert row, when it is entered while the master
// has the session, is sent as printerV2Alert (.1.3.6.1.2.1.43.18.2.0.1) with
// prtAlertIndex, SeverityLevel, Group, GroupIndex, Location and Code of it.
//
//   Subagent subagent({"/var/agentx/master", 1, "Office scanner"}, state, note, changed);
//   ...                      // follows the served state while serving
//   subagent.stop();         // the session is closed: the master drops the objects
//
// The link: the subagent connects at once; a master that is absent (no
// socket at the path), refuses (a socket, but no master takes the session)
// or goes away is told once through `note`, and so is a connection made
// after it; the served state's AgentX link (AgentxLink) says which; the
// subagent tries again after 1 s, then 2, 4, ... up to 30 s, and serving
// goes on meanwhile. Rows that came and went while the master was away are
// registered as they are when it comes back.
//
// Thread affinity: net-snmp's library is not thread-safe: it runs on the
// subagent's own thread only, which makes every registration, answer and
// trap; the served state's listener only wakes that thread (a byte on a
// pipe). Construct and stop on one thread; at most one Subagent in a
// process (the library's state is the process's).

#include <functional>
#include <memory>
#include <string>

#include "served_state.h"

namespace zelvo::lumet::raxas::host::serve {

struct AgentxOptions {
  std::string socket;        // the master's AgentX socket, a Unix socket's path
  int deviceIndex = 1;       // the device's hrDeviceIndex
  std::string deviceName;    // hrDeviceDescr (cut to 64 bytes)
};

// Why `path` cannot be the master's AgentX socket, in words; empty when it
// can. A path that names nothing yet is fine (the master may come later);
// one that names something other than a socket is not, nor one too long
// for a socket's address (107 bytes, made absolute), nor an empty one.
std::string AgentxSocketProblem(const std::string& path);

class Subagent {
 public:
  using Note = std::function<void(const std::string& message)>;
  // Called, on the subagent's thread and without the state's lock, after
  // the link in the served state changed: what follows the state without
  // being its listener (the event streams) looks at it then.
  using Changed = std::function<void()>;
  // Starts the subagent's thread; the connection follows on it. Throws
  // std::runtime_error when the thread or its pipe cannot be made, or when
  // another Subagent exists.
  Subagent(AgentxOptions options, ServedState& state, Note note, Changed changed = {});
  ~Subagent();
  Subagent(const Subagent&) = delete;
  Subagent& operator=(const Subagent&) = delete;

  // Closes the session (the master drops the objects), ends the thread and
  // no longer follows the state; `note` and `changed` are not called after
  // it returns.
  // Called again, does nothing.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelvo::lumet::raxas::host::serve

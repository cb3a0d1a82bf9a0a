// SPDX-License-Identifier: Apache-2.0
#pragma once

// The announcement of raxas-host serve: its eSCL scanner published as a
// DNS-SD service (_uscan._tcp) through the machine's Avahi daemon, so that
// scan clients list it with no configuration.
//
//   Advertiser advertiser({"Office scanner", "127.0.0.1", 8080, txt}, note);
//   ...                       // published while the daemon is there
//   advertiser.stop();        // withdrawn: the daemon says goodbye
//
// The service is published on the interfaces of the listen address only
// (the loopback interface for 127.0.0.1; every interface for 0.0.0.0 or ::).
// A name another device has taken is replaced by Avahi's alternative
// ("NAME #2"), and told. Without a daemon or a system bus the server goes on
// without the announcement: that is told once, and it is published as soon
// as the daemon appears (retried every few seconds while there is no bus).
//
// Thread affinity: construct and stop on one thread. Avahi's client runs on
// a thread of its own (Avahi's threaded poll), which calls `note`; it never
// waits for the server's threads, nor they for it.

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zelvo::lumet::raxas::host::serve {

struct AdvertiseOptions {
  std::string name;              // the instance name, 1 to 63 bytes
  std::string listenHost;        // the address served: chooses the interfaces
  unsigned short port = 0;       // the port served
  std::vector<std::string> txt;  // the TXT records, "key=value"
};

class Advertiser {
 public:
  using Note = std::function<void(const std::string& message)>;
  // Starts the Avahi thread; the publication follows on it. Throws
  // std::runtime_error when the listen address is on no interface of this
  // machine or the thread cannot be made.
  Advertiser(AdvertiseOptions options, Note note);
  ~Advertiser();
  Advertiser(const Advertiser&) = delete;
  Advertiser& operator=(const Advertiser&) = delete;

  // Withdraws the service and ends the thread; `note` is not called after
  // it returns. Called again, does nothing.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelvo::lumet::raxas::host::serve

// SPDX-License-Identifier: Apache-2.0
#include "advertise.h"

#include <arpa/inet.h>
#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <boost/asio/ip/address.hpp>
#include <cstring>
#include <stdexcept>

namespace zelvo::lumet::raxas::host::serve {

namespace {

namespace asio = boost::asio;

constexpr const char* kServiceType = "_uscan._tcp";
// How often a client is made again while there is no system bus (with a
// bus, Avahi's client waits for the daemon by itself).
constexpr unsigned kRetryMs = 2000;
// Alternative names tried at once before giving up (each collision the
// daemon reports later gets one more).
constexpr int kMaxRenames = 50;

struct Where {
  AvahiIfIndex interface = AVAHI_IF_UNSPEC;
  AvahiProtocol protocol = AVAHI_PROTO_UNSPEC;
};

// The interface and protocol of the listen address `host`.
Where whereOf(const std::string& host) {
  boost::system::error_code failed;
  const asio::ip::address address =
      asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host, failed);
  if (failed) throw std::runtime_error("the listen address " + host + " is no IP address");
  Where where;
  if (address.is_unspecified()) {
    // 0.0.0.0 serves IPv4 only; :: both where the system maps IPv4 onto it.
    where.protocol = address.is_v4() ? AVAHI_PROTO_INET : AVAHI_PROTO_UNSPEC;
    return where;
  }
  where.protocol = address.is_v4() ? AVAHI_PROTO_INET : AVAHI_PROTO_INET6;
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) throw std::runtime_error("cannot list the network interfaces");
  std::string name;
  for (const ifaddrs* entry = all; entry != nullptr && name.empty(); entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr) continue;
    // Every loopback address (127.0.0.0/8) is the loopback interface's.
    if (address.is_loopback() && (entry->ifa_flags & IFF_LOOPBACK) != 0) {
      name = entry->ifa_name;
    } else if (address.is_v4() && entry->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      if (asio::ip::address_v4(ntohl(in->sin_addr.s_addr)) == address.to_v4())
        name = entry->ifa_name;
    } else if (address.is_v6() && entry->ifa_addr->sa_family == AF_INET6) {
      const auto* in = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), in->sin6_addr.s6_addr, bytes.size());
      if (asio::ip::address_v6(bytes) == address.to_v6()) name = entry->ifa_name;
    }
  }
  ::freeifaddrs(all);
  const unsigned index = name.empty() ? 0 : ::if_nametoindex(name.c_str());
  if (index == 0) throw std::runtime_error("the listen address " + host + " is on no interface");
  where.interface = static_cast<AvahiIfIndex>(index);
  return where;
}

// The records, with an address of all interfaces (0.0.0.0, ::) in a URL
// replaced by the name the daemon publishes for this machine.
std::vector<std::string> withHostName(std::vector<std::string> txt, const char* fqdn) {
  if (fqdn == nullptr) return txt;
  for (const std::string unspecified : {"://0.0.0.0:", "://[::]:"}) {
    for (std::string& record : txt) {
      const auto at = record.find(unspecified);
      if (at != std::string::npos) {
        record.replace(at, unspecified.size(), "://" + std::string(fqdn) + ":");
      }
    }
  }
  return txt;
}

}  // namespace

// Every member but `poll` is touched only on Avahi's thread, with its lock
// held (the callbacks), or while that thread does not run (before it starts
// and after it has stopped).
struct Advertiser::Impl {
  AdvertiseOptions options;
  Note note;
  Where where;
  std::string name;  // the name published: the one asked for, or its alternative
  AvahiThreadedPoll* poll = nullptr;
  AvahiClient* client = nullptr;
  AvahiEntryGroup* group = nullptr;
  AvahiTimeout* retry = nullptr;
  bool toldAbsent = false;  // the absence of the daemon (or bus) was told since it was last there

  void connect() {
    int error = 0;
    // The callback may run inside avahi_client_new: it stores the client.
    AvahiClient* made = avahi_client_new(avahi_threaded_poll_get(poll), AVAHI_CLIENT_NO_FAIL,
                                         &Impl::onClient, this, &error);
    if (made != nullptr) {
      client = made;
      return;
    }
    client = nullptr;
    group = nullptr;
    absent(error == AVAHI_ERR_NO_DAEMON
               ? std::string("no system bus to reach the Avahi daemon")
               : std::string("no Avahi client (") + avahi_strerror(error) + ")");
    retryLater();
  }

  // Makes a client again in kRetryMs.
  void retryLater() {
    const AvahiPoll* api = avahi_threaded_poll_get(poll);
    timeval when{};
    avahi_elapse_time(&when, kRetryMs, 0);
    if (retry == nullptr) {
      retry = api->timeout_new(api, &when, &Impl::onRetry, this);
    } else {
      api->timeout_update(retry, &when);
    }
  }

  void absent(const std::string& why) {
    if (toldAbsent) return;
    toldAbsent = true;
    note("not announced on DNS-SD: " + why +
         "; serving on, announcing once the Avahi daemon is there");
  }

  // Adds the service to the group and commits it; the group's callback
  // tells how that went.
  void publish(AvahiClient* c) {
    if (group == nullptr) {
      group = avahi_entry_group_new(c, &Impl::onGroup, this);
      if (group == nullptr) {
        note(std::string("not announced on DNS-SD: ") + avahi_strerror(avahi_client_errno(c)));
        return;
      }
    }
    if (!avahi_entry_group_is_empty(group)) return;
    const std::vector<std::string> txt =
        withHostName(options.txt, avahi_client_get_host_name_fqdn(c));
    std::vector<const char*> strings;
    for (const std::string& record : txt) strings.push_back(record.c_str());
    AvahiStringList* list =
        avahi_string_list_new_from_array(strings.data(), static_cast<int>(strings.size()));
    int result = AVAHI_ERR_COLLISION;
    for (int renames = 0; result == AVAHI_ERR_COLLISION && renames <= kMaxRenames; ++renames) {
      result = avahi_entry_group_add_service_strlst(
          group, where.interface, where.protocol, static_cast<AvahiPublishFlags>(0), name.c_str(),
          kServiceType, nullptr, nullptr, options.port, list);
      if (result == AVAHI_ERR_COLLISION) rename();
    }
    avahi_string_list_free(list);
    if (result >= 0) result = avahi_entry_group_commit(group);
    if (result < 0) note(std::string("not announced on DNS-SD: ") + avahi_strerror(result));
  }

  void rename() {
    char* next = avahi_alternative_service_name(name.c_str());
    note("the name \"" + name + "\" is taken on the network: announcing as \"" + next + "\"");
    name = next;
    avahi_free(next);
  }

  static void onClient(AvahiClient* c, AvahiClientState state, void* data) {
    auto& self = *static_cast<Impl*>(data);
    self.client = c;
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        self.toldAbsent = false;
        self.publish(c);
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        // The host name changes: the service is published again once the
        // client runs.
        if (self.group != nullptr) avahi_entry_group_reset(self.group);
        break;
      case AVAHI_CLIENT_CONNECTING:
        self.absent("no Avahi daemon on the system bus");
        break;
      case AVAHI_CLIENT_FAILURE: {
        const int error = avahi_client_errno(c);
        // The daemon or the bus went away: a new client waits for it.
        avahi_client_free(c);
        self.client = nullptr;
        self.group = nullptr;
        if (error == AVAHI_ERR_DISCONNECTED) {
          self.absent("the Avahi daemon went away");
          self.connect();
        } else {
          // Not at once: a client refused (by the bus's policy, say) would
          // be refused again at once, for ever.
          self.absent(std::string("the Avahi client failed (") + avahi_strerror(error) + ")");
          self.retryLater();
        }
        break;
      }
    }
  }

  static void onGroup(AvahiEntryGroup* g, AvahiEntryGroupState state, void* data) {
    auto& self = *static_cast<Impl*>(data);
    self.group = g;
    switch (state) {
      case AVAHI_ENTRY_GROUP_ESTABLISHED:
        self.note("announced on DNS-SD as \"" + self.name + "\" (" + kServiceType + ", port " +
                  std::to_string(self.options.port) + ")");
        break;
      case AVAHI_ENTRY_GROUP_COLLISION:
        self.rename();
        avahi_entry_group_reset(g);
        self.publish(avahi_entry_group_get_client(g));
        break;
      case AVAHI_ENTRY_GROUP_FAILURE:
        self.note(std::string("the DNS-SD announcement failed: ") +
                  avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(g))));
        break;
      case AVAHI_ENTRY_GROUP_UNCOMMITED:
      case AVAHI_ENTRY_GROUP_REGISTERING:
        break;
    }
  }

  static void onRetry(AvahiTimeout* timeout, void* data) {
    auto& self = *static_cast<Impl*>(data);
    avahi_threaded_poll_get(self.poll)->timeout_update(timeout, nullptr);
    if (self.client == nullptr) self.connect();
  }
};

Advertiser::Advertiser(AdvertiseOptions options, Note note) : impl_(std::make_unique<Impl>()) {
  Impl& impl = *impl_;
  impl.where = whereOf(options.listenHost);
  impl.name = options.name;
  impl.options = std::move(options);
  impl.note = std::move(note);
  impl.poll = avahi_threaded_poll_new();
  if (impl.poll == nullptr) throw std::runtime_error("cannot make the Avahi thread");
  // The first client is made before the thread runs: nothing else touches
  // the members yet.
  impl.connect();
  if (avahi_threaded_poll_start(impl.poll) < 0) {
    if (impl.client != nullptr) avahi_client_free(impl.client);
    avahi_threaded_poll_free(impl.poll);
    impl.poll = nullptr;
    throw std::runtime_error("cannot start the Avahi thread");
  }
}

Advertiser::~Advertiser() { stop(); }

void Advertiser::stop() {
  Impl& impl = *impl_;
  if (impl.poll == nullptr) return;
  // Once the thread has ended, no callback runs: the client may be freed
  // here. Freeing it frees its group, which the daemon withdraws with a
  // goodbye on every interface it was published on.
  avahi_threaded_poll_stop(impl.poll);
  if (impl.client != nullptr) avahi_client_free(impl.client);
  impl.client = nullptr;
  impl.group = nullptr;
  avahi_threaded_poll_free(impl.poll);  // frees the retry timeout too
  impl.poll = nullptr;
  impl.retry = nullptr;
}

}  // namespace zelvo::lumet::raxas::host::serve

// SPDX-License-Identifier: Apache-2.0
#include "agentx.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "printer_mib.h"
#include "text.h"

// net-snmp's headers last: they define macros of their own.
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>
#include <net-snmp/agent/agent_callbacks.h>

// Opens the session to the master agent (the library's own subagent code,
// exported by libnetsnmpagent but declared in a header that is not
// installed). The library's reconnection retries at one fixed period; the
// subagent calls this itself, with back-off, and then reattaches its
// registrations (register_mib_reattach), as the library's own re-open does.
extern "C" int subagent_open_master_session(void);

namespace zelvo::lumet::raxas::host::serve {

namespace {

using SystemClock = std::chrono::system_clock;

constexpr std::chrono::seconds kFirstRetry{1};
constexpr std::chrono::seconds kLongestRetry{30};
// hrDeviceDescr is a DisplayString of at most 64 octets.
constexpr std::size_t kMaxDeviceDescr = 64;
// The library's messages that are told at most, warnings and errors only.
constexpr int kToldLibraryMessages = 20;

// The subagent that the library's callbacks reach; one in a process.
std::atomic<bool> gSubagentExists{false};

std::vector<oid> oidOf(std::initializer_list<oid> prefix, std::initializer_list<oid> rest = {}) {
  std::vector<oid> out(prefix);
  out.insert(out.end(), rest);
  return out;
}

const std::initializer_list<oid> kHrDeviceEntry = {1, 3, 6, 1, 2, 1, 25, 3, 2, 1};
const std::initializer_list<oid> kHrPrinterEntry = {1, 3, 6, 1, 2, 1, 25, 3, 5, 1};
const std::initializer_list<oid> kPrtGeneralEntry = {1, 3, 6, 1, 2, 1, 43, 5, 1, 1};
const std::initializer_list<oid> kPrtCoverEntry = {1, 3, 6, 1, 2, 1, 43, 6, 1, 1};
const std::initializer_list<oid> kPrtAlertEntry = {1, 3, 6, 1, 2, 1, 43, 18, 1, 1};
const oid kHrDevicePrinter[] = {1, 3, 6, 1, 2, 1, 25, 3, 1, 5};
const oid kPrinterV2Alert[] = {1, 3, 6, 1, 2, 1, 43, 18, 2, 0, 1};
const oid kSnmpTrapOid[] = {1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0};

// One published object's value, which its handler answers from.
struct Value {
  u_char type = ASN_INTEGER;
  long number = 0;            // INTEGER, Counter32, TimeTicks
  std::string bytes;          // OCTET STRING
  std::vector<oid> objectId;  // OBJECT IDENTIFIER
};

int answerValue(netsnmp_mib_handler*, netsnmp_handler_registration* registration,
                netsnmp_agent_request_info* info, netsnmp_request_info* requests) {
  const auto* value = static_cast<const Value*>(registration->my_reg_void);
  if (info->mode != MODE_GET) return SNMP_ERR_NOERROR;
  for (netsnmp_request_info* request = requests; request != nullptr; request = request->next) {
    switch (value->type) {
      case ASN_OCTET_STR:
        snmp_set_var_typed_value(request->requestvb, ASN_OCTET_STR, value->bytes.data(),
                                 value->bytes.size());
        break;
      case ASN_OBJECT_ID:
        snmp_set_var_typed_value(request->requestvb, ASN_OBJECT_ID, value->objectId.data(),
                                 value->objectId.size() * sizeof(oid));
        break;
      default:
        snmp_set_var_typed_value(request->requestvb, value->type, &value->number,
                                 sizeof value->number);
        break;
    }
  }
  return SNMP_ERR_NOERROR;
}

}  // namespace

std::string AgentxSocketProblem(const std::string& path) {
  if (path.empty()) return "the path of the master agent's AgentX socket is empty";
  std::error_code failed;
  const std::string absolute = std::filesystem::absolute(path, failed).string();
  if (failed) return "cannot make " + path + " an absolute path: " + failed.message();
  if (absolute.size() >= sizeof(sockaddr_un{}.sun_path)) {
    return path + " is too long for a socket's address (" + std::to_string(absolute.size()) +
           " bytes made absolute; at most " + std::to_string(sizeof(sockaddr_un{}.sun_path) - 1) +
           ")";
  }
  struct stat status {};
  if (::stat(absolute.c_str(), &status) == 0 && !S_ISSOCK(status.st_mode)) {
    return path + " is not a socket (the master agent's agentXSocket is a Unix socket)";
  }
  return {};
}

struct Subagent::Impl {
  Impl(AgentxOptions o, ServedState& s, Note n, Changed c)
      : options(std::move(o)),
        state(s),
        note(std::move(n)),
        changed(std::move(c)),
        alerts(options.deviceIndex) {
    options.socket = std::filesystem::absolute(options.socket).string();
  }

  // The thread's whole life: the library set up, the objects registered,
  // the loop until stop, the library shut down.
  void run();
  // The state changed (or the link did): the values, the rows and traps.
  void follow();
  void tryConnect();
  void scheduleRetry();
  void setLink(AgentxLink next);

  // Registers one read-only instance answered from `value` (kept in values).
  void publish(const std::vector<oid>& name, Value value);
  void withdraw(const std::vector<oid>& name);
  Value* valueOf(const std::vector<oid>& name);
  void sendAlert(const AlertRow& row);
  long ticksAt(SystemClock::time_point time) const;

  static int onLibraryLog(int, int, void* serverArg, void* clientArg);
  static int onConnected(int, int, void*, void* clientArg);
  static int onDisconnected(int, int, void*, void* clientArg);
  static void onWake(int fd, void* clientArg);
  static void onRetry(unsigned int, void* clientArg);

  AgentxOptions options;
  ServedState& state;
  const Note note;
  const Changed changed;
  std::thread thread;
  int wake[2] = {-1, -1};
  std::atomic<bool> stopping{false};
  bool stopped = false;

  // The subagent thread's own, below.
  AgentxLink link = AgentxLink::Connecting;
  bool toldFailure = false;  // the link's loss was told, and it did not come back since
  bool connected = false;
  std::chrono::seconds retry = kFirstRetry;
  unsigned int retryAlarm = 0;
  int libraryMessages = 0;
  AlertTable alerts;
  // The published objects, by OID; each value lives as long as its
  // registration.
  struct Published {
    std::unique_ptr<Value> value;
    netsnmp_handler_registration* registration = nullptr;
  };
  std::map<std::vector<oid>, Published> published;
};

Subagent::Subagent(AgentxOptions options, ServedState& state, Note note, Changed changed) {
  if (gSubagentExists.exchange(true)) throw std::runtime_error("one AgentX subagent at a time");
  impl_ = std::make_unique<Impl>(std::move(options), state, std::move(note), std::move(changed));
  Impl& impl = *impl_;
  if (::pipe2(impl.wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    gSubagentExists = false;
    throw std::runtime_error(std::string("no pipe for the AgentX subagent: ") + std::strerror(errno));
  }
  state.setAgentx(AgentxLink::Connecting);
  // Under the state's lock: only a byte on the pipe (a full pipe already
  // holds a wake-up).
  const int wakeFd = impl.wake[1];
  state.setListener([wakeFd] {
    const char byte = 0;
    [[maybe_unused]] const ssize_t written = ::write(wakeFd, &byte, 1);
  });
  try {
    impl.thread = std::thread([&impl] { impl.run(); });
  } catch (...) {
    state.setListener({});
    ::close(impl.wake[0]);
    ::close(impl.wake[1]);
    gSubagentExists = false;
    throw;
  }
}

Subagent::~Subagent() { stop(); }

void Subagent::stop() {
  if (!impl_ || impl_->stopped) return;
  Impl& impl = *impl_;
  impl.stopped = true;
  // No wake-up after this returns (it waits for one under way).
  impl.state.setListener({});
  impl.stopping = true;
  const char byte = 0;
  [[maybe_unused]] const ssize_t written = ::write(impl.wake[1], &byte, 1);
  if (impl.thread.joinable()) impl.thread.join();
  ::close(impl.wake[0]);
  ::close(impl.wake[1]);
  impl.state.setAgentx(AgentxLink::Off);
  gSubagentExists = false;
}

int Subagent::Impl::onLibraryLog(int, int, void* serverArg, void* clientArg) {
  auto& self = *static_cast<Impl*>(clientArg);
  const auto* message = static_cast<const snmp_log_message*>(serverArg);
  // Connection news are the subagent's own to tell; the library's notices
  // and debugging are not told.
  if (message == nullptr || message->msg == nullptr || message->priority > LOG_WARNING) return 0;
  if (self.libraryMessages >= kToldLibraryMessages) return 0;
  std::string text = ValidUtf8(message->msg);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (++self.libraryMessages == kToldLibraryMessages) {
    text += " (later messages of the SNMP library are not told)";
  }
  self.note("AgentX: " + text);
  return 0;
}

int Subagent::Impl::onConnected(int, int, void*, void* clientArg) {
  static_cast<Impl*>(clientArg)->connected = true;
  return 0;
}

int Subagent::Impl::onDisconnected(int, int, void*, void* clientArg) {
  auto& self = *static_cast<Impl*>(clientArg);
  self.connected = false;
  if (self.stopping) return 0;
  self.setLink(AgentxLink::Lost);
  self.retry = kFirstRetry;
  self.scheduleRetry();
  return 0;
}

void Subagent::Impl::onWake(int fd, void* clientArg) {
  char buffer[256];
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
  auto& self = *static_cast<Impl*>(clientArg);
  if (!self.stopping) self.follow();
}

void Subagent::Impl::onRetry(unsigned int, void* clientArg) {
  auto& self = *static_cast<Impl*>(clientArg);
  self.retryAlarm = 0;
  if (!self.stopping && !self.connected) self.tryConnect();
}

void Subagent::Impl::setLink(AgentxLink next) {
  if (next == link) return;
  link = next;
  state.setAgentx(next);
  if (changed) changed();
  // One message for the loss of the link and one when it is back: the
  // state says what the retries meet meanwhile.
  const bool failure =
      next == AgentxLink::Absent || next == AgentxLink::Refused || next == AgentxLink::Lost;
  if (failure && toldFailure) return;
  toldFailure = failure;
  switch (next) {
    case AgentxLink::Connected:
      note("AgentX: connected to the master agent at " + options.socket +
           "; the scanner is device " + std::to_string(options.deviceIndex) +
           " of its Host Resources and Printer MIB tables");
      break;
    case AgentxLink::Absent:
      note("AgentX: no master agent at " + options.socket +
           " (no socket there); serving goes on without SNMP, and the subagent tries again");
      break;
    case AgentxLink::Refused:
      note("AgentX: the master agent at " + options.socket +
           " refused the session (nothing takes connections on that socket); serving goes on "
           "without SNMP, and the subagent tries again");
      break;
    case AgentxLink::Lost:
      note("AgentX: the master agent at " + options.socket +
           " went away; serving goes on without SNMP, and the subagent tries again");
      break;
    case AgentxLink::Off:
    case AgentxLink::Connecting: break;
  }
}

void Subagent::Impl::scheduleRetry() {
  if (retryAlarm != 0) return;
  retryAlarm = snmp_alarm_register(static_cast<unsigned int>(retry.count()), 0, &Impl::onRetry, this);
  retry = std::min(retry * 2, kLongestRetry);
}

void Subagent::Impl::tryConnect() {
  if (!connected && subagent_open_master_session() == 0) {
    // Every registration made while the master was away goes to it now.
    register_mib_reattach();
  }
  if (connected) {
    retry = kFirstRetry;
    setLink(AgentxLink::Connected);
    return;
  }
  struct stat status {};
  setLink(::stat(options.socket.c_str(), &status) == 0 ? AgentxLink::Refused : AgentxLink::Absent);
  scheduleRetry();
}

Value* Subagent::Impl::valueOf(const std::vector<oid>& name) {
  const auto found = published.find(name);
  return found == published.end() ? nullptr : found->second.value.get();
}

void Subagent::Impl::publish(const std::vector<oid>& name, Value value) {
  if (Value* existing = valueOf(name)) {
    *existing = std::move(value);
    return;
  }
  Published entry;
  entry.value = std::make_unique<Value>(std::move(value));
  entry.registration = netsnmp_create_handler_registration(
      "raxas", &answerValue, name.data(), name.size(), HANDLER_CAN_RONLY);
  if (entry.registration == nullptr) return;
  entry.registration->my_reg_void = entry.value.get();
  if (netsnmp_register_read_only_instance(entry.registration) != MIB_REGISTERED_OK) {
    // The library freed the registration.
    return;
  }
  published.emplace(name, std::move(entry));
}

void Subagent::Impl::withdraw(const std::vector<oid>& name) {
  const auto found = published.find(name);
  if (found == published.end()) return;
  netsnmp_unregister_handler(found->second.registration);
  published.erase(found);
}

long Subagent::Impl::ticksAt(SystemClock::time_point time) const {
  // The library's agent uptime (its traps' sysUpTime), in hundredths of a
  // second, at `time`.
  const auto ago = std::chrono::duration_cast<std::chrono::milliseconds>(SystemClock::now() - time);
  const long now = static_cast<long>(netsnmp_get_agent_uptime());
  return std::max(0L, now - static_cast<long>(ago.count() / 10));
}

void Subagent::Impl::sendAlert(const AlertRow& row) {
  const oid n = static_cast<oid>(options.deviceIndex);
  const oid i = static_cast<oid>(row.index);
  netsnmp_variable_list* vars = nullptr;
  snmp_varlist_add_variable(&vars, kSnmpTrapOid, OID_LENGTH(kSnmpTrapOid), ASN_OBJECT_ID,
                            kPrinterV2Alert, sizeof kPrinterV2Alert);
  const auto add = [&](oid column, long value) {
    const std::vector<oid> name = oidOf(kPrtAlertEntry, {column, n, i});
    snmp_varlist_add_variable(&vars, name.data(), name.size(), ASN_INTEGER, &value, sizeof value);
  };
  add(1, row.index);
  add(2, row.severity);
  add(4, row.group);
  add(5, row.groupIndex);
  add(6, row.location);
  add(7, row.code);
  send_v2trap(vars);
  snmp_free_varbind(vars);
}

void Subagent::Impl::follow() {
  const ServedState::Document doc = state.document();
  const oid n = static_cast<oid>(options.deviceIndex);
  const PrinterView view = PrinterViewOf(doc);
  const auto integer = [](long number, u_char type = ASN_INTEGER) {
    Value value;
    value.type = type;
    value.number = number;
    return value;
  };
  const auto text = [](std::string bytes) {
    Value value;
    value.type = ASN_OCTET_STR;
    value.bytes = std::move(bytes);
    return value;
  };
  publish(oidOf(kHrDeviceEntry, {1, n}), integer(options.deviceIndex));
  Value type;
  type.type = ASN_OBJECT_ID;
  type.objectId.assign(std::begin(kHrDevicePrinter), std::end(kHrDevicePrinter));
  publish(oidOf(kHrDeviceEntry, {2, n}), std::move(type));
  publish(oidOf(kHrDeviceEntry, {3, n}), text(CutUtf8(ValidUtf8(options.deviceName), kMaxDeviceDescr - 3)));
  publish(oidOf(kHrDeviceEntry, {5, n}), integer(view.deviceStatus));
  publish(oidOf(kHrPrinterEntry, {1, n}), integer(view.printerStatus));
  publish(oidOf(kHrPrinterEntry, {2, n}),
          text(std::string(view.errorState.begin(), view.errorState.end())));
  publish(oidOf(kPrtCoverEntry, {2, n, mib::kFeederCoverIndex}), text("Document feeder cover"));
  publish(oidOf(kPrtCoverEntry, {3, n, mib::kFeederCoverIndex}), integer(view.coverStatus));

  const AlertTable::Change change = alerts.update(doc, SystemClock::now());
  for (const int index : change.removed) {
    for (oid column = 1; column <= 9; ++column) {
      withdraw(oidOf(kPrtAlertEntry, {column, n, static_cast<oid>(index)}));
    }
  }
  for (const AlertRow& row : change.added) {
    const auto cell = [&](oid column, Value value) {
      publish(oidOf(kPrtAlertEntry, {column, n, static_cast<oid>(row.index)}), std::move(value));
    };
    cell(1, integer(row.index));
    cell(2, integer(row.severity));
    cell(3, integer(row.training));
    cell(4, integer(row.group));
    cell(5, integer(row.groupIndex));
    cell(6, integer(row.location));
    cell(7, integer(row.code));
    cell(8, text(row.description));
    cell(9, integer(ticksAt(row.time), ASN_TIMETICKS));
  }
  publish(oidOf(kPrtGeneralEntry, {18, n}), integer(alerts.criticalEvents(), ASN_COUNTER));
  publish(oidOf(kPrtGeneralEntry, {19, n}), integer(alerts.allEvents(), ASN_COUNTER));
  if (connected) {
    for (const AlertRow& row : change.added) {
      if (row.critical()) sendAlert(row);
    }
  }
}

void Subagent::Impl::run() {
  // Everything set before the library starts: a subagent of the socket's
  // master, no reconnection of the library's own (the subagent's, with
  // back-off), no signal for alarms (the process's signals are its own), no
  // configuration or persistent files of the machine or of any user, and
  // its messages to the subagent's callback only (never on standard
  // output).
  snmp_disable_log();
  snmp_enable_calllog();
  snmp_register_callback(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_LOGGING, &Impl::onLibraryLog, this);
  netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_ROLE, 1);
  const std::string socket = "unix:" + options.socket;
  netsnmp_ds_set_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_X_SOCKET, socket.c_str());
  netsnmp_ds_set_int(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_AGENTX_PING_INTERVAL, 0);
  netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_NO_CONNECTION_WARNINGS, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_ALARM_DONT_USE_SIG, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_LOAD_HOST_FILES, 1);
  // A master that takes the connection but does not answer holds this
  // thread for two seconds at most (one try and one retry of a second).
  netsnmp_ds_set_int(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_TIMEOUT, 1);
  netsnmp_ds_set_int(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_RETRIES, 1);
  // No MIB files: every object is named by its numeric OID (and Debian
  // ships none of the IETF's MIB files, which the library would look for).
  char noMibs[] = "[snmp] mibs :";
  netsnmp_config_remember(noMibs);
  snmp_register_callback(SNMP_CALLBACK_APPLICATION, SNMPD_CALLBACK_INDEX_START, &Impl::onConnected,
                         this);
  snmp_register_callback(SNMP_CALLBACK_APPLICATION, SNMPD_CALLBACK_INDEX_STOP,
                         &Impl::onDisconnected, this);
  init_agent("raxas-host");
  // Makes the first attempt to connect.
  init_snmp("raxas-host");
  register_readfd(wake[0], &Impl::onWake, this);
  follow();
  tryConnect();
  while (!stopping) agent_check_and_process(1);
  unregister_readfd(wake[0]);
  if (retryAlarm != 0) snmp_alarm_unregister(retryAlarm);
  while (!published.empty()) withdraw(published.begin()->first);
  // The library's shutdown frees the client argument of every callback
  // still registered: this object's are withdrawn first.
  snmp_unregister_callback(SNMP_CALLBACK_APPLICATION, SNMPD_CALLBACK_INDEX_START,
                           &Impl::onConnected, this, 1);
  snmp_unregister_callback(SNMP_CALLBACK_APPLICATION, SNMPD_CALLBACK_INDEX_STOP,
                           &Impl::onDisconnected, this, 1);
  snmp_unregister_callback(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_LOGGING, &Impl::onLibraryLog, this,
                           1);
  // Closes the session: the master drops what it still holds of ours.
  snmp_shutdown("raxas-host");
}

}  // namespace zelvo::lumet::raxas::host::serve

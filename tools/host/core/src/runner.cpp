// SPDX-License-Identifier: Apache-2.0
#include "runner.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <type_traits>
#include <utility>

#include "engineclient.h"
#include "quast/sink.h"
#include "raxas_pelor.h"
#include "zelvo/iface/ao/drain.h"
#include "zelvo/iface/pelori/records.h"
#include "zelvo/iface/pelori/simulator.h"
#include "zelvo/iface/raxai/error.h"
#include "zelvo/iface/raxaiscannererror/error_client.h"
#include "zelvo/iface/raxaiscannererror/service.h"
#include "zelvo/iface/systemconfig/control.h"

namespace zelvo::lumet::raxas::host {

namespace {

namespace velm = iface::velm;
namespace pelori = iface::pelori;
namespace raxai = iface::raxai;
namespace service = iface::raxaiscannererror::service;

using GetVelmModuleFn = velm::IModule* (*)(const std::string&);

constexpr std::array<velm::Phase, 10> kStartPhases = {
    velm::Phase::initModule,           velm::Phase::infraRegisterModule,
    velm::Phase::registerModule,       velm::Phase::connectModule,
    velm::Phase::recoverInternalModule, velm::Phase::recoverSynchronizeModule,
    velm::Phase::recoverCleanupModule, velm::Phase::startupExternalModule,
    velm::Phase::prepareModule,        velm::Phase::startModule};

constexpr std::array<velm::Phase, 4> kShutdownPhases = {
    velm::Phase::stopModule, velm::Phase::infraStopModule, velm::Phase::disconnectModule,
    velm::Phase::terminateModule};

template <class T>
constexpr bool kIsRecord =
    std::is_same_v<T, scenario::Cover> || std::is_same_v<T, scenario::Jam> ||
    std::is_same_v<T, scenario::Alert> || std::is_same_v<T, scenario::Record>;

// What the user is told when an engine command reached no one.
template <class T>
constexpr const char* kReachedNoOne =
    kIsRecord<T> ? "no engine subscription of the module receives the record"
    : std::is_same_v<T, scenario::EngineClose> ? "no engine session is open to end"
                                               : "no open engine session takes the callback";

// A scenario line that the platform refused; the line is rejected, the
// scenario goes on.
struct LineFailed {
  std::string message;
};

// The record that an engine payload stands for, as the module's engine
// interface client makes it from the message's words.
template <class T>
T recordOf(const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint32_t> words((payload.size() + 3) / 4, 0);
  if (!payload.empty()) std::memcpy(words.data(), payload.data(), payload.size());
  return RecordOf<T>(words, static_cast<int>(payload.size()));
}

}  // namespace

// What observing keeps besides the facts: the feeder records delivered
// during the line, which reach the module's state only when its
// configuration lets them (seen once the line has run), and what the
// configuration's read gave so far.
struct Runner::Observing {
  // Held while what was observed is completed and handed to the hook, on
  // the runner's thread or on the module's active object: the hook's calls
  // never overlap, and each hands what was seen no earlier than the last.
  tools::Mutex handing ACQUIRED_BEFORE(mutex);
  tools::Mutex mutex;
  Observed facts GUARDED_BY(mutex);
  std::optional<std::vector<int>> jam GUARDED_BY(mutex);
  std::optional<bool> alert GUARDED_BY(mutex);
  bool reset GUARDED_BY(mutex) = false;  // the engine's reset callback reached the module
  bool configRead GUARDED_BY(mutex) = false;  // the module has its answers since it connected
  bool scannerAnswer GUARDED_BY(mutex) = false;  // of the read under way
  // Engine callbacks to the module under way: a reading taken before the
  // callback posted the record to the module's worker is not handed over
  // until the callback has returned.
  int delivering GUARDED_BY(mutex) = 0;
  // How many callables the module's worker had run when it last skipped a
  // hand-over because a callback was under way; 0 when none was skipped.
  std::uint64_t skippedAt GUARDED_BY(mutex) = 0;
  // What the hook was last handed: a hand-over that would hand the same
  // again calls no hook (the line after a record handed over, say).
  std::optional<Observed> handed GUARDED_BY(handing);
};

// A client of the scanner-error service that writes what it is told; client
// 0, the runner's own, also keeps it in what is observed and is no expect
// line's.
// Thread affinity: called on the module's active object.
class Runner::Client : public iface::raxaiscannererror::IErrorClient {
 public:
  Client(EventWriter& writer, ExpectationChecker* expectations, int number,
         Observing* observing = nullptr)
      : writer_(writer), expectations_(expectations), number_(number), observing_(observing) {}

  void onErrors(const std::vector<raxai::Error>& errors) override {
    if (observing_ != nullptr) {
      std::vector<ObservedError> served;
      served.reserve(errors.size());
      for (const raxai::Error& error : errors) {
        served.push_back({error.getCode(), error.getMessage(), error.getMri(),
                          static_cast<int>(error.getType())});
      }
      tools::MutexLock lock(observing_->mutex);
      observing_->facts.errors = std::move(served);
    }
    writer_.errors(number_, errors);
    if (expectations_ != nullptr) expectations_->errors(number_, errors);
  }
  void onErrorLocations(const std::vector<int>& codes) override {
    if (observing_ != nullptr) {
      tools::MutexLock lock(observing_->mutex);
      observing_->facts.codes = codes;
    }
    writer_.errorLocations(number_, codes);
    if (expectations_ != nullptr) expectations_->errorLocations(number_, codes);
  }

 private:
  EventWriter& writer_;
  ExpectationChecker* const expectations_;
  const int number_;
  Observing* const observing_;
};

std::string DefaultModulePath() {
  static constexpr const char* kFileName = "libraxas_scannererror.so";
  std::error_code failed;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", failed);
  if (failed) return kFileName;
  const std::filesystem::path beside = exe.parent_path() / kFileName;
#ifdef RAXAS_HOST_MODULE_DIR
  if (!std::filesystem::exists(beside, failed)) {
    const std::filesystem::path installed =
        (exe.parent_path() / RAXAS_HOST_MODULE_DIR / kFileName).lexically_normal();
    if (std::filesystem::exists(installed, failed)) return installed.string();
  }
#endif
  // Where the module is not found, the message names the build tree's place.
  return beside.string();
}

Runner::Runner(EventWriter& writer, RunnerOptions options)
    : writer_(writer), options_(std::move(options)) {
  if (options_.observe) {
    observing_ = std::make_unique<Observing>();
    observer_ = std::make_shared<Client>(writer_, nullptr, 0, observing_.get());
  }
}

Runner::~Runner() {
  velm::SetConfirmationObserver({});
  quast::setSink({});
  installObservers(false);
  pelori::sim::setDeliveryThread(pelori::sim::DeliveryThread::Own);
  service::setRequestThread(service::RequestThread::Own);
}

bool Runner::load() {
  // The replay needs the order of the lines, not another thread: handing
  // each delivery and request to a platform thread and waiting for it costs
  // two thread switches a command (and, where no processor is free, the
  // scheduler's delay for each).
  pelori::sim::setDeliveryThread(pelori::sim::DeliveryThread::Calling);
  service::setRequestThread(service::RequestThread::Calling);
  quast::setSink([this](const quast::Record& record) {
    if (observing_ && record.kind == quast::RecordKind::Fatal) {
      tools::MutexLock lock(observing_->mutex);
      Observed& facts = observing_->facts;
      facts.reports.push_back({std::chrono::system_clock::now(), record.function, record.text});
      if (facts.reports.size() > Observed::kReportsKept) facts.reports.pop_front();
      ++facts.fatalReports;
    }
    writer_.record(record);
    if (expectations_ != nullptr) expectations_->record(record);
  });
  installObservers(true);
  velm::SetConfirmationObserver([this](const std::string& name, velm::Phase phase) {
    if (name != options_.moduleName) return;
    writer_.confirmed(phase);
    if (expectations_ != nullptr) expectations_->confirmed(phase);
  });

  // A bare file name is taken as a path, not looked up in the library path.
  std::string path = options_.modulePath;
  if (path.find('/') == std::string::npos) path = "./" + path;
  library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library_ == nullptr) {
    const char* why = dlerror();
    writer_.message("cannot load the module " + path + ": " + (why ? why : "unknown error"));
    return false;
  }
  dlerror();
  void* symbol = dlsym(library_, "GetVelmModule");
  if (symbol == nullptr) {
    writer_.message(path + " does not export GetVelmModule");
    dlclose(library_);
    library_ = nullptr;
    return false;
  }
  // POSIX guarantees that a function's address survives this conversion.
  const auto getModule = reinterpret_cast<GetVelmModuleFn>(symbol);
  module_ = getModule(options_.moduleName);
  if (module_ == nullptr) {
    writer_.message(path + " knows no module named '" + options_.moduleName + "'");
    dlclose(library_);
    library_ = nullptr;
    return false;
  }
  return true;
}

Runner::LineResult Runner::runLine(std::string_view source, std::size_t number,
                                   std::string_view line) {
  return runParsed(source, number, ParseLine(line));
}

Runner::LineResult Runner::runParsed(std::string_view source, std::size_t number,
                                     const ParseResult& parsed) {
  const Place place{source, number};
  LineResult result;
  const auto* command = std::get_if<Command>(&parsed);
  const auto* expectation = command ? std::get_if<scenario::Expect>(command) : nullptr;
  if (const auto* error = std::get_if<ParseError>(&parsed)) {
    result.rejected = true;
    result.reason = error->message;
  } else if (expectation != nullptr) {
    if (expectations_ == nullptr) {
      result.rejected = true;
      result.reason = "expect: expectations are not checked here";
    } else {
      result.expectation = true;
      result.expectationFailed =
          !expectations_->check(expectation->expectation, number, clients_.size());
    }
  } else if (command != nullptr) {
    if (expectations_ != nullptr) expectations_->commandLine(number);
    unreached_.clear();
    try {
      run(*command, place);
    } catch (const LineFailed& failed) {
      result.rejected = true;
      result.reason = std::string(CommandName(*command)) + ": " + failed.message;
    } catch (const std::exception& e) {
      // service::NoServerError, for one: a request while no server is registered.
      result.rejected = true;
      result.reason = std::string(CommandName(*command)) + ": " + e.what();
    }
    if (!unconfirmed_) drain();
    result.unreached = std::move(unreached_);
    unreached_.clear();
    tellObserved();
  }
  if (result.rejected) tellCounted(rejected_, place, result.reason);
  result.stop = unconfirmed_;
  return result;
}

void Runner::run(const Command& command, const Place& place) {
  if (IsServiceRequest(command) && !initialised_ && !service::registeredServer()) {
    throw LineFailed{"the module is not started: run start first"};
  }
  std::visit(
      [&](const auto& c) {
        if constexpr (std::is_same_v<std::decay_t<decltype(c)>, scenario::Expect>) {
          // Checked by runParsed; an expectation runs nothing.
        } else if constexpr (requires { deliver(c); }) {
          // The engine may well send what no one listens to; the user is
          // told, since a scenario rarely means to.
          if (deliver(c) != 0) return;
          unreached_ = std::string(CommandName(command)) + ": " +
                       kReachedNoOne<std::decay_t<decltype(c)>>;
          tellCounted(reachedNoOne_, place, unreached_);
        } else {
          apply(c);
        }
      },
      command);
}

template <std::size_t N>
void Runner::runPhases(const std::array<velm::Phase, N>& phases) {
  for (const velm::Phase phase : phases) {
    if (!runPhase(phase)) return;
  }
}

void Runner::apply(const scenario::Start&) { runPhases(kStartPhases); }

void Runner::apply(const scenario::Shutdown&) { runPhases(kShutdownPhases); }

void Runner::apply(const scenario::RunPhase& command) { runPhase(command.phase); }

void Runner::apply(const scenario::Feeder& command) {
  if (!observing_) return;
  tools::MutexLock lock(observing_->mutex);
  observing_->facts.paperLoaded = command.loaded;
}

void Runner::apply(const scenario::Config& command) {
  namespace control = iface::systemconfig::control;
  if (command.scanner) control::setScannerInstalled(*command.scanner);
  if (command.adf) control::setAdfInstalled(*command.adf);
  if (command.reachable) control::setReachable(*command.reachable);
}

std::size_t Runner::deliver(const scenario::EngineClose&) { return pelori::sim::endSessions(); }

void Runner::apply(const scenario::Subscribe&) {
  if (options_.maxClients != 0 && clients_.size() >= options_.maxClients) {
    throw LineFailed{"no more clients: at most " + std::to_string(options_.maxClients) +
                     " may subscribe"};
  }
  // The client gets its number only once the service has taken it.
  auto client =
      std::make_shared<Client>(writer_, expectations_, static_cast<int>(clients_.size() + 1));
  service::subscribe(client);
  clients_.push_back(std::move(client));
}

void Runner::apply(const scenario::Unsubscribe& command) {
  if (static_cast<std::size_t>(command.client) > clients_.size()) {
    throw LineFailed{"no client " + std::to_string(command.client) + " (" +
                     std::to_string(clients_.size()) + " subscribed so far)"};
  }
  service::unsubscribe(clients_[static_cast<std::size_t>(command.client) - 1]);
}

void Runner::apply(const scenario::AddError& command) {
  raxai::Error error;
  error.setCode(command.code);
  error.setMri(command.mri);
  error.setType(static_cast<raxai::ErrorType>(command.type));
  error.setMessage(command.message);
  service::addError(error);
}

void Runner::apply(const scenario::RemoveErrors& command) {
  service::removeErrors(static_cast<raxai::ErrorType>(command.type),
                        command.code ? raxai::OptionalString(*command.code)
                                     : raxai::OptionalString());
}

std::size_t Runner::deliver(const scenario::Cover& command) {
  return pelori::sim::deliverRecord(pelori::kFeedCoverEventId, {command.status, 0, 0, 0});
}

std::size_t Runner::deliver(const scenario::Jam& command) {
  return pelori::sim::deliverRecord(pelori::kFeedJamEventId, pelori::FieldRecord(command.bits));
}

std::size_t Runner::deliver(const scenario::Alert& command) {
  return pelori::sim::deliverRecord(pelori::kFeedAlertEventId, pelori::FieldRecord(command.value));
}

std::size_t Runner::deliver(const scenario::Record& command) {
  return pelori::sim::deliverRecord(command.eventId, command.payload);
}

std::size_t Runner::deliver(const scenario::EngineError& command) {
  return pelori::sim::errorOccurred(static_cast<pelori::ErrorOrigin>(command.origin), command.text);
}

std::size_t Runner::deliver(const scenario::SessionEvent& command) {
  switch (command.number) {
    case scenario::SessionEvent::kStatus:
      return pelori::sim::sessionEvent1(static_cast<pelori::SessionStatus>(command.value));
    case scenario::SessionEvent::kMode:
      return pelori::sim::sessionEvent2(static_cast<pelori::SessionMode>(command.value));
    default:
      return pelori::sim::sessionEvent3();  // kReset
  }
}

std::size_t Runner::deliver(const scenario::StartupEvent& command) {
  if (command.number == scenario::StartupEvent::kWithoutValue) {
    return pelori::sim::startupEvent7();
  }
  return pelori::sim::startupEvent(command.number, command.value);
}

bool Runner::runPhase(velm::Phase phase) {
  if (phase == velm::Phase::initModule) {
    initialised_ = true;
    confirmedSinceInit_.fill(false);
  }
  if (phase == velm::Phase::stopModule) started_ = false;
  if (observing_) observePhaseCalled(phase);
  const std::uint64_t seen = module_->confirmations(phase);
  velm::CallPhase(*module_, phase);
  if (!module_->waitForConfirmation(phase, seen, options_.timeout)) {
    writer_.unconfirmed(phase);
    if (expectations_ != nullptr) expectations_->unconfirmed(phase);
    unconfirmed_ = true;
    return false;
  }
  confirmedSinceInit_[static_cast<std::size_t>(phase)] = true;
  if (phase == velm::Phase::terminateModule) initialised_ = false;
  if (phase == velm::Phase::startModule) started_ = true;
  if (observing_) observePhaseConfirmed(phase);
  return true;
}

void Runner::observePhaseCalled(velm::Phase phase) {
  Observing& o = *observing_;
  tools::MutexLock lock(o.mutex);
  switch (phase) {
    case velm::Phase::initModule: {
      // A new module instance: nothing of the last one holds.
      const std::uint64_t fatalReports = o.facts.fatalReports;
      const bool paperLoaded = o.facts.paperLoaded;
      o.facts = Observed{};
      o.facts.fatalReports = fatalReports;
      o.facts.paperLoaded = paperLoaded;
      o.jam.reset();
      o.alert.reset();
      o.reset = false;
      o.configRead = false;
      o.skippedAt = 0;  // positions count afresh in the new instance's worker
      observerSubscribed_ = false;
      break;
    }
    case velm::Phase::connectModule:
      // The state makes a new configuration client, which reads afresh.
      o.configRead = false;
      break;
    case velm::Phase::stopModule:
      // The state drops its clients and its configuration client: the
      // module serves no one, client 0 subscribes again.
      o.facts.started = false;
      o.facts.errors.clear();
      o.facts.codes.clear();
      o.configRead = false;
      observerSubscribed_ = false;
      break;
    default: break;
  }
}

void Runner::observePhaseConfirmed(velm::Phase phase) {
  {
    tools::MutexLock lock(observing_->mutex);
    Observed& facts = observing_->facts;
    if (phase == velm::Phase::initModule) facts.initialised = true;
    if (phase == velm::Phase::terminateModule) facts.initialised = false;
    if (phase == velm::Phase::startModule) facts.started = true;
  }
  switch (phase) {
    case velm::Phase::stopModule:
    case velm::Phase::infraStopModule:
    case velm::Phase::disconnectModule:
    case velm::Phase::terminateModule: break;
    default: subscribeObserver();  // before prepareModule sends the first picture
  }
}

void Runner::subscribeObserver() {
  if (observerSubscribed_ || !service::registeredServer()) return;
  try {
    service::subscribe(observer_);
    observerSubscribed_ = true;
  } catch (const std::exception& e) {
    writer_.message(std::string("the host's own client could not subscribe: ") + e.what());
  }
}

void Runner::installObservers(bool on) {
  if (!observing_) return;
  namespace control = iface::systemconfig::control;
  if (!on) {
    iface::ao::setIdleObserver(options_.moduleName, {});
    pelori::sim::setDeliveryObserver({});
    control::setAnswerObserver({});
    return;
  }
  // What the module served reaches the hook as soon as its active object
  // has run all it was given (an engine record's whole notification, say),
  // not only once the runner's thread has waited for it after the line.
  iface::ao::setIdleObserver(options_.moduleName, [this] { tellObserved(true); });
  Observing* const o = observing_.get();
  const std::string name = options_.moduleName;
  pelori::sim::setDeliveryObserver([this, o, name](const pelori::sim::Delivery& delivery) {
    if (delivery.session != name) return;
    using Kind = pelori::sim::Delivery::Kind;
    const bool reading =
        delivery.kind == Kind::SessionEvent3 ||
        (delivery.kind == Kind::Record && (delivery.eventId == pelori::kFeedJamEventId ||
                                           delivery.eventId == pelori::kFeedAlertEventId));
    if (!reading) return;
    bool handOver = false;
    {
      tools::MutexLock lock(o->mutex);
      if (!delivery.returned) {
        ++o->delivering;
        return;
      }
      --o->delivering;
      if (delivery.kind == Kind::SessionEvent3) {
        o->reset = true;
        o->jam.reset();
        o->alert.reset();
      } else if (delivery.eventId == pelori::kFeedJamEventId) {
        // Read as the module reads it: the engine interface client's record
        // of the payload, then the engine client's reading of that record.
        o->jam = scannererror::jamCodes(recordOf<YS_FEEDJAM>(delivery.payload));
      } else {
        o->alert = scannererror::alertOn(recordOf<YS_FEEDALERT>(delivery.payload));
      }
      // The callback has posted the record to the module's worker, at the
      // last position this thread posted at. A worker that ran that far and
      // skipped its hand-over meanwhile tells no more: hand over from here.
      handOver = o->delivering == 0 && o->skippedAt != 0 &&
                 o->skippedAt >= iface::ao::lastPostIndex();
      if (handOver) o->skippedAt = 0;
    }
    if (handOver) tellObserved();
  });
  // A read that fails (no service, session or scanner configuration) leaves
  // the module without answers: it takes nothing as fitted and asks again
  // next time, which is what the service's answers of the moment tell.
  control::setAnswerObserver([o](control::Question question, bool answer) {
    tools::MutexLock lock(o->mutex);
    if (question == control::Question::ScannerInstalled) o->scannerAnswer = answer;
    if (question == control::Question::AdfInstalled) {
      o->facts.config = {true, o->scannerAnswer, answer, true};
      o->configRead = true;
    }
  });
}

void Runner::tellObserved(bool onIdleWorker) {
  if (!observing_) return;
  namespace control = iface::systemconfig::control;
  Observing& o = *observing_;
  tools::MutexLock handing(o.handing);
  const bool sessionOpen = pelori::sim::sessionOpen(options_.moduleName);
  const control::Answers answers = control::answers();
  Observed facts;
  {
    tools::MutexLock lock(o.mutex);
    if (onIdleWorker) {
      // While anything posted is still to run there, a record read may not
      // have reached the module's state yet: the worker tells again once it
      // has run. While a callback is under way, its record may be read
      // before the module has it, or posted after the reading: the
      // callback's end hands over if the worker tells no more.
      if (iface::ao::postedSinceIdle()) return;
      if (o.delivering != 0) {
        o.skippedAt = iface::ao::ranWhenIdle();
        return;
      }
      o.skippedAt = 0;
    }
    o.facts.engineSessionOpen = sessionOpen;
    if (!o.configRead) {
      // Not read since the module connected: it reads when it first needs
      // to, and will be answered this.
      const bool reachable =
          answers.reachable && !answers.sessionRefused && !answers.scannerConfigurationMissing;
      o.facts.config = {reachable, reachable && answers.scannerInstalled,
                        reachable && answers.adfInstalled, false};
    }
    // The state keeps feeder records only while a scanner and a feeder are
    // fitted, as it knows them; others it drops (and an alert record then
    // turns its alert off).
    const bool kept = o.configRead && o.facts.config.scannerFitted && o.facts.config.adfFitted;
    // Readings of callbacks still under way (another thread's) wait for
    // them to return: their records may not have reached the module yet.
    if (o.delivering == 0) {
      if (o.reset) {
        o.facts.jamCodes.clear();
        o.facts.alertOn = false;
      }
      if (o.jam && kept) o.facts.jamCodes = *o.jam;
      if (o.alert) o.facts.alertOn = kept && *o.alert;
      o.jam.reset();
      o.alert.reset();
      o.reset = false;
    }
    if (o.handed && *o.handed == o.facts) return;
    facts = o.facts;
  }
  if (observedHook_) observedHook_(facts);
  o.handed = std::move(facts);
}

void Runner::drain() { iface::ao::drainNamed(options_.moduleName); }

void Runner::tell(const Place& place, const std::string& what) {
  writer_.message(std::string(place.source) + ":" + std::to_string(place.number) + ": " + what);
}

void Runner::tellCounted(CountedMessages& told, const Place& place, const std::string& what) {
  if (++told.count > kToldRejections) return;
  tell(place, what);
  if (told.count == kToldRejections) writer_.message(told.atLimit);
}

void Runner::tellHowMany(const CountedMessages& told) {
  if (told.count <= kToldRejections) return;
  writer_.message(std::to_string(told.count) + " " + told.counted + "; the first " +
                  std::to_string(kToldRejections) + " were told");
}

int Runner::finish() {
  if (library_ == nullptr) return kExitFailure;
  shutDownWhatIsLeft();
  tellHowMany(reachedNoOne_);
  tellHowMany(rejected_);
  if (!unload()) return kExitFailure;
  return rejected_.count != 0 ? kExitRejected : kExitOk;
}

void Runner::shutDownWhatIsLeft() {
  if (initialised_) {
    for (const velm::Phase phase : kShutdownPhases) {
      if (!confirmedSinceInit_[static_cast<std::size_t>(phase)]) runPhase(phase);
    }
  }
  // A phase still unconfirmed may mean that the active object is stuck:
  // waiting for it could last for ever.
  if (!unconfirmed_) drain();
  tellObserved();
}

bool Runner::unload() {
  std::vector<std::string> leftovers;
  if (service::registeredServer()) leftovers.emplace_back("its server registered");
  if (!pelori::sim::openSessions().empty()) leftovers.emplace_back("an engine session open");
  if (unconfirmed_ || !leftovers.empty()) {
    std::string what;
    for (const std::string& item : leftovers) what += (what.empty() ? "" : " and ") + item;
    if (!what.empty()) writer_.message("the module left " + what + "; it stays loaded");
    keepLoaded_ = true;
    return false;
  }

  velm::SetConfirmationObserver({});
  installObservers(false);
  clients_.clear();
  observer_.reset();
  module_ = nullptr;
  dlclose(library_);
  library_ = nullptr;
  if (const std::size_t workers = iface::ao::runningWorkers(); workers != 0) {
    writer_.message("the module left " + std::to_string(workers) +
                    " active-object worker(s) running after it was unloaded");
    return false;
  }
  return true;
}

}  // namespace zelvo::lumet::raxas::host

// SPDX-License-Identifier: Apache-2.0
#pragma once

// Loads a module library, drives the module through its phases and plays the
// engine and the scanner-error service's clients from scenario lines, with
// every observable event going to an EventWriter.
//
//   EventWriter writer(stdout, stderr, 0);
//   Runner runner(writer, options);
//   if (!runner.load()) return 1;
//   for (each line) if (runner.runLine("x.scenario", number, line).stop) break;
//   return runner.finish();
//
// After each line the runner waits until the module's active object has run
// everything that the line caused, so the output is the same on every run.
//
// Rejected lines are told on the error stream, the first 100 of them; the
// rest are counted and finish() says how many there were in all. A service
// request before the module was started is rejected with a hint to `start`;
// an engine record or callback that reaches no one, or an engine-close with
// no session open, is told on the error stream (the line is not rejected:
// the engine may well do such a thing).
//
// At the end, a module that was initialised and not terminated is shut down:
// each of stopModule, infraStopModule, disconnectModule and terminateModule
// that has not been confirmed since the last initModule is run, in this
// order, and its events are written like any others. The library is then
// unloaded, unless a phase went unconfirmed or the module left a worker, a
// server registration or an engine session behind: unloading would leave
// code running or reachable that is no longer mapped, so the library stays
// loaded and finish() says that the process must end without unloading.
//
// Observing (RunnerOptions::observe, for a host that serves what the module
// does), the runner also keeps what it saw of the module and the stand-ins
// (observed.h) and hands it to its hook: on the module's active object each
// time it has run everything it was given (so an engine record's
// notifications reach the hook before the runner has waited for them, and
// records the engine delivers outside any line reach it too), after each
// line that ran a command, and after finish() shut the module down, unless
// the hook was last handed the same. Its own service client, client 0, is
// then subscribed whenever the module's server is registered; its
// notifications are written as any client's but are no expect line's.
//
// The engine's deliveries and the service's requests are made on the
// thread that drives the runner (the stand-ins' "calling thread" modes, set
// by load() and reset by the destructor): it is no active object's and waits
// for each of them anyway. The module's own work stays on its active object;
// the runner waits for that after each command.
//
// Thread affinity: one thread at a time drives the runner; the writer
// receives events from the module's and the platform's threads.

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "event_writer.h"
#include "expect_check.h"
#include "observed.h"
#include "scenario.h"
#include "tool_support.h"
#include "zelvo/iface/velm/module.h"

namespace zelvo::lumet::raxas::host {

struct RunnerOptions {
  std::string modulePath;
  std::string moduleName = "RAXAS_SCANNERERROR";
  std::chrono::milliseconds timeout{5000};
  // How many clients `subscribe` may make in all; 0: no limit.
  std::size_t maxClients = 0;
  // Keeps what the module and the stand-ins did (observed.h), with client 0.
  bool observe = false;
};

// Exit codes of raxas-host: those of every tool of the project.
using tools::kExitFailure;  // unconfirmed phase, module not loadable
using tools::kExitOk;
using tools::kExitRejected;  // one or more scenario lines rejected

class Runner {
 public:
  // Rejected lines, and lines whose engine event reached no one, told one
  // by one up to this many of each; those after are only counted.
  static constexpr std::size_t kToldRejections = 100;

  Runner(EventWriter& writer, RunnerOptions options);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Installs the observers, loads the library and finds the module; false,
  // with a message written, when either fails.
  bool load();

  struct LineResult {
    bool rejected = false;
    std::string reason;  // why, without the source and line number
    bool stop = false;   // a phase went unconfirmed: nothing may follow
    bool expectation = false;        // an expect line, checked
    bool expectationFailed = false;  // an expect line that did not hold
    // The line's engine event reached no one: why (as told on the error
    // stream, without the source and line number); empty when it did.
    std::string unreached;
  };
  // Parses and runs one line read from `source`; rejected lines are told on
  // the error stream as "source:number: reason" and counted. Returns once
  // the module's active object has run everything that the line caused.
  LineResult runLine(std::string_view source, std::size_t number, std::string_view line);
  // The same for a line parsed already.
  LineResult runParsed(std::string_view source, std::size_t number, const ParseResult& parsed);

  // Has expect lines checked by `checker`, which also sees every event
  // (traces of every level the logging library lets through). Without a
  // checker an expect line is rejected. Called before the first line.
  void setExpectations(ExpectationChecker* checker) { expectations_ = checker; }
  ExpectationChecker* expectations() const { return expectations_; }

  // True from the confirmation of startModule until stopModule is called.
  bool started() const { return started_; }
  // While observing: called with what was observed on the module's active
  // object each time it has run all it was given, and on the runner's
  // thread after each line that ran a command and after finish()'s
  // shutdown phases, whenever that differs from what the last call was
  // given. Calls never overlap, and each hands what was seen no earlier
  // than the call before it (what a line did has been handed by the time
  // the line returns). Set before load().
  void setObservedHook(std::function<void(const Observed&)> hook) {
    observedHook_ = std::move(hook);
  }

  // Shuts the module down where needed, unloads it and gives the exit code.
  int finish();

  // True when finish() kept the library loaded: the process must end
  // without running static destructors (std::_Exit).
  bool mustExitWithoutUnloading() const { return keepLoaded_; }

 private:
  class Client;
  // Where the line being run came from, for the messages it causes.
  struct Place {
    std::string_view source;
    std::size_t number;
  };

  void run(const Command& command, const Place& place);
  void apply(const scenario::Start&);
  void apply(const scenario::Shutdown&);
  void apply(const scenario::RunPhase& command);
  void apply(const scenario::Config& command);
  void apply(const scenario::Subscribe&);
  void apply(const scenario::Unsubscribe& command);
  void apply(const scenario::AddError& command);
  void apply(const scenario::RemoveErrors& command);
  void apply(const scenario::Feeder& command);  // the served scanner's paper, not the module's
  // The engine's deliveries: how many callbacks each made.
  std::size_t deliver(const scenario::Cover& command);
  std::size_t deliver(const scenario::Jam& command);
  std::size_t deliver(const scenario::Alert& command);
  std::size_t deliver(const scenario::Record& command);
  std::size_t deliver(const scenario::EngineError& command);
  std::size_t deliver(const scenario::SessionEvent& command);
  std::size_t deliver(const scenario::StartupEvent& command);
  std::size_t deliver(const scenario::EngineClose&);  // the sessions it ended

  // Calls `phase` and waits for its confirmation; false on timeout.
  bool runPhase(iface::velm::Phase phase);
  // What observing keeps of a phase called (before it runs) and confirmed.
  void observePhaseCalled(iface::velm::Phase phase);
  void observePhaseConfirmed(iface::velm::Phase phase);
  // Subscribes client 0 when the module's server is registered and client 0
  // is not subscribed to it.
  void subscribeObserver();
  // Completes what was observed and hands it to the hook: on the runner's
  // thread after a line, and on the module's worker (`onIdleWorker`) each
  // time it has run all it was given.
  void tellObserved(bool onIdleWorker = false);
  // Installs (or, with false, removes) the stand-ins' observers.
  void installObservers(bool on);
  // Runs `phases` in order until one is not confirmed.
  template <std::size_t N>
  void runPhases(const std::array<iface::velm::Phase, N>& phases);
  void shutDownWhatIsLeft();
  bool unload();
  void drain();
  // Tells `what` on the error stream as "source:number: what".
  void tell(const Place& place, const std::string& what);
  // Messages of one kind: the first kToldRejections told, the rest counted.
  struct CountedMessages {
    // Told with the last message told: "further rejected lines are counted, not told".
    const char* atLimit;
    // What the closing message says the count is of: "lines were rejected in all".
    const char* counted;
    std::size_t count = 0;
  };
  void tellCounted(CountedMessages& told, const Place& place, const std::string& what);
  void tellHowMany(const CountedMessages& told);

  EventWriter& writer_;
  RunnerOptions options_;
  ExpectationChecker* expectations_ = nullptr;
  void* library_ = nullptr;
  iface::velm::IModule* module_ = nullptr;
  std::vector<std::shared_ptr<Client>> clients_;
  CountedMessages rejected_{"further rejected lines are counted, not told",
                           "lines were rejected in all"};
  CountedMessages reachedNoOne_{"further lines whose event reached no one are counted, not told",
                                "lines sent an event that reached no one"};
  bool unconfirmed_ = false;
  bool keepLoaded_ = false;
  bool started_ = false;
  std::string unreached_;  // why the line being run reached no one

  // Observing. The facts are written on the runner's thread and on the
  // module's active object (client 0, the configuration's answers, the
  // fatal reports), under observedMutex_.
  std::function<void(const Observed&)> observedHook_;
  std::shared_ptr<Client> observer_;  // client 0
  bool observerSubscribed_ = false;   // to the server registered now
  struct Observing;
  std::unique_ptr<Observing> observing_;
  // Whether initModule was called since the last confirmed terminateModule,
  // and which phases were confirmed since that initModule.
  bool initialised_ = false;
  std::array<bool, iface::velm::kPhaseCount> confirmedSinceInit_{};
};

// The module library beside the executable (the build tree) when it is
// there, else in the module folder of an install, relative to the
// executable's folder (RAXAS_HOST_MODULE_DIR, when the build defines it).
std::string DefaultModulePath();

}  // namespace zelvo::lumet::raxas::host

// SPDX-License-Identifier: Apache-2.0
#pragma once

// The module host framework: the base class of every plug-in module, its
// lifecycle phases and their confirmations, and the registry through which a
// host finds a module by name.
//
// A module derives from velm::Module, gives its name to the base part and
// overrides the phases it takes part in; it confirms each of them when the
// work is done, from any thread. A phase it leaves to the base is confirmed at
// once. The host calls the phases through IModule and waits for each
// confirmation:
//
//   IModule* module = velm::Module::GetModule("NAME");
//   const auto seen = module->confirmations(velm::Phase::initModule);
//   module->initModule();
//   module->waitForConfirmation(velm::Phase::initModule, seen, 5s);
//
// Thread affinity: phases may be called from any thread, confirmations and the
// waiting functions too.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::iface::velm {

enum class Phase {
  initModule,
  infraRegisterModule,
  registerModule,
  connectModule,
  recoverInternalModule,
  recoverSynchronizeModule,
  recoverCleanupModule,
  startupExternalModule,
  prepareModule,
  startModule,
  stopModule,
  infraStopModule,
  disconnectModule,
  terminateModule,
};

inline constexpr int kPhaseCount = 14;

// The phase's operation name, "initModule" and so on.
const char* ToString(Phase phase);
std::optional<Phase> PhaseFromString(std::string_view name);

class IModule {
 public:
  virtual ~IModule();
  virtual void initModule() = 0;
  virtual void infraRegisterModule() = 0;
  virtual void registerModule() = 0;
  virtual void connectModule() = 0;
  virtual void recoverInternalModule() = 0;
  virtual void recoverSynchronizeModule() = 0;
  virtual void recoverCleanupModule() = 0;
  virtual void startupExternalModule() = 0;
  virtual void prepareModule() = 0;
  virtual void startModule() = 0;
  virtual void stopModule() = 0;
  virtual void infraStopModule() = 0;
  virtual void disconnectModule() = 0;
  virtual void terminateModule() = 0;

  // Host side: the module's name, how many confirmations of `phase` it has
  // given, and waiting for one more than `seen` (false on timeout).
  virtual std::string moduleName() const = 0;
  virtual std::uint64_t confirmations(Phase phase) const = 0;
  virtual bool waitForConfirmation(Phase phase, std::uint64_t seen,
                                   std::chrono::milliseconds timeout) const = 0;
};

// Calls the operation of `phase` on `module`.
void CallPhase(IModule& module, Phase phase);

// Called with the module name and the phase on every confirmation, on the
// confirming thread, once the confirmation is counted (confirmations() shows
// it) and before waitForConfirmation() returns for it; an empty function
// removes the observer.
void SetConfirmationObserver(std::function<void(const std::string&, Phase)> observer);

class Module : public IModule {
 public:
  explicit Module(const std::string& name);
  ~Module() override;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // The module registered under `name`, or null.
  static IModule* GetModule(const std::string& name);

  void initModule() override;
  void infraRegisterModule() override;
  void registerModule() override;
  void connectModule() override;
  void recoverInternalModule() override;
  void recoverSynchronizeModule() override;
  void recoverCleanupModule() override;
  void startupExternalModule() override;
  void prepareModule() override;
  void startModule() override;
  void stopModule() override;
  void infraStopModule() override;
  void disconnectModule() override;
  void terminateModule() override;

  void confirmInitModule();
  void confirmInfraRegisterModule();
  void confirmConnectModule();
  void confirmPrepareModule();
  void confirmStopModule();
  void confirmDisconnectModule();
  void confirmTerminateModule();

  std::string moduleName() const override;
  std::uint64_t confirmations(Phase phase) const override;
  bool waitForConfirmation(Phase phase, std::uint64_t seen,
                           std::chrono::milliseconds timeout) const override;

 private:
  void confirm(Phase phase);

  const std::string name_;
  mutable std::mutex mutex_;
  mutable std::condition_variable confirmed_;
  std::uint64_t counts_[kPhaseCount] = {};  // confirmations counted
  std::uint64_t told_[kPhaseCount] = {};    // of those, the ones the observer was told of
};

}  // namespace zelvo::iface::velm

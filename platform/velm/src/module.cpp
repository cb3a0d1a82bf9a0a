// SPDX-License-Identifier: Apache-2.0
#include "zelvo/iface/velm/module.h"

#include <array>
#include <chrono>
#include <map>
#include <utility>

namespace zelvo::iface::velm {

namespace {

// Keeps the process-wide table of modules by name and counts each module's phase confirmations, so
// that a host can wait for them. A module enters the table in its constructor and leaves it in its
// destructor. The base phase methods and the confirm methods all end in confirm(), which counts,
// calls the observer with no lock held, and then marks the confirmation as told;
// waitForConfirmation() waits for the count and then for the mark. The registry's mutex guards the
// table and the observer, a module's own mutex its counters, and the two are not held together.
constexpr std::array<const char*, kPhaseCount> kPhaseNames = {
    "initModule",          "infraRegisterModule",      "registerModule",
    "connectModule",       "recoverInternalModule",    "recoverSynchronizeModule",
    "recoverCleanupModule", "startupExternalModule",   "prepareModule",
    "startModule",         "stopModule",               "infraStopModule",
    "disconnectModule",    "terminateModule"};

struct Registry {
  std::mutex mutex;
  // The pointers do not own their modules. GetModule() returns one after releasing the lock, so
  // its caller must see to it that the module outlives the use.
  std::map<std::string, Module*> modules;
  std::function<void(const std::string&, Phase)> observer;
};

Registry& registry() {
  static Registry* instance = new Registry;  // modules outlive static destruction order
  return *instance;
}

}  // namespace

IModule::~IModule() = default;

const char* ToString(Phase phase) {
  const auto index = static_cast<std::size_t>(phase);
  // The value is the index, so the names must stand in the order of the enum:
  // Phase::registerModule is 2 and gives the third name. A negative value becomes a huge index and
  // also gets the fallback.
  return index < kPhaseNames.size() ? kPhaseNames[index] : "unknownPhase";
}

std::optional<Phase> PhaseFromString(std::string_view name) {
  for (std::size_t i = 0; i < kPhaseNames.size(); ++i) {
    if (name == kPhaseNames[i]) return static_cast<Phase>(i);
  }
  return std::nullopt;
}

void CallPhase(IModule& module, Phase phase) {
  // A value outside the enumerators matches no case and calls nothing.
  switch (phase) {
    case Phase::initModule: module.initModule(); break;
    case Phase::infraRegisterModule: module.infraRegisterModule(); break;
    case Phase::registerModule: module.registerModule(); break;
    case Phase::connectModule: module.connectModule(); break;
    case Phase::recoverInternalModule: module.recoverInternalModule(); break;
    case Phase::recoverSynchronizeModule: module.recoverSynchronizeModule(); break;
    case Phase::recoverCleanupModule: module.recoverCleanupModule(); break;
    case Phase::startupExternalModule: module.startupExternalModule(); break;
    case Phase::prepareModule: module.prepareModule(); break;
    case Phase::startModule: module.startModule(); break;
    case Phase::stopModule: module.stopModule(); break;
    case Phase::infraStopModule: module.infraStopModule(); break;
    case Phase::disconnectModule: module.disconnectModule(); break;
    case Phase::terminateModule: module.terminateModule(); break;
  }
}

void SetConfirmationObserver(std::function<void(const std::string&, Phase)> observer) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  // A confirm() that has already copied the old observer may still call it after this returns.
  reg.observer = std::move(observer);
}

Module::Module(const std::string& name) : name_(name) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  // A later module of the same name replaces the entry; the earlier one lives on but is no longer
  // found.
  reg.modules[name_] = this;
}

Module::~Module() {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  // The pointer check protects a successor: if A and then B registered the same name, destroying A
  // leaves B's entry in place.
  if (auto it = reg.modules.find(name_); it != reg.modules.end() && it->second == this) {
    reg.modules.erase(it);
  }
}

IModule* Module::GetModule(const std::string& name) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  auto it = reg.modules.find(name);
  return it != reg.modules.end() ? it->second : nullptr;
}

// An override that calls this base version and also its confirm method counts the phase twice.
void Module::initModule() { confirm(Phase::initModule); }
void Module::infraRegisterModule() { confirm(Phase::infraRegisterModule); }
void Module::registerModule() { confirm(Phase::registerModule); }
void Module::connectModule() { confirm(Phase::connectModule); }
void Module::recoverInternalModule() { confirm(Phase::recoverInternalModule); }
void Module::recoverSynchronizeModule() { confirm(Phase::recoverSynchronizeModule); }
void Module::recoverCleanupModule() { confirm(Phase::recoverCleanupModule); }
void Module::startupExternalModule() { confirm(Phase::startupExternalModule); }
void Module::prepareModule() { confirm(Phase::prepareModule); }
void Module::startModule() { confirm(Phase::startModule); }
void Module::stopModule() { confirm(Phase::stopModule); }
void Module::infraStopModule() { confirm(Phase::infraStopModule); }
void Module::disconnectModule() { confirm(Phase::disconnectModule); }
void Module::terminateModule() { confirm(Phase::terminateModule); }

void Module::confirmInitModule() { confirm(Phase::initModule); }
void Module::confirmInfraRegisterModule() { confirm(Phase::infraRegisterModule); }
void Module::confirmConnectModule() { confirm(Phase::connectModule); }
void Module::confirmPrepareModule() { confirm(Phase::prepareModule); }
void Module::confirmStopModule() { confirm(Phase::stopModule); }
void Module::confirmDisconnectModule() { confirm(Phase::disconnectModule); }
void Module::confirmTerminateModule() { confirm(Phase::terminateModule); }

std::string Module::moduleName() const { return name_; }

std::uint64_t Module::confirmations(Phase phase) const {
  std::lock_guard lock(mutex_);
  // The index is not checked here, so `phase` must be one of the enumerators.
  return counts_[static_cast<std::size_t>(phase)];
}

// The timeout limits only the wait for the count. The wait for the observer has no limit, so an
// observer that waits here for the very confirmation it is being told of blocks forever.
bool Module::waitForConfirmation(Phase phase, std::uint64_t seen,
                                 std::chrono::milliseconds timeout) const {
  const auto index = static_cast<std::size_t>(phase);
  std::unique_lock lock(mutex_);
  // The condition is tested even with a timeout of zero. Counts only grow, so a confirmation given
  // between reading `seen` and this call is not missed: with seen 4 and count 5 it succeeds at
  // once.
  if (!confirmed_.wait_for(lock, timeout, [&] { return counts_[index] > seen; })) return false;
  // Counted means confirmed, whatever the timeout; the observer is told of
  // the confirmation waited for before the host goes on (a later one of the
  // same phase is not waited for).
  confirmed_.wait(lock, [&] { return told_[index] > seen; });
  return true;
}

void Module::confirm(Phase phase) {
  const auto index = static_cast<std::size_t>(phase);
  std::function<void(const std::string&, Phase)> observer;
  {
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    // Copied so that the observer runs outside the lock and may itself call GetModule() or
    // SetConfirmationObserver(), and so that it stays alive if replaced meanwhile.
    observer = reg.observer;
  }
  {
    std::lock_guard lock(mutex_);
    // Nobody is notified yet; a host whose time runs out during the observer's call tests the
    // count once more and finds it.
    ++counts_[index];
  }
  // Counted first, so that a host that finds no confirmation was not told of
  // one; told before a waiting host goes on, so that what the observer
  // records comes before what the host does next. A waiting host goes on
  // even if the observer throws.
  struct Told {
    Module& module;
    std::size_t index;
    ~Told() {
      // Notified under the lock: a host that goes on may destroy the module.
      std::lock_guard lock(module.mutex_);
      ++module.told_[index];
      module.confirmed_.notify_all();
    }
  } told{*this, index};
  // Nothing may touch a member after this call, since the destructor of `told` releases a host
  // that may destroy the module.
  if (observer) observer(name_, phase);
}

}  // namespace zelvo::iface::velm

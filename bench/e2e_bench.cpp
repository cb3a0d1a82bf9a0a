// SPDX-License-Identifier: Apache-2.0
// The loaded module end to end: a feeder jam record delivered on the engine's
// thread until a subscribed client's onErrorLocations returns, beside one
// bare hand-off to an idle active object in the same binary; records per
// second posted back to back; and the CPU time the started module uses while
// nothing happens.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "executors.h"
#include "latency.h"
#include "raxas/test_support/module_name.h"
#include "zelvo/iface/pelori/records.h"
#include "zelvo/iface/pelori/simulator.h"
#include "zelvo/iface/raxaiscannererror/error_client.h"
#include "zelvo/iface/raxaiscannererror/service.h"
#include "zelvo/iface/systemconfig/control.h"
#include "zelvo/iface/velm/module.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace velm = zelvo::iface::velm;
namespace sim = zelvo::iface::pelori::sim;
namespace service = zelvo::iface::raxaiscannererror::service;

// Counts the location notifications and notes when the last one returned.
class TimingClient : public zelvo::iface::raxaiscannererror::IErrorClient {
 public:
  void onErrors(const std::vector<zelvo::iface::raxai::Error>&) override {}
  void onErrorLocations(const std::vector<int>& codes) override {
    benchmark::DoNotOptimize(codes.data());
    returned_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    calls_.fetch_add(1, std::memory_order_release);
  }

  std::uint64_t calls() const { return calls_.load(std::memory_order_acquire); }
  Clock::time_point returned() const {
    return Clock::time_point(Clock::duration(returned_.load(std::memory_order_relaxed)));
  }

 private:
  std::atomic<Clock::rep> returned_{0};
  std::atomic<std::uint64_t> calls_{0};
};

// The module file loaded and started as the host does, with one subscribed
// client; records are delivered on the calling thread, which plays the
// engine's.
class StartedModule {
 public:
  StartedModule() : handle_(dlopen(RAXAS_MODULE_PATH, RTLD_NOW | RTLD_LOCAL)) {
    if (handle_ == nullptr) throw std::runtime_error(dlerror());
    using Entry = velm::IModule* (*)(const std::string&);
    const auto entry = reinterpret_cast<Entry>(dlsym(handle_, "GetVelmModule"));
    if (entry == nullptr || (module_ = entry(zelvo::lumet::raxas::test_support::kModuleName)) == nullptr) {
      throw std::runtime_error("GetVelmModule gave no module");
    }
    zelvo::iface::systemconfig::control::setAnswers(true, true);
    sim::setDeliveryThread(sim::DeliveryThread::Calling);
    using P = velm::Phase;
    drive({P::initModule, P::infraRegisterModule, P::registerModule, P::connectModule,
           P::recoverInternalModule, P::recoverSynchronizeModule, P::recoverCleanupModule,
           P::startupExternalModule, P::prepareModule, P::startModule});
    service::subscribe(client);
  }

  ~StartedModule() {
    using P = velm::Phase;
    drive({P::stopModule, P::infraStopModule, P::disconnectModule, P::terminateModule});
    sim::setDeliveryThread(sim::DeliveryThread::Own);
    client.reset();
    dlclose(handle_);
  }

  StartedModule(const StartedModule&) = delete;
  StartedModule& operator=(const StartedModule&) = delete;

  // One jam record from the engine; alternate records name other locations,
  // so that every one changes the list and reaches the client.
  void deliverJam() {
    bits_ = bits_ == 0x1 ? 0x4 : 0x1;
    const YS_FEEDJAM record{bits_, 0};
    std::vector<std::uint8_t> payload(sizeof record);
    std::memcpy(payload.data(), &record, sizeof record);
    sim::deliverRecord(zelvo::iface::pelori::kFeedJamEventId, payload);
  }

  std::shared_ptr<TimingClient> client = std::make_shared<TimingClient>();

 private:
  void drive(std::initializer_list<velm::Phase> phases) {
    for (velm::Phase phase : phases) {
      const auto seen = module_->confirmations(phase);
      velm::CallPhase(*module_, phase);
      if (!module_->waitForConfirmation(phase, seen, std::chrono::seconds(30))) {
        throw std::runtime_error(std::string("phase not confirmed: ") + velm::ToString(phase));
      }
    }
  }

  void* handle_;
  velm::IModule* module_ = nullptr;
  std::uint16_t bits_ = 0x1;
};

void waitForCalls(const TimingClient& client, std::uint64_t calls) {
  while (client.calls() < calls) bench::relax();
}

void BM_JamRecordToClient(benchmark::State& state) {
  StartedModule module;
  bench::Latencies latencies(static_cast<std::size_t>(state.max_iterations));
  for (auto _ : state) {
    std::this_thread::sleep_for(bench::kIdleGap);
    const std::uint64_t before = module.client->calls();
    const auto delivered = Clock::now();
    module.deliverJam();
    waitForCalls(*module.client, before + 1);
    const auto latency = module.client->returned() - delivered;
    latencies.add(latency);
    state.SetIterationTime(std::chrono::duration<double>(latency).count());
  }
  latencies.report(state);
}
BENCHMARK(BM_JamRecordToClient)->Iterations(bench::kLatencySamples)->UseManualTime();

// The hand-off alone, measured the same way in this binary.
void BM_HandOffAlone(benchmark::State& state) {
  bench::ActiveObjectExecutor executor;
  bench::measureHandOff(state, executor);
}
BENCHMARK(BM_HandOffAlone)->Iterations(bench::kLatencySamples)->UseManualTime();

// Records delivered back to back, timed until the client has been told of
// the last one.
void BM_JamRecordsPerSecond(benchmark::State& state) {
  constexpr int kRecords = 20'000;
  StartedModule module;
  for (auto _ : state) {
    const std::uint64_t before = module.client->calls();
    const auto begin = Clock::now();
    for (int i = 0; i < kRecords; ++i) module.deliverJam();
    waitForCalls(*module.client, before + kRecords);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_JamRecordsPerSecond)->UseManualTime()->Unit(benchmark::kMillisecond);

double processCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The started module with nothing to do: the process's CPU time over a few
// idle seconds. A worker that polls or wakes on a timer shows here.
void BM_IdleModuleCpu(benchmark::State& state) {
  constexpr auto kIdle = std::chrono::seconds(3);
  StartedModule module;
  module.deliverJam();  // one event first, so that every thread has run once
  waitForCalls(*module.client, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (auto _ : state) {
    const double cpuBefore = processCpuSeconds();
    std::this_thread::sleep_for(kIdle);
    const double cpu = processCpuSeconds() - cpuBefore;
    state.SetIterationTime(std::chrono::duration<double>(kIdle).count());
    state.counters["cpu_us"] = cpu * 1e6;
    state.counters["cpu_percent"] = 100.0 * cpu / std::chrono::duration<double>(kIdle).count();
  }
}
BENCHMARK(BM_IdleModuleCpu)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();

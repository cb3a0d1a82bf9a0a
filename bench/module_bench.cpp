// SPDX-License-Identifier: Apache-2.0
// Cost of the module's hot paths: an engine record from the engine's thread
// to every subscribed client, and a service client's error through the state.

#include <benchmark/benchmark.h>

#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "engineclient.h"
#include "quast/sink.h"
#include "server.h"
#include "state.h"
#include "zelvo/iface/ao/drain.h"
#include "zelvo/iface/pelori/records.h"
#include "zelvo/iface/pelori/simulator.h"

namespace {

using namespace zelvo::lumet::raxas::scannererror;
namespace sim = zelvo::iface::pelori::sim;
using zelvo::iface::pelori::FieldRecord;

class CountingClient : public IErrorClient {
 public:
  void onErrors(const std::vector<raxai::Error>& errors) override { count += errors.size(); }
  void onErrorLocations(const std::vector<int>& codes) override { count += codes.size(); }
  std::size_t count = 0;
};

// A connected, prepared state and engine client with `clients` subscribers.
struct Rig {
  explicit Rig(int clients) {
    sim::setDeliveryThread(sim::DeliveryThread::Calling);
    ao = zelvo::iface::ao::IObjectFactory::GetObjectFactory()->createActiveObject("BENCH");
    std::promise<void> ready;
    ao->post([&] {
      state = std::make_shared<State>(ao);
      server = std::make_shared<Server>(ao, state);
      engine = std::make_shared<EngineClient>(ao, state);
      state->connect();
      engine->connect();
      for (int i = 0; i < clients; ++i) state->addClient(std::make_shared<CountingClient>());
      state->prepare();
      ready.set_value();
    });
    ready.get_future().wait();
  }
  ~Rig() {
    std::promise<void> done;
    ao->post([&] {
      engine->disconnect();
      done.set_value();
    });
    done.get_future().wait();
    sim::setDeliveryThread(sim::DeliveryThread::Own);
  }
  std::shared_ptr<zelvo::iface::ao::IActiveObject> ao;
  std::shared_ptr<State> state;
  std::shared_ptr<Server> server;
  std::shared_ptr<EngineClient> engine;
};


// One jam record, waited for until every client has been told.
void BM_JamRecordToClients(benchmark::State& s) {
  Rig rig(static_cast<int>(s.range(0)));
  std::uint16_t bits = 1;
  for (auto _ : s) {
    sim::deliverRecord(864, FieldRecord(bits));
    bits = static_cast<std::uint16_t>(bits == 0x80 ? 1 : bits << 1);
    zelvo::iface::ao::drain(*rig.ao);
  }
  s.SetItemsProcessed(s.iterations());
}
BENCHMARK(BM_JamRecordToClients)->Arg(1)->Arg(8);

// Records posted back to back; the queue is drained once per batch of 1000.
void BM_JamRecordThroughput(benchmark::State& s) {
  Rig rig(1);
  for (auto _ : s) {
    for (int i = 0; i < 1000; ++i) sim::deliverRecord(864, FieldRecord(static_cast<std::uint16_t>(i)));
    zelvo::iface::ao::drain(*rig.ao);
  }
  s.SetItemsProcessed(s.iterations() * 1000);
}
BENCHMARK(BM_JamRecordThroughput);

// A service client's error added to a list of range(0) errors.
void BM_AddErrorThroughTheServer(benchmark::State& s) {
  Rig rig(1);
  for (int i = 0; i < s.range(0); ++i) {
    raxai::Error e;
    e.setCode(std::to_string(i));
    e.setMri("/scanner");
    rig.server->addError(e);
  }
  raxai::Error same;
  same.setCode("0");
  same.setMri("/scanner");
  for (auto _ : s) {
    rig.server->addError(same);
    zelvo::iface::ao::drain(*rig.ao);
  }
  s.SetItemsProcessed(s.iterations());
}
BENCHMARK(BM_AddErrorThroughTheServer)->Arg(1)->Arg(100);

}  // namespace

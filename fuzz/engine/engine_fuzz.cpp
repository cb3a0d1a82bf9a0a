// SPDX-License-Identifier: Apache-2.0
// Feeds arbitrary engine traffic through the engine record path: messages of
// any size and any claimed size to ProcessPelorMessage, and records, error
// notifications and the reset callback through a connected engine client into
// a prepared state with a subscribed client.
//
// Input: byte 0 picks the path, the rest is the payload or the text.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engineclient.h"
#include "quast/sink.h"
#include "raxas/test_support/active_object.h"
#include "raxas/test_support/engine_message.h"
#include "raxas_pelor.h"
#include "state.h"
#include "zelvo/iface/ao/drain.h"
#include "zelvo/iface/pelori/simulator.h"

namespace {

using namespace zelvo::lumet::raxas;
namespace pelori = zelvo::iface::pelori;
namespace sim = zelvo::iface::pelori::sim;

class Client : public zelvo::iface::raxaiscannererror::IErrorClient {
 public:
  void onErrors(const std::vector<zelvo::iface::raxai::Error>& errors) override {
    for (const auto& e : errors) total += e.getMessage().size();
  }
  void onErrorLocations(const std::vector<int>& codes) override { total += codes.size(); }
  std::size_t total = 0;
};

struct Rig {
  Rig() {
    quast::setSink([](const quast::Record&) {});
    quast::setTraceLevel(2);
    sim::setDeliveryThread(sim::DeliveryThread::Calling);
    ao = test_support::makeActiveObject("FUZZ");
    test_support::runOn(*ao, [&] {
      state = std::make_shared<scannererror::State>(ao);
      engine = std::make_shared<scannererror::EngineClient>(ao, state);
      state->connect();
      engine->connect();
      state->addClient(std::make_shared<Client>());
      state->prepare();
    });
  }
  std::shared_ptr<zelvo::iface::ao::IActiveObject> ao;
  std::shared_ptr<scannererror::State> state;
  std::shared_ptr<scannererror::EngineClient> engine;
};

struct Record8 {
  std::uint8_t bytes[8];
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Rig rig;
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const std::vector<std::uint8_t> rest(data + 1, data + size);
  switch (mode % 6) {
    case 0:
      sim::deliverRecord(848, rest);
      break;
    case 1:
      sim::deliverRecord(864, rest);
      break;
    case 2:
      sim::deliverRecord(880, rest);
      break;
    case 3:
      sim::errorOccurred(static_cast<pelori::ErrorOrigin>(mode >> 6),
                         std::string(rest.begin(), rest.end()));
      break;
    case 4:
      sim::sessionEvent3();
      break;
    default: {
      // A message whose claimed size disagrees with what it holds.
      int claimed = 0;
      std::vector<std::uint32_t> words((rest.size() + 3) / 4, 0);
      if (!rest.empty()) std::memcpy(words.data(), rest.data(), rest.size());
      if (rest.size() >= 4) std::memcpy(&claimed, rest.data(), sizeof claimed);
      const auto message = std::make_shared<test_support::FakeMessage>(words, claimed);
      ProcessPelorMessage<YS_FEEDJAM>(message, [](YS_FEEDJAM* r) {
        (void)scannererror::jamCodes("ADF", r->jam, true);
      });
      ProcessPelorMessage<Record8>(message, [](Record8* r) {
        volatile std::uint8_t sum = 0;
        for (std::uint8_t b : r->bytes) sum = static_cast<std::uint8_t>(sum + b);
        (void)sum;
      });
      break;
    }
  }
  zelvo::iface::ao::drain(*rig.ao);
  return 0;
}

// SPDX-License-Identifier: Apache-2.0
#pragma once

// EngineClient: the module's link to the printing engine. It opens the engine
// session under the module name, subscribes to the feeder cover, jam and
// alert records, registers for the engine's error notification and its
// session callback without arguments, and turns each of these into one call
// on the scanner error state. It keeps no error data of its own.
//
// Thread affinity: every operation and handler runs on the module's active
// object; engine threads only reach it through the jobs that PelorClient
// posts.
//
// Lifetime: owned by the module; its handlers hold it weakly, so a job that
// runs after it has gone does nothing. After disconnect() no engine event
// reaches the state, not even one that was already on its way.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "active_object.h"
#include "raxas_pelor.h"
#include "scanner_error.h"
#include "zelvo/iface/pelori/records.h"

namespace zelvo::lumet::raxas::scannererror {

// Location code of the open feeder cover.
constexpr int kCoverCode = 310801;
// The bit of a cover record's byte 0 that is set while the cover is open.
constexpr std::uint8_t kCoverOpenMask = 0x02;
// Location code of a jam whose set bits are none of the jam table's.
constexpr int kUnknownJamCode = 411111;

// The location codes of the jam bits `bits` at `location`, bit 0 first; none
// for no bits; [411111] when bits are set but none is in the table and
// `useUnknownCode` is true. Throws std::out_of_range for a location missing
// from the table.
std::vector<int> jamCodes(const std::string& location, std::uint16_t bits, bool useUnknownCode);

// What each feeder record tells the state, as the handlers below read it:
// the cover's location codes ([310801] while bit 1 of byte 0 is set), the
// jam's (jamCodes at "ADF", with 411111 for bits the table does not name),
// and whether the alert is on. Pure; for anyone who must read a record as
// the module does.
std::vector<int> coverCodes(const YS_FEEDCOVER& record);
std::vector<int> jamCodes(const YS_FEEDJAM& record);
bool alertOn(const YS_FEEDALERT& record);

class EngineClient : public std::enable_shared_from_this<EngineClient> {
 public:
  EngineClient(std::shared_ptr<ao::IActiveObject> activeObject, std::shared_ptr<IState> state);
  virtual ~EngineClient();

  // Opens the session and puts the handlers in place. On a disconnected
  // client it connects a fresh engine interface client.
  void connect();
  // Closes the session and releases the engine interface client.
  void disconnect();

 private:
  struct InnerData {
    std::shared_ptr<IState> state;
    std::shared_ptr<PelorClient> pelorClient;
  };

  void onFeedCover(YS_FEEDCOVER* record);
  void onFeedJam(YS_FEEDJAM* record);
  void onFeedAlert(YS_FEEDALERT* record);
  void onSessionEvent3();
  void onPelorEvent_onErrorOccurred(pelori::ErrorOrigin origin, const std::string& message);

  // Wraps a handler so that it runs only while this client is alive and still
  // connected through `connection`.
  template <class... Args>
  auto bind(void (EngineClient::*handler)(Args...), const std::weak_ptr<PelorClient>& connection);

  std::shared_ptr<ao::IActiveObject> activeObject;
  ao::Inner<InnerData> inner;
};

}  // namespace zelvo::lumet::raxas::scannererror

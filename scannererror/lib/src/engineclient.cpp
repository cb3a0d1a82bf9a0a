// SPDX-License-Identifier: Apache-2.0
#include "engineclient.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "log.h"

namespace zelvo::lumet::raxas::scannererror {

namespace {

constexpr bool useUnknownJamCode = true;

}  // namespace

std::vector<int> jamCodes(const std::string& location, std::uint16_t bits, bool useUnknownCode) {
  const auto known = std::find_if(jamTable.begin(), jamTable.end(),
                                  [&](const JamCode& row) { return row.location == location; });
  // The table is a list, not a map; the message is the one a map's at()
  // gives for a missing key, which is what callers of this lookup expect.
  if (known == jamTable.end()) throw std::out_of_range("invalid map<K, T> key");
  std::vector<int> codes;
  if (bits == 0) return codes;
  // The table is in bit order: one pass gives the codes in the order of
  // their bits.
  for (const JamCode& row : jamTable) {
    if (row.location == location && (bits & (1u << row.bit)) != 0) codes.push_back(row.code);
  }
  if (codes.empty() && useUnknownCode) codes.push_back(kUnknownJamCode);
  return codes;
}

std::vector<int> coverCodes(const YS_FEEDCOVER& record) {
  if ((record.status & kCoverOpenMask) != 0) return {kCoverCode};
  return {};
}

std::vector<int> jamCodes(const YS_FEEDJAM& record) {
  return jamCodes(std::string(kAdfLocation), record.jam, useUnknownJamCode);
}

bool alertOn(const YS_FEEDALERT& record) { return record.alert != 0; }

EngineClient::EngineClient(std::shared_ptr<ao::IActiveObject> activeObject,
                           std::shared_ptr<IState> state)
    : activeObject(activeObject), inner(activeObject) {
  auto& data = inner.get();
  data.state = std::move(state);
  data.pelorClient = std::make_shared<PelorClient>(activeObject);
}

EngineClient::~EngineClient() = default;

template <class... Args>
auto EngineClient::bind(void (EngineClient::*handler)(Args...),
                        const std::weak_ptr<PelorClient>& connection) {
  // Both captures are weak, so a handler stored in the session keeps neither this client nor the
  // PelorClient that holds it alive.
  return [weakSelf = weak_from_this(), connection, handler](Args... args) {
    const auto self = weakSelf.lock();
    if (!self) return;
    // A job posted by a session that has since been closed (or replaced)
    // finds another connection, or none, and is dropped.
    const auto& current = self->inner.get().pelorClient;
    // Ownership is compared, not addresses: the weak pointer keeps the old control block
    // allocated, so a new client can't be mistaken for a destroyed one whose memory it reuses.
    if (!current || current.owner_before(connection) || connection.owner_before(current)) return;
    ((*self).*handler)(args...);
  };
}

void EngineClient::connect() {
  auto& data = inner.get();
  if (!data.pelorClient) data.pelorClient = std::make_shared<PelorClient>(activeObject);
  const auto pelor = data.pelorClient;
  const std::weak_ptr<PelorClient> connection = pelor;
  pelor->velm_connect(moduleName());
  if (!pelor->isConnected()) return;  // reported by velm_connect
  pelor->setSessionHandler3(bind(&EngineClient::onSessionEvent3, connection));
  pelor->subscribe<YS_FEEDCOVER>(pelori::kFeedCoverEventId,
                                 bind(&EngineClient::onFeedCover, connection));
  pelor->subscribe<YS_FEEDJAM>(pelori::kFeedJamEventId, bind(&EngineClient::onFeedJam, connection));
  pelor->subscribe<YS_FEEDALERT>(pelori::kFeedAlertEventId,
                                 bind(&EngineClient::onFeedAlert, connection));
  pelor->setErrorOccurredHandler(
      bind(&EngineClient::onPelorEvent_onErrorOccurred, connection));
}

void EngineClient::disconnect() {
  auto& data = inner.get();
  if (data.pelorClient) data.pelorClient->velm_disconnect();
  // Once this is empty, jobs still queued from the closed session fail the comparison in bind().
  data.pelorClient.reset();
}

void EngineClient::onFeedCover(YS_FEEDCOVER* record) {
  inner.get().state->setCoverLocations(std::string(kAdfLocation), coverCodes(*record));
}

void EngineClient::onFeedJam(YS_FEEDJAM* record) {
  inner.get().state->setJamLocations(std::string(kAdfLocation), jamCodes(*record));
}

void EngineClient::onFeedAlert(YS_FEEDALERT* record) { inner.get().state->setAlert(alertOn(*record)); }

void EngineClient::onSessionEvent3() { inner.get().state->reset(); }

void EngineClient::onPelorEvent_onErrorOccurred(pelori::ErrorOrigin origin,
                                                const std::string& message) {
  if (origin != pelori::ErrorOrigin::Scanner) return;
  RAXAS_TRACE(2, "errorOccurred %s %s", pelori::ToString(origin).c_str(), message.c_str());
  raxai::Error error;
  error.setType(raxai::ErrorType::EngineScanner);
  // Code, MRI and type are the same for all engine errors, so State lists the first and treats a
  // later one with another message as known.
  error.setCode(std::string(kEngineErrorCode));
  error.setMri(std::string(kScannerMri));
  error.setMessage(message);
  inner.get().state->addError(std::move(error));
}

}  // namespace zelvo::lumet::raxas::scannererror

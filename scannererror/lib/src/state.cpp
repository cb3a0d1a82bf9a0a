// SPDX-License-Identifier: Apache-2.0
#include "state.h"

#include <algorithm>
#include <utility>

#include "log.h"
#include "quast/quast.h"
#include "system_config_client.h"

namespace zelvo::lumet::raxas::scannererror {

// Keeps the scanner errors and feeder conditions and reports them to the clients. Cover, jam and
// alert input is filtered by what the configuration client says is fitted, stored, and then merged
// by refreshFeederError(), which adds or removes the one summarising error and sends the location
// codes. Errors from the engine or from server requests go straight into the list through
// addError(). The two notify methods do nothing until prepare() has set its flag, so earlier input
// is collected silently.
bool sameError(const raxai::Error& a, const raxai::Error& b) {
  return a.getCode() == b.getCode() && a.getMri() == b.getMri() && a.getType() == b.getType();
}

State::State(std::shared_ptr<ao::IActiveObject> activeObject)
    : activeObject(activeObject), inner(activeObject) {}

State::~State() = default;

void State::connect() {
  // A new configuration client replaces the old one and its cached answers, so presence is read
  // afresh after each connect.
  inner.get().configClient = std::make_unique<SystemConfigClient>(activeObject);
}

void State::prepare() {
  // The flag must be set first, or both calls below would send nothing.
  inner.get().prepared = true;
  notifyErrors();
  refreshFeederError();
}

void State::stop() {
  auto& data = inner.get();
  data.clients.clear();
  // Without a configuration client both presence checks answer false, so later location updates
  // are ignored.
  data.configClient.reset();
}

void State::addClient(std::shared_ptr<IErrorClient> client) {
  // Nothing is sent here: a client added after prepare() gets its first picture with the next
  // notification.
  inner.get().clients.push_back(std::move(client));
}

void State::addError(raxai::Error error) {
  if (error.getMri() != kScannerMri) {
    RAXAS_FATAL("%s", "Only scanner errors should be sent to the scanner error library");
  }
  auto& errors = inner.get().errors;
  const bool known = std::any_of(errors.begin(), errors.end(),
                                 [&](const raxai::Error& e) { return sameError(e, error); });
  if (!known) {
    errors.push_back(error);
    // Diagnostics get an engine error when it enters the list; a repeat of a listed one is not
    // recorded again.
    if (error.getType() == raxai::ErrorType::EngineScanner) {
      const std::string code = error.getCode();
      const std::string mri = error.getMri();
      const std::string message = error.getMessage();
      // The record holds bare character pointers, so the strings are named locals that live until
      // the call has returned.
      const SDSengErrorRecord diagnostics{2, code.c_str(), mri.c_str(), message.c_str()};
      SDSengError(&diagnostics);
    }
  }
  notifyErrors();
}

void State::removeErrors(raxai::ErrorType type, const raxai::OptionalString& code) {
  // No code means that every error of the type goes, whatever its code.
  const bool anyCode = !code.hasValue();
  const std::string value = code.getValue();
  std::erase_if(inner.get().errors, [&](const raxai::Error& e) {
    return e.getType() == type && (anyCode || e.getCode() == value);
  });
  notifyErrors();
}

void State::setCoverLocations(const std::string& location, const std::vector<int>& codes) {
  updateErrorLocations(inner.get().coverLocations, location, codes);
}

void State::setJamLocations(const std::string& location, const std::vector<int>& codes) {
  updateErrorLocations(inner.get().jamLocations, location, codes);
}

void State::setAlert(bool active) {
  // With no scanner or ADF the alert is forced off, unlike location updates, which then leave the
  // stored value as it was.
  inner.get().alert = scannerPresent() && adfPresent() && active;
  refreshFeederError();
}

void State::reset() {
  auto& data = inner.get();
  // Engine errors stay listed; what goes is the feeder input and the error derived from it. The
  // input is cleared first, so a later refresh can't bring the old codes back.
  data.coverLocations.clear();
  data.jamLocations.clear();
  data.alert = false;
  removeErrors(raxai::ErrorType::FeederLocation, raxai::OptionalString());
  notifyErrorLocations({});
}

void State::notifyErrors() {
  auto& data = inner.get();
  if (!data.prepared) return;
  // Each client is held by a reference of its own for the duration of its call.
  for (std::size_t i = 0; i < data.clients.size(); ++i) {
    const std::shared_ptr<IErrorClient> client = data.clients[i];
    client->onErrors(data.errors);
  }
}

void State::notifyErrorLocations(const std::vector<int>& codes) {
  auto& data = inner.get();
  if (!data.prepared) return;
  // The index and size are read anew on each pass, so the loop copes with a client list that grows
  // or is emptied during a call.
  for (std::size_t i = 0; i < data.clients.size(); ++i) {
    const std::shared_ptr<IErrorClient> client = data.clients[i];
    client->onErrorLocations(codes);
  }
}

void State::updateErrorLocations(LocationMap& map, const std::string& location,
                                 const std::vector<int>& codes) {
  if (trace_enabled(2) != 0) {
    std::string text;
    for (const int code : codes) text += std::to_string(code) + ' ';
    RAXAS_TRACE(2, "%s: %s", location.c_str(), text.c_str());
  }
  if (!scannerPresent()) {
    RAXAS_TRACE(2, "%s", "No scanner present. Ignoring locations.");
    return;
  }
  if (location == kAdfLocation && !adfPresent()) {
    RAXAS_TRACE(2, "%s", "No ADF present. Ignoring locations.");
    return;
  }
  // The new list replaces the location's former one; an empty list is how a cleared condition
  // arrives.
  map[location] = codes;
  refreshFeederError();
}

void State::refreshFeederError() {
  auto& data = inner.get();
  std::vector<int> codes;
  if (data.alert) codes.push_back(kFeederAlertCode);
  for (const LocationMap* map : {&data.coverLocations, &data.jamLocations}) {
    for (const auto& [location, entry] : *map) {
      for (const int code : entry) {
        // A code can come from two sources: the alert and jam bit 0 both give 300801, which is
        // sent once, in the place where it was first found.
        if (std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(code);
      }
    }
  }
  const bool hasFeederError =
      std::any_of(data.errors.begin(), data.errors.end(), [](const raxai::Error& e) {
        return e.getType() == raxai::ErrorType::FeederLocation;
      });
  if (codes.empty()) {
    // When the last code goes, clients hear the empty location list before the error disappears;
    // when codes appear, the error is listed before its locations are sent.
    notifyErrorLocations(codes);
    if (hasFeederError) removeErrors(raxai::ErrorType::FeederLocation, raxai::OptionalString());
    return;
  }
  if (!hasFeederError) {
    raxai::Error feederError;
    feederError.setMri(std::string(kScannerMri));
    feederError.setCode(std::string(kFeederErrorCode));
    feederError.setType(raxai::ErrorType::FeederLocation);
    addError(std::move(feederError));
  }
  notifyErrorLocations(codes);
}

bool State::scannerPresent() {
  auto& configClient = inner.get().configClient;
  return configClient && configClient->scannerPresent();
}

bool State::adfPresent() {
  auto& configClient = inner.get().configClient;
  return configClient && configClient->adfPresent();
}

}  // namespace zelvo::lumet::raxas::scannererror

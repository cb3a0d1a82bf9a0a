// SPDX-License-Identifier: Apache-2.0
#pragma once

// State: the list of active scanner errors, the feeder conditions with their
// location codes, and the clients that are told of both.
//
// The error list never holds two records equal by code, MRI and type. While
// the combined list of location codes is not empty the list holds one error
// of type 3 summarising it. Clients hear nothing until prepare(); from then
// on every change sends the complete error list and the complete location
// list, as the change concerns them.
//
//   auto state = std::make_shared<State>(activeObject);
//   state->connect();                       // makes the configuration client
//   state->addClient(client);
//   state->prepare();                       // first complete picture
//   state->setJamLocations("ADF", {300802});
//
// Thread affinity: every operation runs on the module's active object, and
// calls the clients' IErrorClient operations synchronously there.
//
// Lifetime: owned by the module; the engine client and the error server share
// it through IState. It owns its configuration client and holds its clients
// by shared pointer until stop().

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "active_object.h"
#include "scanner_error.h"

namespace zelvo::lumet::raxas::scannererror {

class SystemConfigClient;

class State : public IState {
 public:
  explicit State(std::shared_ptr<ao::IActiveObject> activeObject);

  void connect() override;
  void prepare() override;
  void stop() override;
  void addClient(std::shared_ptr<IErrorClient> client) override;
  void addError(raxai::Error error) override;
  void removeErrors(raxai::ErrorType type, const raxai::OptionalString& code) override;
  void setCoverLocations(const std::string& location, const std::vector<int>& codes) override;
  void setJamLocations(const std::string& location, const std::vector<int>& codes) override;
  void setAlert(bool active) override;
  void reset() override;
  virtual ~State();

 private:
  using LocationMap = std::map<std::string, std::vector<int>>;

  struct InnerData {
    std::unique_ptr<SystemConfigClient> configClient;
    std::vector<std::shared_ptr<IErrorClient>> clients;
    std::vector<raxai::Error> errors;
    bool prepared = false;
    LocationMap coverLocations;
    LocationMap jamLocations;
    bool alert = false;
  };

  void notifyErrors();
  void notifyErrorLocations(const std::vector<int>& codes);
  void updateErrorLocations(LocationMap& map, const std::string& location,
                            const std::vector<int>& codes);
  void refreshFeederError();
  // Presence as the configuration client tells it; "not fitted" without one.
  bool scannerPresent();
  bool adfPresent();

  std::shared_ptr<ao::IActiveObject> activeObject;
  ao::Inner<InnerData> inner;
};

// Equality of error records as the state keeps them apart: code, MRI and
// type, byte for byte; the message takes no part.
bool sameError(const raxai::Error& a, const raxai::Error& b);

}  // namespace zelvo::lumet::raxas::scannererror

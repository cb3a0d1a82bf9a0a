#pragma once

// What the module's components share: the constants of the scanner's errors
// and locations, and IState, the contract through which the module, the
// engine client and the error server reach the scanner error state.
//
// The constants have internal linkage: every unit that includes this header
// builds a copy of its own.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zelvo/iface/raxai/error.h"
#include "zelvo/iface/raxaiscannererror/error_client.h"

namespace zelvo::lumet::raxas::scannererror {

namespace raxai = zelvo::iface::raxai;
using zelvo::iface::raxaiscannererror::IErrorClient;

// The one location in use: the automatic document feeder.
const std::string kAdfLocation = "ADF";
// MRI of every scanner error.
const std::string kScannerMri = "/scanner";
// Code of the errors that the engine reports.
const std::string kEngineErrorCode = "2259992";
// Code of the error that summarises the active feeder location codes.
const std::string kFeederErrorCode = "2279993";
// Location code of the feeder alert.
constexpr int kFeederAlertCode = 300801;

// From location to a table from jam bit number to the location codes of that bit.
const std::map<std::string, std::map<int, std::vector<int>>> jamTable = {
    {kAdfLocation,
     {{0, {300801}}, {2, {300802}}, {3, {300803}}, {4, {300804}}, {6, {300805}}, {7, {300806}}}},
};

// The scanner error state as its users see it.
//
// Thread affinity: every operation runs on the module's active object; callers
// on other threads post their call there first.
class IState {
 public:
  virtual void connect() = 0;
  virtual void prepare() = 0;
  virtual void stop() = 0;
  virtual void addClient(std::shared_ptr<IErrorClient> client) = 0;
  virtual void addError(raxai::Error error) = 0;
  virtual void removeErrors(raxai::ErrorType type, const raxai::OptionalString& code) = 0;
  virtual void setCoverLocations(const std::string& location, const std::vector<int>& codes) = 0;
  virtual void setJamLocations(const std::string& location, const std::vector<int>& codes) = 0;
  virtual void setAlert(bool active) = 0;
  virtual void reset() = 0;

 protected:
  ~IState() = default;
};

}  // namespace zelvo::lumet::raxas::scannererror

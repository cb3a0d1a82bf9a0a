// SPDX-License-Identifier: Apache-2.0
#pragma once

// What the module's components share: the module's name, the constants of
// the scanner's errors and locations, and IState, the contract through which
// the module, the engine client and the error server reach the scanner error
// state.
//
// The constants are constant-initialised and have no destructor: they are in
// place before any code of the library runs and stay so until the library is
// unmapped, so work that runs while the library unloads still finds them.
// Every unit that includes this header has a copy of its own.

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "zelvo/iface/raxai/error.h"
#include "zelvo/iface/raxaiscannererror/error_client.h"

namespace zelvo::lumet::raxas::scannererror {

namespace raxai = zelvo::iface::raxai;
using zelvo::iface::raxaiscannererror::IErrorClient;

// "RAXAS_SCANNERERROR": the name of the module, its active object and its
// engine session.
std::string moduleName();

// The one location in use: the automatic document feeder.
constexpr std::string_view kAdfLocation = "ADF";
// MRI of every scanner error.
constexpr std::string_view kScannerMri = "/scanner";
// Code of the errors that the engine reports.
constexpr std::string_view kEngineErrorCode = "2259992";
// Code of the error that summarises the active feeder location codes.
constexpr std::string_view kFeederErrorCode = "2279993";
// Location code of the feeder alert.
constexpr int kFeederAlertCode = 300801;

// One row of the jam table: jam bit `bit` at `location` stands for location
// code `code`. A bit with several codes has several rows, in order.
struct JamCode {
  std::string_view location;
  int bit;
  int code;
};

constexpr std::array<JamCode, 6> jamTable = {{
    {kAdfLocation, 0, 300801},
    {kAdfLocation, 2, 300802},
    {kAdfLocation, 3, 300803},
    {kAdfLocation, 4, 300804},
    {kAdfLocation, 6, 300805},
    {kAdfLocation, 7, 300806},
}};

// jamCodes() gives a record's codes in the order of their bits by walking
// the table once.
static_assert(std::ranges::is_sorted(jamTable, {}, &JamCode::bit));
static_assert(std::is_trivially_destructible_v<decltype(jamTable)> &&
              std::is_trivially_destructible_v<decltype(kAdfLocation)>);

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

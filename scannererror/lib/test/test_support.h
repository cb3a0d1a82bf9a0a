// SPDX-License-Identifier: Apache-2.0
#pragma once

// Small fakes of the module's own tests: error records made in one call, a
// client that records what it is told, and a mock of IState; with the
// helpers for active objects that every test shares.

#include <gmock/gmock.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "raxas/test_support/active_object.h"
#include "raxas/test_support/module_name.h"
#include "scanner_error.h"

namespace zelvo::lumet::raxas::scannererror::testsupport {

using test_support::makeActiveObject;
using test_support::runOn;

inline raxai::Error makeError(const std::string& code, raxai::ErrorType type,
                              const std::string& message = "", const std::string& mri = "/scanner") {
  raxai::Error error;
  error.setCode(code);
  error.setMessage(message);
  error.setMri(mri);
  error.setType(type);
  return error;
}

// A printable form of an error list: "code/type/message" per error.
inline std::vector<std::string> describe(const std::vector<raxai::Error>& errors) {
  std::vector<std::string> result;
  for (const auto& e : errors) {
    result.push_back(e.getCode() + "/" + std::to_string(static_cast<int>(e.getType())) + "/" +
                     e.getMessage());
  }
  return result;
}

// Keeps every notification. Called on the active object; read it after the
// work that caused the calls has been waited for.
class RecordingClient : public IErrorClient {
 public:
  struct Call {
    bool isErrors;
    std::vector<std::string> errors;  // describe() of the list
    std::vector<int> codes;
  };

  void onErrors(const std::vector<raxai::Error>& errors) override {
    calls.push_back({true, describe(errors), {}});
  }
  void onErrorLocations(const std::vector<int>& codes) override {
    calls.push_back({false, {}, codes});
  }

  std::vector<std::vector<std::string>> errorLists() const {
    std::vector<std::vector<std::string>> result;
    for (const auto& c : calls) {
      if (c.isErrors) result.push_back(c.errors);
    }
    return result;
  }
  std::vector<std::vector<int>> locationLists() const {
    std::vector<std::vector<int>> result;
    for (const auto& c : calls) {
      if (!c.isErrors) result.push_back(c.codes);
    }
    return result;
  }

  std::vector<Call> calls;
};

class MockState : public IState {
 public:
  MOCK_METHOD(void, connect, (), (override));
  MOCK_METHOD(void, prepare, (), (override));
  MOCK_METHOD(void, stop, (), (override));
  MOCK_METHOD(void, addClient, (std::shared_ptr<IErrorClient>), (override));
  MOCK_METHOD(void, addError, (raxai::Error), (override));
  MOCK_METHOD(void, removeErrors, (raxai::ErrorType, const raxai::OptionalString&), (override));
  MOCK_METHOD(void, setCoverLocations, (const std::string&, const std::vector<int>&), (override));
  MOCK_METHOD(void, setJamLocations, (const std::string&, const std::vector<int>&), (override));
  MOCK_METHOD(void, setAlert, (bool), (override));
  MOCK_METHOD(void, reset, (), (override));
  virtual ~MockState() = default;
};

}  // namespace zelvo::lumet::raxas::scannererror::testsupport

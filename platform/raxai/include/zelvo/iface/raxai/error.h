// SPDX-License-Identifier: Apache-2.0
#pragma once

// Device-management error records: what scanner errors travel as, within the
// module and to and from the platform's error services.
//
// Thread affinity: plain values; one object is used by one thread at a time.

#include <string>

namespace zelvo::iface::raxai {

// Kinds of device-management errors. The module sets and tests 2 (scanner
// error reported by the engine) and 3 (feeder error summarising the active
// location codes); any other value is carried as it is.
enum class ErrorType : int {
  Unknown = 0,
  Device = 1,
  EngineScanner = 2,
  FeederLocation = 3,
};

class Error {
 public:
  Error();
  Error(const Error& other);
  Error& operator=(Error&& other) noexcept;
  ~Error();

  std::string getCode() const;
  void setCode(std::string code);
  std::string getMessage() const;
  void setMessage(std::string message);
  std::string getMri() const;
  void setMri(std::string mri);
  ErrorType getType() const;
  void setType(ErrorType type);

 private:
  std::string code_;
  std::string message_;
  std::string mri_;
  ErrorType type_ = ErrorType::Unknown;
};

// A text that may be absent.
class OptionalString {
 public:
  OptionalString();
  explicit OptionalString(std::string value);
  OptionalString(const OptionalString& other);
  ~OptionalString();

  bool hasValue() const;
  // The text; empty when absent.
  std::string getValue() const;

 private:
  bool hasValue_ = false;
  std::string value_;
};

}  // namespace zelvo::iface::raxai

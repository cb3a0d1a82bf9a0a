// SPDX-License-Identifier: Apache-2.0
#include "zelvo/iface/raxai/error.h"

#include <utility>

#include "zelvo/iface/raxai/error_server.h"

namespace zelvo::iface::raxai {

// Defines the value types that carry scanner errors, whose accessors take and return strings by
// value, so a caller never holds a reference into an object.
Error::Error() = default;
Error::Error(const Error& other) = default;
// With this move assignment and the copy constructor declared, Error has no copy assignment, and
// constructing from a temporary copies it.
Error& Error::operator=(Error&& other) noexcept = default;
Error::~Error() = default;

std::string Error::getCode() const { return code_; }
void Error::setCode(std::string code) { code_ = std::move(code); }
std::string Error::getMessage() const { return message_; }
void Error::setMessage(std::string message) { message_ = std::move(message); }
std::string Error::getMri() const { return mri_; }
void Error::setMri(std::string mri) { mri_ = std::move(mri); }
ErrorType Error::getType() const { return type_; }
void Error::setType(ErrorType type) { type_ = type; }

OptionalString::OptionalString() = default;
// An empty text given here still counts as present; only hasValue() tells it from an absent one.
OptionalString::OptionalString(std::string value) : hasValue_(true), value_(std::move(value)) {}
OptionalString::OptionalString(const OptionalString& other) = default;
OptionalString::~OptionalString() = default;
bool OptionalString::hasValue() const { return hasValue_; }
std::string OptionalString::getValue() const { return value_; }

IErrorServer::~IErrorServer() = default;

}  // namespace zelvo::iface::raxai

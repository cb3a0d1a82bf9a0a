// SPDX-License-Identifier: Apache-2.0
#pragma once

// The generic error-server interface of the device-management error library:
// what an error service calls on a server on behalf of its clients.
//
// Thread affinity: a service may call every operation from any thread, at the
// same time.

#include <cstdint>
#include <memory>

#include "zelvo/iface/raxai/error.h"

namespace zelvo::iface::raxaiscannererror {
class IErrorClient;
}

namespace zelvo::iface::raxai {

class IErrorServer {
 public:
  // `first` (and `second` of unsubscribe) belong to the service.
  virtual void subscribe(std::uintptr_t first,
                         std::shared_ptr<raxaiscannererror::IErrorClient> client) = 0;
  virtual void addError(const Error& error) = 0;
  virtual void removeErrors(ErrorType type, const OptionalString& code) = 0;
  virtual void unsubscribe(std::uintptr_t first, std::uintptr_t second,
                           std::shared_ptr<raxaiscannererror::IErrorClient> client) = 0;
  virtual ~IErrorServer();
};

}  // namespace zelvo::iface::raxai

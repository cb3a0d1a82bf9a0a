// SPDX-License-Identifier: Apache-2.0
#pragma once

namespace zelvo::iface {

// Base of the platform's callback interfaces: objects the platform holds by
// shared pointer and destroys through this interface.
class IReference {
 public:
  virtual ~IReference();
};

}  // namespace zelvo::iface

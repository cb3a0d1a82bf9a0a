// SPDX-License-Identifier: Apache-2.0
#pragma once

// The scanner-error service's server interface. A server registers itself
// with RegisterServer(); from then on the service hands its clients' requests
// to the IErrorServer that getErrorServer() returns, from threads of its own.
// The service holds the registered server until UnregisterServer().

#include <memory>

#include "zelvo/iface/raxai/error_server.h"
#include "zelvo/iface/raxaiscannererror/error_client.h"

namespace zelvo::iface::raxaiscannererror {

class IServer {
 public:
  virtual std::shared_ptr<raxai::IErrorServer> getErrorServer() = 0;
  virtual ~IServer();

 protected:
  // A second registration replaces the first.
  static void RegisterServer(std::shared_ptr<IServer> server);
  static void UnregisterServer();
};

}  // namespace zelvo::iface::raxaiscannererror

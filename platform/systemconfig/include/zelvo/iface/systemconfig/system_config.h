#pragma once

// The platform's system configuration service, as far as the scanner needs
// it: a connection, a configuration session opened under a module name, and
// the scanner configuration of that session.
//
//   auto config = ISystemConfig::Connect();          // empty when unreachable
//   auto session = config->openSession("NAME");
//   auto scanner = session->scannerConfiguration();
//   bool scanner = scanner->isScannerInstalled();
//   bool adf = scanner->isAdfInstalled();
//   session->endRead();
//
// Thread affinity: every operation may be called from any thread.

#include <memory>
#include <string>

namespace zelvo::iface::systemconfig {

class IScannerConfiguration {
 public:
  virtual ~IScannerConfiguration();
  virtual bool isScannerInstalled() = 0;
  virtual bool isAdfInstalled() = 0;
};

class IConfigSession {
 public:
  virtual ~IConfigSession();
  // Ends the reading of the session; true when it went well.
  virtual bool endRead() = 0;
  virtual std::shared_ptr<IScannerConfiguration> scannerConfiguration() = 0;
};

class ISystemConfig {
 public:
  virtual ~ISystemConfig();
  // A connection to the service; empty when the service cannot be reached.
  static std::shared_ptr<ISystemConfig> Connect();
  virtual std::shared_ptr<IConfigSession> openSession(const std::string& name) = 0;
};

}  // namespace zelvo::iface::systemconfig

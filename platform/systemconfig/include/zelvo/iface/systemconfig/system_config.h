// SPDX-License-Identifier: Apache-2.0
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
// Layout: the platform calls these interfaces by the position of each
// operation in its table, counted from 0 with the virtual destructor's two
// entries (complete and deleting) first. Every operation below keeps the
// position that the platform gives it; the session's entries that the module
// does not use are declared as reserved operations so that the ones it uses
// stay where the platform has them:
//   ISystemConfig          2 openSession
//   IConfigSession         2 reserved, 3 endRead, 4-6 reserved, 7 scannerConfiguration
//   IScannerConfiguration  2 isScannerInstalled, 3 isAdfInstalled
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
  // Reserved entries: operations of the platform's session that the module
  // does not call. They do nothing here.
  virtual void reservedOperation2();
  // Ends the reading of the session; true when it went well.
  virtual bool endRead() = 0;
  virtual void reservedOperation4();
  virtual void reservedOperation5();
  virtual void reservedOperation6();
  // The scanner configuration; empty when the session holds none.
  virtual std::shared_ptr<IScannerConfiguration> scannerConfiguration() = 0;
};

class ISystemConfig {
 public:
  virtual ~ISystemConfig();
  // A connection to the service; empty when the service cannot be reached.
  static std::shared_ptr<ISystemConfig> Connect();
  // A session under `name`; empty when the service refuses one.
  virtual std::shared_ptr<IConfigSession> openSession(const std::string& name) = 0;
};

}  // namespace zelvo::iface::systemconfig

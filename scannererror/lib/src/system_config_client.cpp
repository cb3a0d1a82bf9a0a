// SPDX-License-Identifier: Apache-2.0
#include "system_config_client.h"

#include "log.h"
#include "scanner_error.h"
#include "zelvo/iface/systemconfig/system_config.h"

namespace zelvo::lumet::raxas::scannererror {

SystemConfigClient::SystemConfigClient(std::shared_ptr<ao::IActiveObject> activeObject)
    : activeObject(activeObject), inner(activeObject) {}

bool SystemConfigClient::scannerPresent() {
  load();
  return inner.get().scannerPresent;
}

bool SystemConfigClient::adfPresent() {
  load();
  return inner.get().adfPresent;
}

void SystemConfigClient::load() {
  auto& data = inner.get();
  if (data.loaded) return;

  using namespace zelvo::iface::systemconfig;
  const char* missing = nullptr;
  std::shared_ptr<IConfigSession> session;
  std::shared_ptr<IScannerConfiguration> scanner;
  if (auto service = ISystemConfig::Connect(); !service) {
    missing = "System configuration service unavailable";
  } else if (session = service->openSession(moduleName()); !session) {
    missing = "System configuration session refused";
  } else if (scanner = session->scannerConfiguration(); !scanner) {
    missing = "System configuration has no scanner configuration";
  } else {
    data.scannerPresent = scanner->isScannerInstalled();
    data.adfPresent = scanner->isAdfInstalled();
    data.loaded = true;
  }
  // A session that was opened is ended, whether it held the answers or not.
  if (session) session->endRead();
  // Once the answers are in they stay: an outage ends only that way.
  if (missing == nullptr) return;
  // Reported when the outage starts; every question asks again, quietly.
  if (!data.outageReported) {
    RAXAS_FATAL("%s: scanner and ADF taken as not fitted", missing);
    data.outageReported = true;
  }
}

}  // namespace zelvo::lumet::raxas::scannererror

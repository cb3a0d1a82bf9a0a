#include "system_config_client.h"

#include "log.h"
#include "zelvo/iface/systemconfig/system_config.h"

namespace zelvo::lumet::raxas::scannererror {

namespace {
const std::string kModuleName = "RAXAS_SCANNERERROR";
}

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
  auto service = ISystemConfig::Connect();
  auto session = service ? service->openSession(kModuleName) : nullptr;
  auto scanner = session ? session->scannerConfiguration() : nullptr;
  if (!scanner) {
    RAXAS_FATAL("%s", "System configuration service unavailable: scanner and ADF taken as not fitted");
    return;
  }
  data.scannerPresent = scanner->isScannerInstalled();
  data.adfPresent = scanner->isAdfInstalled();
  data.loaded = true;
  session->endRead();
}

}  // namespace zelvo::lumet::raxas::scannererror

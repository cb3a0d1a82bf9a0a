// A module for the host's tests that never confirms prepareModule: every
// other phase is left to the base, which confirms it at once.

#include <string>

#include "zelvo/iface/velm/module.h"

namespace {

class SilentPrepareModule : public zelvo::iface::velm::Module {
 public:
  SilentPrepareModule() : Module("RAXAS_HOST_STUB") {}
  ~SilentPrepareModule() override;

  void prepareModule() override {}
};

SilentPrepareModule::~SilentPrepareModule() = default;

SilentPrepareModule module;

}  // namespace

extern "C" __attribute__((visibility("default"))) zelvo::iface::velm::IModule* GetVelmModule(
    const std::string& name) {
  return zelvo::iface::velm::Module::GetModule(name);
}

// SPDX-License-Identifier: Apache-2.0
// Modules for the host's tests, each under a name of its own, each showing
// one way in which a module may behave that the host must cope with. A
// phase that a module leaves to the base is confirmed at once.
//
//   RAXAS_HOST_STUB          never confirms prepareModule
//   RAXAS_HOST_STUB_STUCK    never confirms prepareModule, and its active
//                            object is blocked for ever from then on
//   RAXAS_HOST_STUB_LEAKY    starts an active object in initModule that it
//                            never lets go of
//   RAXAS_HOST_STUB_ENGINE   opens an engine session in connectModule and
//                            traces (level 1) every callback the engine
//                            makes: "sessionEvent1 5", "startupEvent7", ...;
//                            closes the session in disconnectModule
//   RAXAS_HOST_STUB_CLINGY   like RAXAS_HOST_STUB_ENGINE, but never closes
//                            its session
//
// The library is linked with -z nodelete: what the leaky module keeps stays
// mapped and reachable after the host lets go of the library.
//
// Thread affinity: the phases run on the host's thread, the engine's
// callbacks on the engine's threads; the traces are made there.

#include <future>
#include <memory>
#include <new>
#include <string>

#include "quast/quast.h"
#include "zelvo/iface/ao/active_object.h"
#include "zelvo/iface/pelori/pelori.h"
#include "zelvo/iface/velm/module.h"

namespace {

namespace ao = zelvo::iface::ao;
namespace pelori = zelvo::iface::pelori;
namespace velm = zelvo::iface::velm;

void trace(const std::string& text) {
  if (trace_enabled(1)) {
    quast_trc_log(__FILE__, __LINE__, __func__, "STUB", text.c_str(), "%s", text.c_str());
  }
}

class SilentPrepareModule : public velm::Module {
 public:
  SilentPrepareModule() : Module("RAXAS_HOST_STUB") {}
  ~SilentPrepareModule() override;

  void prepareModule() override {}
};

SilentPrepareModule::~SilentPrepareModule() = default;

// The process ends with the active object still blocked: the host must
// neither wait for it nor unload the library.
class StuckModule : public velm::Module {
 public:
  StuckModule() : Module("RAXAS_HOST_STUB_STUCK") {}
  ~StuckModule() override;

  void initModule() override {
    activeObject_ = ao::IObjectFactory::GetObjectFactory()->createActiveObject(moduleName());
    confirmInitModule();
  }
  void prepareModule() override {
    activeObject_->post([future = never_.get_future().share()] { future.wait(); });
  }

 private:
  std::promise<void> never_;
  std::shared_ptr<ao::IActiveObject> activeObject_;
};

StuckModule::~StuckModule() = default;

class LeakyModule : public velm::Module {
 public:
  LeakyModule() : Module("RAXAS_HOST_STUB_LEAKY") {}
  ~LeakyModule() override;

  void initModule() override {
    // Never destroyed: the worker runs on after the module was unloaded.
    new (&kept_) std::shared_ptr<ao::IActiveObject>(
        ao::IObjectFactory::GetObjectFactory()->createActiveObject(moduleName()));
    confirmInitModule();
  }

 private:
  alignas(std::shared_ptr<ao::IActiveObject>) unsigned char kept_[sizeof(
      std::shared_ptr<ao::IActiveObject>)] = {};
};

LeakyModule::~LeakyModule() = default;

class TracingClient : public pelori::ISessionClient, public pelori::IEngineStartupEventClient {
 public:
  ~TracingClient() override;

  void onSessionEvent1(pelori::SessionStatus value) override {
    trace("sessionEvent1 " + std::to_string(static_cast<std::uint32_t>(value)));
  }
  void onSessionEvent2(pelori::SessionMode value) override {
    trace("sessionEvent2 " + std::to_string(static_cast<std::uint32_t>(value)));
  }
  void onSessionEvent3() override { trace("sessionEvent3"); }
  void onStartupEvent1(bool value) override { traceStartup(1, value); }
  void onStartupEvent2(bool value) override { traceStartup(2, value); }
  void onStartupEvent3(bool value) override { traceStartup(3, value); }
  void onStartupEvent4(bool value) override { traceStartup(4, value); }
  void onStartupEvent5(bool value) override { traceStartup(5, value); }
  void onErrorOccurred(pelori::ErrorOrigin origin, const std::string& message) override {
    trace("errorOccurred " + pelori::ToString(origin) + " " + message);
  }
  void onStartupEvent7() override { trace("startupEvent7"); }
  void onStartupEvent8(bool value) override { traceStartup(8, value); }

 private:
  static void traceStartup(int number, bool value) {
    trace("startupEvent" + std::to_string(number) + (value ? " yes" : " no"));
  }
};

TracingClient::~TracingClient() = default;

class EngineModule : public velm::Module {
 public:
  EngineModule(const std::string& name, bool closes) : Module(name), closes_(closes) {}
  ~EngineModule() override;

  void connectModule() override {
    auto client = std::make_shared<TracingClient>();
    session_ = pelori::IPelor::Connect()->openSession(client, moduleName());
    registration_ = session_->registerEngineStartupClient(client, moduleName());
    confirmConnectModule();
  }
  void disconnectModule() override {
    if (closes_) {
      registration_.reset();
      session_->close();
      session_.reset();
    }
    confirmDisconnectModule();
  }

 private:
  const bool closes_;
  std::shared_ptr<pelori::ISession> session_;
  std::shared_ptr<pelori::IStartupRegistration> registration_;
};

EngineModule::~EngineModule() = default;

SilentPrepareModule silentPrepare;
StuckModule stuck;
LeakyModule leaky;
EngineModule engine("RAXAS_HOST_STUB_ENGINE", true);
EngineModule clingy("RAXAS_HOST_STUB_CLINGY", false);

}  // namespace

extern "C" __attribute__((visibility("default"))) velm::IModule* GetVelmModule(
    const std::string& name) {
  return velm::Module::GetModule(name);
}

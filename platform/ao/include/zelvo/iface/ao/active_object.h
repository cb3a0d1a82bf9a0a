// SPDX-License-Identifier: Apache-2.0
#pragma once

// Active objects of the platform: one worker thread each, running posted
// callables one at a time, in the order posted.
//
//   auto ao = IObjectFactory::GetObjectFactory()->createActiveObject("NAME");
//   ao->post([] { /* runs on the worker */ });
//
// Thread affinity: post() and isCurrentThread() may be called from any thread,
// the worker's own included. A callable that throws is reported as a fatal
// report (component "AO") and the worker goes on with the next one.
//
// Lifetime: the worker lives as long as the last std::shared_ptr to its active
// object. Dropping that reference runs everything already posted and then ends
// the worker; from another thread it waits for the worker to finish, on the
// worker itself (a callable that drops the last reference) it returns at once
// and the worker finishes the queue on its own.

#include <functional>
#include <memory>
#include <string>

namespace zelvo::iface::ao {

class IActiveObject {
 public:
  virtual ~IActiveObject();
  // Queues a copy of `work`; returns without waiting for it.
  virtual void post(const std::function<void()>& work) = 0;
  // True only on this active object's worker thread.
  virtual bool isCurrentThread() = 0;
};

class IObjectFactory {
 public:
  virtual ~IObjectFactory();
  static std::shared_ptr<IObjectFactory> GetObjectFactory();
  virtual std::shared_ptr<IActiveObject> createActiveObject(const std::string& name) = 0;
};

}  // namespace zelvo::iface::ao

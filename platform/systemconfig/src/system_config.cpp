// SPDX-License-Identifier: Apache-2.0
#include "zelvo/iface/systemconfig/system_config.h"

#include <functional>
#include <memory>
#include <mutex>

#include "zelvo/iface/systemconfig/control.h"

namespace zelvo::iface::systemconfig {

// Answers the system-configuration interface from one process-wide record, which the functions in
// control set and read back. A caller goes from Connect() to openSession() to
// scannerConfiguration(), and each step has its own flag that makes it return null. The objects
// handed out keep no state: they read the record at the moment of the call, so a change through
// control also reaches objects obtained earlier. Every access to the record's values takes its one
// mutex.
IScannerConfiguration::~IScannerConfiguration() = default;
IConfigSession::~IConfigSession() = default;
// The empty reserved operations hold entries 2, 4, 5 and 6 of the session's virtual table, which
// keeps endRead() at 3 and scannerConfiguration() at 7.
void IConfigSession::reservedOperation2() {}
void IConfigSession::reservedOperation4() {}
void IConfigSession::reservedOperation5() {}
void IConfigSession::reservedOperation6() {}
ISystemConfig::~ISystemConfig() = default;

namespace {

struct Settings {
  std::mutex mutex;
  bool scanner = true;
  bool adf = true;
  bool reachable = true;
  bool sessionRefused = false;
  bool scannerConfigurationMissing = false;
  std::size_t connections = 0;
  std::size_t endReads = 0;
  std::string lastSessionName;
  std::function<void(control::Question, bool)> observer;
};

// Never destroyed: a module may first ask during the process's exit, after
// the static objects of this library would have gone.
Settings& settings() {
  static Settings* const instance = new Settings;
  return *instance;
}

// Tells the observer, off the lock, what `question` was answered; gives the answer.
template <typename T>
T told(control::Question question, T answer) {
  std::function<void(control::Question, bool)> observer;
  {
    std::lock_guard lock(settings().mutex);
    observer = settings().observer;
  }
  if (observer) observer(question, static_cast<bool>(answer));
  return answer;
}

class ScannerConfiguration final : public IScannerConfiguration {
 public:
  bool isScannerInstalled() override {
    bool installed = false;
    {
      std::lock_guard lock(settings().mutex);
      installed = settings().scanner;
    }
    return told(control::Question::ScannerInstalled, installed);
  }
  bool isAdfInstalled() override {
    bool installed = false;
    {
      std::lock_guard lock(settings().mutex);
      installed = settings().adf;
    }
    return told(control::Question::AdfInstalled, installed);
  }
};

class ConfigSession final : public IConfigSession {
 public:
  bool endRead() override {
    std::lock_guard lock(settings().mutex);
    ++settings().endReads;
    return true;
  }
  std::shared_ptr<IScannerConfiguration> scannerConfiguration() override {
    bool missing = false;
    {
      std::lock_guard lock(settings().mutex);
      missing = settings().scannerConfigurationMissing;
    }
    return told<std::shared_ptr<IScannerConfiguration>>(
        control::Question::ScannerConfiguration,
        missing ? nullptr : std::make_shared<ScannerConfiguration>());
  }
};

class SystemConfig final : public ISystemConfig {
 public:
  std::shared_ptr<IConfigSession> openSession(const std::string& name) override {
    bool refused = false;
    {
      std::lock_guard lock(settings().mutex);
      settings().lastSessionName = name;
      refused = settings().sessionRefused;
    }
    return told<std::shared_ptr<IConfigSession>>(
        control::Question::OpenSession, refused ? nullptr : std::make_shared<ConfigSession>());
  }
};

}  // namespace

std::shared_ptr<ISystemConfig> ISystemConfig::Connect() {
  Settings& s = settings();
  bool reachable = false;
  {
    std::lock_guard lock(s.mutex);
    reachable = s.reachable;
    if (reachable) ++s.connections;
  }
  return told<std::shared_ptr<ISystemConfig>>(
      control::Question::Connect, reachable ? std::make_shared<SystemConfig>() : nullptr);
}

namespace control {

void setAnswers(bool scannerInstalled, bool adfInstalled) {
  // One lock covers both changes, but a caller asks for the two values in separate calls and can
  // see one old and one new.
  std::lock_guard lock(settings().mutex);
  settings().scanner = scannerInstalled;
  settings().adf = adfInstalled;
}

void setScannerInstalled(bool installed) {
  std::lock_guard lock(settings().mutex);
  settings().scanner = installed;
}

void setAdfInstalled(bool installed) {
  std::lock_guard lock(settings().mutex);
  settings().adf = installed;
}

void setReachable(bool reachable) {
  std::lock_guard lock(settings().mutex);
  settings().reachable = reachable;
}

void setSessionRefused(bool refused) {
  std::lock_guard lock(settings().mutex);
  settings().sessionRefused = refused;
}

void setScannerConfigurationMissing(bool missing) {
  std::lock_guard lock(settings().mutex);
  settings().scannerConfigurationMissing = missing;
}

Answers answers() {
  std::lock_guard lock(settings().mutex);
  const Settings& s = settings();
  return {s.reachable, s.sessionRefused, s.scannerConfigurationMissing, s.scanner, s.adf};
}

void setAnswerObserver(std::function<void(Question, bool)> observer) {
  std::lock_guard lock(settings().mutex);
  settings().observer = std::move(observer);
}

std::size_t connectionCount() {
  std::lock_guard lock(settings().mutex);
  return settings().connections;
}

std::string lastSessionName() {
  std::lock_guard lock(settings().mutex);
  // The copy is made while the lock is still held, so openSession() cannot change the string
  // meanwhile.
  return settings().lastSessionName;
}

std::size_t endReadCount() {
  std::lock_guard lock(settings().mutex);
  return settings().endReads;
}

void reset() {
  std::lock_guard lock(settings().mutex);
  Settings& s = settings();
  // Repeats the defaults of Settings, so a new field has to be added here too. The fields are
  // written directly because the mutex is not recursive: calling setAnswers() here would lock it
  // twice.
  s.scanner = s.adf = s.reachable = true;
  s.sessionRefused = s.scannerConfigurationMissing = false;
  s.connections = s.endReads = 0;
  s.lastSessionName.clear();
}

}  // namespace control
}  // namespace zelvo::iface::systemconfig

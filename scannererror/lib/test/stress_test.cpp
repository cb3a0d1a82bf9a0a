// SPDX-License-Identifier: Apache-2.0
// Engine threads and service threads at once against the loaded module. Every
// request is logged with the position of the job it posted in the module's
// queue; replaying the log in that order through a sequential model of the
// state must give, for every client, exactly the notifications it received.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "loaded_module.h"
#include "quast/sink.h"
#include "zelvo/iface/pelori/records.h"
#include "zelvo/iface/pelori/simulator.h"
#include "zelvo/iface/raxaiscannererror/service.h"
#include "zelvo/iface/systemconfig/control.h"

namespace zelvo::lumet::raxas::scannererror {
namespace {

using namespace testsupport;
namespace raxai = zelvo::iface::raxai;
namespace pelori = zelvo::iface::pelori;
namespace sim = zelvo::iface::pelori::sim;
namespace service = zelvo::iface::raxaiscannererror::service;

struct Note {
  bool isErrors = false;
  std::vector<std::string> errors;
  std::vector<int> codes;
  bool operator==(const Note&) const = default;
};

std::string describe(const std::string& code, const std::string& mri, int type,
                     const std::string& message) {
  return code + "|" + mri + "|" + std::to_string(type) + "|" + message;
}

class Client : public zelvo::iface::raxaiscannererror::IErrorClient {
 public:
  void onErrors(const std::vector<raxai::Error>& list) override {
    Note note{true, {}, {}};
    for (const auto& e : list) {
      note.errors.push_back(
          describe(e.getCode(), e.getMri(), static_cast<int>(e.getType()), e.getMessage()));
    }
    notes.push_back(std::move(note));
  }
  void onErrorLocations(const std::vector<int>& codes) override {
    notes.push_back({false, {}, codes});
  }
  std::vector<Note> notes;  // on the module's thread; read after a drain
};

enum class Kind { Subscribe, AddError, RemoveErrors, Cover, Jam, Alert, EngineError, Reset, Disconnect };

struct Op {
  std::uint64_t index = 0;  // position of its job in the module's queue
  Kind kind = Kind::Subscribe;
  int client = -1;
  std::string code;
  int type = 0;
  std::optional<std::string> removeCode;
  std::uint16_t value = 0;
  int origin = 0;
  std::string message;

  bool isEngine() const {
    return kind == Kind::Cover || kind == Kind::Jam || kind == Kind::Alert ||
           kind == Kind::EngineError || kind == Kind::Reset;
  }
};

// The state, one operation at a time: what every client is told.
class Model {
 public:
  std::vector<Note> apply(const Op& op) {
    notes_.clear();
    switch (op.kind) {
      case Kind::Subscribe:
      case Kind::Disconnect:
        break;
      case Kind::AddError:
        addError({op.code, "/scanner", op.type, op.message});
        break;
      case Kind::RemoveErrors:
        removeErrors(op.type, op.removeCode);
        break;
      case Kind::Cover:
        cover_ = (op.value & 0x02) ? std::vector<int>{310801} : std::vector<int>{};
        refresh();
        break;
      case Kind::Jam:
        jam_ = jamCodes(op.value);
        refresh();
        break;
      case Kind::Alert:
        alert_ = op.value != 0;
        refresh();
        break;
      case Kind::EngineError:
        if (op.origin == 0) addError({"2259992", "/scanner", 2, op.message});
        break;
      case Kind::Reset:
        cover_.clear();
        jam_.clear();
        alert_ = false;
        removeErrors(3, std::nullopt);
        locations({});
        break;
    }
    return notes_;
  }

 private:
  struct E {
    std::string code, mri;
    int type;
    std::string message;
  };

  static std::vector<int> jamCodes(std::uint16_t bits) {
    static const std::map<int, int> table = {{0, 300801}, {2, 300802}, {3, 300803},
                                             {4, 300804}, {6, 300805}, {7, 300806}};
    std::vector<int> codes;
    if (bits == 0) return codes;
    for (int bit = 0; bit < 16; ++bit) {
      if ((bits >> bit) & 1) {
        if (auto it = table.find(bit); it != table.end()) codes.push_back(it->second);
      }
    }
    if (codes.empty()) codes.push_back(411111);
    return codes;
  }

  void errorsNote() {
    Note n{true, {}, {}};
    for (const E& e : errors_) n.errors.push_back(describe(e.code, e.mri, e.type, e.message));
    notes_.push_back(n);
  }
  void locations(std::vector<int> codes) { notes_.push_back({false, {}, std::move(codes)}); }

  void addError(const E& e) {
    const bool known = std::any_of(errors_.begin(), errors_.end(), [&](const E& x) {
      return x.code == e.code && x.mri == e.mri && x.type == e.type;
    });
    if (!known) errors_.push_back(e);
    errorsNote();
  }
  void removeErrors(int type, const std::optional<std::string>& code) {
    std::erase_if(errors_, [&](const E& x) { return x.type == type && (!code || x.code == *code); });
    errorsNote();
  }
  void refresh() {
    std::vector<int> codes;
    if (alert_) codes.push_back(300801);
    for (const auto* list : {&cover_, &jam_}) {
      for (int c : *list) {
        if (std::find(codes.begin(), codes.end(), c) == codes.end()) codes.push_back(c);
      }
    }
    const bool has3 =
        std::any_of(errors_.begin(), errors_.end(), [](const E& x) { return x.type == 3; });
    if (codes.empty()) {
      locations(codes);
      if (has3) removeErrors(3, std::nullopt);
      return;
    }
    if (!has3) addError({"2279993", "/scanner", 3, ""});
    locations(codes);
  }

  std::vector<E> errors_;
  std::vector<int> cover_, jam_;
  bool alert_ = false;
  std::vector<Note> notes_;
};

const std::vector<std::string> kMessages = {"lamp", "", "%s %n %x", std::string("nul\0byte", 8),
                                            "\xff\xfe bad utf-8"};

constexpr int kEngineThreads = 4;
constexpr int kServiceThreads = 3;
constexpr int kOpsPerThread = 400;
constexpr int kClientsPerServiceThread = 4;

// The requests made so far, each with the position of the job it posted;
// written by every traffic thread.
class RequestLog {
 public:
  // Called right after the request, on the thread that made it.
  void record(Op op) {
    op.index = zelvo::iface::ao::lastPostIndex();
    std::lock_guard lock(mutex_);
    ops_.push_back(std::move(op));
  }
  // In the order the module's queue ran them; once every thread has ended.
  std::vector<Op> inQueueOrder() {
    std::lock_guard lock(mutex_);
    std::vector<Op> sorted = ops_;
    std::sort(sorted.begin(), sorted.end(),
              [](const Op& a, const Op& b) { return a.index < b.index; });
    return sorted;
  }

 private:
  std::mutex mutex_;
  std::vector<Op> ops_;
};

// Makes one random engine request; `made` is the number of callbacks the
// engine made (0 once the session is closed).
Op engineRequest(std::mt19937& random, std::size_t& made) {
  Op op;
  switch (random() % 6) {
    case 0:
      op.kind = Kind::Cover;
      op.value = static_cast<std::uint8_t>(random());
      made = sim::deliverRecord(848, {static_cast<std::uint8_t>(op.value), 0, 0, 0});
      break;
    case 1:
    case 2:
      op.kind = Kind::Jam;
      op.value = static_cast<std::uint16_t>(random() % 4 == 0 ? 0 : random());
      made = sim::deliverRecord(864, pelori::FieldRecord(op.value));
      break;
    case 3:
      op.kind = Kind::Alert;
      op.value = static_cast<std::uint16_t>(random() % 2 ? 0 : random());
      made = sim::deliverRecord(880, pelori::FieldRecord(op.value));
      break;
    case 4:
      op.kind = Kind::EngineError;
      op.origin = static_cast<int>(random() % 3 == 0);
      op.message = kMessages[random() % kMessages.size()];
      made = sim::errorOccurred(static_cast<pelori::ErrorOrigin>(op.origin), op.message);
      break;
    default:
      op.kind = Kind::Reset;
      made = sim::sessionEvent3();
      break;
  }
  return op;
}

// The clients of the service threads, each slot filled by the thread that
// subscribes it.
using Clients = std::vector<std::shared_ptr<Client>>;

// Makes one random request of service thread `thread`: subscribing its next
// client while it has fewer than its share, adding or removing an error.
Op serviceRequest(std::mt19937& random, int thread, int& subscribed, bool first,
                  raxai::IErrorServer& server, Clients& clients) {
  Op op;
  const auto pick = random() % 10;
  if (subscribed < kClientsPerServiceThread && (first || pick == 0)) {
    op.kind = Kind::Subscribe;
    op.client = thread * kClientsPerServiceThread + subscribed++;
    auto client = std::make_shared<Client>();
    clients[static_cast<std::size_t>(op.client)] = client;
    server.subscribe(0, client);
  } else if (pick < 6) {
    op.kind = Kind::AddError;
    op.code = std::string(1, static_cast<char>('A' + random() % 3));
    op.type = 1 + static_cast<int>(random() % 3);
    op.message = kMessages[random() % kMessages.size()];
    raxai::Error error;
    error.setCode(op.code);
    error.setMri("/scanner");
    error.setType(static_cast<raxai::ErrorType>(op.type));
    error.setMessage(op.message);
    server.addError(error);
  } else {
    op.kind = Kind::RemoveErrors;
    op.type = 1 + static_cast<int>(random() % 3);
    if (random() % 2) op.removeCode = random() % 2 ? "A" : "2279993";
    server.removeErrors(static_cast<raxai::ErrorType>(op.type),
                        op.removeCode ? raxai::OptionalString(*op.removeCode)
                                      : raxai::OptionalString());
  }
  return op;
}

// The engine and service threads, each counting `halfway` down in the middle
// of its requests.
std::vector<std::thread> startTraffic(RequestLog& log, std::latch& halfway,
                                      raxai::IErrorServer& server, Clients& clients) {
  std::vector<std::thread> threads;
  for (int t = 0; t < kEngineThreads; ++t) {
    threads.emplace_back([&log, &halfway, t] {
      std::mt19937 random(1000 + t);
      for (int i = 0; i < kOpsPerThread; ++i) {
        if (i == kOpsPerThread / 2) halfway.count_down();
        std::size_t made = 0;
        Op op = engineRequest(random, made);
        if (made == 1) log.record(std::move(op));  // no callback once the session is closed
      }
    });
  }
  for (int t = 0; t < kServiceThreads; ++t) {
    threads.emplace_back([&log, &halfway, &server, &clients, t] {
      std::mt19937 random(2000 + t);
      int subscribed = 0;
      for (int i = 0; i < kOpsPerThread; ++i) {
        if (i == kOpsPerThread / 2) halfway.count_down();
        log.record(serviceRequest(random, t, subscribed, i == 0, server, clients));
      }
    });
  }
  return threads;
}

// What the sequential model says each client is told, replaying the log in
// queue order; engine jobs queued behind the disconnect are dropped.
struct Expectation {
  std::map<int, std::vector<Note>> notes;  // by client
  std::vector<int> subscribed;             // in order of subscription
  std::size_t engineAfterDisconnect = 0;
  bool disconnected = false;
};

Expectation replay(const std::vector<Op>& log) {
  Expectation result;
  Model model;
  for (const Op& op : log) {
    if (op.kind == Kind::Disconnect) result.disconnected = true;
    if (op.isEngine() && result.disconnected) {
      ++result.engineAfterDisconnect;
      continue;
    }
    const auto notes = model.apply(op);
    for (int c : result.subscribed) {
      auto& list = result.notes[c];
      list.insert(list.end(), notes.begin(), notes.end());
    }
    if (op.kind == Kind::Subscribe) result.subscribed.push_back(op.client);
  }
  return result;
}

// Compares what every subscribed client got with what it should have got;
// returns how many notifications were compared.
std::size_t expectNotesMatch(const Expectation& expected, const Clients& clients) {
  std::size_t notifications = 0;
  for (int c : expected.subscribed) {
    SCOPED_TRACE("client " + std::to_string(c));
    const auto& got = clients[static_cast<std::size_t>(c)]->notes;
    const auto found = expected.notes.find(c);
    const std::vector<Note> none;
    const auto& want = found != expected.notes.end() ? found->second : none;
    notifications += got.size();
    EXPECT_EQ(got.size(), want.size());
    if (got.size() != want.size()) continue;
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (!(got[i] == want[i])) {
        ADD_FAILURE() << "notification " << i << " differs";
        break;
      }
    }
  }
  return notifications;
}

TEST(StressTest, ConcurrentEngineAndServiceTrafficMatchesTheSequentialModel) {
  zelvo::iface::systemconfig::control::reset();
  sim::setDeliveryThread(sim::DeliveryThread::Calling);  // so each post is the caller's
  quast::CapturingSink sink;
  LoadedModule library;
  IModule* module = library.find(kModuleName);
  ASSERT_NE(module, nullptr);
  drive(*module, kStart);
  auto server = service::registeredServer()->getErrorServer();

  RequestLog log;
  Clients clients(kServiceThreads * kClientsPerServiceThread);
  std::latch halfway(kEngineThreads + kServiceThreads);
  auto threads = startTraffic(log, halfway, *server, clients);

  // Halfway through, the engine session goes while traffic goes on.
  halfway.wait();
  const auto seen = module->confirmations(Phase::disconnectModule);
  module->disconnectModule();
  Op disconnect;
  disconnect.kind = Kind::Disconnect;
  log.record(disconnect);
  for (auto& t : threads) t.join();
  ASSERT_TRUE(module->waitForConfirmation(Phase::disconnectModule, seen, std::chrono::seconds(30)));
  drainModule();

  const std::vector<Op> ops = log.inQueueOrder();
  const Expectation expected = replay(ops);
  ASSERT_TRUE(expected.disconnected);
  const std::size_t notifications = expectNotesMatch(expected, clients);
  // Requests of the engine after the disconnect found no session at all.
  EXPECT_EQ(sim::deliverRecord(864, pelori::FieldRecord(1)), 0u);

  drive(*module, kShutdown);
  sim::setDeliveryThread(sim::DeliveryThread::Own);
  EXPECT_THAT(sink.fatalMessages(), ::testing::IsEmpty());
  std::cout << "stress: " << ops.size() << " requests, " << expected.engineAfterDisconnect
            << " engine jobs dropped after disconnect, " << notifications
            << " notifications checked\n";
}

}  // namespace
}  // namespace zelvo::lumet::raxas::scannererror

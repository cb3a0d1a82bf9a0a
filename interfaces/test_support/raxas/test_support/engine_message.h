// SPDX-License-Identifier: Apache-2.0
#pragma once

// An engine message made by hand: words and a claimed size that may disagree,
// for the record path's edge cases (a short, long, empty or lying payload).
//
// Thread affinity: none; the message is immutable once made.

#include <cstdint>
#include <vector>

#include "zelvo/iface/pelori/pelori.h"

namespace zelvo::lumet::raxas::test_support {

class FakeMessage : public zelvo::iface::pelori::IEventMessage {
 public:
  FakeMessage(std::vector<std::uint32_t> words, int size, int eventId = 0)
      : words_(std::move(words)), size_(size), eventId_(eventId) {}
  int getEventId() override { return eventId_; }
  void getPayload(std::vector<std::uint32_t>& words, int& size) override {
    words = words_;
    size = size_;
  }

 private:
  std::vector<std::uint32_t> words_;
  int size_;
  int eventId_;
};

}  // namespace zelvo::lumet::raxas::test_support

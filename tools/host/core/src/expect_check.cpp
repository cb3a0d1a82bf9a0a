// SPDX-License-Identifier: Apache-2.0
#include "expect_check.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace zelvo::lumet::raxas::host {

namespace {

using expect::Event;
using expect::EventKind;
using expect::Expectation;

// Events shown for one failure, at most; the rest are counted.
constexpr std::size_t kShownEvents = 20;

// The expectation without its "expect ".
std::string withoutKeyword(const std::string& text) {
  constexpr std::string_view kKeyword = "expect";
  std::size_t from = text.starts_with(kKeyword) ? kKeyword.size() : 0;
  while (from < text.size() && (text[from] == ' ' || text[from] == '\t')) ++from;
  return text.substr(from);
}

// The client an expectation names, when it names one number.
std::optional<std::int64_t> clientOf(const Expectation& expectation) {
  for (const expect::FieldTest& field : expectation.fields) {
    if (field.name != "client") continue;
    if (const auto* number = std::get_if<expect::NumberTest>(&field.test)) return number->value;
  }
  return std::nullopt;
}

}  // namespace

void ExpectationChecker::add(Event event) {
  tools::MutexLock lock(mutex_);
  event.line = line_;
  if (event.kind == EventKind::onErrors) lastErrors_[event.client] = event.errors;
  if (event.kind == EventKind::onErrorLocations) lastCodes_[event.client] = event.codes;
  if (window_.size() >= kWindowLimit) {
    overflowed_ = true;
    return;
  }
  window_.push_back(std::move(event));
}

void ExpectationChecker::confirmed(iface::velm::Phase phase) {
  Event event;
  event.kind = EventKind::confirmed;
  event.phase = iface::velm::ToString(phase);
  add(std::move(event));
}

void ExpectationChecker::unconfirmed(iface::velm::Phase phase) {
  Event event;
  event.kind = EventKind::unconfirmed;
  event.phase = iface::velm::ToString(phase);
  add(std::move(event));
}

void ExpectationChecker::errors(int client, const std::vector<iface::raxai::Error>& errors) {
  Event event;
  event.kind = EventKind::onErrors;
  event.client = client;
  event.errors.reserve(errors.size());
  for (const iface::raxai::Error& error : errors) {
    event.errors.push_back({error.getCode(), static_cast<int>(error.getType()), error.getMri(),
                            error.getMessage()});
  }
  add(std::move(event));
}

void ExpectationChecker::errorLocations(int client, const std::vector<int>& codes) {
  Event event;
  event.kind = EventKind::onErrorLocations;
  event.client = client;
  event.codes.assign(codes.begin(), codes.end());
  add(std::move(event));
}

void ExpectationChecker::record(const quast::Record& record) {
  Event event;
  switch (record.kind) {
    case quast::RecordKind::Trace:
      if (record.level < 1) return;
      {
        tools::MutexLock lock(mutex_);
        if (record.level > traceLevel_) return;
      }
      event.kind = EventKind::trace;
      event.number = record.level;
      event.component = record.component;
      event.function = record.function;
      event.text = record.text;
      break;
    case quast::RecordKind::Fatal:
      event.kind = EventKind::fatal;
      event.component = record.component;
      event.function = record.function;
      event.file = record.file;
      event.number = record.line;
      event.text = record.text;
      break;
    case quast::RecordKind::Diagnostics:
      event.kind = EventKind::diagnostics;
      event.number = record.diagType;
      event.code = record.diagCode;
      event.mri = record.diagMri;
      event.text = record.diagMessage;
      break;
  }
  add(std::move(event));
}

void ExpectationChecker::setTraceLevel(int level) {
  tools::MutexLock lock(mutex_);
  traceLevel_ = level;
}

void ExpectationChecker::commandLine(std::size_t line) {
  tools::MutexLock lock(mutex_);
  if (afterExpect_) {
    window_.clear();
    overflowed_ = false;
    cursor_ = 0;
    afterExpect_ = false;
  }
  line_ = line;
}

ExpectationChecker::Failure ExpectationChecker::failure(const Expectation& expectation,
                                                        std::size_t line) const {
  Failure failure;
  failure.line = line;
  failure.expectation = expectation.text;
  failure.shown.push_back({Shown::Sign::expected, withoutKeyword(expectation.text)});
  return failure;
}

void ExpectationChecker::came(Failure& failure, std::size_t from) const {
  if (from >= window_.size()) {
    failure.shown.push_back({Shown::Sign::note, from == 0 ? "no event came"
                                                          : "no further event came"});
    return;
  }
  const std::size_t last = std::min(window_.size(), from + kShownEvents);
  for (std::size_t i = from; i < last; ++i) {
    failure.shown.push_back({Shown::Sign::came, expect::Describe(window_[i]), window_[i].line});
  }
  if (last < window_.size()) {
    failure.shown.push_back(
        {Shown::Sign::note, "and " + std::to_string(window_.size() - last) + " more events"});
  }
}

bool ExpectationChecker::check(const Expectation& expectation, std::size_t line,
                               std::size_t clients) {
  tools::MutexLock lock(mutex_);
  afterExpect_ = true;
  ++checked_;
  Failure failed = failure(expectation, line);
  const std::vector<std::string> names = expect::FieldNames(expectation);
  const auto overflow = [&] {
    failed.shown.push_back(
        {Shown::Sign::note, "more than " + std::to_string(kWindowLimit) +
                                " events came since the previous expect; put expect lines "
                                "nearer to the commands they check"});
  };

  switch (expectation.form) {
    case Expectation::Form::event: {
      if (overflowed_) {
        overflow();
        break;
      }
      for (std::size_t i = cursor_; i < window_.size(); ++i) {
        if (expect::Matches(window_[i], expectation.kind, expectation.fields)) {
          cursor_ = i + 1;
          return true;
        }
      }
      came(failed, cursor_);
      // The nearest event of the kind, and what the line would be to match it.
      const std::optional<std::int64_t> client = clientOf(expectation);
      const auto candidate =
          std::find_if(window_.begin() + static_cast<std::ptrdiff_t>(cursor_), window_.end(),
                       [&](const Event& event) {
                         return event.kind == expectation.kind &&
                                (!client || event.client == *client);
                       });
      failed.updatable = true;
      if (candidate != window_.end()) {
        failed.shown.push_back({Shown::Sign::note,
                                "the first " + std::string(expect::EventName(expectation.kind)) +
                                    " after it: " + expect::Mismatch(*candidate, expectation.fields)});
        failed.update.push_back(expect::ExpectLineFor(*candidate, names));
        cursor_ = static_cast<std::size_t>(candidate - window_.begin()) + 1;
      } else {
        std::string absent = "expect no " + std::string(expect::EventName(expectation.kind));
        if (client) absent += " client=" + std::to_string(*client);
        failed.update.push_back(absent);
      }
      break;
    }
    case Expectation::Form::absent: {
      if (overflowed_) {
        overflow();
        break;
      }
      std::size_t offenders = 0;
      for (const Event& event : window_) {
        if (!expect::Matches(event, expectation.kind, expectation.fields)) continue;
        if (++offenders <= kShownEvents) {
          failed.shown.push_back({Shown::Sign::came, expect::Describe(event), event.line});
        }
        failed.update.push_back(expect::ExpectLineFor(event, names));
      }
      if (offenders == 0) return true;
      if (offenders > kShownEvents) {
        failed.shown.push_back({Shown::Sign::note, "and " + std::to_string(offenders - kShownEvents) +
                                                       " more such events"});
      }
      failed.updatable = true;
      break;
    }
    case Expectation::Form::nothing: {
      if (overflowed_) {
        overflow();
        break;
      }
      std::size_t untold = 0;
      for (const Event& event : window_) {
        if (event.kind == EventKind::trace) continue;
        if (++untold <= kShownEvents) {
          failed.shown.push_back({Shown::Sign::came, expect::Describe(event), event.line});
        }
        failed.update.push_back(expect::ExpectLineFor(event));
      }
      if (untold == 0) return true;
      if (untold > kShownEvents) {
        failed.shown.push_back(
            {Shown::Sign::note, "and " + std::to_string(untold - kShownEvents) + " more events"});
      }
      failed.updatable = true;
      break;
    }
    case Expectation::Form::errorsState:
    case Expectation::Form::codesState: {
      const bool errorsForm = expectation.form == Expectation::Form::errorsState;
      if (static_cast<std::size_t>(expectation.client) > clients) {
        failed.shown.push_back({Shown::Sign::note, "there is no client " +
                                                       std::to_string(expectation.client) + " (" +
                                                       std::to_string(clients) +
                                                       " subscribed so far)"});
        break;
      }
      std::string actual;
      if (errorsForm) {
        const auto told = lastErrors_.find(expectation.client);
        const std::vector<expect::ErrorValue> none;
        const auto& list = told == lastErrors_.end() ? none : told->second;
        if (expect::ErrorsMatch(expectation.errors, list)) return true;
        actual = expect::DescribeErrors(list);
      } else {
        const auto told = lastCodes_.find(expectation.client);
        const std::vector<std::int64_t> none;
        const auto& list = told == lastCodes_.end() ? none : told->second;
        if (expectation.codes == list) return true;
        actual = expect::DescribeCodes(list);
      }
      const std::string state = std::string(errorsForm ? "errors" : "codes") +
                                " client=" + std::to_string(expectation.client) + " " + actual;
      failed.shown.push_back({Shown::Sign::came, state});
      failed.update.push_back("expect " + state);
      failed.updatable = true;
      break;
    }
  }
  failures_.push_back(std::move(failed));
  return false;
}

std::size_t ExpectationChecker::checked() const {
  tools::MutexLock lock(mutex_);
  return checked_;
}

std::vector<ExpectationChecker::Failure> ExpectationChecker::takeFailures() {
  tools::MutexLock lock(mutex_);
  return std::exchange(failures_, {});
}

std::string FormatFailure(std::string_view source, const ExpectationChecker::Failure& failure,
                          const FailureStyle& style) {
  const auto cut = [&](std::string line) {
    const std::size_t room = style.width > style.indent.size() ? style.width - style.indent.size() : 0;
    if (style.width != 0 && line.size() > room && room > 3) {
      line.resize(room - 3);
      line += "...";
    }
    return line;
  };
  const char* red = style.colour ? "\x1b[31m" : "";
  const char* green = style.colour ? "\x1b[32m" : "";
  const char* dim = style.colour ? "\x1b[2m" : "";
  const char* reset = style.colour ? "\x1b[0m" : "";
  std::string text = style.indent +
                     cut(std::string(source) + ":" + std::to_string(failure.line) + ": not met: " +
                         failure.expectation) +
                     "\n";
  for (const ExpectationChecker::Shown& shown : failure.shown) {
    switch (shown.sign) {
      case ExpectationChecker::Shown::Sign::expected:
        text += style.indent + red + cut("  - " + shown.text) + reset + "\n";
        break;
      case ExpectationChecker::Shown::Sign::came:
        text += style.indent + green +
                cut("  + " + shown.text +
                    (shown.line != 0 ? "   (line " + std::to_string(shown.line) + ")" : "")) +
                reset + "\n";
        break;
      case ExpectationChecker::Shown::Sign::note:
        text += style.indent + dim + cut("    " + shown.text) + reset + "\n";
        break;
    }
  }
  return text;
}

bool ColourWanted() {
  const char* noColour = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  return (noColour == nullptr || *noColour == '\0') &&
         (term == nullptr || std::string_view(term) != "dumb");
}

std::size_t TerminalWidth(int fd) {
  if (isatty(fd) == 0) return 0;
  winsize size{};
  if (ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return 80;
  return size.ws_col;
}

}  // namespace zelvo::lumet::raxas::host

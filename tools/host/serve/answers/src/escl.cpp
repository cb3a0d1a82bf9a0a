// SPDX-License-Identifier: Apache-2.0
#include "escl.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <random>

#include "text.h"

namespace zelvo::lumet::raxas::host::serve {

namespace {

constexpr const char* kHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
constexpr const char* kNamespaces =
    " xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\""
    " xmlns:pwg=\"http://www.pwg.org/schemas/2010/12/sm\"";

// The engine's messages, as much as a status document should carry.
constexpr std::size_t kMaxMessageBytes = 4096;

constexpr std::array<std::string_view, 3> kFormats = {"image/jpeg", "application/pdf",
                                                      "image/png"};
constexpr std::array<std::string_view, 3> kColorModes = {"BlackAndWhite1", "Grayscale8", "RGB24"};
constexpr std::array<std::string_view, 4> kIntents = {"Document", "TextAndGraphic", "Photo",
                                                      "Preview"};

void element(std::string& out, std::string_view name, std::string_view text) {
  out += '<';
  out += name;
  out += '>';
  out += XmlText(text);
  out += "</";
  out += name;
  out += ">\n";
}

void inputCaps(std::string& out, std::string_view name, int maxHeight) {
  out += "<scan:";
  out += name;
  out += ">\n";
  element(out, "scan:MinWidth", std::to_string(kMinWidth));
  element(out, "scan:MaxWidth", std::to_string(kMaxWidth));
  element(out, "scan:MinHeight", std::to_string(kMinHeight));
  element(out, "scan:MaxHeight", std::to_string(maxHeight));
  element(out, "scan:MaxScanRegions", "1");
  out += "<scan:SettingProfiles>\n<scan:SettingProfile>\n<scan:ColorModes>\n";
  for (const std::string_view mode : kColorModes) element(out, "scan:ColorMode", mode);
  out += "</scan:ColorModes>\n<scan:ColorSpaces>\n";
  element(out, "scan:ColorSpace", "sRGB");
  out += "</scan:ColorSpaces>\n<scan:DocumentFormats>\n";
  for (const std::string_view format : kFormats) element(out, "pwg:DocumentFormat", format);
  for (const std::string_view format : kFormats) element(out, "scan:DocumentFormatExt", format);
  out += "</scan:DocumentFormats>\n<scan:SupportedResolutions>\n<scan:DiscreteResolutions>\n";
  for (const int resolution : kResolutions) {
    out += "<scan:DiscreteResolution>\n";
    element(out, "scan:XResolution", std::to_string(resolution));
    element(out, "scan:YResolution", std::to_string(resolution));
    out += "</scan:DiscreteResolution>\n";
  }
  out += "</scan:DiscreteResolutions>\n</scan:SupportedResolutions>\n";
  out += "</scan:SettingProfile>\n</scan:SettingProfiles>\n<scan:SupportedIntents>\n";
  for (const std::string_view intent : kIntents) element(out, "scan:Intent", intent);
  out += "</scan:SupportedIntents>\n";
  element(out, "scan:MaxOpticalXResolution", std::to_string(kMaxResolution));
  element(out, "scan:MaxOpticalYResolution", std::to_string(kMaxResolution));
  out += "</scan:";
  out += name;
  out += ">\n";
}

// 64 bits of FNV-1a over `text`, started from `seed`.
std::uint64_t fnv(std::string_view text, std::uint64_t seed) {
  std::uint64_t hash = seed;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::string hex(std::uint64_t value, int digits) {
  std::string out(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i, value >>= 4) {
    out[static_cast<std::size_t>(i)] = "0123456789abcdef"[value & 0xF];
  }
  return out;
}

// A version-4 style UUID from 128 bits.
std::string uuidOf(std::uint64_t high, std::uint64_t low) {
  high = (high & ~0xF000ULL) | 0x4000ULL;               // version 4
  low = (low & ~(3ULL << 62)) | (2ULL << 62);           // the RFC 4122 variant
  const std::string h = hex(high, 16);
  const std::string l = hex(low, 16);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + l.substr(0, 4) +
         "-" + l.substr(4);
}

std::uint64_t random64() {
  // The operating system's generator: ids that a page of another origin
  // cannot guess.
  static thread_local std::random_device device;
  return (static_cast<std::uint64_t>(device()) << 32) | device();
}

// --- The scan settings ---

// The elements of a ScanSettings document by their path below the root
// ("ScanRegions/ScanRegion/Width"), each of the two eSCL namespaces; the
// text of the last of each, trimmed, and how many there were.
struct Settings {
  std::map<std::string, std::pair<std::string, int>, std::less<>> values;
  const std::string* text(std::string_view path) const {
    const auto found = values.find(path);
    return found == values.end() ? nullptr : &found->second.first;
  }
  int count(std::string_view path) const {
    const auto found = values.find(path);
    return found == values.end() ? 0 : found->second.second;
  }
};

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

void initLibxml() {
  // The library's global set-up, once, before any thread parses.
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

// Any error of the parser (well-formedness, namespaces) refuses the
// document; nothing is printed.
void noteError(void* failed, xmlErrorPtr error) {
  if (error != nullptr && error->level >= XML_ERR_ERROR) *static_cast<bool*>(failed) = true;
}

struct ReaderFree {
  void operator()(xmlTextReaderPtr reader) const { xmlFreeTextReader(reader); }
};

// Reads the document as a stream, with no DTD, no entity substitution, no
// network and no external file; refuses it at the first error, a document
// type declaration, an entity reference, more than kMaxSettingsDepth levels
// or kMaxSettingsElements elements. Empty `error` when it was read.
Settings readSettings(std::string_view xml, std::string& error) {
  Settings settings;
  initLibxml();
  if (xml.size() > kMaxSettingsBytes) {
    error = "the scan settings are too large";
    return settings;
  }
  constexpr int kOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING |
                           XML_PARSE_NOCDATA | XML_PARSE_NOXINCNODE;
  std::unique_ptr<xmlTextReader, ReaderFree> reader(xmlReaderForMemory(
      xml.data(), static_cast<int>(xml.size()), nullptr, nullptr, kOptions));
  if (!reader) {
    error = "the scan settings could not be read";
    return settings;
  }
  bool failed = false;
  xmlTextReaderSetStructuredErrorHandler(reader.get(), noteError, &failed);
  // The open elements: each one's path, or empty for one outside the eSCL
  // namespaces (an extension; its content is not looked at).
  std::vector<std::string> open;
  std::string text;
  bool root = false;
  int elements = 0;
  const auto close = [&] {
    if (!open.empty() && !open.back().empty()) {
      auto& [value, count] = settings.values[open.back()];
      value = trimmed(text);
      ++count;
    }
    text.clear();
    open.pop_back();
  };
  for (;;) {
    const int step = xmlTextReaderRead(reader.get());
    if (failed || step < 0) {
      error = "the scan settings are not well-formed XML";
      return settings;
    }
    if (step == 0) break;
    const int depth = xmlTextReaderDepth(reader.get());
    if (depth >= kMaxSettingsDepth) {
      error = "the scan settings are nested more than " + std::to_string(kMaxSettingsDepth) +
              " levels deep";
      return settings;
    }
    switch (xmlTextReaderNodeType(reader.get())) {
      case XML_READER_TYPE_ELEMENT: {
        if (++elements > kMaxSettingsElements) {
          error = "the scan settings hold too many elements";
          return settings;
        }
        const auto* uri = reinterpret_cast<const char*>(xmlTextReaderConstNamespaceUri(reader.get()));
        const std::string_view ns = uri == nullptr ? std::string_view() : std::string_view(uri);
        const std::string_view name =
            reinterpret_cast<const char*>(xmlTextReaderConstLocalName(reader.get()));
        const bool escl = ns == kEsclNamespace || ns == kPwgNamespace;
        if (depth == 0) {
          if (ns != kEsclNamespace || name != "ScanSettings") {
            error = "the document is no scan:ScanSettings of the eSCL namespace";
            return settings;
          }
          root = true;
          open.emplace_back();
        } else {
          const bool inside = open.size() == 1 || !open.back().empty();
          std::string path;
          if (escl && inside) path = (open.size() == 1 ? "" : open.back() + "/") + std::string(name);
          text.clear();
          open.push_back(std::move(path));
        }
        if (xmlTextReaderIsEmptyElement(reader.get())) close();
        break;
      }
      case XML_READER_TYPE_END_ELEMENT:
        if (!open.empty()) close();
        break;
      case XML_READER_TYPE_TEXT:
      case XML_READER_TYPE_CDATA:
      case XML_READER_TYPE_WHITESPACE:
      case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
        if (const auto* value = xmlTextReaderConstValue(reader.get())) {
          text += reinterpret_cast<const char*>(value);
          if (text.size() > kMaxSettingsBytes) text.resize(kMaxSettingsBytes);
        }
        break;
      case XML_READER_TYPE_DOCUMENT_TYPE:
      case XML_READER_TYPE_ENTITY_REFERENCE:
      case XML_READER_TYPE_ENTITY:
        error = "the scan settings may hold no document type or entities";
        return settings;
      default: break;
    }
  }
  if (!root) error = "the document is no scan:ScanSettings of the eSCL namespace";
  return settings;
}

// A whole number of at most 9 decimal digits.
std::optional<int> number(const std::string& text) {
  if (text.empty() || text.size() > 9 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stoi(text);
}

ScanSettingsResult unsupported(std::string why) {
  return {std::nullopt, ScanSettingsResult::Refusal::Unsupported, std::move(why)};
}

}  // namespace

std::string UuidFromName(std::string_view name) {
  return uuidOf(fnv(name, 0xcbf29ce484222325ULL), fnv(name, 0x84222325cbf29ce4ULL));
}

std::string SerialFromName(std::string_view name) {
  std::uint64_t value = fnv(name, 0x9e3779b97f4a7c15ULL);
  std::string serial = "RX";
  for (int i = 0; i < 8; ++i, value /= 36) serial += "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"[value % 36];
  return serial;
}

bool IsUuid(std::string_view uuid) {
  if (uuid.size() != 36) return false;
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = uuid[i];
    if (dash != (c == '-')) return false;
    if (!dash && !std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string CapabilitiesXml(const ScannerInfo& info) {
  std::string out = kHead;
  out += "<scan:ScannerCapabilities";
  out += kNamespaces;
  out += ">\n";
  element(out, "pwg:Version", "2.63");
  element(out, "pwg:MakeAndModel", info.makeAndModel);
  element(out, "pwg:SerialNumber", info.serial);
  element(out, "scan:UUID", info.uuid);
  element(out, "scan:AdminURI", info.adminUri);
  element(out, "scan:IconURI", info.adminUri + "eSCL/icon.png");
  out += "<scan:Platen>\n";
  inputCaps(out, "PlatenInputCaps", kPlatenMaxHeight);
  out += "</scan:Platen>\n<scan:Adf>\n";
  inputCaps(out, "AdfSimplexInputCaps", kAdfMaxHeight);
  element(out, "scan:FeederCapacity", "50");
  out += "<scan:AdfOptions>\n";
  element(out, "scan:AdfOption", "DetectPaperLoaded");
  out += "</scan:AdfOptions>\n</scan:Adf>\n</scan:ScannerCapabilities>\n";
  return out;
}

std::string_view JobStateName(JobState state) {
  switch (state) {
    case JobState::Processing: return "Processing";
    case JobState::Completed: return "Completed";
    case JobState::Aborted: return "Aborted";
    case JobState::Canceled: return "Canceled";
  }
  return "Processing";
}

std::string StatusXml(const ServedState::Document& state, const std::vector<JobInfo>& jobs) {
  std::string out = kHead;
  out += "<scan:ScannerStatus";
  out += kNamespaces;
  out += ">\n";
  element(out, "pwg:Version", "2.63");
  element(out, "pwg:State", state.escl.state);
  if (state.escl.adfState) element(out, "scan:AdfState", *state.escl.adfState);
  std::string messages;
  for (const ServedError& error : state.facts.errors) {
    if (error.type != kEngineErrorType) continue;
    messages += (messages.empty() ? "" : "; ") + error.message;
    if (messages.size() > kMaxMessageBytes) break;
  }
  if (!messages.empty()) element(out, "pwg:StateMessage", CutUtf8(ValidUtf8(messages), kMaxMessageBytes));
  if (!jobs.empty()) {
    out += "<scan:Jobs>\n";
    for (const JobInfo& job : jobs) {
      out += "<scan:JobInfo>\n";
      element(out, "pwg:JobUri", "/eSCL/ScanJobs/" + job.id);
      element(out, "pwg:JobUuid", job.uuid);
      element(out, "scan:Age", std::to_string(job.age));
      element(out, "pwg:ImagesCompleted", std::to_string(job.pagesDelivered));
      element(out, "pwg:ImagesToTransfer", std::to_string(job.pagesLeft));
      element(out, "pwg:JobState", JobStateName(job.state));
      out += "<pwg:JobStateReasons>\n";
      element(out, "pwg:JobStateReason", job.reason);
      out += "</pwg:JobStateReasons>\n";
      out += "</scan:JobInfo>\n";
    }
    out += "</scan:Jobs>\n";
  }
  out += "</scan:ScannerStatus>\n";
  return out;
}

std::string ScanImageInfoXml(const JobInfo& job, const PageSpec& page) {
  std::string out = kHead;
  out += "<scan:ScanImageInfo";
  out += kNamespaces;
  out += ">\n";
  element(out, "pwg:JobUri", "/eSCL/ScanJobs/" + job.id);
  element(out, "pwg:JobUuid", job.uuid);
  element(out, "scan:ActualWidth", std::to_string(page.width));
  element(out, "scan:ActualHeight", std::to_string(page.height));
  element(out, "scan:ActualBytesPerLine", std::to_string(BytesPerLine(page)));
  out += "</scan:ScanImageInfo>\n";
  return out;
}

ScanSettingsResult ParseScanSettings(std::string_view xml) {
  std::string error;
  const Settings settings = readSettings(xml, error);
  if (!error.empty()) return {std::nullopt, ScanSettingsResult::Refusal::Malformed, error};
  const auto text = [&](std::string_view path, std::string fallback) {
    const std::string* value = settings.text(path);
    return value == nullptr || value->empty() ? fallback : *value;
  };

  PageSpec page;
  const std::string source = text("InputSource", "Platen");
  if (source == "Feeder") {
    page.source = InputSource::Feeder;
  } else if (source == "Platen") {
    page.source = InputSource::Platen;
  } else {
    return unsupported("the input source '" + source + "' is neither Platen nor Feeder");
  }
  if (const std::string duplex = text("Duplex", "false"); duplex != "false" && duplex != "0") {
    return unsupported("the feeder scans one side only");
  }
  const std::string mode = text("ColorMode", "RGB24");
  if (mode == "RGB24") {
    page.mode = ColorMode::RGB24;
  } else if (mode == "Grayscale8") {
    page.mode = ColorMode::Grayscale8;
  } else if (mode == "BlackAndWhite1") {
    page.mode = ColorMode::BlackAndWhite1;
  } else {
    return unsupported("unsupported colour mode '" + mode + "'");
  }
  const std::string format = text("DocumentFormatExt", text("DocumentFormat", "image/jpeg"));
  if (format == "image/png") {
    page.format = ImageFormat::Png;
  } else if (format == "image/jpeg") {
    page.format = ImageFormat::Jpeg;
  } else if (format == "application/pdf") {
    page.format = ImageFormat::Pdf;
  } else {
    return unsupported("unsupported document format '" + format + "'");
  }
  if (const std::string intent = text("Intent", "Document");
      std::find(kIntents.begin(), kIntents.end(), intent) == kIntents.end()) {
    return unsupported("unsupported intent '" + intent + "'");
  }
  const auto xres = number(text("XResolution", "300"));
  const auto yres = number(text("YResolution", xres ? std::to_string(*xres) : "300"));
  if (!xres || !yres || *xres != *yres ||
      std::find(std::begin(kResolutions), std::end(kResolutions), *xres) == std::end(kResolutions)) {
    return unsupported("unsupported resolution (75, 150, 200, 300 or 600 dpi, the same both ways)");
  }
  page.resolution = *xres;

  if (settings.count("ScanRegions/ScanRegion") > 1) return unsupported("one scan region at most");
  const std::string region = "ScanRegions/ScanRegion/";
  const std::string units = text(region + "ContentRegionUnits", "escl:ThreeHundredthsOfInches");
  if (!units.ends_with("ThreeHundredthsOfInches")) {
    return unsupported("the scan region must be in escl:ThreeHundredthsOfInches");
  }
  const int maxHeight = page.source == InputSource::Feeder ? kAdfMaxHeight : kPlatenMaxHeight;
  const auto width = number(text(region + "Width", std::to_string(kMaxWidth)));
  const auto height = number(text(region + "Height", std::to_string(maxHeight)));
  const auto x = number(text(region + "XOffset", "0"));
  const auto y = number(text(region + "YOffset", "0"));
  if (!width || !height || !x || !y || *width < kMinWidth || *height < kMinHeight ||
      *width > kMaxWidth - *x || *height > maxHeight - *y) {
    return unsupported(std::string("the scan region is outside the ") +
                       (page.source == InputSource::Feeder ? "feeder" : "platen") + "'s range");
  }
  page.width = (*width * page.resolution + 150) / 300;
  page.height = (*height * page.resolution + 150) / 300;
  return {page, ScanSettingsResult::Refusal::None, ""};
}

// --- The jobs ---

Jobs::Jobs(int pages, std::chrono::milliseconds expiry) : pages_(pages), expiry_(expiry) {}

Jobs::Job* Jobs::findJob(std::string_view id) {
  for (Job& job : jobs_) {
    if (job.addressable && job.info.id == id) return &job;
  }
  return nullptr;
}
const Jobs::Job* Jobs::findJob(std::string_view id) const {
  return const_cast<Jobs*>(this)->findJob(id);
}

void Jobs::finish(Job& job, JobState state, std::string_view reason, Clock::time_point now,
                  bool expired) {
  switch (state) {
    case JobState::Completed: ++ended_.completed; break;
    case JobState::Aborted: ++(expired ? ended_.expired : ended_.aborted); break;
    case JobState::Canceled: ++ended_.canceled; break;
    case JobState::Processing: break;
  }
  job.info.state = state;
  job.info.reason = std::string(reason);
  if (state != JobState::Completed) job.info.pagesLeft = 0;
  job.touched = now;
}

void Jobs::trim() {
  std::size_t finished = 0;
  jobs_.erase(std::remove_if(jobs_.begin(), jobs_.end(),
                             [&](const Job& job) {
                               if (job.info.state == JobState::Processing) return false;
                               return ++finished > kMaxFinishedJobs;
                             }),
              jobs_.end());
}

FaultCounts FaultCountsOf(const ServedState& state) {
  return {state.faultCount(), state.platenFaultCount()};
}

std::optional<JobInfo> Jobs::create(const PageSpec& settings, FaultCounts faults,
                                    Clock::time_point now) {
  tools::MutexLock lock(mutex_);
  for (Job& job : jobs_) {
    if (job.info.state != JobState::Processing) continue;
    // A job that a fault interrupted no longer holds the scanner.
    if (job.faults != faults.of(job.settings.source)) {
      finish(job, JobState::Aborted, "AbortedBySystem", now);
      job.interrupted = true;
      continue;
    }
    return std::nullopt;
  }
  Job job;
  job.info.id = hex(random64(), 16) + hex(random64(), 16);
  job.info.uuid = uuidOf(random64(), random64());
  job.info.reason = "JobScanning";
  job.info.pagesLeft = settings.source == InputSource::Feeder ? pages_ : 1;
  job.settings = settings;
  job.faults = faults.of(settings.source);
  job.created = job.touched = now;
  const JobInfo info = job.info;
  jobs_.insert(jobs_.begin(), std::move(job));
  trim();
  version_.fetch_add(1, std::memory_order_release);
  return info;
}

Jobs::Next Jobs::next(std::string_view id, FaultCounts faults, bool paperLoaded,
                      Clock::time_point now) {
  tools::MutexLock lock(mutex_);
  Next next = nextLocked(id, faults, paperLoaded, now);
  if (next.ended) trim();
  if (next.answer == Answer::Page || next.ended) version_.fetch_add(1, std::memory_order_release);
  return next;
}

Jobs::Next Jobs::nextLocked(std::string_view id, FaultCounts faults, bool paperLoaded,
                            Clock::time_point now) {
  Job* job = findJob(id);
  if (job == nullptr) return {};
  Next next;
  next.settings = job->settings;
  if (job->info.state == JobState::Processing) {
    job->touched = now;
    if (job->faults != faults.of(job->settings.source)) {
      finish(*job, JobState::Aborted, "AbortedBySystem", now);
      job->interrupted = true;
      next.ended = JobState::Aborted;
    } else if (job->settings.source == InputSource::Feeder && !paperLoaded) {
      // The feeder ran out of paper: the pages scanned are the job.
      if (job->info.pagesDelivered > 0) {
        finish(*job, JobState::Completed, "JobCompletedSuccessfully", now);
        job->info.pagesLeft = 0;
      } else {
        finish(*job, JobState::Aborted, "AbortedBySystem", now);
      }
      next.ended = job->info.state;
      next.answer = Answer::NoMorePages;
      return next;
    }
  }
  switch (job->info.state) {
    case JobState::Aborted:
      next.answer = job->interrupted ? Answer::Interrupted : Answer::NoMorePages;
      return next;
    case JobState::Completed:
    case JobState::Canceled: next.answer = Answer::NoMorePages; return next;
    case JobState::Processing: break;
  }
  --job->info.pagesLeft;
  next.page = ++job->info.pagesDelivered;
  next.answer = Answer::Page;
  if (job->info.pagesLeft == 0) {
    finish(*job, JobState::Completed, "JobCompletedSuccessfully", now);
    next.ended = JobState::Completed;
  }
  return next;
}

bool Jobs::pending(std::string_view id, FaultCounts faults) const {
  tools::MutexLock lock(mutex_);
  const Job* job = findJob(id);
  return job != nullptr && job->info.state == JobState::Processing &&
         job->faults == faults.of(job->settings.source) &&
         job->info.pagesLeft > 0;
}

std::optional<std::pair<JobInfo, PageSpec>> Jobs::find(std::string_view id,
                                                       Clock::time_point now) const {
  tools::MutexLock lock(mutex_);
  const Job* job = findJob(id);
  if (job == nullptr) return std::nullopt;
  JobInfo info = job->info;
  info.age = std::chrono::duration_cast<std::chrono::seconds>(now - job->created).count();
  return std::pair{info, job->settings};
}

bool Jobs::remove(std::string_view id, Clock::time_point now) {
  tools::MutexLock lock(mutex_);
  Job* job = findJob(id);
  if (job == nullptr) return false;
  if (job->info.state == JobState::Processing) finish(*job, JobState::Canceled, "JobCanceledByUser", now);
  job->addressable = false;
  trim();
  version_.fetch_add(1, std::memory_order_release);
  return true;
}

std::vector<std::string> Jobs::expire(Clock::time_point now) {
  tools::MutexLock lock(mutex_);
  const std::size_t before = jobs_.size();
  std::vector<std::string> gone;
  for (Job& job : jobs_) {
    if (job.info.state == JobState::Processing && now - job.touched >= expiry_) {
      finish(job, JobState::Aborted, "AbortedBySystem", now, true);
      job.addressable = false;
      gone.push_back(job.info.id);
    }
  }
  trim();
  jobs_.erase(std::remove_if(jobs_.begin(), jobs_.end(),
                             [&](const Job& job) {
                               return job.info.state != JobState::Processing &&
                                      now - job.touched >= expiry_;
                             }),
              jobs_.end());
  if (!gone.empty() || jobs_.size() != before) version_.fetch_add(1, std::memory_order_release);
  return gone;
}

JobOutcomes Jobs::outcomes() const {
  tools::MutexLock lock(mutex_);
  return ended_;
}

std::vector<JobInfo> Jobs::list(Clock::time_point now) const { return listing(now).jobs; }

Jobs::Listing Jobs::listing(Clock::time_point now) const {
  tools::MutexLock lock(mutex_);
  Listing out;
  out.version = version_.load(std::memory_order_relaxed);
  out.jobs.reserve(jobs_.size());
  for (const Job& job : jobs_) {
    out.jobs.push_back(job.info);
    const long long age =
        std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(now - job.created).count());
    out.jobs.back().age = age;
    // The age shown grows by one at the next whole second since creation.
    out.sameUntil = std::min(out.sameUntil, job.created + std::chrono::seconds(age + 1));
  }
  return out;
}

std::uint64_t Jobs::version() const { return version_.load(std::memory_order_acquire); }

std::size_t Jobs::processing() const { return tally().processing; }

Jobs::Tally Jobs::tally() const {
  tools::MutexLock lock(mutex_);
  Tally out;
  // The version changes under the lock only: it belongs to what is read here.
  out.version = version_.load(std::memory_order_relaxed);
  out.processing = static_cast<std::size_t>(std::count_if(
      jobs_.begin(), jobs_.end(), [](const Job& job) { return job.info.state == JobState::Processing; }));
  out.ended = ended_;
  return out;
}

}  // namespace zelvo::lumet::raxas::host::serve

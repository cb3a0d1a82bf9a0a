// SPDX-License-Identifier: Apache-2.0
#include "escl.h"

#include <algorithm>
#include <exception>
#include <sstream>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "text.h"

namespace zelvo::lumet::raxas::host::serve {

namespace {

constexpr const char* kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
constexpr const char* kNamespaces =
    " xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\""
    " xmlns:pwg=\"http://www.pwg.org/schemas/2010/12/sm\"";

// The engine's messages, as much as a status document should carry.
constexpr std::size_t kMaxMessageBytes = 4096;

// Only the text is escaped. The name goes out as it stands and must be a well-formed element name
// with a prefix that kNamespaces declares.
void element(std::string& out, std::string_view name, std::string_view text) {
  out += '<';
  out += name;
  out += '>';
  out += XmlText(text);
  out += "</";
  out += name;
  out += ">\n";
}

}  // namespace

std::string CapabilitiesXml(const ScannerInfo& info) {
  std::string out = kHead;
  out += "<scan:ScannerCapabilities";
  out += kNamespaces;
  out += ">\n";
  element(out, "pwg:Version", "2.63");
  element(out, "pwg:MakeAndModel", "RAXAS scanner-error module");
  element(out, "pwg:SerialNumber", info.uuid.substr(0, 8));
  element(out, "scan:UUID", info.uuid);
  element(out, "scan:AdminURI", info.adminUri);
  out += "<scan:Adf>\n<scan:AdfSimplexInputCaps>\n";
  element(out, "scan:MinWidth", std::to_string(kMinWidth));
  element(out, "scan:MaxWidth", std::to_string(kMaxWidth));
  element(out, "scan:MinHeight", std::to_string(kMinHeight));
  element(out, "scan:MaxHeight", std::to_string(kMaxHeight));
  element(out, "scan:MaxScanRegions", "1");
  out += "<scan:SettingProfiles>\n<scan:SettingProfile>\n<scan:ColorModes>\n";
  element(out, "scan:ColorMode", "RGB24");
  element(out, "scan:ColorMode", "Grayscale8");
  out += "</scan:ColorModes>\n<scan:DocumentFormats>\n";
  element(out, "pwg:DocumentFormat", "image/png");
  element(out, "pwg:DocumentFormat", "image/jpeg");
  element(out, "scan:DocumentFormatExt", "image/png");
  element(out, "scan:DocumentFormatExt", "image/jpeg");
  out += "</scan:DocumentFormats>\n<scan:SupportedResolutions>\n<scan:DiscreteResolutions>\n";
  out += "<scan:DiscreteResolution>\n";
  element(out, "scan:XResolution", std::to_string(kResolution));
  element(out, "scan:YResolution", std::to_string(kResolution));
  out += "</scan:DiscreteResolution>\n</scan:DiscreteResolutions>\n</scan:SupportedResolutions>\n";
  out += "</scan:SettingProfile>\n</scan:SettingProfiles>\n";
  out += "<scan:SupportedIntents>\n";
  element(out, "scan:Intent", "Document");
  out += "</scan:SupportedIntents>\n";
  out += "</scan:AdfSimplexInputCaps>\n";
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
  // Reached only by a value outside the enumeration; it keeps every path returning a name.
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
    if (error.type != 2) continue;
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
      element(out, "pwg:JobState", JobStateName(job.state));
      element(out, "pwg:ImagesCompleted", std::to_string(job.pagesDelivered));
      element(out, "pwg:ImagesToTransfer", std::to_string(job.pagesLeft));
      out += "</scan:JobInfo>\n";
    }
    out += "</scan:Jobs>\n";
  }
  out += "</scan:ScannerStatus>\n";
  return out;
}

ScanSettingsResult ParseScanSettings(std::string_view xml) {
  namespace pt = boost::property_tree;
  pt::ptree tree;
  try {
    std::istringstream in{std::string(xml)};
    pt::read_xml(in, tree, pt::xml_parser::trim_whitespace);
  } catch (const std::exception&) {
    return {std::nullopt, "the scan settings are not well-formed XML"};
  }
  const auto settings = tree.get_child_optional("scan:ScanSettings");
  if (!settings) return {std::nullopt, "no scan:ScanSettings"};
  const auto text = [&](const char* path) -> std::optional<std::string> {
    if (auto value = settings->get_optional<std::string>(path)) return *value;
    return std::nullopt;
  };
  const auto number = [&](const char* path, int fallback) -> std::optional<int> {
    const auto value = text(path);
    if (!value) return fallback;
    try {
      std::size_t used = 0;
      const int n = std::stoi(*value, &used);
      if (used != value->size()) return std::nullopt;
      return n;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };

  PageSpec page;
  if (const auto source = text("pwg:InputSource"); source && *source != "Feeder") {
    return {std::nullopt, "only the feeder can scan"};
  }
  if (const auto duplex = text("scan:Duplex"); duplex && *duplex != "false" && *duplex != "0") {
    return {std::nullopt, "the feeder scans one side only"};
  }
  const std::string mode = text("scan:ColorMode").value_or("RGB24");
  if (mode != "RGB24" && mode != "Grayscale8") return {std::nullopt, "unsupported colour mode"};
  page.colour = mode == "RGB24";
  std::string format = text("scan:DocumentFormatExt").value_or("");
  if (format.empty()) format = text("pwg:DocumentFormat").value_or("image/jpeg");
  if (format == "image/png") {
    page.format = ImageFormat::Png;
  } else if (format == "image/jpeg") {
    page.format = ImageFormat::Jpeg;
  } else {
    return {std::nullopt, "unsupported document format"};
  }
  const auto xres = number("scan:XResolution", kResolution);
  const auto yres = number("scan:YResolution", kResolution);
  if (!xres || !yres || *xres != kResolution || *yres != kResolution) {
    return {std::nullopt, "unsupported resolution"};
  }
  page.resolution = kResolution;
  const char* region = "pwg:ScanRegions.pwg:ScanRegion.";
  const auto value = [&](const char* name, int fallback) {
    return number((std::string(region) + name).c_str(), fallback);
  };
  const auto width = value("pwg:Width", kMaxWidth);
  const auto height = value("pwg:Height", kMaxHeight);
  const auto x = value("pwg:XOffset", 0);
  const auto y = value("pwg:YOffset", 0);
  if (!width || !height || !x || !y || *x < 0 || *y < 0 || *width < kMinWidth ||
      *height < kMinHeight || *width > kMaxWidth - *x || *height > kMaxHeight - *y) {
    return {std::nullopt, "the scan region is outside the feeder's range"};
  }
  page.width = (*width * kResolution + 150) / 300;
  page.height = (*height * kResolution + 150) / 300;
  return {page, ""};
}

Jobs::Jobs(int pages, std::chrono::milliseconds expiry) : pages_(pages), expiry_(expiry) {}

JobInfo Jobs::create(const PageSpec& settings, std::uint64_t faults, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  Job job;
  const std::uint64_t id = nextId_++;
  job.info.id = std::to_string(id);
  char uuid[40];
  std::snprintf(uuid, sizeof uuid, "00000000-0000-4000-8000-%012llx",
                static_cast<unsigned long long>(id));
  job.info.uuid = uuid;
  job.info.pagesLeft = pages_;
  job.settings = settings;
  job.faults = faults;
  job.touched = now;
  const JobInfo info = job.info;
  jobs_.emplace(info.id, std::move(job));
  return info;
}

Jobs::Next Jobs::next(std::string_view id, std::uint64_t faults, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const auto found = jobs_.find(id);
  if (found == jobs_.end()) return {};
  Job& job = found->second;
  job.touched = now;
  if (job.info.state == JobState::Processing && job.faults != faults) {
    job.info.state = JobState::Aborted;
  }
  Next next;
  next.settings = job.settings;
  switch (job.info.state) {
    case JobState::Aborted: next.answer = Answer::Interrupted; return next;
    case JobState::Completed:
    case JobState::Canceled: next.answer = Answer::NoMorePages; return next;
    case JobState::Processing: break;
  }
  if (job.info.pagesLeft == 0) {
    job.info.state = JobState::Completed;
    next.answer = Answer::NoMorePages;
    return next;
  }
  --job.info.pagesLeft;
  next.page = ++job.info.pagesDelivered;
  next.answer = Answer::Page;
  return next;
}

bool Jobs::pending(std::string_view id, std::uint64_t faults) const {
  std::lock_guard lock(mutex_);
  const auto found = jobs_.find(id);
  return found != jobs_.end() && found->second.info.state == JobState::Processing &&
         found->second.faults == faults && found->second.info.pagesLeft > 0;
}

bool Jobs::remove(std::string_view id) {
  std::lock_guard lock(mutex_);
  const auto found = jobs_.find(id);
  if (found == jobs_.end()) return false;
  jobs_.erase(found);
  return true;
}

std::vector<std::string> Jobs::expire(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> gone;
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    if (now - it->second.touched >= expiry_) {
      gone.push_back(it->first);
      it = jobs_.erase(it);
    } else {
      ++it;
    }
  }
  return gone;
}

std::vector<JobInfo> Jobs::list() const {
  std::lock_guard lock(mutex_);
  std::vector<JobInfo> out;
  for (const auto& [id, job] : jobs_) out.push_back(job.info);
  return out;
}

std::size_t Jobs::processing() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(jobs_.begin(), jobs_.end(), [](const auto& entry) {
    return entry.second.info.state == JobState::Processing;
  }));
}

}  // namespace zelvo::lumet::raxas::host::serve

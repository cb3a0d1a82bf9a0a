// SPDX-License-Identifier: Apache-2.0
#include "dnssd_txt.h"

#include <algorithm>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <sstream>
#include <stdexcept>

#include "text.h"

namespace zelvo::lumet::raxas::host::serve {

namespace {

namespace pt = boost::property_tree;

// The longest string of a TXT record.
constexpr std::size_t kMaxTxtString = 255;
// The longest instance name of DNS-SD.
constexpr std::size_t kMaxServiceName = 63;
// The icon that `representation` names: the status page's.
constexpr std::string_view kIconPath = "favicon.svg";

// The text of every element named `name` below `tree`, in document order.
void collect(const pt::ptree& tree, std::string_view name, std::vector<std::string>& out) {
  for (const auto& [key, child] : tree) {
    if (key == name) out.push_back(child.get_value<std::string>());
    collect(child, name, out);
  }
}

bool contains(const pt::ptree& tree, std::string_view name) {
  for (const auto& [key, child] : tree) {
    if (key == name || contains(child, name)) return true;
  }
  return false;
}

void addUnique(std::vector<std::string>& list, std::string value) {
  if (!value.empty() && std::find(list.begin(), list.end(), value) == list.end()) {
    list.push_back(std::move(value));
  }
}

std::string joined(const std::vector<std::string>& list) {
  std::string out;
  for (const std::string& item : list) out += (out.empty() ? "" : ",") + item;
  return out;
}

// The colour space that DNS-SD names for an eSCL colour mode.
std::string colourSpace(std::string_view mode) {
  if (mode.starts_with("RGB")) return "color";
  if (mode.starts_with("Grayscale")) return "grayscale";
  if (mode.starts_with("BlackAndWhite")) return "binary";
  return {};
}

// At most `bytes` bytes of `text` as valid UTF-8, cut at a character boundary.
std::string cut(std::string_view text, std::size_t bytes) {
  std::string out = ValidUtf8(text);
  if (out.size() <= bytes) return out;
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(out[end]) & 0xC0) == 0x80) --end;
  out.resize(end);
  return out;
}

// "key=value" within one TXT string.
std::string record(std::string_view key, std::string_view value) {
  const std::string head = std::string(key) + "=";
  return head + cut(value, kMaxTxtString - head.size());
}

}  // namespace

UscanRecord UscanRecordFrom(std::string_view capabilitiesXml) {
  pt::ptree tree;
  try {
    std::istringstream in{std::string(capabilitiesXml)};
    pt::read_xml(in, tree, pt::xml_parser::trim_whitespace);
  } catch (const std::exception& e) {
    throw std::invalid_argument(std::string("the capabilities are no XML: ") + e.what());
  }
  const auto caps = tree.get_child_optional("scan:ScannerCapabilities");
  if (!caps) throw std::invalid_argument("the capabilities are no scan:ScannerCapabilities");
  const auto text = [&](const char* path) { return caps->get<std::string>(path, ""); };

  std::vector<std::string> formats;
  std::vector<std::string> found;
  collect(*caps, "pwg:DocumentFormat", found);
  for (std::string& format : found) addUnique(formats, std::move(format));
  std::vector<std::string> modes;
  found.clear();
  collect(*caps, "scan:ColorMode", found);
  for (const std::string& mode : found) addUnique(modes, colourSpace(mode));
  std::vector<std::string> sources;
  if (caps->get_child_optional("scan:Platen")) sources.emplace_back("platen");
  if (caps->get_child_optional("scan:Adf")) sources.emplace_back("adf");
  const bool duplex = contains(*caps, "scan:AdfDuplexInputCaps");

  UscanRecord out;
  const std::string model = text("pwg:MakeAndModel");
  out.name = cut(model, kMaxServiceName);
  const std::string admin = text("scan:AdminURI");
  out.txt = {
      record("txtvers", "1"),
      record("vers", text("pwg:Version")),
      record("rs", "eSCL"),
      record("ty", model),
      record("UUID", text("scan:UUID")),
      record("pdl", joined(formats)),
      record("cs", joined(modes)),
      record("is", joined(sources)),
      record("duplex", duplex ? "T" : "F"),
      record("adminurl", admin),
      record(
          "representation",
          admin.empty() ? "" : admin + (admin.back() == '/' ? "" : "/") + std::string(kIconPath)),
      record("note", "raxas-host serve"),
  };
  return out;
}

bool IsServiceName(std::string_view name) {
  if (name.empty() || name.size() > kMaxServiceName || ValidUtf8(name) != name) return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

}  // namespace zelvo::lumet::raxas::host::serve
